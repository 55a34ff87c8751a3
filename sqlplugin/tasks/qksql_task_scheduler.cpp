/*
 * Turns the targets of a work order into containers, database tasks and streams, then feeds the
 * database tasks to a thread pool as slots become free. insert_database_task builds the tree and
 * must be done before run, which sorts the containers into the pending queue. From there a
 * container moves to the running queue with its first task and to the finished queue once its
 * status is COMPLETED or FAILED. The run loop sleeps on the wakeup queue between passes. When the
 * pool has finished, the summary is computed from the finished queue.
 */
#include "sqlplugin/tasks/qksql_task_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <new>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/target_marks.h"
#include "sqlplugin/tasks/task_settings.h"
#include "text/functrace.h"

namespace {

// True as soon as the run stage is past RSTAGE_RUNNING; the run loop tests it at the top of each
// pass.
bool stopping() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// A size the server reported, truncated to a whole number of bytes (a value beyond the range
// saturates, one that is no number counts as 0).
int64_t whole_bytes(double size) {
  // NaN fails every comparison, so it has to be caught before the range checks.
  if (std::isnan(size)) return 0;
  // Converting a double outside the int64 range is undefined behaviour. The limit of 9.2e18 lies
  // just below the largest int64, about 9.223e18, so whatever reaches the cast fits.
  if (size >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (size <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(size);
}

// The size of the last full backup ("f-0") among the earlier backups the target's metadata holds;
// 0 when it holds none.
int64_t previous_full_size(const upath_sql& target) {
  xml_messagep database;
  // Without metadata the result is 0, and required_streams then sizes a differential backup by the
  // whole data size.
  if (!target.get_metadata(database) || !database) return 0;
  for (const xml_messagep& child : database->children) {
    // The first child with this name wins, and null children are skipped.
    if (child && child->get_unescaped(ustring("name")) == ustring("f-0"))
      return child->get_unescaped(ustring("size")).toint64();
  }
  return 0;
}

// The stream count before the limit of max-parallel: more than one only past two streams' worth.
int64_t required_streams(const ustring& kind, int64_t data_size, int64_t log_size, int64_t previous_full_size,
                         int32_t min_snapup_mb) {
  // The cast comes before the multiplication so that the product is formed in 64 bits: 4096 MB
  // gives 4294967296 bytes, which an int32 could not hold.
  const int64_t per_stream = static_cast<int64_t>(min_snapup_mb) * 1048576;
  // The log size is the default and stays in force for every kind other than "f" and "d".
  int64_t size = log_size;
  if (kind == ustring("f")) {
    size = data_size;
  } else if (kind == ustring("d")) {
    // The sizes come from outside: a difference past the range saturates.
    if (__builtin_sub_overflow(data_size, previous_full_size, &size))
      size = previous_full_size < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // per_stream is below 2^52, so twice it stays in range.
  if (per_stream <= 0 || size <= 2 * per_stream) return 1;
  // The division rounds down. With 1024 MB per stream, a full backup of 2 GB still gets 1 stream,
  // 2.5 GB gets 2 and 5 GB gets 5. A differential with 10 GB of data and a previous full of 7 GB
  // counts as 3 GB and gets 3; a negative difference has already returned 1.
  return size / per_stream;
}

int32_t clamp_streams(int64_t count, int32_t max_parallel) {
  // std::clamp needs an upper bound no smaller than the lower one, so a max_parallel of 0 or less
  // is treated as 1. A count of 5 with max_parallel 4 becomes 4.
  const int64_t most = std::max<int64_t>(1, max_parallel);
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, most));
}

// The pause between two looks at the wrap-up summaries, cut short by a cancel.
void wrapup_pause() {
  // At least 1 ms, so that the polling loop still pauses when the scaled time comes out as 0.
  const auto ms = static_cast<uint32_t>(std::max<int64_t>(1, qk_scaled_ms(100)));
  if (cancel_event_made())
    cancel_event().wait(ms);
  else
    thread_sleep(ms);
}

}  // namespace

// max_threads_ starts at max-parallel; insert_database_task may raise it for targets that are not
// backups, and run sizes the pool with it.
qksql_task_scheduler::qksql_task_scheduler(driver* assist, ctl_table* table, qksql_task_factory& factory)
    : assist_(assist), table_(table), factory_(factory), max_threads_(task_options().max_parallel) {
  functrace trace("qksql_task_scheduler::qksql_task_scheduler");
}

qksql_task_scheduler::~qksql_task_scheduler() {
  debug::printf("===> %s", "qksql_task_scheduler::~qksql_task_scheduler");
}

// The same calculation as set_required_number_of_streams, but with every input passed in, so it
// needs no server connection and no settings.
int32_t qksql_task_scheduler::stream_count(const ustring& kind, int64_t data_size, int64_t log_size,
                                           int64_t previous_full_size, int32_t min_snapup_mb, int32_t max_parallel) {
  return clamp_streams(required_streams(kind, data_size, log_size, previous_full_size, min_snapup_mb), max_parallel);
}

// Asks the server for the database's data and log sizes and writes the resulting stream count into
// the target. That count later decides how many stream tasks are made.
void qksql_task_scheduler::set_required_number_of_streams(upath_sql& target) {
  functrace trace("qksql_task_scheduler::set_required_number_of_streams");
  const task_settings& o = task_options();
  // Stays at 1 when the size cannot be obtained: the backup then goes ahead with a single stream
  // after a warning.
  int64_t count = 1;
  {
    // The connection lives only in this inner block, so it is closed before the target is filled
    // in.
    sqlconnect connection(o.ntorsqlauth.equals_nocase(ustring("ntauthentication")), target.servername(), o.sqllogin,
                          o.sqlpassword);
    double data = 0;
    double log = 0;
    if (connection.get_database_size(target, &data, &log, true)) {
      const int64_t data_size = whole_bytes(data);
      const int64_t log_size = whole_bytes(log);
      const int64_t per_stream = static_cast<int64_t>(o.min_snapup_size) * 1048576;
      debug::printf("target: %s, current_database_size: %.0lf, current_log_size: %.0lf , min_snapup_size: %.0lf",
                    target.escaped_image_with_key(true).c_str(), static_cast<double>(data_size),
                    static_cast<double>(log_size), static_cast<double>(per_stream));
      const ustring kind = target.key_kind();
      int64_t previous = 0;
      // The earlier full backup matters only for a differential, so the metadata is not searched
      // for other kinds.
      if (kind == ustring("d")) {
        previous = previous_full_size(target);
        debug::printf("previous_full_backup_size: %.0lf, differential_backup_size: %.0lf",
                      static_cast<double>(previous), static_cast<double>(data_size) - static_cast<double>(previous));
      }
      count = required_streams(kind, data_size, log_size, previous, o.min_snapup_size);
    } else {
      output::msg(output::MSG_WARNING, "Unable to obtain size for database: %s", target.escaped_image(true).c_str());
    }
  }
  // The count logged here is the one before max-parallel applies, cut to the int32 range to match
  // the %d format.
  debug::printf("req_num_streams: %d, max_parallel: %d",
                static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max())), o.max_parallel);
  target.num_vd_streams = clamp_streams(count, o.max_parallel);
  target.stream_mark = "stream";
}

