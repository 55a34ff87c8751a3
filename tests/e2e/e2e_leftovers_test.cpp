// What a killed or cancelled run leaves behind, and what a work order may not make qksql do, end to
// end: qkagent drives qksql, qktar keeps the streams, the simulated SQL Server holds the databases.
// A qksql killed during its merge leaves its work-order folder, which the next work order removes;
// a cancelled run ends soon after its final summary, however long a wait its work order asks for;
// a work order cannot switch on a testing option, nor name a database SQL Server cannot hold as it
// was given; a frame the agent garbles is refused with a Warning and changes no outcome. Every run
// checks its exit code, that its final summary agrees, the store's visible backups and the state
// and content of the databases it touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_root.h"

namespace {
// Named apart from the other e2e rows' helpers, which may share its unity batch.
namespace leftovers {

using e2e::root;
namespace fs = std::filesystem;

// One work order's outcome as the agent printed it and qksql logged it.
struct outcome {
  int agent_exit = -1;
  std::string agent, plugin;
  std::string context() const { return e2e::context_of(agent, plugin); }
  // qksql's exit byte from the agent's run line; -1 for a signal, -3 without one.
  int byte() const { return e2e::plugin_byte_of(agent); }
  std::string label() const { return e2e::labelnum_of(agent); }
  bool says(const std::string& text) const { return plugin.find(text) != std::string::npos; }
  bool has_summary() const { return agent.find("final summary errorcode=") != std::string::npos; }
};

outcome run(const root& r, const std::vector<std::string>& args) {
  const child_result agent = r.agent_run(args);
  outcome o{agent.exit_byte, agent.out + agent.err, r.plugin_output()};
  // Whatever it says, the final summary agrees with the exit byte.
  EXPECT_TRUE(o.has_summary()) << o.context();
  e2e::summary_says_the_exit(o.agent, o.byte(), o.context());
  return o;
}

// `qksql-sim verify` of a database: its exit code (0: as expected; 2: no such database).
void verify(const root& r, const std::vector<std::string>& args, int expected = 0) {
  std::vector<std::string> all = {"verify"};
  all.insert(all.end(), args.begin(), args.end());
  const child_result v = r.sim(all);
  EXPECT_EQ(v.exit_byte, expected) << ::testing::PrintToString(args) << "\n" << v.out << v.err;
}

// An engine that crashed or was cancelled mid-stream leaves its staging to the sweep.
void sweep(const root& r) {
  const child_result swept = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "sweep"});
  EXPECT_EQ(swept.exit_byte, 0) << swept.out << swept.err;
}

// The folders of the var folder that a merge of this work order made.
std::vector<fs::path> merge_folders(const root& r, const std::string& wid) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(r.path("install/var"), ec))
    if (e.is_directory() && e.path().filename().string().starts_with(wid)) found.push_back(e.path());
  return found;
}

// The processes of the run whose program is the named one.
std::vector<int> processes_named(const root& r, const std::string& name) {
  std::vector<int> found;
  for (int pid : r.processes_of_run()) {
    std::string comm = read_test_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) found.push_back(pid);
  }
  return found;
}

