// The availability group in a restore: the databases leave the group before their restore and come
// back after it, and, when the secondary replicas take part, they restore the same backup without
// recovery and join each database once the primary has added it back.
#include <algorithm>
#include <memory>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "text/functrace.h"

namespace {

// Exact comparison over a linear walk. The lists hold escaped_image(true) strings, so callers must
// pass the same form, and must hold lock_ when the list is a shared member.
bool ag_listed(const stringlist& list, const ustring& image) {
  for (const ustring& entry : list)
    if (entry.equals(image)) return true;
  return false;
}

// Wraps a status in a new message on each call. The payload may be null for a bare status; a
// caller that sends to several replicas passes a clone for each, so no two messages share one
// tree.
ctl_messagep ag_fc_status(iac_client_status status, const xml_messagep& payload) {
  ctl_messagep message(new ctl_message(ctl_message::type::update_fc_status));
  message->set_update_fc_status(static_cast<int32_t>(status), payload);
  return message;
}

}  // namespace

// One entry point for both sides, split by settings_.primary. The primary selects its replicas and
// runs the exchange with them. A secondary reports AVAILABLE, takes its databases out of the
// group, reports SUBWORKORDER_STARTED and then waits for the primary's start. False means that the
// restore must not go on.
bool qksql_availability_group::recovery(std::vector<upath_sql>& targets, bool list_valid) {
  functrace trace("qksql_availability_group::recovery");
  // An invalid list skips the check itself, and either failure sets EXIT_ABORT before the targets
  // or a replica have been touched.
  if (!list_valid || !pre_recovery_check()) {
    RunStage::current().set_exit(EXIT_ABORT, "Recovery pre-check FAILED.", false);
    return false;
  }
  // Must come before any SQL: the statements below connect to the server named in each target, not
  // to one held by the group.
  set_sql_server(targets);
  if (settings_.primary) {
    if (settings_.recovery_primary_only) return true;
    // Set before the selection, so it stays true even when no replica is found and the recovery is
    // refused.
    recovery_on_secondaries_.store(true, std::memory_order_release);
    if (!select_secondary_replicas_for_recovery()) {
      debug::printf("select_secondary_replicas_for_recovery failed return false");
      return false;
    }
    const bool result = iac_comunication(targets, false);
    // Until this is set, send_status_to_secondary returns without sending. It is set whatever the
    // exchange returned, so that the selected replicas can still be told how the primary's run
    // ends.
    set_secondary_recovery_active(true);
    return result;
  }
  // With true the call also waits for the primary to wake this side. If no wake-up comes, the side
  // leaves without a FAILED report; nothing on this replica has been changed yet.
  if (!send_status_to_primary_replica(iac_client_status::AVAILABLE, true)) return false;
  debug::printf("Try to remove databases from secondary.");
  // SQL Server does not restore over a database that is still in an availability group, so this
  // has to succeed before the start is reported.
  if (!remove_db_on_secondary(targets)) {
    debug::printf("Databases removed from secondary FAILED. Send FAILED status to primary.");
    send_status_to_primary_replica(iac_client_status::FAILED, true);
    return false;
  }
  debug::printf("Databases successfully removed from secondary. Send status to primary.");
  // The restore goes on only once the primary has started its own: the label number it sends with
  // that is the backup this replica restores.
  const bool started = send_status_to_primary_replica(iac_client_status::SUBWORKORDER_STARTED, true);
  // The wait is skipped when the start report got no answer. IN_PROGRESS alone does not end it
  // well, but a RESTORE_STARTED that was followed by later statuses still counts.
  if (!started || !wait_for_primary(iac_client_status::RESTORE_STARTED)) {
    send_status_to_primary_replica(iac_client_status::FAILED, false);
    return false;
  }
  // Sent without waiting and with its result unused: the restore goes on even if this report is
  // lost.
  send_status_to_primary_replica(iac_client_status::RESTORE_STARTED, false);
  return true;
}

