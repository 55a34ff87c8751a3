// Where a restore writes: the instance of a restore to another instance, the alternate data and log
// folders, the recovery operation with its standby file folder, and the rules of database and
// file/file-group restores along each database's backup chain.
#include <memory>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/path_probes.h"
#include "path/upath.h"
#include "sqlplugin/backup/log_chain_sql.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/format.h"
#include "text/functrace.h"

namespace {

// A folder option names an existing folder (a Windows path, through the drive mapping).
bool folder_exists(const ustring& text) { return upath_isdir(upath(text, 2)); }

bool any_log_file_selected(const upath_sql& t) {
  for (const sql_file& file : t.log_files)
    if (file.selected) return true;
  return false;
}

}  // namespace

bool qksql_restore_assist::check_redirected_restore_target(bool& redirected) {
  functrace trace("qksql_restore_assist::check_redirected_restore_target");
  if (redirected_restore_) return true;
  const ustring& target = options_->target;
  if (target.isempty()) {
    // Without an instance on the destination client, the restore stays on this client.
    if (options_->primary) {
      const stringlist pieces = options_->account.split('/');
      const ustring client = pieces.isempty() ? ustring() : pieces.back();
      if (!sqlconnect::compare_hostnames(client, options_->hostname)) {
        output::msg(output::MSG_ERROR,
                    "<18495>Redirect restore without selecting the SQL instance on the destination client is not "
                    "permitted.");
        return false;
      }
    }
    return true;
  }
  redirected = true;
  if (options_->logtail) {
    output::msg(output::MSG_ERROR, "<11935>Tail-log backup could not be executed during redirected restore.");
    return false;
  }
  redirect_target_ = upath_sql(target, 3, ustring("/"), false);
  debug::printf("Validate redirect %s target...", redirect_target_.image(ustring("/")).c_str());
  std::vector<xml_messagep> instances;
  sqlconnect::get_available_instances(instances, nullptr, options_->hostname);
  for (const xml_messagep& instance : instances) {
    const upath_sql offered(instance->get_unescaped(ustring("name")), 3, ustring("/"), false);
    if (offered.isempty() || !offered.element0().equals_nocase(redirect_target_.element0())) continue;
    debug::printf("Instance %s was found.", offered.element0().c_str());
    if (!redirect_target_.element1().isempty()) {
      output::msg(output::MSG_ERROR,
                  "<15755>The new name \"%s\" of the database should not be specified in \"Absolute Destination\" or "
                  "\"Select SQL instance on destination client\" field, the new name of the database must be "
                  "specified in Advanced Options section \"New database name\" %s",
                  redirect_target_.element1().c_str(), options_->newdbname.c_str());
      return false;
    }
    output::msg(output::MSG_INFO, "<7269>Redirected restore target '%s'", redirect_target_.image(ustring("/")).c_str());
    return true;
  }
  output::msg(output::MSG_ERROR, "<14279>Instance %s wasn't found", redirect_target_.element0().c_str());
  return false;
}

bool qksql_restore_assist::check_alternate_location() {
  functrace trace("qksql_restore_assist::check_alternate_location");
  bool ok = true;
  const ustring& data = options_->dblocation;
  const ustring& log = options_->loglocation;
  if (!data.isempty() && !folder_exists(data)) {
    output::msg(output::MSG_ERROR,
                "<11936>The path \"%s\" specified in Alternate database/log location does not exist.", data.c_str());
    ok = false;
  }
  if (options_->altlog.equals(ustring("samelocat")) && !log.isempty()) {
    output::msg(output::MSG_ERROR,
                "<14280>Path to alternate log location must be empty, if \"Same as alternate database location\" is "
                "selected.");
    ok = false;
  } else if (options_->altlog.equals(ustring("difflocat")) && log.isempty()) {
    output::msg(output::MSG_ERROR,
                "<14281>Path to alternate log location must be specified when \"Different or Alternate location\" is "
                "selected.");
    ok = false;
  }
  if (!log.isempty() && !folder_exists(log)) {
    output::msg(output::MSG_ERROR,
                "<11937>The path \"%s\" specified in Alternate database log location does not exist.", log.c_str());
    ok = false;
  }
  return ok;
}

