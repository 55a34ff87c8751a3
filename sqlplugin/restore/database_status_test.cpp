// Database status checks against a simulated server: the matrix of existence, state, recovery
// model, server version and the kind of restore asked for; and the weeding of online file restores.
#include <functional>
#include <string>
#include <vector>

#include "sim/catalog.h"
#include "sqlplugin/tasks/tasks_test_support.h"
#include "sqlplugin/restore/restore_checks_test_support.h"

namespace checks_test {

// Gives SQLDEMO one database for each state that database_status tells apart: online under each of
// the three recovery models, offline, and in standby. The tests name a missing database and an
// unreachable instance themselves.
class database_status_matrix : public restore_checks_test {
 protected:
  // The base class must be set up first, since the estate and the instance used here come from it.
  void SetUp() override {
    restore_checks_test::SetUp();
    make("");
    const sim::instance demo = estate->resolve_server("SQLDEMO");
    sim_test::make_database(demo, "OnFull");
    sim_test::make_database(demo, "OnSimple", "SIMPLE");
    sim_test::make_database(demo, "OnBulk", "BULK_LOGGED");
    sim_test::make_database(demo, "OffFull");
    sim_test::make_database(demo, "Standby");
    demo.update_catalog([](sim::catalog& c) {
      c.find("OffFull", false)->state_desc = "OFFLINE";
      c.find("Standby", false)->is_in_standby = true;
    });
    // Major version 8 lies just below the limit of 9, so everything on this instance is skipped
    // with 11970.
    add_instance("OLD", "8.0.2039", 1436);
  }
};

// Runs the same seven databases through four kinds of restore. The expected error numbers stand in
// the order of the list, because the databases are judged one after the other. For a point in
// time, OnSimple and OnBulk give the two 11972 and the old server gives 11970, while the offline,
// standby and missing databases are kept.
TEST_F(database_status_matrix, each_database_is_kept_or_skipped_by_the_restore_asked_for) {
  const upath_sql_list all = targets({"SQLDEMO/OnFull", "SQLDEMO/OnSimple", "SQLDEMO/OnBulk", "SQLDEMO/OffFull",
                                      "SQLDEMO/Standby", "SQLDEMO/Missing", "SQLDEMO\\OLD/master"});
  struct row {
    const char* name;
    const char* pitormark;
    const char* pitormarkstr;
    bool tail_log;
    std::string kept;
    std::vector<int> errors;
  } rows[] = {
      // A point in time without a tail-log backup: FULL model, or a database the restore puts back.
      {"point in time", "pointintime", "2015-01-01T00:00:00", false,
       "SQLDEMO/OnFull,SQLDEMO/OffFull,SQLDEMO/Standby,SQLDEMO/Missing", {11972, 11972, 11970}},
      // A tail-log backup alone: online, and not SIMPLE.
      {"tail-log backup", "none", "", true, "SQLDEMO/OnFull,SQLDEMO/OnBulk", {11972, 11971, 11971, 11971, 11970}},
      {"both", "markname", "m", true, "SQLDEMO/OnFull", {11972, 11972, 11971, 11971, 11971, 11970}},
      // A method without its time or mark is no point-in-time request.
      {"a method without its text", "pointintime", "", true, "SQLDEMO/OnFull,SQLDEMO/OnBulk",
       {11972, 11971, 11971, 11971, 11970}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new driver for each row, so that its skip count starts at zero and the last check can
    // compare it with that row's errors alone.
    driver = new checked_restore(&table, &options, ctl_messagep());
    options.pitormark = r.pitormark;
    options.pitormarkstr = r.pitormarkstr;
    d().set_tail_log_mode(r.tail_log);
    d().databases().update_list(all);
    line_capture lines;
    EXPECT_TRUE(d().database_status());
    EXPECT_EQ(texts(d().databases().get_list()), r.kept);
    EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
    // One skip per error holds here because every row keeps at least one database; the closing
    // 11973 is an error without a skip.
    EXPECT_EQ(d().skips(), static_cast<int32_t>(r.errors.size()));
  }
}

// Two failures that must not pass silently: a state query that fails on a live connection and an
// instance that cannot be reached. Both databases are lost, so the answer is false and the list
// ends empty.
TEST_F(database_status_matrix, a_state_that_cannot_be_read_or_a_server_out_of_reach_is_a_counted_skip) {
  options.pitormark = "pointintime";
  options.pitormarkstr = "2015-01-01T00:00:00";
  d().databases().update_list(targets({"SQLDEMO/OnFull", "SQLDEMO\\NOINST/OnFull"}));
  // The injected error leaves the database existing but its state unreadable, which shows as
  // "unknown" in the message.
  sim::faults::set("query template=Q06 -> error");
  line_capture lines;
  EXPECT_FALSE(d().database_status());
  EXPECT_TRUE(lines.contains("Skipping database SQLDEMO/OnFull, because it is not in correct state. Status: unknown, "
                             "Recovery Model: unknown"))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("<11969>Skipping database SQLDEMO\\NOINST/OnFull, because cannot establish a connection "
                             "with SQL Server."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("<11973>Recovery cannot be performed, all targets were excluded from restore."));
  // Two, although three errors are logged: the summary line is not a skipped database.
  EXPECT_EQ(d().skips(), 2);
  EXPECT_EQ(d().databases().size(), 0);
}

// The same database is refused in plain mode and accepted in AlwaysOn mode, so the mode alone
// decides. The refusal empties the list, which is why 11973 follows as well.
TEST_F(restore_checks_test, a_database_of_an_availability_group_takes_no_tail_log_backup_outside_alwayson_mode) {
  make("ag");
  options.pitormark = "none";
  d().set_tail_log_mode(true);
  for (const bool alwayson : {false, true}) {
    SCOPED_TRACE(alwayson ? "AlwaysOn mode" : "plain");
    driver = new checked_restore(&table, &options, ctl_messagep());
    d().set_tail_log_mode(true);
    d().set_alwayson(alwayson);
    d().databases().update_list(targets({"SQLNODE1/Orders"}));
    line_capture lines;
    EXPECT_EQ(d().database_status(), alwayson);
    EXPECT_EQ(numbers(lines), (alwayson ? std::vector<int>{} : std::vector<int>{18504, 15760, 11973}))
        << ::testing::PrintToString(lines.lines());
  }
}

// Gives each database one reason to stay or go. A passes: its last full backup is the selected
// label 7. B was restored after its full backup and C fails the timestamps, both 15769. D has a
// newer backup, 8, and E has none, both 17397. F would fail with its 9 but is not an online file
// restore, so it stays unjudged.
TEST_F(restore_checks_test, online_file_restores_without_a_possible_tail_log_backup_leave_the_restore) {
  upath_sql_list databases = targets({"H/A", "H/B", "H/C", "H/D", "H/E", "H/F"});
  // The bound stops one short on purpose: H/F, the last, stays unmarked.
  for (size_t i = 0; i + 1 < databases.size(); ++i) databases[i].workflow_flag_6 = true;
  d().databases().update_list(databases);
  d().restored_after_full = {"H/B"};
  d().timestamps_fail = {"H/C"};
  d().last_full = {{"H/A", "7"}, {"H/B", "7"}, {"H/C", "7"}, {"H/D", "8"}, {"H/F", "9"}};
  options.labelnum = "7";
  target_container restore(targets({"H/A/f-0", "H/A/i-1", "H/B/f-0", "H/C/f-0", "H/D/f-0", "H/D/i-1", "H/D/d-2",
                                    "H/E/f-0", "H/F/f-0"}));
  line_capture lines;
  EXPECT_TRUE(d().online_weed_targets(restore));
  EXPECT_EQ(texts(restore.get_list()), "H/A/f-0,H/A/i-1,H/F/f-0") << "every entry of a dropped database leaves";
  // Two entries of H/A and one of H/F; the count is of files, not of databases.
  EXPECT_EQ(d().expanded(), 3u);
  EXPECT_EQ(numbers(lines), (std::vector<int>{15769, 15769, 17397, 17397}));
  EXPECT_TRUE(lines.contains("<15769>Skipping online recovery of H/B database. Error: restored after its last full "
                             "backup"));
  EXPECT_TRUE(lines.contains("(labelnum: 7) is not the last in the sequence (last_full_snapup: 8)"));
  EXPECT_TRUE(lines.contains("(labelnum: 7) is not the last in the sequence (last_full_snapup: )"));
  // Four databases were dropped, B to E; D counts once although three of its entries left.
  EXPECT_EQ(d().skips(), 4);

  // Nothing left: the restore cannot go on.
  d().restored_after_full = {"H/A"};
  // H/A was the last one that passed, so excluding it too leaves this list with nothing.
  target_container only_a(targets({"H/A/f-0", "H/A/i-1"}));
  lines.clear();
  EXPECT_FALSE(d().online_weed_targets(only_a));
  EXPECT_TRUE(lines.contains("<15770>Online recovery cannot be performed, all targets were excluded from restore."));
  // Still two entries: a failed weeding must not alter the caller's list.
  EXPECT_EQ(only_a.size(), 2);
}

// Checks which databases get a tail-log backup after the first pass, and what becomes of the
// scheduler and the list. A database must both be marked as an online file restore and have had a
// task; either one alone is not enough.
TEST_F(restore_checks_test, online_recovery_backs_up_the_tail_of_each_restored_online_file_restore_once) {
  tasks_test::factory tasks;
  // Installed before a driver asks for its scheduler, so that the tasks come from the test's
  // factory.
  qksql_task_factory::install(&tasks);
  upath_sql_list databases = targets({"H/A", "H/B", "H/C", "H/D"});
  // Marks H/A, H/C and H/D, and leaves H/B as the one that ran without being an online file
  // restore.
  for (const size_t online : {0, 2, 3}) restore_marks::set_online_file_restore(databases[online], true);
  struct row {
    const char* name;
    bool tail_log_mode;
    bool snapup;
    std::vector<const char*> ran;  // the targets of the scheduler's tasks
    bool answer;                   // the tail-log backup's
    std::vector<std::string> given;
    bool second_pass;
  } rows[] = {
      // D is an online file restore the scheduler never ran: it gets no tail.
      {"two restores of A, B not online, C", true, false, {"H/A/f-0", "H/A/i-1", "H/B/f-0", "H/C/f-0"}, true,
       {"H/A", "H/C"}, true},
      {"a failed tail-log backup", true, false, {"H/C/f-0"}, false, {"H/C"}, false},
      {"no online file restore ran", true, false, {"H/B/f-0"}, true, {}, false},
      {"not in tail-log mode", false, false, {"H/A/f-0"}, true, {}, false},
      {"a backup's list", true, true, {"H/A/f-0"}, true, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    driver = new checked_restore(&table, &options, ctl_messagep());
    d().set_tail_log_mode(r.tail_log_mode);
    d().tail_log_answer = r.answer;
    d().databases().update_list(databases);
    // Kept for the comparison below: the driver must still hold this very scheduler when there was
    // nothing to recover.
    const qksql_task_schedulerp first = d().held_scheduler();
    ASSERT_TRUE(first);
    // Only the target of each task matters here, so the work order and the availability group stay
    // empty.
    for (const char* t : r.ran) first->insert_database_task(ctl_messagep(), target(t), qksql_availability_groupp());
    target_container list(targets({"H/A/f-0", "H/A/i-1", "H/B/f-0", "H/C/f-0"}), r.snapup, false);
    d().online_recovery(list);
    // H/A is expected once although two of its files ran.
    EXPECT_EQ(d().tail_log_given, r.given);
    // Follows the answer of the tail-log backup: after a failed one the mark stays false, even
    // though the backup was tried.
    EXPECT_EQ(list.online_recovery(), r.second_pass);
    // The split is by whether a backup was tried, not by whether it succeeded, so the failed row
    // also expects the scheduler released and the list emptied.
    if (r.given.empty()) {
      EXPECT_EQ(d().scheduler(), first) << "nothing to recover: the scheduler stays";
      EXPECT_EQ(list.size(), 4);
    } else {
      EXPECT_FALSE(d().scheduler()) << "the second pass makes a scheduler of its own";
      EXPECT_EQ(list.size(), 0) << "the tail-log backup fills the list for the second pass";
    }
  }
  // The factory is a local of this test; left installed, its pointer would outlive it and reach
  // later tests.
  qksql_task_factory::install(nullptr);
}

}  // namespace checks_test