// Decides from the settings alone and changes nothing. A secondary passes at once, since its
// primary has already made the decision for the whole restore.
bool qksql_availability_group::pre_recovery_check() {
  functrace trace("qksql_availability_group::pre_recovery_check");
  if (!settings_.primary) return true;
  // Over the group's database only: a restore under a new name leaves it as it is, and replaces
  // nothing the user did not name for replacing.
  if (settings_.newdbname.isempty() && !settings_.logtail && !settings_.use_sql_replace_option) {
    output::msg(output::MSG_ERROR,
                "Only recovery with tail-log backup or recovery with 'Use SQL replace option' enabled, can be performed "
                "on databases in availability group.");
    return false;
  }
  if (settings_.recovery_primary_only) {
    output::msg(output::MSG_INFO, "Recovery will be performed on primary replica only.");
  } else {
    // The account may carry a prefix: "ACME/sqlnode1" has its last slash at 4, so the host starts
    // at 5 and is "sqlnode1". Without a slash the index is negative and the whole account is the
    // host.
    const int32_t slash = settings_.account.rfind_char('/');
    const ustring host = slash < 0 ? settings_.account : settings_.account.substr(static_cast<uint64_t>(slash) + 1);
    // Any one of the three differences is enough to refuse. With hostname "sqlnode1", the account
    // "ACME/SQLNODE1" passes because case does not matter, while "ACME/otherhost" is refused.
    if (settings_.redirecttofile || settings_.restore_destination != 1 ||
        !sqlconnect::compare_hostnames(host, settings_.hostname)) {
      output::msg(output::MSG_ERROR, "Only recovery to original location can be performed on secondary replicas.");
      return false;
    }
    output::msg(output::MSG_INFO, "Recovery will be performed on primary and secondary replicas.");
  }
  // SQL Server adds only a recovered, online database to a group. With these operations the
  // primary could not add it back and the secondaries would have nothing to join, so their restore
  // is refused; a primary-only restore just gets the warning.
  if (settings_.recoveryoperation.equals(ustring("standby")) ||
      settings_.recoveryoperation.equals(ustring("norecovery"))) {
    if (!settings_.recovery_primary_only) {
      output::msg(output::MSG_ERROR,
                  "Databases in availability group cannot be recovered with 'STANDBY' or 'NORECOVERY' operations on "
                  "secondary replicas.");
      return false;
    }
    output::msg(output::MSG_WARNING,
                "After the recovery the databases will not be joined into the availability group, because recovery "
                "with 'STANDBY' or 'NORECOVERY' operation was executed.");
  }
  return true;
}

// Selects each replica that is not the primary, without looking at priority, commit mode or
// connection mode as the choice for a backup does. The selected mark is what the send methods
// below filter on.
bool qksql_availability_group::select_secondary_replicas_for_recovery() {
  functrace trace("qksql_availability_group::select_secondary_replicas_for_recovery");
  bool any = false;
  for (const qksql_replicap& replica : replicas()) {
    if (replica->is_primary()) continue;
    replica->set_selected();
    output::msg(output::MSG_INFO, "Secondary replica '%s' selected for restore.", replica->get_name().c_str());
    any = true;
  }
  if (!any) output::msg(output::MSG_INFO, "No secondary replica was selected for restore.");
  return any;
}

