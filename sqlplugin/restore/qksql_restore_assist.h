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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ctl/ctl_message.h"
#include "path/upath.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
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

  // ---- Restore target expansion ----
  // The targets of a sorted restore list whose restore a later differential makes unnecessary
  // left out: of each database the first backup, then everything from its last differential on.
  static upath_sql_list optimize_differential_restore(const upath_sql_list& sorted);
  // The same with the differential each database's restore starts from chosen by start_of: given
  // the database's backups in restore order (the first its full backup), the position of that
  // differential among them; 0 for none, and every backup of the database is kept.
  static upath_sql_list optimize_differential_restore(const upath_sql_list& sorted,
                                                      const std::function<size_t(const upath_sql_list&)>& start_of);

  // The databases of the restore, one keyless entry each, as the expansion met them: the list the
  // restore's checks narrow and its sub-work orders are given against.
  const target_container& log_tail_targets() const { return log_tail_targets_; }

  // ---- Restore checks: points in time, marks, database states, locations and new paths ----
  // Each runs on the driver's thread as a step of the restore pipeline (virtual: the pipeline's
  // tests replace them). A check that drops a database writes one Error naming it, adds 1 to
  // skip_db_error_count and goes on with the others; it answers false only when it stops the
  // restore (a bad option, nothing left). The database-level list they filter is
  // log_tail_targets_.
  //
  // A "yyyy-mm-ddThh:mm:ss" text as seconds since 1970 (the calendar time taken as UTC, minus the
  // daylight bias), when it is a valid date-time before the current local time.
  bool Time2Seconds(const ustring& text, int64_t& seconds);
  // Keeps the databases whose point in time (pitormarkstr) the selected backups reach, or that the
  // tail-log backup can reach (tail_log_restore set on them); false for a bad time or none left.
  virtual bool verify_pit(target_container& restore_targets);
  // The mark (pitormarkstr, after aftertime when set) in the selected backups or, through the
  // tail-log backup, in the server's mark history; false for a bad aftertime or none left.
  virtual bool verify_mark(target_container& restore_targets);
  // Cuts each database's chain of restore_targets (in the order of databases) at the backup holding
  // the point in time or the mark; false when nothing is left.
  virtual bool pit_weed_targets(const target_container& databases, target_container& restore_targets);
  // Keeps the databases whose server, existence, group membership, state and recovery model allow
  // the restore asked for (a point in time or mark, a tail-log backup); false when none is left.
  virtual bool database_status();
  // Drops the online file restores whose history allows no tail-log backup after the selected one;
  // false when restore_targets is left empty.
  virtual bool online_weed_targets(target_container& restore_targets);
  // After the first scheduler pass: the tail-log backup of the online file restores, and the
  // list's online-recovery mark for a second pass.
  void online_recovery(target_container& restore_targets) override;
  // A restore to another instance (the target option): the instance must be one this client offers
  // and the option must name no database; without one, a restore aimed at another client is
  // refused. redirected tells whether the target option is set.
  virtual bool check_redirected_restore_target(bool& redirected);
  // The alternate data and log folders; every problem is reported, false when there was one.
  virtual bool check_alternate_location();
  // The recovery operation against the targets and the standby file's folder (vardir when none is
  // given for a standby restore).
  virtual bool check_standby_file_location(const upath_sql_list& targets);
  // The rules of database and file/file-group restores (snapshots, log gaps, the tail log of a
  // partial restore, one file selection along a chain); false when nothing is left.
  virtual bool file_weed_targets(target_container& restore_targets, bool redirected);
  // The database's backups among restores follow each other without a gap: no log backup of SQL
  // Server's history lies between a restored backup and the log backup restored after it (the
  // stored LSNs compared with the history before any RESTORE runs). False with the gap named;
  // true when the history cannot tell (no connection, a backup it does not hold).
  bool restore_chain_continuous(const upath_sql& database, const upath_sql_list& restores, ustring& gap);
  // Every data and log file the restore writes can be written there: the destination folders are
  // made, occupied destinations refused; a database that fails is dropped. The answer of storing
  // the list that is left.
  virtual bool validate_new_path(target_container& restore_targets);
  // One destination file: its folder is made when missing; an existing file is refused unless the
  // database it belongs to is the one replaced (existing_files, compared without case).
  bool is_new_path_valid(const upath& path, const stringlist& existing_files);
  // Makes the folder and each missing parent, from the top down; true when it exists or a folder
  // was made.
  bool create_folder_structure_if_not_exist(const upath& folder);

 protected:
  // ---- Restore target expansion ----
  // The work order's selection against the stored backup (labelnum, or the backup labelled
  // label): one target per backup to restore, each after the backups it needs, sorted for the
  // restore, every one but the last of a database WITH NORECOVERY. Empty when the work order is
  // cancelled or the expansion failed (an Error names why).
  upath_sql_list expand_targets(const ctl_messagep& message) override;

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
  // A point in time or mark restored over an existing database without a tail-log backup discards
  // what was logged after its last log backup (SQL Server skips its tail check for a stop): a
  // Warning for each such database, before anything is restored, naming it, the last log backup
  // the store holds of it and logtail=true as the way to keep its tail.
  void warn_of_discarded_tails(bool redirected);
  // The newest log backup the store holds of the database: its key and the label of the newest
  // visible backup holding it (key empty when that backup's chain holds no log backup); false
  // when the store cannot tell. Tests replace it.
  virtual bool last_stored_log_backup(const upath_sql& database, ustring& key, ustring& label);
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
  // reason; last_full and chain filled, and the entry given its database's record of the last full
  // backup's metadata (which the merge continues), on success.
  virtual bool tail_log_prerequisites(upath_sql& entry, bool online, ustring& last_full, upath_sql_list& chain,
                                      ustring& reason);
  // The label number of the database's last full backup; empty when it cannot be found.
  virtual ustring tail_log_last_full(const upath_sql& entry);
  // The work order of this install (another qksql that is running) whose merge is storing a backup
  // of the database right now; empty when there is none.
  ustring running_backup_of(const upath_sql& database);
  // The reason a tail-log check gives where such a backup runs: what SQL Server's history holds
  // beyond the store is that backup, not a gap.
  ustring backup_being_stored(const upath_sql& database) override;
  // Marks the sub-work order as a partial backup of the cumulative backup; false when it did not.
  virtual bool tail_log_cumulative_update(workorder& order);
  // Merges the tail-log backups with the chains they continue into a new view: its entry count,
  // 0 when the merge failed.
  virtual uint64_t tail_log_merge(const stringlist& chain_refs, bool online);

  // ---- A database never left worse than it was found (restore_recovery.cpp) ----
  // After the tail-log backup of a point-in-time or mark restore: each database restored into its
  // tail must find its point or mark there (its tail ends after the point, holds the mark). One
  // that does not is brought back online and left out, with an Error naming it; false when no
  // database is left.
  bool tail_log_reaches_stop(target_container& restore_targets);
  // A database whose tail was backed up WITH NORECOVERY and that is then not restored (refused,
  // or its restore failed) comes back online where it stands (RESTORE DATABASE ... WITH
  // RECOVERY); an Error names it either way, and one still restoring is recorded for the final
  // summary. False when it is left restoring.
  virtual bool bring_back_online(const upath_sql& database);
  // A database whose tail was backed up WITH NORECOVERY and over which nothing will be restored:
  // brought back online, once (it is no longer pending afterwards).
  void settle_tail(const upath_sql& database);
  // After each scheduler run, however it ended: the outcome of each restore statement.
  void tasks_ran(const qksql_task_schedulerp& ran) override;
  // However the work order ends (done, failed, refused, cancelled, SIGTERM, the agent gone): each
  // database whose RESTORE completed is named, in an Info and in the final summary, as replaced or
  // made, with the backup it holds; each left RESTORING in an Error and in the summary, with the
  // backup it holds (label, backup, last LSN) and what failed. A database whose tail was backed up
  // WITH NORECOVERY and over which nothing was restored is brought back online; one over which a
  // backup was restored never is (it would be open at an older state than either).
  void end_of_work_order() override;
  // Where a target is restored: the redirected restore's server or its own, and the new name or
  // its own; keyless.
  upath_sql destination_of(const upath_sql& target) const;
  // Whether the destination exists on its server, and its state; false when the server could not
  // be asked.
  virtual bool destination_state(const upath_sql& destination, bool& exists, ustring& state);
  // Before its restore runs: the label the target's sub-work order reads, and whether its
  // destination exists (a restore over it replaces it, else makes it).
  void note_destination(const upath_sql& target, const ustring& label);
  // The target's backup's own last LSN as its stored record gives it (the one accessor every line
  // naming a backup's LSN reads): a record's last_lsn where it holds its own set's LSNs, a log
  // backup's backup_lsn (its own last LSN) otherwise; empty for a full or differential backup
  // whose record holds no LSN of its own.
  ustring backup_lsn(const upath_sql& target);

  // The databases (keyless) whose tail-log backup completed in this work order.
  upath_sql_list tail_logged_;
  // What the work order knows of one database's tail-log backup: the backup (with its key), the
  // label of the chain it continues, whether a merge was run for it, and the visible backup that
  // holds it as the store answered (asked: the store was asked; view empty: none holds it).
  struct tail_record {
    upath_sql backup;
    ustring chain_label;
    bool merged = false;
    bool asked = false;
    ustring view;
  };
  // By database image (upper case).
  std::map<std::string, tail_record> tails_;
  // The visible backup that holds a tail-log backup, asked of the store: the newest whose view
  // holds the tail's stream, newer than the chain it continues; empty when none does or the store
  // cannot tell. Tests replace it.
  virtual ustring stored_tail_view(const upath_sql& tail, const ustring& chain_label);
  // The label the tail-log merge's engine reported it stored, from its wrap-up; empty when it
  // reported none or a failure.
  virtual ustring merge_reported_view();
  // Asks the store, once, which visible backup holds each tail-log backup a merge was run for. A
  // cancelled run cannot ask (its engines are ended): there a merge that ended well is taken at its
  // word (merged: whether it did).
  void ask_store_for_tails(bool merged);
  // The database's tail-log backup; nullptr when the work order took none.
  const tail_record* tail_of(const upath_sql& database) const;
  // What the user log says of the database's tail-log backup after a sentence: " Its log tail is
  // backup i-N of label L." where a visible backup holds it, or where it is not; empty without one.
  ustring tail_clause(const upath_sql& database) const;
  // One restore statement of the work order, as its task ended.
  struct restore_step {
    upath_sql target;
    ustring label;
    task_status status = task_status::IDLE;
    qksql_task_base::statement_outcome outcome = qksql_task_base::statement_outcome::NOT_RUN;
    ustring failure;
    stringlist messages;  // what the server reported of it when it succeeded
  };
  std::vector<restore_step> restore_steps_;
  // By image with key (upper case): the label each target's sub-work order reads.
  std::map<std::string, ustring> step_labels_;
  // By destination image (upper case): whether it existed before the restore.
  std::map<std::string, bool> existed_before_;
  // The Warning that the server's clock could not be read is given once a run.
  mutable bool server_clock_unread_said_ = false;

  // ---- What the restore checks take from the backup side and the rest of the restore. Tests
  // replace them to set what the stored history would answer.
  // Seconds since 1970, now.
  virtual int64_t current_time() const;
  // The SQL Server's clock now, as its own times read (its wall-clock time counted from 1970, as a
  // backup's finish time reads): the destination's server. False when it cannot be read; a server
  // that answers with a failure is named once, in a Warning.
  virtual bool server_clock(int64_t& seconds) const;
  // The restored backup's metadata document, and the copy kept after the tail-log merge.
  virtual qksql_metadata& restore_metadata();
  virtual qksql_metadata& restore_taillog_metadata();
  // The label number of the target database's last full backup on the server; false with the
  // reason when it is not found.
  virtual bool restore_last_full(const upath_sql& target, ustring& labelnum, ustring& reason);
  // The database (or msdb) was not restored after its last full backup; false with the reason.
  virtual bool restore_check_after_full(const upath_sql& target, ustring& reason);
  // The log-gap and timestamp check of the target against its last full backup labelnum.
  virtual bool restore_check_timestamps(const upath_sql& target, const ustring& labelnum, ustring& reason);
  // The stored log chain of the target is unbroken in the server's backup history.
  virtual bool restore_log_chain_intact(const upath_sql& target);

  // ---- Restore to files ----
  // Has the engine write the backup streams of the first expanded_targets_count_ restore targets
  // as files below the folder the option target names (under the start folder when it is
  // relative and the work order came without a session ticket), and waits for it: true when the
  // engine ended well.
  virtual bool redirect_to_file(const std::vector<upath_sql>& restore_targets);

 private:
  // The redirect option's values into the table (source to destination); the values with a
  // destination are kept for the option's rewrite.
  void read_redirect_option(sql_redirect_map& redirect_table, stringlist& redirect_values) const;
  // A destination per target-list entry: each entry's file redirected to its destination folder,
  // the redirect option rewritten to say so. False (an Error) when an old-layout backup is given
  // two destinations or a file name would leave its folder.
  bool read_destinations(const workorder& order, bool old, sql_redirect_map& redirect_table,
                         stringlist& redirect_values, ustring& previous_destination);
  // The old layout: the stored backup's browse tree into instances, and the targets it holds for
  // the selection into expanded. False (an Error) when the browse engine failed or the locations
  // contradict each other.
  bool expand_old_layout(const ctl_messagep& message, const ustring& previous_destination,
                         std::vector<xml_messagep>& instances, upath_sql_list& expanded);
  // Where a restore stops: a point in time (pitormark "pointintime", pitormarkstr), or a named
  // mark (pitormarkstr), after a date-time when aftertime is set.
  struct restore_stop {
    bool point_in_time = false;
    int64_t point = 0;  // seconds, as Time2Seconds gives them
    ustring mark;
    int64_t after = 0;  // 0 without an after-time
  };
  // The stop the options give; false when a date-time of it is not valid (with report, the Error
  // of Time2Seconds says why).
  bool read_restore_stop(restore_stop& stop, bool report);
  // Which stop the pipeline checks and cuts the chains at: a point in time on the primary (a
  // secondary replica's restore follows its primary's), a named mark, or none.
  enum class stop_check { none, point_in_time, mark };
  stop_check restore_stop_check() const;
  // One database's restore to a stop, as positions in its chain (its backups in restore order, the
  // first its full backup): start, the differential the restore starts from (the last one before
  // the stop; 0 for none), and cut, the backup that holds the stop (0 for none). False when a
  // backup's record cannot be read, with its position in unreadable; the backups after the cut are
  // not read.
  struct stop_span {
    size_t start = 0;
    size_t cut = 0;
  };
  bool span_to_stop(const upath_sql_list& chain, const restore_stop& stop, stop_span& span, size_t& unreadable);
  // The expansion's optimised differential restore. A restore whose chains the pipeline cuts at a
  // point in time or a mark keeps, of each database, the differential its restore to that stop
  // starts from and every backup after it (the log backups the cut needs among them); any other
  // keeps everything from the last differential on.
  upath_sql_list optimize_differential_restore_for_stop(const upath_sql_list& sorted);
  // Enters the target's database in log_tail_targets_ once; the entry of a database whose latest
  // backup (the last of backups) is restored takes that target's files.
  void record_log_tail_target(const upath_sql& target, int32_t backups);
};
