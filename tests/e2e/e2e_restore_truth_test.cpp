// What each restore ending says it did is what the server did, end to end: qkagent drives qksql,
// qktar keeps the streams, the simulated SQL Server holds the databases. A RESTORE that failed after
// it began to write over a database (a full disk, a damaged stream, SIGTERM, the engine killed) is
// not taken for one that left it untouched; a run refused because another connection restores the
// name names nothing of that database; a point in time over the original warns before it discards
// the tail; a tail-log backup's view is named where the store has it; backups are named with their
// own LSNs and names as they are. Every row checks the exit code, that the final summary agrees with
// it, what the user log and the summary name, and each database's state and content with
// `qksql-sim show` and `verify`.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/seeds_test.h"
#include "e2e_root.h"

namespace {
// Named apart from the other e2e rows' helpers, which may share its unity batch.
namespace restore_truth {

using e2e::outcome;
using e2e::root;
using e2e::with;
namespace fs = std::filesystem;

// What every row of these suites does with a root of its own.
class on_root {
 public:
  explicit on_root(std::unique_ptr<root> r) : r_(std::move(r)) {}
  root& r() const { return *r_; }

  // A restore through the agent; faults are the simulated server's rules, engine_faults the
  // engines' plan. Whatever it says, the final summary agrees with the exit byte and names no label
  // the store does not show, and the store shows the backups it showed before, with the view of
  // the run's tail-log backup where the summary names one.
  outcome run(std::vector<std::string> args, const std::string& faults = std::string(),
              const std::string& engine_faults = std::string()) const {
    add_faults(args, faults, engine_faults);
    const std::string before = r_->store_list();
    outcome o;
    o.agent = r_->agent_run(args);
    o.plugin = r_->plugin_output();
    check_summary(o, before);
    return o;
  }
  void add_faults(std::vector<std::string>& args, const std::string& faults, const std::string& engine_faults) const {
    if (!faults.empty()) args.insert(args.end(), {"--plugin-env", "QKSQL_SIM_FAULTS=" + faults});
    if (!engine_faults.empty()) {
      e2e::write_private(r_->path("engine-faults"), engine_faults);
      args.insert(args.end(), {"--plugin-env", "QKTAR_FAULTS=" + r_->path("engine-faults")});
    }
  }
  // before: the store's listing before the run.
  void check_summary(const outcome& o, const std::string& before) const {
    EXPECT_FALSE(o.summary().empty()) << o.context();
    e2e::summary_says_the_exit(o.agent.out, o.byte(), o.context());
    const std::string after = r_->store_list(), label = o.label();
    if (!label.empty())
      EXPECT_NE(after.find(" " + label + " view "), std::string::npos) << "the summary names label " << label << "\n"
                                                                       << after << o.context();
    e2e::restores_add_only_their_tails(before, after, {o.agent.out}, o.context());
  }
  // `qksql-sim verify` of a database: its exit code (0: as expected; 2: no such database). A
  // mismatch is shown with the context given (the run that left the database so).
  void verify(const std::vector<std::string>& args, int expected = 0, const std::string& context = "") const {
    std::vector<std::string> all = {"verify"};
    all.insert(all.end(), args.begin(), args.end());
    const child_result v = r_->sim(all);
    EXPECT_EQ(v.exit_byte, expected) << ::testing::PrintToString(args) << "\n" << v.out << v.err << context;
  }
  // The database's state and whether a restore of it is incomplete ("RESTORING 1").
  std::string state_of(const std::string& db) const { return e2e::state_of(*r_, db); }
  void snapshot(const std::string& db, const std::string& name) const {
    const child_result s = r_->sim({"snapshot", "--db", db, "--out", r_->path(name)});
    ASSERT_EQ(s.exit_byte, 0) << s.out << s.err;
  }
  // What the store shows of a backup (`qkstore show`).
  std::string shown(const std::string& label) const {
    return r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "show", label}).out;
  }
  // A process of the run running the program (its command line holding the text, when given),
  // once there is one (0: none within seconds; with 0 seconds, looked for once).
  int process_of(const std::string& program, const std::string& holding, int seconds) const {
    for (int i = 0;; ++i) {
      for (int p : r_->processes_of_run()) {
        const std::string proc = "/proc/" + std::to_string(p);
        if (read_test_file(proc + "/comm") == program + "\n" &&
            read_test_file(proc + "/cmdline").find(holding) != std::string::npos)
          return p;
      }
      if (i + 1 >= seconds * 10) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // An engine crashed or cancelled mid-stream or mid-merge leaves its staging to the sweep; then
  // nothing may be left in disorder.
  void end() const {
    const child_result sweep = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "sweep"});
    EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
    e2e::check_nothing_left(*r_);
  }

 private:
  std::unique_ptr<root> r_;
};

// The user log's lines (qksql's Error, Warning and Info lines) that contain the text.
std::vector<std::string> log_lines(const std::string& plugin, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(plugin);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("qksql ", 0) == 0 && line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

using testseeds::seeds_of;

// ---- A chain of Sales: a full backup, a log backup (a point in time inside it) and transactions
// after it (the tail), with a copy of Sales as each backup holds it and one at the point.
struct sales_chain {
  root r;
  std::string full, log, point, error;

  sales_chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    std::string ignored;
    full = backup("full");
    if (full.empty() || !snapshot("at_full", &ignored) || !workload(2) || !snapshot("at_point", &point) || !workload(1))
      return;
    log = backup("incremental");
    if (!log.empty() && snapshot("at_log", &ignored)) workload(2);
  }
  bool workload(int txns) {
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
    if (load.exit_byte != 0) error = "workload: " + load.out + load.err;
    return load.exit_byte == 0;
  }
  bool snapshot(const std::string& name, std::string* time) {
    const child_result s = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path(name)});
    std::smatch m;
    if (s.exit_byte != 0 || !std::regex_search(s.out, m, std::regex("time\t([^\n]+)"))) {
      error = "snapshot: " + s.out + s.err;
      return false;
    }
    *time = m[1].str();
    return true;
  }
  std::string backup(const char* level) { return e2e::backup_of(r, "SQLDEMO/Sales", level, error).label; }
};

