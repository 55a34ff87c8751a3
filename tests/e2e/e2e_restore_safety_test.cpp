// Restores that must never leave a database worse than they found it, end to end: qkagent drives
// qksql, qktar keeps the streams, the simulated SQL Server holds the databases. Each row starts
// from a copy of one chain made once (a full backup of SQLDEMO/Sales, transactions, a log backup),
// runs its work orders as a user would and checks the exit codes, the final summaries, what the
// user log names and, with `qksql-sim verify`, the state and contents of the databases. Every run
// is bounded by the agent's time-out (120 s): a statement that hangs a run fails its row there.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_root.h"

namespace {

using e2e::outcome;
using e2e::root;
using e2e::with;

// The chain every row starts from: its root, and the labels of its backups.
struct base_chain {
  root r;
  std::string full, log, error;

  base_chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    full = backup("full");
    if (full.empty()) return;
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"});
    if (load.exit_byte != 0) {
      error = "workload: " + load.out + load.err;
      return;
    }
    log = backup("incremental");
  }
  std::string backup(const char* level) { return e2e::backup_of(r, "SQLDEMO/Sales", level, error).label; }
};

class e2e_restore_safety : public e2e::copied_chain_suite<base_chain> {
 protected:
  // A work order through the agent; faults, when given, are the simulated server's rules.
  outcome run(std::vector<std::string> args, const std::string& faults = std::string()) {
    if (!faults.empty()) args.insert(args.end(), {"--plugin-env", "QKSQL_SIM_FAULTS=" + faults});
    outcome o;
    o.agent = r_->agent_run(args);
    o.plugin = r_->plugin_output();
    // Whatever it says, the final summary agrees with the exit byte.
    EXPECT_FALSE(o.summary().empty()) << o.context();
    e2e::summary_says_the_exit(o.agent.out, o.byte(), o.context());
    return o;
  }
  child_result sim(const std::vector<std::string>& args) const { return r_->sim(args); }
  // `qksql-sim verify` of a database: its exit code (0: as expected), its lines in the failure.
  void verify(const std::vector<std::string>& args, int expected = 0) const {
    std::vector<std::string> all = {"verify"};
    all.insert(all.end(), args.begin(), args.end());
    const child_result v = sim(all);
    EXPECT_EQ(v.exit_byte, expected) << ::testing::PrintToString(args) << "\n" << v.out << v.err;
  }
  void snapshot(const std::string& db, const std::string& name) const {
    const child_result s = sim({"snapshot", "--db", db, "--out", r_->path(name)});
    ASSERT_EQ(s.exit_byte, 0) << s.out << s.err;
  }
  const std::string& log() const { return chain_->log; }
  const std::string& full() const { return chain_->full; }
};

// The rows whose statements fail or whose databases are refused: a suite of their own, on a chain of
// their own, so that the two suites run side by side and neither runs long.
class e2e_restore_failures : public e2e_restore_safety {};

const std::vector<std::string> kOverSales = {"--target=SQLDEMO/Sales", "--flag", "logtail=true", "--flag",
                                             "use-sql-replace-option=true"};

// A mark set after the last log backup lies in the log tail: a restore to it over the original,
// tail-log backup first, restores the database to it (it was left RESTORING with nothing restored
// when the tail's record held no marks). The tail's record keeps the mark, so a later restore from
// the new view reaches it too, here under a new name, which leaves the original as it was.
TEST_F(e2e_restore_safety, a_mark_in_the_log_tail_is_restored_to_and_kept_for_later_restores) {
  ASSERT_EQ(sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "5", "--mark", "m"}).exit_byte, 0);
  const outcome first = run(with({"--op=restore", "--labelnum=" + log()},
                                 with(kOverSales, {"--flag", "pitormark=markname", "--flag", "pitormarkstr=m"})));
  EXPECT_EQ(first.agent.exit_byte, 0) << first.context();
  EXPECT_EQ(first.byte(), 0) << first.context();
  verify({"--db", "SQLDEMO/Sales", "--stop-at-mark", "m", "--state", "ONLINE"});
  const std::string view = first.label();
  ASSERT_FALSE(view.empty()) << first.context();
  ASSERT_NE(view, log());

  snapshot("SQLDEMO/Sales", "before_second");
  const outcome second = run({"--op=restore", "--labelnum=" + view, "--target=SQLDEMO/Sales", "--flag",
                              "newdbname=Sales_m", "--flag", "pitormark=markname", "--flag", "pitormarkstr=m"});
  EXPECT_EQ(second.byte(), 0) << second.context();
  verify({"--db", "SQLDEMO/Sales_m", "--stop-at-mark", "m", "--state", "ONLINE"});
  verify({"--db", "SQLDEMO/Sales", "--against", r_->path("before_second"), "--state", "ONLINE"});
}

