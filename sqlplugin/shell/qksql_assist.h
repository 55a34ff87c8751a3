// qksql_assist: the work-order driver, one thread per accepted work order, and its handle
// qksql_assistp. The supervisor makes one through the driver factory the program installs (a
// backup driver for a snapup, a restore driver for a restore or a validation), starts it, passes
// on cancels, progress and wrap-ups, and, once the driver has posted ctl_assist_exit as its last
// step, derives the work order's exit code from its counters and builds the final summary from its
// summaries.
//
// This base holds what every driver shares with the supervisor: the work order, the counters of
// the final summary, the wrap-up summaries, the creation time of the backup being written and the
// targets whose backup wrap-up arrived. Its body runs no work-order steps: it ends the work order at
// once; the drivers' bodies do the work and end with exit().
//
// Thread safety: the body and the counters' writers run on the driver's thread. The supervisor's
// thread calls terminate, add_backup_wrapup_summary_target, set_snapupcreatetime and the
// availability-group entry points while the body runs, and reads the counters only after the
// driver posted ctl_assist_exit (the queue orders those writes before the reads). The creation
// time and the availability-group mark are atomics; the wrap-up targets are kept under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "platform/threadbase.h"
#include "sqlplugin/shell/plugin_summary_accum.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class ctl_table;
class qksql_config_flags;

QK_HANDLE(qksql_assist);

class qksql_assist : public threadbase {
 public:
  QK_ALLOC_TAG("qksql_assist")

  // Makes the driver of a work order: type is the message's (snapup, restore or validate); the
  // driver is not started. Empty when this program has no driver for the type.
  using factory = std::function<qksql_assistp(int32_t type, ctl_table& table, qksql_config_flags& options,
                                              const ctl_messagep& workorder)>;

  // The thread is named "qksql_assist" and not started.
  qksql_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  ~qksql_assist() override;

  // Ends the work order at once (exit()); the drivers run their steps instead.
  void body() override;

  // ---- Called by the supervisor while the body runs ----
  // Records EXIT_ABORT ("terminated") on the run stage, which stops every later step that checks
  // it. A driver with running tasks stops them too.
  virtual void terminate();
  // Notes a target whose backup wrap-up arrived, once (the texts compared without letter case).
  void add_backup_wrapup_summary_target(const ustring& target);
  // From an engine's workorder_status reply: its progress attribute "snapctime", when there is one.
  void set_snapupcreatetime(const ctl_messagep& reply);
  // The work order's availability group, as the supervisor feeds it: whether there is one, and its
  // entry points for a replica's update_fc_status message, a replica's workorder_status (its
  // sender's address), a replica's status wrap-up summary, and the status sent on to the waiting
  // secondary replicas. Without a group each answers false.
  virtual bool has_availability_group() const;
  virtual bool group_update_fc_status(const ctl_messagep& message);
  virtual bool group_update_replica_status(const ustring& sender_ip);
  virtual bool group_save_status_wrapup_summary(const ctl_messagep& message, const ustring& sender_ip);
  virtual bool group_send_status_to_secondary(int32_t status, bool only_waiting);

  // ---- Read by the supervisor ----
  const ctl_messagep& workorder_message() const { return workorder_message_; }
  int64_t snapupcreatetime() const { return snapupcreatetime_.load(std::memory_order_acquire); }
  // The work order runs on an AlwaysOn availability group.
  bool alwayson() const { return alwayson_.load(std::memory_order_acquire); }
  plugin_summary_accum& summaries() { return summaries_; }
  stringlist wrapup_targets() const;
  // Final once the driver has posted ctl_assist_exit: the counters of the final summary and the
  // id of the work order's secure session ticket.
  uint64_t expanded_targets_count() const { return expanded_targets_count_; }
  uint64_t cancelled_or_aborted_targets_count() const { return cancelled_or_aborted_targets_count_; }
  uint64_t snapview_targets_count() const { return snapview_targets_count_; }
  int32_t skip_db_error_count() const { return skip_db_error_count_; }
  int32_t restore_metadata_exitcode() const { return restore_metadata_exitcode_; }
  const ustring& ticket_id() const { return ticket_id_; }

 protected:
  // Posts ctl_assist_exit (its key the work order's id) to the supervisor, once in the driver's life.
  void exit();

  ctl_table* const table_;
  qksql_config_flags* const options_;
  const ctl_messagep workorder_message_;
  plugin_summary_accum summaries_;
  std::atomic<int64_t> snapupcreatetime_{0};
  std::atomic<bool> alwayson_{false};
  ustring ticket_id_;
  uint64_t expanded_targets_count_ = 0;
  uint64_t cancelled_or_aborted_targets_count_ = 0;
  uint64_t snapview_targets_count_ = 0;
  int32_t restore_metadata_exitcode_ = -1;  // -1: no metadata-only request ran
  int32_t skip_db_error_count_ = 0;

 private:
  mutable std::mutex wrapup_lock_;
  stringlist wrapup_targets_;
  bool exited_ = false;
};
