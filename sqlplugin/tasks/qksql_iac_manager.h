// qksql_iac_manager: the plug-in's end of the talk between the plug-ins on the replicas of an
// availability group. The plug-ins never meet: each message goes to the plug-in's own agent inside
// a remote_forward envelope, that agent hands it to the agent at the given address, and that one
// delivers it to its plug-in (or starts one for a sub-work order).
//
// On the primary side the manager builds the sub-work order of each chosen replica, keeps one
// secondary_client per replica with the status its messages report, and wakes the replicas; on a
// secondary side it sends statuses and the final summary to the primary. On both sides a driver
// that waits for the other side takes wake-up tokens from the manager's queue; every message that
// arrives (through the supervisor) puts one in.
//
// Thread safety: the driver thread sends and waits while the supervisor thread reports statuses;
// the client table sits under the manager's lock (lists are copied out under it before a message
// is sent), a client's status is an atomic, and the wake-up queue locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "platform/waitqueue.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// The status of a replica's plug-in as the other side sees it; the numbers travel in the
// update_fc_status messages.
enum class iac_client_status : int32_t {
  NONE = 0,
  FAILED = 1,
  SENT_CANCEL_REQUEST = 2,
  SENT_SUBWORKORDER = 3,
  SUBWORKORDER_STARTED = 4,
  BACKUP_STARTED = 5,
  RESTORE_STARTED = 6,
  RESTORE_IN_PROGRESS = 7,
  RESTORE_COMPLETED = 8,
  WAITING_PRIMARY = 9,
  SEND_SUMMARY = 10,
  CREATED_VSS_SNAPSHOT = 11,
  IN_PROGRESS = 12,
  CREATED_PARTIAL_SNAPVIEW = 13,
  SUCCEEDED = 14,
  COMPLETED_WITH_ERRORS = 15,
  AVAILABLE = 16,
  END = 17,
};

// The status's name ("SUBWORKORDER_STARTED"), "unknown" for a number outside the list.
ustring status_image(iac_client_status status);
ustring status_image(int32_t status);

// The run status of a replica's wrap-up error code: 10000 is the engine's exit 0 (EXIT_OK), 10001
// to 10064 the run statuses 0x20000001 to 0x20000040, anything else EXIT_MISC.
int32_t wrapup_errorcode_to_run_status(int64_t errorcode);
// Whether the value is a run status a wrap-up can carry: 0 or 0x20000001 to 0x20000040.
bool is_valid_run_status(int32_t status);

// What the availability-group code reads of the plug-in's options; the plug-in's option table
// fills it for the work order. The defaults are the options' own.
struct ag_settings {
  bool primary = true;                         // this plug-in runs on the primary side
  ustring hostname;                            // the host (or group listener) the work order names
  ustring sqlserver;                           // on a secondary: the replica the primary named
  ustring ntorsqlauth = "ntauthentication";    // Windows authentication when equal (any case)
  ustring sqllogin;
  ustring sqlpassword;
  int32_t sqltimeoutsecs = 0;
  int32_t ctlcallport = 0;                     // kept with each replica, never sent
  int32_t acport = 28002;                      // the remote agents' port
  ustring vardir;                              // the plug-in's own var folder
  ustring backup_preference = "prefer_secondary";
  ustring brtype = "full";
  int32_t subworkorder_timeout = 5;            // minutes; 0 waits without limit
  int32_t secondary_replica_timeout = 5;       // minutes; 0 waits without limit
  bool recovery_primary_only = true;          // a restore leaves the secondary replicas alone
  ustring parsed_flags;                        // the option table's record of the flags it parsed
  // What a restore on a group checks and how its statements run.
  bool logtail = false;
  bool use_sql_replace_option = false;
  bool redirecttofile = false;
  int32_t restore_destination = 1;             // 1: the original location
  ustring account;                             // ".../host": the client the backup belongs to
  ustring recoveryoperation = "recovery";
  ustring newdbname;
  int32_t sqlstepissuedsecs = 100;
};

QK_HANDLE(secondary_client);
QK_HANDLE(qksql_iac_manager);

// One replica's plug-in seen from the primary side.
class secondary_client : public countptr {
 public:
  QK_ALLOC_TAG("secondary_client")

  secondary_client(const ustring& name, int32_t subworkorder_id) : name_(name), subworkorder_id_(subworkorder_id) {}