// The rows on the Sales chain: each on a root of its own holding a copy of it.
class e2e_restore_truth : public e2e::chain_suite<sales_chain> {
 protected:
  void SetUp() override { ASSERT_TRUE(chain_ && chain_->error.empty()) << (chain_ ? chain_->error : ""); }
  std::unique_ptr<on_root> fresh() const {
    auto copy = std::make_unique<on_root>(root::copy_of(chain_->r));
    EXPECT_TRUE(copy->r().ok()) << copy->r().error();
    return copy;
  }
  const sales_chain& c() const { return *chain_; }
  // The point in time inside the first log backup, as pitormarkstr takes it.
  std::string point() const { return std::regex_replace(c().point, std::regex(" "), "T"); }
};

// The rows whose restores fail part-way, and those stopped at instants drawn from a seed: suites of
// their own, so that they run beside the others.
class e2e_part_way : public e2e_restore_truth {};
class e2e_restore_stops : public e2e_restore_truth {};

const std::vector<std::string> kOverSales = {"--target=SQLDEMO/Sales", "--flag", "logtail=true", "--flag",
                                             "use-sql-replace-option=true"};

// Sales' tail is backed up WITH NORECOVERY and merged into a view, then the restore of the full
// backup over Sales fails. Every way it fails after the server began to write over Sales (a full
// disk, a damaged segment of the stored stream, SIGTERM to qksql, the engine killed mid-stream)
// leaves Sales holding no whole backup: the plug-in tries no RESTORE WITH RECOVERY, and the Error
// and the summary name the backup that failed part-way and the label that holds the tail, from
// which Sales comes back as it was.
TEST_F(e2e_part_way, a_restore_that_failed_part_way_is_not_recovered_and_names_the_view_of_its_tail) {
  enum class signal_to { none, plugin, engine };
  struct way {
    const char* what;
    std::string faults, engine_faults;
    uint64_t damage;   // the byte of the full backup's stream damaged (0: none)
    signal_to signal;  // SIGTERM to qksql, or SIGKILL to the engine of the full's stream, once it runs
  };
  const std::vector<way> ways = {
      {"a full disk", "disk verb=restore -> full after=1000000", "", 0, signal_to::none},
      {"a damaged second segment", "", "", 4300000, signal_to::none},
      // The full's stream slowed, so that the signal lands while it moves (the run ends soon after it).
      {"SIGTERM to qksql", "", "B slow:262144 always\n", 0, signal_to::plugin},
      {"the engine killed", "", "B slow:262144 always\n", 0, signal_to::engine},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.what);
    const auto at = fresh();
    if (HasFatalFailure()) return;
    at->snapshot("SQLDEMO/Sales", "before");
    const std::string stream = "SQLDEMO/Sales/f-0.stream0";
    std::string data_file;
    for (const auto& e : fs::recursive_directory_iterator(at->r().path("store/accounts")))
      if (e.path().extension() == ".dat" &&
          read_test_file(e.path().string().substr(0, e.path().string().size() - 4) + ".meta").find(stream) !=
              std::string::npos)
        data_file = e.path().string();
    if (w.damage) {
      for (uint64_t b = w.damage; b < w.damage + 8; ++b) {
        const child_result flip = at->r().run(
            QKSTORE_PROGRAM, {"--store=" + at->r().path("store"), "corrupt", c().full, stream, std::to_string(b)});
        ASSERT_EQ(flip.exit_byte, 0) << flip.out << flip.err;
      }
    }
    std::vector<std::string> args = with({"--op=restore", "--labelnum=" + c().log}, kOverSales);
    outcome o;
    const bool sigterm = w.signal == signal_to::plugin;
    if (w.signal != signal_to::none) {
      at->add_faults(args, w.faults, w.engine_faults);
      const std::string before = at->r().store_list();
      e2e::background agent(QKAGENT_PROGRAM, at->r().agent_args(args), at->r().environment(),
                            at->r().path("work/qkagent.out"));
      ASSERT_FALSE(agent.wait_for("(progress [^\n]*SQLDEMO/Sales/f-0)", 120).empty()) << agent.output();
      // The engine of a restore stream: a cache prefix and no backup type.
      const int pid = sigterm ? at->process_of("qksql", "", 10) : at->process_of("qktar", "--cacheprefix=", 10);
      ASSERT_GT(pid, 0) << agent.output();
      if (!sigterm)
        ASSERT_EQ(read_test_file("/proc/" + std::to_string(pid) + "/cmdline").find("--backup-type"), std::string::npos);
      ASSERT_EQ(kill(pid, sigterm ? SIGTERM : SIGKILL), 0);
      o.agent.exit_byte = agent.ended(100);
      o.agent.out = agent.output();
      o.plugin = at->r().plugin_output();
      at->check_summary(o, before);
    } else {
      o = at->run(args, w.faults, w.engine_faults);
    }
    EXPECT_EQ(o.byte(), sigterm ? 13 : 7) << o.context();
    // The tail's view: the summary names it, the store shows it holding the tail.
    const std::string view = o.label();
    ASSERT_FALSE(view.empty()) << o.context();
    EXPECT_NE(at->shown(view).find("SQLDEMO/Sales/i-2"), std::string::npos) << at->shown(view);
    EXPECT_FALSE(o.says("Msg 4333")) << o.context();
    EXPECT_FALSE(o.says("brought back online")) << o.context();
    EXPECT_FALSE(o.says("WITH RECOVERY failed")) << o.context();
    EXPECT_TRUE(o.says(std::string("Database SQLDEMO/Sales was left in the RESTORING state by its ") +
                       (sigterm ? "cancelled" : "failed") + " restore: the restore of backup f-0 of label " + c().log +
                       " ended part-way ("))
        << o.context();
    EXPECT_TRUE(
        o.says("after SQL Server had begun to write over the database, so it holds no whole backup and cannot "
               "be recovered. Its log tail is backup i-2 of label " +
               view + ". Restore label " + view + " to bring it back as it was before this restore."))
        << o.context();
    EXPECT_TRUE(o.summary_says(" restoring=SQLDEMO/Sales")) << o.context();
    EXPECT_FALSE(o.summary_says(" restored=")) << o.context();
    EXPECT_EQ(at->state_of("Sales"), "RESTORING 1");
    if (w.damage) {
      // The stream as stored, so that the store checks whole.
      const std::string meta_file = data_file.substr(0, data_file.size() - 4) + ".meta";
      for (const std::string& file : {data_file, meta_file})
        fs::copy_file(c().r.path("store") + file.substr(at->r().path("store").size()), file,
                      fs::copy_options::overwrite_existing);
    }
    if (std::string(w.what) == "a full disk") {
      // The label named holds Sales as it was, its tail included: restored as the Error says.
      const outcome back = at->run({"--op=restore", "--labelnum=" + view, "--target=SQLDEMO/Sales"});
      EXPECT_EQ(back.byte(), 0) << back.context();
      at->verify({"--db", "SQLDEMO/Sales", "--against", at->r().path("before"), "--state", "ONLINE"});
    }
    at->end();
  }
}

