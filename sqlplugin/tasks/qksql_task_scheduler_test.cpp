// The task scheduler with stand-in database tasks: the stream count of a backup, the tree it
// builds (one container per database, a target inserted twice running once), the order of the
// containers, the container passed over while its next task does not fit, the slot budget under
// failures, throws and cancel, the counts of a run, and the wait for the engines' wrap-up
// summaries of a tail-log backup.
#include "sqlplugin/tasks/qksql_task_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "capture.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/target_marks.h"
#include "tasks_test_support.h"

namespace qksql_task_scheduler_tests {

// The wrap-up wait's pauses are a tenth of a second of scaled time: a tenth of that here.
const bool time_scaled = [] { return setenv("QK_TIME_SCALE", "10", 1) == 0; }();

using namespace tasks_test;

constexpr int64_t MB = 1048576;

// A restore target with a given number of streams (a restore's streams are the backup's).
upath_sql restore_target(const std::string& text, int32_t streams) {
  upath_sql t = sql_target(text);
  t.num_vd_streams = streams;
  t.stream_mark = "stream";
  return t;
}

struct scheduler_fixture : tasks_fixture {
  driver owner;
  factory tasks;
  qksql_task_schedulerp made;

  // Made on first use, once the test has set the options (the pool's size is max-parallel then).
  qksql_task_scheduler* scheduler() {
    if (!made) made = new qksql_task_scheduler(&owner, nullptr, tasks);
    return made.get();
  }
  void insert_restore(const std::string& text, int32_t streams, const script& s = script{1}) {
    tasks.scripts[text] = s;
    ASSERT_TRUE(
        scheduler()->insert_database_task(message(12), restore_target(text, streams), qksql_availability_groupp()));
  }
  std::vector<std::string> pending_keys() {
    std::vector<std::string> out;
    for (const auto& c : scheduler()->pending_containers()) out.push_back(c->key().to_std());
    return out;
  }
};

// ---- Stream count and tree (driver thread only).

class qksql_task_scheduler_tree : public scheduler_fixture {};

TEST_F(qksql_task_scheduler_tree, stream_count_of_a_backup) {
  struct row {
    const char* what;
    const char* kind;
    int64_t data, log, previous;
    int32_t min_mb, max_parallel, streams;
  };
  const row rows[] = {
      {"exactly two streams' worth", "f", 2048 * MB, 0, 0, 1024, 8, 1},
      {"one byte more", "f", 2049 * MB, 0, 0, 1024, 8, 2},
      {"5000 MB", "f", 5000 * MB, 0, 0, 1024, 8, 4},
      {"19 streams' worth, at most max-parallel", "f", 20000 * MB, 0, 0, 1024, 8, 8},
      {"the log does not count for a full backup", "f", 100 * MB, 20000 * MB, 0, 1024, 8, 1},
      {"a differential: the data less the last full", "d", 6000 * MB, 0, 1000 * MB, 1024, 8, 4},
      {"a differential without a full", "d", 6000 * MB, 0, 0, 1024, 8, 5},
      {"a differential smaller than the full", "d", 1000 * MB, 0, 6000 * MB, 1024, 8, 1},
      {"a log backup: the log decides", "i", 20000 * MB, 5000 * MB, 0, 1024, 8, 4},
      {"min-snapup-size 0", "f", 20000 * MB, 0, 0, 0, 8, 1},
      {"min-snapup-size negative", "f", 20000 * MB, 0, 0, -5, 8, 1},
      {"a size far beyond 32 bits of streams", "f", INT64_MAX, 0, 0, 1, 128, 128},
      {"a differential past the range", "d", INT64_MAX, 0, INT64_MIN, 1, 16, 16},
      {"max-parallel below 1 still one stream", "f", 20000 * MB, 0, 0, 1024, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(qksql_task_scheduler::stream_count(r.kind, r.data, r.log, r.previous, r.min_mb, r.max_parallel),
              r.streams);
  }
}

TEST_F(qksql_task_scheduler_tree, one_container_per_database_and_a_target_inserted_twice_runs_once) {
  insert_restore("srv/db/f-0", 2);
  insert_restore("srv/db/i-1", 1);
  insert_restore("SRV/DB/f-0", 2);  // the same target again
  insert_restore("srv/other/f-0", 6);
  ASSERT_EQ(scheduler()->get_containers().size(), 2u);
  const auto& db = scheduler()->get_containers()[0];
  EXPECT_STREQ(db->key().c_str(), "srv/db");
  ASSERT_EQ(db->get_subtasks().size(), 2u);
  EXPECT_EQ(db->get_subtasks()[0]->get_subtasks().size(), 2u) << "its streams are not made again";
  EXPECT_EQ(scheduler()->get_inserted(), 3);
  EXPECT_EQ(owner.subworkorders, 9) << "one sub-work order per stream";
  EXPECT_EQ(tasks.numbers, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A restore whose backup has more streams than max-parallel gets a thread for each.
  EXPECT_EQ(scheduler()->get_max_threads(), 6);
}

TEST_F(qksql_task_scheduler_tree, a_task_that_cannot_be_made_fails_the_insertion) {
  tasks.refuse = true;
  line_capture lines;
  EXPECT_FALSE(
      scheduler()->insert_database_task(message(12), restore_target("srv/db/f-0", 1), qksql_availability_groupp()));
  EXPECT_TRUE(lines.contains("Unable to allocate database task object for SQL target:srv/db/f-0!"));
  EXPECT_EQ(scheduler()->get_inserted(), 0);
}

TEST_F(qksql_task_scheduler_tree, containers_needing_most_slots_first_system_databases_before_all) {
  task_options().max_parallel = 8;
  insert_restore("srv/A/f-0", 2);
  insert_restore("srv/B/f-0", 6);
  insert_restore("srv/C/f-0", 2);
  insert_restore("srv/D/f-0", 4);
  scheduler()->initiate_pending_queue();
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"srv/B", "srv/D", "srv/A", "srv/C"}));
  for (const auto& c : scheduler()->get_containers())
    EXPECT_TRUE(target_marks::last_in_container(c->get_subtasks().back()->target()));

