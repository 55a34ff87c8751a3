// The engine's runs against stored backups, called in this process against a seeded store: the
// view merge, the validation, the restore to files and the browse answers, with the byte faults of
// their data path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "platform/native_path.h"
#include "scratch_folder.h"
#include "peers/common/standin_common.h"
#include "peers/engine/qktar_browse.h"
#include "peers/engine/qktar_files.h"
#include "peers/engine/qktar_merge.h"
#include "peers/engine/qktar_validate.h"
#include "peers/engine/store/store_check.h"
#include "peers/engine/store/store_seed.h"

namespace fs = std::filesystem;

namespace {

// Labels: p1 1, p2 2, q1 3 (another account), v1 4 (a view of p1 and p2).
const char* const seed_text = R"(<seed>
  <account name="ACME/sql" id="agent1" password-file="pw" retention_days="30"/>
  <account name="OTHER/sql" id="agent2" password-file="pw"/>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" size="300000" fill="1"/>
    <stream fullname="SQLSIM&amp;#x5c;INST1/master/f-0" size="1000" fill="2"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM/hr/f-0.0" size="5000" fill="3"/>
    <stream fullname="SQLSIM/hr/f-0.1" size="7000" fill="4"/>
  </backup>
  <backup ref="q1" account="OTHER/sql" kind="partial" hidden="true">
    <stream fullname="SQLSIM/pay/f-0" size="10" text="other-data"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="weekly" ctime="2026-12-01 10:05:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/master/f-0"/>
    <file ref="p2" fullname="SQLSIM/hr/f-0.0"/>
    <file ref="p2" fullname="SQLSIM/hr/f-0.1"/>
  </backup>
</seed>
)";

// Each request carries this fixed time in seconds, so an expiry can be checked to the second:
// seven days give 1796000000 + 7 * 86400 = 1796604800.
const int64_t NOW = 1796000000;  // 2026-11-29

// Stream names can hold a literal &#x5c;, so its ampersand has to be escaped before it goes into
// an attribute. Otherwise the parser would turn it into a backslash, and the name would no longer
// be the one the seed stored.
std::string escaped(const std::string& text) { return xml_message::convert_toentity(ustring(text), false).to_std(); }

// The value is escaped but the name and extra are pasted in as they are, so extra must be whole
// attributes with a leading space, such as the pidnum that marks a flag as a plug-in's.
std::string flag(const std::string& name, const std::string& value, const char* extra = "") {
  return "<flag name=\"" + name + "\" value=\"" + escaped(value) + "\" type=\"string\"" + extra + "/>";
}

// Both flags and targets go in raw, so callers build them with the helpers here, which escape the
// values that need it. The wid is fixed because the merge test expects to find it again in the
// stored backup.
std::string work_order(const std::string& type, const std::string& flags, const std::string& targets) {
  return "<" + type +
         " pid=\"SQL\" pidnum=\"3006\" wid=\"AGT-1734170000123-9f3a#3\" key=\"3006-AGT-1734170000123-9f3a#3\">" +
         "<agent_directives>" + flags + "</agent_directives><targetlist>" + targets + "</targetlist></" + type + ">";
}

std::string path_entry(const std::string& name) { return "<path name=\"" + escaped(name) + "\" />"; }

// Only fullname is escaped; acnt and saveas must already be fit for an attribute. With the tag
// "dir" the fullname is a folder whose streams are all meant, and an empty saveas leaves the
// attribute out altogether.
std::string view_entry_text(const std::string& acnt, uint64_t labelnum, const std::string& fullname,
                            const char* tag = "file", const std::string& saveas = "") {
  return std::string("<") + tag + " acnt=\"" + acnt + "\" labelnum=\"" + std::to_string(labelnum) + "\" fullname=\"" +
         escaped(fullname) + "\" internal=\"false\"" + (saveas.empty() ? "" : " saveas=\"" + saveas + "\"") + "/>";
}

// Gives every test its own freshly seeded store in a scratch folder, so a test may corrupt streams
// or add backups without touching another. Tests build the XML text of a work order, wrap it with
// request() and hand it to a run together with a data_path, which carries the fault, the cancel
// check and the progress callback. Afterwards they look at the outcome and at the store itself,
// mostly through backup_count() and tmp_entries(), to see that a failed run left nothing behind.
class standin_engine_kinds : public ::testing::Test {
 protected:
  void SetUp() override {
    store.create();
    // The file ends in a newline that is not part of the password: the browse test logs in with
    // s3cret! alone and is accepted.
    std::string pw = dir.write("pw", "s3cret!\n");
    chmod(pw.c_str(), 0600);
    auto refs = seed_store(store, dir.write("seed.xml", seed_text));
    // The tests write label numbers as plain digits, which holds only while the seed numbers its
    // backups in document order from 1. A backup added before v1 would shift them, and this check
    // then stops the test before its body runs.
    ASSERT_EQ(refs.at("v1"), 4u);
  }

