/*
 * Runs one work order's part in an availability group: decides which replica backs up, sends
 * sub-work orders through a qksql_iac_manager and waits on that manager's wake-ups. On the primary
 * side backup() leads to pre_backup_check(), which either points the targets at the group's server
 * or marks a replica as selected and goes on to iac_comunication(). On a secondary side backup()
 * reports its start and waits for a wake-up. Statuses that come in through update_fc_status()
 * change the manager's client states or the announced bits, which the wait loops check again after
 * each wake-up. Shared fields are copied out under lock_, so the mutex is not held while sending
 * or waiting.
 */
#include "sqlplugin/tasks/qksql_availability_group.h"

#include <chrono>
#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"

namespace {

// Uses the steady clock, so a change of the system time during a long wait does not distort the
// logged duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ignores case, so a value such as "SecondaryOnly" matches "secondaryonly".
bool equals_text(const ustring& value, const char* text) { return value.equals_nocase(ustring(text)); }

// Every replica of the exchange finished its sub-work order (with or without errors).
bool replicas_finished(const qksql_iac_manager& manager) {
  const auto clients = manager.clients();
  // With no clients the loop would find nothing unfinished and answer true; an exchange without
  // replicas must not count as a finished backup.
  if (clients.empty()) return false;
  for (const auto& entry : clients) {
    const iac_client_status status = entry.second->get_status();
    if (status != iac_client_status::SUCCEEDED && status != iac_client_status::COMPLETED_WITH_ERRORS) return false;
  }
  return true;
}

// Some replica got past its sub-work order's start (it was woken, or has reported since).
bool replicas_went_on(const qksql_iac_manager& manager) {
  for (const auto& entry : manager.clients()) {
    const iac_client_status status = entry.second->get_status();
    // These three states do not show that a replica was ever started, FAILED included. One replica
    // in another state is enough for true.
    if (status != iac_client_status::NONE && status != iac_client_status::SENT_SUBWORKORDER &&
        status != iac_client_status::FAILED)
      return true;
  }
  return false;
}

}  // namespace

qksql_availability_group::qksql_availability_group(const ctl_messagep& workorder, const ag_settings& settings,
                                                   const ctl_queuep& send_queue, const ustring& name)
    : workorder_(workorder), settings_(settings), send_queue_(send_queue), name_(name) {
  functrace trace("qksql_availability_group::qksql_availability_group");
  if (init())
    output::msg(output::MSG_INFO, "Availability group '%s' initialized successfully.", name_.c_str());
  else
    output::msg(output::MSG_ERROR, "Availability group '%s' initialization failed.", name_.c_str());
}

qksql_availability_group::qksql_availability_group(const ctl_messagep& workorder, const ag_settings& settings,
                                                   const ctl_queuep& send_queue, const ustring& name,
                                                   std::vector<qksql_replicap> replicas, const ustring& preference,
                                                   const stringlist& listeners)
    : workorder_(workorder),
      settings_(settings),
      send_queue_(send_queue),
      name_(name),
      automated_backup_preference_(preference),
      replicas_(std::move(replicas)),
      listeners_(listeners) {
  sql_server_ = settings_.primary ? settings_.hostname : settings_.sqlserver;
  // A virtual call made in a constructor runs this class's version, even when a derived object is
  // being built. It takes lock_ itself, which is not held here.
  primary_replica_name_ = settings_.primary ? get_primary_replica_name() : settings_.sqlserver;
}

qksql_availability_group::~qksql_availability_group() {
  // Other holders of the handle may keep the manager alive after this object, so it is told to end
  // instead of just being released.
  const qksql_iac_managerp held = manager();
  if (held) held->terminate();
}

