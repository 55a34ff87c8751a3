// ctl_man: the manager of one managed child, a sub-plug-in process (the engine) started for one
// work order that talks to the plug-in over a control connection of its own. It runs the dequeue
// loop of ctl_manbase on the receive queue of the child's ctl_state and routes the child's
// traffic:
//   - to the child (the state's send queue), with the caller's reply queue: browse_contents,
//     cancel, pause, resume and the work order itself (post_message);
//   - to the child without a reply queue: copies of sessionprogress and workorder_status when the
//     state reports engine progress (ENGINE_PROGRESS), and the echo of the child's own
//     shutdown_connection request;
//   - to the supervisor (ctl_table::post_to_sup): start_progress_qktar, stop_progress_qktar,
//     remote_forward, and at clean-up the last wrap-up and one ctl_man_exit;
//   - to the progress queue (the supervisor's receive queue, installed by the owner):
//     workorder_status, copies of status_wrapup_summary and, for each sessionprogress, the
//     state's current workorder_status.
// When the child has exited (or, without a spawn thread, its connection ended) exit_cleanup
// passes on the wrap-up and a ctl_man_exit and ends the loop. On dequeue time-outs the manager
// cancels a child that went silent (only after set_subprocess_timeout_secs) and kills one that
// stays silent for KILL_TIMEOUT_S after a cancel.
//
// Thread safety: the handlers, the time-out handling and exit_cleanup run on the manager's own
// thread. post_message, post_to_self, ctl_queuep_exchange, set_subprocess_timeout_secs,
// terminate, change_mykey and the accessors may be called from any thread: the strings and the
// progress queue are kept under the manager's lock, the flags and the time-out are atomics. Call
// set_user before start(). The destructor must not run on the manager's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/refcounter.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_spawn.h"
#include "ctl/ctl_state.h"
#include "text/stringlist.h"

class ctl_man;

// A handle on a work-order manager. The control table holds managers as ctl_manp (the base);
// this handle converts to it.
class ctl_man_handle : public refcounter<ctl_man> {
 public:
  using refcounter<ctl_man>::refcounter;
  using refcounter<ctl_man>::operator=;
  ctl_man_handle() noexcept = default;
  ctl_man_handle(const ctl_man_handle&) noexcept = default;
  ctl_man_handle& operator=(const ctl_man_handle&) noexcept = default;
  ~ctl_man_handle() override = default;
};

class ctl_man : public ctl_manbase {
 public:
  QK_ALLOC_TAG("ctl_man")
  // The dequeue time-out once a cancel was sent: this much silence after it kills the child
  // (seconds; the base scales every dequeue wait by QK_TIME_SCALE).
  static constexpr int32_t KILL_TIMEOUT_S = 120;
  // How long the destructor waits for the spawn thread to start the child, and then for the child
  // to end, before it ends the child (milliseconds, scaled by QK_TIME_SCALE).
  static constexpr uint32_t START_WAIT_MS = 60000;
  static constexpr uint32_t EXIT_WAIT_MS = 60000;

  // key: the manager's key in the control table (it also names the thread "ctl_man-<key>");
  // spawn: the thread that runs the child, started by the body (may be empty). Without a state the
  // manager is terminated at once and must not be started. The thread is not started here.
  ctl_man(const ustring& key, ctl_table* table, ctl_statep state, ctl_spawnp spawn);
  // The same with a spawn thread of its own for the state's program (ctl_spawn's second form),
  // unless the state's peer is the administrator server ("mcs") or the console ("scc"), or the
  // state asks for notices (NOTIFY): those have no child to start.
  ctl_man(const ustring& key, ctl_table* table, ctl_statep state);
  // Waits (bounded) for the child to start and to end, ends it if it outlives the wait, terminates
  // the state's queues and joins the manager thread.
  ~ctl_man() override;

  // Starts the spawn thread, if any, then runs the dequeue loop.
  void body() override;

