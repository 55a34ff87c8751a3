/*
 * Runs one manager thread that may own a child process, and passes messages between that child, an
 * optional progress queue and the sup. body() starts the spawn thread and then stays in the
 * dequeue loop, whose messages reach the process_ handlers through process_message. The state in
 * statep_ holds the send and receive queues, the saved message and the flags, while lock_ guards
 * the keys, strings and progress queue that other threads may read or change. A child that
 * overruns its time is first sent a cancel and then killed. Its exit notification, or the
 * disconnect where there is no child, leads to exit_cleanup, and the destructor waits for the
 * child and joins the thread before it clears the fields.
 */
#include "ctl/ctl_man.h"

#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_table.h"

namespace {

bool man_trace() { return ctl_tracing(0x1000); }

// Accepts a null message and gives empty text for it, which the handlers rely on when they trace a
// message before testing it for null.
ustring man_printable(const ctl_messagep& message) {
  ustring text;
  if (message) message->log_image(text, "\n");
  return text;
}

}  // namespace

namespace {

// The spawn thread the second constructor makes for a state: none for peers without a child.
ctl_spawnp own_spawn(const ctl_statep& state) {
  // The null test has to come first, because the pid and flags below are read through the state. A
  // null state then reaches the main constructor, which reports it.
  if (!state) return ctl_spawnp();
  const pidtype pid = state->get_pid();
  if (pid == pidtype(102) || pid == pidtype(101) || (state->get_flags() & ctl_state::NOTIFY)) return ctl_spawnp();
  return ctl_spawnp(new ctl_spawn(state));
}

}  // namespace

ctl_man::ctl_man(const ustring& key, ctl_table* table, ctl_statep state, ctl_spawnp spawn)
    : ctl_man(key, table, std::move(state), std::move(spawn), false) {}

// The state is passed on as a copy and not moved: own_spawn(state) stands in the same argument
// list, whose order of evaluation is unspecified, so a move could leave it null there.
ctl_man::ctl_man(const ustring& key, ctl_table* table, ctl_statep state)
    : ctl_man(key, table, state, own_spawn(state), true) {}

// Both public constructors end here. own_spawn_form changes nothing but the wording of the trace
// and error texts.
ctl_man::ctl_man(const ustring& key, ctl_table* table, ctl_statep state, ctl_spawnp spawn, bool own_spawn_form)
    : ctl_manbase(table, std::move(state)), spawn_(std::move(spawn)), mykey_(key) {
  setname(ustring("ctl_man-") + key);
  // Tests the base's statep_ and not the parameter, which has been moved from by now.
  if (!statep_) {
    debug::error(own_spawn_form ? "ctl_man::ctl_man() null statep, terminating thread"
                                : "ctl_man::ctl_man()2 null statep, terminating thread");
    // With the flag up from the start, post_message and post_to_self refuse everything, and
    // process_message handles nothing for want of a state.
    terminated_.store(true, std::memory_order_release);
  } else if (man_trace()) {
    debug::printf(own_spawn_form ? "ctl_man::ctl_man started up '%s' (%d)" : "ctl_man::ctl_man()2 started up '%s' (%d)",
                  key.c_str(), spawn_ ? 0 : 1);
  }
}