// True means that the group no longer stands in the way of the restore: the database was removed
// now or earlier, or was not in the group. Only a failed statement gives false. The lock covers
// the lists and the name, not the SQL calls.
bool qksql_availability_group::remove_db(const upath_sql& target) {
  functrace trace("qksql_availability_group::remove_db");
  const ustring image = target.escaped_image(true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (ag_listed(removed_databases_, image)) {
      output::msg(output::MSG_INFO, "Database '%s' was already removed from availability group '%s'.", image.c_str(),
                  name_.c_str());
      return true;
    }
  }
  ustring primary;
  {
    // Copied under the lock so that the catalogue query below runs without holding it.
    std::lock_guard<std::mutex> hold(lock_);
    primary = primary_replica_name_;
  }
  if (!sqlconnect::is_db_in_avgroup(target, name_, primary)) {
    debug::printf(
        "Database '%s' does not exist or is not part of the Availability Group, so it could not be removed from the "
        "Availability Group '%s'.",
        image.c_str(), name_.c_str());
    return true;
  }
  const bool ok = run_sqlcommand(target, SQLCMD_AG_REMOVE_DATABASE);
  if (ok) {
    output::msg(output::MSG_INFO, "Database '%s' was removed from availability group '%s'.", image.c_str(),
                name_.c_str());
    // Recorded only after success, so a failed removal is tried again on the next call.
    std::lock_guard<std::mutex> hold(lock_);
    removed_databases_.push_back(image);
  } else {
    output::msg(output::MSG_ERROR,
                "Exception occurred while executing SQL command to remove the database '%s' from the availability "
                "group '%s'.",
                image.c_str(), name_.c_str());
  }
  return ok;
}

// Runs on the primary after its restore. Success is the SQL statement's alone: the message to the
// secondaries is sent afterwards and its result does not change the answer.
bool qksql_availability_group::add_db(const upath_sql& target) {
  functrace trace("qksql_availability_group::add_db");
  const ustring image = target.escaped_image(true);
  const bool ok = run_sqlcommand(target, SQLCMD_AG_ADD_DATABASE);
  if (!ok) {
    output::msg(output::MSG_ERROR,
                "Exception occurred while executing SQL command to add the database '%s' to the availability group "
                "'%s'.",
                image.c_str(), name_.c_str());
    return false;
  }
  output::msg(output::MSG_INFO, "Database '%s' was added to availability group '%s'.", image.c_str(), name_.c_str());
  {
    // The send below reads added_databases(), so the image has to be on the list first. The inner
    // scope releases the lock before any message goes out.
    std::lock_guard<std::mutex> hold(lock_);
    added_databases_.push_back(image);
  }
  if (!settings_.recovery_primary_only) send_recovery_info_to_secondary();
  return true;
}

// Joins a database only once the primary has reported it as added; until then it waits in
// pending_joins_. An empty target just retries the waiting ones. For example, Orders and Sales
// both wait; after a list with Orders alone, an empty call joins Orders, keeps Sales waiting and
// returns false.
bool qksql_availability_group::join_db(const upath_sql& target) {
  functrace trace("qksql_availability_group::join_db");
  std::vector<upath_sql> work;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Swapping leaves the shared list empty and gives this call its own copy, so the SQL runs
    // without the lock and only databases still not added are put back.
    work.swap(pending_joins_);
  }
  if (!target.isempty()) work.push_back(target);
  bool all = true;
  for (const upath_sql& database : work) {
    const ustring image = database.escaped_image(true);
    bool added = false;
    bool joined = false;
    {
      // Both lists are read, and the database is queued again, under one lock. A primary's list
      // that arrives just after this is picked up by the next call.
      std::lock_guard<std::mutex> hold(lock_);
      added = ag_listed(added_databases_, image);
      joined = ag_listed(joined_databases_, image);
      if (!added) pending_joins_.push_back(database);
    }
    if (!added) {
      all = false;
      continue;
    }
    // Counts as success. A database queued twice gets one statement, because the second pass finds
    // it already joined.
    if (joined) continue;
    if (run_sqlcommand(database, SQLCMD_AG_JOIN_DATABASE)) {
      output::msg(output::MSG_INFO, "Database '%s' was joined to availability group '%s'.", image.c_str(),
                  name_.c_str());
      std::lock_guard<std::mutex> hold(lock_);
      joined_databases_.push_back(image);
    } else {
      output::msg(output::MSG_ERROR,
                  "Exception occurred while executing SQL command to join the database '%s' to the availability group "
                  "'%s'.",
                  image.c_str(), name_.c_str());
      // The database is not queued again here, so this call's result is what reports the failure.
      all = false;
    }
  }
  return all;
}

