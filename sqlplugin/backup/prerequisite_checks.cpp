// The checks before a chained (log or differential) backup, a tail-log backup or an online
// recovery: that the backup holding the database's last full backup can still be built on.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/format.h"
#include "text/functrace.h"

namespace {

bool is_chained_level(const ustring& level) {
  return level.equals_nocase(ustring("incremental")) || level.equals_nocase(ustring("differential"));
}

}  // namespace

std::unique_ptr<sqlconnect> qksql_workflow_assist::connect_sql(const upath_sql& target) const {
  return std::make_unique<sqlconnect>(options_->ntorsqlauth.equals_nocase(ustring("ntauthentication")),
                                      target.servername(), options_->sqllogin, options_->sqlpassword,
                                      options_->sqltimeoutsecs);
}

bool qksql_workflow_assist::snapup_check_timestamps(qksql_metadata& metadata, const upath_sql& target,
                                                    const ustring& labelnum, const ustring& level, ustring& reason,
                                                    bool incremental_after_full, const ustring& recovery_model) {
  functrace trace("qksql_workflow_assist::snapup_check_timestamps");
  // The stored backup's own document, or no check at all: a document left in the container by an
  // earlier target or label must not stand in for it.
  qksql_metadata loaded;
  const int32_t status = sqlmeta_load_from_snapup(loaded, labelnum);
  if (status != 0 || !loaded.root() || loaded.root()->tag.isempty()) {
    reason = ustring("The metadata of the last full backup (label number ") + labelnum + ") could not be loaded.";
    return false;
  }
  metadata = loaded;
  if (options_->skip_log_gap_detection) {
    output::msg(output::MSG_WARNING,
                "<40400>Log Gap Detection was skipped, because the flag 'skip-log-gap-detection' was set, restore of "
                "backup will fail if backup chain is broken.");
    return true;
  }
  const std::unique_ptr<sqlconnect> connection = connect_sql(target);
  if (!evaluate_backup_lsn(metadata, target, tail_log_backup_)) {
    reason = "Log gap detected possible data lost.";
    return false;
  }
  const bool differential = level.equals_nocase(ustring("differential"));
  if (!is_chained_level(level) && !incremental_after_full) {
    output::msg(output::MSG_INFO,
                "<15766>Backup type was not incremental or differential - log gap detection will not be performed.");
    return true;
  }
  if (differential && !evaluate_last_full_backup_time(*connection, metadata, target, reason)) return false;

  const ustring database = target.element1();
  ustring server_lsn;
  if (!connection->get_last_backup_lsn(database, server_lsn, true) || server_lsn.isempty()) {
    output::msg(output::MSG_WARNING, "<14297>Unable to get log gap detection data.");
    reason = "Unable to get log gap detection data.";
    return true;
  }
  ustring stored_lsn;
  metadata.get(target, ustring("backup_lsn"), stored_lsn);
  debug::printf("Last backup LSN: '%s', Current LSN: '%s'", stored_lsn.c_str(), server_lsn.c_str());
  if (recovery_model.equals(ustring("SIMPLE"))) {
    output::msg(output::MSG_INFO,
                "<18501>Log gap detection data cannot be retrieved for database '%s', because it is in %s recovery "
                "model.",
                database.c_str(), recovery_model.c_str());
  } else {
    align_numeric_ustrings(stored_lsn, server_lsn);
    debug::printf("Aligned before compare- Last backup (metadata) LSN: '%s', Current (SQL Server) LSN: '%s'",
                  stored_lsn.c_str(), server_lsn.c_str());
    if (alwayson() && !stored_lsn.equals(server_lsn)) {
      // On a group the log backups of the other replicas are not in this replica's msdb.
      server_lsn = ustring();
      connection->get_last_backup_lsn(database, server_lsn, false);
      align_numeric_ustrings(stored_lsn, server_lsn);
    }
    // The history holds what the stored chain does not: a gap, unless a backup of the database is
    // being stored right now.
    if (!stored_lsn.equals(server_lsn) ||
        !evaluate_lsn(*connection, metadata, target, server_lsn, incremental_after_full)) {
      reason = backup_being_stored(target);
      if (!reason.isempty()) return false;
      output::msg(output::MSG_INFO, "<15765>A log gap was identified or a full backup was not found.");
      reason = "A log gap was identified or a full backup was not found.";
      return false;
    }
    // The chain's own LSNs fit: a log backup the history holds after it is named as what it is.
    ustring gap;
    if (level.equals_nocase(ustring("incremental")) && !incremental_after_full && !alwayson() &&
        !stored_chain_reaches_log(*connection, metadata, target, gap)) {
      reason = backup_being_stored(target);
      if (reason.isempty()) reason = gap;
      return false;
    }
  }
  ustring replica;
  if (alwayson() && differential && options_->primary &&
      metadata.get_av_group_replica(target, ustring("f-0"), replica) && replica.equals(ustring("secondary"))) {
    reason =
        "Differential backup on primary replica cannot be linked to copy only full backup performed on secondary "
        "replica.";
    return false;
  }
  output::msg(output::MSG_INFO, "<40401>Only the LSN was verified, during log gap detection.");
  return true;
}

