// qksql_task_scheduler: runs the database tasks of one work order in parallel. The work-order
// driver inserts one database task per target (insert_database_task), runs the scheduler once
// (run), and reads its counts and its completed tasks afterwards.
//
// The tree it builds: one container per database (server and name) holding that database's tasks
// in insertion order, each holding one data-transfer task per stream. A backed-up database gets
// one stream per min-snapup-size megabytes of what it backs up, at most max-parallel. run hands
// out one database task at a time per container to a pool of max-parallel threads (more for a
// restore whose backup has more streams) while its slots are free, the containers that need the
// most slots first, and sleeps on its wake-up queue between passes: the pool posts a token on
// every release of slots and every engagement that leaves some free.
//
// Thread safety: the tree, the queues and the counts belong to the driver's thread (insertion,
// run, the summary and later readers). wakeup is called by the pool on any thread; terminate by
// the supervisor's thread. Container states are written by the executor threads and read here as
// atomics; the scheduler acts only on the states that say no task of the container is running.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "base/tassoc.h"
#include "ctl/ctl_message.h"
#include "platform/waitqueue.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_factory.h"
#include "sqlplugin/tasks/qksql_thread_pool.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class ctl_table;
QK_HANDLE(qksql_task_scheduler);

class qksql_task_scheduler : public countptr {
 public:
  QK_ALLOC_TAG("qksql_task_scheduler")

  // What the scheduler needs of the work-order driver that owns it.
  class driver {
   public:
    virtual ~driver() = default;
    // Counts one more sub-work order of the work order and answers its number (1 for the first).
    virtual int32_t next_subworkorder_number() = 0;
    // The number of engine status wrap-up summaries stored for the work order so far (any thread
    // stores them; the scheduler reads the count).
    virtual int32_t status_wrapup_summary_count() = 0;
  };

  // assist and table are not owned; factory makes the database and data-transfer tasks and must
  // outlive the scheduler.
  qksql_task_scheduler(driver* assist, ctl_table* table, qksql_task_factory& factory);
  ~qksql_task_scheduler() override;
  qksql_task_scheduler(const qksql_task_scheduler&) = delete;
  qksql_task_scheduler& operator=(const qksql_task_scheduler&) = delete;

  // Adds the target's database task, and one data-transfer task per stream, to the tree (a backup's
  // streams sized first). False only when the database task cannot be allocated. The same target
  // inserted twice runs once. streams, when given, receives the sub-work-order numbers of the new
  // stream tasks in stream order (their engines' wrap-ups come back under them); nothing for a
  // target already in the tree.
  bool insert_database_task(const ctl_messagep& message, upath_sql target, const qksql_availability_groupp& group,
                            std::vector<int32_t>* streams = nullptr);
  // A backup target's stream count from its database's size, and the stream prefix "stream".
  static void set_required_number_of_streams(upath_sql& target);
  // The stream count of a backup of kind "f" (the data decides), "d" (the data less the last full
  // backup) or another kind (the log), sizes in bytes: one stream per min_snapup_mb megabytes once
  // there is more than two streams' worth, 1 otherwise, at most max_parallel and at least 1.
  static int32_t stream_count(const ustring& kind, int64_t data_size, int64_t log_size, int64_t previous_full_size,
                              int32_t min_snapup_mb, int32_t max_parallel);

  // Runs every inserted task; true when nothing was left to hand out (false after a cancel).
  bool run();
  // Cancels the run: records EXIT_ABORT ("terminated") and wakes run at once. Any thread.
  void terminate();
  // Posts a wake-up token; never blocks. Any thread.
  void wakeup();
  // Waits for a token without limit; true when the run is being stopped.
  bool wait_for_wakeup();

  // ---- Steps of run.
  void initiate_pending_queue();
  // The next database task that fits the free slots, or empty; sets finished when nothing is left.
  qksql_task_basep get_next_database_task(int32_t free_slots, bool& finished);
  void create_process_summary();
  // Waits (tail-log backups only) until the driver has stored a wrap-up summary for each of the
  // completed data-transfer tasks, at most status-wrapup-summary-timeout seconds.
  bool wait_for_process_status_wrapup_summary(int32_t completed_subtasks, bool is_backup);

  // ---- The metadata step of a merged backup, after run (qksql_task_scheduler_metadata.cpp).
  // How a database is recorded in the metadata document: its entry written from the server's
  // history (fresh: a new document), time_text receiving the backup's time; false when it could
  // not be. The step's own is qksql_metadata::update_target with the process's SQL settings.
  using metadata_updater =
      std::function<bool(qksql_metadata& metadata, bool fresh, upath_sql& target, int32_t& skip_db_error_count,
                         ustring& time_text, bool forced_incremental)>;
  // Records each completed database task's target that the merged backup covers in the metadata
  // document and shows it in the three browse views, then writes the view files into folder (the
  // merge's own) in place of the folder's old ones, and names each file written in view_files as
  // "<file name>=<path>", in the order the merge names them (redirect, plug-in, file list; a view
  // without a listing has no file). merge: the driver's document is extended (false: a new one,
  // whose log backups are renumbered "i-1"); forced_incremental: a full backup followed by a
  // forced incremental pass; full_only: the pass over the full backups alone. The skip counter
  // rises for each shown database whose task skipped log truncation. False, writing no file, when
  // no task completed or no target was shown; false too when a view file could not be written
  // (its Error names it): a backup without it is not to be stored.
  bool generate_sql_metadata(bool merge, int32_t& skip_db_error_count, qksql_metadata& metadata,
                             bool forced_incremental, bool full_only, const ustring& folder, stringlist& view_files);
  static bool generate_sql_metadata(const std::vector<qksql_task_basep>& completed, bool merge,
                                    int32_t& skip_db_error_count, qksql_metadata& metadata, bool forced_incremental,
                                    bool full_only, const ustring& folder, stringlist& view_files,
                                    const metadata_updater& update);

  // ---- Read by the driver and the metadata step.
  int64_t get_inserted() const { return inserted_; }
  int64_t get_completed() const { return completed_; }
  int64_t get_aborted() const { return aborted_; }
  int32_t get_max_threads() const { return max_threads_; }
  std::vector<qksql_task_basep> get_completed_tasks() const { return completed_tasks_; }
  const std::vector<qksql_database_task_containerp>& get_containers() const { return containers_; }
  // The containers in the order run will look at them (after initiate_pending_queue).
  std::vector<qksql_database_task_containerp> pending_containers() const;
  // Tokens posted and not yet taken.
  int32_t wakeups_pending() const { return wakeup_queue_.size(); }

 private:
  driver* const assist_;
  ctl_table* const table_;
  qksql_task_factory& factory_;
  std::vector<qksql_database_task_containerp> containers_;
  // The containers by key (letter case aside), so a work order of many databases inserts each in
  // constant time.
  tassoc<ustring, qksql_database_task_containerp> containers_by_key_{1024, false};
  std::list<qksql_database_task_containerp> pending_queue_;
  std::list<qksql_database_task_containerp> running_queue_;
  std::list<qksql_database_task_containerp> finished_queue_;
  std::vector<qksql_task_basep> completed_tasks_;
  int32_t max_threads_;
  int64_t inserted_ = 0;
  int64_t completed_ = 0;
  int64_t aborted_ = 0;
  waitqueue wakeup_queue_{1, 0};
  bool finished_ = false;
};