bool qksql_availability_group::init() {
  functrace trace("qksql_availability_group::init");
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Gives get_sql_server() a value to return while the query below is still running, and also if
    // that query fails.
    sql_server_ = settings_.hostname;
  }
  // A secondary side needs no query: the sqlserver setting serves both as the server to use and as
  // the primary's name, and the replica list stays empty.
  if (!settings_.primary) {
    std::lock_guard<std::mutex> hold(lock_);
    sql_server_ = settings_.sqlserver;
    primary_replica_name_ = settings_.sqlserver;
    return true;
  }
  sqlconnect connection(settings_.ntorsqlauth.equals_nocase(ustring("ntauthentication")), settings_.hostname,
                        settings_.sqllogin, settings_.sqlpassword, name_);
  std::vector<qksql_replicap> replicas;
  ustring preference;
  stringlist listeners;
  // Both a missing connection and a failed query end up as -1. A count of 0 is not treated as a
  // failure at the end of init().
  const int32_t count =
      connection.is_connected() ? connection.get_replicas_info(name_, replicas, preference, listeners) : -1;
  ustring server = settings_.hostname;
  // The first listener is preferred to the host name. For example, listener "aglsn" with port
  // "1433" gives "aglsn,1433", the host,port form SQL Server clients accept; without a port it
  // stays "aglsn", and without listeners the host name remains.
  if (!listeners.isempty()) {
    server = listeners[0];
    if (!connection.get_port().isempty()) {
      server = server + "," + connection.get_port();
      debug::printf("Update listener with port '%s'", server.c_str());
    }
  }
  {
    // The four fields change under one lock, so a reader never gets the new server while the
    // replica list is still the old one. They are stored even when the query failed.
    std::lock_guard<std::mutex> hold(lock_);
    replicas_ = std::move(replicas);
    automated_backup_preference_ = preference;
    listeners_ = listeners;
    sql_server_ = server;
  }
  // Must run outside the locked blocks: it reads the list through replicas(), which takes lock_,
  // and std::mutex cannot be locked twice by the same thread.
  const ustring primary = get_primary_replica_name();
  {
    std::lock_guard<std::mutex> hold(lock_);
    primary_replica_name_ = primary;
  }
  return connection.is_connected() && count != -1;
}

ustring qksql_availability_group::get_primary_replica_name() {
  // Loops over a copy of the list, so nothing here, logging included, runs under lock_. The first
  // primary found ends the search.
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_primary()) continue;
    const ustring name = replica->get_name().lower();
    output::msg(output::MSG_INFO, "Primary replica name: '%s'", name.c_str());
    return name;
  }
  return ustring();
}

// ---- Backup ----

bool qksql_availability_group::backup(std::vector<upath_sql>& targets) {
  functrace trace("qksql_availability_group::backup");
  if (settings_.primary) return pre_backup_check(targets);
  // On a secondary side this is the server from the settings. The targets have to point there
  // before the start is reported, because the wake-up that answers the report lets the backup go
  // on.
  set_sql_server(targets);
  return send_status_to_primary_replica(iac_client_status::SUBWORKORDER_STARTED, true);
}