// Tolerates some failures: with three different targets, two failures give 2 < 3 and the restore
// goes on, while three give 3 < 3 and it stops. An empty target list also returns false, as 0 < 0.
bool qksql_availability_group::remove_db_on_secondary(const std::vector<upath_sql>& targets) {
  functrace trace("qksql_availability_group::remove_db_on_secondary");
  output::msg(output::MSG_INFO, "Removing databases from availability group '%s' on secondary replica.",
              name_.c_str());
  ustring primary;
  {
    std::lock_guard<std::mutex> hold(lock_);
    primary = primary_replica_name_;
  }
  stringlist handled;
  size_t failures = 0;
  for (const upath_sql& target : targets) {
    const ustring image = target.escaped_image(true);
    // A target repeated in the list gets one check and at most one statement.
    if (ag_listed(handled, image)) continue;
    if (sqlconnect::is_db_in_avgroup(target, name_, primary)) {
      // LEAVE detaches this replica's copy only; taking the database out of the whole group is
      // done on the primary, by remove_db.
      if (run_sqlcommand(target, SQLCMD_AG_LEAVE_DATABASE)) {
        output::msg(output::MSG_INFO, "Database '%s' was removed from availability group '%s' on secondary replica.",
                    image.c_str(), name_.c_str());
      } else {
        output::msg(output::MSG_ERROR,
                    "Exception occurred while executing SQL command to remove the database '%s' from the availability "
                    "group '%s'. on secondary replica",
                    image.c_str(), name_.c_str());
        ++failures;
      }
      // Sent after each statement, failed or not, without waiting for an answer. On the primary it
      // wakes the waiting driver.
      send_status_to_primary_replica(iac_client_status::IN_PROGRESS, false);
    } else {
      const ustring named = settings_.newdbname.isempty() ? image : settings_.newdbname;
      debug::printf(
          "Database '%s' does not exist or is not part of the Availability Group, so it could not be removed from the "
          "Availability Group '%s' on secondary replica.",
          named.c_str(), name_.c_str());
    }
    handled.push_back(image);
  }
  return failures < targets.size();
}

// Runs one group statement to its end. A failed preparation, a step that was not issued, a failed
// command and an exception all become false, so callers need no handler of their own. It is
// virtual, so a subclass can record statements instead of running them.
bool qksql_availability_group::run_sqlcommand(const upath_sql& target, int32_t type) {
  functrace trace("qksql_availability_group::run_sqlcommand");
  try {
    const bool ntauth = settings_.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
    sqlcommand command(ntauth, target.servername(), settings_.sqllogin, settings_.sqlpassword,
                       settings_.sqltimeoutsecs);
    if (!command.prepare(type, sql_options(), target, stringlist(), name_)) return false;
    debug::printf("Executing SQL command");
    command.start();
    // The setting is in seconds and the call takes a thousand times that: 30 becomes 30000. A
    // negative step returns here, without the join below.
    const int32_t step = command.step_issued(settings_.sqlstepissuedsecs * 1000);
    debug::printf("Step_issued step = %d", static_cast<int>(step));
    if (step < 0) return false;
    debug::printf("Waiting for the SQL command to finish.");
    // The command was started above and runs on its own, so its outcome is read only after the
    // join.
    command.join();
    return command.succeeded();
  } catch (...) {
    output::msg(output::MSG_ERROR,
                "An error occurred while executing SQL command on database '%s' in the availability group '%s'.",
                target.escaped_image(true).c_str(), name_.c_str());
    return false;
  }
}

