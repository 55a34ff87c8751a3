// qksql_workflow_assist: what the backup and the restore drivers share on top of the driver base
// qksql_assist: the engine runs against stored backups (a stored metadata document, the backup
// history, a label's number, a listing), the last full backup of a database, the browse engine
// session over stored backups, the merged view of partial backups with the plug-in's metadata, and
// the validation of a stored backup. A restore uses them for its expansion, its checks and its
// tail-log backups; a backup for its level choice and its merge.
//
// Everything here runs on the driver's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/tassoc.h"
#include "ctl/ctl_man.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_spawn.h"
#include "ctl/ctl_state.h"
#include "ctl/qktarpipe.h"
#include "spawn/arglist.h"
#include "spawn/child_flagfile.h"
#include "sqlplugin/backup/engine_capture.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/datetime.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/snapview_xml.h"
#include "xml/xml_message.h"

class ctl_table;
class sqlconnect;
class qksql_config_flags;
class sqlconnect;
class workorder;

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
  // is not a readable document), and in why (when given) the cause as a sentence: the store holds
  // no such backup for the account, or how the engine ended and its own last words.
  int32_t sqlmeta_load_from_snapup(qksql_metadata& metadata, const ustring& labelnum, ustring* why = nullptr);
  // The newest backup of the target in the history between after and before (either 0: no
  // bound), at most count of them when count is above 0. 0 found (labelnum set), 1 none there
  // (error set), 2 the run failed or the backup is not this plug-in's (error set). The work order
  // is not read. Virtual for the tests of the lookup, which answer it from a table.
  virtual int32_t get_last_full_snapup_from_history(datetime after, datetime before, const ctl_messagep& workorder,
                                            const upath_sql& target, ustring& labelnum, ustring& error, int32_t count);
  // The newest visible backup whose view holds the target (with a key: that backup's stream), as
  // the history finds it, without a line of its own: its label number, empty when none does or the
  // run failed.
  ustring newest_backup_holding(const upath_sql& target);
  // The backup labelled label: its answer into message and its label number; false when the run
  // failed (message and labelnum unchanged) or the answer names no backup.
  bool browse_snapup_label(const ustring& label, xml_messagep& message, ustring& labelnum);
  // The listing of the backup given by its label number (by_labelnum) or label, into message;
  // false when the run failed.
  bool browse_snapup(const ustring& value, xml_messagep& message, bool by_labelnum);

  // ---- Browse engine session: one engine child running its command loop, asked for listings of
  // stored backups over the control channel, one request at a time, and cancelled at the end. At
  // most one per driver; the destructor stops one still running and lets its manager go.
  // Starts the engine for the work order's message (a copy of the work order) under the child name
  // ("browse_qktar" or "get_snapup_list") and posts it the command loop's work order, whose target
  // list is emptied with drop_targetlist (a backup of an older plug-in). False at any failed step.
  bool create_browse_qktar(const ctl_messagep& message, const ustring& name, bool drop_targetlist);
  // The items of the stored backup under path, as the engine lists them (the engine is started
  // first when there is none); their number, 0 when no answer came within snapupbrowsetimeoutsecs.
  int64_t browse_snapup(const ctl_messagep& message, const ustring& path, std::vector<xml_messagep>& entries,
                        bool drop_targetlist);
  // Asks the engine for the account's backups; false for an empty message or a request that was
  // posted and not answered.
  bool get_snapup_list(const ctl_messagep& message);
  // Cancels the engine and waits for its end: its exit code, or -1 without an engine, for an
  // engine that never ran, or when it could not be waited for. One that does not end within
  // aftercanceldelaysecs of the cancel is ended.
  int32_t stop_browse_qktar();

  // ---- Merged backup view (snapview.cpp) ----
  // One merge: the metadata step, the view of the partial backups that wrapped up (reworked for an
  // ordinary, a tail-log or a forced-incremental merge, plus the earlier backups a chain rests on,
  // "labelnum|server/database/key"), sqlmeta.xml and the view files as comment files in a folder of
  // this merge's own under the var folder (removed when it returns), and one engine run with
  // makeview. The number of the view's entries when the engine ended with 0, else 0.
  uint64_t make_snapview(const stringlist& previous_backups, bool first_pass, bool taillog_merge, bool full_only,
                         bool online_recovery_only);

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

  // ---- A backup's chain as the server made it (chain_of_backup.cpp) ----
  // After the statements of an ordinary backup work order, before its merge: each differential or
  // log backup whose own set (read back from SQL Server's history after its statement) does not
  // restore after the stored backups the level choice chained it to (another backup of the
  // database ran at once) is chained to the stored backup it does continue: that backup's records
  // replace the database's earlier backups in chain_refs and the target's record, and the backup
  // is numbered after them (its streams presented under the new key, renamed_streams_). When no
  // such backup is stored within kChainWaitSeconds (shortened by the test time scale; it may be
  // on its way, another work order's merge), the database is left out of the merge with an Error
  // and counted as lost. A differential that does restore after its chain but was made after a log
  // backup the chain does not hold (server_log_left_out) is chained the same way to the stored
  // backup that holds that log; when none is stored within the wait, it keeps its chain, with an
  // Info line (no backup holds that log's points).
  void settle_backup_chains(stringlist& chain_refs);
  // The newest stored backup (of the kChainCandidates newest of the database, besides chained)
  // whose records the set restores after, waiting for one as said above; false when none.
  // With holding, the backup must also hold that log backup and end at or before the set begins.
  bool find_continued_backup(const upath_sql& target, const sql_backup_set& own, const ustring& chained,
                             ustring& labelnum, const sql_backup_set* holding = nullptr);
  // Chains the target to the stored backup labelled label: its records replace the database's
  // earlier backups in chain_refs and the target's record, and the target is numbered after them
  // (key; its streams presented under it). False when the backup's metadata could not be loaded.
  bool chain_to_stored_backup(upath_sql& target, const ustring& label, stringlist& chain_refs, ustring& key);
  // The log backup SQL Server's history holds that a differential's chain (its level choice's)
  // leaves out (log_left_out); none when there is none or when the history cannot be read.
  std::optional<sql_backup_set> server_log_left_out(const upath_sql& target, const std::vector<sql_backup_set>& chain,
                                                    const sql_backup_set& own);
  // The label numbers of the target database's stored backups of this plug-in, newest first, at
  // most count (0: all); false when the history run fails.
  bool stored_backup_labels(const upath_sql& target, int32_t count, stringlist& labels);
  static constexpr int32_t kChainWaitSeconds = 120;
  static constexpr int32_t kChainCandidates = 32;

 protected:
  // The thread is not started.
  qksql_workflow_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  ~qksql_workflow_assist() override;

  // A recorded cancel or failure of the work order: steps that start engines stop.
  static bool workorder_cancelled();

  // ---- Browse engine session
  // The work order of the browse engine's command loop: the work order with the configured encrypt
  // setting added, its target list emptied with drop_targetlist.
  ctl_messagep command_loop_order(bool drop_targetlist) const;
  ctl_statep browse_state_;
  ctl_spawnp browse_spawn_;
  ctl_man_handle browse_man_;
  ustring browse_key_;  // the manager's key in the control table
  // The files the engine's output and error go to with redirectpluginstdio; -1 otherwise.
  std::array<int, 3> browse_stdio_{-1, -1, -1};
  // The engine's private flag file with the account's secrets; removed once it has ended.
  child_flagfile browse_flagfile_;
  bool browse_stopped_ = false;

  // ---- Merged backup view (snapview.cpp) ----
  // The merges at the end of a work order: one, or three for a full backup with its forced
  // incremental pass; after a backup on a secondary replica, that replica's counts. Any other work
  // type counts its expanded targets unless it restores without a view. chain_refs_after_full and
  // chain_refs are the level choice's earlier backups of the forced-incremental targets and of the
  // others.
  void create_snapview(bool is_snapup, stringlist& chain_refs_after_full, stringlist& chain_refs) override;
  // The option metadata on a work order other than a backup: the stored metadata document of
  // labelnum printed to the user log; true when it was handled (the driver skips to the end).
  bool set_metadata_container(bool is_snapup) override;
  // The steps of make_snapview, whose comment files go to folder (the merge's own).
  // snapview_view: the metadata step (its view files written into folder and named in view_files,
  // "<file name>=<path>"), then the accumulator's view reworked for the merge (an invalid or empty
  // one stops it); snapview_workorder: the merge's sub-work order for the view, sqlmeta.xml written
  // into folder (empty when it could not be), each of it and view_files named in a commentfile
  // flag, the earlier backups added to the view itself; snapview_backup_type: the engine's
  // backup-type.
  snapview_xml snapview_view(const ustring& folder, stringlist& view_files, bool first_pass, bool taillog_merge,
                             bool full_only, bool online_recovery_only);
  ctl_messagep snapview_workorder(const snapview_xml& view, const stringlist& previous_backups, const ustring& folder,
                                  const stringlist& view_files, bool first_pass, bool taillog_merge, bool full_only);
  ustring snapview_backup_type(bool taillog_merge) const;
  // Whether the database is an online-recovery target of the restore's tail-log list; the restore
  // driver answers (none here).
  virtual bool is_online_recovery_target(const upath_sql& database) const;
  // A backup that ran on a secondary replica: that replica's final summary (empty when none came);
  // false when the backup ran here. Virtual: the tests stand in for a group.
  virtual bool secondary_replica_summary(xml_messagep& summary) const;
  // Waits for the engine's end: without limit while the work order runs, and once it is cancelled
  // the engine is cancelled too and ended aftercanceldelaysecs later. True with its exit code; false
  // when the wait failed.
  bool wait_for_engine(qksql_qktarpipe_ctl& pipe, int32_t& exit_code);

  // The work order's metadata document: a backup's sqlmeta.xml, or the stored backup's that the
  // restore expansion loads (shared with the table of loaded documents) and its checks read.
  qksql_metadata metadata_ = qksql_metadata::create();
  qksql_metadata taillog_metadata_;                     // metadata_ as a tail-log merge left it
  // Set by the level choice: true while no target of the work order was given a differential or
  // log backup (the merge is then a full one).
  bool snapview_full_ = true;
  bool snapview_failure_counted_ = false;
  int32_t snapview_sequence_ = 0;
  // Backups the merge presents under another key than their streams were stored under (a backup
  // chained to another stored backup than its level choice's): "server/database/key" of the
  // stored streams, the key they are presented under.
  std::vector<std::pair<ustring, ustring>> renamed_streams_;

  // ---- Backup validation (validate_backup.cpp) ----
  // One engine run over every stream of the targets; true when it ended with exit code 0.
  bool validate_backup(const ctl_messagep& message, target_container& list) override;
  // Its sub-work order: the work order with one target-list entry per stream of every target, as
  // sub-work order 1 of the work order; empty when an entry could not be added.
  ctl_messagep validation_workorder(const ctl_messagep& message, const upath_sql_list& targets);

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
  // The history run of get_last_full_snapup_from_history, with its answers, and no line of its own.
  int32_t history_lookup(datetime after, datetime before, const upath_sql& target, ustring& labelnum, ustring& error,
                         int32_t count);

 public:
  // ---- Log chain evaluation (log_chain.cpp) ----
  // Checks a stored chain of the target's database taken with log-gap detection off against SQL
  // Server's backup history: no chain restarted since its full backup, every log backup's LSN the
  // one msdb holds, and the full backup a differential builds on the one SQL Server knows; with
  // last_backup, the chain's newest log backup also the newest in msdb. True when the chain holds
  // or cannot be evaluated (a warning says why), false when it is broken or the metadata has no
  // entry for the database.
  bool evaluate_backup_lsn(qksql_metadata& metadata, const upath_sql& target, bool last_backup);
  // The LSN of the database's newest log backup (lsn) against the last log backup LSN of its
  // recovery status; with compare, a difference is accepted only when the last full backup times
  // of the metadata and of SQL Server agree. False when the recovery status has none.
  bool evaluate_lsn(sqlconnect& connection, qksql_metadata& metadata, const upath_sql& target, const ustring& lsn,
                    bool compare);
  // Seconds since 1970 (64-bit) as "yyyy-mm-dd hh:mm:ss" (space) or "yyyy-mm-ddThh:mm:ss", the
  // process's daylight bias added; empty, with a warning, when the time has no calendar form.
  static ustring date_to_ustring(int64_t seconds, bool space);
  // Pads the shorter of two decimal texts with leading zeros, so that comparing the texts
  // compares the numbers.
  static void align_numeric_ustrings(ustring& first, ustring& second);

  // ---- Prerequisite checks of a chained backup (prerequisite_checks.cpp) ----
  // Each answers whether a backup at level (incremental or differential) may build on the stored
  // backup labelnum that holds the database's last full backup; false with the reason filled.
  //
  // Loads that backup's metadata into metadata (a load that fails or brings no document fails
  // the check) and checks the log chain and, for a differential, the last full backup time
  // against SQL Server. incremental_after_full: the log backup that follows a full one in the same
  // work order. recovery_model may be empty.
  bool snapup_check_timestamps(qksql_metadata& metadata, const upath_sql& target, const ustring& labelnum,
                               const ustring& level, ustring& reason, bool incremental_after_full,
                               const ustring& recovery_model);
  // Whether the next log backup of the database continues the stored chain of the loaded metadata:
  // false, with the gap named, when SQL Server's history holds a log backup begun after the
  // chain's last backup (which the store does not hold: another tool's, a tail-log backup that was
  // not stored, one of a backup made at once that is not stored yet). True when the history cannot
  // tell.
  bool stored_chain_reaches_log(sqlconnect& connection, qksql_metadata& metadata, const upath_sql& target,
                                ustring& gap);
  // Why SQL Server's history holds a backup of the database that the stored chain does not, where
  // that is no gap: a backup of it that another work order is storing right now (the reason a
  // refused check then gives); empty when there is none this driver knows of (the base knows of
  // none).
  virtual ustring backup_being_stored(const upath_sql& database);
  // The backups of the target's database that the stored backup labelnum records, one path per
  // stream (server/database/key, the key with its stream suffix), appended to earlier; the target
  // gets the database's record. False when the metadata could not be loaded.
  bool snapup_check_content(upath_sql& target, const ustring& labelnum, upath_sql_list& earlier);
  // Refuses a chained level when the database (unless skip_self) or msdb was restored after the
  // database's last full backup.
  bool snapup_check_restore(const upath_sql& target, const ustring& level, ustring& reason, bool skip_self);

  // ---- Cumulative backups (cumulative_backup.cpp) ----
  // Marks a database's sub-work order as a partial backup of the work order's cumulative backup;
  // false (nothing added) when cumulative mode is off, its creation time has not arrived or the
  // order's ids are not valid.
  bool cumulative_backup_wo_update(workorder& order);

 protected:
  // Cumulative mode: the engine's begin run, which creates the backup the work order's partial
  // backups add to, once per work order. Waits for the engine's end and then, bounded by
  // callbackporttimeoutsecs, for the creation time its status reports.
  void cumulative_backup_begin() override;

  // A connection to the target's SQL Server with the work order's credentials.
  std::unique_ptr<sqlconnect> connect_sql(const upath_sql& target) const;

  // The stored metadata of the last full backup the level choice's checks loaded last (shared with
  // the table of loaded documents: read only). The merge writes a document of its own (metadata_).
  qksql_metadata last_full_metadata_;
};
