// sqlcommand: one prepared T-SQL batch run on a thread of its own, over a connection of its own to
// one SQL Server instance. It is how the plug-in issues the BACKUP and RESTORE statements that open
// its virtual device sets, truncates a database log, and adds or removes a database to or from an
// availability group.
//
// The caller builds the object, prepares one batch per target (each prepare adds one step), starts
// the thread, waits with step_issued until the first step runs (a BACKUP or RESTORE must be running
// before its virtual devices can be opened), does its own work (the data transfer), joins, and
// reads whether every step succeeded. A restore of a log backup to a point in time that lies after
// its last record is recovered there (or put in standby) by the command, after its step (see
// recovers_at_stop).
//
// Statements name the database only through the declared variable @dbname; every name and path
// goes into its N'...' literal through escape_sql_literal. Clauses appended from the
// `appendclauses` setting are checked against a list of WITH options before they reach a batch.
//
// A statement that fails while the caller moves its data must not leave the caller waiting for a
// device the server no longer serves: on_failure gives the command a hook it calls on its own
// thread as soon as a step (or the connection) fails, and failed() may be asked at any time.
//
// Thread safety: the creating thread prepares, sets the hook and starts; afterwards the command
// thread writes current_step and the failure (atomic) while step_issued and failed read them.
// succeeded, connected and failure are read after join.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/threadbase.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class sqlconnect;

// Kinds of batch.
enum : int32_t {
  SQLCMD_NONE = 0,
  SQLCMD_BACKUP = 1,
  SQLCMD_RESTORE = 2,
  SQLCMD_LOG_TRUNCATE = 3,
  SQLCMD_AG_ADD_DATABASE = 4,     // on the primary replica
  SQLCMD_AG_REMOVE_DATABASE = 5,  // on the primary replica
  SQLCMD_AG_JOIN_DATABASE = 6,    // on a secondary replica
  SQLCMD_AG_LEAVE_DATABASE = 7,   // on a secondary replica
  SQLCMD_END = 8,                 // end marker, no batch
};

// "none", "backup", "restore", "log truncate", "add_db_to_availability_group",
// "remove_db_from_availability_group", "end"; every other value "unknown".
const char* sqlcommand_type_name(int32_t type);

// Checks one entry of the appendclauses setting: a comma, at most one blank and one WITH option of
// the list buffercount=<n>, checksum, no_checksum, stats[=<n>], continue_after_error,
// stop_on_error (any case). Nothing else may reach a batch: no statement separator, comment,
// quote or other option. False, with the reason, otherwise.
bool sql_append_clause_allowed(const ustring& clause, ustring* reason = nullptr);

// The batch that brings a database left restoring (a log backup WITH NORECOVERY, a restore
// sequence that stopped) back online where it stands: RESTORE DATABASE ... WITH RECOVERY, the name
// held in @dbname. Empty, with a user-log line, for a name SQL Server cannot hold.
ustring sql_recovery_batch(const ustring& database);
// The same for a restore asked in standby: RESTORE DATABASE ... WITH STANDBY with its undo file,
// the name held in @dbname and the file in its N'...' literal. Empty, with a user-log line, for a
// name SQL Server cannot hold.
ustring sql_standby_batch(const ustring& database, const ustring& undo_file);

class sqlcommand final : public threadbase {
 public:
  QK_ALLOC_TAG("sqlcommand")

  // Stores the connection arguments; no steps; the thread is not started.
  sqlcommand(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
             int32_t timeout_secs);
  // With a ready step list: copies it, names the thread "sqlcommand" and starts it at once.
  sqlcommand(bool ntauth, const ustring& server, const ustring& login, const ustring& password, int32_t timeout_secs,
             const stringlist& steps);
  // Joins the thread.
  ~sqlcommand() override;

