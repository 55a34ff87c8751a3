// The task tree of a work order, three levels of counted tasks:
//   - qksql_database_task_container: the database tasks of one database (server and name) that
//     run one after another, such as the restores of a backup chain or a full backup and the
//     incremental pass after it; the task scheduler queues and orders containers;
//   - the database task: the backup or restore of one database in one step, holding one thread
//     slot per stream;
//   - the data-transfer task: one stream of its database task.
// Every task reports its end to its parent (notifyparent, then the parent's childdone); the
// container moves to its next database task, or ends COMPLETED or FAILED, and its status tells
// the scheduler.
//
// Thread safety: the tree is built on the work-order driver's thread before the pool starts
// (add_subtask and find_subtask take no lock). A task's status is an atomic, written by the thread
// that runs the task and read by the scheduler; a container's next-subtask index likewise. A
// container runs one database task at a time, so its childdone needs no lock; a database task's
// childdone is called by its streams at once and takes the database task's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"

QK_HANDLE(qksql_task_base);
QK_HANDLE(qksql_thread_pool);

enum class task_status : int32_t { IDLE = 0, INCOMPLETED = 1, ACTIVE = 2, COMPLETED = 3, FAILED = 4, END = 5 };

class qksql_task_base : public component {
 public:
  QK_ALLOC_TAG("qksql_task_base")
  // The work a task does, from its work-order message's type.
  enum : int32_t { OP_NONE = 0, OP_BACKUP = 1, OP_RESTORE = 2, OP_VALIDATE = 3 };

  // A copy of the target; num_threads: the thread slots the task needs.
  qksql_task_base(const upath_sql& target, int32_t num_threads);
  ~qksql_task_base() override;
  qksql_task_base(const qksql_task_base&) = delete;
  qksql_task_base& operator=(const qksql_task_base&) = delete;

  // Runs the task on the calling executor thread of the pool.
  virtual void execute(qksql_thread_poolp pool, ustring thread_name) = 0;
  // The thread slots to engage for the task: req_num_threads.
  virtual int32_t get_req_num_threads() const;
  // A subtask reports that it has finished.
  virtual void childdone(qksql_task_basep child) = 0;

  // "IDLE", "INCOMPLETED", "ACTIVE", "COMPLETED", "FAILED", "END", else "UNKNOWN".
  static ustring status_image(int32_t status);
  static ustring status_image(task_status status) { return status_image(static_cast<int32_t>(status)); }
  // The target with "/" between its elements: the name of the task in every log line.
  ustring target_image() const;

  // Makes this task the child's parent and appends the child. A parent receiving its second child
  // while forceincremental is set on a full backup marks itself and its first child
  // force_incremental.
  void add_subtask(const qksql_task_basep& child);
  // The first subtask whose target image equals the key (letter case aside); out is left as it was
  // when none does.
  void find_subtask(const ustring& key, qksql_task_basep& out) const;
  // Reports self (a handle on this task) to the parent's childdone; nothing without a parent.
  void notifyparent(const qksql_task_basep& self);

  task_status get_status() const { return status_.load(std::memory_order_acquire); }
  // Published with release order: what the task wrote before is seen by whoever reads the status.
  void set_status(task_status s) { status_.store(s, std::memory_order_release); }
  int32_t get_operation() const { return operation_; }
  void set_operation(int32_t op) { operation_ = op; }
  const upath_sql& target() const { return target_; }
  upath_sql& target() { return target_; }
  qksql_task_base* get_parent() const { return parent_; }
  const std::vector<qksql_task_basep>& get_subtasks() const { return subtasks_; }
  uint64_t get_bytes_transferred() const { return bytes_transferred_; }
  int32_t get_completed_subtasks() const { return completed_subtasks_; }
  bool get_force_incremental() const { return force_incremental_; }

  // What became of the task's own statement (a database task's BACKUP or RESTORE): whatever its
  // streams did, the server's answer says what the database now holds. Written by the task's
  // thread before its status, read once the task has reported.
  enum class statement_outcome : int32_t { NOT_RUN = 0, SUCCEEDED = 1, FAILED = 2 };
  statement_outcome get_statement_outcome() const { return statement_outcome_.load(std::memory_order_acquire); }
  void set_statement_outcome(statement_outcome outcome, const ustring& failure = ustring(),
                             const stringlist& messages = stringlist()) {
    statement_failure_ = failure;
    statement_messages_ = messages;
    statement_outcome_.store(outcome, std::memory_order_release);
  }
  // The server's messages of a statement that failed; empty otherwise.
  const ustring& get_statement_failure() const { return statement_failure_; }
  // What the server reported of a statement that succeeded (why it left its database restoring,
  // among others); empty otherwise.
  const stringlist& get_statement_messages() const { return statement_messages_; }
  // A stream's sub-work-order number (its wrap-up comes back under it); -1 for other tasks.
  int32_t get_subworkorder_number() const { return subworkorder_number_; }
  void set_subworkorder_number(int32_t number) { subworkorder_number_ = number; }

 protected:
  std::atomic<task_status> status_{task_status::IDLE};
  int32_t operation_ = OP_NONE;
  upath_sql target_;
  int32_t req_num_threads_;
  qksql_task_base* parent_ = nullptr;  // not owned: the parent owns its children
  std::vector<qksql_task_basep> subtasks_;
  uint64_t bytes_transferred_ = 0;
  bool force_incremental_ = false;
  int32_t completed_subtasks_ = 0;
  std::atomic<statement_outcome> statement_outcome_{statement_outcome::NOT_RUN};
  ustring statement_failure_;
  stringlist statement_messages_;
  int32_t subworkorder_number_ = -1;
};

QK_HANDLE(qksql_database_task_container);

class qksql_database_task_container : public qksql_task_base {
 public:
  QK_ALLOC_TAG("qksql_database_task_container")

  // key: the database's server and name ("server/database", the target's escaped image).
  explicit qksql_database_task_container(const ustring& key);
  // The key it was made with.
  const ustring& key() const { return key_; }
  ~qksql_database_task_container() override;

  // A container runs nothing itself: the scheduler hands out its database tasks.
  void execute(qksql_thread_poolp pool, ustring thread_name) override;
  // The slots of the database task to run next.
  int32_t get_req_num_threads() const override;
  // The running database task has ended: on to the next one, or the container ends (FAILED with
  // the first failed task, whose followers never run; COMPLETED after the last).
  void childdone(qksql_task_basep child) override;

  void add_database_subtask(const qksql_task_basep& task);
  // The database task to run next; the caller asks only while one is left (status IDLE or
  // INCOMPLETED). The index moves on when that task reports.
  qksql_task_basep get_next_database_subtask() const;
  // The slots of all its database tasks together.
  int32_t get_total_req_num_threads() const;
  // Also the number of database tasks that have reported.
  int32_t get_next_subtask_index() const { return next_subtask_index_.load(std::memory_order_acquire); }

 private:
  ustring key_;
  std::atomic<int32_t> next_subtask_index_{0};
};