// Adds one target to the tree: finds or makes its container, makes the database task, then its
// streams. The target is taken by value, so the stream count set for a backup does not change the
// caller's copy. A false return means that an allocation failed.
bool qksql_task_scheduler::insert_database_task(const ctl_messagep& message, upath_sql target,
                                                const qksql_availability_groupp& group, std::vector<int32_t>* streams) {
  functrace trace("qksql_task_scheduler::insert_database_task");
  // A null message gives type 0, which is not a backup, so the target's own stream count is kept.
  const int32_t type = message ? message->get_type() : 0;
  const bool backup = type == ctl_mtype::snapup;
  if (backup) set_required_number_of_streams(target);
  debug::printf("database_path: %s, backup_info: %s, req_num_streams: %d", target.escaped_image(true).c_str(),
                target.element2().c_str(), target.num_vd_streams);
  // The two keys work at different levels: the parent key groups targets of the same database into
  // one container, while the task key tells its tasks apart.
  const ustring parent_key = target.escaped_image(true);
  const ustring task_key = target.image(ustring("/"));
  debug::printf("parent_key: %s, sql_target_key: %s", parent_key.c_str(), task_key.c_str());

  qksql_database_task_containerp container;
  if (!containers_by_key_.lookup(parent_key, container)) {
    try {
      container = new qksql_database_task_container(parent_key);
    } catch (const std::bad_alloc&) {
      output::msg(output::MSG_ERROR, "Unable to allocate database task container for SQL target:%s!", task_key.c_str());
      return false;
    }
    // Both collections hold the container: the vector keeps insertion order, which breaks ties in
    // the later sort, and the map serves the lookup by key.
    containers_.push_back(container);
    containers_by_key_.set(parent_key, container);
  }

  qksql_task_basep task;
  // find_subtask leaves its output alone when nothing matches, so the handle must start out empty
  // for the test below to work.
  container->find_subtask(task_key, task);
  if (task) {
    // Its streams are in the tree already: made again, the task would have more streams than slots.
    debug::printf("database_task key: %s is in the tree already; its target runs once.", task_key.c_str());
    // A repeated target counts as success, but it adds nothing to inserted_ and no numbers to
    // streams.
    return true;
  }
  task = factory_.make_database_task(table_, message, target, group);
  if (!task) {
    output::msg(output::MSG_ERROR, "Unable to allocate database task object for SQL target:%s!", task_key.c_str());
    return false;
  }
  debug::printf("database_task key: %s", task->target_image().c_str());
  task->set_status(task_status::IDLE);
  // One system database among the tasks marks the whole container, since the sort in
  // initiate_pending_queue looks at the container's target.
  if (target_marks::system_database(task->target())) target_marks::set_system_database(container->target(), true);
  container->add_database_subtask(task);
  ++inserted_;

  // Read from the task's own target, which is what the factory built the task with, and not from
  // the local copy.
  const int32_t count = task->target().num_vd_streams;
  debug::printf("Generating %d sub tasks for a parallel data transfer.", count);
  for (int32_t i = 0; i < count; ++i) {
    // The number is taken before the stream is made, so it is used up and reported in streams even
    // when the stream is left out.
    const int32_t number = assist_->next_subworkorder_number();
    // add_stream_task appends the new stream to the database task, which is why back() is the one
    // that receives the number.
    if (factory_.add_stream_task(table_, *task, i, number) && !task->get_subtasks().empty())
      task->get_subtasks().back()->set_subworkorder_number(number);
    if (streams) streams->push_back(number);
  }
  // Stream counts of restores and validations are not cut to max-parallel, so the pool must grow
  // to the widest of them. With max-parallel 2 and a restore of 6 streams it gets 6 threads; with
  // fewer, that task would never fit the free slots and would wait forever.
  if (!backup) max_threads_ = std::max(max_threads_, count);
  return true;
}