  // Appends the batch of a kind for the target. devices are the names of the virtual device set's
  // devices in device order, the set's own name first (BACKUP and RESTORE only); group is the
  // availability group (kinds 4 to 7). False, with a user-log line, when the kind is unknown or
  // the batch cannot be built (an empty or over-long name, no devices, a restore without a verb
  // or with a redirected target that names no target, an appended clause off the list); no step
  // is added then.
  bool prepare(int32_t type, const sql_settings& options, const upath_sql& target, const stringlist& devices,
               const ustring& group);
  // Starts the thread; with no prepared steps it writes a user-log error and does not.
  void start() override;
  // Waits until the thread has started its first step, has ended, the time-out has passed or the
  // run has reached its final stage; answers current_step (-1 when nothing was issued).
  int32_t step_issued(int32_t timeout_ms);

  // Called on the command's thread when a step or the connection fails, before the thread ends.
  // Set before start.
  void on_failure(std::function<void()> hook) { failure_hook_ = std::move(hook); }

  int32_t command_type() const { return command_type_; }
  const stringlist& steps() const { return steps_; }
  int32_t current_step() const { return current_step_.load(std::memory_order_acquire); }
  // A step or the connection has failed (so far); any thread.
  bool failed() const { return !succeeded_.load(std::memory_order_acquire); }
  // Read after join.
  bool succeeded() const { return succeeded_.load(std::memory_order_acquire); }
  bool connected() const { return connected_; }
  // What failed: the server's messages of the failed step, or the connection that could not be
  // made. Empty after success. Read after join.
  const ustring& failure() const { return failure_; }
  // The server's messages of the steps that completed, in their order: what it reported of a
  // statement that succeeded (why it left a database restoring among them). Read after join.
  const stringlist& messages() const { return messages_; }

 protected:
  void body() override;

 private:
  bool prepare_backup_commandsteps(const sql_settings& options, const upath_sql& target, const stringlist& devices);
  bool prepare_restore_commandsteps(const sql_settings& options, const upath_sql& target, const stringlist& devices);
  bool prepare_logtruncate_commandsteps(const upath_sql& target);
  bool prepare_db_av_group_cmd(int32_t type, const sql_settings& options, const upath_sql& target,
                               const ustring& group);
  // Whether a RESTORE LOG that stops at a point in time ends the restore with recovery or in
  // standby: the last step of its chain (NORECOVERY not set), all its files. Its
  // point may lie after the log backup's last record (nothing was logged between them): the server
  // then leaves the database restoring, and the command ends the restore there as asked
  // (recover_after_stop).
  static bool recovers_at_stop(const sql_settings& options, const upath_sql& target);
  // After the steps: the database recover_after_stop_ names, when the server left it restoring,
  // recovered with RESTORE DATABASE ... WITH RECOVERY, or put in standby with WITH STANDBY and the
  // undo file its restore named, on the same connection; false (the failure recorded) when that
  // fails or its state cannot be read.
  bool recover_after_stop(sqlconnect& connection);
  // The appended clauses after a BACKUP or RESTORE WITH list; false when one is off the list.
  bool append_clauses(const sql_settings& options, std::string& statement) const;
  void run_steps();
  void mark_ended();
  // Records the failure and calls the hook.
  void fail(const ustring& why);

  int32_t command_type_ = SQLCMD_NONE;
  bool ntauth_;
  ustring server_;
  ustring login_;
  ustring password_;
  int32_t timeout_secs_;
  stringlist steps_;
  ustring recover_after_stop_;  // the database a point-in-time RESTORE LOG recovers (empty: none)
  ustring stop_at_;             // its point in time
  ustring standby_after_stop_;  // its undo file where it was asked in standby (empty: recovered)
  bool connected_ = false;
  std::atomic<int32_t> current_step_{-1};
  std::atomic<bool> succeeded_{true};
  ustring failure_;
  stringlist messages_;
  std::function<void()> failure_hook_;

  // Wakes step_issued when the first step starts or the thread ends.
  std::mutex state_lock_;
  std::condition_variable state_changed_;
  bool ended_ = false;
};