// A restore over Sales with its tail, stopped at an instant drawn from a seed: SIGTERM to qksql, or
// SIGKILL to whichever engine of the run streams or merges then (the tail's backup, its merge, the
// full's or the log's restore), at a time within the run. Whatever the instant, the ending says
// what the server did: the exit code and the summary agree, the store gains no backup but the tail's
// view the summary names, nothing is recovered that a RESTORE wrote over part-way, and Sales ends
// online holding the log backup where the summary says it was restored over, online as it was
// before where it says nothing of it, or restoring, named so, with the label of the view that
// brings it back as it was. CI runs the seeds below; QK_STOP_SEEDS ("7" or "1-20") runs others. A failure
// names its seed and member.
TEST_F(e2e_restore_stops, a_restore_over_the_original_stopped_at_any_instant_leaves_sales_as_its_ending_says) {
  for (const uint64_t seed : seeds_of("QK_STOP_SEEDS", {1})) {
    std::mt19937_64 dice(seed);
    for (int member = 0; member < 3; ++member) {
      const bool sigterm = dice() % 2 == 0;
      // The streams go at 4 MB/s, so that the run lasts a few seconds: the full's stream about two.
      const int after_ms = static_cast<int>(dice() % 4500);
      const std::string what = "seed " + std::to_string(seed) + " member " + std::to_string(member) +
                               " (QK_STOP_SEEDS=" + std::to_string(seed) +
                               "): " + (sigterm ? "SIGTERM to qksql" : "SIGKILL to an engine") + " " +
                               std::to_string(after_ms) + " ms after the agent started";
      SCOPED_TRACE(what);
      const auto at = fresh();
      if (HasFatalFailure()) return;
      at->snapshot("SQLDEMO/Sales", "before");
      std::vector<std::string> args = with({"--op=restore", "--labelnum=" + c().log}, kOverSales);
      at->add_faults(args, "", "A slow:4000000 always\nB slow:4000000 always\n");
      const std::string before = at->r().store_list();
      e2e::background agent(QKAGENT_PROGRAM, at->r().agent_args(args), at->r().environment(),
                            at->r().path("work/qkagent.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      // The process the instant finds (none: the run has ended, or has no engine running then).
      std::string hit = "nothing";
      if (const int p = at->process_of(sigterm ? "qksql" : "qktar", "", 0)) {
        std::string line = read_test_file("/proc/" + std::to_string(p) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (kill(p, sigterm ? SIGTERM : SIGKILL) == 0) hit = sigterm ? std::string("qksql") : line;
      }
      outcome o;
      o.agent.exit_byte = agent.ended(150);
      o.agent.out = agent.output();
      o.plugin = at->r().plugin_output();
      SCOPED_TRACE("it hit " + hit);
      if (o.agent.out.find("qksql did not call home") != std::string::npos) {
        // Stopped before its work order reached it: a cancel, with nothing to sum up; or, before
        // the program had set up its handling of the signal (a loaded machine), ended by it.
        EXPECT_TRUE(o.byte() == 13 || o.byte() == -1) << o.context();
        EXPECT_EQ(e2e::visible_labels(at->r().store_list()), e2e::visible_labels(before)) << o.context();
      } else {
        at->check_summary(o, before);
      }
      EXPECT_EQ(o.agent.exit_byte == 0, o.byte() == 0) << o.context();
      EXPECT_FALSE(o.says("Msg 4333")) << o.context();
      EXPECT_FALSE(o.says("WITH RECOVERY failed")) << o.context();
      const std::string state = at->state_of("Sales");
      std::cout << what << ": hit " << hit.substr(0, 60) << "; exit " << o.byte() << ", Sales " << state << ", label "
                << o.label() << std::endl;
      const auto holds = [&](const std::string& copy, const outcome& run) {
        at->verify({"--db", "SQLDEMO/Sales", "--against", copy, "--state", "ONLINE"}, 0, run.context());
      };
      if (state.rfind("ONLINE", 0) == 0) {
        EXPECT_FALSE(o.summary_says(" restoring=")) << o.context();
        // Restored over, it holds the log backup the run named (its tail is a backup of its own, in
        // the view the summary names); else it is as it was.
        if (o.summary_says(" restored=SQLDEMO/Sales:replaced")) {
          EXPECT_FALSE(o.label().empty()) << o.context();
          holds(c().r.path("at_log"), o);
        } else {
          holds(at->r().path("before"), o);
        }
      } else {
        // Restoring: named so, and the view the summary names brings Sales back as it was.
        EXPECT_NE(o.byte(), 0) << o.context();
        EXPECT_TRUE(o.summary_says(" restoring=SQLDEMO/Sales")) << o.context();
        const std::string view = o.label();
        ASSERT_FALSE(view.empty()) << o.context();
        EXPECT_TRUE(o.says("Restore label " + view + " to bring it back as it was before this restore") ||
                    o.says("Database SQLDEMO/Sales was left in the RESTORING state"))
            << o.context();
        const outcome back = at->run({"--op=restore", "--labelnum=" + view, "--target=SQLDEMO/Sales"});
        EXPECT_EQ(back.byte(), 0) << back.context();
        holds(at->r().path("before"), back);
      }
      at->end();
    }
  }
}

// A point in time restored over Sales without a tail-log backup: the server allows it, and the
// restore goes on, but before anything is restored a Warning says that what was logged after the
// last log backup the store holds is lost, naming Sales, that backup and logtail=true. A new name
// given empty would have restored over Sales too: it is refused naming its flag, and Sales is left
// as it was.
TEST_F(e2e_restore_truth, a_point_in_time_over_the_original_warns_before_it_discards_the_tail) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  at->snapshot("SQLDEMO/Sales", "before");
  const outcome empty = at->run({"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag",
                                 "newdbname=", "--flag", "use-sql-replace-option=true"});
  EXPECT_EQ(empty.byte(), 7) << empty.context();
  EXPECT_EQ(empty.reason(),
            "The new database name (--newdbname) is empty: no database can be given an empty name. Give the new name, "
            "or leave the flag out to restore over the original database.")
      << empty.context();
  EXPECT_FALSE(empty.says("VDI SQL Instance")) << empty.context();
  at->verify({"--db", "SQLDEMO/Sales", "--against", at->r().path("before"), "--state", "ONLINE"});

  const outcome o = at->run({"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag",
                             "pitormark=pointintime", "--flag", "pitormarkstr=" + point()});
  EXPECT_EQ(o.byte(), 0) << o.context();
  const std::string warning = "Warning <0000>: Database SQLDEMO/Sales is restored over to the point in time " +
                              point() +
                              " without a tail-log backup: what was logged in it after its last log backup (backup "
                              "i-1 of label " +
                              c().log +
                              ", the newest the store holds) is in no backup and is lost. Restore with logtail=true "
                              "to back up its tail first.";
  const size_t warned = o.plugin.find(warning);
  EXPECT_NE(warned, std::string::npos) << o.context();
  // Before anything is restored: before the first statement's device set.
  EXPECT_LT(warned, o.plugin.find("VDI SQL Instance")) << o.context();
  EXPECT_TRUE(o.summary_says(" restored=SQLDEMO/Sales:replaced")) << o.context();
  at->verify(
      {"--db", "SQLDEMO/Sales", "--against", c().r.path("at_point"), "--state", "ONLINE", "--stop-at", c().point});
  at->end();
}

// The tail's merge is cancelled as it runs (the agent's cancel once the merge's engine has started):
// the tail is stored in no backup the restore may count on, so Sales comes back online as it was;
// the line says the merge was cancelled, not that it failed, and that the store could not be asked.
TEST_F(e2e_restore_truth, a_cancel_landing_in_the_tails_merge_does_not_say_the_merge_failed) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  at->snapshot("SQLDEMO/Sales", "before");
  const size_t labels = e2e::visible_backups(at->r().store_list());
  const outcome o = at->run(with({"--op=restore", "--labelnum=" + c().log, "--wid=TAILCANCEL",
                                  "--cancel-at=file:" + at->r().path("install/var/TAILCANCEL#0-3006-SQL.qktar.log")},
                                 kOverSales),
                            "", "D hang-before-callback\n");
  EXPECT_EQ(o.byte(), 13) << o.context();
  EXPECT_TRUE(
      o.says("The tail-log backup of database SQLDEMO/Sales could not be stored: its merge into a backup view "
             "was cancelled, so nothing is restored over the database. The store could not be asked which "
             "backup holds its log tail, backup i-2: the run was cancelled."))
      << o.context();
  EXPECT_FALSE(o.says("merge into a backup view failed")) << o.context();
  EXPECT_TRUE(o.says("Database SQLDEMO/Sales was brought back online")) << o.context();
  EXPECT_FALSE(o.summary_says(" restoring=")) << o.context();
  EXPECT_EQ(e2e::visible_backups(at->r().store_list()), labels);
  at->verify({"--db", "SQLDEMO/Sales", "--against", at->r().path("before"), "--state", "ONLINE"});
  at->end();
}

// Names are shown as they are, a "/" in a database's name too: in the user log, on the agent's
// console and in the final summary, never in the entity form of the work order's XML.
TEST_F(e2e_restore_truth, names_are_shown_as_they_are) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  const std::string fail_second = "statement verb=restore -> delay ms=0 #1;statement verb=restore -> fail";
  const std::string name = "Sa/les";
  const outcome o = at->run(
      {"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag", "newdbname=" + name}, fail_second);
  EXPECT_EQ(o.byte(), 7) << o.context();
  // The full backup is named with its own last LSN.
  EXPECT_TRUE(std::regex_search(o.plugin, std::regex("Database SQLDEMO/" + name +
                                                     " was left in the RESTORING state by its failed restore: it holds "
                                                     "backup f-0 of label " +
                                                     c().log +
                                                     " \\(last LSN [0-9]+\\), restored WITH NORECOVERY; the restore "
                                                     "of backup i-1 failed")))
      << o.context();
  EXPECT_TRUE(o.summary_says(" restored=SQLDEMO/" + name + ":made restoring=SQLDEMO/" + name)) << o.context();
  EXPECT_EQ(o.agent.out.find("&#x"), std::string::npos) << o.context();
  for (const std::string& line : log_lines(o.plugin, "")) EXPECT_EQ(line.find("&#x"), std::string::npos) << line;
  EXPECT_EQ(at->state_of(name), "RESTORING 0");
  at->verify({"--db", "SQLDEMO/" + name, "--against", c().r.path("at_full"), "--state", "RESTORING"});
  at->end();
}

