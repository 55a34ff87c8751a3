// A restore never leaves a database worse than it found it: a database whose tail was backed up
// WITH NORECOVERY and that is then not restored comes back online, and every database a failed
// restore leaves restoring is named, in the user log and in the final summary.
#include <memory>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/functrace.h"
#include "text/stringlist.h"

namespace {

// The database of a target: its server and database, no key.
upath_sql failed_database(const upath_sql& target) {
  return upath_sql(target.escaped_image(false), 2, ustring("/"), false);
}

bool state_is_restoring(const ustring& state) { return state.equals_nocase(ustring("RESTORING")); }

// The final summary names each database left restoring once.
void note_left_restoring(stringlist& left_restoring, const ustring& image) {
  if (!left_restoring.contains(image)) left_restoring.push_back(image);
}

}  // namespace

bool qksql_restore_assist::bring_back_online(const upath_sql& database) {
  functrace trace("qksql_restore_assist::bring_back_online");
  const ustring image = database.escaped_image(false);
  const ustring name = database.element1();
  const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, database.servername());
  ustring state;
  if (!connection->is_connected() || !connection->database_exists(name, state)) {
    output::msg(output::MSG_ERROR,
                "Database %s could not be brought back online after its tail-log backup: SQL Server could not be "
                "asked for its state. It may be left in the RESTORING state.",
                image.c_str());
    note_left_restoring(left_restoring_, image);
    return false;
  }
  // A tail-log backup that failed never left it restoring.
  if (!state_is_restoring(state)) return true;
  const ustring batch = sql_recovery_batch(name);
  bool online = !batch.isempty() && connection->execute(batch);
  const stringlist failure = connection->last_error();
  online = online && connection->database_exists(name, state) && !state_is_restoring(state);
  if (online) {
    output::msg(output::MSG_ERROR,
                "Database %s was brought back online with RESTORE DATABASE WITH RECOVERY after its tail-log backup: "
                "the restore it was taken for did not complete.",
                image.c_str());
    return true;
  }
  output::msg(output::MSG_ERROR,
              "Database %s is left in the RESTORING state after its tail-log backup: RESTORE DATABASE WITH RECOVERY "
              "failed (%s). Restore it again from the backup view that holds its tail, or recover it.",
              image.c_str(), failure.isempty() ? "no message" : failure.join(' ').c_str());
  note_left_restoring(left_restoring_, image);
  return false;
}

bool qksql_restore_assist::tail_log_reaches_stop(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::tail_log_reaches_stop");
  const bool point_mode = options_->pitormark.equals(ustring("pointintime"));
  const ustring& stop = options_->pitormarkstr;
  int64_t point = 0, after = 0;
  if (point_mode ? !Time2Seconds(stop, point)
                 : !options_->aftertime.isempty() && !Time2Seconds(options_->aftertime, after))
    return false;
  upath_sql_list restores = restore_targets.get_list();
  upath_sql_list databases;
  stringlist refused;
  for (const upath_sql& database : log_tail_targets_.get_list()) {
    const ustring image = database.escaped_image(false);
    if (!restore_marks::tail_log_restore(database)) {
      databases.push_back(database);
      continue;
    }
    // The tail: the database's newest log backup in the list, the one the tail-log backup added.
    const upath_sql* tail = nullptr;
    for (const upath_sql& r : restores)
      if (r.escaped_image(false).equals_nocase(image) && restore_marks::tail_log_restore(r) &&
          (!tail || r.key_number() > tail->key_number()))
        tail = &r;
    if (!tail) {
      // Its tail was not taken: the tail-log step has dropped its restores with its reason.
      databases.push_back(database);
      continue;
    }
    ustring time_text, lsn;
    stringlist names, times;
    const bool read = restore_taillog_metadata().get_backup_data(*tail, tail->element2(), time_text, names, times, lsn);
    const int64_t tail_time = restore_checks::seconds_value(time_text);
    bool reached = false;
    if (read && point_mode) {
      reached = tail_time > point;
    } else if (read && names.contains(stop)) {
      reached = after < 1;
      for (int32_t m = 0; m < names.size() && m < times.size() && !reached; ++m)
        reached = names[m].equals(stop) && after < restore_checks::seconds_value(times[m]);
    }
    if (reached) {
      databases.push_back(database);
      continue;
    }
    if (!read) {
      output::msg(output::MSG_ERROR, "<11966>Skipping database %s. Error in reading sqlmetadata.",
                  tail->escaped_image_with_key(false).c_str());
    } else if (point_mode) {
      output::msg(output::MSG_ERROR,
                  "The tail-log backup %s does not reach the point in time %s: it began at %s. Database %s is not "
                  "restored.",
                  tail->escaped_image_with_key(false).c_str(), stop.c_str(), date_to_ustring(tail_time, false).c_str(),
                  image.c_str());
    } else {
      output::msg(output::MSG_ERROR, "The tail-log backup %s does not hold the mark '%s'. Database %s is not restored.",
                  tail->escaped_image_with_key(false).c_str(), stop.c_str(), image.c_str());
    }
    refused.push_back(image);
    ++cancelled_or_aborted_targets_count_;
    if (target_container::contains(tail_logged_, database)) bring_back_online(database);
  }
  if (refused.isempty()) return true;
  restores = restore_checks::without_excluded(restores, refused);
  if (!restore_targets.update_list(restores)) return false;
  log_tail_targets_.update_list(databases);
  return true;
}

void qksql_restore_assist::report_databases_left_restoring(const target_container& restore_targets) {
  functrace trace("qksql_restore_assist::report_databases_left_restoring");
  const qksql_task_schedulerp ran = scheduler();
  if (!ran || restore_targets.is_validate() || workorder_cancelled()) return;
  // The databases of the restores that did not complete.
  upath_sql_list failed;
  for (const auto& container : ran->get_containers())
    for (const auto& task : container->get_subtasks()) {
      if (task->get_status() == task_status::COMPLETED) continue;
      const upath_sql database = failed_database(task->target());
      if (!target_container::contains(failed, database)) failed.push_back(database);
    }
  for (const upath_sql& database : failed) {
    if (target_container::contains(tail_logged_, database)) {
      bring_back_online(database);
      continue;
    }
    const ustring name = options_->newdbname.isempty() ? database.element1() : options_->newdbname;
    const ustring server = retrieve_instance(database, false);
    const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, server);
    ustring state;
    if (!connection->is_connected() || !connection->database_exists(name, state) || !state_is_restoring(state))
      continue;
    const ustring image = server + "/" + upath_sql::escape_database(name);
    output::msg(output::MSG_ERROR,
                "Database %s was left in the RESTORING state by its failed restore: restore it again, or bring it "
                "online with RESTORE DATABASE WITH RECOVERY.",
                image.c_str());
    note_left_restoring(left_restoring_, image);
  }
}
