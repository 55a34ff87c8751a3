// qksql_assist: the work-order driver, one thread per accepted work order, and its handle
// qksql_assistp. The supervisor makes one through the driver factory the program installs (a
// backup driver for a snapup, a restore driver for a restore or a validation), starts it, passes
// on cancels, progress and wrap-ups, and, once the driver has posted ctl_assist_exit as its last
// step, derives the work order's exit code from its counters and builds the final summary from its
// summaries.
//
// This base holds what every driver shares with the supervisor (the work order, the counters of
// the final summary, the wrap-up summaries, the creation time of the backup being written and the
// targets whose backup wrap-up arrived) and walks the work order from its start to exit(): parse,
// expansion, the checks of the list and the flags, one sub-work order per target handed to the
// task scheduler, the scheduler's run, the end steps, and ctl_assist_exit. The steps that differ
// between a backup and a restore, and those of the availability group and the user scripts, are
// virtual members: the backup and restore drivers fill them; the base's own are those of a driver
// that has no such step. Every step checks the run stage first: a recorded cancel or failure stops
// the walk at its next step, and the end steps and exit() still run.
//
// Thread safety: the body and the counters' writers run on the driver's thread. The supervisor's
// thread calls terminate, add_backup_wrapup_summary_target, set_snapupcreatetime and the
// availability-group entry points while the body runs, and reads the counters only after the
// driver posted ctl_assist_exit (the queue orders those writes before the reads). The creation
// time, the availability-group mark and the exit mark are atomics; the wrap-up targets are kept
// under a lock, and so are the handles on the task scheduler and the availability group, which
// terminate and the group entry points reach from the supervisor's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "platform/threadbase.h"
#include "sqlplugin/shell/plugin_summary_accum.h"
#include "sqlplugin/shell/script_hooks.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

class ctl_table;
class qksql_config_flags;
class workorder;

QK_HANDLE(qksql_assist);

class qksql_assist : public threadbase, public qksql_task_scheduler::driver {
 public:
  QK_ALLOC_TAG("qksql_assist")

  // Makes the driver of a work order: type is the message's (snapup, restore or validate); the
  // driver is not started. Empty when this program has no driver for the type.
  using factory = std::function<qksql_assistp(int32_t type, ctl_table& table, qksql_config_flags& options,
                                              const ctl_messagep& workorder)>;

  // A database handed to the scheduler: its target and the ids of its streams' sub-work orders,
  // under which their engines' wrap-ups come back.
  struct subworkorder_entry {
    upath_sql target;
    std::vector<widtype> ids;
  };
  // The databases handed to the scheduler, in order.
  using subworkorder_table = std::vector<subworkorder_entry>;
  // Adds the database to the table under its streams' sub-work orders of wid, the numbers its
  // wrap-ups come back under (nothing when the scheduler gave it no stream).
  static void add_streams(subworkorder_table& table, const upath_sql& target, const widtype& wid,
                          const std::vector<int32_t>& streams);

  // The thread is named "qksql_assist" and not started.
  qksql_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  ~qksql_assist() override;

  // The work order from its start to exit() (see the header comment).
  void body() override;

  // ---- Called by the supervisor while the body runs ----
  // Records EXIT_ABORT ("terminated") on the run stage, which stops every later step that checks
  // it, and terminates the task scheduler's run when there is one; a user script running on the
  // driver's thread is told to stop and ended aftercanceldelaysecs later.
  virtual void terminate();
  // Notes a target whose backup wrap-up arrived, once (the texts compared without letter case).
  void add_backup_wrapup_summary_target(const ustring& target);
  // From an engine's workorder_status reply: its progress attribute "snapctime", when there is one.
  void set_snapupcreatetime(const ctl_messagep& reply);
  // The work order's availability group, as the supervisor feeds it: whether there is one, and its
  // entry points for a replica's update_fc_status message, a replica's workorder_status (its
  // sender's address), a replica's status wrap-up summary, and the status sent on to the waiting
  // secondary replicas (an iac_client_status). Without a group each answers false.
  virtual bool has_availability_group() const;
  virtual bool group_update_fc_status(const ctl_messagep& message);
  virtual bool group_update_replica_status(const ustring& sender_ip);
  virtual bool group_save_status_wrapup_summary(const ctl_messagep& message, const ustring& sender_ip);
  virtual bool group_send_status_to_secondary(int32_t status, bool only_waiting);