// A new name of 62 four-byte characters is within the 128 characters of a name, but the data file's
// name it makes is 259 bytes, past the 255 a file name holds: refused before anything is restored,
// naming that limit. One character fewer makes a name of 255 bytes, which restores.
TEST_F(e2e_restore_truth, a_new_name_too_long_for_its_data_file_is_refused_before_anything_is_restored) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  std::string face;  // U+1F600
  for (const unsigned char b : {0xF0, 0x9F, 0x98, 0x80}) face += static_cast<char>(b);
  std::string fits;
  for (int i = 0; i < 61; ++i) fits += face;
  const std::string too_long = fits + face;
  const outcome refused =
      at->run({"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag", "newdbname=" + too_long});
  EXPECT_EQ(refused.byte(), 7) << refused.context();
  EXPECT_EQ(refused.reason(), "Skipping database SQLDEMO/Sales: its file 'Sales' would be restored as '" + too_long +
                                  "_data_0.mdf', a name of 259 bytes, and a file name there holds at most 255 bytes: "
                                  "the new database name (--newdbname) makes it too long.")
      << refused.context();
  EXPECT_FALSE(refused.says("VDI SQL Instance")) << refused.context();
  at->verify({"--db", "SQLDEMO/" + too_long}, 2);  // no such database

  const outcome made =
      at->run({"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag", "newdbname=" + fits});
  EXPECT_EQ(made.byte(), 0) << made.context();
  at->verify({"--db", "SQLDEMO/" + fits, "--against", c().r.path("at_log"), "--state", "ONLINE"});
  at->end();
}

