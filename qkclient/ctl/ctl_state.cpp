/*
 * Moves messages between a peer and the local manager over two queues, and keeps the status of the
 * work they are about. The enqueue calls settle which reply queue travels with a message; the
 * dequeue calls only guard against a missing queue. Status setters and getters share one recursive
 * lock, while the flag bits and the child's process id are also atomic, so they can be read
 * without it. Shutting down queues a last request before both queues are terminated, and
 * status_message gathers the stored fields into one reply.
 */
#include "ctl/ctl_state.h"

#include <new>
#include <utility>

#include "base/debug.h"
#include "base/xflag.h"
#include "platform/waitqueue.h"

namespace {

// State trace lines: bit 0x4 of the control channel's trace word.
bool queue_state_trace() { return xflag_bit(14, 0x4); }

// Running out of memory becomes an empty handle instead of an exception, which is why the queue
// methods below test for null. A work order W9 with sequence 1 gives "send-W9#1".
ctl_queuep new_queue(const char* prefix, const widtype& wid) {
  try {
    return ctl_queuep(new ctl_queue(ustring(prefix) + wid.image(true)));
  } catch (const std::bad_alloc&) {
    return ctl_queuep();
  }
}

// The time span between two points, taken as positive.
timespan span_between(datetime a, datetime b) {
  // Subtracts the smaller from the larger, so a clock set back after the start gives no negative
  // span: start 100 and now 90 yield 10.
  return a.ticks() > b.ticks() ? a.ticks() - b.ticks() : b.ticks() - a.ticks();
}

}  // namespace

// The finish time starts at the Unix epoch as a placeholder until set_finish_time is called; the
// FINISHED bit, not this value, says whether the work is over.
ctl_state::ctl_state(const id_record& cid, const pidtype& pid, const widtype& wid, const ustring& program,
                     ctl_queuep send, ctl_queuep recv)
    : cid_(cid),
      pid_(pid),
      wid_(wid),
      program_(program),
      start_(datetime::now()),
      finish_(datetime::from_ticks(datetime::UNIX_EPOCH_TICKS)),
      send_(send ? std::move(send) : new_queue("send-", wid)),
      recv_(recv ? std::move(recv) : new_queue("recv-", wid)) {
  pending_progress_.reserve(1);
  // A missing queue does not fail the construction: the state still holds its status, and calls on
  // that queue return null_ret.
  if ((!send_ || !recv_) && queue_state_trace()) debug::printf("ctl_state::ctl_state() At least one queue is null!");
}

ctl_state::~ctl_state() {
  if (queue_state_trace()) debug::printf("ctl_state::~ctl_state()");
}

// An empty message handle counts as one that wants no reply and is passed on to the queue as it
// is.
ctl_queue::retcode ctl_state::enq_recv(ctl_messagep message, ctl_queuep reply) {
  const bool wants_reply = message && message->get_ack();
  if (wants_reply) {
    // Without this default, an answer to a message that came without a reply queue would have
    // nowhere to go.
    if (!reply) reply = send_;
  } else if (reply) {
    if (queue_state_trace()) debug::printf("ctl_state::enq_recv() don't need an ack, but was given a response queue!");
    reply.clear();
  }
  if (!recv_) {
    if (queue_state_trace()) debug::printf("ctl_state::enq_recv() null default_recv_queue!");
    return ctl_queue::null_ret;
  }
  return recv_->enqueue(std::move(message), std::move(reply));
}

ctl_queue::retcode ctl_state::enq_send(ctl_messagep message, ctl_queuep reply) {
  const bool wants_reply = message && message->get_ack();
  // Unlike enq_recv there is no default here: a message that wants a reply but was given no queue
  // goes out with an empty handle.
  if (!wants_reply && reply) {
    if (queue_state_trace()) debug::printf("ctl_state::enq_send() don't need an ack, but was given a response queue!");
    reply.clear();
  }
  if (!send_) {
    if (queue_state_trace()) debug::printf("ctl_state::enq_send() null send_queue!");
    return ctl_queue::null_ret;
  }
  return send_->enqueue(std::move(message), std::move(reply));
}

ctl_queue::retcode ctl_state::deq_recv(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds) {
  if (!recv_) {
    if (queue_state_trace()) debug::printf("ctl_state::deq_recv() null default_recv_queue!");
    return ctl_queue::null_ret;
  }
  return recv_->dequeue(message, reply, seconds);
}

ctl_queue::retcode ctl_state::deq_send(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds) {
  if (!send_) {
    if (queue_state_trace()) debug::printf("ctl_state::deq_send() null send_queue!");
    return ctl_queue::null_ret;
  }
  return send_->dequeue(message, reply, seconds);
}

// Returns true even when there is no queue, so the result does not tell whether anything was
// terminated.
bool ctl_state::terminate_send() {
  if (send_) send_->terminate(false);
  return true;
}

bool ctl_state::terminate_recv() {
  if (recv_) recv_->terminate(false);
  return true;
}