  // Installs the progress queue and answers the previous one.
  ctl_queuep ctl_queuep_exchange(ctl_queuep queue);
  // The message onto the state's send queue (to the child) or its receive queue (to this manager);
  // false when the manager is terminated or the queue refused it.
  bool post_message(ctl_messagep message, ctl_queuep reply);
  bool post_to_self(ctl_messagep message, ctl_queuep reply);
  // A cancel for the state's work order to the child (requestfrom only when not empty); whether it
  // was enqueued.
  bool send_cancel(const ustring& requestfrom);
  // Terminates the receive queue, drops the child's connection from the table, passes the last
  // wrap-up and a ctl_man_exit to the supervisor. Answers true.
  bool exit_cleanup();
  // Marks the manager terminated (post_message and post_to_self refuse from now on) and wakes its
  // loop with an empty message on its receive queue.
  void terminate();
  // Moves the manager's entry in the control table to the new key and keeps that key.
  void change_mykey(const ustring& new_key);
  // From now on a dequeue silent for this long sends the child a cancel (and a further
  // KILL_TIMEOUT_S of silence kills it). Without this call a silent child is never cancelled.
  void set_subprocess_timeout_secs(uint32_t seconds);

  ustring get_mykey() const;
  void append_string(const ustring& text);
  stringlist get_strings() const;
  void set_remote_agent_ip(const ustring& address);
  ustring get_remote_agent_ip() const;
  void set_client_id(const ustring& client_id);
  ustring get_client_id() const;
  ustring get_conn_key() const;
  // The child's process id; -1 without a spawn thread or before the child runs.
  int32_t get_pid() const;
  // The child runs under the identity of a running process of the user (ctl_spawn::set_user);
  // false without a spawn thread or when the user has none.
  bool set_user(const ustring& user);
  ctl_spawnp get_spawn() const { return spawn_; }
  bool is_terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Writes the manager's key into the message as last_ctl_man_key, then dispatches it.
  bool process_message(ctl_messagep message, ctl_queuep reply) override;

 protected:
  bool process_browse_contents(ctl_messagep message, ctl_queuep reply) override;
  bool process_sessionprogress(ctl_messagep message, ctl_queuep reply) override;
  bool process_status_wrapup_summary(ctl_messagep message, ctl_queuep reply) override;
  bool process_cancel(ctl_messagep message, ctl_queuep reply) override;
  bool process_pause(ctl_messagep message, ctl_queuep reply) override;
  bool process_resume(ctl_messagep message, ctl_queuep reply) override;
  bool process_snapup(ctl_messagep message, ctl_queuep reply) override;
  bool process_workorder_status(ctl_messagep message, ctl_queuep reply) override;
  bool process_connect_notify(ctl_messagep message, ctl_queuep reply) override;
  bool process_disconnect_notify(ctl_messagep message, ctl_queuep reply) override;
  bool process_subprocess_exit_notify(ctl_messagep message, ctl_queuep reply) override;
  bool process_shutdown_connection(ctl_messagep message, ctl_queuep reply) override;
  bool process_start_progress_qktar(ctl_messagep message, ctl_queuep reply) override;
  bool process_stop_progress_qktar(ctl_messagep message, ctl_queuep reply) override;
  bool process_remote_forward(ctl_messagep message, ctl_queuep reply) override;
  // A cancel already sent and still silence: the child is killed (the loop goes on until its exit
  // is reported). Else, with a subprocess time-out, a cancel is sent.
  bool dequeue_loop_timeout() override;
  // Results for an initiating agent: not delivered by this manager (traced and dropped, false).
  virtual bool forward_to_initiator_agent(ctl_messagep message, bool is_wrapup);

 private:
  // Both forms (own_spawn_form: the second, whose lines name it without "2").
  ctl_man(const ustring& key, ctl_table* table, ctl_statep state, ctl_spawnp spawn, bool own_spawn_form);
  ctl_queuep progress_queue() const;
  // The supervisor's receive queue through the control table; whether it was enqueued.
  bool post_to_sup(ctl_messagep message, ctl_queuep reply);
  // The message to the supervisor without a reply queue, traced under the handler's name; the
  // warning when it was not enqueued.
  bool relay_to_sup(ctl_messagep message, const char* handler, const char* warning);

  const ctl_spawnp spawn_;
  std::atomic<bool> spawn_launched_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> subprocess_timeout_set_{false};
  mutable std::mutex lock_;  // the strings, the list and the progress queue
  ctl_queuep progress_queue_;
  ustring conn_key_;
  ustring mykey_;
  ustring remote_agent_ip_;
  ustring client_id_;
  stringlist strings_;
  ctl_connectionp connection_;  // the manager's thread alone
};
