// qksql_availability_group: the AlwaysOn availability group a work order runs on, one object per
// work order on both sides of the group. The plug-in the agent started for the work order runs on
// the primary side (option primary set): it reads the group's replicas, chooses the replica that
// backs up (or the replicas a restore brings back into the group) and sends them their sub-work
// orders through the inter-agent manager. A plug-in started from such a sub-work order runs on a
// secondary side: it reports its statuses to the primary side and waits for its wake-ups.
//
// The work-order driver makes the object and runs the choice, the exchanges and the waits; the
// supervisor hands it the statuses the other side sends while the driver waits; the database
// tasks ask for the primary replica's name and take databases out of the group and back in.
//
// Thread safety: one mutex guards the lists, the label number, the statuses and the manager
// handle; lists are copied out under it before a message is sent. The driver waits on the
// manager's wake-up queue, which the supervisor's messages fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "sqlplugin/sql/qksql_replica.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_iac_manager.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

QK_HANDLE(qksql_availability_group);

class qksql_availability_group : public countptr {
 public:
  QK_ALLOC_TAG("qksql_availability_group")

  // Reads the group (init) and says in the user log whether that worked; the object serves either
  // way. send_queue is the supervisor's: every message to another replica leaves through it.
  qksql_availability_group(const ctl_messagep& workorder, const ag_settings& settings, const ctl_queuep& send_queue,
                           const ustring& name);
  // A group whose replicas, automated backup preference and listeners are already known (no query).
  qksql_availability_group(const ctl_messagep& workorder, const ag_settings& settings, const ctl_queuep& send_queue,
                           const ustring& name, std::vector<qksql_replicap> replicas, const ustring& preference,
                           const stringlist& listeners);
  // An empty group: what a work order on no group hands its tasks.
  qksql_availability_group() = default;
  ~qksql_availability_group() override;

  // ---- Set-up ----
  bool init();
  // The first primary replica's name (lower-cased), empty without one. Virtual: the database
  // tasks' tests stand in for the group.
  virtual ustring get_primary_replica_name();

  // ---- Backup (driver thread) ----
  bool backup(std::vector<upath_sql>& targets);
  bool pre_backup_check(std::vector<upath_sql>& targets);
  bool select_secondary_replica_for_backup();
  bool select_primary_replica_for_backup(std::vector<upath_sql>& targets);
  void set_sql_server(std::vector<upath_sql>& targets) const;
  // One exchange of sub-work orders with the selected replicas (backup, or a restore's).
  bool iac_comunication(const std::vector<upath_sql>& targets, bool backup);
  // The primary side waits until no selected replica is still on its way to the status; true when
  // every one stands exactly at it. The secondary side waits until the primary has announced the
  // status, whatever it announced after it: the primary goes on with its restore without waiting,
  // so its progress or its end may follow the start before this side looks.
  bool wait_for_secondary(iac_client_status status);
  bool wait_for_primary(iac_client_status status);

  // ---- Messages from the other side (supervisor thread) ----
  // Taken only from the other side of this work order (a chosen replica, or this secondary's
  // primary) and only for this work order's id; anything else is dropped with a trace.
  bool update_fc_status(const ctl_messagep& message);
  bool update_replica_status(const ustring& sender_ip);
  bool save_status_wrapup_summary(const ctl_messagep& message, const ustring& sender_ip);

  // ---- Secondary side: to the primary (driver thread) ----
  // Sends the status; with wait (and a status other than SUCCEEDED) waits for one wake-up. When
  // none comes within the sub-work-order time-out, records the run status EXIT_ABORT, which
  // stops every later step of the work order, and answers false.
  bool send_status_to_primary_replica(iac_client_status status, bool wait);
  bool send_final_summary_to_primary_replica(const xml_messagep& summary);