  // The replica's name, upper-cased: every log line and the sub-work order use this form.
  ustring get_name() const { return name_.upper(); }
  int32_t get_subworkorder_id() const { return subworkorder_id_; }
  iac_client_status get_status() const { return status_.load(std::memory_order_acquire); }
  void set_status(iac_client_status status) { status_.store(status, std::memory_order_release); }
  // Moves the status from one value to another; false (nothing changed) when it stands elsewhere.
  bool move_status(iac_client_status from, iac_client_status to) {
    return status_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }
  xml_messagep get_secondary_snapview() const;
  void set_secondary_snapview(const xml_messagep& snapview);

  // The replica's sub-work order: the primary's work order with this target list, and the flags
  // that make the copy a secondary one (startsubwid, primary, sqlserver, vardir, and for a restore
  // recoveryoperation and logtail).
  ctl_messagep& get_sub_workorder(ctl_messagep& out, const ctl_messagep& workorder, const upath_sql_list& targets,
                                  bool backup, const ag_settings& settings) const;

 private:
  const ustring name_;
  const int32_t subworkorder_id_;
  std::atomic<iac_client_status> status_{iac_client_status::NONE};
  mutable std::mutex snapview_lock_;
  xml_messagep snapview_;
};

// Address texts in byte order: the tables below walk in that order.
struct address_less {
  bool operator()(const ustring& a, const ustring& b) const { return a.less(b); }
};

class qksql_iac_manager : public countptr {
 public:
  QK_ALLOC_TAG("qksql_iac_manager")

  // The replica names by IP address text: on the primary side one client per non-empty address
  // (a backup gives them sub-work-order ids 100, 200, ... in the table's order; a restore 0).
  using address_table = std::map<ustring, ustring, address_less>;

  qksql_iac_manager(const ctl_messagep& workorder, const ag_settings& settings, const address_table& replicas,
                    const ctl_queuep& send_queue);
  ~qksql_iac_manager() override;

  // ---- Sends (driver thread; the supervisor's for send_status_to_secondary) ----
  bool send_subworkorder_to_secondary_replicas(const upath_sql_list& targets, bool backup);
  // Wakes each client of the table standing at the filter status and moves it to new_status,
  // unless the replica has reported another status meanwhile (a later report is never lost).
  bool wakeup_secondary_replicas(const address_table& replicas, iac_client_status filter,
                                 iac_client_status new_status);
  // The wake-up after SUBWORKORDER_STARTED: to BACKUP_STARTED or WAITING_PRIMARY.
  bool wakeup_secondary_replicas(const address_table& replicas, bool backup);
  bool wakup_primary_workorder(iac_client_status status);
  bool forward_message_to_primary(const ctl_messagep& message);
  // Sends the message to the replica's plug-in when its client waits for the primary; true
  // otherwise (also when no client stands at the address).
  bool send_status_to_secondary(const ustring& address, const ctl_messagep& message);
  void terminate_subworkorder_on_specified_replica(const ustring& address);
  // One message to the plug-in at the address through the local agent, and the agent's answer.
  bool forward_ctl_message(const ustring& address, const ctl_messagep& message);

  // ---- Statuses (supervisor thread) ----
  bool update_client_status(const ustring& address, iac_client_status status);
  bool save_snapview_list(const xml_messagep& payload, const ustring& address);
  bool save_status_wrapup_summary(const ctl_messagep& message, const ustring& address);

  // ---- Waits (driver thread) ----
  // Whether no client is still on its way to the status (passing over those whose name is not the
  // filter, when one is given); exact: every client counted stands exactly at it.
  bool check_status_of_other_clients(iac_client_status status, bool& exact, const ustring& name_filter) const;
  // Takes one wake-up token, waiting at most the seconds (scaled; 0 without limit). True when none
  // came; terminated tells a shut-down queue from a time-out.
  bool wait_for_wakeup(uint32_t seconds, bool& terminated);
  void wakeup();
  // Ends every wait at once (the work order is cancelled).
  void terminate();

  // ---- Read ----
  ustring primary_address() const { return primary_address_; }
  int32_t client_count() const;
  secondary_clientp client(const ustring& address) const;
  std::vector<std::pair<ustring, secondary_clientp>> clients() const;

 private:
  const ctl_messagep workorder_;
  const ag_settings settings_;
  const ctl_queuep send_queue_;
  ustring primary_address_;
  waitqueue wakeups_{8, 0};  // only the driver waits on it
  mutable std::mutex lock_;
  std::map<ustring, secondary_clientp, address_less> clients_;  // guarded by lock_
};