// Prepares the finished tree for running. It must come after the last insert, because the last
// task of each container and the slot totals are only known then.
void qksql_task_scheduler::initiate_pending_queue() {
  functrace trace("qksql_task_scheduler::initiate_pending_queue");
  struct entry {
    qksql_database_task_containerp container;
    bool system;
    int32_t total;
  };
  std::vector<entry> order;
  for (const qksql_database_task_containerp& c : containers_) {
    // get_next_database_task treats any other status in the pending queue as an error and ends the
    // run.
    c->set_status(task_status::IDLE);
    if (!c->get_subtasks().empty()) target_marks::set_last_in_container(c->get_subtasks().back()->target());
    // The sort keys are taken once per container, so the comparison does not add up the slots, and
    // log them, again each time.
    order.push_back(entry{c, target_marks::system_database(c->target()), c->get_total_req_num_threads()});
    debug::printf("Pushed back %s database task to pending database task.", c->target_image().c_str());
  }
  // System databases first, then the containers that need the most slots; equals keep their order.
  std::stable_sort(order.begin(), order.end(), [](const entry& a, const entry& b) {
    if (a.system != b.system) return a.system;
    return !a.system && a.total > b.total;
  });
  pending_queue_.clear();
  for (const entry& e : order) pending_queue_.push_back(e.container);
}