// Hands the secondaries the label number of the backup to restore, which ends their wait in
// recovery(). True if at least one selected replica took the message, or if the restore is for the
// primary only and there is nobody to tell.
bool qksql_availability_group::send_start_restore_to_secondaries(const ustring& labelnum) {
  functrace trace("qksql_availability_group::send_start_restore_to_secondaries");
  if (settings_.recovery_primary_only) {
    debug::printf(
        "Restore message won't be sent to secondary replicas since recovery is performed only on primary replica.");
    return true;
  }
  output::msg(output::MSG_INFO, "Start restore command will be sent to secondary replicas involved in the recovery.");
  xml_messagep payload(new xml_message(ustring("recovery_info")));
  payload->set(ustring("labelnum"), labelnum);
  // One counted reference is held for the whole loop. It is null when no exchange has taken place,
  // and then nothing is sent.
  const qksql_iac_managerp held = manager();
  bool any = false;
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_selected()) continue;
    debug::printf("Restore start message send to secondary replica '%s'.", replica->get_name().c_str());
    if (held && held->forward_ctl_message(replica->get_ip_address(), ag_fc_status(iac_client_status::RESTORE_STARTED,
                                                                               payload->clone(true))))
      any = true;
  }
  return any;
}

bool qksql_availability_group::send_recovery_info_to_secondary() {
  functrace trace("qksql_availability_group::send_recovery_info_to_secondary");
  xml_messagep payload(new xml_message(ustring("recovery_info")));
  // The full list goes out each time, not just the newest database, because the receiver replaces
  // its own list with it. Sending only the latest would make it forget the earlier ones.
  for (const ustring& image : added_databases()) {
    xml_messagep database(new xml_message(ustring("database")));
    database->set(ustring("name"), image);
    payload->add_child(database);
  }
  const qksql_iac_managerp held = manager();
  bool result = false;
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_selected()) continue;
    debug::printf("Recovery Info message send to secondary replica '%s'.", replica->get_name().c_str());
    result = held && held->forward_ctl_message(replica->get_ip_address(),
                                               ag_fc_status(iac_client_status::RESTORE_IN_PROGRESS, payload->clone(true)));
  }
  return result;
}

// Does nothing and returns true while no secondary recovery is active, so the closing
// RESTORE_COMPLETED has to be sent before set_secondary_recovery_active(false).
bool qksql_availability_group::send_status_to_secondary(iac_client_status status, bool only_waiting) {
  functrace trace("qksql_availability_group::send_status_to_secondary");
  if (!secondary_recovery_active()) return true;
  const qksql_iac_managerp held = manager();
  bool result = false;
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_selected()) continue;
    const ustring address = replica->get_ip_address();
    const ctl_messagep message = ag_fc_status(status, xml_messagep());
    result = held && (only_waiting ? held->send_status_to_secondary(address, message)
                                   : held->forward_ctl_message(address, message));
  }
  return result;
}

// The receiving end of send_start_restore_to_secondaries; the "labelnum" key must be the same in
// both. A primary ignores the message and reports success, and a null payload leaves the stored
// number as it was.
bool qksql_availability_group::update_workorder_labelnum_secondary(const xml_messagep& payload) {
  if (settings_.primary) return true;
  if (!payload) return false;
  const ustring labelnum = payload->get_unescaped("labelnum");
  {
    std::lock_guard<std::mutex> hold(lock_);
    labelnum_ = labelnum;
  }
  debug::printf("From message %s, new label number was decoded: %s.", payload->write_to_string().c_str(),
                labelnum.c_str());
  return true;
}

// The receiving end of send_recovery_info_to_secondary. It joins nothing itself: the new names
// take effect at the next join_db call, which compares them exactly with its own database images.
bool qksql_availability_group::update_recovery_info_on_secondary(const xml_messagep& payload) {
  if (settings_.primary) return true;
  if (!payload) return false;
  stringlist names;
  for (const xml_messagep& child : payload->children)
    if (child) names.push_back(child->get_unescaped("name"));
  {
    // Replaces the list rather than adding to it. The names are gathered beforehand, so join_db
    // sees either the old list or the complete new one.
    std::lock_guard<std::mutex> hold(lock_);
    added_databases_ = names;
  }
  debug::printf("Recovery Info message received: \n%s", payload->write_to_string().c_str());
  return true;
}

// Only points the targets at the group's server, as recovery() does; there is no case in which it
// returns false.
bool qksql_availability_group::verify_primary_replica_for_recovery(std::vector<upath_sql>& targets) {
  set_sql_server(targets);
  return true;
}
