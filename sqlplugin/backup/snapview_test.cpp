// The merged backup view through the engine stand-in: a merge of two backed-up streams stores a
// view that restores read back, with sqlmeta.xml as its comment file and the option metadata's three
// outcomes against it; the merge's sub-work order (golden); sqlmeta.xml that cannot be written; the
// empty view; a failed merge counted once in the forced-incremental mode; the backup types; the
// counts of other work types.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "platform/proccntl.h"
#include "platform/writer_mark.h"
#include "sqlplugin/backup/workflow_test_support.h"
#include "sqlplugin/backup/workorder_folder.h"

namespace {

using namespace workflow_test;
namespace fs = std::filesystem;

class snapview_threads : public engine_fixture {
 protected:
  // The label number of the view the merge with this sequence number stored.
  uint64_t merged_label(int32_t sequence) {
    const ctl_messagep wrapup =
        site->wrapup(ctl_message::make_key(pidtype("SQL", 3006), widtype(ustring(kWidName), sequence), ustring()));
    if (!wrapup) return 0;
    const xml_messagep summary = wrapup->get_res_status_wrapup_summary();
    const xml_messagep session = summary ? summary->find_child("session") : xml_messagep();
    return session ? session->get("labelnum").touint64() : 0;
  }

  static std::string bytes(char fill, size_t n) { return std::string(n, fill); }

  // The folders a merge of this test's work orders left in the var folder.
  std::vector<std::string> merge_folders() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(setup.vardir))
      if (e.is_directory() && e.path().filename().string().starts_with(kWidName)) found.push_back(e.path());
    return found;
  }
};

TEST_F(snapview_threads, a_merge_stores_a_view_that_restores_read_back) {
  options.label = "nightly";
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  const std::string sales = bytes('s', 300000), hr = bytes('h', 7000);
  d->summaries().store(back_up(0, "SQLSIM\\INST1/sales/f-0", sales));
  d->summaries().store(back_up(1, "SQLSIM/hr/f-0", hr));
  xml_messagep database;
  d->metadata_.find_database(ustring("SQLSIM\\INST1"), ustring("sales"), database, true);

  EXPECT_EQ(d->make_snapview(stringlist(), true, false, false, false), 2u);
  const uint64_t view = merged_label(0);
  ASSERT_NE(view, 0u);
  EXPECT_TRUE(lines.contains("<7732>Waiting for qktar to finish"));
  EXPECT_FALSE(lines.contains("14296"));
  EXPECT_EQ(read_back("SQLSIM\\INST1/sales/f-0", view), sales);
  EXPECT_EQ(read_back("SQLSIM/hr/f-0", view), hr);

  // The view holds the driver's document as its sqlmeta.xml, read back as a restore reads it; the
  // folder the merge wrote it into is gone.
  auto reader = make_driver(work_order(ctl_mtype::restore, ""));
  qksql_metadata stored;
  ASSERT_EQ(reader->sqlmeta_load_from_snapup(stored, ustring(std::to_string(view).c_str())), 0);
  EXPECT_EQ(stored.image().to_std(), d->metadata_.image().to_std());
  EXPECT_NE(stored.image().to_std().find("threadpool_size=\"4\""), std::string::npos);
  EXPECT_TRUE(merge_folders().empty()) << merge_folders()[0];

  // The option metadata of a restore prints the document stored with the view.
  options.metadata = true;
  options.labelnum = ustring(std::to_string(view).c_str());
  auto restore = make_driver(work_order(ctl_mtype::restore, ""));
  EXPECT_TRUE(restore->set_metadata_container(false));
  EXPECT_EQ(restore->restore_metadata_exitcode(), 0);
  EXPECT_TRUE(lines.contains("<11921>sqlmetadata for labelnum '" + std::to_string(view) + "'"));
  EXPECT_TRUE(lines.contains("SQLSIM\\INST1"));
  // A partial backup holds no document: that is no success.
  options.labelnum = "1";
  auto partial = make_driver(work_order(ctl_mtype::restore, ""));
  EXPECT_TRUE(partial->set_metadata_container(false));
  EXPECT_TRUE(lines.contains("<14291>Metadata for backup number '1' is empty."));
  EXPECT_NE(partial->restore_metadata_exitcode(), 0);
  // Without a label number.
  options.labelnum = "";
  auto none = make_driver(work_order(ctl_mtype::restore, ""));
  EXPECT_TRUE(none->set_metadata_container(false));
  EXPECT_TRUE(lines.contains("<14292>Cannot retrieve backup metadata: label number is empty."));
  EXPECT_EQ(none->restore_metadata_exitcode(), EXIT_BAD_FLAGS);
  // Not on a backup, and not without the option.
  EXPECT_FALSE(none->set_metadata_container(true));
  options.metadata = false;
  EXPECT_FALSE(none->set_metadata_container(false));
}

