// The log chain evaluation of the backup and restore drivers: a stored chain taken with log-gap
// detection off checked against SQL Server's backup history, and the small LSN and time helpers
// the prerequisite and restore checks share.
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/backup/log_chain_sql.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"
#include "text/stringlist.h"
#include "text/timewrap.h"

namespace {

// A stored decimal time as seconds (0 when it is no number).
int64_t stored_seconds(const ustring& text) {
  // When no digits can be read, strtoll leaves end at the start of the text and the result is 0.
  // Text after leading digits is ignored, so "1500 s" gives 1500, and a value out of range comes
  // back as the nearest 64-bit limit.
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  return end && end != text.c_str() ? static_cast<int64_t>(value) : 0;
}

}  // namespace

// False means that the stored chain and msdb disagree or that a lookup the comparison needs has
// failed. True means either that the walk found no difference or that an early check ended the
// evaluation; only the messages tell these two apart. The checks that need just the metadata and
// the options come before connect_sql, so they send no query.
bool qksql_workflow_assist::evaluate_backup_lsn(qksql_metadata& metadata, const upath_sql& target, bool last_backup) {
  functrace trace("qksql_workflow_assist::evaluate_backup_lsn");
  const double version = metadata.get_version();
  if (version < 1.1) {
    output::msg(output::MSG_WARNING,
                "<40404>Evaluate backup LSN numbers is not supported in this version of metadata file (v%f).", version);
    return true;
  }
  ustring skip_detect, backup_lsn, last_full;
  metadata.get(target, ustring("skip_log_gap_detec"), skip_detect);
  metadata.get(target, ustring("backup_lsn"), backup_lsn);
  metadata.get(target, ustring("last_full_backup"), last_full);
  // Anything but the exact text "true" ends the evaluation here, an empty value included.
  if (!skip_detect.equals(ustring("true"))) {
    debug::printf("Skip-log-gap-detect was NOT set");
    return true;
  }
  debug::printf("Skip-log-gap-detect was set");
  const ustring image = target.escaped_image(false);
  if (options_->skip_log_gap_detection) {
    output::msg(output::MSG_WARNING,
                "<40405>Evaluation of backup LSN numbers was skipped, because the flag 'skip-log-gap-detection' was "
                "set. Recovered database '%s' could be corrupted.",
                image.c_str());
    return true;
  }

  const std::unique_ptr<sqlconnect> connection = connect_sql(target);
  const ustring database = target.element1();
  ustring state;
  if (!connection->database_exists(database, state)) {
    output::msg(output::MSG_WARNING,
                "<40406>Database '%s' doesn't exist, evaluation of backup LSN can't be performed. Recovered database "
                "'%s' could be corrupted.",
                image.c_str(), image.c_str());
    return true;
  }
  xml_messagep entry;
  if (!metadata.find_database(target.element0(), database, entry, false)) return false;
  // The order matters below: the front entry is taken as the full backup, and the entries after it
  // must run from oldest to newest.
  const std::vector<xml_messagep> backups = entry->get_children(ustring("backup_data"));
  if (backups.size() == 1) {
    output::msg(output::MSG_INFO,
                "<40407>Evaluation of backup LSN numbers is not needed for backup set which contains only a full "
                "backup.");
    return true;
  }
  ustring reason;
  if (!snapup_check_restore(target, ustring("incremental"), reason, false)) {
    output::msg(output::MSG_WARNING,
                "<40408>Evaluation of backup LSN can't be performed. Recovered database '%s' could be corrupted. %s",
                image.c_str(), reason.c_str());
    return true;
  }

  // A log backup that began a new chain after the stored full backup: the stored chain no longer
  // leads to the database's present log.
  if (!last_full.isempty() && !backup_lsn.isempty()) {
    stringlist resets;
    // A row needs two things in msdb: a full backup newer than the stored one, and a later log
    // backup that begins a chain. With the stored full at 1700000000, another full at 1700000150
    // and such a log backup at 1700000200 with LSN 2000, resets holds 2000 and the walk is never
    // reached.
    connection->get_db_column(chain_reset_query(database, backup_lsn, last_full), ustring("last_lsn"), resets);
    if (resets.size() > 0) {
      output::msg(output::MSG_WARNING,
                  "<41111>The backup chain was reset, the backup set with the following lsn '%s' is the first in a "
                  "continuous chain of log backups.",
                  resets[0].c_str());
      return false;
    }
  }

  stringlist server_lsns;
  // The count includes the full backup, so it is at least one more than the log backups the walk
  // can ask for. If backup_lsn is not all digits the query text is empty, server_lsns stays empty,
  // and the first log backup walked ends in the count mismatch.
  const ustring lsn_query = log_lsn_query(static_cast<int32_t>(backups.size()), database, backup_lsn);
  if (!lsn_query.isempty()) connection->get_db_column(lsn_query, ustring("last_lsn"), server_lsns);
  // Counts log backups only, apart from i, because differentials have no row in server_lsns.
  int32_t position = 0;
  bool differential_seen = false;
  const int64_t full_time = stored_seconds(backups.front()->get_unescaped("backup_time"));
  // Walks from newest to oldest to match the descending order of server_lsns, and stops before
  // index 0, the full backup. The decrement sits in the condition because i is unsigned: with
  // three backups the body runs for 2, then 1.
  for (size_t i = backups.size(); i-- > 1;) {
    const xml_messagep& backup = backups[i];
    const ustring name = backup->get_unescaped("name");
    debug::printf("db_children '%s/%s'.", image.c_str(), name.c_str());
    if (name.contains(ustring("d-"))) {
      // The walk meets the newest differential first; older ones are passed over without a query.
      if (differential_seen) continue;
      differential_seen = true;
      // The full backup this differential builds on, as SQL Server knows it.
      const int64_t own_time = stored_seconds(backup->get_unescaped("backup_time"));
      int64_t server_full = 0;
      if (!connection->get_full_backup_time(database, server_full, own_time)) {
        output::msg(output::MSG_WARNING, "<40413>Could not retrieve full backup time ('%d') from SQL Server.",
                    static_cast<int>(i));
        return false;
      }
      const ustring server_text = date_to_ustring(server_full, true);
      debug::printf("Full backup time retrieved from SQL Server '%s'.", server_text.c_str());
      // Both sides are whole seconds and must be equal; a difference of one second already fails
      // the chain.
      if (server_full != full_time) {
        output::msg(output::MSG_WARNING,
                    "<40412>Last full backup time retrieved from SQL Server '%s' do not match with last full backup "
                    "time from metadata '%s'.",
                    server_text.c_str(), date_to_ustring(full_time, true).c_str());
        return false;
      }
      // Leaves position alone, so the next older log backup still meets its own row.
      continue;
    }
    if (position >= server_lsns.size()) {
      output::msg(output::MSG_WARNING,
                  "<40409>Number of LSN numbers mismatch (SQL Server column size: %d; requested index: %d)",
                  static_cast<int>(server_lsns.size()), static_cast<int>(position));
      return false;
    }
    ustring stored = backup->get_unescaped("backup_lsn");
    ustring server = server_lsns[static_cast<uint64_t>(position++)];
    // Works on local copies, so the metadata keeps its text. Without the padding a stored
    // "0001500" would differ from the server's "1500".
    align_numeric_ustrings(stored, server);
    if (!stored.equals(server)) {
      output::msg(output::MSG_WARNING,
                  "<40410>LSN from metadata (%s) and LSN from sql server (%s) do not match for '%s/%s' backup.",
                  stored.c_str(), server.c_str(), image.c_str(), name.c_str());
      return false;
    }
    debug::printf("LSN from metadata and LSN from sql server match: %s", stored.c_str());
    if (last_backup) {
      // Clearing the flag limits this check to the newest log backup of the chain, the first one
      // to match.
      last_backup = false;
      ustring newest;
      connection->get_last_backup_lsn(database, newest, true);
      // With "0" in place of an empty answer, the comparison fails for a stored LSN such as 2000,
      // and the message shows a number.
      if (newest.isempty()) newest = ustring("0");
      // Read afresh, since stored may already carry padding from the comparison above.
      ustring chain_newest = backup->get_unescaped("backup_lsn");
      align_numeric_ustrings(chain_newest, newest);
      if (!chain_newest.equals(newest)) {
        output::msg(output::MSG_WARNING,
                    "<40411>Last incremental backup LSN '%s' do not match with last backup number from SQL server "
                    "'%s'.",
                    chain_newest.c_str(), newest.c_str());
        return false;
      }
      debug::printf("Last backup LSN number %s match", chain_newest.c_str());
    }
  }
  return true;
}

