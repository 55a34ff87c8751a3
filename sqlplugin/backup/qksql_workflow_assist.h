// qksql_workflow_assist: what the backup and the restore drivers share on top of the driver base
// qksql_assist: the engine runs against stored backups (a stored metadata document, the backup
// history, a label's number, a listing), the last full backup of a database, the browse engine
// session over stored backups, the merged view of partial backups with the plug-in's metadata, and
// the validation of a stored backup. A restore uses them for its expansion, its checks and its
// tail-log backups; a backup for its level choice and its merge.
//
// Everything here runs on the driver's thread.
#pragma once

#include <cstdint>

#include "base/tassoc.h"
#include "ctl/ctl_message.h"
#include "spawn/arglist.h"
#include "sqlplugin/backup/engine_capture.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class ctl_table;
class sqlconnect;
class qksql_config_flags;

class qksql_workflow_assist : public qksql_assist {
 public:
  QK_ALLOC_TAG("qksql_workflow_assist")

  // ---- Engine runs against stored backups (engine_runs.cpp) ----
  // Each runs the engine (qktar in bindir) once as a plain child, its secrets in a private flag
  // file, and reads its exit status and what it printed (at most engine_answer_limit bytes of
  // each stream: a longer answer fails the run). They block the driver's thread until the
  // engine has ended; a cancel of the run ends the engine.
  //
  // Appends the server connection options (address, port, id, the password, the account, the work
  // order's session ticket with its hash, encryption) to an engine command line; true.
  bool qktar_insert_ticket(arglist& args) const;
  // The metadata document stored with the backup labelnum, into metadata (sharing one document
  // with the driver's table of loaded documents: a label loaded before is not asked for again).
  // 0 when metadata holds it, or when the backup has none (metadata unchanged, with a warning);
  // otherwise the run's status (1 when the engine could not be started, EXIT_MISC when its answer
  // is not a readable document).
  int32_t sqlmeta_load_from_snapup(qksql_metadata& metadata, const ustring& labelnum);
  // The newest backup of the target in the history between after and before (either 0: no
  // bound), at most count of them when count is above 0. 0 found (labelnum set), 1 none there
  // (error set), 2 the run failed or the backup is not this plug-in's (error set). The work order
  // is not read. Virtual for the tests of the lookup, which answer it from a table.
  virtual int32_t get_last_full_snapup_from_history(datetime after, datetime before, const ctl_messagep& workorder,
                                            const upath_sql& target, ustring& labelnum, ustring& error, int32_t count);
  // The backup labelled label: its answer into message and its label number; false when the run
  // failed (message and labelnum unchanged) or the answer names no backup.
  bool browse_snapup_label(const ustring& label, xml_messagep& message, ustring& labelnum);
  // The listing of the backup given by its label number (by_labelnum) or label, into message;
  // false when the run failed.
  bool browse_snapup(const ustring& value, xml_messagep& message, bool by_labelnum);

  // ---- Last full backup lookup (last_full_lookup.cpp) ----
  // The label number of the target's newest backup in the server's history: a first query limited
  // by the option count (when above 0), then window by window back in time (search-interval,
  // history-optimization, after-date), at most kMaxHistoryWindows windows, then the whole older
  // history at once. False with the reason when none is found or a query fails (workorder is
  // handed on, not read).
  bool get_last_full_snapup(const ctl_messagep& workorder, const upath_sql& target, ustring& labelnum,
                            ustring& reason);
  // Whether the last full backup the metadata records for the target's database is the last one
  // SQL Server records (copy-only backups aside); false with the reason otherwise, also when SQL
  // Server cannot answer.
  bool evaluate_last_full_backup_time(sqlconnect& connection, qksql_metadata metadata, upath_sql target,
                                      ustring& reason);

  // The most time windows one lookup searches one by one before it asks for everything older.
  static constexpr int32_t kMaxHistoryWindows = 16;

 protected:
  // The thread is not started.
  qksql_workflow_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);

  // ---- Engine runs against stored backups ----
  // The metadata documents loaded from the server in this work order, by label number; entries
  // are added, never removed.
  tassoc<ustring, qksql_metadata> local_metadata_container;
  // The most an engine answer may hold on each of its two streams.
  uint64_t engine_answer_limit = kEngineAnswerLimit;

  // ---- Last full backup lookup ----
  // Now, for the history windows (whole seconds of the system clock).
  virtual datetime history_now() const;

 private:
  // A plain run's command line so far: the program's name and the connection options.
  arglist engine_command() const;
  // Runs the command line (the connection options, then the run's own) to its end, its line traced
  // with the trace format ("%s:%s", program and masked line); its status.
  int32_t run_engine(arglist args, const char* trace, engine_answer& answer) const;
};