std::vector<qksql_database_task_containerp> qksql_task_scheduler::pending_containers() const {
  return std::vector<qksql_database_task_containerp>(pending_queue_.begin(), pending_queue_.end());
}

// Returns a database task that fits the free slots, with its container already ACTIVE, or an empty
// handle. An empty handle with finished unset means that the caller should wait and ask again.
qksql_task_basep qksql_task_scheduler::get_next_database_task(int32_t free_slots, bool& finished) {
  functrace trace("qksql_task_scheduler::get_next_database_task");
  debug::printf("Looking for a database task in the running queue");
  // Started containers come first, so a chain that is under way gets its next step before a new
  // database is begun. The same pass moves ended containers to the finished queue.
  for (auto it = running_queue_.begin(); it != running_queue_.end();) {
    const qksql_database_task_containerp c = *it;
    const task_status status = c->get_status();
    if (status == task_status::INCOMPLETED) {
      // If the next task does not fit, the container stays INCOMPLETED in this queue and the
      // search goes on with the others.
      if (c->get_req_num_threads() <= free_slots) {
        debug::printf("Obtaining a database task from the running queue");
        qksql_task_basep task = c->get_next_database_subtask();
        // Set before the task is returned and enqueued. If it were set afterwards, it could
        // overwrite the status that childdone writes when the task ends quickly.
        c->set_status(task_status::ACTIVE);
        debug::printf("Task container:%s ===> %s", c->target_image().c_str(),
                      qksql_task_base::status_image(task_status::ACTIVE).c_str());
        return task;
      }
    } else if (status == task_status::ACTIVE) {
      debug::printf("Task container already has a subtask that is being processed!");
    } else if (status == task_status::COMPLETED || status == task_status::FAILED) {
      debug::printf("The database task container [%s] ===> %s. Moving to the finished queue.",
                    c->target_image().c_str(), qksql_task_base::status_image(status).c_str());
      finished_queue_.push_back(c);
      // erase returns the following element, so the loop continues without the increment at its
      // end.
      it = running_queue_.erase(it);
      continue;
    }
    ++it;
  }

  debug::printf("Looking for a database task in the pending queue");
  for (auto it = pending_queue_.begin(); it != pending_queue_.end(); ++it) {
    const qksql_database_task_containerp c = *it;
    if (c->get_status() != task_status::IDLE) {
      output::msg(output::MSG_ERROR, "A task container is expected to be in an idle state at the begin of process!");
      // Ends the run loop without a task, as the queue's state cannot be relied on.
      finished = true;
      return qksql_task_basep();
    }
    // Only the first task's slots count here, not the container's total. A container that does not
    // fit is passed over: with 4 free slots and pending needs of 8 and 3, the second one starts.
    if (c->get_req_num_threads() <= free_slots) {
      debug::printf("Obtaining a database task from the pending queue");
      qksql_task_basep task = c->get_next_database_subtask();
      // The container takes over the operation of its first task; create_process_summary reads it
      // to tell backups from restores.
      c->set_operation(task->get_operation());
      c->set_status(task_status::ACTIVE);
      debug::printf("Task container:%s ===> %s", c->target_image().c_str(),
                    qksql_task_base::status_image(task_status::ACTIVE).c_str());
      debug::printf("Moving the pending database task container [%s] to the running queue.", c->target_image().c_str());
      running_queue_.push_back(c);
      pending_queue_.erase(it);
      return task;
    }
  }

  // Both queues can be empty only after the loop above has moved the last ended container away, so
  // finishing takes one more pass after the last task reports.
  if (pending_queue_.empty() && running_queue_.empty()) {
    output::msg(output::MSG_INFO, "There is no more tasks to process.");
    finished = true;
  }
  return qksql_task_basep();
}

