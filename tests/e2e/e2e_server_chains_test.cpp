// Each backup's chain is what the server did, end to end (qkagent drives qksql, qktar keeps the
// streams, the simulated SQL Server holds the databases): backups of one database at once are the
// server's to order, and every backup reported successful restores as the server chained it; a
// point in time just after a log backup's last transaction restores there and is recovered.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_root.h"

namespace {
// Named apart from the other e2e rows' helpers, which may share its unity batch.
namespace server_chains {

using e2e::finished;
using e2e::root;
using e2e::said;

// A copy of Sales at this moment; its time as the simulator gives it ("yyyy-mm-dd hh:mm:ss").
std::string snapshot(const root& r, const std::string& name) {
  const child_result s = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path(name)});
  static const std::regex time_line("(^|\n)time\t(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)");
  std::smatch m;
  EXPECT_EQ(s.exit_byte, 0) << s.out << s.err;
  return std::regex_search(s.out, m, time_line) ? m[2].str() : std::string();
}

void workload(const root& r, int txns) {
  const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
  ASSERT_EQ(load.exit_byte, 0) << load.out << load.err;
}

std::vector<std::string> backup_args(const char* level) {
  return {"--op=backup", "--target=SQLDEMO/Sales", std::string("--brtype=") + level};
}

// How often the simulator's journal holds a line with this text.
size_t journal_count(const root& r, const std::string& text) {
  const child_result j = r.sim({"journal"});
  size_t n = 0;
  for (size_t at = j.out.find(text); at != std::string::npos; at = j.out.find(text, at + text.size())) ++n;
  return n;
}

// A simulator fault that changes nothing and is journaled when the server's statement of the run it
// is given to has taken Sales and issues its first device command.
const std::string kStatementBegun = "vdi.command db=Sales -> delay ms=1";
std::vector<std::string> marks_its_statement() { return {"--plugin-env", "QKSQL_SIM_FAULTS=" + kStatementBegun}; }

// Runs started at once, each after its delay, with work folders of their own (name.N). A run with
// `after` starts once the simulator journals that text once more than it had before the runs
// began (one run's statement under way on the server), then waits its delay: however slowly the
// runs start, the server takes their statements in the order the row means.
struct timed {
  std::vector<std::string> args;
  int delay_ms = 0;
  std::string after;
};
std::vector<finished> started(const root& r, const std::string& name, const std::vector<timed>& runs) {
  std::vector<finished> done(runs.size());
  std::vector<size_t> before(runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    if (!runs[i].after.empty()) before[i] = journal_count(r, runs[i].after);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string work = r.path(name + "." + std::to_string(i));
    std::filesystem::create_directories(work);
    std::vector<std::string> args = runs[i].args;
    args.insert(args.end(), {"--strict", "--workdir=" + work, "--journal=" + work + "/journal.xml"});
    threads.emplace_back([&r, &done, i, args, work, delay = runs[i].delay_ms, after = runs[i].after, seen = before[i]] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!after.empty() && journal_count(r, after) <= seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      done[i].agent = r.agent_run(args);
      done[i].plugin = read_test_file(work + "/qksql.out") + read_test_file(work + "/qksql.err");
      done[i].label = e2e::labelnum_of(done[i].agent.out);
    });
  }
  for (std::thread& t : threads) t.join();
  return done;
}

// A run that must succeed: exit 0, a final summary that agrees and names a visible backup.
void succeeded(const root& r, const finished& f) {
  EXPECT_EQ(f.agent.exit_byte, 0) << said(f);
  EXPECT_NE(f.agent.out.find("qksql exited 0 "), std::string::npos) << said(f);
  e2e::summary_says_the_exit(f.agent.out, 0, said(f));
  ASSERT_FALSE(f.label.empty()) << said(f);
  EXPECT_NE(r.store_list().find(" " + f.label + " view "), std::string::npos) << r.store_list() << said(f);
}

// The engine fault plan in a file of the root, for one run's engines.
std::vector<std::string> engine_faults(const root& r, const std::string& name, const std::string& plan) {
  e2e::write_private(r.path(name), plan);
  return {"--plugin-env", "QKTAR_FAULTS=" + r.path(name)};
}

