// The browse engine session against the engine stand-in: the listing of a stored backup and of the
// account's backups from one engine, the command loop's work order, an engine that never answers,
// the stop (its exit code, an engine that ignores the cancel, none started), the account it gets
// and the failed starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ctl/ctl_table.h"
#include "sqlplugin/backup/workflow_test_support.h"

namespace {

using namespace workflow_test;
namespace fs = std::filesystem;

class browse_engine_threads : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-seeded
    // store.
    ASSERT_EQ(seed(kTwoPartialsAndAView), "");
  }

  // Keeps the order of the entries and ends each name with ";", so a comparison checks order as
  // well as content; no entries give an empty string.
  static std::string names(const std::vector<xml_messagep>& entries) {
    std::string out;
    for (const xml_messagep& e : entries) out += e->get_unescaped("name").to_std() + ";";
    return out;
  }
};

TEST_F(browse_engine_threads, one_engine_answers_every_listing_and_ends_with_0_on_the_stop) {
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  const ctl_messagep order = d->workorder_message();
  std::vector<xml_messagep> entries;
  // Must be fatal: the next lines dereference browse_spawn_, which is set only once a start got
  // that far.
  ASSERT_EQ(d->browse_snapup(order, ustring(""), entries, false), 2) << "see the engine's log in the var folder";
  EXPECT_EQ(names(entries), "SQLSIM\\INST1;SQLSIM;");
  const int32_t pid = d->browse_spawn_->get_pid();

  // Further requests go to the same engine.
  EXPECT_EQ(d->browse_snapup(order, ustring("SQLSIM&#x5c;INST1/sales"), entries, false), 1);
  // The request spells the backslash as a character reference, while names() compares unescaped
  // text. browse_snapup clears entries before it fills them, so the two names of the first listing
  // are gone.
  EXPECT_EQ(names(entries), "f-0;");
  EXPECT_TRUE(d->get_snapup_list(order));
  EXPECT_EQ(d->browse_spawn_->get_pid(), pid);

  // The engine's log is named from the child's ids, inside the var folder.
  bool logged = false;
  // The log's name goes on after the child's ids, so only its start and its ending are compared.
  for (const auto& e : fs::directory_iterator(setup.vardir)) {
    const std::string name = e.path().filename();
    logged |= name.starts_with("AGT-1734170000123-9f3a#0#browse_qktar") && name.ends_with(".log");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(d->stop_browse_qktar(), 0);
  // The stop reports an exit only when the code is not 0, and a timeout only after its second wait
  // also ran out.
  EXPECT_FALSE(lines.contains("Browse plugin exited"));
  EXPECT_FALSE(lines.contains("Timeout on wait"));
}

// The browse engine's journal entries (its argv as received, the names its flag file held), oldest
// first.
std::vector<xml_messagep> browse_journal(const std::string& store) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store + "/journal"))
    if (e.path().filename().string().ends_with("-H.xml")) names.push_back(e.path().string());
  // directory_iterator promises no order; oldest first therefore rests on the file names sorting
  // by time.
  std::sort(names.begin(), names.end());
  std::vector<xml_messagep> out;
  for (const std::string& name : names) {
    const std::string text = read_test_file(name);
    // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << name;
    out.push_back(xml_messagep(new xml_message(ustring(text.c_str()), false, false)));
  }
  return out;
}