// Combines the work order's wish with the group's own preference. "primary" fails against
// "secondaryonly", and "secondary_only" fails against "primary". "prefer_secondary" gives way only
// to a group set to "primary". With another wish the group decides: "secondaryonly" and
// "secondary" lead to a secondary, while a value such as "none" leads to the primary.
bool qksql_availability_group::pre_backup_check(std::vector<upath_sql>& targets) {
  functrace trace("qksql_availability_group::pre_backup_check");
  ustring automated;
  {
    std::lock_guard<std::mutex> hold(lock_);
    automated = automated_backup_preference_;
  }
  debug::printf("The automated backup preference of '%s' availability group is set to '%s'.", name_.c_str(),
                automated.c_str());
  const ustring& wanted = settings_.backup_preference;
  const bool automated_secondary_only = equals_text(automated, "secondaryonly");
  const bool secondary_only = equals_text(wanted, "secondary_only");
  bool secondary = false;
  if (equals_text(wanted, "primary")) {
    if (automated_secondary_only) {
      output::msg(output::MSG_ERROR,
                  "The backup on primary replica cannot be executed, the automated backup preference of '%s' "
                  "avaliability group is set to '%s'.",
                  name_.c_str(), automated.c_str());
      return false;
    }
  } else if (secondary_only) {
    if (equals_text(automated, "primary")) {
      output::msg(output::MSG_ERROR,
                  "The backup on secondary replica cannot be executed, the automated backup preference of '%s' "
                  "avaliability group is set to '%s'.",
                  name_.c_str(), automated.c_str());
      return false;
    }
    secondary = true;
  } else if (equals_text(wanted, "prefer_secondary")) {
    secondary = !equals_text(automated, "primary");
  } else {
    secondary = automated_secondary_only || equals_text(automated, "secondary");
  }
  if (!equals_text(wanted, "primary") && !secondary_only)
    debug::printf(secondary ? "Always On availability group '%s' backup on Secondary replica."
                            : "Always On availability group '%s' backup on Primary replica.",
                  name_.c_str());
  if (!secondary) return primary_path(targets);

  if (select_secondary_replica_for_backup()) {
    // Set before the exchange, so backup_on_secondary() already answers true while the sub-work
    // order runs, and stays true if the exchange fails.
    backup_on_secondary_.store(true, std::memory_order_release);
    return iac_comunication(targets, true);
  }
  // Either side's "only" rules out the primary as a substitute. A wish of "prefer_secondary" on a
  // group set to "secondaryonly" therefore has no fallback either.
  const bool no_fallback = automated_secondary_only || secondary_only;
  // The selection above refuses every differential backup, so this case is reported first with its
  // real cause instead of as a lack of suitable replicas.
  if (equals_text(settings_.brtype, "differential") && no_fallback) {
    output::msg(output::MSG_ERROR,
                "Differential backup will not be executed because differential backup on secondary replica is not "
                "supported.");
    return false;
  }
  if (no_fallback) {
    output::msg(output::MSG_ERROR, "No suitable replica for backup was found for '%s' avaliability group.",
                name_.c_str());
    return false;
  }
  // Reached when a secondary was preferred but not required. A differential backup with
  // "prefer_secondary" on a group set to "secondary", for example, is refused by the selection and
  // then runs on the primary.
  return primary_path(targets);
}

bool qksql_availability_group::primary_path(std::vector<upath_sql>& targets) {
  if (select_primary_replica_for_backup(targets)) return true;
  output::msg(output::MSG_ERROR, "No suitable replica for backup was found for '%s' avaliability group.",
              name_.c_str());
  return false;
}

// Picks one replica in a single pass: synchronous commit beats other modes, then the higher backup
// priority wins within a mode, and a tie keeps the earlier one. With A asynchronous at 90, B
// synchronous at 50 and C synchronous at 70, A is taken first, B replaces it despite its lower
// priority, and C replaces B because 70 > 50.
bool qksql_availability_group::select_secondary_replica_for_backup() {
  functrace trace("qksql_availability_group::select_secondary_replica_for_backup");
  // SQL Server does not support differential backups on a secondary replica, so no candidate is
  // looked at. The caller decides whether the primary may take over.
  if (equals_text(settings_.brtype, "differential")) {
    output::msg(output::MSG_WARNING, "Differential backup cannot be executed on secondary replica.");
    return false;
  }
  const std::vector<qksql_replicap> list = replicas();
  int32_t chosen = -1;
  ustring chosen_mode;
  double chosen_priority = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const qksql_replicap& replica = list[i];
    debug::printf("Replica: '%s'.", replica->get_name().c_str());
    // The backup has to connect to the secondary, so only replicas that allow all connections
    // qualify.
    if (!replica->get_secondary_connection_mode().equals(ustring("allowallconnections")) || replica->is_primary())
      continue;
    // Priority 0 is SQL Server's way of excluding a replica from backups; it must not win even as
    // the only candidate.
    if (replica->get_backup_priority() == 0) continue;
    const ustring mode = replica->get_availability_mode();
    bool take = false;
    // Priorities are compared only within the same mode. On a change of mode the newcomer wins
    // unless the current choice is synchronous, so an asynchronous replica never displaces a
    // synchronous one.
    if (mode.equals(chosen_mode))
      take = replica->get_backup_priority() > chosen_priority;
    else
      take = !chosen_mode.equals(ustring("synchronouscommit"));
    if (take) {
      chosen = static_cast<int32_t>(i);
      chosen_mode = mode;
      chosen_priority = replica->get_backup_priority();
    }
  }
  if (chosen < 0) {
    output::msg(output::MSG_INFO, "No secondary replica was selected for backup.");
    return false;
  }
  // The list is a copy, but its handles refer to the shared replica objects, so
  // selected_addresses() sees this mark when it fetches the list again.
  list[static_cast<size_t>(chosen)]->set_selected();
  output::msg(output::MSG_INFO, "Secondary replica '%s' selected for backup.",
              list[static_cast<size_t>(chosen)]->get_name().c_str());
  return true;
}