bool qksql_restore_assist::check_standby_file_location(const upath_sql_list& targets) {
  functrace trace("qksql_restore_assist::check_standby_file_location");
  debug::printf("Starting qksql_assist::check_standby_file_location()");
  const ustring& operation = options_->recoveryoperation;
  const bool standby = operation.equals(ustring("standby"));
  bool ok = true;
  if (standby || operation.equals(ustring("norecovery"))) {
    // SQL Server brings master and model back only with recovery.
    for (const upath_sql& target : targets) {
      const ustring database = target.element1();
      if (database.equals(ustring("model")) || database.equals(ustring("master"))) {
        output::msg(output::MSG_ERROR,
                    "<14284>System 'model' or 'master' database cannot be restored using STANDBY or NORECOVERY "
                    "options. Database: '%s', recovery operation: '%s'",
                    database.c_str(), operation.c_str());
        debug::printf("Exiting qksql_assist::check_standby_file_location()");
        return false;
      }
    }
  }
  ustring& location = options_->standbyfilelocation;
  if (!standby) {
    if (!location.isempty()) {
      output::msg(output::MSG_ERROR,
                  "<14283>The standby file location \"%s\" must be used with \"Standby\" recovery operation only.",
                  location.c_str());
      ok = false;
    }
  } else if (location.isempty()) {
    output::msg(output::MSG_WARNING,
                "<14286>The standby file location was not specified, the standby file will be stored in the var "
                "directory.");
    location = options_->vardir;
    // The restore command reads the location from the SQL settings.
    sql_options().standbyfilelocation = location;
  } else if (!folder_exists(location)) {
    output::msg(output::MSG_ERROR, "<14285>The path \"%s\" specified in standby file location does not exist.",
                location.c_str());
    ok = false;
  } else {
    output::msg(output::MSG_INFO, "<14287>Standby file location: \"%s\".", location.c_str());
  }
  debug::printf("Exiting qksql_assist::check_standby_file_location()");
  return ok;
}