// A log backup of Sales is being stored by another work order (its merge has started and does not
// end): SQL Server's history holds it, the store not yet. A restore over Sales with a tail-log
// backup then is refused before the tail is taken, saying that a backup of Sales is running, and
// Sales stays as it was.
TEST_F(e2e_restore_truth, a_tail_log_backup_while_a_backup_of_it_is_stored_says_that_backup_is_running) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  const std::string release = at->r().path("release-backup");
  std::vector<std::string> backup = {"--op=backup",
                                     "--target=SQLDEMO/Sales",
                                     "--brtype=incremental",
                                     "--wid=BUSY",
                                     "--workdir=" + at->r().path("busy"),
                                     "--journal=" + at->r().path("busy/j.xml"),
                                     "--cancel-at=file:" + release};
  fs::create_directories(at->r().path("busy"));
  at->add_faults(backup, "", "D hang-before-callback\n");
  e2e::background busy(QKAGENT_PROGRAM, at->r().agent_args(backup), at->r().environment(),
                       at->r().path("busy/qkagent.out"));
  // The merge's folder, where its metadata document waits for the engine.
  bool merging = false;
  for (int i = 0; i < 1200 && !merging; ++i) {
    for (const auto& e : fs::directory_iterator(at->r().path("install/var")))
      merging |= e.is_directory() && e.path().filename().string().rfind("BUSY", 0) == 0 &&
                 fs::exists(e.path() / "sqlmeta.xml");
    if (!merging) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(merging) << busy.output();
  at->snapshot("SQLDEMO/Sales", "before");
  const outcome o = at->run(with({"--op=restore", "--labelnum=" + c().log}, kOverSales));
  EXPECT_EQ(o.byte(), 7) << o.context();
  EXPECT_EQ(o.reason().rfind("Tail-log backup for database SQLDEMO/Sales cannot be performed. A backup of it is "
                             "running: work order BUSY",
                             0),
            0u)
      << o.context();
  EXPECT_TRUE(log_lines(o.plugin,
                        "Error <40398>: Tail-log backup for database SQLDEMO/Sales cannot be performed. A "
                        "backup of it is running")
                  .size() == 1)
      << o.context();
  // The chain's own LSNs fit: no line says a gap was found.
  EXPECT_FALSE(o.says("A log gap was identified")) << o.context();
  at->verify({"--db", "SQLDEMO/Sales", "--against", at->r().path("before"), "--state", "ONLINE"});
  e2e::write_private(release, "");
  EXPECT_EQ(busy.ended(100), 13) << busy.output();
  at->end();
}

