// The work-order driver on an availability group: the group object it makes, the backup or
// recovery exchange with the other replicas, the waits at the end of a restore, and the statuses
// the supervisor hands on while the driver waits.
#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"

namespace {

// Takes the settings from the options as they are at the call; an option changed afterwards does
// not reach a group already made.
ag_settings group_settings(const qksql_config_flags& options) {
  ag_settings settings;
  options.export_ag_settings(settings);
  return settings;
}

// The host the first target names, without its instance: on a secondary replica, the group's listener.
ustring listener_of(const target_container& list) {
  // "HOST1\INST" gives "HOST1", and a name without a backslash comes back whole. An empty list
  // gives an empty name.
  const upath_sql_list targets = list.get_list();
  if (targets.empty()) return ustring();
  const ustring server = targets.front().element0();
  const int32_t slash = server.find_char(0, '\\');
  return slash < 0 ? server : ustring(server.c_str(), slash);
}

}  // namespace

// The lock covers the copying of the pointer, not the use of the group. Callers keep the copy and
// work through it, so a long exchange with another replica does not block those who ask for the
// group meanwhile.
qksql_availability_groupp qksql_assist::group() const {
  std::lock_guard<std::mutex> hold(group_lock_);
  return availability_group_;
}

void qksql_assist::set_group(const qksql_availability_groupp& made) {
  std::lock_guard<std::mutex> hold(group_lock_);
  availability_group_ = made;
}

bool qksql_assist::has_availability_group() const { return static_cast<bool>(group()); }

// This and the next three calls hand a status on to the group. Each takes one copy of the pointer
// and tests that copy, so a group replaced in between does no harm. Before a group exists they
// return false.
bool qksql_assist::group_update_fc_status(const ctl_messagep& message) {
  const qksql_availability_groupp held = group();
  return held ? held->update_fc_status(message) : false;
}

bool qksql_assist::group_update_replica_status(const ustring& sender_ip) {
  const qksql_availability_groupp held = group();
  return held ? held->update_replica_status(sender_ip) : false;
}

bool qksql_assist::group_save_status_wrapup_summary(const ctl_messagep& message, const ustring& sender_ip) {
  const qksql_availability_groupp held = group();
  return held ? held->save_status_wrapup_summary(message, sender_ip) : false;
}

bool qksql_assist::group_send_status_to_secondary(int32_t status, bool only_waiting) {
  const qksql_availability_groupp held = group();
  return held ? held->send_status_to_secondary(static_cast<iac_client_status>(status), only_waiting) : false;
}