  // The request points at the fixture's store and does not own it, so it must not outlive the
  // test. The same text is given both parsed and as the image, which keeps the two in step.
  kind_request request(const std::string& text, const std::string& account = "ACME/sql") {
    kind_request r;
    r.store = &store;
    r.account = account;
    r.work_order = xml_messagep(new xml_message(ustring(text), true, false));
    r.work_order_image = text;
    r.backup_type = "level0_full";
    r.run_id = "kinds-test";
    r.now = NOW;
    return r;
  }

  // The seed gives ACME/sql three backups, p1, p2 and v1, hidden ones included, so a count of 3
  // after a refused merge means that nothing was stored.
  size_t backup_count(const std::string& account = "ACME/sql") { return store.backups(account).size(); }
  // Lists what lies in the store's tmp folder, where a merge stages its backup. It should be empty
  // after a run that ended in an orderly way, whether it succeeded or was refused.
  std::vector<std::string> tmp_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "store/tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  // Must be declared before store: members are built in this order, and the store's path is made
  // from dir. They are destroyed in reverse, so the store goes first.
  scratch_folder dir;
  local_store store{dir / "store"};
};

// ---- merge

TEST_F(standin_engine_kinds, merge_makes_a_visible_view_with_its_comment_files) {
  // The CRLF line ends matter: the stored copy is later compared with this file byte for byte, so
  // a copy made in a text mode that changes line ends would fail.
  std::string meta = dir.write("var/sqlmeta.xml", "<sqlmetadata version=\"1.1\">\r\n</sqlmetadata>\r\n");
  std::string redirect = dir.write("var/view-redirect.xml", "<view-redirect/>");
  std::string filelist = dir.write("var/view-filelist.xml", "<view-filelist/>");
  std::string notes = dir.write("var/notes.txt", "not kept");
  // Two label flags are sent, and the later one carries a pidnum. The stored label must be
  // "nightly", so the merge has to pass over flags addressed to the plug-in instead of taking the
  // last one it meets.
  std::string flags = flag("makeview", "true") + flag("label", "nightly") + flag("expires", "7") +
                      flag("commentfile", "sqlmeta=" + meta) + flag("commentfile", "view-redirect.xml=" + redirect) +
                      flag("commentfile", "view-filelist.xml=" + filelist) + flag("commentfile", "notes.txt=" + notes) +
                      flag("label", "plugin-own", " pidnum=\"3006\"");
  // The list covers all four streams of p1 and p2, which gives the expected 300000 + 1000 + 5000 +
  // 7000 = 313000 bytes. Entities and a plain backslash must both match the stored name.
  std::string view = "<view>" + view_entry_text("ACME/sql", 1, "SQLSIM&#x5c;INST1/sales/f-0") +
                     view_entry_text("ACME/sql", 1, "SQLSIM\\INST1/master/f-0") +  // the unentitied form
                     view_entry_text("ACME/sql", 2, "SQLSIM/hr/f-0.0") +
                     view_entry_text("ACME/sql", 2, "SQLSIM/hr/f-0.1") + "</view>";
  data_path dp;
  kind_outcome out = run_merge(request(work_order("snapup", flags, view)), dp);
  ASSERT_EQ(out.run_status, 0) << out.message;
  EXPECT_EQ(out.session_type, "qktarmerge");
  EXPECT_TRUE(out.snapview_stat);
  // The seed used labels 1 to 4 across both accounts, so the next one is 5.
  EXPECT_EQ(out.labelnum, 5u);
  EXPECT_EQ(out.files, 4u);
  EXPECT_EQ(out.bytes, 313000u);
  ASSERT_EQ(out.warnings.size(), 1u);  // a comment file the merge does not keep
  EXPECT_NE(out.warnings[0].find("notes.txt"), std::string::npos);

  auto b = store.backup("ACME/sql", 5);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, "view");
  EXPECT_TRUE(b->visible());
  EXPECT_EQ(b->label, "nightly");
  EXPECT_EQ(b->expires, NOW + 7 * 86400);
  EXPECT_EQ(b->backup_type, "level0_full");
  EXPECT_EQ(b->workorderid, "AGT-1734170000123-9f3a#3");
  ASSERT_EQ(b->view.size(), 4u);
  EXPECT_EQ(b->view[1].fullname, "SQLSIM\\INST1/master/f-0");  // as received
  // Starts at -1 so that the check for 0 below also fails if presented() never writes the count.
  int unresolved = -1;
  EXPECT_EQ(store.presented(*b, &unresolved).size(), 4u);
  EXPECT_EQ(unresolved, 0);
  std::string folder = store.backup_folder("ACME/sql", 5);
  // The comment file is named just "sqlmeta" in its flag but is stored as sqlmeta.xml, while the
  // view files are named with their extension.
  EXPECT_EQ(standin::read_file(folder + "/comments/sqlmeta.xml"), standin::read_file(meta));
  EXPECT_EQ(standin::read_file(folder + "/comments/view-redirect.xml"), "<view-redirect/>");
  EXPECT_EQ(standin::read_file(folder + "/comments/view-filelist.xml"), "<view-filelist/>");
  EXPECT_FALSE(fs::exists(folder + "/comments/view-plugin.xml"));  // none named
  EXPECT_FALSE(fs::exists(folder + "/comments/notes.txt"));
  EXPECT_TRUE(fs::exists(folder + "/workorder.xml"));
  EXPECT_TRUE(check_store(store).problems.empty());
  EXPECT_TRUE(tmp_entries().empty());
}