// qksql killed while its merge runs (the merge's engine never calls back, so the merge lasts): its
// work-order folder, with the metadata document the engine was to store, stays in the var folder.
// Its name tells its writer, so the next work order, a backup, removes it (and says so) and stores
// its own backup; the killed run stored no backup.
TEST(e2e_leftovers, a_qksql_killed_during_its_merge_leaves_a_folder_the_next_work_order_removes) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("faults"), "D hang-before-callback\n");
  const std::string wid = "AGT-KILLED-0123456789abcdef";
  e2e::background killed(QKAGENT_PROGRAM,
                         r.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--wid=" + wid,
                                       "--plugin-env", "QKTAR_FAULTS=" + r.path("faults")}),
                         r.environment(), r.path("work/killed.out"));
  // The merge has begun: its folder holds the metadata document.
  fs::path folder;
  for (int i = 0; i < 1200 && folder.empty(); ++i) {
    for (const fs::path& f : merge_folders(r, wid))
      if (fs::exists(f / "sqlmeta.xml")) folder = f;
    if (folder.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(folder.empty()) << killed.output() << r.plugin_output();
  const std::vector<int> plugins = processes_named(r, "qksql");
  ASSERT_EQ(plugins.size(), 1u) << killed.output();
  // The folder names its writer: this qksql, by process id.
  std::smatch m;
  const std::string name = folder.filename().string();
  EXPECT_TRUE(std::regex_match(name, m, std::regex(".*-p([0-9]+)\\.[0-9]+-[A-Za-z0-9]{6}"))) << name;
  if (!m.empty()) EXPECT_EQ(std::stoi(m[1]), plugins[0]) << name;
  ::kill(plugins[0], SIGKILL);
  EXPECT_EQ(killed.ended(120), 0x1A) << killed.output();
  const std::string killed_out = killed.output();
  EXPECT_NE(killed_out.find("qksql ended by a signal"), std::string::npos) << killed_out;
  EXPECT_EQ(killed_out.find("final summary"), std::string::npos) << killed_out;
  // The merge's engine, hung before its call-back, goes with the run.
  for (int pid : processes_named(r, "qktar")) ::kill(pid, SIGKILL);
  EXPECT_TRUE(fs::exists(folder / "sqlmeta.xml")) << folder;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u);

  const outcome next = run(r, {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--strict"});
  EXPECT_EQ(next.agent_exit, 0) << next.context();
  EXPECT_EQ(next.byte(), 0) << next.context();
  EXPECT_FALSE(next.label().empty()) << next.context();
  EXPECT_TRUE(next.says("Removed the folder " + folder.string() + ", which a work order that has ended left behind"))
      << next.context();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  EXPECT_TRUE(merge_folders(r, wid).empty());
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u) << next.context();
  verify(r, {"--db", "SQLDEMO/Sales", "--state", "ONLINE"});
  sweep(r);
  e2e::check_nothing_left(r);
}

// A work order that asks qksql to stay for ever after its final summary is cancelled mid-stream:
// the run ends with the cancel's code soon after its final summary, well before the agent's time-out
// (it used to wait, idle, until the agent killed it). The work order cannot lengthen the wait the
// local configuration allows, and says so; the agent shuts the connection once the summary is in.
TEST(e2e_leftovers, a_cancelled_run_ends_soon_after_its_final_summary_whatever_wait_its_work_order_asks) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("faults"), "A slow:1048576 always\n");
  const outcome o = run(r, {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag",
                            "afterfinalwrapupdelaysecs=2147483647", "--cancel-at=first-progress", "--timeout=60",
                            "--plugin-env", "QKTAR_FAULTS=" + r.path("faults")});
  EXPECT_EQ(o.agent_exit, 13) << o.context();
  EXPECT_EQ(o.byte(), 13) << o.context();
  EXPECT_NE(o.agent.find("cancel sent"), std::string::npos) << o.context();
  EXPECT_EQ(o.agent.find("time-out"), std::string::npos) << o.context();
  EXPECT_TRUE(o.says("Warning <0000>: The work order's --afterfinalwrapupdelaysecs=2147483647 is ignored: a work "
                     "order may shorten this wait, not lengthen it (--afterfinalwrapupdelaysecs=1 here)."))
      << o.context();
  EXPECT_EQ(o.label(), "") << o.context();
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u) << o.context();
  verify(r, {"--db", "SQLDEMO/Sales", "--state", "ONLINE"});
  sweep(r);
  e2e::check_nothing_left(r);
}

// ---- Inputs a work order should not carry ----

// The chain the rows of inputs start from: a full backup of Sales and a snapshot of Sales as it
// holds it.
struct base_chain {
  root r;
  std::string full, error;

  base_chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    full = e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label;
    if (full.empty()) return;
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path("sales")});
    if (snap.exit_byte != 0) error = "snapshot: " + snap.out + snap.err;
  }
};

class e2e_workorder_inputs : public e2e::copied_chain_suite<base_chain> {
 protected:
  const std::string& full() const { return chain_->full; }
  std::string sales() const { return chain_->r.path("sales"); }
};

