// What a restore says it did to every database, however it ends, end to end: qkagent drives qksql,
// qktar keeps the streams, the simulated SQL Server holds the databases. A chain is made once per
// suite (a full backup of SQLDEMO/Sales, transactions, a log backup, transactions after it, with a
// copy of the database kept at each backup); every row starts from a copy of it, runs its work
// orders as a user would, and checks the exit code, that the final summary agrees with it and
// names no label the store does not show, what the user log and the summary name (the databases
// replaced or made, those left RESTORING), and with `qksql-sim verify` the state and contents of
// each database the row touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_root.h"

namespace e2e_restore_endings {

using e2e::labelnum_of;
using e2e::outcome;
using e2e::root;
using e2e::with;

// The chain of the suite: its root, the labels of its backups, and copies of Sales as each backup
// holds it.
struct endings_chain {
  root r;
  std::string full, log, error;

  endings_chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    if (!snapshot("at_full")) return;
    full = backup("full");
    if (full.empty() || !workload(3) || !snapshot("at_log")) return;
    log = backup("incremental");
    // The log's tail: what a tail-log backup takes.
    if (!log.empty()) workload(2);
  }
  bool workload(int txns) {
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
    if (load.exit_byte != 0) error = "workload: " + load.out + load.err;
    return load.exit_byte == 0;
  }
  bool snapshot(const std::string& name) {
    const child_result s = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path(name)});
    if (s.exit_byte != 0) error = "snapshot: " + s.out + s.err;
    return s.exit_byte == 0;
  }
  std::string backup(const char* level) { return e2e::backup_of(r, "SQLDEMO/Sales", level, error).label; }
};

// A sleeping end-of-database script that says it has started: the end of the restore is held there
// while a row cancels, signals or drops the run.
const char* const kSleeper = "#!/bin/sh\ntouch \"$VELMORA_VARDIR/script-started\"\nsleep 300 &\nsleep 300\n";

class e2e_restore_endings : public e2e::chain_suite<endings_chain> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chain_ && chain_->error.empty()) << (chain_ ? chain_->error : "");
    fresh_copy();
  }
  void TearDown() override {
    if (!r_) return;
    // An engine crashed or cancelled mid-merge leaves its staging to the sweep.
    const child_result sweep = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "sweep"});
    EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
    e2e::check_nothing_left(*r_);
  }
  // A root of its own holding a copy of the chain's store and estate.
  void fresh_copy() {
    if (r_) {
      const child_result sweep = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "sweep"});
      EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
      e2e::check_nothing_left(*r_);
    }
    r_ = root::copy_of(chain_->r);
    ASSERT_TRUE(r_->ok()) << r_->error();
  }

  // A work order through the agent; faults are the simulated server's rules, engine_faults the
  // engines' plan. Whatever it says, the final summary (when the agent got one) agrees with the
  // exit byte and names no label the store does not show, and after a restore the store shows the
  // backups it showed before, with the view of the run's tail-log backup where the summary names one.
  outcome run(std::vector<std::string> args, const std::string& faults = std::string(),
              const std::string& engine_faults = std::string()) {
    if (!faults.empty()) args.insert(args.end(), {"--plugin-env", "QKSQL_SIM_FAULTS=" + faults});
    if (!engine_faults.empty()) {
      e2e::write_private(r_->path("engine-faults"), engine_faults);
      args.insert(args.end(), {"--plugin-env", "QKTAR_FAULTS=" + r_->path("engine-faults")});
    }
    const bool restore = std::find(args.begin(), args.end(), "--op=restore") != args.end();
    const std::string before = restore ? r_->store_list() : std::string();
    outcome o;
    o.agent = r_->agent_run(args);
    o.plugin = r_->plugin_output();
    check_summary(o, restore ? &before : nullptr);
    return o;
  }
  // before: the store's listing before a restore (nullptr: the run is no restore).
  void check_summary(const outcome& o, const std::string* before) const {
    e2e::summary_says_the_exit(o.agent.out, o.byte(), o.context());
    EXPECT_EQ(o.agent.out.find("while its final summary says"), std::string::npos) << o.context();
    const std::string label = labelnum_of(o.agent.out);
    if (label.empty() && !before) return;
    const std::string after = r_->store_list();
    if (!label.empty())
      EXPECT_NE(after.find(" " + label + " view "), std::string::npos) << "the summary names label " << label << "\n"
                                                                       << after << o.context();
    if (before) e2e::restores_add_only_their_tails(*before, after, {o.agent.out}, o.context());
  }
  // `qksql-sim verify` of a database: its exit code (0: as expected), its lines in the failure.
  void verify(const std::vector<std::string>& args, int expected = 0) const {
    std::vector<std::string> all = {"verify"};
    all.insert(all.end(), args.begin(), args.end());
    const child_result v = r_->sim(all);
    EXPECT_EQ(v.exit_byte, expected) << ::testing::PrintToString(args) << "\n" << v.out << v.err;
  }
  void snapshot(const std::string& db, const std::string& name) const {
    const child_result s = r_->sim({"snapshot", "--db", db, "--out", r_->path(name)});
    ASSERT_EQ(s.exit_byte, 0) << s.out << s.err;
  }
  std::string backup(const char* level) const {
    const child_result agent =
        r_->agent_run({"--op=backup", "--target=SQLDEMO/Sales", std::string("--brtype=") + level});
    EXPECT_EQ(agent.exit_byte, 0) << agent.out << agent.err << r_->plugin_output();
    return labelnum_of(agent.out);
  }
  void workload(int txns) const {
    const child_result load = r_->sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
    ASSERT_EQ(load.exit_byte, 0) << load.out << load.err;
  }
  size_t visible() const { return e2e::visible_backups(r_->store_list()); }
  void install_sleeper() const {
    std::filesystem::create_directories(r_->path("install/etc/scripts"));
    const std::string path = r_->path("install/etc/scripts/sleeper.sh");
    e2e::write_private(path, kSleeper);
    chmod(path.c_str(), 0700);
  }
  const std::string& full() const { return chain_->full; }
  const std::string& log() const { return chain_->log; }
  std::string at(const char* name) const { return chain_->r.path(name); }

  std::unique_ptr<root> r_;
};

