// The thread pool: the slot budget and the wake-ups it sends, the one-place hand-off to the
// workers and its refusal once terminated, the workers' names, their end in index order, a task
// queued before the end still run, and a task that throws failed and reported without losing its
// worker or its slots.
#include "sqlplugin/tasks/qksql_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "tasks_test_support.h"

namespace qksql_thread_pool_tests {

using namespace tasks_test;

// A task that records the thread it ran on, and may wait at a gate or throw.
class probe_task : public qksql_task_base {
 public:
  explicit probe_task(const std::string& text, int32_t threads = 1) : qksql_task_base(sql_target(text), threads) {}
  void execute(qksql_thread_poolp, ustring thread_name) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      ran_on = thread_name.to_std();
    }
    started.set();
    if (gate) gate->wait(0);
    if (throws) throw std::runtime_error("disk on fire");
    set_status(task_status::COMPLETED);
    notifyparent(qksql_task_basep(this));
  }
  void childdone(qksql_task_basep) override {}
  std::string thread() {
    std::lock_guard<std::mutex> hold(lock);
    return ran_on;
  }

  uevent started;
  uevent* gate = nullptr;
  bool throws = false;

 private:
  std::mutex lock;
  std::string ran_on;
};

struct pool_fixture : tasks_fixture {
  driver owner;
  factory tasks;
  qksql_task_schedulerp scheduler{new qksql_task_scheduler(&owner, nullptr, tasks)};  // it counts the wake-ups
};

class qksql_thread_pool_slots : public pool_fixture {};

TEST_F(qksql_thread_pool_slots, engagements_and_releases_and_their_wakeups) {
  qksql_thread_poolp pool(new qksql_thread_pool(4, scheduler.get()));
  line_capture lines;
  EXPECT_TRUE(pool->engage_thread_slots(3));
  EXPECT_EQ(scheduler->wakeups_pending(), 1) << "one slot left free";
  EXPECT_TRUE(pool->engage_thread_slots(1));
  EXPECT_EQ(scheduler->wakeups_pending(), 1) << "none left free";
  EXPECT_FALSE(pool->engage_thread_slots(1));
  EXPECT_TRUE(lines.contains("There is no enough thread slots to engage!"));
  EXPECT_EQ(pool->get_engaged_slots(), 4);
  EXPECT_EQ(pool->get_available_thread_slots(), 0);

  EXPECT_TRUE(pool->disengage_thread_slots(2));
  EXPECT_EQ(scheduler->wakeups_pending(), 2);
  EXPECT_TRUE(pool->disengage_thread_slots(2));
  EXPECT_FALSE(lines.contains("An error occured!"));
  // More released than engaged: reported, and the count stays as computed.
  EXPECT_TRUE(pool->engage_thread_slots(2));
  EXPECT_FALSE(pool->disengage_thread_slots(3));
  EXPECT_TRUE(lines.contains("An error occured!"));
  EXPECT_EQ(pool->get_engaged_slots(), -1);
}

TEST_F(qksql_thread_pool_slots, a_system_database_lets_no_other_task_start_beside_it) {
  qksql_thread_poolp pool(new qksql_thread_pool(4, scheduler.get()));
  EXPECT_TRUE(pool->engage_thread_slots(1, true));
  EXPECT_EQ(scheduler->wakeups_pending(), 0);
  EXPECT_TRUE(pool->disengage_thread_slots(1));
  EXPECT_EQ(scheduler->wakeups_pending(), 1);
}

TEST_F(qksql_thread_pool_slots, a_task_whose_slots_are_not_free_is_not_queued) {
  qksql_thread_poolp pool(new qksql_thread_pool(2, scheduler.get()));
  EXPECT_FALSE(pool->enqueue_task(qksql_task_basep(new probe_task("srv/db/f-0", 3)), true));
  EXPECT_EQ(pool->get_engaged_slots(), 0);
  pool->terminate();
  bool terminated = false;
  EXPECT_TRUE(pool->dequeue_task(terminated).isnull()) << "nothing was queued";
  EXPECT_TRUE(terminated);
}

class qksql_thread_pool_threads : public pool_fixture {};