  // ---- Read by the supervisor ----
  const ctl_messagep& workorder_message() const { return workorder_message_; }
  int64_t snapupcreatetime() const { return snapupcreatetime_.load(std::memory_order_acquire); }
  // The work order runs on an AlwaysOn availability group.
  bool alwayson() const { return alwayson_.load(std::memory_order_acquire); }
  plugin_summary_accum& summaries() { return summaries_; }
  stringlist wrapup_targets() const;
  // Final once the driver has posted ctl_assist_exit: the counters of the final summary and the
  // id of the work order's secure session ticket.
  uint64_t expanded_targets_count() const { return expanded_targets_count_; }
  uint64_t cancelled_or_aborted_targets_count() const { return cancelled_or_aborted_targets_count_; }
  uint64_t snapview_targets_count() const { return snapview_targets_count_; }
  int32_t skip_db_error_count() const { return skip_db_error_count_; }
  int32_t restore_metadata_exitcode() const { return restore_metadata_exitcode_; }
  const ustring& ticket_id() const { return ticket_id_; }
  // The driver has posted its ctl_assist_exit: a ctl_assist_exit before that is not its own.
  bool exited() const { return exited_.load(std::memory_order_acquire); }
  // The five counters as the "final_summary" element a secondary replica sends to the primary's
  // plug-in.
  xml_messagep final_summary() const;
  // What a restore did to one database, as its final summary says it: the database ("server/
  // database"), how its RESTORE completed ("replaced" or "made"; empty when none did), the backup
  // it holds (label, backup key, last LSN; empty when it holds none whole) and, for one left
  // RESTORING, why (empty when that was asked for).
  struct database_outcome {
    ustring name, how, label, backup, lsn, failure;
  };
  // What the work order's final summary adds to the runs' summaries: the databases a backup backed
  // up ("backedup", one "database" element each with its name and level, full, differential or
  // incremental; with the level the work order asked and why where the workflow took another), the
  // databases whose RESTORE completed ("restored", one "database" element each with its name, how,
  // label and backup) and those left in the RESTORING state ("restoring", one "database" element
  // each with its name, the backup it holds and what failed); empty when there are none.
  std::vector<xml_messagep> summary_extra() const;
  // The backup workflow takes a database at another level than the work order asked (a log backup
  // made full): why, for the final summary (the driver's thread).
  void note_level_changed(const upath_sql& target, const ustring& why);
  // A view the store shows although the merge that stored it reported a failure (a restore's
  // tail-log backup): the final summary names it; empty for none.
  const ustring& stored_view() const { return stored_view_; }

  // ---- What the task scheduler asks of its driver (any thread) ----
  int32_t next_subworkorder_number() override;
  int32_t status_wrapup_summary_count() override;

  // ---- Steps of the body, used by the workflows too (the driver's thread) ----
  // The work order's type: 11 snapup, 12 restore, 13 validate (a restore with the option validate);
  // 0 without a work order.
  int32_t get_worktype() const;
  // The position in the list of the target handed out seqnum-th (from 1): a backup takes them from
  // the last to the first, the others in order.
  static int32_t index2target(int32_t worktype, int32_t list_size, int32_t seqnum);
  // The instance part of the server of the redirected restore's destination, or else of the target
  // (empty for a default instance); without instance_only the whole server element.
  ustring retrieve_instance(const upath_sql& target, bool instance_only) const;
  // Appends a database-level copy of each target, from the last to the first, marked as the
  // incremental pass of a full backup; is_valid of the result.
  bool incremental_target_update(target_container& list);
  // Runs the scheduler over the list's targets (made anew when none is held); false once stopped,
  // or when this program installed no task factory.
  bool task_scheduler_process(target_container& list, stringlist& result1, stringlist& result2,
                              subworkorder_table& table);
  // Builds the sub-work order of each target and hands it to the scheduler (see body).
  void create_wo(target_container& list, stringlist& result1, stringlist& result2, subworkorder_table& table);
  // Posts ctl_assist_exit (its key the work order's id) to the supervisor, once in the driver's
  // life, after the run-at-end scripts.
  void exit();

 protected:
  // ---- Work-type steps (the backup and restore drivers) ----
  // The targets of the work order; empty here. The expansions also set ticket_id_.
  virtual upath_sql_list expand_targets(const ctl_messagep& workorder);
  // The restore's preparation before any task is made; false ends the work order at once (exit()
  // only). Nothing to prepare here.
  virtual bool restore_processing(target_container& list);
  // Fill the template (which they may replace or release) with the sub-work order of the target,
  // which they may complete (the scheduler gets it as they leave it); false when the target gets
  // none. The base's release the template and answer false.
  virtual bool create_restore_wo(workorder& order, ctl_messagep& message, upath_sql& target, bool is_pit_recovery,
                                 const ustring& viewnum);
  virtual bool create_snapup_wo(workorder& order, ctl_messagep& message, upath_sql& target, upath_sql_list& skip,
                                stringlist& result1, stringlist& result2, stringlist& exclusions, int32_t seqnum);
  // A request to show a stored backup's metadata, answered: true ends the work order's steps.
  virtual bool set_metadata_container(bool is_snapup);
  // The validation of a stored backup; false fails the work order. No verification here.
  virtual bool validate_backup(const ctl_messagep& message, target_container& list);
  virtual void cumulative_backup_begin();
  // The restore's online-recovery pass after the first scheduler run: may release scheduler_ and
  // switch the list's online_recovery on for a second run.
  virtual void online_recovery(target_container& list);
  // The backup's merge step, the first end step; it sets snapview_targets_count_.
  virtual void create_snapview(bool is_snapup, stringlist& result1, stringlist& result2);