// The account the plug-in holds reaches the engine as every engine's does: the connection options
// on its command line, the password only in its private flag file, which is gone once the engine
// has ended. A work order that names no account is listed all the same.
TEST_F(browse_engine_threads, the_engine_gets_the_plug_ins_account_its_password_in_its_flag_file) {
  options.server = ustring("backup.example");
  options.hfsport = 2323;
  options.encrypt_strength = ustring("256");
  const ctl_messagep order = work_order(ctl_mtype::restore, "3");
  const xml_messagep directives = order->element()->find_child(ustring("directives"));
  // With every directive but labelnum removed, the account options expected in argv below can come
  // only from what the plug-in holds.
  std::erase_if(directives->children,
                [](const xml_messagep& f) { return f->get_unescaped(ustring("name")).to_std() != "labelnum"; });
  auto d = make_driver(order);
  std::vector<xml_messagep> entries;
  ASSERT_EQ(d->browse_snapup(d->workorder_message(), ustring(""), entries, false), 2)
      << "see the engine's log in the var folder";
  // The port is not known in advance, so the table is asked again; the comparison relies on it
  // giving the same port it gave the engine.
  const int32_t port = site->table()->get_listen_port(1000);
  EXPECT_EQ(d->stop_browse_qktar(), 0);
  // The folder itself stays; stop_browse_qktar removes the flag file as its last step, after the
  // engine has ended.
  EXPECT_TRUE(fs::is_empty(setup.vardir + "/flags"));

  const std::vector<xml_messagep> runs = browse_journal(setup.store);
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> argv;
  for (const xml_messagep& a : runs[0]->find_child(ustring("argv"))->children)
    argv.push_back(a->get_unescaped(ustring("value")).to_std());
  ASSERT_FALSE(argv.empty());
  const std::string flagfile = "--flagfile=" + setup.vardir + "/flags/qktar-AGT-1734170000123-9f3a#0#browse_qktar-";
  // The flag file's name has a further part after the log key, so only its beginning is compared;
  // the argument is then popped so that the rest can be matched exactly.
  EXPECT_EQ(argv.back().rfind(flagfile, 0), 0u) << argv.back();
  argv.pop_back();
  // The comparison includes the order: first the options in the order create_browse_qktar adds
  // them, then those from qktar_insert_ticket. A reordering there must be repeated here.
  const std::vector<std::string> expected = {
      "--sysdir=" + setup.sysdir,
      "--bindir=" + setup.bindir,
      "--vardir=" + setup.vardir,
      "--ctlcallport=" + std::to_string(port),
      "--ctlinterface=3006-AGT-1734170000123-9f3a#0#browse_qktar",
      "--logfile=" + setup.vardir + "/AGT-1734170000123-9f3a#0#browse_qktar-3006-SQL.log",
      "--hfsaddr=backup.example",
      "--hfsport=2323",
      "--id=agent1",
      "--path=ACME/sql",
      "--encrypt=tls",
      "--encrypt-strength=256"};
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(runs[0]->find_child(ustring("flagfile"))->get(ustring("names")).to_std(), "ap");
}

// Calls command_loop_order directly, so no engine is started. The driver reads the options at each
// call, which is why encrypt can change after make_driver.
TEST_F(browse_engine_threads, the_command_loop_inherits_the_configured_encryption) {
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  for (const char* encrypt : {"tls", "proprietary"}) {
    SCOPED_TRACE(encrypt);
    options.encrypt = encrypt;
    lines.clear();
    for (bool drop : {false, true}) {
      const ctl_messagep loop = d->command_loop_order(drop);
      ASSERT_TRUE(loop);
      EXPECT_EQ(loop->get_type(), ctl_mtype::perform_command_loop);
      workorder order(loop->element());
      EXPECT_EQ(order.findflag(ustring("encrypt"), 0, 1).to_std(), encrypt);
      EXPECT_EQ(order.findflag(ustring("labelnum"), 0, 1).to_std(), "3");
      const xml_messagep targets = order.get_section(workorder::section_type::targetlist);
      ASSERT_TRUE(targets);
      // Dropping puts an empty section in place of the old one, so it is still found but has 0
      // children. The second encryption pass sees 1 child again with drop false, because the order
      // is built on a clone of the work order.
      EXPECT_EQ(targets->children.size(), drop ? 0u : 1u);
    }
    EXPECT_EQ(lines.contains("not encrypted"), std::string(encrypt) == "proprietary");
  }
}

TEST_F(browse_engine_threads, an_engine_that_never_answers_gives_no_entries_after_the_answer_wait) {
  faults("H no-answer");
  // The wait for an answer is scaled too; a value of 0 or less would select the default of 300 s.
  options.snapupbrowsetimeoutsecs = 10;  // 1 s scaled
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  std::vector<xml_messagep> entries;
  EXPECT_EQ(d->browse_snapup(d->workorder_message(), ustring(""), entries, false), 0);
  EXPECT_TRUE(entries.empty());
  // The fault withholds only the answer: the engine still obeys the cancel and exits with 0.
  EXPECT_EQ(d->stop_browse_qktar(), 0);
}

TEST_F(browse_engine_threads, an_engine_that_ignores_the_cancel_is_ended_after_the_delay) {
  faults("H ignore-cancel");
  options.aftercanceldelaysecs = 10;  // 1 s scaled
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  std::vector<xml_messagep> entries;
  ASSERT_EQ(d->browse_snapup(d->workorder_message(), ustring(""), entries, false), 2);
  const int32_t code = d->stop_browse_qktar();
  EXPECT_NE(code, 0);
  // -1 would mean that no engine was started or that its end was never seen, so the code must be
  // that of an engine that was ended.
  EXPECT_NE(code, -1);
  EXPECT_TRUE(lines.contains("<6835>Browse plugin exited with")) << code;
}