// A comment file the merge keeps that it cannot read (another run removed it, or never wrote it):
// no backup is stored without it.
TEST_F(standin_engine_kinds, merge_refuses_a_comment_file_it_cannot_read) {
  // This file is good and comes first in the work order, so the merge may already have taken it
  // when it meets the bad one. The empty tmp folder checked below shows that nothing half built
  // stays behind.
  const std::string meta = dir.write("var/sqlmeta.xml", "<sqlmetadata version=\"1.1\"/>");
  fs::create_directories(dir / "var/a-folder");
  const struct {
    const char* what;
    std::string value;
  } rows[] = {
      {"missing", "view-plugin.xml=" + (dir / "var/view-plugin.xml")},
      {"a folder", "view-plugin.xml=" + (dir / "var/a-folder")},
      {"no path", "view-redirect.xml="},
  };
  const std::string view = "<view>" + view_entry_text("ACME/sql", 1, "SQLSIM&#x5c;INST1/sales/f-0") + "</view>";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string flags =
        flag("makeview", "true") + flag("commentfile", "sqlmeta=" + meta) + flag("commentfile", r.value);
    data_path dp;
    const kind_outcome out = run_merge(request(work_order("snapup", flags, view)), dp);
    EXPECT_EQ(out.run_status, EXIT_MISC);
    // The message has to name the view- file that failed; naming the readable sqlmeta would not
    // match.
    EXPECT_NE(out.message.find("comment file view-"), std::string::npos) << out.message;
    EXPECT_EQ(backup_count(), 3u);
    EXPECT_TRUE(tmp_entries().empty());
  }
}

// The result keeps the order of the entries, with a dir entry replaced in place by its streams:
// three entries become four streams. A saveas changes only the last part of the name, so
// master/f-0 is presented as master/i-1.
TEST_F(standin_engine_kinds, merge_of_views_dirs_and_saveas_resolves) {
  // An entry may name a stream of an earlier view (an incremental resting on its full backup), a
  // whole database folder of a partial, or present a stream under another key.
  std::string view = "<view>" + view_entry_text("ACME/sql", 4, "SQLSIM&#x5c;INST1/sales/f-0") +
                     view_entry_text("ACME/sql", 2, "SQLSIM/hr", "dir") +
                     view_entry_text("ACME/sql", 1, "SQLSIM&#x5c;INST1/master/f-0", "file", "i-1") + "</view>";
  data_path dp;
  kind_outcome out = run_merge(request(work_order("snapup", flag("makeview", "true"), view)), dp);
  ASSERT_EQ(out.run_status, 0) << out.message;
  auto b = store.backup("ACME/sql", out.labelnum);
  ASSERT_TRUE(b);
  std::vector<std::string> names;
  for (const resolved_stream& s : store.presented(*b)) names.push_back(s.stream.fullname);
  EXPECT_EQ(names, (std::vector<std::string>{"SQLSIM&#x5c;INST1/sales/f-0", "SQLSIM/hr/f-0.0", "SQLSIM/hr/f-0.1",
                                             "SQLSIM&#x5c;INST1/master/i-1"}));
  // With no expires flag the seed's retention_days="30" applies: 1796000000 + 30 * 86400 =
  // 1798592000.
  EXPECT_EQ(b->expires, NOW + 30 * 86400);  // the account's retention
  EXPECT_TRUE(check_store(store).problems.empty());
}