  // ---- Availability group (qksql_assist_group.cpp) ----
  // Whether the host the work order names is an availability group (its listener), and the group
  // object when it is; false when the group could not be made.
  virtual bool init_alwayson();
  // Points the targets at the group's chosen replica (a backup may hand itself to a secondary
  // replica: false then, as when the choice fails), or, in a sub-work order on a secondary
  // replica, makes the group and runs the backup or recovery exchange with the primary; false
  // ends the work order's steps.
  virtual bool set_avgroup(target_container& list);
  // A restore on a group: the replicas wait for each other's recovery.
  virtual void replica_recovery_waits();
  // After each run of the task scheduler, however it ended: what its tasks did (a backup keeps the
  // level of each database it backed up; the restore keeps the outcome of each statement).
  virtual void tasks_ran(const qksql_task_schedulerp& ran);
  // The last step of every work order, however it ends (done, failed, refused, cancelled), before
  // exit(): the restore names what it did to each database. Nothing here.
  virtual void end_of_work_order();
  // A secondary replica tells the primary that its long backup is still in progress (every 30th
  // target), and sends it the final summary.
  virtual void send_in_progress_to_primary_replica();
  virtual void send_final_summary_to_primary_replica(const xml_messagep& summary);
  // The group held, or empty; any thread.
  qksql_availability_groupp group() const;
  void set_group(const qksql_availability_groupp& group);

  // ---- User scripts: the work order's hooks, run by the scripts the options name ----
  virtual void run_before_instance(const ctl_messagep& workorder, const target_container& list, int32_t seqnum);
  virtual void run_after_instance(const ctl_messagep& workorder, const target_container& list, int32_t seqnum);
  virtual void run_at_end_for_each_database(const ctl_messagep& workorder, const std::vector<widtype>& ids,
                                            const upath_sql& target);
  virtual void run_at_end(const ctl_messagep& workorder);
  // The hooks over this work order's options, type, redirected target and wrap-ups.
  qksql_script_hooks script_hooks() const;

  // The scheduler held, or empty; online_recovery releases it with release_scheduler.
  qksql_task_schedulerp scheduler() const;
  // The scheduler held, made first when there is none (empty, with an Error, without a task
  // factory).
  qksql_task_schedulerp held_scheduler();
  void release_scheduler();

  ctl_table* const table_;
  qksql_config_flags* const options_;
  const ctl_messagep workorder_message_;
  plugin_summary_accum summaries_;
  std::atomic<int64_t> snapupcreatetime_{0};
  std::atomic<bool> alwayson_{false};
  ustring ticket_id_;
  uint64_t expanded_targets_count_ = 0;
  uint64_t cancelled_or_aborted_targets_count_ = 0;
  uint64_t snapview_targets_count_ = 0;
  int32_t restore_metadata_exitcode_ = -1;  // -1: no metadata-only request ran
  int32_t skip_db_error_count_ = 0;
  // What the restore did to its databases, for the final summary: those whose RESTORE completed,
  // and those it left RESTORING (each named once).
  std::vector<database_outcome> restored_;
  std::vector<database_outcome> left_restoring_;
  ustring stored_view_;
  void note_left_restoring(const database_outcome& outcome);
  // What a backup did to its databases, for the final summary: each database whose backup
  // completed with its level, and why a level differs from the one asked (the driver's thread).
  struct database_level {
    ustring name, level, why;
  };
  std::vector<database_level> backed_up_;
  std::vector<database_level> level_changes_;
  // Written on the driver's thread under group_lock_ (set_group); read there directly, elsewhere
  // through group().
  qksql_availability_groupp availability_group_;
  // Targets the availability-group and restore steps share; the driver itself never fills it.
  target_container member_targets_;
  ctl_messagep taillog_message_;  // the restore's tail-log backup, empty otherwise
  // Taken out of the work order by parse_workorder.
  stringlist target_list_;
  stringlist exclude_list_;
  stringlist include_list_;
  upath_sql redirect_target_;  // the destination of a restore to another server or instance
  bool cumulative_ = false;
  bool incremental_after_full_ = false;
  bool redirected_restore_ = false;
  bool tail_log_backup_ = false;
  // The validation's engine found the backup unreadable: no target of the work order is done.
  bool validation_failed_ = false;

 private:
  // Steps of the body. run_steps: the steps up to the end steps; false when the end steps are left
  // out too (a restore that could not be prepared).
  bool run_steps(bool& is_snapup, stringlist& result1, stringlist& result2, subworkorder_table& table);
  bool parse_workorder();
  void set_global_var(bool is_snapup);
  void end_steps(bool is_snapup, stringlist& result1, stringlist& result2, const subworkorder_table& table);

  mutable std::mutex group_lock_;
  mutable std::mutex scheduler_lock_;
  qksql_task_schedulerp scheduler_;  // guarded by scheduler_lock_
  std::atomic<int32_t> subworkorders_{0};
  mutable std::mutex wrapup_lock_;
  stringlist wrapup_targets_;
  std::atomic<bool> exited_{false};
  // Set by terminate (the work order's cancel); the user scripts watch it.
  std::atomic<bool> terminated_{false};
};