ctl_man::~ctl_man() {
  if (man_trace()) debug::printf("ctl_man::~ctl_man");
  // A spawn thread that was never started has nothing to wait for.
  if (spawn_ && spawn_launched_.load(std::memory_order_acquire)) {
    if (man_trace()) debug::printf("ctl_man::~ctl_man() waiting for spawnp to start (with timeout)");
    // These waits come before the receive queue is closed, so the manager's thread can still
    // handle the child's last messages meanwhile. Both limits go through ctl_scaled_ms.
    if (spawn_->wait_started_unless_ended(ctl_scaled_ms(START_WAIT_MS))) {
      if (man_trace()) debug::printf("ctl_man::~ctl_man() waiting for spawnp to exit");
      int32_t retcode = -1;
      bool finished = spawn_->wait_finished(ctl_scaled_ms(EXIT_WAIT_MS), retcode);
      if (!finished) {
        // A child that outlives its owner is ended, so that the owner never hangs on it.
        output::msg(output::MSG_WARNING, "CTL: child process %d of %s did not end, killing it", spawn_->get_pid(),
                    get_mykey().c_str());
        spawn_->killit();
        finished = spawn_->wait_finished(0, retcode);
      }
      if (man_trace()) debug::printf("ctl_man::~ctl_man() spawnp finished %d, retcode %d", finished ? 1 : 0, retcode);
      // The send queue is closed once the child has been waited for, so a child that is still
      // finishing can be sent messages until then.
      if (statep_) statep_->terminate_send();
    } else {
      if (man_trace()) debug::printf("ctl_man::~ctl_man() waiting for spawnp to start timedout!");
      // A child that starts later still is ended at once.
      spawn_->killit();
    }
  }
  // Closing the receive queue gets the loop out of its wait; without this the join below could
  // block on a thread that is still dequeuing.
  if (statep_) statep_->terminate_recv();
  // The loop and the handlers use the fields below until the thread has left.
  join();
  connection_.clear();
  progress_queue_.clear();
}

void ctl_man::body() {
  if (spawn_) {
    // Raised before start(), so that a destructor running at the same moment waits for the child.
    // In the other order it could find the flag down beside a child already started, and skip both
    // the wait and the kill.
    spawn_launched_.store(true, std::memory_order_release);
    spawn_->start();
  }
  dequeue_loop();
  if (man_trace()) {
    debug::printf("ctl_man::body exiting %d terminated:%d %s", spawn_ ? 0 : 1, is_terminated() ? 1 : 0,
                  RunStage::current().stage_text(runstage::stage()).c_str());
  }
}

// ---- Owner's operations ----

ctl_queuep ctl_man::ctl_queuep_exchange(ctl_queuep queue) {
  // The swap hands the former queue back to the caller. Passing an empty queue detaches progress
  // reporting, and the handlers then skip that delivery.
  std::lock_guard<std::mutex> hold(lock_);
  std::swap(progress_queue_, queue);
  return queue;
}

// Returns a copy taken under the lock, so the handlers enqueue without holding it. A handler that
// took its copy just before an exchange may still deliver one message to the former queue.
ctl_queuep ctl_man::progress_queue() const {
  std::lock_guard<std::mutex> hold(lock_);
  return progress_queue_;
}

bool ctl_man::post_message(ctl_messagep message, ctl_queuep reply) {
  // This refusal after terminate() holds for callers of post_message. The cancel, pause and resume
  // handlers call post_send directly and do not pass through it.
  if (is_terminated()) return false;
  return post_send(std::move(message), std::move(reply));
}

bool ctl_man::post_to_self(ctl_messagep message, ctl_queuep reply) {
  if (is_terminated()) return false;
  return post_recv(std::move(message), std::move(reply));
}

// Only queues the request: it neither sets CANCEL_SENT nor shortens the time-out, which
// dequeue_loop_timeout does before calling. False means the cancel could not be queued, and the
// time-out handler then goes straight on to ending the child.
bool ctl_man::send_cancel(const ustring& requestfrom) {
  if (!statep_) return false;
  ctl_messagep cancel(new ctl_message(ctl_mtype::cancel));
  if (requestfrom.isempty())
    cancel->set_req_cancel(statep_->get_pid(), statep_->get_wid());
  else
    cancel->set_req_cancel(statep_->get_pid(), statep_->get_wid(), requestfrom);
  return post_message(cancel, ctl_queuep());
}