TEST_F(browse_engine_threads, a_stop_without_an_engine_answers_minus_1_and_posts_nothing) {
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  EXPECT_EQ(d->stop_browse_qktar(), -1);
  EXPECT_FALSE(d->browse_man_);
  std::vector<xml_messagep> entries;
  // A null message returns before any start is tried, which is why browse_spawn_ is still unset at
  // the end.
  EXPECT_EQ(d->browse_snapup(ctl_messagep(), ustring(""), entries, false), 0);
  EXPECT_FALSE(d->get_snapup_list(ctl_messagep()));
  EXPECT_FALSE(d->browse_spawn_);
}

TEST_F(browse_engine_threads, failed_starts_name_their_cause) {
  // No local listener: no call-back port.
  {
    ctl_table bare;
    driver d(&bare, &options, work_order(ctl_mtype::restore, "3"));
    // The driver holds a pointer to options, so this takes effect although it is set after
    // construction.
    options.callbackporttimeoutsecs = 10;  // 1 s scaled
    std::vector<xml_messagep> entries;
    EXPECT_EQ(d.browse_snapup(d.workorder_message(), ustring(""), entries, false), 0);
    EXPECT_TRUE(lines.contains("<16158>Unable to allocate callback port for PID 3006")) << lines.contains("16158");
    // The start failed before browse_spawn_ was created, so the stop has nothing to wait for.
    EXPECT_EQ(d.stop_browse_qktar(), -1);
  }
  // No engine program: the spawn never runs one.
  {
    options.bindir = ustring((scratch / "nothing-here").c_str());
    auto d = make_driver(work_order(ctl_mtype::restore, "3"));
    std::vector<xml_messagep> entries;
    EXPECT_FALSE(d->create_browse_qktar(d->workorder_message(), ustring("browse_qktar"), false));
    EXPECT_TRUE(lines.contains("<16160>Timeout waiting on spawn for workorder AGT-1734170000123-9f3a#0#browse_qktar"));
    // Here the spawn and the manager exist, since both are set before the start wait. The stop
    // thus goes through its cancel and waits, and any code but 0 is accepted.
    EXPECT_NE(d->stop_browse_qktar(), 0);
  }
  // A flag-file folder other accounts may enter: the password is never written there, and no
  // engine starts.
  {
    // The blocks share options; with the previous bindir left in place, the start could fail for
    // the wrong reason.
    options.bindir = ustring(setup.bindir.c_str());
    ::mkdir((setup.vardir + "/flags").c_str(), 0755);
    // The folder may already exist, and mkdir's mode is cut by the umask; chmod makes it exactly
    // 0755.
    ASSERT_EQ(::chmod((setup.vardir + "/flags").c_str(), 0755), 0);
    auto d = make_driver(work_order(ctl_mtype::restore, "3"));
    EXPECT_FALSE(d->create_browse_qktar(d->workorder_message(), ustring("browse_qktar"), false));
    EXPECT_TRUE(lines.contains("Unable to write the flag file of the browse engine for workorder "
                               "AGT-1734170000123-9f3a#0#browse_qktar"));
    // The secrets are written before the spawn object is made, so a refused flag file leaves it
    // unset.
    EXPECT_FALSE(d->browse_spawn_);
    EXPECT_TRUE(fs::is_empty(setup.vardir + "/flags"));
  }
}

TEST_F(browse_engine_threads, with_redirected_stdio_the_engine_writes_its_output_to_files_in_the_var_folder) {
  options.redirectpluginstdio = true;
  auto d = make_driver(work_order(ctl_mtype::restore, "3"));
  std::vector<xml_messagep> entries;
  ASSERT_EQ(d->browse_snapup(d->workorder_message(), ustring(""), entries, false), 2);
  EXPECT_EQ(d->stop_browse_qktar(), 0);
  int found = 0;
  for (const auto& e : fs::directory_iterator(setup.vardir)) {
    const std::string name = e.path().filename();
    if (name.find("browse_qktar") == std::string::npos) continue;
    if (name.ends_with(".stdout") || name.ends_with(".stderr")) {
      ++found;
      // Matches the 0600 that open_browse_output creates the files with.
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Without this count the test would pass when neither file was made; one .stdout and one .stderr
  // give 2.
  EXPECT_EQ(found, 2);
}

}  // namespace