// Needs no exchange: it only checks that the list holds a primary and points the targets at the
// group's server. The replica is not marked as selected, so it never enters the address table.
bool qksql_availability_group::select_primary_replica_for_backup(std::vector<upath_sql>& targets) {
  functrace trace("qksql_availability_group::select_primary_replica_for_backup");
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_primary()) continue;
    set_sql_server(targets);
    output::msg(output::MSG_INFO, "Primary replica '%s' selected for backup.", replica->get_name().c_str());
    return true;
  }
  output::msg(output::MSG_INFO, "No primary replica was selected for backup.");
  return false;
}

void qksql_availability_group::set_sql_server(std::vector<upath_sql>& targets) const {
  // Read once before the loop, so all targets get the same server even if the field changes
  // meanwhile.
  const ustring server = get_sql_server();
  for (upath_sql& target : targets) target.set_servername(server);
}

// ---- Exchanges and waits ----

uint32_t qksql_availability_group::minutes_to_seconds(int32_t minutes) const {
  // Zero and negative settings become 0 before the cast. Without that test, -1 minute would wrap
  // to 4294967236 seconds; 10 minutes gives 600.
  return minutes <= 0 ? 0 : static_cast<uint32_t>(minutes) * 60u;
}

// The key is the address because incoming messages identify a replica by its sender address. Two
// selected replicas with the same address would share one entry, under the later name.
qksql_iac_manager::address_table qksql_availability_group::selected_addresses() {
  qksql_iac_manager::address_table table;
  for (const qksql_replicap& replica : replicas()) {
    if (!replica->is_selected()) continue;
    table[replica->get_ip_address()] = replica->get_name();
    debug::printf("Secondary replica %s was added to list for process.", replica->get_name().c_str());
  }
  return table;
}