// A full backup slowed by its engine, and a differential begun while it runs: the differential's
// level is chosen on the stored chain (a full and a log backup), while SQL Server bases it on the
// full backup running, whose statement it waits for. Then two log backups, the second begun while
// the first one's (slowed) statement runs: the server takes them one after the other, both
// chosen on the same stored chain. Every backup is reported successful (the differential and the
// second log backup chained to the backups SQL Server made them after, or promoted to full
// backups when their level choice saw the other backup in the server's history, which the run's
// final summary and a warning on the console say), and each restores under a new name as its
// database was. The runs that may wait for the other backup's commit run
// with the waits unshortened.
TEST(e2e_server_chains, backups_at_once_of_one_database_each_restore_as_the_server_chained_them) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  std::string error;
  const finished full_a = e2e::backup_of(r, "SQLDEMO/Sales", "full", error);
  ASSERT_TRUE(error.empty()) << error;
  workload(r, 3);
  const finished log_a = e2e::backup_of(r, "SQLDEMO/Sales", "incremental", error);
  ASSERT_TRUE(error.empty()) << error;
  workload(r, 3);
  snapshot(r, "s1");

  const std::vector<std::string> unshortened = {"--plugin-env", "QK_TIME_SCALE=1"};
  const std::vector<finished> fd =
      started(r, "fd",
              {{e2e::with(e2e::with(backup_args("full"), engine_faults(r, "slow_full", "A slow:1000000 always\n")),
                          marks_its_statement()),
                0, ""},
               {e2e::with(backup_args("differential"), unshortened), 0, kStatementBegun}});
  workload(r, 3);
  snapshot(r, "s2");
  // The first log backup's statement holds the database for seconds (the server pauses before each
  // of its device commands): the second one begins once it is under way, its level is chosen
  // meanwhile, and its statement waits.
  const std::string held = "vdi.command db=Sales -> delay ms=2000";
  const std::vector<finished> logs = started(
      r, "logs",
      {{e2e::with(e2e::with(backup_args("incremental"), unshortened), {"--plugin-env", "QKSQL_SIM_FAULTS=" + held}), 0,
        ""},
       {e2e::with(backup_args("incremental"), unshortened), 0, held}});

  struct made {
    const finished* run;
    const char* snapshot;
  };
  const made all[] = {{&fd[0], "s1"}, {&fd[1], "s1"}, {&logs[0], "s2"}, {&logs[1], "s2"}};
  for (const made& m : all) succeeded(r, *m.run);
  if (HasFailure()) return;
  // The differential: chained to the full backup it was made after, or made a full one.
  EXPECT_TRUE(fd[1].plugin.find("is chained to label " + fd[0].label) != std::string::npos ||
              fd[1].plugin.find("<7420>") != std::string::npos)
      << said(fd[1]);
  // The second log backup: chained to the first, or made a full one.
  EXPECT_TRUE(logs[1].plugin.find("is chained to label " + logs[0].label) != std::string::npos ||
              logs[1].plugin.find("<7420>") != std::string::npos)
      << said(logs[1]);
  // Each run's final summary names the level it made; one made full where another level was asked
  // says so in a warning before it, with why.
  const char* const asked[] = {"full", "differential", "incremental", "incremental"};
  for (size_t i = 0; i < std::size(all); ++i) {
    const finished& f = *all[i].run;
    const bool made_full = i > 0 && f.plugin.find("<7420>") != std::string::npos;
    EXPECT_NE(e2e::summary_of(f.agent.out).find(" level=SQLDEMO/Sales:" + std::string(made_full ? "full" : asked[i])),
              std::string::npos)
        << said(f);
    EXPECT_EQ(f.agent.out.find("\nwarning: SQLDEMO/Sales was backed up full, not " + std::string(asked[i]) +
                               " as asked: ") != std::string::npos,
              made_full)
        << said(f);
  }
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 6u) << r.store_list();

  std::vector<std::vector<std::string>> restores;
  for (const made& m : all)
    restores.push_back({"--op=restore", "--labelnum=" + m.run->label, "--target=SQLDEMO/Sales", "--flag",
                        "newdbname=Sales_" + m.run->label});
  const std::vector<finished> done = e2e::at_once(r, "restore", restores);
  for (size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE("backup " + all[i].run->label);
    succeeded(r, done[i]);
    const child_result v = r.sim({"verify", "--db", "SQLDEMO/Sales_" + all[i].run->label, "--against",
                                  r.path(all[i].snapshot), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err << said(done[i]);
  }
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 6u);
  e2e::check_nothing_left(r);
}