// Runs the whole work order on the calling thread and returns once the pool is done. The result is
// true when the scheduler reached its finished state, not when every task succeeded; failures show
// in the completed and aborted counts.
bool qksql_task_scheduler::run() {
  functrace trace("qksql_task_scheduler::run");
  initiate_pending_queue();
  qksql_thread_poolp pool;
  try {
    // The pool is given this scheduler, so the scheduler must outlive it.
    pool = new qksql_thread_pool(max_threads_, this);
  } catch (const std::bad_alloc&) {
  }
  if (!pool || !pool->start_threads()) {
    RunStage::current().set_exit(EXIT_ABORT, "Unable to allocate worker threads!", false);
    output::msg(output::MSG_ERROR, "Unable to allocate worker threads! Terminating the task scheduler ...");
  }

  while (!finished_) {
    if (stopping() || !pool) break;
    const int32_t free = pool->get_available_thread_slots();
    // With no free slot the queues are left alone, and the loop goes straight to waiting.
    if (free > 0) {
      qksql_task_basep task = get_next_database_task(free, finished_);
      if (task) {
        // A refused task leaves the loop with finished_ still false, so the summary reports that
        // not all tasks were processed.
        if (!pool->enqueue_task(task, true)) break;
        debug::printf("Database task:%s ===> ENQUEUED", task->target_image().c_str());
      } else if (!finished_ && !pending_queue_.empty()) {
        debug::printf("Currently there is no enough free thread slots to process next database task!");
      }
    }
    if (finished_) break;
    // Each pass hands out at most one task and then blocks here until an item arrives or the queue
    // is terminated.
    wait_for_wakeup();
    if (finished_) break;
  }

  output::msg(output::MSG_INFO, "Waiting for worker threads to finish ...");
  // The summary reads statuses and counts that the workers write, so it must wait until they are
  // done.
  if (pool) pool->wait_for_finish();
  output::msg(output::MSG_INFO, "Creating process summary ...");
  create_process_summary();
  output::msg(output::MSG_INFO, "Inserted task: %" PRId64 ", completed: %" PRId64 ", aborted: %" PRId64 ".", inserted_,
              completed_, aborted_);
  pool.clear();
  return finished_;
}

void qksql_task_scheduler::terminate() {
  functrace trace("qksql_task_scheduler::terminate");
  // The status first: the woken run must see that it is being stopped.
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  wakeup_queue_.terminate();
}

// The pushed object carries no information; its arrival alone releases wait_for_wakeup.
void qksql_task_scheduler::wakeup() {
  debug::printf("===> %s", "qksql_task_scheduler::wakeup");
  wakeup_queue_.push(new container);
}

bool qksql_task_scheduler::wait_for_wakeup() {
  functrace trace("qksql_task_scheduler::wait_for_wakeup");
  // A steady clock keeps the measured wait right when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  bool terminated = false;
  wakeup_queue_.wait_pop(terminated);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  debug::printf("Waiting duration: %.1f seconds", waited.count());
  return terminated || stopping();
}