TEST_F(snapview_threads, the_merge_sub_work_order) {
  options.label = "";
  options.encrypt = "tls";
  options.encrypt_strength = "high";
  options.clearsessionticket = true;
  ctl_messagep order = work_order(ctl_mtype::snapup, "");
  order->set_ticket(ustring("a-ticket"));
  {
    workorder w(order->element());
    w.addflag(workorder::section_type::directives, ustring("kln-encrypt-strength"), ustring("256"), 3001,
              ustring("string"));
  }
  auto d = make_driver(order);
  d->incremental_after_full_ = true;
  snapview_xml view = snapview_xml::make_view(ustring(), ustring(), ustring(), false);
  view.add_file(true, ustring("ACME/sql"), 21, ustring(), ustring("SQLSIM/hr/i-1"), ustring());
  stringlist chain;
  chain.push_back(ustring("17|SQLSIM\\INST1/sales/f-0"));
  chain.push_back(ustring("not a reference"));
  // The files the metadata step wrote, in the merge's folder.
  const std::string& var = setup.vardir;
  stringlist view_files;
  for (const char* name : {"view-redirect.xml", "view-plugin.xml", "view-filelist.xml"})
    view_files.push_back(ustring((std::string(name) + "=" + var + "/" + name).c_str()));
  const ctl_messagep merge = d->snapview_workorder(view, chain, ustring(var.c_str()), view_files, true, false, false);
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->get_type(), ctl_mtype::snapup);
  EXPECT_EQ(merge->get_wid().image(true).to_std(), std::string(kWidName) + "#1");
  EXPECT_EQ(merge->get_ticket().to_std(), "");

  std::string flags;
  for (const xml_messagep& f : merge->element()->find_child("agent_directives")->children)
    flags += f->get_unescaped("name").to_std() + "=" + f->get_unescaped("value").to_std() + "\n";
  EXPECT_EQ(flags,
            "makeview=true\nencrypt=tls\nencrypt-strength=high\nkln-encrypt-strength=256\nfreezetimeout=0\n"
            "freezemethod=none\nmakeview_nosubsysteminfos=true\nmakeview_pluginmerge=true\n"
            "xmlunentitifyzelpaths=true\nincpartials=true\nnocache=true\nlabel=" +
                std::string(kWidName) + "#1 Forced_incremental\ncommentfile=sqlmeta=" + var +
                "/sqlmeta.xml\ncommentfile=view-redirect.xml=" + var +
                "/view-redirect.xml\ncommentfile=view-plugin.xml=" + var +
                "/view-plugin.xml\ncommentfile=view-filelist.xml=" + var + "/view-filelist.xml\n");
  // sqlmeta.xml: the driver's document, private to its owner.
  EXPECT_EQ(read_test_file(var + "/sqlmeta.xml"), d->metadata_.image().to_std());
  struct stat st {};
  ASSERT_EQ(::stat((var + "/sqlmeta.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The view, with the chain's earlier backup under the account of the view's first entry.
  const std::string targets = merge->element()->find_child("targetlist")->write_to_string("", false).to_std();
  EXPECT_EQ(targets,
            "<targetlist><view><file internal=\"false\" labelnum=\"21\" fullname=\"SQLSIM/hr/i-1\" acnt=\"ACME/sql\" />"
            "<file internal=\"false\" labelnum=\"17\" fullname=\"SQLSIM&amp;#x5c;INST1/sales/f-0\" "
            "acnt=\"ACME/sql\" /></view></targetlist>");

  // The second pass: its own sequence number and label suffix; the third none.
  options.label = "weekly";
  const ustring folder(var.c_str());
  EXPECT_EQ(d->snapview_workorder(view, chain, folder, view_files, false, false, true)->get_wid().image(true).to_std(),
            std::string(kWidName) + "#2");
  EXPECT_NE(d->snapview_workorder(view, chain, folder, view_files, false, false, true)
                ->element()
                ->write_to_string()
                .to_std()
                .find("weekly Full_backup_only"),
            std::string::npos);
  const ctl_messagep third = d->snapview_workorder(view, chain, folder, view_files, false, false, false);
  EXPECT_EQ(third->get_wid().image(true).to_std(), std::string(kWidName) + "#0");
  EXPECT_EQ(workorder(third->element()).findflag(ustring("label"), 0, 1).to_std(), "weekly");
}

TEST_F(snapview_threads, without_its_comment_files_nothing_is_merged) {
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  d->summaries().store(back_up(0, "SQLSIM/hr/f-0", bytes('h', 5000)));
  // sqlmeta.xml cannot be written: a folder holds a folder where the file would go.
  const std::string folder = scratch / "merge";
  fs::create_directories(folder + "/sqlmeta.xml");
  snapview_xml view = snapview_xml::make_view(ustring(), ustring(), ustring(), false);
  view.add_file(true, ustring("ACME/sql"), 1, ustring(), ustring("SQLSIM/hr/f-0"), ustring());
  EXPECT_FALSE(d->snapview_workorder(view, stringlist(), ustring(folder.c_str()), stringlist(), true, false, false));
  EXPECT_TRUE(lines.contains("Unable to write the sql metadata of the backup to " + folder + "/sqlmeta.xml"));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // The merge's folder cannot be made: the var folder is below a file.
  options.vardir = ustring(scratch.write("a-file", "").c_str());
  EXPECT_EQ(d->make_snapview(stringlist(), true, false, false, false), 0u);
  EXPECT_TRUE(lines.contains("Unable to store the comment files of the backup: unable to make a folder '" +
                             scratch / "a-file/" + kWidName + "#0" + writer_mark::of_self() + "XXXXXX'"));
  EXPECT_FALSE(lines.contains("<7067>"));
}

TEST_F(snapview_threads, an_empty_view_starts_no_engine) {
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  EXPECT_EQ(d->make_snapview(stringlist(), true, false, false, false), 0u);
  EXPECT_FALSE(lines.contains("<7067>"));
  EXPECT_TRUE(merge_folders().empty());
}

// Each merge writes into a folder of its own under the var folder, named after its work order's
// id and marking its writer (this process), which no other merge (of this work order or another)
// shares, and which goes with its files.
TEST(workorder_folder, each_merge_has_a_private_folder_named_after_its_work_order) {
  scratch_folder var;
  const ustring vardir(var.path().c_str());
  ustring error;
  workorder_folder a, b, again;
  ASSERT_TRUE(a.make(vardir, widtype::parse(ustring("AGT-1-9f3a#2")), error)) << error.c_str();
  ASSERT_TRUE(b.make(vardir, widtype::parse(ustring("AGT-2-77b0")), error)) << error.c_str();
  ASSERT_TRUE(again.make(vardir, widtype::parse(ustring("AGT-1-9f3a#2")), error)) << error.c_str();
  const std::string self = std::to_string(::getpid()) + "\\.[0-9]+-[A-Za-z0-9]{6}";
  EXPECT_TRUE(std::regex_match(a.path().to_std(), std::regex(var / "AGT-1-9f3a#2-p" + self))) << a.path().c_str();
  EXPECT_TRUE(std::regex_match(b.path().to_std(), std::regex(var / "AGT-2-77b0-p" + self))) << b.path().c_str();
  EXPECT_NE(a.path(), again.path());
  uint32_t pid = 0;
  uint64_t since = 0;
  ASSERT_TRUE(writer_mark::read(fs::path(a.path().to_std()).filename(), "", pid, since));
  EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(since, proccntl::running_since(pid));
  struct stat st {};
  ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A peer's id cannot lead the folder out of the var folder, nor make its name too long.
  workorder_folder odd, blank;
  ASSERT_TRUE(odd.make(vardir, widtype::parse(ustring(("../../etc/x y\\" + std::string(300, 'z')).c_str())), error))
      << error.c_str();
  EXPECT_TRUE(std::regex_match(odd.path().to_std(), std::regex(var / "\\.\\._\\.\\._etc_x_y_z{114}-p" + self)))
      << odd.path().c_str();
  ASSERT_TRUE(blank.make(vardir, widtype(), error)) << error.c_str();
  EXPECT_EQ(fs::path(blank.path().to_std()).parent_path(), fs::path(var.path()));

  // Removed with what it holds; the others stay.
  const std::string file = a.path().to_std() + "/sqlmeta.xml";
  std::ofstream(file) << "<sqlmetadata/>";
  const std::string kept = a.path().to_std();
  a.remove();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(a.path().isempty());
  EXPECT_TRUE(fs::is_directory(b.path().to_std()));
}

// A qksql killed during its merge leaves its folder: the next merge removes the folders whose
// writers are proven gone (ended, or the id now another process's), with what they hold, and
// nothing else of the var folder: not a running writer's folder, not a name without the mark, not
// a file, a link or a folder open to others that bears one.
TEST(workorder_folder, a_merge_removes_the_folders_of_writers_proven_gone) {
  scratch_folder var;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string gone = "-p" + std::to_string(ended) + ".133800000000000000-";
  const std::string self = writer_mark::of_self();
  const std::string reused = "-p" + std::to_string(::getpid()) + ".1-";
  struct entry {
    std::string name;
    const char* kind;  // "folder", "open folder", "file", "link"
    bool stays;
  };
  const std::vector<entry> entries = {
      {"AGT-1#1" + gone + "Ab12Cd", "folder", false},            // its qksql was killed
      {"AGT-2#1" + reused + "Ab12Cd", "folder", false},          // the id now another process's
      {"AGT-3#1" + self + "Ab12Cd", "folder", true},             // a merge still running
      {"AGT-4#1.Ab12Cd", "folder", true},                        // no writer's mark
      {"AGT-5#1" + gone + "Ab12C", "folder", true},              // not the six-character suffix
      {"AGT-6#1" + gone + "Ab12Cd", "file", true},               // not a folder
      {"AGT-7#1" + gone + "Ab12Cd", "link", true},               // a link, never followed
      {"AGT-8#1" + gone + "Ab12Cd", "open folder", true},        // not a merge's (0700) folder
      {"flags", "folder", true},
  };
  const std::string outside = var / "outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "kept";
  for (const entry& e : entries) {
    const std::string path = var / e.name;
    if (std::string(e.kind) == "file") {
      std::ofstream(path) << "x";
    } else if (std::string(e.kind) == "link") {
      fs::create_directory_symlink(outside, path);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), std::string(e.kind) == "folder" ? 0700 : 0755), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), std::string(e.kind) == "folder" ? 0700 : 0755), 0) << path;
      std::ofstream(path + "/sqlmeta.xml") << "<sqlmetadata/>";
      fs::create_directory_symlink(outside, path + "/view");
    }
  }
  ustring error;
  workorder_folder next;
  ASSERT_TRUE(next.make(ustring(var.path().c_str()), widtype::parse(ustring("AGT-9")), error)) << error.c_str();
  for (const entry& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(var / e.name)), e.stays) << e.name;
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_TRUE(fs::is_directory(next.path().to_std()));
  // Nothing more to remove: the sweep of a clean var folder removes nothing.
  EXPECT_EQ(workorder_folder::sweep(ustring(var.path().c_str())), 0);
}