void ctl_state::shutdown_connection() {
  const bool trace = queue_state_trace();
  if (trace) debug::printf("ctl_state::shutdown_connection()");
  {
    // Held over the test, the enqueue and the setting of the bit, so two threads cannot both queue
    // a request. The lock has to be recursive because set_flags takes it again.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Returns without terminating the queues, which is left to the call that queued the request. A
    // second caller may therefore be back before that has happened.
    if (get_flags() & SHUTDOWN_QUEUED) {
      if (trace) debug::printf("ctl_state::shutdown_connection() Shutdown request already enqueued");
      return;
    }
    ctl_messagep m;
    try {
      m = ctl_messagep(new ctl_message(ctl_message::type::shutdown_connection));
    } catch (const std::bad_alloc&) {
      if (trace) debug::printf("ctl_state::shutdown_connection() Unable to allocate shutdown message");
    }
    if (m) {
      m->set_ack(true);
      ctl_queue::retcode ret = enq_send(m, ctl_queuep());
      // Set only after a successful enqueue, so a later call can try again if this one failed.
      if (ret == ctl_queue::enqueued_ret) set_flags(SHUTDOWN_QUEUED, true);
      if (trace)
        debug::printf("ctl_state::shutdown_connection() after shutdown enqueue %s, %d", ctl_queue::retcode_image(ret),
                      (get_flags() & SHUTDOWN_QUEUED) ? 0 : 1);
    }
  }
  // Comes after the enqueue so that the request is in the queue first. Both queues are terminated
  // even if no request could be made or queued.
  terminate_send();
  terminate_recv();
}

datetime ctl_state::get_finish_time() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return finish_;
}

int32_t ctl_state::get_exit_code() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return exit_code_;
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread sets a
// new one.
ustring ctl_state::get_error_message() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return error_message_;
}

ctl_messagep ctl_state::get_saved_message() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return saved_;
}

// Atomic changes let get_flags read without the lock; taking it here as well keeps a change from
// slipping into a section that tests and sets under it.
void ctl_state::set_flags(uint32_t bits, bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (on)
    flags_.fetch_or(bits, std::memory_order_acq_rel);
  else
    flags_.fetch_and(~bits, std::memory_order_acq_rel);
}

void ctl_state::set_finish_time(datetime when) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  finish_ = when;
}

void ctl_state::set_exit_code(int32_t code) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  exit_code_ = code;
}

void ctl_state::set_error_message(const ustring& text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  error_message_ = text;
}

// The caller shares ownership, so a log being written to stays alive even if another is set
// meanwhile.
std::shared_ptr<ctl_worklog> ctl_state::get_workorder_log() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return worklog_;
}

void ctl_state::set_workorder_log(std::shared_ptr<ctl_worklog> log) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  worklog_ = std::move(log);
}

void ctl_state::set_saved_message(const ctl_messagep& message) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  saved_ = message;
}

void ctl_state::push_progress_request(const ctl_messagep& message) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A peer that asks faster than anyone answers keeps only its latest requests.
  if (pending_progress_.size() >= MAX_PENDING_PROGRESS) pending_progress_.erase(pending_progress_.begin());
  pending_progress_.push_back(message);
  // One wake-up is pushed per request, also when an old request was dropped: 70 pushes with no pop
  // leave requests 7 to 70 but 70 wake-ups. A reader must expect to find nothing.
  if (progress_queue_) progress_queue_->push(new container());
}

ctl_messagep ctl_state::pop_progress_request() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An empty handle means no request is waiting; this call does not block.
  if (pending_progress_.empty()) return ctl_messagep();
  ctl_messagep m = std::move(pending_progress_.back());
  pending_progress_.pop_back();
  return m;
}

size_t ctl_state::pending_progress_requests() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return pending_progress_.size();
}

// The pointer is not owned: whoever installs a queue must keep it alive until it is replaced or
// set to null. Requests pushed before the installation cause no wake-up.
void ctl_state::set_progress_queue(waitqueue* queue) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  progress_queue_ = queue;
}

void ctl_state::set_child_pid(int32_t pid) {
  // Stored before the event is set, so a thread that the event wakes finds the process id. Zero or
  // a negative value is stored but wakes nobody.
  child_pid_.store(pid, std::memory_order_release);
  if (pid > 0) child_set_.set();
}

int32_t ctl_state::wait_child_pid(uint32_t milliseconds) const {
  // The result of the wait is not needed: the id is read either way and is still 0 if the time ran
  // out. With 0 milliseconds this is a plain read.
  if (milliseconds > 0) child_set_.wait(milliseconds);
  return get_child_pid();
}

// Returns the number before the step: 1, 2, 3 counting up, or -2, -3, -4 in reverse. Without
// advance the same number comes back next time. No lock is taken, so calls from two threads could
// hand out the same number.
int32_t ctl_state::next_sequence(bool advance) {
  int32_t value = sequence_;
  if (advance) sequence_ += (get_flags() & REVERSE_SEQUENCE) ? -1 : 1;
  return value;
}

// Restarts the counter as well as turning it, so calling this after numbers were handed out would
// repeat some of them.
void ctl_state::set_reverse_sequence(bool on) {
  set_flags(REVERSE_SEQUENCE, on);
  sequence_ = on ? -2 : 1;
}

ctl_messagep ctl_state::status_message() const {
  ctl_messagep m(new ctl_message(ctl_message::type::workorder_status));
  // Read once, so the kind of work and the finished mark come from the same moment. If both
  // RESTORE and SNAPUP are set, restore wins.
  const uint32_t flags = get_flags();
  const int32_t work = (flags & RESTORE)  ? ctl_message::type::restore
                       : (flags & SNAPUP) ? ctl_message::type::snapup
                                          : ctl_message::type::none;
  // Keeps the finish time, exit code, error text and saved message from changing while they are
  // passed on. The elapsed span is worked out at this point, so each report shows the time up to
  // its own making.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  m->set_res_workorder_status(cid_, pid_, wid_, start_, span_between(datetime::now(), start_), saved_,
                              ctl_message::type_image(work), (flags & FINISHED) != 0, finish_, exit_code_,
                              error_message_);
  return m;
}