// An empty LSN from the server fails even when compare is false. Otherwise compare false accepts
// whatever was given, while compare true wants equal numbers or, failing that, a last full backup
// time that evaluate_last_full_backup_time accepts.
bool qksql_workflow_assist::evaluate_lsn(sqlconnect& connection, qksql_metadata& metadata, const upath_sql& target,
                                         const ustring& lsn, bool compare) {
  functrace trace("qksql_workflow_assist::evaluate_lsn");
  // A copy, because the alignment rewrites its arguments and lsn is const.
  ustring given = lsn;
  ustring recovery;
  connection.get_last_backup_lsn(target.element1(), recovery, false);
  if (recovery.isempty()) {
    output::msg(output::MSG_WARNING,
                "<41110>LSN numbers ('%s' and '%s') are not equal or at least one of them is empty.", given.c_str(),
                recovery.c_str());
    return false;
  }
  align_numeric_ustrings(given, recovery);
  if (!compare || given.equals(recovery)) return true;
  ustring reason;
  if (evaluate_last_full_backup_time(connection, metadata, target, reason)) return true;
  output::msg(output::MSG_WARNING, "%s", reason.c_str());
  return false;
}

ustring qksql_workflow_assist::date_to_ustring(int64_t seconds, bool space) {
  // The bias is added first and gmtime_r then splits the sum without a further zone shift, so the
  // text follows init_dst_bias() and not plain UTC.
  const time_t t = static_cast<time_t>(seconds + init_dst_bias());
  struct tm fields {};
  // gmtime_r returns null when the year does not fit its field; years above 9999 are refused too,
  // as they would break the four-digit layout. Callers get an empty text.
  if (!gmtime_r(&t, &fields) || fields.tm_year + 1900 > 9999) {
    output::msg(output::MSG_WARNING, "<40415>Date conversion failed.");
    return ustring();
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d%s%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
           fields.tm_mday, space ? " " : "T", fields.tm_hour, fields.tm_min, fields.tm_sec);
  return ustring(text);
}

// Makes digit texts comparable with equals(): at the same length they are equal exactly when their
// numbers are.
void qksql_workflow_assist::align_numeric_ustrings(ustring& first, ustring& second) {
  debug::printf("Before alignment - Str1: '%s', Str2: '%s'", first.c_str(), second.c_str());
  // Both lengths are taken before either text changes, so at most one side is padded. For "999"
  // and "1000" they are 3 and 4, and first becomes "0999".
  const int32_t a = first.bytelength(), b = second.bytelength();
  if (a < b) first = ustring(std::string(static_cast<size_t>(b - a), '0') + first.c_str());
  if (b < a) second = ustring(std::string(static_cast<size_t>(a - b), '0') + second.c_str());
  debug::printf("After alignment - Str1: '%s', Str2: '%s'", first.c_str(), second.c_str());
}