// ---- Restores to one new name at once. The server lets one connection restore a database at a
// time: another is refused (exclusive access), or finds the database no longer as its own
// statements left it. What a run reports as its own is what its own statements did.

// A restore to a new name is streaming its full backup (its RESTORE DATABASE holds the name; its
// engine is held stopped meanwhile) when a second restore to that name, with the replace option,
// reaches the server: refused for exclusive access, it names nothing of the database, which is the
// first one's; the first one's holds its backup.
TEST_F(e2e_restore_truth, a_restore_refused_for_exclusive_access_names_nothing_of_the_other_ones_database) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  std::vector<std::string> first = {"--op=restore", "--labelnum=" + c().full, "--target=SQLDEMO/Sales", "--flag",
                                    "newdbname=Sales_same"};
  at->add_faults(first, "", "B slow:524288 always\n");
  const std::string before = at->r().store_list();
  e2e::background winner(QKAGENT_PROGRAM, at->r().agent_args(first), at->r().environment(),
                         at->r().path("work/winner.out"));
  ASSERT_FALSE(winner.wait_for("(progress [^\n]*SQLDEMO/Sales/f-0)", 120).empty()) << winner.output();
  // The engine of its restore stream: a cache prefix and no backup type.
  const int engine = at->process_of("qktar", "--cacheprefix=", 10);
  ASSERT_GT(engine, 0) << winner.output();
  ASSERT_EQ(read_test_file("/proc/" + std::to_string(engine) + "/cmdline").find("--backup-type"), std::string::npos);
  ASSERT_EQ(kill(engine, SIGSTOP), 0);
  fs::create_directories(at->r().path("loser"));
  const outcome loser =
      at->run({"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_same",
               "--flag", "use-sql-replace-option=true", "--workdir=" + at->r().path("loser")});
  ASSERT_EQ(kill(engine, SIGCONT), 0);
  outcome won;
  won.agent.exit_byte = winner.ended(120);
  won.agent.out = winner.output();
  won.plugin = at->r().plugin_output();
  at->check_summary(won, before);
  EXPECT_EQ(won.agent.exit_byte, 0) << won.context();
  EXPECT_EQ(won.byte(), 0) << won.context();
  EXPECT_TRUE(won.summary_says(" restored=SQLDEMO/Sales_same:made")) << won.context();
  const std::string loser_log =
      read_test_file(at->r().path("loser/qksql.out")) + read_test_file(at->r().path("loser/qksql.err"));
  EXPECT_EQ(loser.byte(), 7) << loser.context() << loser_log;
  EXPECT_EQ(loser.reason().rfind("The RESTORE DATABASE statement of database 'Sales_same' failed on SQL Server "
                                 "SQLDEMO: Msg 3101",
                                 0),
            0u)
      << loser.context();
  EXPECT_TRUE(log_lines(loser_log, "Database SQLDEMO/Sales_same").empty()) << loser_log;
  EXPECT_FALSE(loser.summary_says(" restored=")) << loser.context();
  EXPECT_FALSE(loser.summary_says(" restoring=")) << loser.context();
  at->verify({"--db", "SQLDEMO/Sales_same", "--against", c().r.path("at_full"), "--state", "ONLINE"});
  at->end();
}