bool qksql_restore_assist::restore_chain_continuous(const upath_sql& database, const upath_sql_list& restores,
                                                    ustring& gap) {
  functrace trace("qksql_restore_assist::restore_chain_continuous");
  // On an availability group each replica's history holds only the backups taken on it.
  if (alwayson()) return true;
  const ustring image = database.escaped_image(false);
  if (options_->skip_log_gap_detection) {
    debug::printf("The chain of %s is not checked for gaps: skip-log-gap-detection is set.", image.c_str());
    return true;
  }
  qksql_metadata& metadata = restore_metadata();
  std::unique_ptr<sqlconnect> connection;
  // A gap is one of the chain being restored, never of the database's whole history (a restore over
  // the original starts a new branch of it): each log backup begins no later, and ends no earlier,
  // than the backup restored before it ends; a differential's base is the chain's full backup.
  // Records stored with their own set's LSNs are compared as they are. For a record stored before
  // (only a log backup's last LSN, and after a full or differential backup the newest log backup
  // that backup saw), the log backup's own first LSN comes from SQL Server's history, found by its
  // last LSN.
  ustring previous_key, previous_lsn;
  bool previous_log = false;
  bool first = true;
  // The backups restored so far, as their records hold them: where each record holds its own set's
  // LSNs (and those of the backup it follows do), the test is what the server tests, with no
  // history needed; records stored before are found in the history below.
  std::vector<sql_backup_set> sets;
  std::vector<bool> owned;
  ustring full_key;
  for (const upath_sql& entry : restores) {
    if (!entry.escaped_image(false).equals_nocase(image)) continue;
    ustring time, lsn;
    stringlist names, times;
    const bool read = metadata.get_backup_data(entry, entry.element2(), time, names, times, lsn);
    const ustring key = entry.element2();
    const bool log = entry.key_kind().equals_nocase(ustring("i"));
    const bool later_log = !first && log;
    const ustring earlier_key = previous_key, earlier_lsn = previous_lsn;
    const bool earlier_log = previous_log;
    if (first) full_key = key;
    first = false;
    previous_key = key;
    previous_lsn = read ? lsn : ustring();
    previous_log = log;
    sql_backup_set set;
    bool own = false;
    if (!metadata.backup_set_of(entry, key, set, own)) own = false;
    if (!own && read && set.is_log() && set.start > 0) {
      // A log record stored before holds its own start: its set is the log backup of the history
      // begun then.
      if (!connection) connection = restore_checks::connect(*options_, database.servername());
      std::vector<sql_backup_set> logs;
      if (connection->is_connected() &&
          connection->get_logs_begun_after(database.element1(), set.start - 1, logs) && !logs.empty() &&
          logs.front().start == set.start) {
        set = logs.front();
        own = true;
      }
    }
    if (!sets.empty() && own && (set.is_differential() ? owned.front() : owned.back())) {
      const chain_fit fit = restores_after(sets, set);
      if (fit != chain_fit::fits && fit != chain_fit::unknown) {
        const ustring after = image + "/" + (set.is_differential() ? full_key : earlier_key);
        gap = format_string("%s cannot be restored after %s: %s.", (image + "/" + key).c_str(), after.c_str(),
                            chain_fit_text(fit, sets, set).c_str());
        return false;
      }
      sets.push_back(set);
      owned.push_back(true);
      continue;
    }
    sets.push_back(set);
    owned.push_back(own);
    if (!later_log || !read || !is_decimal_text(lsn)) continue;
    if (!connection) connection = restore_checks::connect(*options_, database.servername());
    stringlist first_lsns;
    // A history that does not hold this backup (another server's, or cleaned) cannot tell.
    if (!connection->is_connected() ||
        !connection->get_db_column(log_first_lsn_query(database.element1(), lsn), ustring("first_lsn"), first_lsns) ||
        first_lsns.isempty())
      continue;
    const ustring expected = is_decimal_text(earlier_lsn) ? earlier_lsn : ustring("0");
    // Each candidate (two log backups may end at one LSN): where it begins against what it must
    // follow.
    bool continuous = false;
    ustring begins;
    for (const ustring& candidate : first_lsns) {
      ustring own = candidate, before = expected;
      align_numeric_ustrings(own, before);
      // Equal-length decimal texts compare as their numbers.
      continuous = earlier_log ? own.equals(before) : own.compare(before) <= 0;
      if (!continuous && !earlier_log) {
        // It begins after what the full or differential backup saw: a gap only when a log backup
        // of the history ends where it begins (one taken after that backup, which the chain
        // lacks); otherwise its log chain begins there.
        stringlist ending;
        const ustring query = log_lsn_query(1, database.element1(), candidate);
        ustring found, wanted = candidate;
        if (!query.isempty() && connection->get_db_column(query, ustring("last_lsn"), ending) && !ending.isempty()) {
          found = ending[0];
          align_numeric_ustrings(found, wanted);
        }
        continuous = found.isempty() || !found.equals(wanted);
      }
      if (continuous) break;
      begins = candidate;
    }
    if (continuous) continue;
    gap = format_string(
        "SQL Server's backup history holds a log backup (last LSN %s) between %s and %s that the selected backup "
        "does not hold, so %s cannot be restored after %s.",
        begins.c_str(), (image + "/" + earlier_key).c_str(), (image + "/" + key).c_str(), key.c_str(),
        earlier_key.c_str());
    return false;
  }
  return true;
}