// For a backup it waits for the start, wakes the replica and waits for the end. For a restore it
// waits until the replicas are available, wakes them and waits until they have started. The
// replicas must already be marked as selected.
bool qksql_availability_group::iac_comunication(const std::vector<upath_sql>& targets, bool backup) {
  functrace trace("qksql_availability_group::iac_comunication");
  const qksql_iac_manager::address_table table = selected_addresses();
  const qksql_iac_managerp held(new qksql_iac_manager(workorder_, settings_, table, send_queue_));
  {
    // The manager is published before anything is sent; update_fc_status() drops messages while
    // there is no manager, so an early reply would otherwise be lost.
    std::lock_guard<std::mutex> hold(lock_);
    manager_ = held;
  }
  output::msg(output::MSG_INFO, "Sending sub-workorders to the secondary replicas.");
  if (!held->send_subworkorder_to_secondary_replicas(targets, backup)) {
    output::msg(output::MSG_ERROR, "Sending sub-workorders to the secondary replicas failed.");
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  bool result = false;
  bool timed_out = false;
  bool terminated = false;
  bool started = true;
  if (backup) {
    output::msg(output::MSG_INFO, "Waiting for secondary replica to start backup sub-workorder ...");
    // True means the wait ended without a wake-up; terminated then tells a cancelled work order
    // from a real time-out, which matters for the log message below.
    timed_out = held->wait_for_wakeup(minutes_to_seconds(settings_.subworkorder_timeout), terminated);
  } else {
    output::msg(output::MSG_INFO, "Waiting for secondary replicas to return their availability.");
    // All replicas must be available before any of them is woken, so one that cannot take part
    // stops the restore before the others start theirs.
    if (!wait_for_secondary(iac_client_status::AVAILABLE)) {
      output::msg(output::MSG_ERROR, "Waiting for secondary replicas to return their availability failed.");
      return false;
    }
    if (!held->wakeup_secondary_replicas(table, iac_client_status::AVAILABLE, iac_client_status::AVAILABLE)) {
      output::msg(output::MSG_ERROR, "Starting of sub-workorders on secondary replicas failed.");
      return false;
    }
    output::msg(output::MSG_INFO, "Waiting for secondary replicas to start restore sub-workorders ...");
    if (!wait_for_secondary(iac_client_status::SUBWORKORDER_STARTED)) {
      output::msg(output::MSG_ERROR, "Starting of sub-workorders on secondary replicas failed.");
      return false;
    }
    result = true;
  }
  if (timed_out && !terminated)
    output::msg(output::MSG_ERROR, "Timeout occurred after %d min.", settings_.subworkorder_timeout);
  else
    output::msg(output::MSG_INFO, "Total waiting duration: %.1f seconds ", seconds_since(start));
  // A backup that never started on the replica, or did not finish there, is no success.
  if (backup && timed_out) started = false;
  if (held->wakeup_secondary_replicas(table, backup)) {
    // After a start wait that ran out, only a replica that went on is worth waiting for: the
    // others never start without their wake-up.
    if (backup && (started || replicas_went_on(*held))) {
      output::msg(output::MSG_INFO, "Waiting for secondary replicas to finish backup operation.");
      // The answer is not used because it is true only for SUCCEEDED exactly. replicas_finished()
      // judges the outcome below and also accepts COMPLETED_WITH_ERRORS.
      wait_for_secondary(iac_client_status::SUCCEEDED);
    }
    // A backup needs both a start in time and a finish on every replica, so a late starter that
    // finishes still gives false. For a restore, true says only that the replicas have started.
    result = backup ? started && replicas_finished(*held) : true;
  }
  return result;
}

// Each wake-up leads to a new check, since it may come from another replica or announce an
// intermediate status. The time-out applies to each single wait, not to the total: with 30 minutes
// set and a wake-up every 20, the loop goes on well past 30.
bool qksql_availability_group::wait_for_secondary(iac_client_status status) {
  functrace trace("qksql_availability_group::wait_for_secondary");
  const qksql_iac_managerp held = manager();
  const auto start = std::chrono::steady_clock::now();
  bool exact = false;
  while (held) {
    // Checked before the first wait, so a status that arrived earlier is noticed without needing
    // another wake-up. The loop can also end here with exact false, when a replica has gone past
    // the status or failed.
    if (held->check_status_of_other_clients(status, exact, ustring())) break;
    bool terminated = false;
    if (held->wait_for_wakeup(minutes_to_seconds(settings_.secondary_replica_timeout), terminated)) break;
  }
  output::msg(output::MSG_INFO, "Total waiting duration: %.1f seconds ", seconds_since(start));
  return exact;
}

bool qksql_availability_group::wait_for_primary(iac_client_status status) {
  functrace trace("qksql_availability_group::wait_for_primary");
  const auto start = std::chrono::steady_clock::now();
  // Tests the announced bit rather than the latest status, so an announcement made before this
  // call, or already followed by a later one, ends the wait at once.
  while (!primary_announced(status)) {
    const qksql_iac_managerp held = manager();
    bool terminated = false;
    // Without a manager there is no queue to wait on, so the answer is false. As in
    // wait_for_secondary(), the time-out starts afresh after each wake-up.
    if (!held || held->wait_for_wakeup(minutes_to_seconds(settings_.secondary_replica_timeout), terminated)) {
      output::msg(output::MSG_INFO, "Total waiting duration: %.1f seconds ", seconds_since(start));
      return false;
    }
  }
  return true;
}

// ---- Messages from the other side ----

bool qksql_availability_group::update_fc_status(const ctl_messagep& message) {
  functrace trace("qksql_availability_group::update_fc_status");
  const qksql_iac_managerp held = manager();
  if (!held || !message) return false;
  const ustring sender = message->get_initiator_agent_ip();
  int32_t status = 0;
  xml_messagep payload;
  message->get_update_fc_status(status, payload);
  const bool secondary = !settings_.primary;
  // Statuses count only from the other side of this work order: on the primary side from a replica
  // it chose, on a secondary side from its primary; and only for this work order.
  const bool known_sender = secondary ? sender.equals(held->primary_address()) : static_cast<bool>(held->client(sender));
  if (!known_sender || !same_work_order(message)) {
    debug::printf("qksql_availability_group::update_fc_status() status %d from '%s' is not for this work order",
                  status, sender.c_str());
    return false;
  }
  switch (static_cast<iac_client_status>(status)) {
    case iac_client_status::RESTORE_STARTED:
      if (secondary) {
        held->wakeup();
        // The label number before the start itself: a driver that sees the start restores that backup.
        update_workorder_labelnum_secondary(payload);
        note_primary_status(iac_client_status::RESTORE_STARTED);
      }
      break;
    case iac_client_status::RESTORE_IN_PROGRESS:
      update_recovery_info_on_secondary(payload);
      break;
    case iac_client_status::RESTORE_COMPLETED:
    case iac_client_status::IN_PROGRESS:
      if (secondary) {
        held->wakeup();
        note_primary_status(static_cast<iac_client_status>(status));
      }
      break;
    case iac_client_status::SEND_SUMMARY: {
      // The case's braces end the guard's scope, so lock_ is free again before the manager is
      // called below.
      std::lock_guard<std::mutex> hold(lock_);
      secondary_summary_ = payload;
      break;
    }
    case iac_client_status::CREATED_PARTIAL_SNAPVIEW:
      held->save_snapview_list(payload, sender);
      break;
    // Other statuses, such as AVAILABLE or SUCCEEDED, carry nothing to store here; the client
    // update after the switch is all they need.
    default:
      break;
  }
  debug::printf("qksql_ctl_sup::process_update_fc_status() senderip:'%s', status:[%d]", sender.c_str(), status);
  // Comes after the switch, so whatever arrived with the status is stored before the client's new
  // state can be seen.
  return held->update_client_status(sender, static_cast<iac_client_status>(status));
}

bool qksql_availability_group::update_replica_status(const ustring& sender_ip) {
  const qksql_iac_managerp held = manager();
  if (!held || !held->client(sender_ip)) return false;
  // Takes a message from a known replica as a sign that it is working. Only the address is passed
  // in, so no work-order id is compared here.
  return held->update_client_status(sender_ip, iac_client_status::IN_PROGRESS);
}

bool qksql_availability_group::same_work_order(const ctl_messagep& message) const {
  // An object made without a work order has no id to compare with, so it accepts each message.
  if (!workorder_) return true;
  return message->get_wid().name.equals(workorder_->get_wid().name);
}

bool qksql_availability_group::save_status_wrapup_summary(const ctl_messagep& message, const ustring& sender_ip) {
  const qksql_iac_managerp held = manager();
  if (!held || !message || !same_work_order(message)) return false;
  return held->save_status_wrapup_summary(message, sender_ip);
}

// ---- Secondary side ----

bool qksql_availability_group::send_status_to_primary_replica(iac_client_status status, bool wait) {
  functrace trace("qksql_availability_group::send_status_to_primary_replica");
  qksql_iac_managerp held = manager();
  if (!held) {
    // The address table is empty because a secondary side chooses no replicas; it sends only to
    // its primary.
    held = new qksql_iac_manager(workorder_, settings_, qksql_iac_manager::address_table(), send_queue_);
    std::lock_guard<std::mutex> hold(lock_);
    // The manager was built outside the lock, so another thread may have stored one meanwhile. The
    // stored one is kept, so that the waiting driver and the incoming wake-ups use the same queue.
    if (manager_)
      held = manager_;
    else
      manager_ = held;
  }
  output::msg(output::MSG_INFO, "Notifying the primary replica with '%s' status.", status_image(status).c_str());
  // Once the primary has completed its restore it sends nothing more: a status sent after that has
  // no wake-up to wait for (the tokens its last message left may all have been taken already).
  const bool primary_done = primary_announced(iac_client_status::RESTORE_COMPLETED);
  // primary_done has to be read before this send. Read afterwards, a RESTORE_COMPLETED that
  // answers this very status would skip the wait and leave its wake-up behind for a later one.
  const bool sent = held->wakup_primary_workorder(status);
  if (wait && status != iac_client_status::SUCCEEDED && !primary_done) {
    bool terminated = false;
    if (held->wait_for_wakeup(minutes_to_seconds(settings_.subworkorder_timeout), terminated)) {
      output::msg(output::MSG_ERROR, "Timeout occurred, during the wait for wake up from primary replica.");
      // The work order goes no further: the abort status stops every later step, and the driver's
      // end steps still send the final summary and end the work order.
      RunStage::current().set_exit(EXIT_ABORT, "Timeout occurred, during the wait for wake up from primary replica.",
                                   false);
      return false;
    }
  }
  return sent;
}

bool qksql_availability_group::send_final_summary_to_primary_replica(const xml_messagep& summary) {
  functrace trace("qksql_availability_group::send_final_summary_to_primary_replica");
  const qksql_iac_managerp held = manager();
  ctl_messagep message(new ctl_message(ctl_message::type::update_fc_status));
  // Travels as an ordinary status message; the receiving side's update_fc_status() keeps the
  // payload as its secondary_summary_.
  message->set_update_fc_status(static_cast<int32_t>(iac_client_status::SEND_SUMMARY), summary);
  if (!held || !held->forward_message_to_primary(message))
    output::msg(output::MSG_ERROR, "Unable to forward the final summary to the primary replica!");
  // A summary that could not be forwarded is only logged; the answer is true in both cases, so
  // callers cannot detect the failure from it.
  return true;
}

// ---- Read ----

ustring qksql_availability_group::get_sql_server() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sql_server_;
}

ustring qksql_availability_group::get_labelnum() const {
  std::lock_guard<std::mutex> hold(lock_);
  return labelnum_;
}

std::vector<qksql_replicap> qksql_availability_group::replicas() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Copies the vector but not the replicas: adding or removing entries in the copy has no effect
  // here, while a mark set through a handle is seen by everyone.
  return replicas_;
}

qksql_iac_managerp qksql_availability_group::manager() const {
  std::lock_guard<std::mutex> hold(lock_);
  // The returned handle keeps the manager alive after the lock is released, so callers can wait on
  // it while the supervisor's thread takes lock_ to deliver messages.
  return manager_;
}

xml_messagep qksql_availability_group::secondary_summary() const {
  std::lock_guard<std::mutex> hold(lock_);
  return secondary_summary_;
}

stringlist qksql_availability_group::added_databases() const {
  std::lock_guard<std::mutex> hold(lock_);
  return added_databases_;
}

void qksql_availability_group::terminate() {
  const qksql_iac_managerp held = manager();
  // Called without lock_ held. With no manager there is no wait to end.
  if (held) held->terminate();
}
