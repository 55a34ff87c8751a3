/*
 * Runs queued tasks on worker threads, keeping two pieces of state apart: the slot count under
 * slot_lock_, and the hand-off queue with its end flag under queue_lock_. A push first engages
 * slots, then waits for the queue's place; a worker loops between take and run. No code here holds
 * both locks at once, and neither is held while a task executes. Slots are released here only for
 * a refused push or a task that threw; otherwise that is left to the tasks. The pool has to be
 * ended through wait_for_finish, which breaks the ownership cycle between pool and workers.
 */
#include "sqlplugin/tasks/qksql_thread_pool.h"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "sqlplugin/tasks/target_marks.h"
#include "text/functrace.h"

namespace {

ustring executor_name(int32_t index) { return ustring("qksql_t") + ustring(std::to_string(index)); }

}  // namespace

qksql_thread_pool::qksql_thread_pool(int32_t max_threads, qksql_task_scheduler* scheduler)
    : max_threads_(max_threads), scheduler_(scheduler) {
  functrace trace("qksql_thread_pool::qksql_thread_pool");
  threads_.reserve(1);
}

qksql_thread_pool::~qksql_thread_pool() { debug::printf("===> %s", "qksql_thread_pool::~qksql_thread_pool"); }

bool qksql_thread_pool::start_threads() {
  functrace trace("qksql_thread_pool::start_threads");
  output::msg(output::MSG_INFO, "Creating a thread pool with %d worker threads.", max_threads_);
  for (int32_t i = 0; i < max_threads_; ++i) {
    try {
      // The handle made from this requires that the pool is already owned by a counted handle. The
      // worker starts inside its constructor, so it may be taking tasks before the next one is
      // made.
      threads_.push_back(qksql_task_executor_threadp(new qksql_task_executor_thread(qksql_thread_poolp(this), i)));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

bool qksql_thread_pool::enqueue_task(qksql_task_basep task, bool engage) {
  functrace trace("qksql_thread_pool::enqueue_task");
  int32_t engaged = 0;
  if (engage) {
    // A task without its slots would run beside tasks that hold them all, and give back slots it
    // never had: it is not queued.
    if (!engage_thread_slots(task->get_req_num_threads(), target_marks::system_database(task->target()))) return false;
    engaged = task->get_req_num_threads();
  }
  {
    std::unique_lock<std::mutex> hold(queue_lock_);
    // Waiting for an empty queue is what limits it to one element. The end flag is part of the
    // condition because, with no worker left to take the element, a pusher would otherwise sleep
    // on.
    queue_has_room_.wait(hold, [&] { return task_queue_.empty() || terminated_; });
    // The flag is tested again since the wait also ends when the queue is empty and the pool
    // terminated, and that push must be refused too.
    if (!terminated_) {
      task_queue_.push_back(queued{task, engaged});
      queue_has_task_.notify_one();
      return true;
    }
  }
  // Every worker may have ended already: the task would wait for ever.
  output::msg(output::MSG_ERROR, "The task %s was not started: the thread pool is shutting down.",
              task->target_image().c_str());
  // The inner block has released queue_lock_ by now, so slot_lock_ is not taken under it. The test
  // for 0 avoids a pointless wakeup, as a release wakes the scheduler whatever its count.
  if (engaged > 0) disengage_thread_slots(engaged);
  return false;
}

bool qksql_thread_pool::engage_thread_slots(int32_t count, bool system) {
  functrace trace("qksql_thread_pool::engage_thread_slots");
  std::lock_guard<std::mutex> hold(slot_lock_);
  const int32_t free = max_threads_ - engaged_slots_;
  // Asking for exactly what is free succeeds: with 4 threads and 3 engaged, 1 is granted and 2 are
  // refused. A refusal changes nothing and does not wait.
  if (free < count) {
    output::msg(output::MSG_ERROR, "There is no enough thread slots to engage!");
    return false;
  }
  engaged_slots_ += count;
  // With 4 threads and none engaged, taking 3 leaves 1 and wakes the scheduler; taking the last
  // one leaves 0 and does not.
  if (free - count > 0 && !system && scheduler_) scheduler_->wakeup();
  return true;
}

bool qksql_thread_pool::disengage_thread_slots(int32_t count) {
  functrace trace("qksql_thread_pool::disengage_thread_slots");
  std::lock_guard<std::mutex> hold(slot_lock_);
  engaged_slots_ -= count;
  // The wakeup comes before the check, so it is sent even when the count goes wrong: releasing 3
  // of 2 engaged leaves -1, wakes the scheduler and then returns false.
  if (scheduler_) scheduler_->wakeup();
  if (engaged_slots_ < 0) {
    output::msg(output::MSG_ERROR, "An error occured!");
    return false;
  }
  return true;
}

int32_t qksql_thread_pool::get_available_thread_slots() {
  debug::printf("===> %s", "qksql_thread_pool::get_available_thread_slots");
  std::lock_guard<std::mutex> hold(slot_lock_);
  return max_threads_ - engaged_slots_;
}

int32_t qksql_thread_pool::get_engaged_slots() {
  std::lock_guard<std::mutex> hold(slot_lock_);
  return engaged_slots_;
}

qksql_thread_pool::queued qksql_thread_pool::take(bool& terminated) {
  std::unique_lock<std::mutex> hold(queue_lock_);
  queue_has_task_.wait(hold, [&] { return !task_queue_.empty() || terminated_; });
  terminated = false;
  // Emptiness is tested, not the end flag, so a task queued before the end is still handed out,
  // with terminated false. Only the call after it reports the end.
  if (task_queue_.empty()) {
    terminated = true;
    return queued();
  }
  queued entry = std::move(task_queue_.front());
  task_queue_.pop_front();
  // The place is free again, so one waiting pusher is enough to wake.
  queue_has_room_.notify_one();
  return entry;
}

qksql_task_basep qksql_thread_pool::dequeue_task(bool& terminated) {
  functrace trace("qksql_thread_pool::dequeue_task");
  // The engaged count is dropped here. Workers call take directly, because run needs that count
  // when a task throws.
  return take(terminated).task;
}

void qksql_thread_pool::terminate() {
  functrace trace("qksql_thread_pool::terminate");
  std::lock_guard<std::mutex> hold(queue_lock_);
  // The flag changes under the lock so that a waiter cannot test it, miss the change and then
  // sleep through the notification. Both conditions wake all waiters, as each of them has to see
  // the end. A repeated call does no harm.
  terminated_ = true;
  queue_has_task_.notify_all();
  queue_has_room_.notify_all();
}

void qksql_thread_pool::wait_for_finish() {
  functrace trace("qksql_thread_pool::wait_for_finish");
  // This must precede the joins: an idle worker sleeps in take until the flag is set, and joining
  // it would never return.
  terminate();
  for (size_t i = 0; i < threads_.size(); ++i) {
    debug::printf("Waiting for thread[%d] to finish", static_cast<int>(i));
    threads_[i]->join();
  }
  // The workers hold the pool, the pool holds the workers: the joined workers go now.
  threads_.clear();
}

void qksql_thread_pool::run(const queued& entry, const ustring& thread_name) {
  const qksql_task_basep& task = entry.task;
  std::string cause;
  try {
    task->execute(qksql_thread_poolp(this), thread_name);
    // A task that returns normally has reported its own end, so neither its status nor its slots
    // are touched.
    return;
  } catch (abi::__forced_unwind&) {
    // With glibc, cancelling a thread unwinds its stack with this exception, and swallowing it
    // aborts the process. It therefore has to be caught ahead of the catch-all and passed on.
    throw;
  } catch (const uexception& e) {
    cause = e.describe();
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown exception";
  }
  // The task cannot have reported its end: its parent would wait for ever, and its slots would
  // never come back.
  output::msg(output::MSG_ERROR, "The task %s failed with an exception: %s", task->target_image().c_str(),
              cause.c_str());
  // The status is set before the report, because the parent reads it from the task.
  task->set_status(task_status::FAILED);
  task->notifyparent(task);
  // The count is 0 for a task queued without engaging, such as a further stream, whose slots
  // belong to its database task and must not be released twice.
  if (entry.engaged > 0) disengage_thread_slots(entry.engaged);
}

qksql_task_executor_thread::qksql_task_executor_thread(const qksql_thread_poolp& pool, int32_t index)
    : threadbase(executor_name(index)), pool_(pool), index_(index) {
  // Starting comes last, when pool_ and index_ are set, because body may run at once on the new
  // thread and uses pool_.
  start();
}

// The thread uses pool_, so it must have ended before the members are destroyed.
qksql_task_executor_thread::~qksql_task_executor_thread() { join(); }

void qksql_task_executor_thread::body() {
  bool terminated = false;
  while (!terminated) {
    // The entry lives for one pass only, so the worker lets go of its task before it waits for the
    // next.
    qksql_thread_pool::queued entry = pool_->take(terminated);
    // An empty entry comes with terminated set, so continue goes to the loop condition and ends
    // the worker.
    if (!entry.task) continue;
    debug::printf("Task:%s ===> DEQUEUED", entry.task->target_image().c_str());
    pool_->run(entry, getname());
  }
}
