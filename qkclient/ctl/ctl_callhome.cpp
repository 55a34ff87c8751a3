/*
 * Runs an outgoing control connection on a thread of its own and lets callers send through the
 * queues of the state it serves. The thread makes a connection, publishes it in conn_, greets,
 * waits until it ends and terminates it, then stops or pauses for another round. Senders touch
 * only the state's queues, never the connection. Shutdown sets terminate_ first and then ends
 * queues and connection, which is what brings the thread back from its wait so that it can be
 * joined.
 */
#include "ctl/ctl_callhome.h"

#include <algorithm>
#include <new>

#include "base/debug.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "spawn/qkspawn.h"

namespace {

bool callhome_trace() { return ctl_tracing(0x200); }

void trace(const char* text) {
  if (callhome_trace()) debug::printf("%s", text);
}

}  // namespace

ctl_callhome::ctl_callhome(ctl_table* table, ctl_statep state, const ipaddr& peer, const ustring& key,
                           bool peer_optional)
    : ctl_callhome(table, std::move(state), peer, ustring("proprietary"), key, false, peer_optional) {}

ctl_callhome::ctl_callhome(ctl_table* table, ctl_statep state, const ipaddr& peer, const ustring& encryption,
                           const ustring& key, bool reconnect, bool peer_optional)
    : threadbase(ustring("ctl_callhome")), table_(table), peer_(peer), encryption_(encryption), key_(key),
      reconnect_(reconnect), peer_optional_(peer_optional), statep_(std::move(state)) {
  // Must stay the last step: body may run at once and reads the members set above.
  start();
}

// The join has to happen here and not in the base class, because the thread uses this class's
// members until body returns.
ctl_callhome::~ctl_callhome() {
  trace("ctl_callhome::~ctl_callhome() Entered");
  terminate();
  join();
  trace("ctl_callhome::~ctl_callhome() Exiting");
  std::lock_guard<std::mutex> hold(conn_lock_);
  conn_.clear();
}

ctl_connectionp ctl_callhome::connection() const {
  std::lock_guard<std::mutex> hold(conn_lock_);
  return conn_;
}

bool ctl_callhome::may_go_on() const { return runstage::stage() == RSTAGE_RUNNING && !terminate_.is_set(); }

bool ctl_callhome::pause_before_reconnect() {
  // In short slices on the terminate event, so that both the application's cancel and terminate
  // end the pause at once.
  const int64_t total = std::max<int64_t>(1, qk_scaled_ms(RECONNECT_WAIT_MS));
  // A total of 250 is waited as 100, 100 and 50. The total is at least 1, so the events are looked
  // at even when scaling brings the pause down to zero.
  for (int64_t left = total; left > 0; left -= 100) {
    if (!may_go_on() || (cancel_event_made() && cancel_event().is_set())) return false;
    if (terminate_.wait(static_cast<uint32_t>(std::min<int64_t>(left, 100)))) return false;
  }
  return may_go_on();
}

void ctl_callhome::body() {
  trace("ctl_callhome::body() Entered");
  if (!statep_) {
    trace("ctl_callhome()::body() null ctl_statep!");
    // Every way out of body sets this, or a caller polling has_ended would wait for ever.
    ended_.store(true);
    trace("ctl_callhome::body() Finished");
    return;
  }
  while (may_go_on()) {
    ctl_connectionp conn;
    try {
      conn = ctl_connectionp(new ctl_connection(table_, statep_, peer_));
    } catch (const std::bad_alloc&) {
      trace("ctl_callhome::body() Unable to allocate ctl_connection object!");
      break;
    }
    {
      // terminate either sees this connection or has set its event before we look.
      std::lock_guard<std::mutex> hold(conn_lock_);
      if (terminate_.is_set()) break;
      conn_ = conn;
    }
    conn->set_peer_optional(peer_optional_);
    trace("ctl_callhome::body() Continue handshake");
    if (conn->handshake(fileref(), key_, 0, 0)) {
      trace("ctl_callhome::body() Waiting for threads to finish");
      conn->wait();
      trace("ctl_callhome::body() Threads finished");
    } else {
      trace("ctl_callhome::body() Unable to handshake!");
    }
    trace("ctl_callhome::body() terminating connection");
    // Also reached after a failed handshake, so each published connection is terminated before the
    // next one takes its place.
    conn->terminate(true, false);
    trace("ctl_callhome::body() connection terminated");
    if (!reconnect_ || !may_go_on() || !pause_before_reconnect()) break;
  }
  ended_.store(true);
  trace("ctl_callhome::body() Finished");
}

ctl_queue::retcode ctl_callhome::send(ctl_messagep message, ctl_queuep reply) {
  // Asked before the null check: after terminate even a null message is answered terminated_ret.
  if (terminate_.is_set()) return ctl_queue::terminated_ret;
  if (!message) {
    trace("ctl_callhome::send() attempt to send null message!");
    return ctl_queue::null_ret;
  }
  if (!message->get_ack() && reply)
    trace("ctl_callhome::send() message requires no ack, yet response queue is non-null!");
  if (!statep_) return ctl_queue::null_ret;
  return statep_->enq_send(std::move(message), std::move(reply));
}

ctl_queue::retcode ctl_callhome::sendrecv(ctl_messagep message, ctl_messagep& reply, int32_t seconds) {
  if (terminate_.is_set()) return ctl_queue::terminated_ret;
  if (!message) {
    trace("ctl_callhome::sendrecv() attempt to send null message!");
    return ctl_queue::null_ret;
  }
  ctl_queuep replies;
  // Without a reply queue the message is still sent, and the call then returns null_ret without
  // waiting.
  if (message->get_ack()) replies = ctl_queuep(new ctl_queue(ustring("callhome-tmp")));
  if (send(message, replies) != ctl_queue::enqueued_ret) {
    trace("ctl_callhome::sendrecv() attempt to send message failed!");
    return ctl_queue::null_ret;
  }
  ctl_queue::retcode ret = ctl_queue::null_ret;
  if (!replies) return ret;
  int64_t left = seconds;
  // terminate does not touch this local queue, so a waiting caller notices it only between slices.
  // The limit is rounded up to whole slices: 12 seconds leaves 7, 2, then -3, which makes three
  // slices or about 15 seconds.
  while (!terminate_.is_set()) {
    if (callhome_trace())
      debug::printf("ctl_callhome::sendrecv() waiting for response on queue %s", replies->name().c_str());
    ctl_queuep scratch;
    ret = replies->dequeue(reply, scratch, REPLY_SLICE_S);
    if (callhome_trace())
      debug::printf("ctl_callhome::sendrecv() received response %s on queue %s", ctl_queue::retcode_image(ret),
                    replies->name().c_str());
    if (ret != ctl_queue::timeout_ret) break;
    if (seconds > 0) {
      left -= REPLY_SLICE_S;
      if (left <= 0) break;
    }
  }
  return ret;
}

// May run twice, once by a caller and again from the destructor. The connection is terminated
// outside the lock, so connection() is not held up meanwhile.
void ctl_callhome::terminate() {
  trace("ctl_callhome::terminate() Entered");
  ctl_connectionp conn;
  {
    std::lock_guard<std::mutex> hold(conn_lock_);
    terminate_.set();
    conn = conn_;
  }
  if (statep_) {
    if (statep_->send_queue()) statep_->send_queue()->terminate(false);
    if (statep_->recv_queue()) statep_->recv_queue()->terminate(false);
  }
  if (conn) conn->terminate(true, false);
  trace("ctl_callhome::terminate() Exiting");
}