TEST_F(snapview_threads, a_failed_forced_incremental_merge_counts_one_error_however_many_fail) {
  faults("D exit:12 always");
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  d->summaries().store(back_up(0, "SQLSIM/hr/f-0", bytes('h', 5000)));
  d->incremental_after_full_ = true;
  EXPECT_EQ(d->make_snapview(stringlist(), false, false, false, false), 0u);
  EXPECT_EQ(d->make_snapview(stringlist(), false, false, false, false), 0u);
  EXPECT_TRUE(lines.contains("<14296>Unable to successfully process snapview workorder."));
  EXPECT_EQ(d->skip_db_error_count(), 1);
}

TEST_F(snapview_threads, backup_types_and_the_counts_of_other_work_types) {
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  const struct {
    bool full;
    const char* brtype;
    bool taillog;
    const char* type;
  } rows[] = {
      {true, "differential", false, "level0_full"},      {false, "differential", false, "differential_full"},
      {false, "incremental", false, "incremental_full"}, {false, "full", false, "level0_full"},
      {true, "full", true, "incremental_full"},
  };
  for (const auto& r : rows) {
    d->snapview_full_ = r.full;
    options.brtype = r.brtype;
    EXPECT_EQ(d->snapview_backup_type(r.taillog).to_std(), r.type) << r.brtype << " " << r.full << r.taillog;
  }

  stringlist none;
  d->expanded_targets_count_ = 5;
  d->create_snapview(false, none, none);
  EXPECT_EQ(d->snapview_targets_count(), 5u);
  auto redirected = make_driver(work_order(ctl_mtype::restore, ""));
  redirected->expanded_targets_count_ = 5;
  redirected->redirected_restore_ = true;
  redirected->create_snapview(false, none, none);
  EXPECT_EQ(redirected->snapview_targets_count(), 0u);
  // A forced-incremental backup whose level choice gave no log pass merges once, as a plain one.
  d->incremental_after_full_ = true;
  d->create_snapview(true, none, none);
  EXPECT_FALSE(d->incremental_after_full_);
  EXPECT_EQ(d->snapview_targets_count(), 0u);
}

}  // namespace
