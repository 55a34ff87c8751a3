// The merged backup view through the engine stand-in: a merge of two backed-up streams stores a
// view that restores read back, with sqlmeta.xml as its comment file and the option metadata's three
// outcomes against it; the merge's sub-work order (golden); sqlmeta.xml that cannot be written; the
// empty view; a failed merge counted once in the forced-incremental mode; the backup types; the
// counts of other work types.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/exitcodes.h"
#include "sqlplugin/backup/workflow_test_support.h"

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

  std::string sqlmeta_path() const { return setup.vardir + "/sqlmeta.xml"; }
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

  // sqlmeta.xml: the driver's document, private to its owner.
  const std::string text = read_test_file(sqlmeta_path());
  EXPECT_EQ(text, d->metadata_.image().to_std());
  EXPECT_NE(text.find("threadpool_size=\"4\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sqlmeta_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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
  const ctl_messagep merge = d->snapview_workorder(view, chain, true, false, false);
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->get_type(), ctl_mtype::snapup);
  EXPECT_EQ(merge->get_wid().image(true).to_std(), std::string(kWidName) + "#1");
  EXPECT_EQ(merge->get_ticket().to_std(), "");

  std::string flags;
  for (const xml_messagep& f : merge->element()->find_child("agent_directives")->children)
    flags += f->get_unescaped("name").to_std() + "=" + f->get_unescaped("value").to_std() + "\n";
  const std::string& var = setup.vardir;
  EXPECT_EQ(flags,
            "makeview=true\nencrypt=tls\nencrypt-strength=high\nkln-encrypt-strength=256\nfreezetimeout=0\n"
            "freezemethod=none\nmakeview_nosubsysteminfos=true\nmakeview_pluginmerge=true\n"
            "xmlunentitifyzelpaths=true\nincpartials=true\nnocache=true\nlabel=" +
                std::string(kWidName) + "#1 Forced_incremental\ncommentfile=sqlmeta=" + var +
                "/sqlmeta.xml\ncommentfile=view-redirect.xml=" + var +
                "/view-redirect.xml\ncommentfile=view-plugin.xml=" + var +
                "/view-plugin.xml\ncommentfile=view-filelist.xml=" + var + "/view-filelist.xml\n");
  // The view, with the chain's earlier backup under the account of the view's first entry.
  const std::string targets = merge->element()->find_child("targetlist")->write_to_string("", false).to_std();
  EXPECT_EQ(targets,
            "<targetlist><view><file internal=\"false\" labelnum=\"21\" fullname=\"SQLSIM/hr/i-1\" acnt=\"ACME/sql\" />"
            "<file internal=\"false\" labelnum=\"17\" fullname=\"SQLSIM&amp;#x5c;INST1/sales/f-0\" "
            "acnt=\"ACME/sql\" /></view></targetlist>");

  // The second pass: its own sequence number and label suffix; the third none.
  options.label = "weekly";
  EXPECT_EQ(d->snapview_workorder(view, chain, false, false, true)->get_wid().image(true).to_std(),
            std::string(kWidName) + "#2");
  EXPECT_NE(d->snapview_workorder(view, chain, false, false, true)
                ->element()
                ->write_to_string()
                .to_std()
                .find("weekly Full_backup_only"),
            std::string::npos);
  const ctl_messagep third = d->snapview_workorder(view, chain, false, false, false);
  EXPECT_EQ(third->get_wid().image(true).to_std(), std::string(kWidName) + "#0");
  EXPECT_EQ(workorder(third->element()).findflag(ustring("label"), 0, 1).to_std(), "weekly");
}

TEST_F(snapview_threads, without_its_sqlmeta_xml_nothing_is_merged) {
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  d->summaries().store(back_up(0, "SQLSIM/hr/f-0", bytes('h', 5000)));
  // The var folder holds a folder where the file would go.
  fs::create_directory(sqlmeta_path());
  EXPECT_EQ(d->make_snapview(stringlist(), true, false, false, false), 0u);
  EXPECT_TRUE(lines.contains("Unable to write the sql metadata of the backup to " + sqlmeta_path()));
  EXPECT_FALSE(lines.contains("<7067>"));
  for (const auto& e : fs::directory_iterator(setup.vardir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(snapview_threads, an_empty_view_starts_no_engine) {
  auto d = make_driver(work_order(ctl_mtype::snapup, ""));
  EXPECT_EQ(d->make_snapview(stringlist(), true, false, false, false), 0u);
  EXPECT_FALSE(fs::exists(sqlmeta_path()));
  EXPECT_FALSE(lines.contains("<7067>"));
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