  // A system database's container goes first, whatever it needs.
  upath_sql master = restore_target("srv/master/f-0", 1);
  target_marks::set_system_database(master, true);
  ASSERT_TRUE(scheduler()->insert_database_task(message(12), master, qksql_availability_groupp()));
  scheduler()->initiate_pending_queue();
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"srv/master", "srv/B", "srv/D", "srv/A", "srv/C"}));
}

// The stream count of a backup target comes from its database on the server.
class qksql_task_scheduler_sizing : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    runstage::reset();
    task_options() = task_settings();
    make("default");
  }
  void TearDown() override {
    task_options() = task_settings();
    estate_test::TearDown();
  }
};

TEST_F(qksql_task_scheduler_sizing, from_the_database_size_or_one_stream_with_a_warning) {
  // The sample's Sales holds a little over 3 MB of data and almost no log.
  task_options().max_parallel = 128;
  task_options().min_snapup_size = 1;
  upath_sql full("SQLDEMO/Sales/f-0", 3, "/", false);
  qksql_task_scheduler::set_required_number_of_streams(full);
  EXPECT_EQ(full.num_vd_streams, 3);
  EXPECT_STREQ(full.stream_mark.c_str(), "stream");
  upath_sql log("SQLDEMO/Sales/i-1", 3, "/", false);
  qksql_task_scheduler::set_required_number_of_streams(log);
  EXPECT_EQ(log.num_vd_streams, 1);

  // A differential counts what the last full backup (f-0 of the earlier backups) did not hold.
  xml_messagep database(new xml_message("database"));
  for (const char* name : {"i-1", "f-0"}) {
    xml_messagep backup(new xml_message("backup_data"));
    backup->set("name", name);
    backup->set("size", "2097152");
    database->add_child(backup);
  }
  upath_sql differential("SQLDEMO/Sales/d-2", 3, "/", false);
  qksql_task_scheduler::set_required_number_of_streams(differential);
  EXPECT_EQ(differential.num_vd_streams, 3) << "without earlier backups, all of the data";
  differential.set_metadata(database);
  qksql_task_scheduler::set_required_number_of_streams(differential);
  EXPECT_EQ(differential.num_vd_streams, 1);

  task_options().min_snapup_size = 0;
  upath_sql unsized("SQLDEMO/Sales/f-0", 3, "/", false);
  qksql_task_scheduler::set_required_number_of_streams(unsized);
  EXPECT_EQ(unsized.num_vd_streams, 1);

  line_capture lines;
  task_options().min_snapup_size = 1;
  upath_sql missing("SQLDEMO/Nope/f-0", 3, "/", false);
  qksql_task_scheduler::set_required_number_of_streams(missing);
  EXPECT_EQ(missing.num_vd_streams, 1);
  EXPECT_TRUE(lines.contains("Unable to obtain size for database: SQLDEMO/Nope"));
}

