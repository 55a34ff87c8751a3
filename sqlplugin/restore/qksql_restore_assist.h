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

#include "ctl/ctl_message.h"
#include "path/upath.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class ctl_table;
class qksql_config_flags;

class qksql_restore_assist : public qksql_workflow_assist {
 public:
  QK_ALLOC_TAG("qksql_restore_assist")

  // The thread is not started.
  qksql_restore_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  // Waits for the body: the thread must not outlive the restore steps it runs.
  ~qksql_restore_assist() override;

  // ---- Restore checks: points in time, marks, database states, locations and new paths ----
  // Each runs on the driver's thread as a step of the restore pipeline. A check that drops a
  // database writes one Error naming it, adds 1 to skip_db_error_count and goes on with the
  // others; it answers false only when it stops the restore (a bad option, nothing left).
  // The database-level list these checks filter is member_targets_ (one keyless entry per restored
  // database, with the marks and files of its selected backup).
  //
  // A "yyyy-mm-ddThh:mm:ss" text as seconds since 1970 (the calendar time taken as UTC, minus the
  // daylight bias), when it is a valid date-time before the current local time.
  bool Time2Seconds(const ustring& text, int64_t& seconds);
  // Keeps the databases whose point in time (pitormarkstr) the selected backups reach, or that the
  // tail-log backup can reach (tail_log_restore set on them); false for a bad time or none left.
  bool verify_pit(target_container& restore_targets);
  // The mark (pitormarkstr, after aftertime when set) in the selected backups or, through the
  // tail-log backup, in the server's mark history; false for a bad aftertime or none left.
  bool verify_mark(target_container& restore_targets);
  // Cuts each database's chain of restore_targets (in the order of databases) at the backup holding
  // the point in time or the mark; false when nothing is left.
  bool pit_weed_targets(const target_container& databases, target_container& restore_targets);
  // Keeps the databases whose server, existence, group membership, state and recovery model allow
  // the restore asked for (a point in time or mark, a tail-log backup); false when none is left.
  bool database_status();
  // Drops the online file restores whose history allows no tail-log backup after the selected one;
  // false when restore_targets is left empty.
  bool online_weed_targets(target_container& restore_targets);
  // After the first scheduler pass: the tail-log backup of the online file restores, and the
  // list's online-recovery mark for a second pass.
  void online_recovery(target_container& restore_targets) override;
  // A restore to another instance (the target option): the instance must be one this client offers
  // and the option must name no database; without one, a restore aimed at another client is
  // refused. redirected tells whether the target option is set.
  bool check_redirected_restore_target(bool& redirected);
  // The alternate data and log folders; every problem is reported, false when there was one.
  bool check_alternate_location();
  // The recovery operation against the targets and the standby file's folder (vardir when none is
  // given for a standby restore).
  bool check_standby_file_location(const upath_sql_list& targets);
  // The rules of database and file/file-group restores (snapshots, log gaps, the tail log of a
  // partial restore, one file selection along a chain); false when nothing is left.
  bool file_weed_targets(target_container& restore_targets, bool redirected);
  // Every data and log file the restore writes can be written there: the destination folders are
  // made, occupied destinations refused; a database that fails is dropped. The answer of storing
  // the list that is left.
  bool validate_new_path(target_container& restore_targets);
  // One destination file: its folder is made when missing; an existing file is refused unless the
  // database it belongs to is the one replaced (existing_files, compared without case).
  bool is_new_path_valid(const upath& path, const stringlist& existing_files);
  // Makes the folder and each missing parent, from the top down; true when it exists or a folder
  // was made.
  bool create_folder_structure_if_not_exist(const upath& folder);

 protected:
  // ---- What the restore checks take from the backup side and the rest of the restore. Tests
  // replace them to set what the stored history and the engine would answer.
  // Seconds since 1970, now.
  virtual int64_t current_time() const;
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
  // The tail-log backup of the databases of source, its restore entries into restore.
  virtual bool restore_log_tail_backup(target_container& source, target_container& restore, bool online);

 private:
  qksql_metadata metadata_;
  qksql_metadata taillog_metadata_;
};