// Sorts out what completed, fills the totals that run prints, and for a finished run waits for the
// wrap-up summaries.
void qksql_task_scheduler::create_process_summary() {
  functrace trace("qksql_task_scheduler::create_process_summary");
  // Containers that ended after the last pass are still in the running queue.
  for (auto it = running_queue_.begin(); it != running_queue_.end();) {
    const task_status status = (*it)->get_status();
    if (status == task_status::COMPLETED || status == task_status::FAILED) {
      finished_queue_.push_back(*it);
      it = running_queue_.erase(it);
    } else {
      ++it;
    }
  }
  // Cleared first, so that completed_ counts only what this call collects.
  completed_tasks_.clear();
  int32_t completed_subtasks = 0;
  for (const qksql_database_task_containerp& c : finished_queue_) {
    // A failed container adds none of its tasks, not even those that ended well before the
    // failure. With one completed container of 3 tasks and one of 2 whose second task failed, 5
    // were inserted, 3 count as completed and 2 as aborted.
    if (c->get_status() != task_status::COMPLETED) continue;
    for (const qksql_task_basep& t : c->get_subtasks()) completed_tasks_.push_back(t);
    debug::printf("create_process_summary - task '%s' completed, number of sub tasks: '%d'.", c->target_image().c_str(),
                  static_cast<int>(c->get_subtasks().size()));
    // This sum was built up in the container's childdone before it became COMPLETED.
    completed_subtasks += c->get_completed_subtasks();
  }
  // Every database task that did not complete counts as aborted, also when the run was stopped
  // before it ran: the work order must not look complete with databases left out.
  completed_ = static_cast<int64_t>(completed_tasks_.size());
  aborted_ = inserted_ - completed_;
  if (finished_) {
    // The front container speaks for the whole work order. With an empty finished queue the run
    // counts as a backup, and the number of subtasks to wait for is then 0.
    const bool is_backup =
        finished_queue_.empty() || finished_queue_.front()->get_operation() == qksql_task_base::OP_BACKUP;
    wait_for_process_status_wrapup_summary(completed_subtasks, is_backup);
  } else {
    output::msg(output::MSG_ERROR, "The task scheduler has not processed all assigned database tasks!");
  }
}

// Polls the driver until it holds at least as many wrap-up summaries as streams completed. Returns
// true when they are there or when no wait is needed, and false when the checks run out.
bool qksql_task_scheduler::wait_for_process_status_wrapup_summary(int32_t completed_subtasks, bool is_backup) {
  functrace trace("qksql_task_scheduler::wait_for_process_status_wrapup_summary");
  const task_settings& o = task_options();
  if (!o.logtail || !is_backup) {
    debug::printf("Skipping wait_for_process_status_wrapup_summary() as it is performed only for Tail log backups.");
    return true;
  }
  debug::printf("wait_for_process_status_wrapup_summary() num_completed_sub_tasks =  '%d'.", completed_subtasks);
  // Ten checks with pauses of 100 ms make about one second per unit of the timeout, so 30 gives
  // 300 checks, or roughly 30 seconds when the pause is not scaled. A timeout of 0 makes no check
  // at all and goes straight to the error.
  const int64_t checks = 10 * static_cast<int64_t>(o.status_wrapup_summary_timeout);
  for (int64_t count = 0; count < checks; ++count) {
    const int32_t stored = assist_->status_wrapup_summary_count();
    debug::printf("status_wrapup_summary_count() =  %d, num_completed_sub_tasks = %d", stored, completed_subtasks);
    // The count is compared before the pause, so summaries that are already stored cost no
    // waiting.
    if (stored >= completed_subtasks) {
      output::msg(output::MSG_INFO, "Status wrapup summary for all tragets was processed.");
      return true;
    }
    wrapup_pause();
    debug::printf("wait_for_process_status_wrapup_summary sleep count = %d", static_cast<int>(count));
  }
  output::msg(output::MSG_ERROR,
              "Processing of status wrapup summary did not complete successfully for all targets, try to increase "
              "the status wrapup summary timeout.");
  return false;
}