// ---- Runs (executor threads).

class qksql_task_scheduler_threads : public scheduler_fixture {
 protected:
  // The database tasks in the order the scheduler handed them to the pool (workers may start them
  // in another order).
  static std::vector<std::string> handed_out(const line_capture& lines) {
    std::vector<std::string> out;
    const std::string head = "Database task:", tail = " ===> ENQUEUED";
    for (const std::string& l : lines.lines()) {
      const size_t at = l.find(head);
      if (at != std::string::npos && l.size() > tail.size() &&
          l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(l.substr(at + head.size(), l.size() - tail.size() - at - head.size()));
    }
    return out;
  }
  // Runs the scheduler on a thread of its own, as the driver does.
  std::future<bool> start_run() {
    return std::async(std::launch::async, [this] { return scheduler()->run(); });
  }
};

TEST_F(qksql_task_scheduler_threads, the_largest_containers_run_first) {
  task_options().max_parallel = 6;
  insert_restore("srv/A/f-0", 2);
  insert_restore("srv/B/f-0", 6);
  insert_restore("srv/C/f-0", 2);
  insert_restore("srv/D/f-0", 4);
  line_capture lines;
  EXPECT_TRUE(scheduler()->run());
  EXPECT_EQ(handed_out(lines), (std::vector<std::string>{"srv/B/f-0", "srv/D/f-0", "srv/A/f-0", "srv/C/f-0"}));
  EXPECT_EQ(scheduler()->get_completed(), 4);
  EXPECT_EQ(scheduler()->get_aborted(), 0);
}

TEST_F(qksql_task_scheduler_threads, a_running_container_whose_next_task_does_not_fit_is_passed_over) {
  task_options().max_parallel = 5;
  uevent x1_gate, z1_gate;
  insert_restore("srv/X/f-0", 2, script{1, false, false, &x1_gate});
  insert_restore("srv/X/i-1", 4);
  insert_restore("srv/Z/f-0", 2, script{1, false, false, &z1_gate});
  insert_restore("srv/Y/f-0", 2);
  line_capture lines;
  auto run = start_run();
  // X (6 slots in all) starts first, then Z; Y does not fit beside them.
  ASSERT_TRUE(tasks.ran.wait_started("srv/Z/f-0"));
  ASSERT_TRUE(tasks.ran.wait_started("srv/X/f-0"));
  EXPECT_FALSE(tasks.ran.has_started("srv/Y/f-0"));
  // X's first task ends: 3 slots free, X's next needs 4 and waits; Y's 2 fit.
  x1_gate.set();
  ASSERT_TRUE(tasks.ran.wait_started("srv/Y/f-0"));
  EXPECT_FALSE(tasks.ran.has_started("srv/X/i-1"));
  z1_gate.set();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(handed_out(lines), (std::vector<std::string>{"srv/X/f-0", "srv/Z/f-0", "srv/Y/f-0", "srv/X/i-1"}));
  EXPECT_EQ(scheduler()->get_completed(), 4);
}

TEST_F(qksql_task_scheduler_threads, slots_hold_under_failures_and_throws_and_the_counts_say_what_ran) {
  task_options().max_parallel = 4;
  line_capture lines;
  // 40 databases of 1 to 4 streams; every seventh fails, every eleventh throws; chains of two in
  // every fifth, whose second never runs after a failed first.
  int expected_completed = 0;
  int chain_seconds_skipped = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string db = "srv/db" + std::to_string(i);
    const bool fails = i % 7 == 3;
    const bool throws = i % 11 == 5;
    insert_restore(db + "/f-0", 1 + i % 4, script{1 + i % 3, fails, throws});
    const bool chain = i % 5 == 0;
    if (chain) insert_restore(db + "/i-1", 1 + (i + 1) % 4);
    if (!fails && !throws) expected_completed += chain ? 2 : 1;
    if (chain && (fails || throws)) ++chain_seconds_skipped;
  }
  EXPECT_TRUE(scheduler()->run());
  EXPECT_EQ(tasks.ran.bad_slot_counts(), 0);
  EXPECT_LE(tasks.ran.most_streams(), 4);
  EXPECT_FALSE(lines.contains("An error occured!"));
  EXPECT_FALSE(lines.contains("There is no enough thread slots to engage!"));
  EXPECT_EQ(scheduler()->get_inserted(), 48);
  EXPECT_EQ(scheduler()->get_completed(), expected_completed);
  EXPECT_EQ(scheduler()->get_aborted(), 48 - expected_completed);
  EXPECT_EQ(static_cast<int>(tasks.ran.order().size()), 48 - chain_seconds_skipped);
  EXPECT_TRUE(lines.contains("Inserted task: 48, completed: " + std::to_string(expected_completed) +
                             ", aborted: " + std::to_string(48 - expected_completed) + "."));
}