// Each backup of a chain names what it rests on through the backup before it (a log backup the
// full's stream through the last log backup's view): thirty merges in a row all store, each
// entry naming the partial that holds its stream, under the name it was received by (a stream
// presented under another key keeps that key as its save-as key).
TEST_F(standin_engine_kinds, merge_of_a_long_chain_stores_each_entry_resolved) {
  // The first merge reads from the partial p1 itself, and each later one from the view the merge
  // before it made.
  uint64_t previous = 1;
  std::string sales = "SQLSIM&#x5c;INST1/sales/f-0", master = "SQLSIM&#x5c;INST1/master/f-0";
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE("merge " + std::to_string(i));
    const std::string view = "<view>" + view_entry_text("ACME/sql", previous, sales) +
                             view_entry_text("ACME/sql", previous, master, "file", i == 1 ? "i-1" : "") + "</view>";
    data_path dp;
    const kind_outcome out = run_merge(request(work_order("snapup", flag("makeview", "true"), view)), dp);
    ASSERT_EQ(out.run_status, 0) << out.message;
    master = "SQLSIM&#x5c;INST1/master/i-1";
    previous = out.labelnum;
    auto b = store.backup("ACME/sql", out.labelnum);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->view.size(), 2u);
    // Entries are resolved down to the partial when they are stored, so the thirtieth view still
    // points at label 1 and not at the twenty-ninth view. Reading it back therefore never walks
    // the chain, however long that grows.
    for (const view_entry& e : b->view) EXPECT_EQ(e.labelnum, 1u) << e.fullname;
    EXPECT_EQ(b->view[1].fullname, "SQLSIM&#x5c;INST1/master/f-0");
    // The renaming survives although merges after the first send no saveas: it is carried over
    // from the entry that was looked up.
    EXPECT_EQ(b->view[1].saveas, "i-1");
    std::vector<std::string> names;
    for (const resolved_stream& s : store.presented(*b)) {
      names.push_back(s.stream.fullname);
      EXPECT_EQ(s.holder, 1u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{sales, master}));
  }
  EXPECT_TRUE(check_store(store).problems.empty());
}