void ctl_man::terminate() {
  // The flag goes up before the loop is woken. Were wake() first, the loop could look at the flag
  // too early and go back to waiting.
  terminated_.store(true, std::memory_order_release);
  if (man_trace()) debug::printf("ctl_man::terminate");
  if (!statep_) return;
  const ctl_queue::retcode ret = wake();
  if (man_trace()) debug::printf("ctl_man::terminated, enqueue of empty message for send thread ret %d", ret);
}

// The thread name given in the constructor keeps the old key. The new key is stored even when the
// table has no entry under the old one.
void ctl_man::change_mykey(const ustring& new_key) {
  const ustring old_key = get_mykey();
  if (new_key == old_key) {
    if (man_trace()) debug::printf("ctl_man::change_mykey given same key, no change necessary");
    return;
  }
  if (man_trace())
    debug::printf("ctl_man::change_mykey replacing lookup key '%s' with key '%s'", old_key.c_str(), new_key.c_str());
  // The table is changed without holding lock_, which is not recursive: get_mykey() called from
  // within the table would otherwise deadlock. Until the assignment at the end, get_mykey() still
  // returns the old key.
  if (table_) {
    ctl_manp self = table_->remove_manager(old_key);
    if (self)
      table_->enter_manager(new_key, self);
    else
      debug::printf("ctl_man::change_mykey cannot find ctl_man for key '%s'", old_key.c_str());
  }
  std::lock_guard<std::mutex> hold(lock_);
  mykey_ = new_key;
}

// Arms the two-step ending in dequeue_loop_timeout. With 300, for example, the first time-out
// comes after 300 seconds and sends a cancel, and the next one, KILL_TIMEOUT_S later, kills the
// child. If this is never called, a time-out without an earlier cancel does nothing.
void ctl_man::set_subprocess_timeout_secs(uint32_t seconds) {
  if (man_trace()) debug::printf("ctl_man::set_subprocess_timeout_secs(%u) called on %s", seconds, get_mykey().c_str());
  set_dequeue_timeout(static_cast<int32_t>(seconds));
  subprocess_timeout_set_.store(true, std::memory_order_release);
}

// ---- Accessors ----

ustring ctl_man::get_mykey() const {
  // As lock_ is a plain mutex, this must not be called by code that already holds it. That is why
  // callers fetch the key into a local first or take the lock afterwards.
  std::lock_guard<std::mutex> hold(lock_);
  return mykey_;
}

void ctl_man::append_string(const ustring& text) {
  std::lock_guard<std::mutex> hold(lock_);
  strings_.push_back(text);
}

stringlist ctl_man::get_strings() const {
  std::lock_guard<std::mutex> hold(lock_);
  return strings_;
}

void ctl_man::set_remote_agent_ip(const ustring& address) {
  std::lock_guard<std::mutex> hold(lock_);
  remote_agent_ip_ = address;
}

ustring ctl_man::get_remote_agent_ip() const {
  std::lock_guard<std::mutex> hold(lock_);
  return remote_agent_ip_;
}

void ctl_man::set_client_id(const ustring& client_id) {
  std::lock_guard<std::mutex> hold(lock_);
  client_id_ = client_id;
}

ustring ctl_man::get_client_id() const {
  std::lock_guard<std::mutex> hold(lock_);
  return client_id_;
}

ustring ctl_man::get_conn_key() const {
  std::lock_guard<std::mutex> hold(lock_);
  return conn_key_;
}

// Gives -1 for a manager without a spawn thread.
int32_t ctl_man::get_pid() const { return spawn_ ? spawn_->get_pid() : -1; }

bool ctl_man::set_user(const ustring& user) { return spawn_ && spawn_->set_user(user); }

// False covers both a missing table and a queue that did not accept the message.
bool ctl_man::post_to_sup(ctl_messagep message, ctl_queuep reply) {
  return table_ && table_->post_to_sup(std::move(message), std::move(reply)) == ctl_queue::enqueued_ret;
}