// multiplydatabases (a testing option) from a work order: refused with a Warning, and the backup
// holds Sales once (the work order used to keep qksql at a full processor until the agent's
// time-out).
TEST_F(e2e_workorder_inputs, a_testing_option_is_not_taken_from_a_work_order) {
  const outcome o = run(*r_, {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag",
                              "multiplydatabases=100000", "--timeout=60", "--strict"});
  EXPECT_EQ(o.agent_exit, 0) << o.context();
  EXPECT_EQ(o.byte(), 0) << o.context();
  EXPECT_TRUE(o.says("Warning <0000>: The flag --multiplydatabases cannot be set by a work order; it is ignored."))
      << o.context();
  EXPECT_TRUE(o.says("Final summary generated subwork 1, cancelled/aborted 0, snapview 1, exitcode 0"))
      << o.context();
  EXPECT_FALSE(o.label().empty()) << o.context();
  EXPECT_EQ(e2e::visible_backups(r_->store_list()), 2u) << o.context();
  verify(*r_, {"--db", "SQLDEMO/Sales", "--against", sales(), "--state", "ONLINE"});
}

// A new name SQL Server cannot hold as it was given: bytes that are no UTF-8 (they used to become
// U+FFFD, and a database was made under that name), or more than 128 characters. The restore is
// refused naming the flag, before anything is restored: no database of either name, Sales as it
// was, no backup added.
TEST_F(e2e_workorder_inputs, a_new_name_sql_server_cannot_hold_is_refused_naming_its_flag) {
  const std::string broken = "N\xff\xfe";
  const std::string replaced = "N\xef\xbf\xbd\xef\xbf\xbd";
  const std::string long_name(129, 'x');
  struct row {
    std::string name, says;
  };
  for (const row& w : {row{broken, "The new database name 'N\\xFF\\xFE' (--newdbname) is not valid UTF-8 text"},
                       row{long_name, "The new database name '" + long_name +
                                          "' (--newdbname) is longer than 128 characters"}}) {
    SCOPED_TRACE(w.says);
    const outcome o = run(*r_, {"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag",
                                "newdbname=" + w.name});
    EXPECT_EQ(o.agent_exit, 7) << o.context();
    EXPECT_EQ(o.byte(), 7) << o.context();
    EXPECT_TRUE(o.says("Error <0000>: " + w.says)) << o.context();
    EXPECT_NE(o.agent.find("reason: " + w.says), std::string::npos) << o.context();
    EXPECT_FALSE(o.says("RESTORE DATABASE")) << o.context();
  }
  for (const std::string& name : {broken, replaced, long_name}) verify(*r_, {"--db", "SQLDEMO/" + name}, 2);
  verify(*r_, {"--db", "SQLDEMO/Sales", "--against", sales(), "--state", "ONLINE"});
  EXPECT_EQ(e2e::visible_backups(r_->store_list()), 1u);
}

// A frame from the agent that is no message (garbage after the work order): refused with a Warning
// naming the agent's end of the connection; the backup and the restore it lands in succeed as
// they would without it (they used to end "with errors").
TEST_F(e2e_workorder_inputs, a_garbage_frame_from_the_agent_is_a_warning_and_changes_no_outcome) {
  const std::string refused = "Warning <8479>: INTERNAL: Invalid CTL message. Missing '<' (sent by the peer at 127.0.0.1:";
  const outcome restore = run(*r_, {"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag",
                                    "newdbname=Sales_g", "--fault=garbage-frame-at:workorder-sent", "--strict"});
  EXPECT_EQ(restore.agent_exit, 0) << restore.context();
  EXPECT_EQ(restore.byte(), 0) << restore.context();
  EXPECT_NE(restore.agent.find("fault: garbage frame sent"), std::string::npos) << restore.context();
  EXPECT_TRUE(restore.says(refused)) << restore.context();
  EXPECT_FALSE(restore.says(" Error <")) << restore.context();
  verify(*r_, {"--db", "SQLDEMO/Sales_g", "--against", sales(), "--state", "ONLINE"});

  const outcome backup = run(*r_, {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full",
                                   "--fault=garbage-frame-at:first-progress", "--strict"});
  EXPECT_EQ(backup.agent_exit, 0) << backup.context();
  EXPECT_EQ(backup.byte(), 0) << backup.context();
  EXPECT_TRUE(backup.says(refused)) << backup.context();
  EXPECT_FALSE(backup.label().empty()) << backup.context();
  EXPECT_EQ(e2e::visible_backups(r_->store_list()), 2u) << backup.context();
  verify(*r_, {"--db", "SQLDEMO/Sales", "--against", sales(), "--state", "ONLINE"});
}

}  // namespace leftovers
}  // namespace