bool qksql_restore_assist::file_weed_targets(target_container& restore_targets, bool redirected) {
  functrace trace("qksql_restore_assist::file_weed_targets");
  stringlist excluded;
  auto exclude = [&](const ustring& image) {
    excluded.push_back(image);
    ++skip_db_error_count_;
  };
  // The databases: snapshots, the log chain, and the tail log a partial file restore needs.
  upath_sql_list databases = log_tail_targets_.get_list();
  for (upath_sql& database : databases) {
    const ustring image = database.escaped_image(false);
    if (options_->newdbname.isempty() && !redirected) {
      const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, database.servername());
      if (connection->does_db_have_snapshots(database.element1())) {
        output::msg(output::MSG_ERROR,
                    "<18505>Database '%s' has one or more snapshot(s) and it will be skipped.  Please perform a "
                    "redirected recovery to a different location or use a new database name in order to recover this "
                    "database.",
                    image.c_str());
        exclude(image);
        continue;
      }
    }
    if (!redirected) {
      if (!restore_log_chain_intact(database)) {
        output::msg(output::MSG_ERROR,
                    "<40403>Database '%s' will be skipped because log-gap was detected in its backup chain.",
                    image.c_str());
        exclude(image);
        continue;
      }
      ustring gap;
      if (!restore_chain_continuous(database, restore_targets.get_list(), gap)) {
        output::msg(output::MSG_ERROR, "Database '%s' will be skipped because its backup chain has a gap: %s",
                    image.c_str(), gap.c_str());
        exclude(image);
        continue;
      }
    } else {
      output::msg(output::MSG_WARNING,
                  "<40402>Evaluating lsn backup numbers is not supported during redirect recovery, recovered database "
                  "'%s' could be corrupted.",
                  image.c_str());
    }
    if (restore_marks::files_selected(database) && !redirected) {
      const bool whole = database.all_files_selected();
      if (!tail_log_backup_ && !whole) {
        output::msg(output::MSG_ERROR,
                    "<15768>Database '%s' will be skipped. To perform a files/filegroups recovery the tail-log backup "
                    "has to be enabled.",
                    image.c_str());
        exclude(image);
        continue;
      }
      restore_marks::set_tail_log_restore(database, !whole);
    }
  }
  // The backups of each database (adjacent in the list, the full first): one kind of selection
  // along the whole chain.
  ustring current, reason;
  int32_t index = 0;
  bool skipped = false, no_whole_entry = true;
  for (const upath_sql& entry : restore_targets.get_list()) {
    const ustring image = entry.escaped_image(false);
    if (image.equals(current)) {
      if (skipped) continue;
    } else {
      current = image;
      index = 0;
      skipped = false;
      no_whole_entry = true;
    }
    if (restore_checks::excluded(excluded, entry)) continue;
    bool marked = false;
    if (restore_marks::files_selected(entry)) {
      if (index != 0 && !no_whole_entry) {
        marked = true;
        reason = "Selected database files are not present in all backups.";
      }
      if (!options_->pitormark.equals(ustring("none")) && !entry.all_files_selected()) {
        marked = true;
        reason = "Restore to specific point-in-time or mark name is not possible during file/filegroup recovery.";
      }
    } else {
      if (any_log_file_selected(entry)) {
        marked = true;
        reason = "Only log files could not be selected for file recovery";
      }
      if (index != 0 && no_whole_entry) {
        marked = true;
        reason = "Selected database files are not present in all backups.";
      }
      no_whole_entry = false;
    }
    if (marked) {
      skipped = true;
      output::msg(output::MSG_ERROR, "<14305>Database '%s' will be skipped. %s", current.c_str(), reason.c_str());
      exclude(current);
    }
    ++index;
  }
  const upath_sql_list kept = restore_checks::without_excluded(restore_targets.get_list(), excluded);
  const upath_sql_list kept_databases = restore_checks::without_excluded(databases, excluded);
  if (kept.empty()) {
    output::msg(output::MSG_ERROR,
                "<14306>qksql_assist::file_weed_targets - Recovery cannot be performed, all targets were excluded from "
                "restore.");
    return false;
  }
  log_tail_targets_.update_list(kept_databases);
  return restore_targets.update_list(kept);
}