// Passes no reply queue on, so the sup cannot answer the sender of a relayed message. handler is
// only the name shown in the trace.
bool ctl_man::relay_to_sup(ctl_messagep message, const char* handler, const char* warning) {
  if (man_trace()) debug::printf("ctl_man::%s", handler);
  if (!post_to_sup(std::move(message), ctl_queuep())) {
    // The text goes through "%s", so a percent sign in it is not taken for a format.
    output::msg(output::MSG_WARNING, "%s", warning);
    return false;
  }
  if (man_trace()) debug::printf("ctl_man::%s posted to sup ok", handler);
  return true;
}

// ---- Dispatch and handlers ----

bool ctl_man::process_message(ctl_messagep message, ctl_queuep reply) {
  // Every handler works on the state; a manager without one handles nothing.
  if (!statep_) return false;
  // Stamped before the dispatch, so that a message a handler passes on already carries this
  // manager's key. Messages without an element are left as they are.
  if (message && message->element()) message->set_last_ctl_man_key(get_mykey());
  return ctl_manbase::process_message(std::move(message), std::move(reply));
}

bool ctl_man::process_browse_contents(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_browse_contents");
  return post_message(std::move(message), std::move(reply));
}

bool ctl_man::process_sessionprogress(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_sessionprogress");
  if (!message) return false;
  QK_ASSERT(message->get_type() == ctl_mtype::sessionprogress, "ctl_man");
  // The message is kept on the state, while the progress queue gets the state's own status message
  // instead of this one. The original goes to the send queue only for engine progress. Neither
  // enqueue result is looked at, so true means handled and not delivered.
  statep_->set_saved_message(message);
  if (ctl_queuep progress = progress_queue()) progress->enqueue(statep_->status_message(), ctl_queuep());
  if (statep_->is_engine_progress()) statep_->enq_send(message, ctl_queuep());
  return true;
}

bool ctl_man::process_status_wrapup_summary(ctl_messagep message, ctl_queuep reply) {
  if (debug::tracing()) debug::printf("ctl_man::process_status_wrapup_summary\n%s\n", man_printable(message).c_str());
  if (!message) return false;
  QK_ASSERT(message->get_type() == ctl_mtype::status_wrapup_summary, "ctl_man");
  // Kept for exit_cleanup, which recognises it by its type and passes it on once the child has
  // ended. The progress queue gets a copy, so its reader does not share the saved object.
  statep_->set_saved_message(message);
  if (ctl_queuep progress = progress_queue()) progress->enqueue(message->copy(true), ctl_queuep());
  return true;
}

bool ctl_man::process_cancel(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_cancel");
  // Marking the cancel here makes the next time-out skip its own cancel and go directly to the
  // kill, even if set_subprocess_timeout_secs was never called.
  statep_->set_flags(ctl_state::CANCEL_SENT, true);
  set_dequeue_timeout(KILL_TIMEOUT_S);
  return post_send(std::move(message), std::move(reply));
}

bool ctl_man::process_pause(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_pause");
  return post_send(std::move(message), std::move(reply));
}

bool ctl_man::process_resume(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_resume");
  return post_send(std::move(message), std::move(reply));
}

bool ctl_man::process_snapup(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_snapup start");
  return false;
}

bool ctl_man::process_workorder_status(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_workorder_status");
  if (!message) return false;
  QK_ASSERT(message->get_type() == ctl_mtype::workorder_status, "ctl_man");
  if (statep_->is_to_initiator()) return forward_to_initiator_agent(std::move(message), false);
  if (statep_->is_engine_progress())
    statep_->enq_send(message->copy(true), ctl_queuep());
  else if (man_trace())
    debug::printf("ctl_man::process_workorder_status !isprogress_qktar");
  // The result tells whether the progress queue took the message. Without such a queue it is
  // false, even if a copy has just gone to the send queue.
  if (ctl_queuep progress = progress_queue())
    return progress->enqueue(std::move(message), ctl_queuep()) == ctl_queue::enqueued_ret;
  if (man_trace()) debug::printf("ctl_man::process_workorder_status no progresswrapup queue");
  return false;
}