// The rows whose runs fail or are refused, or that a refusal must not meet: a suite of their own,
// on a chain of their own, so that the two suites run side by side.
class e2e_restore_refusals : public e2e_restore_endings {};

const std::vector<std::string> kOverSales = {"--target=SQLDEMO/Sales", "--flag", "logtail=true", "--flag",
                                             "use-sql-replace-option=true"};

// The tail is backed up WITH NORECOVERY, then its merge into a view does not end well (the engine
// ends with an error after storing the view, or dies before it): the tail counts as no backup the
// restore may rest on, so nothing is restored over the database. It is brought back online
// unchanged, an Error says where the tail is, as the store answers (the view the engine stored, or
// none), the summary names the view when there is one, and the run fails.
TEST_F(e2e_restore_endings, a_tail_whose_merge_fails_restores_nothing_over_the_database) {
  for (const char* merge_fault : {"D exit:7\n", "D crash-after:0\n"}) {
    SCOPED_TRACE(merge_fault);
    const bool stored = merge_fault[2] == 'e';
    fresh_copy();
    snapshot("SQLDEMO/Sales", "before");
    const size_t labels = visible();
    const outcome o = run(with({"--op=restore", "--labelnum=" + log()}, kOverSales), "", merge_fault);
    EXPECT_EQ(o.byte(), 7) << o.context();
    const std::string view = o.label();
    if (stored) {
      ASSERT_FALSE(view.empty()) << o.context();
      EXPECT_TRUE(
          o.says("The tail-log backup of database SQLDEMO/Sales is stored, but its merge into a backup view "
                 "reported a failure, so nothing is restored over the database. Its log tail is backup i-2 of "
                 "label " +
                 view + "."))
          << o.context();
      const child_result shown = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "show", view});
      EXPECT_NE(shown.out.find("SQLDEMO/Sales/i-2"), std::string::npos) << shown.out;
    } else {
      EXPECT_TRUE(view.empty()) << o.context();
      EXPECT_TRUE(
          o.says("The tail-log backup of database SQLDEMO/Sales could not be stored: its merge into a backup "
                 "view failed, so nothing is restored over the database. Its log tail, backup i-2, is in no "
                 "backup the store shows."))
          << o.context();
    }
    EXPECT_TRUE(o.says("Database SQLDEMO/Sales was brought back online with RESTORE DATABASE WITH RECOVERY"))
        << o.context();
    EXPECT_FALSE(o.says("RESTORE DATABASE statement")) << o.context();
    EXPECT_FALSE(o.summary_says(" restored=")) << o.context();
    EXPECT_FALSE(o.summary_says(" restoring=")) << o.context();
    verify({"--db", "SQLDEMO/Sales", "--against", r_->path("before"), "--state", "ONLINE"});
    // The engine that died stored nothing; the one that failed after its commit left its view.
    EXPECT_EQ(visible(), labels + (stored ? 1 : 0)) << r_->store_list();
  }
}