// One bad entry refuses the whole merge. Several rows put a good entry first, so a merge that
// stored what it could resolve would be caught by the backup count.
TEST_F(standin_engine_kinds, merge_refuses_a_view_that_does_not_resolve) {
  const std::string good = view_entry_text("ACME/sql", 1, "SQLSIM&#x5c;INST1/sales/f-0");
  struct row {
    const char* what;
    std::string targets;
  } rows[] = {
      {"no view", path_entry("SQLSIM/hr/f-0")},
      {"empty view", "<view></view>"},
      {"unknown label", "<view>" + good + view_entry_text("ACME/sql", 99, "SQLSIM/hr/f-0.0") + "</view>"},
      {"stream not in the backup", "<view>" + good + view_entry_text("ACME/sql", 2, "SQLSIM/hr/f-0.7") + "</view>"},
      {"another account's backup", "<view>" + good + view_entry_text("OTHER/sql", 3, "SQLSIM/pay/f-0") + "</view>"},
      {"label number 0", "<view>" + view_entry_text("ACME/sql", 0, "SQLSIM/hr/f-0.0") + "</view>"},
      {"empty dir", "<view>" + view_entry_text("ACME/sql", 2, "SQLSIM/nothing", "dir") + "</view>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    data_path dp;
    kind_outcome out = run_merge(request(work_order("snapup", flag("makeview", "true"), r.targets)), dp);
    EXPECT_EQ(out.run_status, EXIT_TARGETLIST);
    EXPECT_FALSE(out.message.empty());
    EXPECT_EQ(backup_count(), 3u);
    EXPECT_TRUE(tmp_entries().empty());
  }
}

// Cancelling and crashing differ in what they leave: a cancelled merge clears its staging folder
// itself, while a killed one gets no chance to, and leaves it for the sweep.
TEST_F(standin_engine_kinds, merge_cancelled_or_crashed_commits_nothing) {
  const std::string text = work_order("snapup", flag("makeview", "true"),
                                      "<view>" + view_entry_text("ACME/sql", 2, "SQLSIM/hr/f-0.0") + "</view>");
  // The cancel check answers true from its first call, so the run is cancelled before it can
  // commit.
  data_path cancelled("", [] { return true; });
  EXPECT_EQ(run_merge(request(text), cancelled).run_status, EXIT_CANCELED);
  EXPECT_EQ(backup_count(), 3u);
  EXPECT_TRUE(tmp_entries().empty());

  // The crash fault kills the process it runs in, so it needs a child of its own; the parent then
  // inspects the store that the child left on disk.
  pid_t pid = fork();
  if (pid == 0) {
    data_path crash("crash-after:0");
    run_merge(request(text), crash);
    // Reached only if the fault did not fire, and then the WIFSIGNALED check fails. _exit also
    // keeps the child from returning into the test runner and from running the fixture's
    // destructors on the shared folder.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(backup_count(), 3u);
  EXPECT_EQ(tmp_entries().size(), 1u);  // the staging folder only
  // A leftover staging folder does not count as damage to the store; it is simply swept away
  // below, which is the 1 that sweep() returns.
  EXPECT_TRUE(check_store(store).problems.empty());
  EXPECT_EQ(store.sweep(), 1);
}

// ---- validation

TEST_F(standin_engine_kinds, validation_reads_every_listed_stream_through) {
  // One stream comes from each partial, although the work order names only the view: 300000 + 7000
  // = 307000 bytes.
  std::string targets = path_entry("SQLSIM&#x5c;INST1/sales/f-0") + path_entry("SQLSIM/hr/f-0.1");
  std::vector<uint64_t> seen;
  // The first argument of the progress callback is a running total over all streams, so the last
  // value seen must equal the bytes of the whole run.
  data_path dp("", nullptr, [&](uint64_t bytes, uint64_t, const std::string&) { seen.push_back(bytes); });
  kind_outcome out = run_validate(request(work_order("validate", flag("labelnum", "4"), targets)), dp);
  ASSERT_EQ(out.run_status, 0) << out.message;
  EXPECT_EQ(out.session_type, "qktarvalidate");
  EXPECT_EQ(out.labelnum, 4u);
  EXPECT_EQ(out.files, 2u);
  EXPECT_EQ(out.bytes, 307000u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 307000u);

  data_path all;  // an empty list reads the whole backup, here found by its label
  out = run_validate(request(work_order("validate", flag("label", "weekly"), "")), all);
  EXPECT_EQ(out.run_status, 0) << out.message;
  EXPECT_EQ(out.files, 4u);
}

TEST_F(standin_engine_kinds, validation_detects_a_corrupted_or_missing_stream) {
  // The stream is 7000 bytes long, so 6999 is its last offset: a validation that stops short of
  // the end would miss the damage. The stream is reached through the view although p2 holds it.
  store.corrupt(4, "SQLSIM/hr/f-0.1", 6999);
  struct row {
    const char* what;
    std::string flags, targets;
    int32_t status;
  } rows[] = {
      {"corrupted stream", flag("labelnum", "4"), path_entry("SQLSIM/hr/f-0.0") + path_entry("SQLSIM/hr/f-0.1"),
       EXIT_DUMPSTREAM},
      {"whole backup", flag("labelnum", "4"), "", EXIT_DUMPSTREAM},
      {"intact streams", flag("labelnum", "4"), path_entry("SQLSIM/hr/f-0.0"), 0},
      {"stream not in the backup", flag("labelnum", "4"), path_entry("SQLSIM/hr/f-0.2"), EXIT_NO_ARCHIVES},
      {"unknown label number", flag("labelnum", "77"), "", EXIT_NO_ARCHIVES},
      {"another account's label", flag("labelnum", "3"), "", EXIT_NO_ARCHIVES},
      {"no backup named", "", "", EXIT_NO_ARCHIVES},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    data_path dp;
    kind_outcome out = run_validate(request(work_order("validate", r.flags, r.targets)), dp);
    EXPECT_EQ(out.run_status, r.status) << out.message;
    // A failed read must say which stream was bad, even when the work order listed none and the
    // whole backup was read.
    if (r.status == EXIT_DUMPSTREAM) {
      EXPECT_NE(out.message.find("SQLSIM/hr/f-0.1"), std::string::npos) << out.message;
    }
  }
}

// The progress callback sets the flag once 40000 bytes have passed, and the cancel check then sees
// it. The view's first stream is 300000 bytes long, so ending below that shows the run stops
// within a stream and does not wait for its end. The flag is declared before the data_path because
// both lambdas hold it by reference.
TEST_F(standin_engine_kinds, validation_stops_when_cancelled_while_throttled) {
  bool cancel = false;
  data_path dp(
      "slow:200000", [&] { return cancel; },
      [&](uint64_t bytes, uint64_t, const std::string&) { cancel = bytes >= 40000; });
  kind_outcome out = run_validate(request(work_order("validate", flag("labelnum", "4"), "")), dp);
  EXPECT_EQ(out.run_status, EXIT_CANCELED);
  EXPECT_LT(dp.bytes(), 300000u);
}

// ---- restore to files

class standin_engine_files : public standin_engine_kinds {
 protected:
  // The parameter targets hides the member of the same name, so a test that wants the usual two
  // streams has to pass the member itself. Label 4 is the view, and every restore here reads
  // through it.
  std::string files_order(const std::string& target, const std::string& targets, const char* overwrite = "always") {
    return work_order("restore",
                      flag("labelnum", "4") + flag("xmlunentitifyzelpaths", "true") + flag("preservepaths", "true") +
                          flag("target", target) + flag("overwrite", overwrite),
                      targets);
  }
  const std::string targets = path_entry("SQLSIM&#x5c;INST1/sales/f-0") + path_entry("SQLSIM/hr/f-0.1");
};

// A stream lands at its own name below the target with .bak added, and the entity in the server
// name becomes a folder level: SQLSIM&#x5c;INST1/sales/f-0 gives SQLSIM/INST1/sales/f-0.bak. The
// contents are compared with the fill pattern and size that the seed gave each stream.
TEST_F(standin_engine_files, restore_writes_each_stream_below_the_target) {
  data_path dp;
  kind_outcome out = run_restore_files(request(files_order(dir / "out/restore", targets)), dp);
  ASSERT_EQ(out.run_status, 0) << out.message;
  EXPECT_EQ(out.session_type, "qktarfiles");
  EXPECT_EQ(out.files, 2u);
  const std::string sales = dir / "out/restore/SQLSIM/INST1/sales/f-0.bak";
  EXPECT_EQ(standin::read_file(sales), fill_bytes(1, 300000));
  EXPECT_EQ(standin::read_file(dir / "out/restore/SQLSIM/hr/f-0.1.bak"), fill_bytes(4, 7000));
  struct stat st {};
  ASSERT_EQ(stat(sales.c_str(), &st), 0);
  // Restored files hold database contents, so only their owner may read them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // overwrite=always replaces; another overwrite leaves the file and fails.
  dir.write("out/restore/SQLSIM/hr/f-0.1.bak", "old");
  data_path again;
  EXPECT_EQ(run_restore_files(request(files_order(dir / "out/restore", targets)), again).run_status, 0);
  EXPECT_EQ(standin::read_file(dir / "out/restore/SQLSIM/hr/f-0.1.bak"), fill_bytes(4, 7000));
  // The old text is put back because the run before replaced it; it must still be there after the
  // run that may not overwrite.
  dir.write("out/restore/SQLSIM/hr/f-0.1.bak", "old");
  data_path keep;
  EXPECT_EQ(run_restore_files(request(files_order(dir / "out/restore", targets, "never")), keep).run_status, EXIT_MISC);
  EXPECT_EQ(standin::read_file(dir / "out/restore/SQLSIM/hr/f-0.1.bak"), "old");
  // Sweeps the whole output tree after all three runs, so a temporary file left by the refused run
  // would show up as an extension other than .bak.
  for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
    EXPECT_EQ(e.path().extension(), e.is_directory() ? "" : ".bak") << e.path();
}

TEST_F(standin_engine_files, restore_maps_a_windows_target_through_the_drive_mapping) {
  fs::create_directories(dir / "drive-e");
  // The mapping is set on the class and not on an object, so it would outlast this test if it were
  // not removed at the end. The checks in between are EXPECT and not ASSERT, so a failed one does
  // not skip that removal.
  native_path::set_drive("E:", dir / "drive-e");
  data_path dp;
  kind_outcome out = run_restore_files(request(files_order("E:\\restore\\sql", path_entry("SQLSIM/hr/f-0.0"))), dp);
  EXPECT_EQ(out.run_status, 0) << out.message;
  EXPECT_EQ(standin::read_file(dir / "drive-e/restore/sql/SQLSIM/hr/f-0.0.bak"), fill_bytes(3, 5000));
  data_path unmapped;
  // A drive with no mapping is refused as a bad target, and the message names the drive, instead
  // of a folder called "Q:" being made somewhere.
  out = run_restore_files(request(files_order("Q:\\restore", path_entry("SQLSIM/hr/f-0.0"))), unmapped);
  EXPECT_EQ(out.run_status, EXIT_TARGETLIST);
  EXPECT_NE(out.message.find("Q"), std::string::npos) << out.message;
  native_path::remove_drive("E:");
}

// Calls the path function directly, so no file is written. A name must have exactly server,
// database and stream parts. Entities are decoded before the parts are checked, which is why a
// ".." between two &#x5c; is refused like a plain one; empty parts, "." and a colon are refused
// too.
TEST_F(standin_engine_files, stream_names_stay_below_the_target) {
  struct row {
    const char* name;
    const char* file;  // nullptr: refused
  } rows[] = {
      {"SQLSIM&#x5c;INST1/sales/f-0", "/r/SQLSIM/INST1/sales/f-0.bak"},
      {"SQLSIM/hr/i-3.2", "/r/SQLSIM/hr/i-3.2.bak"},
      {"SQLSIM/../f-0", nullptr},
      {"SQLSIM&#x5c;..&#x5c;../db/f-0", nullptr},
      {"SQLSIM/d:b/f-0", nullptr},
      {"SQLSIM/hr", nullptr},
      {"SQLSIM/hr/f-0/x", nullptr},
      {"/hr/f-0", nullptr},
      {"SQLSIM/./f-0", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string why;
    auto file = restore_file_path("/r/", r.name, why);
    if (r.file) {
      // A refusal puts its reason in place of the path, so the failure output shows why. The
      // expected paths also show that the slash ending "/r/" is not doubled.
      EXPECT_EQ(file.value_or("(refused: " + why + ")"), r.file);
    } else {
      EXPECT_FALSE(file) << *file;
      EXPECT_FALSE(why.empty());
    }
  }
}

// Checking names alone cannot catch this case: the name is harmless, but a folder on its way is a
// link leading out of the target. The run must fail and leave the folder behind the link empty.
TEST_F(standin_engine_files, a_link_below_the_target_is_not_followed) {
  fs::create_directories(dir / "out/SQLSIM");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/SQLSIM/hr");
  data_path dp;
  kind_outcome out = run_restore_files(request(files_order(dir / "out", path_entry("SQLSIM/hr/f-0.0"))), dp);
  EXPECT_EQ(out.run_status, EXIT_MISC);
  EXPECT_NE(out.message.find("symbolic link"), std::string::npos) << out.message;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// While a stream is being written it has the extension .qktar-part. After a full disk or a stream
// that is not in the backup, none of these may remain.
TEST_F(standin_engine_files, failures_leave_no_part_file) {
  struct row {
    const char* what;
    std::string fault, targets;
    int32_t status;
  } rows[] = {
      {"disk full", "disk-full:100000", targets, EXIT_DISKFULL},
      {"stream missing", "", path_entry("SQLSIM/hr/f-0.0") + path_entry("SQLSIM/hr/f-0.9"), EXIT_NO_ARCHIVES},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    data_path dp(r.fault);
    kind_outcome out = run_restore_files(request(files_order(dir / "out", r.targets)), dp);
    EXPECT_EQ(out.run_status, r.status) << out.message;
    // The iterator throws on a folder that does not exist, and a run may fail before it creates
    // any.
    if (fs::exists(dir / "out")) {
      for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        EXPECT_NE(e.path().extension(), ".qktar-part") << e.path();
    }
  }
  // Done after the rows, since the damage stays in the store and would change what they report.
  // The damaged stream must not appear under its final name, where it could be taken for a good
  // backup.
  store.corrupt(1, "SQLSIM&#x5c;INST1/sales/f-0", 10);
  data_path dp;
  EXPECT_EQ(run_restore_files(request(files_order(dir / "bad", targets)), dp).run_status, EXIT_DUMPSTREAM);
  EXPECT_FALSE(fs::exists(dir / "bad/SQLSIM/INST1/sales/f-0.bak"));
}

// ---- browse

std::string image_of(const std::vector<xml_messagep>& items) {
  // The items are siblings with no element around them, so joining their text lets one comparison
  // cover several roots and their order.
  std::string out;
  for (const xml_messagep& e : items) out += e->write_to_string("", false).to_std();
  return out;
}

TEST_F(standin_engine_kinds, browse_answers_the_backup_tree_and_its_subtrees) {
  auto b = store.backup("ACME/sql", 4);
  ASSERT_TRUE(b);
  // Streams are grouped by server and then by database, in the order the view lists them. The
  // server name is shown with a real backslash, not the entity, and master is marked as a system
  // database.
  EXPECT_EQ(image_of(browse_contents(store, *b, "")),
            "<dir name=\"SQLSIM\\INST1\"><dir name=\"sales\"><file name=\"f-0\" /></dir>"
            "<dir name=\"master\" system=\"true\"><file name=\"f-0\" /></dir></dir>"
            "<dir name=\"SQLSIM\"><dir name=\"hr\"><file name=\"f-0.0\" /><file name=\"f-0.1\" /></dir></dir>");
  // A path is matched without regard to case and in either form of the backslash. A folder answers
  // with its children, a stream with itself, and a path that is not there with nothing.
  struct row {
    const char* path;
    const char* answer;
  } rows[] = {
      {"/", "<dir name=\"SQLSIM\\INST1\">"},
      {"SQLSIM&#x5c;INST1", "<dir name=\"sales\"><file name=\"f-0\" /></dir><dir name=\"master\" system=\"true\">"},
      {"sqlsim\\inst1/SALES", "<file name=\"f-0\" />"},
      {"SQLSIM/hr/f-0.1", "<file name=\"f-0.1\" />"},
      {"SQLSIM/payroll", ""},
      {"NOSERVER", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::string answer = image_of(browse_contents(store, *b, r.path));
    EXPECT_EQ(answer.substr(0, std::string(r.answer).size()), r.answer);
    // The check above compares only the beginning of the answer, and an empty expectation matches
    // any text, so these rows need the whole answer compared.
    if (!*r.answer) {
      EXPECT_EQ(answer, "");
    }
  }
}

TEST_F(standin_engine_kinds, browse_lists_the_accounts_visible_backups) {
  // Of the account's three backups, p1 and p2 are hidden and only the view is listed.
  std::vector<xml_messagep> list = snapup_list(store, "ACME/sql", NOW);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->tag, "snapup");
  EXPECT_EQ(list[0]->get_unescaped("labelnum"), "4");
  EXPECT_EQ(list[0]->get_unescaped("label"), "weekly");
  EXPECT_TRUE(snapup_list(store, "OTHER/sql", NOW).empty());  // a hidden partial only
}

// The browse loop's account: the one it was started with (its connection options, the password in
// its flag file), checked as a plain run checks it, else the one its work order names.
TEST_F(standin_engine_kinds, browse_checks_its_own_account_else_the_work_orders) {
  const char* pw = " type=\"password\"";
  const std::string order_ok = flag("account", "ACME/sql") + flag("id", "agent1") + flag("password", "s3cret!", pw);
  // The options a browse loop is started with, as separate arguments; split_arg turns them into
  // the parsed form that the check takes.
  const std::vector<std::string> own_ok = {"--path=ACME/sql", "--id=agent1", "--ap=s3cret!"};
  struct row {
    const char* what;
    std::vector<std::string> args;  // the engine's own: argv and flag file together
    std::string flags;              // the work order's
    int32_t status;
    const char* why;
  } rows[] = {
      {"work order: account, id, password", {}, order_ok, 0, ""},
      {"work order: path alias", {}, flag("path", "ACME/sql") + flag("id", "agent1") + flag("password", "s3cret!", pw),
       0, ""},
      {"work order: wrong password", {},
       flag("acnt", "ACME/sql") + flag("id", "agent1") + flag("password", "s3cret", pw), EXIT_AUTH_FAIL, "password"},
      {"work order: wrong id", {}, flag("account", "ACME/sql") + flag("id", "agent2") + flag("password", "s3cret!", pw),
       EXIT_AUTH_FAIL, "id does not match"},
      {"work order: unknown account", {},
       flag("account", "NOBODY") + flag("id", "agent1") + flag("password", "s3cret!", pw), EXIT_AUTH_FAIL, "unknown"},
      {"no account anywhere", {}, flag("id", "agent1"), EXIT_AUTH_FAIL, "given no account"},
      {"own account, none in the work order", own_ok, "", 0, ""},
      // The account the engine was started with is the one checked: no fall-back past a refusal.
      {"own account wrong, the work order's right", {"--path=ACME/sql", "--id=agent1", "--ap=s3cret"}, order_ok,
       EXIT_AUTH_FAIL, "password does not match"},
      {"own account without its password", {"--path=ACME/sql", "--id=agent1"}, order_ok, EXIT_AUTH_FAIL, "password"},
      {"own account, ticket outside its form", {"--path=ACME/sql", "--id=agent1", "--ap=s3cret!",
       "--sessionticket=bad"}, "", EXIT_INVALIDTICKET, "'@' Base64 form"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    workorderp order(new workorder(request(work_order("perform_command_loop", r.flags, "")).work_order));
    std::vector<parsed_arg> args;
    for (const std::string& a : r.args) args.push_back(split_arg(a));
    std::string account, why;
    EXPECT_EQ(check_browse_account(store, args, *order, NOW, account, why), r.status) << why;
    // The rows that succeed have an empty reason, which find() matches at position 0, so this
    // check only bites on the refusals.
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
    // The account comes back through the out parameter whichever source it was taken from, and
    // whether the work order called it account or path.
    if (r.status == 0) EXPECT_EQ(account, "ACME/sql");
    EXPECT_EQ(why.find("qktar-standin"), std::string::npos) << why;
  }
}

}  // namespace