// A restore to a new name has restored its full backup WITH NORECOVERY; before its log restore
// reaches the server (its qksql is held stopped meanwhile), a second restore of the name with the
// replace option restores and recovers its own backup there. The first one's log restore is refused (the database is no
// longer restoring): it says exactly that, claims nothing of what the database holds, which is the second one's backup,
// and names it in no summary field.
TEST_F(e2e_restore_truth, a_restore_whose_database_another_recovers_meanwhile_says_what_its_statements_did) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  std::vector<std::string> first = {"--op=restore", "--labelnum=" + c().log, "--target=SQLDEMO/Sales",
                                    "--flag",       "newdbname=Sales_same",  "--workdir=" + at->r().path("first")};
  fs::create_directories(at->r().path("first"));
  at->add_faults(first, "statement verb=restore -> delay ms=0 #1;statement verb=restore -> delay ms=10000", "");
  const std::string before = at->r().store_list();
  e2e::background early(QKAGENT_PROGRAM, at->r().agent_args(first), at->r().environment(),
                        at->r().path("first/qkagent.out"));
  // Its full backup restored: the database is there, restoring, its restore complete.
  std::string state;
  for (int i = 0; i < 1200 && state != "RESTORING 0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = at->state_of("Sales_same");
  }
  ASSERT_EQ(state, "RESTORING 0") << early.output();
  const int plugin = at->process_of("qksql", "", 10);
  ASSERT_GT(plugin, 0) << early.output();
  ASSERT_EQ(kill(plugin, SIGSTOP), 0);
  const outcome second = at->run({"--op=restore", "--labelnum=" + c().full, "--target=SQLDEMO/Sales", "--flag",
                                  "newdbname=Sales_same", "--flag", "use-sql-replace-option=true"});
  ASSERT_EQ(kill(plugin, SIGCONT), 0);
  EXPECT_EQ(second.byte(), 0) << second.context();
  EXPECT_TRUE(second.summary_says(" restored=SQLDEMO/Sales_same:replaced")) << second.context();

  outcome o;
  o.agent.exit_byte = early.ended(120);
  o.agent.out = early.output();
  o.plugin = read_test_file(at->r().path("first/qksql.out")) + read_test_file(at->r().path("first/qksql.err"));
  at->check_summary(o, before);
  EXPECT_EQ(o.byte(), 7) << o.context();
  const std::vector<std::string> named = log_lines(o.plugin, "Database SQLDEMO/Sales_same");
  ASSERT_EQ(named.size(), 1u) << o.context();
  EXPECT_NE(named[0].find("Database SQLDEMO/Sales_same is no longer as its failed restore left it: its restore of "
                          "backup f-0 of label " +
                          c().log +
                          " completed WITH NORECOVERY, then SQL Server refused the restore of backup i-1 (Msg 3117"),
            std::string::npos)
      << named[0];
  EXPECT_FALSE(o.says("and is online")) << o.context();
  EXPECT_FALSE(o.summary_says(" restored=")) << o.context();
  EXPECT_FALSE(o.summary_says(" restoring=")) << o.context();
  at->verify({"--db", "SQLDEMO/Sales_same", "--against", c().r.path("at_full"), "--state", "ONLINE"});
  at->end();
}

// Restores to one new name at once, the family of the orders the server can take their statements
// in: from a seed, two to four restores, each of the full or the log backup, most with the replace
// option, the statements of each delayed on the server by times drawn from the seed (so that each
// seed leans to an order of its own). However the server orders them, every run's exit code and
// summary agree and restores add no backup; a run whose RESTORE DATABASE was refused for exclusive
// access names nothing of the database, and one whose log restore found it no longer restoring
// claims nothing of it; the database ends online holding the backup of a run that succeeded, or
// restoring, named so by the failed run whose statement left it there. CI runs the seeds below;
// QK_AT_ONCE_SEEDS ("7" or "1-20") runs others. A failure names its seed and its runs.
TEST_F(e2e_restore_truth, restores_to_one_name_at_once_each_report_only_their_own) {
  for (const uint64_t seed : seeds_of("QK_AT_ONCE_SEEDS", {1, 4})) {
    std::mt19937_64 dice(seed);
    const auto pick = [&dice](size_t n) { return static_cast<size_t>(dice() % n); };
    const int delays[] = {0, 100, 300, 800};
    const size_t runs = 2 + pick(3);
    const std::string name = "Sales_once" + std::to_string(seed);
    std::vector<std::vector<std::string>> orders;
    std::vector<bool> of_full;
    std::string plan;
    for (size_t i = 0; i < runs; ++i) {
      const bool full = pick(2) == 0, replace = i == 0 || pick(4) != 0;
      const int first = delays[pick(4)], second = delays[pick(4)];
      of_full.push_back(full);
      std::vector<std::string> args = {"--op=restore", "--labelnum=" + (full ? c().full : c().log),
                                       "--target=SQLDEMO/Sales", "--flag", "newdbname=" + name};
      if (replace) args.insert(args.end(), {"--flag", "use-sql-replace-option=true"});
      const std::string faults = "statement verb=restore -> delay ms=" + std::to_string(first) +
                                 " #1;statement verb=restore -> delay ms=" + std::to_string(second) + " #2";
      args.insert(args.end(), {"--plugin-env", "QKSQL_SIM_FAULTS=" + faults});
      orders.push_back(args);
      plan += "\n  run " + std::to_string(i) + ": the " + (full ? "full" : "log") + " backup" +
              (replace ? ", replace" : "") + ", its statements delayed " + std::to_string(first) + " and " +
              std::to_string(second) + " ms";
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QK_AT_ONCE_SEEDS=" + std::to_string(seed) + "):" + plan);
    const auto at = fresh();
    if (HasFatalFailure()) return;
    const std::string before = at->r().store_list();
    const std::vector<e2e::finished> done = e2e::at_once(at->r(), name, orders);
    std::vector<std::string> outs;
    for (const e2e::finished& f : done) outs.push_back(f.agent.out);
    e2e::restores_add_only_their_tails(before, at->r().store_list(), outs, std::string());
    const std::string db = "SQLDEMO/" + name;
    std::vector<std::string> winners;
    bool named_restoring = false;
    for (size_t i = 0; i < done.size(); ++i) {
      const e2e::finished& f = done[i];
      const int byte = e2e::plugin_byte_of(f.agent.out);
      EXPECT_NE(f.agent.out.find("final summary "), std::string::npos) << e2e::said(f);
      e2e::summary_says_the_exit(f.agent.out, byte, e2e::said(f));
      if (byte == 0) {
        // A run whose database another run took over after its statements completed says so in a
        // warning and claims nothing of it; another claims what it restored.
        const bool taken = !log_lines(f.plugin, "Database " + db + " is no longer as its restore left it").empty();
        EXPECT_EQ(e2e::summary_of(f.agent.out).find(" restored=" + db + ":") == std::string::npos, taken)
            << e2e::said(f);
        if (!taken) winners.push_back(of_full[i] ? "at_full" : "at_log");
        continue;
      }
      EXPECT_EQ(byte, 7) << e2e::said(f);
      EXPECT_EQ(f.agent.out.find(" restored="), std::string::npos) << e2e::said(f);
      named_restoring |= e2e::summary_of(f.agent.out).find(" restoring=" + db) != std::string::npos;
      if (f.plugin.find("The RESTORE DATABASE statement of database '" + name +
                        "' failed on SQL Server SQLDEMO: Msg 3101") != std::string::npos) {
        EXPECT_TRUE(log_lines(f.plugin, "Database " + db + " ").empty()) << e2e::said(f);
        EXPECT_EQ(f.agent.out.find(" restoring="), std::string::npos) << e2e::said(f);
      }
      if (f.plugin.find("The RESTORE LOG statement of database '" + name +
                        "' failed on SQL Server SQLDEMO: Msg 3117") != std::string::npos) {
        EXPECT_EQ(log_lines(f.plugin, "Database " + db + " is no longer as its failed restore left it").size(), 1u)
            << e2e::said(f);
        EXPECT_TRUE(log_lines(f.plugin, "Database " + db + " was made from label").empty()) << e2e::said(f);
      }
    }
    // Online, a winner's backup; or restoring, holding a full backup, as a failed run says it left it.
    const std::string state = at->state_of(name);
    std::string ends;
    for (const e2e::finished& f : done) {
      const std::string reason = e2e::reason_of(f.agent.out);
      const size_t msg = reason.find("Msg ");
      ends += " " + std::to_string(e2e::plugin_byte_of(f.agent.out)) +
              (msg == std::string::npos ? std::string() : "(" + reason.substr(msg, 8) + ")");
    }
    std::cout << "seed " << seed << ":" << plan << "\n  ended" << ends << "; " << name << " " << state << std::endl;
    if (state.rfind("RESTORING", 0) == 0) {
      EXPECT_TRUE(named_restoring) << state;
      at->verify({"--db", db, "--against", c().r.path("at_full"), "--state", "RESTORING"});
    } else {
      ASSERT_FALSE(winners.empty()) << state;
      bool holds_a_winners = false;
      for (const std::string& snapshot : winners)
        holds_a_winners |=
            at->r().sim({"verify", "--db", db, "--against", c().r.path(snapshot), "--state", "ONLINE"}).exit_byte == 0;
      EXPECT_TRUE(holds_a_winners) << at->r().sim({"show", "--db", db}).out;
    }
    at->end();
  }
}