// Makes the group object when the host is on an availability group. A host without one is no
// failure: it returns true and the run goes on without a group.
bool qksql_assist::init_alwayson() {
  functrace trace("qksql_assist::init_alwayson");
  ustring name;
  const bool on = sqlconnect::is_alwayson(options_->hostname, name);
  alwayson_.store(on, std::memory_order_release);
  if (!on) return true;
  // Without a process table there is no supervisor queue, and the group gets an empty one.
  const qksql_availability_groupp made(new qksql_availability_group(
      workorder_message_, group_settings(*options_), table_ ? table_->get_sup_sendq() : ctl_queuep(), name));
  set_group(made);
  if (!made) {
    output::msg(output::MSG_ERROR, "Retrieving of availability group configuration failed.");
    alwayson_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

// Settles which server and which targets this driver works on. A driver that already has its group
// adjusts the list to it; one marked primary, or with an empty list, goes on unchanged; the rest
// act as secondaries and make their group here. False keeps run_steps() from building tasks.
bool qksql_assist::set_avgroup(target_container& list) {
  functrace trace("qksql_assist::set_avgroup");
  const bool is_snapup = get_worktype() == ctl_mtype::snapup;
  if (alwayson() && availability_group_) {
    if (is_snapup) {
      upath_sql_list targets = list.get_list();
      // The exchange works on a copy of the targets and may change it, so the list is updated
      // afterwards. When another replica made the backup, nothing is left to back up here and the
      // step returns false although it succeeded.
      if (!availability_group_->backup(targets) || availability_group_->backup_on_secondary()) return false;
      list.update_list(targets);
    }
    const ustring server = availability_group_->get_sql_server();
    debug::printf("SQL Server for all targets set to: '%s'.", server.c_str());
    list.set_sqlserver(server);
    // The member targets are kept apart from the list, so they have to be given the same server.
    member_targets_.set_sqlserver(server);
    return true;
  }
  if (options_->primary || !list.is_valid()) return true;

  // A sub-work order on a secondary replica: its group, and the exchange with the primary. The
  // primary expanded the targets through the group's listener, which names the group this replica
  // removes the databases from and joins them to again; the list's instance stands in for a host
  // that is no listener.
  ustring group_name;
  if (!sqlconnect::is_alwayson(listener_of(list), group_name)) group_name = list.get_instance();
  const qksql_availability_groupp made(new qksql_availability_group(
      workorder_message_, group_settings(*options_), table_ ? table_->get_sup_sendq() : ctl_queuep(), group_name));
  set_group(made);
  if (!made) {
    output::msg(output::MSG_ERROR, "Retrieving information from the availability group on secondary replica failed.");
    return false;
  }
  upath_sql_list targets = list.get_list();
  bool ok = false;
  if (is_snapup) {
    ok = made->backup(targets);
    list.update_list(targets);
  } else {
    // The targets are taken back into the list before the result is looked at, so the checks below
    // see what the exchange left.
    ok = made->recovery(targets, list.is_valid(*options_));
    list.update_list(targets);
    const ustring labelnum = made->get_labelnum();
    if (ok && !labelnum.isempty()) {
      debug::printf("Flags.labelnum %s will be overwritten with %s.", options_->labelnum.c_str(), labelnum.c_str());
      // The label number that came with the exchange wins over this replica's own flag.
      options_->labelnum = labelnum;
      // Checked again because the exchange may have left no target. The status is recorded here,
      // since the false returned below does not itself mark the run as failed.
      if (!list.is_valid()) {
        output::msg(output::MSG_ERROR, "No targets after expansion on secondary!");
        RunStage::current().set_exit(EXIT_TARGETLIST, "No targets after expansion on secondary!", false);
        return false;
      }
      list.set_sqlserver(made->get_sql_server());
    }
  }
  if (!ok) return false;
  // Set once the exchange has succeeded. The later steps then treat this driver as part of a
  // group, with its progress reports and the waits at the end of a restore.
  alwayson_.store(true, std::memory_order_release);
  output::msg(output::MSG_INFO, "Working on secondary replica.");
  return true;
}

// The two sides meet here: the primary announces that its restore is complete, and a secondary
// that could not join its databases yet waits for that announcement.
void qksql_assist::replica_recovery_waits() {
  functrace trace("qksql_assist::replica_recovery_waits");
  const qksql_availability_groupp held = group();
  if (!held) return;
  if (options_->primary) {
    if (!held->recovery_on_secondaries()) return;
    // Must be sent before the wait below. Secondaries may be waiting for this very status, and
    // with the order turned round each side would wait for the other.
    held->send_status_to_secondary(iac_client_status::RESTORE_COMPLETED, false);
    held->set_secondary_recovery_active(false);
    output::msg(output::MSG_INFO, "Waiting for secondary replicas to complete the recovery.");
    held->wait_for_secondary(iac_client_status::SUCCEEDED);
    return;
  }
  // An early join succeeds when the primary is already far enough, and then the wait is skipped.
  // Otherwise the primary is told that this replica waits, and the join is tried again after its
  // restore has completed.
  if (!held->join_db(upath_sql())) {
    output::msg(output::MSG_INFO, "Waiting for primary replica to complete the recovery.");
    held->send_status_to_primary_replica(iac_client_status::WAITING_PRIMARY, true);
    held->wait_for_primary(iac_client_status::RESTORE_COMPLETED);
    held->join_db(upath_sql());
  }
  // Sent on both ways through, after an early join as well as after the wait.
  held->send_status_to_primary_replica(iac_client_status::RESTORE_COMPLETED, true);
}

void qksql_assist::send_in_progress_to_primary_replica() {
  if (const qksql_availability_groupp held = group())
    held->send_status_to_primary_replica(iac_client_status::IN_PROGRESS, false);
}

// Without a group there is no primary to tell, and the summary is dropped quietly.
void qksql_assist::send_final_summary_to_primary_replica(const xml_messagep& summary) {
  if (const qksql_availability_groupp held = group()) held->send_final_summary_to_primary_replica(summary);
}