ustring qksql_workflow_assist::backup_being_stored(const upath_sql&) { return ustring(); }

bool qksql_workflow_assist::stored_chain_reaches_log(sqlconnect& connection, qksql_metadata& metadata,
                                                     const upath_sql& target, ustring& gap) {
  functrace trace("qksql_workflow_assist::stored_chain_reaches_log");
  xml_messagep database;
  if (!metadata.find_database(target.element0(), target.element1(), database, false) || !database) return true;
  const std::vector<sql_backup_set> chain = qksql_metadata::chain_backup_sets(*database);
  if (chain.empty()) return true;
  // A log backup begun after the chain's last backup (after a full or differential backup ended,
  // after a log backup began) is one the chain does not hold: the next log backup would begin
  // where that one ends. When the history cannot tell, nothing is assumed.
  const int64_t since = chain.back().record_time();
  ustring last_name;
  for (const xml_messagep& record : database->children)
    if (record && record->tag.equals_nocase(ustring("backup_data"))) last_name = record->get_unescaped("name");
  std::vector<sql_backup_set> logs;
  if (since <= 0 || !connection.get_logs_begun_after(target.element1(), since, logs) || logs.empty()) return true;
  gap = format_string(
      "SQL Server's backup history holds a log backup (LSN %s to %s) made after the last backup of the stored "
      "chain (%s, %s), which the store does not hold.",
      logs[0].first_lsn.c_str(), logs[0].last_lsn.c_str(), last_name.c_str(),
      date_to_ustring(since, true).c_str());
  return false;
}

bool qksql_workflow_assist::snapup_check_content(upath_sql& target, const ustring& labelnum, upath_sql_list& earlier) {
  functrace trace("qksql_workflow_assist::snapup_check_content");
  debug::printf("qksql_workflow_assist::snapup_check_content, labelnum: %s", labelnum.c_str());
  qksql_metadata loaded = qksql_metadata::create();
  const int32_t status = sqlmeta_load_from_snapup(loaded, labelnum);
  if (status != 0) return false;
  xml_messagep record;
  if (!loaded.find_database(target.element0(), target.element1(), record, false)) return true;
  target.set_metadata(record);
  const ustring image = target.escaped_image(false) + "/";
  for (const xml_messagep& backup : record->children) {
    if (!backup) continue;
    const ustring name = backup->get_unescaped("name");
    if (backup->exists("stream_mark") && backup->exists("num_vd_streams")) {
      // One path per stream: the name and the stream's mark and number joined by one ".".
      const ustring mark = backup->get_unescaped("stream_mark");
      const int32_t streams = backup->get_int("num_vd_streams");
      for (int32_t i = 0; i < streams; ++i)
        earlier.emplace_back(image + name.concat(mark + ustring(std::to_string(i)), '.'), 3, ustring("/"), false);
    } else {
      earlier.emplace_back(image + name, 3, ustring("/"), false);
    }
  }
  return true;
}

bool qksql_workflow_assist::snapup_check_restore(const upath_sql& target, const ustring& level, ustring& reason,
                                                 bool skip_self) {
  functrace trace("qksql_workflow_assist::snapup_check_restore");
  if (!is_chained_level(level)) return true;
  const std::unique_ptr<sqlconnect> connection = connect_sql(target);
  int64_t full = 0, log = 0, differential = 0, restored = 0, msdb_full = 0, msdb_restored = 0;
  connection->get_database_times(ustring("msdb"), msdb_full, log, differential, msdb_restored, false, 0);
  connection->get_database_times(target.element1(), full, log, differential, restored, false, 0);
  debug::printf("sql last full: %lld, sql_last_restore: %lld", static_cast<long long>(full),
                static_cast<long long>(restored));
  if (full == 0) return true;
  if (full < restored && !skip_self) {
    if (!alwayson()) {
      reason = "Last restore was performed after the last full backup.";
      return false;
    }
    // On a group the full backup may come from another replica: the stored record decides.
    xml_messagep record;
    ustring stored;
    bool found = false;
    if (target.get_metadata(record) && record) {
      qksql_metadata document(record);
      found = document.get(target, ustring("last_full_backup"), stored);
    }
    const long long stored_full = found ? strtoll(stored.c_str(), nullptr, 10) : 0;
    debug::printf("Last full backup from metadata: %lld", stored_full);
    if (!found) {
      output::msg(output::MSG_INFO, "<18503>No full backup for database '%s' could be found.",
                  target.escaped_image(false).c_str());
      return true;
    }
    if (stored_full > restored) return true;
    reason = "Last restore was performed after the last full backup.";
    return false;
  }
  if (full < msdb_restored) {
    reason = "Last restore of system msdb database was performed after the last full backup.";
    return false;
  }
  return true;
}