// The tail is taken and the full backup restored WITH REPLACE over the database, then the log
// restore fails: the database is not brought online at the full's older state. It stays
// RESTORING, and the user log and the summary say which backup it holds and what failed.
TEST_F(e2e_restore_endings, a_log_restore_failing_after_the_full_leaves_the_database_restoring) {
  const outcome o = run(with({"--op=restore", "--labelnum=" + log()}, kOverSales),
                        "statement verb=restore -> delay ms=0 #1;statement verb=restore -> fail");
  EXPECT_EQ(o.byte(), 7) << o.context();
  EXPECT_FALSE(o.says("was brought back online")) << o.context();
  EXPECT_TRUE(
      o.says("Database SQLDEMO/Sales was left in the RESTORING state by its failed restore: it holds "
             "backup f-0 of label " +
             log()))
      << o.context();
  EXPECT_TRUE(o.summary_says(" restoring=SQLDEMO/Sales")) << o.context();
  EXPECT_TRUE(o.summary_says(" restored=SQLDEMO/Sales:replaced")) << o.context();
  verify({"--db", "SQLDEMO/Sales", "--against", at("at_full"), "--state", "RESTORING"});
}

// Log and differential backups after a restore over the original continue the database's new
// branch; the old branch's stay restorable too. The new branch's LSNs stay below the old branch's
// newest. Each branch's first backups are stored as an earlier plug-in stored them (without their
// own sets: the server's history does not give them), the later ones with their own sets. No chain
// has a gap of its own, and each restores under a new name as the database stood at its last
// backup.
TEST_F(e2e_restore_refusals, chains_on_both_sides_of_a_restore_over_the_original_restore) {
  const std::string before = "query template=Q20 -> empty";
  const auto backup_as = [this](const char* level, const std::string& faults) {
    const outcome o = run({"--op=backup", "--target=SQLDEMO/Sales", std::string("--brtype=") + level}, faults);
    EXPECT_EQ(o.byte(), 0) << level << "\n" << o.context();
    EXPECT_FALSE(o.label().empty()) << o.context();
    return o.label();
  };
  workload(10);
  backup_as("incremental", before);
  workload(10);
  backup_as("differential", before);
  workload(10);
  snapshot("SQLDEMO/Sales", "at_old");
  const std::string old_log = backup_as("incremental", std::string());
  const outcome over =
      run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "use-sql-replace-option=true"});
  ASSERT_EQ(over.byte(), 0) << over.context();
  EXPECT_TRUE(over.says("Database SQLDEMO/Sales was replaced from label " + log())) << over.context();
  EXPECT_TRUE(over.summary_says(" restored=SQLDEMO/Sales:replaced")) << over.context();
  verify({"--db", "SQLDEMO/Sales", "--against", at("at_log"), "--state", "ONLINE"});
  backup_as("full", before);
  workload(3);
  snapshot("SQLDEMO/Sales", "at_new1");
  const std::string new_log1 = backup_as("incremental", before);
  workload(3);
  backup_as("differential", std::string());
  workload(3);
  backup_as("incremental", std::string());
  workload(3);
  snapshot("SQLDEMO/Sales", "at_new3");
  const std::string new_log3 = backup_as("incremental", std::string());
  if (HasFailure()) return;

  struct restore_of {
    std::string label, name, snapshot;
  };
  const restore_of restores[] = {
      {new_log3, "Sales_new3", "at_new3"}, {new_log1, "Sales_new1", "at_new1"}, {old_log, "Sales_old", "at_old"}};
  std::vector<std::vector<std::string>> orders;
  for (const restore_of& c : restores)
    orders.push_back(
        {"--op=restore", "--labelnum=" + c.label, "--target=SQLDEMO/Sales", "--flag", "newdbname=" + c.name});
  const std::string listed = r_->store_list();
  const std::vector<e2e::finished> done = e2e::at_once(*r_, "restore", orders);
  std::vector<std::string> outs;
  for (const e2e::finished& f : done) outs.push_back(f.agent.out);
  e2e::restores_add_only_their_tails(listed, r_->store_list(), outs, std::string());
  for (size_t i = 0; i < done.size(); ++i) {
    const restore_of& c = restores[i];
    SCOPED_TRACE(c.name + " from label " + c.label);
    const int byte = e2e::plugin_byte_of(done[i].agent.out);
    EXPECT_EQ(byte, 0) << e2e::said(done[i]);
    e2e::summary_says_the_exit(done[i].agent.out, byte, e2e::said(done[i]));
    EXPECT_EQ(done[i].plugin.find("has a gap"), std::string::npos) << e2e::said(done[i]);
    EXPECT_NE(e2e::summary_of(done[i].agent.out).find(" restored=SQLDEMO/" + c.name + ":made"), std::string::npos)
        << e2e::said(done[i]);
    verify({"--db", "SQLDEMO/" + c.name, "--against", r_->path(c.snapshot), "--state", "ONLINE"});
  }
}

