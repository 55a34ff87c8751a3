// ctl_manbase: the base of every control-channel manager, a thread that owns one ctl_state (the
// pair of queues standing for one peer or one managed child) and belongs to one ctl_table. The
// thread takes {message, reply queue} pairs off the state's receive queue one at a time and
// dispatches each by its type to a virtual handler. The base supplies the dequeue loop, the
// dispatch and a default for every handler: most drop the message (false, which the loop reports
// as a failed message); shutdown_connection is accepted. The subclass supplies the thread body,
// which ends up in dequeue_loop, and overrides the handlers of the work it does.
//
// Thread safety: the table and the state are fixed at construction (the destructor alone empties
// the state handle); the dequeue time-out is an atomic, read afresh before every dequeue. The loop
// and every handler run on the manager's own thread; other threads reach it through its queues.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_state.h"
#include "platform/threadbase.h"

class ctl_table;
class ctl_manbase;

// The handle every holder of a manager uses (the control table keys them by manager key).
class ctl_manp : public refcounter<ctl_manbase> {
 public:
  using refcounter<ctl_manbase>::refcounter;
  using refcounter<ctl_manbase>::operator=;
  ctl_manp() noexcept = default;
  ctl_manp(const ctl_manp&) noexcept = default;
  ctl_manp& operator=(const ctl_manp&) noexcept = default;
  ~ctl_manp() override = default;
};