TEST_F(qksql_thread_pool_threads, the_hand_off_holds_one_task_and_refuses_pushes_once_terminated) {
  qksql_thread_poolp pool(new qksql_thread_pool(2, scheduler.get()));  // no worker takes anything
  qksql_task_basep first(new probe_task("srv/a/f-0"));
  qksql_task_basep second(new probe_task("srv/b/f-0"));
  qksql_task_basep third(new probe_task("srv/c/f-0"));
  ASSERT_TRUE(pool->enqueue_task(first, false));

  // The second push waits for the place the first holds.
  auto pushed = std::async(std::launch::async, [&] { return pool->enqueue_task(second, false); });
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  bool terminated = true;
  EXPECT_EQ(pool->dequeue_task(terminated), first);
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(pushed.get());

  // A push waiting for room when the pool ends is refused; so is every later one, and one that
  // engaged slots gives them back.
  auto waiting = std::async(std::launch::async, [&] { return pool->enqueue_task(third, false); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  line_capture lines;
  pool->terminate();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(lines.contains("The task srv/c/f-0 was not started: the thread pool is shutting down."));
  EXPECT_FALSE(pool->enqueue_task(third, true));
  EXPECT_EQ(pool->get_engaged_slots(), 0);

  // The task queued before the end is still handed out, then the end.
  EXPECT_EQ(pool->dequeue_task(terminated), second);
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(pool->dequeue_task(terminated).isnull());
  EXPECT_TRUE(terminated);
}

TEST_F(qksql_thread_pool_threads, workers_are_named_run_tasks_and_end_in_index_order) {
  qksql_thread_poolp pool(new qksql_thread_pool(3, scheduler.get()));
  ASSERT_TRUE(pool->start_threads());
  uevent gate;
  // Three tasks that each hold a worker: every worker runs one.
  std::vector<qksql_task_basep> held;
  for (const char* db : {"a", "b", "c"}) {
    auto* t = new probe_task(std::string("srv/") + db + "/f-0");
    t->gate = &gate;
    held.emplace_back(t);
    ASSERT_TRUE(pool->enqueue_task(held.back(), false));
  }
  std::vector<std::string> names;
  for (const auto& t : held) {
    auto* p = static_cast<probe_task*>(t.get());
    ASSERT_TRUE(p->started.wait(10000));
    names.push_back(p->thread());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"qksql_t0", "qksql_t1", "qksql_t2"}));

  // Queued while every worker is busy and the pool ends: still run by the first worker free.
  qksql_task_basep late(new probe_task("srv/late/f-0"));
  ASSERT_TRUE(pool->enqueue_task(late, false));
  line_capture lines;
  auto finishing = std::async(std::launch::async, [&] { pool->wait_for_finish(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.set();
  finishing.get();
  EXPECT_EQ(late->get_status(), task_status::COMPLETED);
  std::vector<std::string> joined;
  for (const std::string& l : lines.lines())
    if (l.find("Waiting for thread[") != std::string::npos) joined.push_back(l.substr(l.find("Waiting for thread[")));
  EXPECT_EQ(joined, (std::vector<std::string>{"Waiting for thread[0] to finish", "Waiting for thread[1] to finish",
                                              "Waiting for thread[2] to finish"}));
}

TEST_F(qksql_thread_pool_threads, a_task_that_throws_fails_reports_and_gives_its_slots_back) {
  qksql_thread_poolp pool(new qksql_thread_pool(1, scheduler.get()));
  ASSERT_TRUE(pool->start_threads());
  qksql_database_task_containerp container(new qksql_database_task_container("srv/db"));
  auto* thrower = new probe_task("srv/db/f-0", 1);
  thrower->throws = true;
  qksql_task_basep t(thrower);
  container->add_database_subtask(t);
  line_capture lines;
  ASSERT_TRUE(pool->enqueue_task(t, true));
  // The one worker lives on: it runs the next task too.
  qksql_task_basep next(new probe_task("srv/other/f-0"));
  ASSERT_TRUE(pool->enqueue_task(next, false));
  ASSERT_TRUE(static_cast<probe_task*>(next.get())->started.wait(10000));
  pool->wait_for_finish();
  EXPECT_EQ(t->get_status(), task_status::FAILED);
  EXPECT_EQ(container->get_status(), task_status::FAILED);
  EXPECT_EQ(pool->get_engaged_slots(), 0);
  EXPECT_TRUE(lines.contains("The task srv/db/f-0 failed with an exception: disk on fire"));
  EXPECT_EQ(next->get_status(), task_status::COMPLETED);
}

}  // namespace qksql_thread_pool_tests
