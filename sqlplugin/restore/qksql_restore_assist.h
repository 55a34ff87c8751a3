// qksql_restore_assist: the work-order driver of a restore or validate work order. It fills the
// restore steps of the driver's walk (qksql_assist): the expansion of the work order against the
// stored backup's metadata into ordered restore targets with their dependency chains, the restore
// pipeline of checks (system databases, points in time and marks, database states, locations, new
// paths, the tail-log backup, restore to files), one restore sub-work order per target, online
// recovery after the restores, and the validation of a stored backup.
//
// The steps run on the driver's thread, in the order of qksql_assist::body. The class adds no
// state the supervisor's thread reads.
#pragma once

#include <cstdint>
#include <vector>

#include "ctl/ctl_message.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class ctl_table;
class qksql_config_flags;
class workorder;

class qksql_restore_assist : public qksql_workflow_assist {
 public:
  QK_ALLOC_TAG("qksql_restore_assist")

  // The thread is not started.
  qksql_restore_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  // Waits for the body: the thread must not outlive the restore steps it runs.
  ~qksql_restore_assist() override;

  // ---- System database ordering ----
  // The "before" relation of the restore order, for a stable sort: system databases first, by
  // server, master, msdb and model ahead of the other system databases; then the user databases by
  // escaped image; the backups of one database by key number. Names compare without case.
  static bool upath_sort_for_restore(const upath_sql& a, const upath_sql& b);
  // The same for two system-database targets.
  static bool cmp_sys_db(const upath_sql& a, const upath_sql& b);
  // Gives the system-database mark of the task machinery (single-user restore, the SQL services
  // handled, the target run alone) to the targets of master, and takes it from every other.
  static void set_system_database_marks(upath_sql_list& targets);
  // False (an Error) when the options forbid this system-database restore; handling the SQL
  // services without restoring system databases only warns.
  virtual bool is_sysdb_selection_valid(const target_container& targets) const;

  // ---- Restore dependency chain ----
  // The stored backup's metadata is of the old layout (version below 1): its contents come from
  // the browse tree, its dependencies from the backups listed there.
  bool old_layout() const;
  // Appends one target per stored backup of the browse tree's instances and databases that the
  // path selects (an empty path selects all, a server its databases); system databases only with
  // restoresystem; nothing for a validation.
  void add_targets(const std::vector<xml_messagep>& instances, const upath_sql& path, bool restoresystem,
                   upath_sql_list& out);
  // The backups to restore before the target (old layout: every earlier backup of its database;
  // none for a full backup or in the new layout), and the target's database recorded in
  // log_tail_targets_. False (Error 7432) when the stored backup lacks the target's instance or
  // database.
  bool get_restore_depends(const upath_sql& target, const std::vector<xml_messagep>& instances, upath_sql_list& out);

  // The databases of the restore, one keyless entry each, as the expansion met them: the list the
  // restore's checks narrow and its sub-work orders are given against.
  const target_container& log_tail_targets() const { return log_tail_targets_; }

  // ---- The checks the restore pipeline runs, each a step of its own (restore_checks_pending.cpp
  // holds them until those steps land: each passes with a debug line) ----
  virtual bool validate_new_path(target_container& restore_targets);
  virtual bool check_redirected_restore_target(bool& redirected);
  virtual bool check_alternate_location();
  virtual bool check_standby_file_location(const upath_sql_list& targets);
  virtual bool file_weed_targets(target_container& restore_targets, bool redirected);
  virtual bool online_weed_targets(target_container& restore_targets);
  virtual bool verify_pit(target_container& restore_targets);
  virtual bool verify_mark(target_container& restore_targets);
  virtual bool database_status();
  virtual bool pit_weed_targets(const target_container& databases, target_container& restore_targets);

 protected:
  target_container log_tail_targets_;

  // ---- Restore pipeline and restore sub-work order ----
  // The checks of a restore or validate work order before any restore task runs, in their fixed
  // order (a validation passes at once): new paths, the system-database selection, the redirected,
  // alternate and standby locations, the run-at-start scripts, the restore to files (which ends
  // the work order), the file and online weeding, the point in time or mark, the database states,
  // the tail-log backup, the point-in-time weeding, and the secondary replicas' recovery. False
  // ends the work order; a message was written unless it was cancelled or restored to files.
  bool restore_processing(target_container& list) override;
  // The sub-work order of one restore target: false (no sub-work order) for a database that the
  // point-in-time or tail-log steps dropped from log_tail_targets_.
  bool create_restore_wo(workorder& order, ctl_messagep& message, upath_sql& target, bool is_pit_recovery,
                         const ustring& viewnum) override;
  // The work order's run-at-start scripts (a restore's only).
  virtual void run_at_start(const ctl_messagep& workorder);
  // The availability group's recovery of the restore targets on the secondary replicas, and the
  // restore-started (or, after a tail-log backup, restore-completed) status sent to them with the
  // label number; false when there is no group or it failed.
  virtual bool group_recovery(const target_container& list);
  virtual bool group_send_start_restore(const ustring& labelnum);
  // On a secondary replica, the label number decoded from the primary's message; empty elsewhere.
  virtual ustring group_decoded_labelnum() const;

  // ---- Tail-log backup ----
  // Backs up the log tail of every database of source (keyless entries) as a new log backup of
  // its last full backup's chain, on a scheduler of its own, merges the new backups into a view
  // and points restore_list at it where a database needs the tail restored (see
  // tail_log_backup.cpp). online: the pass of online recovery after the restores. False when the
  // work order was cancelled, the availability group's preparation failed, or a tail-log task was
  // aborted (the completed ones are merged and reported first).
  virtual bool log_tail_backup(target_container& source, target_container& restore_list, bool online);
  // What the tail-log backup asks of the backup side, one database at a time; tests replace them.
  // The prerequisites of one database's tail-log backup (the stored backup's metadata version, its
  // last full backup, the log chain, the chain's content, no restore since): false with the
  // reason; last_full and chain filled on success.
  virtual bool tail_log_prerequisites(const upath_sql& entry, bool online, ustring& last_full, upath_sql_list& chain,
                                      ustring& reason);
  // The label number of the database's last full backup; empty when it cannot be found.
  virtual ustring tail_log_last_full(const upath_sql& entry);
  // Marks the sub-work order as a partial backup of the cumulative backup; false when it did not.
  virtual bool tail_log_cumulative_update(workorder& order);
  // Merges the tail-log backups with the chains they continue into a new view: its entry count,
  // 0 when the merge failed.
  virtual uint64_t tail_log_merge(const stringlist& chain_refs, bool online);

  // ---- Restore to files ----
  // Has the engine write the backup streams of the first expanded_targets_count_ restore targets
  // as files below the folder the option target names (under the start folder when it is
  // relative and the work order came without a session ticket), and waits for it: true when the
  // engine ended well.
  virtual bool redirect_to_file(const std::vector<upath_sql>& restore_targets);

 private:
  // Enters the target's database in log_tail_targets_ once; the entry of a database whose latest
  // backup (the last of backups) is restored takes that target's files.
  void record_log_tail_target(const upath_sql& target, int32_t backups);
};