bool ctl_man::process_connect_notify(ctl_messagep message, ctl_queuep reply) {
  const ustring key = message->get_conn_key();
  {
    // The key is stored under the lock because get_conn_key() may be called from other threads.
    // connection_ needs none: it is set here and cleared by the destructor after the join.
    std::lock_guard<std::mutex> hold(lock_);
    conn_key_ = key;
  }
  if (man_trace()) debug::printf("ctl_man::process_connect_notify() key:%s", key.c_str());
  connection_ = table_ ? table_->lookup_connection(key) : ctl_connectionp();
  const bool found = static_cast<bool>(connection_);
  if (found) {
    if (man_trace()) debug::printf("ctl_man::process_connect_notify() ctl_connection object '%s' found", key.c_str());
  } else {
    output::msg(output::MSG_WARNING, "ctl_connection object '%s' not found", key.c_str());
  }
  if (man_trace()) debug::printf("ctl_man::process_connect_notify() returns %d", found ? 1 : 0);
  return found;
}

// Cleaning up here as well as at the exit notification would post the wrap-up and the ctl_man_exit
// message to the sup twice.
bool ctl_man::process_disconnect_notify(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_disconnect_notify key:'%s'", get_mykey().c_str());
  // With a spawn thread the child's exit notification does the clean-up.
  if (!spawn_) exit_cleanup();
  return true;
}

bool ctl_man::process_subprocess_exit_notify(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_subprocess_exit_notify");
  return exit_cleanup();
}

bool ctl_man::process_shutdown_connection(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_shutdown_connection");
  if (message && message->get_ack()) {
    // The echo, under the request's own id, is the answer the child waits for.
    message->set_ack(false);
    // The echo has to be queued before terminate_send() below closes the queue. It is the same
    // message object with its ack request cleared, so it does not ask for an answer in turn.
    const ctl_queue::retcode ret = statep_->enq_send(message, ctl_queuep());
    if (man_trace()) debug::printf("ctl_man::process_shutdown_connection enqueue_ret %d", ret);
  }
  if (man_trace()) debug::printf("ctl_man::process_shutdown_connection terminating send queue");
  statep_->terminate_send();
  return true;
}

bool ctl_man::process_start_progress_qktar(ctl_messagep message, ctl_queuep reply) {
  return relay_to_sup(std::move(message), "process_start_progress_qktar",
                      "unable to post to sup while starting progress qktar");
}

bool ctl_man::process_stop_progress_qktar(ctl_messagep message, ctl_queuep reply) {
  return relay_to_sup(std::move(message), "process_stop_progress_qktar",
                      "Unable to post to sup while stopping progress qktar");
}

bool ctl_man::process_remote_forward(ctl_messagep message, ctl_queuep reply) {
  if (man_trace()) debug::printf("ctl_man::process_remote_forward: %s", man_printable(message).c_str());
  if (!message) return false;
  // The key tells the sup which manager the message came through. The reply queue is passed along
  // too, unlike in relay_to_sup.
  message->set_attr(ctl_attr::key, get_mykey());
  const ustring client_id = get_client_id();
  // The client id is added only when one is set and the state is to the initiator; in other cases
  // the message is forwarded without it.
  if (!client_id.isempty() && statep_->is_to_initiator()) {
    if (man_trace())
      debug::printf("ctl_man:process_remote_forward adding client_id '%s' to remote_forward message for primary agent",
                    client_id.c_str());
    message->set_client_id(client_id);
  } else if (client_id.isempty() && man_trace()) {
    debug::printf(
        "ctl_man::process_remote_forward failed adding client_id to remote_forward message for primary agent");
  }
  const bool posted = post_to_sup(std::move(message), std::move(reply));
  if (!posted)
    output::msg(output::MSG_WARNING, "Unable to post remote forward message to sup");
  else if (man_trace())
    debug::printf("ctl_man::process_remote_forward posted to sup ok");
  if (man_trace()) debug::printf("ctl_man::process_remote_forward done");
  return posted;
}