TEST_F(qksql_task_scheduler_threads, terminate_ends_the_run_within_a_second_and_counts_what_never_ran_as_aborted) {
  task_options().max_parallel = 3;
  uevent never;
  insert_restore("srv/quick/f-0", 1);
  for (int i = 0; i < 6; ++i) insert_restore("srv/slow" + std::to_string(i) + "/f-0", 1 + i % 2, script{60000});
  insert_restore("srv/held/f-0", 1, script{1, false, false, &never});
  line_capture lines;
  auto run = start_run();
  ASSERT_TRUE(tasks.ran.wait_started("srv/slow0/f-0"));
  const auto asked = std::chrono::steady_clock::now();
  std::thread([this] { scheduler()->terminate(); }).join();  // the supervisor's thread
  ASSERT_EQ(run.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_FALSE(run.get());
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
  EXPECT_TRUE(lines.contains("The task scheduler has not processed all assigned database tasks!"));
  EXPECT_EQ(scheduler()->get_inserted(), 8);
  // The quick task had ended before slow0 could start; the stopped ones and those never started
  // are aborted.
  EXPECT_EQ(scheduler()->get_completed(), 1);
  EXPECT_EQ(scheduler()->get_aborted(), 7);
  EXPECT_EQ(tasks.ran.bad_slot_counts(), 0);
}

TEST_F(qksql_task_scheduler_threads, a_run_stopped_before_it_starts_hands_out_nothing) {
  insert_restore("srv/a/f-0", 1);
  insert_restore("srv/b/f-0", 1);
  scheduler()->terminate();
  EXPECT_FALSE(scheduler()->run());
  EXPECT_TRUE(tasks.ran.order().empty());
  EXPECT_EQ(scheduler()->get_completed(), 0);
  EXPECT_EQ(scheduler()->get_aborted(), 2);
}

TEST_F(qksql_task_scheduler_threads, a_tail_log_backup_waits_for_its_wrapup_summaries) {
  // Through run: every container fails, so none is awaited and the first check passes.
  task_options().logtail = true;
  tasks.scripts["srv/db/f-0"] = script{1, true};
  upath_sql t = sql_target("srv/db/f-0");
  {
    line_capture lines;
    qksql_task_schedulerp backup(new qksql_task_scheduler(&owner, nullptr, tasks));
    // A backup asks the server for the size; without one the database gets one stream.
    ASSERT_TRUE(backup->insert_database_task(message(11), t, qksql_availability_groupp()));
    EXPECT_TRUE(backup->run());
    EXPECT_EQ(backup->get_completed(), 0);
    EXPECT_EQ(backup->get_aborted(), 1);
    EXPECT_TRUE(lines.contains("Status wrapup summary for all tragets was processed."));
  }
  struct row {
    const char* what;
    bool logtail, backup;
    int32_t timeout, stored, awaited;
    bool result;
    const char* line;
  };
  const row rows[] = {
      {"not a tail-log run", false, true, 10, 0, 5, true, "Skipping wait_for_process_status_wrapup_summary()"},
      {"a restore", true, false, 10, 0, 5, true, "Skipping wait_for_process_status_wrapup_summary()"},
      {"all stored", true, true, 10, 5, 5, true, "Status wrapup summary for all tragets was processed."},
      {"time-out 0: no check", true, true, 0, 5, 5, false, "try to increase the status wrapup summary timeout."},
      {"some missing", true, true, 1, 4, 5, false, "try to increase the status wrapup summary timeout."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    task_options().logtail = r.logtail;
    task_options().status_wrapup_summary_timeout = r.timeout;
    owner.summaries = r.stored;
    line_capture lines;
    EXPECT_EQ(scheduler()->wait_for_process_status_wrapup_summary(r.awaited, r.backup), r.result);
    EXPECT_TRUE(lines.contains(r.line));
  }
  // Summaries that arrive during the wait end it.
  task_options().logtail = true;
  task_options().status_wrapup_summary_timeout = 60;
  owner.summaries = 0;
  std::thread arrive([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    owner.summaries = 3;
  });
  EXPECT_TRUE(scheduler()->wait_for_process_status_wrapup_summary(3, true));
  arrive.join();
}

}  // namespace qksql_task_scheduler_tests