// A point in time after the last transaction of the log backup that ends its chain (nothing was
// logged before that backup began): the server reaches the log's end without meeting the point and
// leaves the database restoring. The run ends the restore there as the user asked it: in standby,
// read-only with its undo file, or recovered, each the database as it stood at the point, and the
// run succeeds with no database restoring. (Where the run's own statement that ends it is refused,
// the database stays restoring and the run fails for it: restore_pipeline_threads.)
TEST_F(e2e_restore_truth, a_stop_after_a_log_backups_last_transaction_ends_the_restore_in_standby_or_recovered) {
  const auto at = fresh();
  if (HasFatalFailure()) return;
  // The tail's transactions, a pause, the point, a pause, and a log backup of them.
  const auto clock_advance = [&] { ASSERT_EQ(at->r().sim({"clock", "advance", "5"}).exit_byte, 0); };
  clock_advance();
  const child_result now = at->r().sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", at->r().path("at_pause")});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(now.out, m, std::regex("time\t(\\S+) (\\d\\d:\\d\\d:\\d\\d)"))) << now.out << now.err;
  const std::string point = m[1].str() + "T" + m[2].str(), stop_at = m[1].str() + " " + m[2].str();
  clock_advance();
  std::string error;
  const std::string label = e2e::backup_of(at->r(), "SQLDEMO/Sales", "incremental", error).label;
  ASSERT_FALSE(label.empty()) << error;

  const std::vector<std::string> args = {"--op=restore",           "--labelnum=" + label,
                                         "--target=SQLDEMO/Sales", "--flag",
                                         "pitormark=pointintime",  "--flag",
                                         "pitormarkstr=" + point,  "--flag"};
  const std::string folder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA";
  const outcome standby = at->run(with(args, {"newdbname=Sales_standby", "--flag", "recoveryoperation=standby",
                                              "--flag", "standbyfilelocation=" + folder}));
  EXPECT_EQ(standby.byte(), 0) << standby.context();
  EXPECT_TRUE(
      standby.says("lies after the last transaction of the log backup restored last: database "
                   "'Sales_standby' is put in standby where that backup ends, as it stood at " +
                   point + "."))
      << standby.context();
  EXPECT_FALSE(standby.summary_says(" restoring=")) << standby.context();
  EXPECT_EQ(at->state_of("Sales_standby"), "ONLINE 0");
  at->verify({"--db", "SQLDEMO/Sales_standby", "--against", at->r().path("at_pause"), "--state", "STANDBY", "--stop-at",
              stop_at});

  const outcome recovered = at->run(with(args, {"newdbname=Sales_recovered"}));
  EXPECT_EQ(recovered.byte(), 0) << recovered.context();
  EXPECT_FALSE(recovered.summary_says(" restoring=")) << recovered.context();
  at->verify({"--db", "SQLDEMO/Sales_recovered", "--against", at->r().path("at_pause"), "--state", "ONLINE",
              "--stop-at", stop_at});
  at->end();
}

}  // namespace restore_truth
}  // namespace