bool ctl_man::forward_to_initiator_agent(ctl_messagep message, bool is_wrapup) {
  if (man_trace())
    debug::printf("ctl_man::forward_to_initiator_agent remote_agent_ip:'%s'", get_remote_agent_ip().c_str());
  return false;
}

// ---- Time-outs and the end ----

bool ctl_man::dequeue_loop_timeout() {
  // First step: no cancel has gone out yet. Flag and shorter time-out are set before sending, so
  // the following time-out takes the second step below. If the cancel cannot be queued, a manager
  // with a child falls through and kills it within this same call.
  if (!statep_->is_cancel_sent()) {
    if (!subprocess_timeout_set_.load(std::memory_order_acquire)) return true;
    statep_->set_flags(ctl_state::CANCEL_SENT, true);
    set_dequeue_timeout(KILL_TIMEOUT_S);
    if (man_trace()) debug::printf("ctl_man::dequeue_loop_timedout sending cancel to %s", get_mykey().c_str());
    if (send_cancel(ustring())) return true;
    // The child can no longer be told: it is ended below, and its exit report ends the loop
    // through the clean-up. Without a child the clean-up runs now.
    if (!spawn_) {
      exit_cleanup();
      return false;
    }
  }
  const ustring pid_text = statep_->get_pid().image_number_first();
  const ustring wid_text = statep_->get_wid().image(true);
  if (!spawn_) {
    debug::error("ctl_man::dequeue_loop_timeout INTERNAL missing ctl_spawn for Plugin %s workorder %s",
                 pid_text.c_str(), wid_text.c_str());
    return false;
  }
  output::msg(output::MSG_ERROR, "<6678>CTL: Unable to cancel timed-out Plugin:%s Workorder:%s, killing process",
              pid_text.c_str(), wid_text.c_str());
  // The loop goes on after the kill, because the child's exit notification still has to arrive and
  // run exit_cleanup.
  spawn_->killit();
  return true;
}

// Reports true whether or not the posts to the sup succeed.
bool ctl_man::exit_cleanup() {
  const ustring key = get_mykey();
  const ustring conn_key = get_conn_key();
  if (man_trace()) debug::printf("ctl_man::exit_cleanup '%s:%s'", key.c_str(), conn_key.c_str());
  // Closed first, so that nothing more is taken in while the manager is being wound up.
  if (const ctl_queuep& recv = statep_->recv_queue()) recv->terminate(false);
  if (table_) table_->remove_connection(conn_key);
  ctl_messagep wrapup = statep_->get_saved_message();
  // The saved message may also be a session progress, as both handlers store into the same place;
  // only a wrap-up summary is passed on.
  if (wrapup && wrapup->get_type() == ctl_mtype::status_wrapup_summary) {
    if (statep_->is_to_initiator()) {
      output::msg(output::MSG_INFO, "<9919>Sending wrapup message to initiator agent");
      statep_->set_flags(ctl_state::WRAPUP_DELIVERED, forward_to_initiator_agent(wrapup, true));
    } else {
      post_to_sup(wrapup, ctl_queuep());
    }
  } else if (man_trace()) {
    debug::printf("ctl_man::exit_cleanup no wrapup");
  }
  // Posted after the wrap-up, so the sup has the summary in hand before it learns that this
  // manager is finished. The key attribute names the manager.
  ctl_messagep exit_message(new ctl_message(ctl_mtype::ctl_man_exit));
  exit_message->set_attr(ctl_attr::key, key);
  post_to_sup(exit_message, ctl_queuep());
  if (man_trace()) debug::printf("ctl_man::exit_cleanup done");
  return true;
}