class ctl_manbase : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_manbase")
  static constexpr int32_t DEFAULT_DEQUEUE_TIMEOUT_S = 60;

  // Named "ctl_manbase-<wid>" ("ctl_manbase" without a state); the thread is not started.
  ctl_manbase(ctl_table* table, ctl_statep state);
  ~ctl_manbase() override;

  ctl_statep get_state() const { return statep_; }
  ctl_table* get_table() const { return table_; }
  // Seconds each dequeue waits before dequeue_loop_timeout is asked; 0 waits without limit.
  int32_t dequeue_timeout() const { return timeout_s_.load(std::memory_order_relaxed); }
  void set_dequeue_timeout(int32_t seconds) { timeout_s_.store(seconds, std::memory_order_relaxed); }

  // Dequeues and dispatches until the receive queue is terminated, the dequeue answers null_ret,
  // the state has no receive queue, or dequeue_loop_timeout answers false.
  virtual void dequeue_loop();
  // Dispatches the message to the handler of its type; answers the handler's result.
  // progress_request goes to the state's pending progress requests and always answers true.
  virtual bool process_message(ctl_messagep message, ctl_queuep reply);

  // One dequeue and dispatch; false to stop. terminated is set only when the queue reported so.
  bool dequeue_single(bool& terminated);

  // Puts a response on a reply queue; true when the queue took it.
  bool enqueue_response(ctl_messagep response, ctl_queuep reply);
  // A pair onto the state's receive or send queue; the queue's code, null_ret without a state.
  ctl_queue::retcode enq_recv(ctl_messagep message, ctl_queuep reply);
  ctl_queue::retcode enq_send(ctl_messagep message, ctl_queuep reply);
  ctl_queue::retcode deq_recv(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds);
  ctl_queue::retcode deq_send(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds);
  // As enq_recv and enq_send; true exactly when the message was enqueued.
  bool post_recv(ctl_messagep message, ctl_queuep reply);
  bool post_send(ctl_messagep message, ctl_queuep reply);
  // Wakes the loop with an empty message on the receive queue, which the loop takes without
  // complaint (an empty message nobody announced is reported as an error). The queue's code.
  ctl_queue::retcode wake();

 protected:
  // Handlers, one per message type (process_workorder_progress takes progress_response,
  // process_settings_get get_settings, process_settings_change change_settings,
  // process_max_changed_date send_max_changed_date); process_default takes every type without a
  // handler of its own. Each gets its own handles on the message and on the reply queue (empty when
  // the sender wants no answer) and answers whether it handled the message.
  virtual bool process_browse_contents(ctl_messagep message, ctl_queuep reply);
  virtual bool process_list_snapup_contents(ctl_messagep message, ctl_queuep reply);
  virtual bool process_sessionprogress(ctl_messagep message, ctl_queuep reply);
  virtual bool process_status_wrapup_summary(ctl_messagep message, ctl_queuep reply);
  virtual bool process_status_get(ctl_messagep message, ctl_queuep reply);
  virtual bool process_cancel(ctl_messagep message, ctl_queuep reply);
  virtual bool process_pause(ctl_messagep message, ctl_queuep reply);
  virtual bool process_resume(ctl_messagep message, ctl_queuep reply);
  virtual bool process_snapup(ctl_messagep message, ctl_queuep reply);
  virtual bool process_restore(ctl_messagep message, ctl_queuep reply);
  virtual bool process_validate(ctl_messagep message, ctl_queuep reply);
  virtual bool process_perform_command_loop(ctl_messagep message, ctl_queuep reply);
  virtual bool process_query_cache(ctl_messagep message, ctl_queuep reply);
  virtual bool process_agent_status(ctl_messagep message, ctl_queuep reply);
  virtual bool process_mcs_status(ctl_messagep message, ctl_queuep reply);
  virtual bool process_hfs_status(ctl_messagep message, ctl_queuep reply);
  virtual bool process_activation(ctl_messagep message, ctl_queuep reply);
  virtual bool process_adhoc_request(ctl_messagep message, ctl_queuep reply);
  virtual bool process_plugin_list(ctl_messagep message, ctl_queuep reply);
  virtual bool process_workorder_list(ctl_messagep message, ctl_queuep reply);
  virtual bool process_workorder_status(ctl_messagep message, ctl_queuep reply);
  virtual bool process_settings_get(ctl_messagep message, ctl_queuep reply);
  virtual bool process_settings_change(ctl_messagep message, ctl_queuep reply);
  virtual bool process_connect_notify(ctl_messagep message, ctl_queuep reply);
  virtual bool process_recv_timeout_notify(ctl_messagep message, ctl_queuep reply);
  virtual bool process_send_timeout_notify(ctl_messagep message, ctl_queuep reply);
  virtual bool process_disconnect_notify(ctl_messagep message, ctl_queuep reply);
  virtual bool process_subprocess_exit_notify(ctl_messagep message, ctl_queuep reply);
  virtual bool process_shutdown_connection(ctl_messagep message, ctl_queuep reply);
  virtual bool process_ctl_man_exit(ctl_messagep message, ctl_queuep reply);
  virtual bool process_ctl_assist_exit(ctl_messagep message, ctl_queuep reply);
  virtual bool process_ctl_remote_exit(ctl_messagep message, ctl_queuep reply);
  virtual bool process_start_progress_qktar(ctl_messagep message, ctl_queuep reply);
  virtual bool process_stop_progress_qktar(ctl_messagep message, ctl_queuep reply);
  virtual bool process_workorder_progress(ctl_messagep message, ctl_queuep reply);
  virtual bool process_remote_forward(ctl_messagep message, ctl_queuep reply);
  virtual bool process_update_fc_status(ctl_messagep message, ctl_queuep reply);
  virtual bool process_max_changed_date(ctl_messagep message, ctl_queuep reply);
  virtual bool process_federate_clients(ctl_messagep message, ctl_queuep reply);
  virtual bool process_cid_query(ctl_messagep message, ctl_queuep reply);
  virtual bool process_secondary_session_ticket(ctl_messagep message, ctl_queuep reply);
  virtual bool process_ctl_event(ctl_messagep message, ctl_queuep reply);
  virtual bool process_ctl_request(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_start_backup_session(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_end_session(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_start_recover_session(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_abort_session(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_update_session_progress(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_set_log_options(ctl_messagep message, ctl_queuep reply);
  virtual bool process_tvp_log_message(ctl_messagep message, ctl_queuep reply);
  virtual bool process_default(ctl_messagep message, ctl_queuep reply);
  // Asked on every dequeue time-out: true waits again, false ends the loop. The base waits again.
  virtual bool dequeue_loop_timeout();

  ctl_table* const table_;
  ctl_statep statep_;
  std::atomic<int32_t> timeout_s_{DEFAULT_DEQUEUE_TIMEOUT_S};
  std::atomic<int32_t> wakeups_{0};  // empty messages put on the receive queue by wake, not yet taken

 private:
  using handler = bool (ctl_manbase::*)(ctl_messagep, ctl_queuep);
  // The handler of a type number; process_default for every type without one of its own.
  static handler handler_of(int32_t type);
};