// The full backup SQL Server bases a differential on is never stored (its merge dies): the
// differential cannot be restored after the chain its level choice found, no stored backup holds
// its base, and it is not kept: the run fails naming why, and no backup is added. (When its level
// choice already saw the full backup in the server's history, it was made a full backup itself,
// and then it restores.)
TEST(e2e_server_chains, a_differential_whose_full_backup_is_never_stored_is_not_kept) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  std::string error;
  ASSERT_TRUE(e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label.size()) << error;
  workload(r, 3);
  snapshot(r, "s1");
  const size_t labels = e2e::visible_backups(r.store_list());
  const std::vector<finished> fd = started(
      r, "fd",
      {{e2e::with(
            e2e::with(backup_args("full"), engine_faults(r, "lost_full", "A slow:1000000 always\nD crash-after:0\n")),
            marks_its_statement()),
        0, ""},
       {backup_args("differential"), 0, kStatementBegun}});
  EXPECT_EQ(fd[0].agent.exit_byte, 7) << said(fd[0]);
  const finished& d = fd[1];
  e2e::summary_says_the_exit(d.agent.out, e2e::plugin_byte_of(d.agent.out), said(d));
  if (d.plugin.find("<7420>") != std::string::npos) {
    succeeded(r, d);
    const auto restore = e2e::at_once(
        r, "restore",
        {{"--op=restore", "--labelnum=" + d.label, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_d"}});
    succeeded(r, restore[0]);
    const child_result v = r.sim({"verify", "--db", "SQLDEMO/Sales_d", "--against", r.path("s1"), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
  } else {
    EXPECT_EQ(d.agent.exit_byte, 7) << said(d);
    EXPECT_TRUE(d.label.empty()) << said(d);
    EXPECT_NE(e2e::reason_of(d.agent.out)
                  .find("The differential backup SQLDEMO/Sales/d-1 cannot be restored after the "
                        "backups of label"),
              std::string::npos)
        << said(d);
    EXPECT_NE(d.plugin.find("No backup in the store holds the full backup of checkpoint LSN"), std::string::npos)
        << said(d);
    EXPECT_EQ(e2e::visible_backups(r.store_list()), labels) << r.store_list();
  }
  // The merge that died leaves its staging to the store's sweep.
  const child_result sweep = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "sweep"});
  EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
  e2e::check_nothing_left(r);
}

// A log backup and a differential at once: the log backup's statement is held by the server, the
// differential's level is chosen meanwhile on the stored full backup alone, and its statement waits
// for the log backup's. SQL Server made the differential after that log backup, so its chain holds
// it: a later log backup's label restores, at a point inside the first log backup's range (before
// the differential), the database as it was there.
TEST(e2e_server_chains, a_differential_made_while_a_log_backup_runs_keeps_that_log_in_its_chain) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  std::string error;
  ASSERT_TRUE(e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label.size()) << error;
  workload(r, 3);
  std::string at = snapshot(r, "t");
  workload(r, 3);

  const std::vector<std::string> unshortened = {"--plugin-env", "QK_TIME_SCALE=1"};
  const std::string held = "vdi.command db=Sales -> delay ms=2000";
  const std::vector<finished> ld = started(
      r, "ld",
      {{e2e::with(e2e::with(backup_args("incremental"), unshortened), {"--plugin-env", "QKSQL_SIM_FAULTS=" + held}), 0,
        ""},
       {e2e::with(backup_args("differential"), unshortened), 0, held}});
  for (const finished& f : ld) succeeded(r, f);
  if (HasFailure()) return;
  // Chained to the log backup; or, when its level choice already saw that log in the server's
  // history (a slow start), made a full backup, and the point is then the log backup's to restore.
  const bool made_full = ld[1].plugin.find("<7420>") != std::string::npos;
  if (!made_full)
    EXPECT_NE(ld[1].plugin.find("The differential backup of SQLDEMO/Sales is chained to label " + ld[0].label),
              std::string::npos)
        << said(ld[1]);
  workload(r, 2);
  const finished later = e2e::backup_of(r, "SQLDEMO/Sales", "incremental", error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(at.empty());

  const std::string stop = at;
  at[10] = 'T';
  const std::vector<finished> done = e2e::at_once(
      r, "restore",
      {{"--op=restore", "--labelnum=" + (made_full ? ld[0].label : later.label), "--target=SQLDEMO/Sales", "--flag",
        "newdbname=Sales_t", "--flag", "pitormark=pointintime", "--flag", "pitormarkstr=" + at}});
  succeeded(r, done[0]);
  const child_result v =
      r.sim({"verify", "--db", "SQLDEMO/Sales_t", "--against", r.path("t"), "--state", "ONLINE", "--stop-at", stop});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err << said(done[0]);
  e2e::check_nothing_left(r);
}

// A point in time just after a log backup's last transaction (before the backup began, nothing
// logged between): the log backup is the chain's end, and the database is recovered after it, as
// it stood at the point. In the chain full, log, differential, log: the stop after the first log
// backup's last transaction ends the chain there, and one after the second's ends it at the second
// (restored after the differential). Each restore under a new name ends 0, the database ONLINE and
// identical to its copy at the point, its restore history stopped there.
TEST(e2e_server_chains, a_stop_after_a_log_backups_last_transaction_is_recovered_there) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  std::string error;
  ASSERT_TRUE(e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label.size()) << error;
  workload(r, 3);
  const std::string t1 = snapshot(r, "t1");
  const finished log1 = e2e::backup_of(r, "SQLDEMO/Sales", "incremental", error);
  ASSERT_TRUE(error.empty()) << error;
  workload(r, 2);
  ASSERT_TRUE(e2e::backup_of(r, "SQLDEMO/Sales", "differential", error).label.size()) << error;
  workload(r, 2);
  const std::string t2 = snapshot(r, "t2");
  const finished log2 = e2e::backup_of(r, "SQLDEMO/Sales", "incremental", error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(t1.empty() || t2.empty());

  struct point {
    std::string label, name, copy, at;
  };
  const point points[] = {{log1.label, "Sales_t1", "t1", t1},
                          {log2.label, "Sales_t1_of_log2", "t1", t1},
                          {log2.label, "Sales_t2", "t2", t2}};
  std::vector<std::vector<std::string>> restores;
  for (const point& p : points) {
    std::string at = p.at;
    at[10] = 'T';
    restores.push_back({"--op=restore", "--labelnum=" + p.label, "--target=SQLDEMO/Sales", "--flag",
                        "newdbname=" + p.name, "--flag", "pitormark=pointintime", "--flag", "pitormarkstr=" + at});
  }
  const size_t labels = e2e::visible_backups(r.store_list());
  const std::vector<finished> done = e2e::at_once(r, "restore", restores);
  for (size_t i = 0; i < done.size(); ++i) {
    const point& p = points[i];
    SCOPED_TRACE(p.name + " from label " + p.label + " at " + p.at);
    EXPECT_EQ(done[i].agent.exit_byte, 0) << said(done[i]);
    EXPECT_NE(done[i].agent.out.find("qksql exited 0 "), std::string::npos) << said(done[i]);
    e2e::summary_says_the_exit(done[i].agent.out, 0, said(done[i]));
    EXPECT_NE(e2e::summary_of(done[i].agent.out).find(" restored=SQLDEMO/" + p.name + ":made"), std::string::npos)
        << said(done[i]);
    EXPECT_EQ(e2e::summary_of(done[i].agent.out).find(" restoring="), std::string::npos) << said(done[i]);
    const child_result v = r.sim(
        {"verify", "--db", "SQLDEMO/" + p.name, "--against", r.path(p.copy), "--state", "ONLINE", "--stop-at", p.at});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err << said(done[i]);
  }
  // The first stop of log2's chain ends it at the first log backup: the differential and the
  // second log backup are not restored.
  EXPECT_NE(done[1].plugin.find("is recovered where that backup ends"), std::string::npos) << said(done[1]);
  EXPECT_EQ(e2e::visible_backups(r.store_list()), labels);
  e2e::check_nothing_left(r);
}

}  // namespace server_chains
}  // namespace