  // ---- Restore and recovery (qksql_availability_group_restore.cpp) ----
  // Brings the replicas into a restore: on the primary side the checks, the targets pointed at the
  // group's server and, when the secondaries take part, the restore exchange with them; on a
  // secondary side the exchange with the primary until its restore starts. list_valid: the driver's
  // check of the target list. False (with EXIT_ABORT recorded when a check failed) stops the restore.
  bool recovery(std::vector<upath_sql>& targets, bool list_valid);
  bool pre_recovery_check();
  bool select_secondary_replicas_for_recovery();
  // What the database tasks call around a database's restore (virtual: their tests stand in).
  // Primary side: out of the group before, back in after; a secondary side joins it once the
  // primary has added it (an empty target joins what waits).
  virtual bool remove_db(const upath_sql& target);
  virtual bool add_db(const upath_sql& target);
  virtual bool join_db(const upath_sql& target);
  bool remove_db_on_secondary(const std::vector<upath_sql>& targets);
  // One availability-group statement (SQLCMD_AG_*) on the target's server, waited for.
  virtual bool run_sqlcommand(const upath_sql& target, int32_t type);
  bool send_start_restore_to_secondaries(const ustring& labelnum);
  bool send_recovery_info_to_secondary();
  // Primary side: the status to the selected replicas while their recovery is active (only_waiting:
  // to those that wait for the primary).
  bool send_status_to_secondary(iac_client_status status, bool only_waiting);
  bool update_workorder_labelnum_secondary(const xml_messagep& payload);
  bool update_recovery_info_on_secondary(const xml_messagep& payload);
  bool verify_primary_replica_for_recovery(std::vector<upath_sql>& targets);
  bool secondary_recovery_active() const { return secondary_recovery_active_.load(std::memory_order_acquire); }
  void set_secondary_recovery_active(bool on) { secondary_recovery_active_.store(on, std::memory_order_release); }

  // ---- Read ----
  ustring get_sql_server() const;
  ustring get_name() const { return name_; }
  ustring get_name_upper() const { return name_.upper(); }
  ustring get_labelnum() const;
  bool backup_on_secondary() const { return backup_on_secondary_.load(std::memory_order_acquire); }
  bool recovery_on_secondaries() const { return recovery_on_secondaries_.load(std::memory_order_acquire); }
  // Secondary side: whether the primary has sent the status (RESTORE_STARTED, IN_PROGRESS or
  // RESTORE_COMPLETED) to this side.
  bool primary_announced(iac_client_status status) const {
    return (primary_announced_.load(std::memory_order_acquire) & status_bit(status)) != 0;
  }
  std::vector<qksql_replicap> replicas() const;
  qksql_iac_managerp manager() const;
  xml_messagep secondary_summary() const;
  stringlist added_databases() const;
  // Ends the driver's waits at once (the work order is cancelled).
  void terminate();

 private:
  // The primary side's path of a backup: the targets point at the group's server.
  bool primary_path(std::vector<upath_sql>& targets);
  // The message names this work order (sub-work orders keep its id's name).
  bool same_work_order(const ctl_messagep& message) const;
  // The table of the selected replicas: address -> name.
  qksql_iac_manager::address_table selected_addresses();
  uint32_t minutes_to_seconds(int32_t minutes) const;
  static uint32_t status_bit(iac_client_status status) { return 1u << static_cast<uint32_t>(status); }
  // Secondary side: records a status the primary sent, after what came with it.
  void note_primary_status(iac_client_status status) {
    primary_announced_.fetch_or(status_bit(status), std::memory_order_release);
  }

  ctl_messagep workorder_;
  ag_settings settings_;
  ctl_queuep send_queue_;
  ustring name_;

  mutable std::mutex lock_;  // guards what follows, up to the atomics
  ustring labelnum_;
  ustring automated_backup_preference_;
  qksql_iac_managerp manager_;
  std::vector<qksql_replicap> replicas_;
  stringlist listeners_;
  ustring sql_server_;
  xml_messagep secondary_summary_;
  stringlist added_databases_;
  stringlist removed_databases_;
  stringlist joined_databases_;
  std::vector<upath_sql> pending_joins_;
  ustring primary_replica_name_;

  std::atomic<bool> backup_on_secondary_{false};
  std::atomic<bool> recovery_on_secondaries_{false};
  std::atomic<uint32_t> primary_announced_{0};  // one bit per status the primary sent this side
  std::atomic<bool> secondary_recovery_active_{false};
};