// A point in time after the SQL Server's time now (the simulated clock runs a week behind, so the
// point is in the past of this machine and in the future of the server, whose clock the chain's
// times are on): refused before anything moves, with a tail-log backup asked for or without,
// naming the server's time. No tail is taken; Sales stays as it was, online. A server that does not
// say its time leaves this machine's clock.
TEST_F(e2e_restore_safety, a_point_after_the_servers_time_now_is_refused_before_anything_moves) {
  const child_result clock = sim({"clock"});
  std::smatch last;
  ASSERT_TRUE(std::regex_search(clock.out, last, std::regex("ticks\t(\\d+)"))) << clock.out;
  const int64_t unix_seconds = std::stoll(last[1]) / 10000000 - 11644473600LL + 3600;
  char point[32];
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm fields {};
  gmtime_r(&t, &fields);
  strftime(point, sizeof point, "%Y-%m-%dT%H:%M:%S", &fields);
  snapshot("SQLDEMO/Sales", "before");
  const size_t backups = e2e::visible_backups(r_->store_list());
  const std::vector<std::string> to_point = {"--flag", "pitormark=pointintime", "--flag",
                                             std::string("pitormarkstr=") + point};

  const outcome tail = run(with({"--op=restore", "--labelnum=" + log()}, with(kOverSales, to_point)));
  const outcome plain = run(
      with({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_p"}, to_point));
  for (const outcome* o : {&tail, &plain}) {
    EXPECT_EQ(o->byte(), 7) << o->context();
    EXPECT_EQ(o->reason().rfind(std::string("The specified date-time (") + point +
                                    ") is not earlier than the current date-time (",
                                0),
              0u)
        << o->context();
    EXPECT_TRUE(o->says(" on the SQL Server's clock, which the backups' times are on).")) << o->context();
    EXPECT_FALSE(o->says("BACKUP LOG")) << o->context();
  }
  // A server that does not say its time leaves this machine's clock, in whose past the point lies:
  // the point is then refused for lying after the chain, still before anything moves.
  const outcome unclocked = run(
      with({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_p"}, to_point),
      "query template=Q22 -> fail");
  EXPECT_EQ(unclocked.byte(), 7) << unclocked.context();
  EXPECT_TRUE(
      unclocked.says("Error <11962>: The selected database requires a tail-log backup to correctly perform "
                     "point-in-time recovery. Database SQLDEMO/Sales will be skipped: the last log backup of "
                     "its selected chain ends at "))
      << unclocked.context();
  // The refusal is the run's reason: the clock query's failure is a Warning.
  EXPECT_EQ(unclocked.reason().rfind("The selected database requires a tail-log backup", 0), 0u) << unclocked.context();
  EXPECT_FALSE(unclocked.says("is not earlier than the current date-time")) << unclocked.context();
  EXPECT_FALSE(unclocked.says("BACKUP LOG")) << unclocked.context();
  verify({"--db", "SQLDEMO/Sales", "--against", r_->path("before"), "--state", "ONLINE"});
  EXPECT_NE(sim({"show", "--db", "SQLDEMO/Sales_p"}).exit_byte, 0);
  EXPECT_EQ(e2e::visible_backups(r_->store_list()), backups);
}

// A server whose clock query fails: the restore goes on with this machine's clock and says so once,
// in a Warning naming the server and its answer; the failed query is no error of the run. A
// tail-log restore over Sales to a point in its tail ends as a success without errors, Sales at the
// point.
TEST_F(e2e_restore_safety, a_server_that_does_not_say_its_time_is_named_in_a_warning_not_an_error) {
  ASSERT_EQ(sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  const std::string last = e2e::last_transaction_time(*r_);
  ASSERT_FALSE(last.empty());
  const std::string point = last.substr(0, 10) + "T" + last.substr(11);
  ASSERT_EQ(sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  const size_t backups = e2e::visible_backups(r_->store_list());
  const outcome o = run(with({"--op=restore", "--labelnum=" + log(), "--flag", "pitormark=pointintime", "--flag",
                              "pitormarkstr=" + point},
                             kOverSales),
                        "query template=Q22 -> fail");
  EXPECT_EQ(o.byte(), 0) << o.context();
  EXPECT_TRUE(o.summary_says(" errors=0 ")) << o.context();
  EXPECT_FALSE(o.says("qksql Error")) << o.context();
  const std::string warning =
      "qksql Warning <0000>: The time now on SQL Server SQLDEMO could not be read (Msg 59100, Level 16, State 1, "
      "Server SQLDEMO, Line 1: stand-in: injected fault (query template=Q22 -> fail)): a point in time is compared "
      "with this machine's clock instead.\n";
  const size_t first = o.plugin.find(warning);
  EXPECT_NE(first, std::string::npos) << o.context();
  EXPECT_EQ(o.plugin.find(warning, first + 1), std::string::npos) << o.context();
  verify({"--db", "SQLDEMO/Sales", "--stop-at", last, "--state", "ONLINE"});
  // The store gains the tail's view, which the summary names.
  const std::set<std::string> labels = e2e::visible_labels(r_->store_list());
  EXPECT_EQ(labels.size(), backups + 1) << r_->store_list();
  EXPECT_EQ(labels.count(o.label()), 1u) << o.context();
}

// The server refuses the tail's BACKUP LOG: the restore ends at once with the server's error and the
// original untouched; a plain log backup under the same rule ends the same way.
TEST_F(e2e_restore_safety, a_refused_backup_log_ends_its_run_with_the_servers_error) {
  const std::string refuse = "statement verb=log db=Sales -> fail";
  const outcome restore = run(with({"--op=restore", "--labelnum=" + log()}, kOverSales), refuse);
  EXPECT_EQ(restore.byte(), 7) << restore.context();
  EXPECT_TRUE(restore.says("The BACKUP LOG statement of database 'Sales' failed on SQL Server SQLDEMO: Msg 59100"))
      << restore.context();
  verify({"--db", "SQLDEMO/Sales", "--state", "ONLINE"});

  const outcome backup = run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=incremental"}, refuse);
  EXPECT_EQ(backup.byte(), 7) << backup.context();
  EXPECT_TRUE(backup.says("Msg 3013, Level 16, State 1, Line 1: BACKUP LOG is terminating abnormally."))
      << backup.context();
}

// What held before stays: a restore under a new name with a tail-log backup leaves the original as
// it was and online, the copy holding the tail too; a mark the chain does not hold is refused, never
// restored to the nearest backup.
TEST_F(e2e_restore_safety, a_new_name_keeps_the_original_and_a_mark_outside_the_chain_is_refused) {
  snapshot("SQLDEMO/Sales", "before");
  const outcome copy = run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag",
                            "newdbname=Sales_t", "--flag", "logtail=true"});
  EXPECT_EQ(copy.byte(), 0) << copy.context();
  verify({"--db", "SQLDEMO/Sales", "--against", r_->path("before"), "--state", "ONLINE"});
  verify({"--db", "SQLDEMO/Sales_t", "--against", r_->path("before"), "--state", "ONLINE"});

  const outcome mark = run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag",
                            "newdbname=Sales_x", "--flag", "pitormark=markname", "--flag", "pitormarkstr=nowhere"});
  EXPECT_EQ(mark.byte(), 7) << mark.context();
  verify({"--db", "SQLDEMO/Sales_x"}, 2);  // no such database
}

// BACKUP and RESTORE statements the server fails, as they start or mid-stream: their streams do not
// wait for the device set until the transfer time-out (20 minutes), and the run ends with the
// server's error (its Msg 3013), never a "qktar error" of an engine that did its part. The original
// stays online.
TEST_F(e2e_restore_failures, a_statement_the_server_fails_ends_its_streams_and_run_with_its_error) {
  struct failed_statement {
    std::vector<std::string> args;
    std::string faults, cause;
  };
  const std::vector<failed_statement> cases = {
      {{"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"},
       "statement verb=backup -> fail",
       "The BACKUP DATABASE statement of database 'Sales' failed on SQL Server SQLDEMO: Msg 59100"},
      {{"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_start"},
       "statement verb=restore -> fail",
       "The RESTORE DATABASE statement of database 'Sales_start' failed on SQL Server SQLDEMO: Msg 59100"},
      {{"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_mid"},
       "statement verb=restore -> fail after=65536",
       "The RESTORE DATABASE statement of database 'Sales_mid' failed on SQL Server SQLDEMO: Msg 59100"},
  };
  for (const failed_statement& c : cases) {
    const outcome o = run(c.args, c.faults);
    EXPECT_EQ(o.byte(), 7) << c.faults << "\n" << o.context();
    EXPECT_NE(o.summary().find("errorcode=10007 exitcode=22"), std::string::npos) << o.context();
    EXPECT_TRUE(o.says(c.cause)) << c.faults << "\n" << o.context();
    EXPECT_TRUE(o.says("Msg 3013, Level 16, State 1, Line 1")) << c.faults << "\n" << o.context();
    EXPECT_FALSE(o.says("qktar error")) << c.faults << "\n" << o.context();
  }
  verify({"--db", "SQLDEMO/Sales", "--state", "ONLINE"});
}

// A log backup the stored chain lacks, right after its full backup: its metadata was never written
// (the server did not give its time). The next log backup, taken with log-gap detection off, reads
// its own set back and is refused: it begins after the stored full ends. One whose own set the
// server does not give is kept, as backups of older releases were; the restore then refuses the
// database before any RESTORE runs, naming the gap by the LSNs the two backups hold (SQL Server
// found it, Msg 4305, with the new name left restoring); nothing of the new name is left behind.
TEST_F(e2e_restore_failures, a_chain_that_lacks_a_log_backup_is_refused_before_any_restore) {
  ASSERT_EQ(run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--strict"}).byte(), 0);
  ASSERT_EQ(sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  const outcome unrecorded =
      run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=incremental"}, "query template=Q09 -> fail");
  ASSERT_TRUE(unrecorded.says("The backup is not recorded in the metadata.")) << unrecorded.context();
  ASSERT_EQ(sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  const outcome refused =
      run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=incremental", "--flag", "skip-log-gap-detection=true"});
  EXPECT_EQ(refused.byte(), 7) << refused.context();
  EXPECT_TRUE(refused.says("The log backup SQLDEMO/Sales/i-1 cannot be restored after the backups of label"))
      << refused.context();
  EXPECT_TRUE(refused.says("No backup in the store holds a backup ending at LSN")) << refused.context();
  const outcome gapped = run(
      {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=incremental", "--flag", "skip-log-gap-detection=true"},
      "query template=Q20 -> empty");
  ASSERT_EQ(gapped.byte(), 0) << gapped.context();
  const std::string label = gapped.label();
  ASSERT_FALSE(label.empty());

  const outcome o =
      run({"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_gap"});
  EXPECT_EQ(o.byte(), 7) << o.context();
  EXPECT_TRUE(
      o.says("Database 'SQLDEMO/Sales' will be skipped because its backup chain has a gap: SQLDEMO/Sales/i-1 "
             "cannot be restored after SQLDEMO/Sales/f-0: it begins at LSN "))
      << o.context();
  EXPECT_FALSE(o.says("Msg 4305")) << o.context();
  verify({"--db", "SQLDEMO/Sales_gap"}, 2);  // no such database
}

// A backup of Sales and of a database whose name holds "/", restored to files: that database is
// refused alone, Sales' streams are written below the target.
TEST_F(e2e_restore_failures, a_database_named_with_a_slash_is_refused_alone_from_a_restore_to_files) {
  ASSERT_EQ(
      run({"--op=restore", "--labelnum=" + full(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sa/les"}).byte(), 0);
  const outcome both =
      run({"--op=backup", "--target=SQLDEMO/Sales", "--target=SQLDEMO/Sa&#x2f;les", "--brtype=full", "--strict"});
  ASSERT_EQ(both.byte(), 0) << both.context();
  const outcome o = run({"--op=restore", "--labelnum=" + both.label(), "--flag", "redirecttofile=true", "--flag",
                         "target=" + r_->path("files")});
  EXPECT_EQ(o.byte(), 0x14) << o.context();
  EXPECT_TRUE(o.says("Database SQLDEMO/Sa/les cannot be restored to files")) << o.context();
  size_t files = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(r_->path("files"), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++files;
    EXPECT_EQ(it->path().string().rfind(r_->path("files/SQLDEMO/Sales/"), 0), 0u) << it->path();
  }
  EXPECT_EQ(files, 1u);
}

// The log restore after the full backup fails: the database under its new name is left RESTORING,
// and the final summary and the user log say so. A second restore to that name without the
// replace option names the database that is there as the cause.
TEST_F(e2e_restore_failures, a_failed_restore_names_what_it_left_restoring) {
  const outcome o =
      run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_new"},
          "statement verb=restore -> delay ms=0 #1;statement verb=restore -> fail");
  EXPECT_NE(o.byte(), 0) << o.context();
  EXPECT_NE(o.summary().find(" restoring=SQLDEMO/Sales_new"), std::string::npos) << o.context();
  EXPECT_TRUE(o.says("Database SQLDEMO/Sales_new was left in the RESTORING state by its failed restore"))
      << o.context();
  verify({"--db", "SQLDEMO/Sales_new", "--state", "RESTORING"});

  const outcome again =
      run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_new"});
  EXPECT_EQ(again.byte(), 7) << again.context();
  EXPECT_TRUE(again.says("because database 'Sales_new' exists on SQL Server SQLDEMO (RESTORING)")) << again.context();
  EXPECT_FALSE(again.says("invalid new location path")) << again.context();
}

// A small file system (tmpfs) mounted on a new folder while it lives; none when this process may
// not mount one (it is not root).
class small_disk {
 public:
  small_disk(const std::string& folder, const std::string& size) : folder_(folder) {
    std::filesystem::create_directories(folder);
    if (::mount("qk-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~small_disk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string folder_, why_;
  bool mounted_ = false;
};

// A full disk under the server mid-restore fails the RESTORE statement as the server reports it
// (Msg 3257, then 3013): the run ends with its final summary and a failure, qksql does not abort,
// and the database is left RESTORING. The restore before it, which fitted, is whole.
TEST_F(e2e_restore_failures, a_full_disk_fails_the_restore_statement_not_the_process) {
  // Room for one restored copy of Sales (3.2 MB of pages), not two.
  small_disk disk(r_->path("estate/hosts/SQLDEMO/drives/C/small"), "5m");
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
  snapshot("SQLDEMO/Sales", "at_log");
  const auto restore = [&](const std::string& label, const std::string& name) {
    return run({"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag", "newdbname=" + name,
                "--flag", "dblocation=C:\\small"});
  };
  const outcome fits = restore(log(), "Sales_fits");
  ASSERT_EQ(fits.byte(), 0) << fits.context();
  verify({"--db", "SQLDEMO/Sales_fits", "--against", r_->path("at_log"), "--state", "ONLINE"});

  const outcome no_room = restore(full(), "Sales_full");
  EXPECT_EQ(no_room.byte(), 7) << no_room.context();
  EXPECT_NE(no_room.summary().find("errorcode=10007 exitcode=22"), std::string::npos) << no_room.context();
  EXPECT_NE(no_room.summary().find(" restoring=SQLDEMO/Sales_full"), std::string::npos) << no_room.context();
  EXPECT_TRUE(no_room.says("Msg 3257, Level 16, State 1, Line 1: There is insufficient free space on disk volume"))
      << no_room.context();
  EXPECT_TRUE(no_room.says("Msg 3013, Level 16, State 1, Line 1: RESTORE DATABASE is terminating abnormally."))
      << no_room.context();
  EXPECT_FALSE(no_room.says("terminate called")) << no_room.context();
  EXPECT_TRUE(no_room.says("Database SQLDEMO/Sales_full was left in the RESTORING state by its failed restore"))
      << no_room.context();
  const child_result shown = sim({"show", "--db", "SQLDEMO/Sales_full"});
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\\sSales_full\\s[^\n]*\\sRESTORING\\s"))) << shown.out;
  verify({"--db", "SQLDEMO/Sales_fits", "--against", r_->path("at_log"), "--state", "ONLINE"});
  verify({"--db", "SQLDEMO/Sales", "--against", r_->path("at_log"), "--state", "ONLINE"});
}

// An after-time belongs to a mark: with a point in time the restore is refused with the restore's
// own Error, a failure.
TEST_F(e2e_restore_failures, an_after_time_with_a_point_in_time_is_refused_with_its_own_error) {
  const outcome o = run({"--op=restore", "--labelnum=" + log(), "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_a",
                         "--flag", "pitormark=pointintime", "--flag", "pitormarkstr=2020-01-01T00:00:00", "--flag",
                         "aftertime=2019-01-01T00:00:00"});
  EXPECT_EQ(o.byte(), 7) << o.context();
  EXPECT_TRUE(
      o.says("After date/time (aftertime) flag should be used only in combination with Mark name (markname) flag!"))
      << o.context();
}

}  // namespace
