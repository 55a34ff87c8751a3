// The live state of the restored databases on SQL Server: whether each can take the restore asked
// for (a point in time or mark, a tail-log backup), whether an online file restore can be followed
// by a tail-log backup, and the online recovery after the first pass of the task scheduler.
#include <memory>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/functrace.h"

namespace {

// The keyless target of the database the entry names.
upath_sql database_of(const upath_sql& entry) { return upath_sql(entry.escaped_image(false), 3, ustring("/"), false); }

}  // namespace

// Judges each database in log_tail_targets_ and replaces that list with the ones that passed.
// Every skip logs an error and adds one to skip_db_error_count_, but the answer is false only when
// no database is left, so a true return can still hide skipped ones; callers see those in the
// count. The checks run from cheap to specific, and each relies on the ones before it: connection,
// server version, existence, availability group, then state and recovery model.
bool qksql_restore_assist::database_status() {
  functrace trace("qksql_restore_assist::database_status");
  // Both the method and its text are needed: "pointintime" with an empty text is treated as no
  // request.
  const bool point_or_mark = !options_->pitormark.equals(ustring("none")) && !options_->pitormarkstr.isempty();
  const bool tail_log = tail_log_backup_;
  upath_sql_list kept;
  for (const upath_sql& entry : log_tail_targets_.get_list()) {
    const ustring image = entry.escaped_image(false);
    const ustring database = entry.element1();
    // Each entry gets a connection of its own, so a server out of reach costs only the databases
    // on it.
    const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, entry.servername());
    if (!connection->is_connected()) {
      output::msg(output::MSG_ERROR,
                  "<11969>Skipping database %s, because cannot establish a connection with SQL Server.", image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    debug::printf("SQL Server Version: %d", connection->get_version());
    if (connection->get_version() < 9) {
      output::msg(output::MSG_ERROR, "<11970>Skipping database %s, because it is not on Server 2005 or higher.",
                  image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    if (!connection->database_exists(database)) {
      // Missing, offline or in standby: a restore without a tail-log backup puts it back.
      if (!tail_log) {
        // Kept without looking at the recovery model, as there is no live database to ask.
        kept.push_back(entry);
        continue;
      }
      output::msg(output::MSG_ERROR,
                  "<11971>Database %s will be skipped because it does not exist or is offline and a tail-log backup "
                  "could not be performed.",
                  image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    // Applies only when a tail-log backup is wanted outside AlwaysOn mode; otherwise membership in
    // a group is no obstacle here.
    if (!alwayson() && tail_log && sqlconnect::is_db_in_avgroup(entry)) {
      output::msg(output::MSG_ERROR,
                  "<18504>Database %s will be skipped because it is part of the Availability Group, so the tail-log "
                  "backup cannot be performed on it.",
                  image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    ustring model, status;
    // "unknown" equals none of the names compared below, so such a database falls through to the
    // 11972 skip.
    if (!connection->get_database_status(database, model, status)) {
      // A state that cannot be read cannot be judged: the database is not restored, and says so.
      model = "unknown";
      status = "unknown";
    }
    const bool online = status.equals(ustring("ONLINE"));
    const bool full = model.equals(ustring("FULL"));
    const bool simple = model.equals(ustring("SIMPLE"));
    // Three cases pass: with both requests, ONLINE and FULL; with a point or mark alone, FULL in
    // whatever state; with a tail-log backup alone, ONLINE and anything but SIMPLE. An online
    // BULK_LOGGED database therefore passes for a tail-log backup, but not once a point in time is
    // added. With neither request, no existing database passes.
    if ((online && full && point_or_mark && tail_log) || (full && point_or_mark && !tail_log) ||
        (online && !simple && tail_log && !point_or_mark)) {
      kept.push_back(entry);
      continue;
    }
    output::msg(output::MSG_ERROR,
                "<11972>Skipping database %s, because it is not in correct state. Status: %s, Recovery Model: %s",
                image.c_str(), status.c_str(), model.c_str());
    ++skip_db_error_count_;
  }
  log_tail_targets_.update_list(kept);
  if (kept.empty()) {
    output::msg(output::MSG_ERROR, "<11973>Recovery cannot be performed, all targets were excluded from restore.");
    return false;
  }
  return true;
}

// Drops online file restores whose tail log could not be backed up afterwards. The databases are
// judged from log_tail_targets_, but the entries leave restore_targets, so one excluded database
// takes all its files with it: H/D removes H/D/f-0, H/D/i-1 and H/D/d-2. False means nothing is
// left to restore.
bool qksql_restore_assist::online_weed_targets(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::online_weed_targets");
  stringlist excluded;
  auto exclude = [&](const ustring& image) {
    excluded.push_back(image);
    ++skip_db_error_count_;
  };
  for (const upath_sql& entry : log_tail_targets_.get_list()) {
    // Other databases are not judged at all and stay in the restore, whatever their last full
    // backup is.
    if (!restore_marks::online_file_restore(entry)) continue;
    const ustring image = entry.escaped_image(false);
    ustring reason;
    if (!restore_check_after_full(entry, reason)) {
      output::msg(output::MSG_ERROR, "<15769>Skipping online recovery of %s database. Error: %s", image.c_str(),
                  reason.c_str());
      exclude(image);
      continue;
    }
    ustring last_full, not_found;
    // The timestamps are compared only when a last full backup was found. Without one, control
    // goes on to the label check below, which then rejects the database unless the labels happen
    // to match.
    if (restore_last_full(entry, last_full, not_found) && !restore_check_timestamps(entry, last_full, reason)) {
      output::msg(output::MSG_ERROR, "<15769>Skipping online recovery of %s database. Error: %s", image.c_str(),
                  reason.c_str());
      exclude(image);
      continue;
    }
    // With label 7 selected and 8 as the last full backup, the database is dropped.
    if (!last_full.equals(options_->labelnum)) {
      output::msg(output::MSG_ERROR,
                  "<17397>Skipping online recovery of %s database. A tail-log backup cannot be performed because the "
                  "selected backup session (labelnum: %s) is not the last in the sequence (last_full_snapup: %s). "
                  "Select the last backup from the last backup session to successfully perform a tail-log backup.",
                  image.c_str(), options_->labelnum.c_str(), last_full.c_str());
      exclude(image);
    }
  }
  const upath_sql_list kept = restore_checks::without_excluded(restore_targets.get_list(), excluded);
  // Returns before the update, so on failure the caller's list and the target count stay as they
  // were.
  if (kept.empty()) {
    output::msg(output::MSG_ERROR,
                "<15770>Online recovery cannot be performed, all targets were excluded from restore.");
    return false;
  }
  restore_targets.update_list(kept);
  // Must follow the shortened list, or the count would still include the dropped entries.
  expanded_targets_count_ = kept.size();
  return true;
}

// Prepares the second pass: finds the online file restores that the first scheduler had tasks for,
// backs up their tail logs and records in restore_targets whether the pass should run. For a
// backup, without tail-log mode, without a scheduler or with no match, it changes nothing.
void qksql_restore_assist::online_recovery(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::online_recovery");
  if (restore_targets.is_snapup() || !tail_log_backup_) return;
  const qksql_task_schedulerp ran = scheduler();
  if (!ran) return;
  upath_sql_list online;
  const upath_sql_list databases = log_tail_targets_.get_list();
  for (const auto& container : ran->get_containers()) {
    for (const auto& task : container->get_subtasks()) {
      const upath_sql database = database_of(task->target());
      // Several files of one database have a task each; this keeps its log from being backed up
      // twice.
      if (target_container::contains(online, database)) continue;
      int32_t at = 0;
      // contains also sets at, the position of the match, which is valid in databases because that
      // copy was taken from the same list.
      if (log_tail_targets_.contains(database, at) &&
          restore_marks::online_file_restore(databases[static_cast<size_t>(at)]))
        online.push_back(databases[static_cast<size_t>(at)]);
    }
  }
  if (online.empty()) return;
  debug::printf("qksql_assist::body() starting log_tail_backup() - online recovery");
  // Released only once the tasks have been read; the second pass makes its own scheduler.
  release_scheduler();
  // Emptied first, because the tail-log backup fills this list with what the second pass restores.
  restore_targets = target_container(upath_sql_list(), restore_targets);
  target_container online_targets(online, restore_targets);
  // A failed backup leaves the mark false, so no second pass follows.
  restore_targets.set_online_recovery(log_tail_backup(online_targets, restore_targets, true));
  debug::printf("qksql_assist::body() log_tail_backup() ends - online recovery");
}