// However a restore ends once its statement has succeeded (the agent's cancel, SIGTERM to qksql,
// the agent gone, all while an end script runs; the engine failing after its stream's last byte),
// the user log and the summary (where the agent got one) name the database the restore replaced or
// made, which holds the backup; the cancel does not make it cancelled.
TEST_F(e2e_restore_endings, every_ending_names_the_database_its_restore_completed) {
  install_sleeper();
  const std::string started = r_->path("install/var/script-started");
  const std::vector<std::string> sleeper = {"--flag", "run-at-end-for-each-database=sleeper.sh"};
  struct ending {
    const char* name;
    std::vector<std::string> order;  // after the label
    std::string database, how;
  };
  const std::vector<ending> endings = {
      {"cancel",
       with({"--target=SQLDEMO/Sales", "--flag", "use-sql-replace-option=true", "--cancel-at=file:" + started},
            sleeper),
       "Sales", "replaced"},
      {"sigterm", with({"--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_term"}, sleeper), "Sales_term", "made"},
      {"agent_gone",
       with({"--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_gone", "--fault=disconnect-at:file:" + started},
            sleeper),
       "Sales_gone", "made"},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.name);
    std::filesystem::remove(started);
    const std::vector<std::string> args = with({"--op=restore", "--labelnum=" + full()}, e.order);
    outcome o;
    if (std::string(e.name) == "sigterm") {
      const std::string before = r_->store_list();
      e2e::background agent(QKAGENT_PROGRAM, r_->agent_args(args), r_->environment(), r_->path("work/qkagent.out"));
      for (int i = 0; i < 1200 && access(started.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int pid = 0;
      for (int p : r_->processes_of_run())
        if (read_test_file("/proc/" + std::to_string(p) + "/comm") == "qksql\n") pid = p;
      ASSERT_GT(pid, 0) << agent.output() << r_->plugin_output();
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      o.agent.exit_byte = agent.ended(100);
      o.agent.out = agent.output();
      o.plugin = r_->plugin_output();
      check_summary(o, &before);
    } else {
      o = run(args);
    }
    const std::string db = "SQLDEMO/" + e.database;
    EXPECT_TRUE(o.says("Database " + db + " was " + e.how + " from label " + full())) << o.context();
    EXPECT_FALSE(o.says("The data transfer of '" + db)) << o.context();
    EXPECT_FALSE(o.says("qktar error")) << o.context();
    // A plug-in that lost its agent ends as cancelled, with no agent to take its summary.
    EXPECT_EQ(o.byte(), 13) << o.context();
    if (std::string(e.name) != "agent_gone")
      EXPECT_TRUE(o.summary_says(" restored=" + db + ":" + e.how)) << o.context();
    EXPECT_FALSE(o.summary_says(" restoring=")) << o.context();
    verify({"--db", db, "--against", at("at_full"), "--state", "ONLINE"});
  }

  // The engine calls the stream damaged after its last byte: the run fails, and the database the
  // server restored is named for what it is.
  const outcome damaged =
      run({"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_late"}, "",
          "B exit:7\n");
  EXPECT_EQ(damaged.byte(), 7) << damaged.context();
  EXPECT_TRUE(damaged.says("Database SQLDEMO/Sales_late was made from label " + full())) << damaged.context();
  EXPECT_TRUE(damaged.summary_says(" restored=SQLDEMO/Sales_late:made")) << damaged.context();
  verify({"--db", "SQLDEMO/Sales_late", "--against", at("at_full"), "--state", "ONLINE"});
}

// A restore cancelled mid-stream (once a MiB has gone to the server: a cancel before its statement
// wrote anything leaves the database untouched) leaves its database RESTORING: under a new name,
// and the original of a replacing restore. The user log and the summary name it, as they name what a failed restore
// leaves.
TEST_F(e2e_restore_endings, a_cancelled_restore_names_what_it_left_restoring) {
  for (const std::vector<std::string>& over : {std::vector<std::string>{"--flag", "newdbname=Sales_cut"},
                                               std::vector<std::string>{"--flag", "use-sql-replace-option=true"}}) {
    const std::string db = over[1] == "newdbname=Sales_cut" ? "SQLDEMO/Sales_cut" : "SQLDEMO/Sales";
    SCOPED_TRACE(db);
    const outcome o =
        run(with({"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--cancel-at=bytes:1"}, over), "",
            "B slow:262144 always\n");
    EXPECT_EQ(o.byte(), 13) << o.context();
    EXPECT_TRUE(o.says("Database " + db + " was left in the RESTORING state by its cancelled restore")) << o.context();
    EXPECT_TRUE(o.summary_says(" restoring=" + db)) << o.context();
    // Its pages are partly written: only its state is to be checked.
    const child_result show = r_->sim({"show", "--db", db});
    EXPECT_TRUE(std::regex_search(show.out, std::regex("RESTORING"))) << show.out << show.err;
  }
}

// Refusals whose cause is the server's: the agent's console gives the statement's failure as the
// reason, never what the plug-in did to the statement's devices or an engine it stopped; a refused
// tail-log backup's summary names no label of a backup nobody can see; the database is as it was.
TEST_F(e2e_restore_refusals, the_servers_refusal_is_the_reason_and_no_hidden_label_is_named) {
  struct refusal {
    std::vector<std::string> args;
    std::string faults, reason;
  };
  const std::vector<refusal> cases = {
      {with({"--op=restore", "--labelnum=" + log()}, kOverSales), "statement verb=log db=Sales -> fail",
       "The BACKUP LOG statement of database 'Sales' failed on SQL Server SQLDEMO: Msg 59100"},
      {{"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_r"},
       "statement verb=restore -> fail",
       "The RESTORE DATABASE statement of database 'Sales_r' failed on SQL Server SQLDEMO: Msg 59100"},
      {{"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_m"},
       "statement verb=restore -> fail after=65536",
       "The RESTORE DATABASE statement of database 'Sales_m' failed on SQL Server SQLDEMO: Msg 59100"},
  };
  snapshot("SQLDEMO/Sales", "before");
  const size_t labels = visible();
  for (const refusal& c : cases) {
    const outcome o = run(c.args, c.faults);
    EXPECT_EQ(o.byte(), 7) << c.faults << "\n" << o.context();
    EXPECT_EQ(o.reason().rfind(c.reason, 0), 0u) << c.faults << "\n" << o.context();
    EXPECT_FALSE(o.says("qktar error")) << o.context();
    EXPECT_FALSE(o.says("Error <0000>: VDS::")) << o.context();
    EXPECT_FALSE(o.says("Error <0000>: SQL VDI transfer")) << o.context();
  }
  EXPECT_EQ(visible(), labels) << r_->store_list();
  verify({"--db", "SQLDEMO/Sales", "--against", r_->path("before"), "--state", "ONLINE"});
  // The new databases' statements failed before the server laid them out (the second one's fault
  // lands while the server reads the stream's header): neither database is there.
  for (const char* db : {"SQLDEMO/Sales_r", "SQLDEMO/Sales_m"}) verify({"--db", db}, 2);
}

// A backup statement the server fails as it starts: no engine is started for its stream. One that
// fails after its whole stream was taken (its engine stored the stream well): the stream is left
// out of the merged view, which holds only the database the server backed up; the run ends with
// errors, naming the failed statement.
TEST_F(e2e_restore_refusals, a_failed_backup_statement_starts_no_engine_and_stays_out_of_the_view) {
  const size_t labels = visible();
  const outcome at_start =
      run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}, "statement verb=backup db=Sales -> fail");
  EXPECT_EQ(at_start.byte(), 7) << at_start.context();
  EXPECT_FALSE(at_start.says("Executing the data transfer task")) << at_start.context();
  EXPECT_FALSE(at_start.says("Waiting for qktar to finish")) << at_start.context();
  EXPECT_EQ(visible(), labels) << r_->store_list();

  const outcome at_end =
      run({"--op=backup", "--target=SQLDEMO/Sales", "--target=SQLDEMO/HumanResources", "--brtype=full"},
          "statement verb=backup db=Sales -> fail at=end");
  EXPECT_EQ(at_end.byte(), 0x14) << at_end.context();
  EXPECT_TRUE(at_end.says("The BACKUP DATABASE statement of database 'Sales' failed on SQL Server SQLDEMO"))
      << at_end.context();
  const std::string label = labelnum_of(at_end.agent.out);
  ASSERT_FALSE(label.empty()) << at_end.context();
  EXPECT_EQ(visible(), labels + 1) << r_->store_list();
  const child_result view = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "show", label});
  EXPECT_NE(view.out.find("SQLDEMO/HumanResources/f-0"), std::string::npos) << view.out;
  EXPECT_EQ(view.out.find("SQLDEMO/Sales/"), std::string::npos) << view.out;
}

}  // namespace e2e_restore_endings
