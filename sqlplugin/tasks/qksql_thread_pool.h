// qksql_thread_pool: the fixed set of worker threads that runs a work order's tasks, with a budget
// of thread slots, one per thread. The task scheduler engages the slots a database task needs (its
// streams) when it queues the task; the database task runs its first stream itself, queues the
// others without engaging more (its slots stand for their threads), and releases its slots when it
// ends. Every release, and every engagement that leaves a slot free, wakes the scheduler so that it
// looks for the next task.
//
// Tasks reach the workers through a hand-off that holds at most one untaken task: a push waits
// until a worker has taken the one before. Once terminated, the hand-off refuses pushes (a task that
// would have waited for a worker that has already ended); a task queued before still runs, and a
// worker that finds it empty ends. A task that throws is failed, reported to its parent and its
// engaged slots are released; the worker goes on.
//
// qksql_task_executor_thread: one worker, named "qksql_t<index>", taking and running tasks until
// the pool is terminated.
//
// Thread safety: the scheduler's thread makes the pool, starts it, engages slots and ends it
// (wait_for_finish); any thread queues tasks and releases slots. The slot count has its own lock,
// under which the scheduler's wakeup is called (it only queues a token).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/threadbase.h"
#include "sqlplugin/tasks/qksql_task.h"

class qksql_task_scheduler;
QK_HANDLE(qksql_task_executor_thread);

class qksql_thread_pool : public countptr {
 public:
  QK_ALLOC_TAG("qksql_thread_pool")

  // No thread is started yet. scheduler: woken on slot changes (not owned).
  qksql_thread_pool(int32_t max_threads, qksql_task_scheduler* scheduler);
  ~qksql_thread_pool() override;
  qksql_thread_pool(const qksql_thread_pool&) = delete;
  qksql_thread_pool& operator=(const qksql_thread_pool&) = delete;

  // Starts max_threads workers; false when one could not be made (those made before run on).
  bool start_threads();
  // Queues the task, engaging its slots first when engage is set. False, queueing nothing, when
  // the slots are not free or the pool is terminated (engaged slots are then given back).
  bool enqueue_task(qksql_task_basep task, bool engage);
  // system: the task restores a system database; then an engagement wakes nobody, so that no
  // other task starts beside it until some task releases its slots.
  bool engage_thread_slots(int32_t count, bool system = false);
  // Always wakes the scheduler; false (the count kept as computed) when more were released than
  // engaged.
  bool disengage_thread_slots(int32_t count);
  int32_t get_available_thread_slots();
  int32_t get_engaged_slots();
  int32_t get_max_threads() const { return max_threads_; }
  // The next task, waiting while there is none; empty with terminated set once the pool is
  // terminated and no task is left.
  qksql_task_basep dequeue_task(bool& terminated);
  // From now on pushes are refused and idle workers end.
  void terminate();
  // terminate, then joins the workers in index order and lets them go.
  void wait_for_finish();

 private:
  // An untaken task and the slots engaged for it, which are given back should it throw.
  struct queued {
    qksql_task_basep task;
    int32_t engaged = 0;
  };
  friend class qksql_task_executor_thread;
  queued take(bool& terminated);
  // Runs one task taken by a worker: what escapes it fails the task (see the header comment).
  void run(const queued& entry, const ustring& thread_name);

  const int32_t max_threads_;
  qksql_task_scheduler* const scheduler_;
  std::mutex slot_lock_;
  int32_t engaged_slots_ = 0;  // guarded by slot_lock_
  std::mutex queue_lock_;
  std::condition_variable queue_has_task_;
  std::condition_variable queue_has_room_;
  std::deque<queued> task_queue_;                     // guarded by queue_lock_, at most one element
  bool terminated_ = false;                           // guarded by queue_lock_
  std::vector<qksql_task_executor_threadp> threads_;  // the scheduler's thread only
};

class qksql_task_executor_thread : public threadbase {
 public:
  QK_ALLOC_TAG("qksql_task_executor_thread")

  // Named "qksql_t<index>" and started at once.
  qksql_task_executor_thread(const qksql_thread_poolp& pool, int32_t index);
  ~qksql_task_executor_thread() override;

  void body() override;
  int32_t get_index() const { return index_; }

 private:
  qksql_thread_poolp pool_;
  int32_t index_;
};
