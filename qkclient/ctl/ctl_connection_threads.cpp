// The two threads of a control connection: the send thread writes what the state's send queue
// holds and keeps the reply table; the receive thread delivers each message (a reply to the queue
// its sender waits on, anything else to the state's receive queue) and turns time-outs and a
// closed socket into notices. A thread waiting on a queue the connection feeds may read the socket
// itself meanwhile (socket_reader).
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <new>
#include <thread>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_connection.h"
#include "net/sockimpl.h"
#include "spawn/qkspawn.h"

namespace {

bool conn_thread_trace() { return ctl_tracing(0x1); }

ustring wid_text(const ctl_statep& state) { return state ? state->get_wid().image(true) : ustring(); }

ctl_messagep new_notice(int32_t type) {
  try {
    return ctl_messagep(new ctl_message(type));
  } catch (const std::bad_alloc&) {
    return ctl_messagep();
  }
}

// The span between two tick counts, never negative.
timespan span_since(int64_t then) {
  const int64_t now = static_cast<int64_t>(datetime::now_ticks());
  return now > then ? static_cast<timespan>(now - then) : 0;
}

// A request that could not be sent gets no reply from the peer: its requester is told at once, with
// an error reply under the request's id on the queue it waits on. The queue is not terminated: it
// may be shared (the state's send queue of the connection a forwarded request came on).
void tell_unsent(ctl_connection& c, const ctl_statep& state, const ustring& mid) {
  ctl_queuep waiting;
  if (!c.take_reply_queue(mid, waiting) || !waiting) return;
  ctl_messagep failed = new_notice(ctl_message::type::error);
  if (!failed) return;
  failed->set_mid(mid);
  failed->set_cid(state->get_cid());
  failed->set_pid(state->get_pid());
  failed->set_wid(state->get_wid());
  // The error number under both names the vocabulary reads it by.
  failed->set_int(ctl_message::attr::errno_attr, EXIT_CONNECT);
  failed->set_int(ctl_message::attr::errno_, EXIT_CONNECT);
  failed->set_attr(ctl_message::attr::errdesc, "the request could not be sent");
  failed->set_ack(false);
  const ctl_queue::retcode r = waiting->enqueue(failed, ctl_queuep());
  if (r != ctl_queue::enqueued_ret && conn_thread_trace())
    debug::printf("ctl_connection_send::body, unsent reply enqueue ret %d!?", static_cast<int>(r));
}

using steady_clock = std::chrono::steady_clock;

// Milliseconds to a time (-1: no limit), at least 1 while it is ahead; 0 once it has come.
int ms_until(steady_clock::time_point until) {
  if (until == steady_clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

}  // namespace

// ---- reading for a waiting thread ----

// The socket's one reader at a time holds role: the receive thread while it reads a frame and
// delivers it, or a thread waiting on a queue the connection feeds (ctl_queue's reader), which
// reads and delivers frames itself until one lands in its own queue. That spares the hand-off
// from the receive thread to the waiting thread. The receive thread waits for data without the
// role, so a thread that comes to wait meanwhile can take the socket; while such a thread reads,
// or gave the socket up a moment ago (a requester soon waits for its next reply), the receive
// thread stays out of the way, looking again every LINGER_MS, or, once a thread has held the
// socket LONG_HOLD_MS, waiting to be told of its release.
class ctl_connection::socket_reader : public ctl_queue::reader {
 public:
  static constexpr int64_t LINGER_MS = 2;
  static constexpr int64_t LONG_HOLD_MS = 50;

  explicit socket_reader(ctl_connection& conn)
      : conn_(conn),
        event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~socket_reader() override {
    if (event_ >= 0) ::close(event_);
    if (thread_event_ >= 0) ::close(thread_event_);
  }
  socket_reader(const socket_reader&) = delete;
  socket_reader& operator=(const socket_reader&) = delete;

  void read_for(ctl_queue& queue, steady_clock::time_point until) override {
    std::unique_lock<std::mutex> role_hold(role, std::try_to_lock);
    if (!role_hold.owns_lock() || !reading()) return;
    held_since_.store(std::max<int64_t>(1, ctl_steady_ms()));
    const bool left_buffered = read_while_empty(queue, until);
    // Frames read ahead but not taken are the receive thread's: a wait on the socket would not
    // see them. Nor would it see the peer's shutdown read here: the receive thread may have found
    // no data, let the role go and be waiting on a socket this thread then emptied, and it is the
    // one that ends the connection after a shutdown (a calling side closes its socket). The
    // connection is looked at only while the role is held: once it is let go, the receive thread
    // may end and the connection go.
    const bool tell_thread = left_buffered || conn_.shutdown_received_.is_set();
    role_hold.unlock();
    if (tell_thread) signal(thread_event_);
    released_.store(ctl_steady_ms());
    held_since_.store(0);
    // The receive thread waits for this release only after a long hold (see stay_out).
    if (waiting_release_.load()) {
      std::lock_guard<std::mutex> hold(lock_);
      cv_.notify_one();
    }
  }

  void wake() override { signal(event_); }

  bool reading() const override { return open_.load(std::memory_order_acquire); }

  // The receive thread's start and end: only while it runs do waiting threads read (without the
  // wake-up descriptor, never). Closing waits for a thread reading.
  void open() { open_.store(event_ >= 0 && thread_event_ >= 0, std::memory_order_release); }
  void close() {
    open_.store(false, std::memory_order_release);
    wake();
    std::lock_guard<std::mutex> role_hold(role);
  }

  // The receive thread: true when it stayed out of the way a while (a waiting thread reads, or did
  // a moment ago), at most until the given time; false when the socket is its own to watch.
  bool stay_out(steady_clock::time_point until) {
    const int64_t now = ctl_steady_ms();
    const int64_t since = held_since_.load();
    if (since == 0 && now - released_.load() >= LINGER_MS) return false;
    if (since != 0 && now - since >= LONG_HOLD_MS) {
      std::unique_lock<std::mutex> hold(lock_);
      waiting_release_.store(true);
      cv_.wait_until(hold, until, [this] { return held_since_.load() == 0; });
      waiting_release_.store(false);
    } else {
      std::this_thread::sleep_until(std::min(until, steady_clock::now() + std::chrono::milliseconds(LINGER_MS)));
    }
    return true;
  }

  // Bytes to read now (the socket layer holds some, or the socket is readable or closed); the
  // caller holds role.
  static bool has_data(sockimpl* impl) { return impl->buffered() || (impl->waitreadable_or(-1, 0) & 1) != 0; }

  // The receive thread's wait for data, without the role, until the time comes or a thread that
  // read leaves frames read ahead.
  void wait_for_data(sockimpl* impl, steady_clock::time_point until) {
    if (impl->waitreadable_or(thread_event_, ms_until(until)) & 2) drain(thread_event_);
  }

  // When a message last came, whoever read it (the receive time-out counts from there).
  steady_clock::time_point last_message() const {
    return steady_clock::time_point(steady_clock::duration(last_message_.load(std::memory_order_relaxed)));
  }
  void message_came() {
    last_message_.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  std::mutex role;
  // Receives in a row that yielded no message, whoever made them (guarded by role).
  uint32_t empty_receives = 0;

 private:
  static void signal(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    const ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter wakes as well
  }
  static void drain(int fd) {
    uint64_t count;
    const ssize_t n = ::read(fd, &count, sizeof count);
    (void)n;
  }

  // The loop of read_for, with the role held; true when frames read ahead are left.
  bool read_while_empty(ctl_queue& queue, steady_clock::time_point until) {
    ctl_connection& c = conn_;
    const tcpsockp sock = c.socket();
    sockimpl* impl = sock ? sock->getimpl() : nullptr;
    while (impl && reading() && !queue.ready()) {
      if (sock->isclosed() || c.shutdown_received_.is_set() || runstage::stage() >= RSTAGE_FINAL) break;
      if (!impl->buffered()) {
        const int wait_ms = ms_until(until);
        if (wait_ms == 0) break;
        const int ready = impl->waitreadable_or(event_, wait_ms);
        if (ready & 2) drain(event_);
        if (!(ready & 1)) continue;
      }
      const int32_t timeout = c.recv_timeout_s_.load();
      ctl_messagep mess;
      try {
        mess = c.lowrecv_checksize(sock, timeout);
      } catch (const tcpsock::timeout&) {
        c.recv_timed_out(timeout);
        break;
      }
      // What yields no message counts towards the receive thread's pause, which is its to make.
      if (!mess) {
        ++empty_receives;
        break;
      }
      empty_receives = 0;
      if (c.deliver(mess)) break;
    }
    return impl && impl->buffered();
  }

  ctl_connection& conn_;
  // Wakes the thread in read_for (ctl_queue's wake), and the receive thread in wait_for_data.
  const int event_;
  const int thread_event_;
  std::atomic<bool> open_{false};
  // When the socket's present holder (a waiting thread) took it; 0: none holds it.
  std::atomic<int64_t> held_since_{0};
  std::atomic<int64_t> released_{0};
  std::atomic<bool> waiting_release_{false};
  std::atomic<steady_clock::rep> last_message_{steady_clock::now().time_since_epoch().count()};
  std::mutex lock_;
  std::condition_variable cv_;
};

std::shared_ptr<ctl_connection::socket_reader> ctl_connection::make_reader(ctl_connection& conn) {
  return std::make_shared<socket_reader>(conn);
}

// ---- sending ----

// The send queue's writer while the send thread runs: a small message enqueued while the thread is
// idle goes out from the enqueuing thread, as the thread would have sent it. The send thread
// detaches it before it ends, which waits for a write under way.
class ctl_connection::direct_writer : public ctl_queue::writer {
 public:
  explicit direct_writer(ctl_connection& conn) : conn_(conn) {}
  bool write_now(ctl_messagep& message, ctl_queuep& reply) override {
    ctl_connection& c = conn_;
    // Whatever the send thread must see first (a shutdown, which ends its loop) or send in
    // pieces goes through it.
    if (!message || message->get_type() == ctl_message::type::shutdown_connection ||
        message->text_size() > DIRECT_SEND_MAX)
      return false;
    if (runstage::stage() >= RSTAGE_FINAL || c.shutdown_sent_.is_set() || c.terminating()) return false;
    const tcpsockp sock = c.socket();
    if (!sock || sock->isclosed()) return false;
    const ctl_messagep mess = std::move(message);
    c.send_one(sock, mess, std::move(reply));
    return true;
  }

 private:
  ctl_connection& conn_;
};

void ctl_connection::send_one(const tcpsockp& sock, const ctl_messagep& mess, ctl_queuep reply) {
  const ustring mid = mess->get_mid();
  if (ctl_message::is_empty_mid(mid)) {
    output::msg(output::MSG_ERROR, "<6660>INTERNAL: CTL send has empty MID");
    last_send_ = static_cast<int64_t>(datetime::now_ticks());
    sends_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool reply_expected = false;
  if (reply) {
    if (mess->get_ack()) {
      if (conn_thread_trace())
        debug::printf("ctl_connection_send::body reply_pending.enter(%s, %p)", mid.c_str(),
                      static_cast<void*>(reply.get()));
      // The requester may read the reply itself while it waits.
      if (reader_) reply->attach_reader(reader_);
      reply_pending_.set(mid, reply);
      reply_expected = true;
    } else {
      if (conn_thread_trace())
        debug::printf("ctl_connection_send::body NO reply :( (%s, %p)", mid.c_str(), static_cast<void*>(reply.get()));
      reply.clear();
    }
  }
  if (lowsend(sock, mess, version(), !shutdown_sent_.is_set())) {
    if (mess->get_type() == ctl_message::type::shutdown_connection) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body() got shutdown_connection message");
      shutdown_sent_.set();
    }
  } else {
    if (conn_thread_trace()) {
      ustring image;
      mess->log_image(image, "\n");
      debug::printf("Unable to send message \"%s\"", image.c_str());
    }
    if (reply_expected) tell_unsent(*this, statep_, mid);
  }
  last_send_ = static_cast<int64_t>(datetime::now_ticks());
  sends_.fetch_add(1, std::memory_order_relaxed);
}

// ---- send thread ----

ctl_connection::ctl_connection_send::ctl_connection_send(ctl_connection& conn)
    : threadbase(ustring("ctl_conn_send-") + wid_text(conn.statep_)), conn_(conn) {}

ctl_connection::ctl_connection_send::~ctl_connection_send() {
  if (conn_thread_trace()) debug::printf("ctl_connection_send::~ctl_connection_send");
  join();
  // The loop ended by now, and with it every use of the socket by this thread.
  tcpsockp s = conn_.socket();
  if (s && !s->isclosed()) {
    if (conn_thread_trace()) debug::printf("ctl_connection_send::~ctl_connection_send closing socket");
    s->close();
  }
  if (conn_thread_trace()) debug::printf("ctl_connection_send::~ctl_connection_send done");
}

void ctl_connection::ctl_connection_send::body() {
  if (conn_thread_trace()) debug::printf("ctl_connection_send::body");
  QK_ASSERT(!conn_.statep_.isnull(), "ctl_connection.cpp");
  initialised.set();
  tcpsockp s = conn_.socket();
  if (!conn_.statep_ || !s || s->isclosed()) return;
  const ctl_queuep queue = conn_.statep_->send_queue();
  auto writer = std::make_shared<direct_writer>(conn_);
  if (queue) queue->attach_writer(writer);
  const int32_t ret = do_loop();
  // No direct write is under way or starts after this.
  if (queue) queue->detach_writer(writer.get());
  if (conn_thread_trace()) debug::printf("ctl_connection_send::body exiting, do_loop ret %d", ret);
}

int32_t ctl_connection::ctl_connection_send::do_loop() {
  ctl_connection& c = conn_;
  const tcpsockp sock = c.socket();
  const ctl_statep state = c.statep_;
  for (;;) {
    // An ending run (the run stage final) stops the traffic but not this thread: lowsend then
    // sends only the run's last words (ctl_message::last_word), which come after the work's own
    // end, and refuses the rest as failed sends. The thread ends on a sent shutdown, a closed
    // socket, a terminated queue or a terminating connection.
    if (c.shutdown_sent_.is_set()) break;
    // Nothing can go out on a closed socket, and a terminating connection ends once its queue
    // is drained; neither waits in the dequeue first.
    if (!sock || sock->isclosed()) break;
    if (c.terminating() && (!state->send_queue() || state->send_queue()->count() == 0)) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body dequeue timeout - terminating");
      break;
    }
    const int32_t send_timeout = c.send_timeout_s_.load();
    const uint32_t wait_s = static_cast<uint32_t>(send_timeout > 0 ? send_timeout : DEFAULT_SEND_WAIT_S);
    ctl_messagep mess;
    ctl_queuep reply;
    ctl_queue::retcode ret = ctl_queue::null_ret;
    // Held from taking the message until it is written: no direct write passes it.
    std::unique_lock<std::mutex> write_hold;
    const uint64_t sends_before = c.sends_.load(std::memory_order_relaxed);
    if (const ctl_queuep& queue = state->send_queue())
      ret = queue->dequeue_to_write(mess, reply, wait_s, write_hold);
    else if (ctl_tracing(0x4))
      debug::printf("ctl_state::deq_send() null send_queue!");
    if (conn_thread_trace())
      debug::printf("ctl_connection::body after dequeue %s conn:%p timeoutsecs:%d", ctl_queue::retcode_image(ret),
                    static_cast<void*>(&c), static_cast<int>(wait_s));
    // Messages written directly meanwhile were sends: no time-out then; nor in an ending run,
    // which sends nothing but its last words.
    if (send_timeout > 0 && ret == ctl_queue::timeout_ret && c.sends_.load(std::memory_order_relaxed) == sends_before &&
        runstage::stage() < RSTAGE_FINAL) {
      ctl_messagep notice = new_notice(ctl_message::type::send_timeout_notify);
      if (notice) {
        notice->stamp_duration(datetime::now(), span_since(c.last_send_.load()));
        ctl_queue::retcode r = state->enq_recv(notice, ctl_queuep());
        if (r != ctl_queue::enqueued_ret && conn_thread_trace())
          debug::printf("ctl_connection_send::do_loop, send timeout notify enqueue ret %d!?", static_cast<int>(r));
      }
    }
    if (!sock) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body, null socket");
      break;
    }
    if (sock->isclosed()) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body, socket closed");
      break;
    }
    if (ret == ctl_queue::terminated_ret) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body queue terminated, exiting loop");
      break;
    }
    if (ret == ctl_queue::timeout_ret) {
      if (c.terminating()) {
        if (conn_thread_trace()) debug::printf("ctl_connection_send::body dequeue timeout - terminating");
        break;
      }
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body dequeue timeout - re-dequeue");
      continue;
    }
    if (ret == ctl_queue::null_ret) {
      if (conn_thread_trace()) debug::printf("ctl_connection_send::body null send queue?");
      break;
    }
    if (!mess) {
      if (conn_thread_trace()) debug::printf("Null/empty message received on non-terminated queue");
      continue;
    }
    c.send_one(sock, mess, std::move(reply));
  }
  if (conn_thread_trace())
    debug::printf("ctl_connection_send::do_loop ending loop, shutdown sent?%d %s", c.shutdown_sent_.is_set() ? 1 : 0,
                  runstage::stage_name(runstage::stage()).c_str());
  return 0;
}

// ---- receive thread ----

ctl_connection::ctl_connection_recv::ctl_connection_recv(ctl_connection& conn)
    : threadbase(conn.statep_ ? ustring("ctl_conn_recv-") + wid_text(conn.statep_)
                              : ustring("ctl_connection_recv - no state")),
      conn_(conn) {}

ctl_connection::ctl_connection_recv::~ctl_connection_recv() {
  join();
  if (conn_thread_trace()) debug::printf("ctl_connection_recv::~ctl_connection_recv done");
}

void ctl_connection::ctl_connection_recv::notify(ctl_messagep notice, const char* failure_trace) {
  if (!notice) return;
  ctl_queue::retcode r = conn_.statep_->enq_recv(std::move(notice), ctl_queuep());
  if (r != ctl_queue::enqueued_ret && conn_thread_trace()) debug::printf(failure_trace, static_cast<int>(r));
}

ctl_messagep ctl_connection::ctl_connection_recv::recv_one(const tcpsockp& sock, int32_t timeout) {
  ctl_messagep mess = conn_.lowrecv_checksize(sock, timeout);
  uint32_t& empty_receives = conn_.reader_->empty_receives;
  if (mess) {
    empty_receives = 0;
    return mess;
  }
  if (++empty_receives > BACKOFF_AFTER) {
    // A peer that keeps sending what yields no message does not spin this thread.
    output::msg(output::MSG_WARNING, "<7405>Delaying receive CTL message for %d ms", static_cast<int>(BACKOFF_MS));
    conn_.wake_.wait(static_cast<uint32_t>(std::max<int64_t>(1, qk_scaled_ms(BACKOFF_MS))));
    output::msg(output::MSG_WARNING, "<7406>Receive CTL message delay finished");
  }
  return ctl_messagep();
}

void ctl_connection::recv_timed_out(int32_t timeout) {
  output::msg(output::MSG_WARNING, "<6665>TCP receive timeout in CTL (seconds %d)", timeout);
  if (timeout == 0 || !statep_) return;
  ctl_messagep notice = new_notice(ctl_message::type::recv_timeout_notify);
  if (!notice) return;
  notice->stamp_duration(datetime::now(), span_since(last_recv_.load()));
  ctl_queue::retcode r = statep_->enq_recv(notice, ctl_queuep());
  if (r != ctl_queue::enqueued_ret && conn_thread_trace())
    debug::printf("ctl_connection_recv::body, recv timeout notify enqueue ret %d!?", static_cast<int>(r));
}

bool ctl_connection::deliver(const ctl_messagep& mess) {
  if (!mess->element()->is_valid()) {
    ustring image;
    mess->log_image(image, "\n");
    output::msg(output::MSG_WARNING, "<6663>INTERNAL: Invalid CTL message in send %s (sent by %s; dropped)",
                image.c_str(), sender_image().c_str());
    return false;
  }
  const ustring mid = mess->get_mid();
  if (ctl_message::is_empty_mid(mid)) {
    output::msg(output::MSG_WARNING, "<6664>INTERNAL: CTL received empty MID (sent by %s; dropped)",
                sender_image().c_str());
  } else {
    if (conn_thread_trace()) debug::printf("ctl_connection_recv::body rec messsage midimage:%s", mid.c_str());
    ctl_queuep waiting;
    if (reply_pending_.take(mid, waiting) && waiting) {
      if (conn_thread_trace()) debug::printf("ctl_connection_recv::body, mid enqueue - q:%d", waiting->count());
      ctl_queue::retcode r = waiting->enqueue(mess, ctl_queuep());
      if (r != ctl_queue::enqueued_ret && conn_thread_trace())
        debug::printf("ctl_connection_recv::body, enqueue ret %d", static_cast<int>(r));
    } else {
      if (conn_thread_trace()) debug::printf("ctl_connection_recv::body, default enqueue");
      ctl_queue::retcode r = statep_->enq_recv(mess, ctl_queuep());
      if (r != ctl_queue::enqueued_ret && conn_thread_trace())
        debug::printf("ctl_connection_recv::body, default enqueue ret %d", static_cast<int>(r));
    }
  }
  last_recv_ = static_cast<int64_t>(datetime::now_ticks());
  if (reader_) reader_->message_came();
  if (mess->get_type() != ctl_message::type::shutdown_connection) return false;
  if (conn_thread_trace()) debug::printf("ctl_connection_recv::body got shutdown_connection so exiting");
  shutdown_received_.set();
  return true;
}

void ctl_connection::ctl_connection_recv::body() {
  ctl_connection& c = conn_;
  if (conn_thread_trace()) debug::printf("ctl_connection_recv::body");
  if (!c.statep_) {
    if (!runstage::is_cancel_code(runstage::exit_code())) {
      output::msg(output::MSG_ERROR, "<6662>INTERNAL: CTL connection with no state");
      if (debug::tracing()) debug::printf("ctl_connection::ctl_connection_recv::ctl_connection_recv - no statep");
    }
    initialised.set();
    return;
  }
  initialised.set();
  // A receive thread hands replies on, to other connections' send queues too: writing one itself
  // could leave two connections each waiting for the other's reader.
  ctl_queue::never_write_directly_on_this_thread();
  const tcpsockp sock = c.socket();
  sockimpl* const impl = sock ? sock->getimpl() : nullptr;
  socket_reader& reader = *c.reader_;
  const ctl_queuep default_queue = c.statep_->recv_queue();
  reader.open();
  if (default_queue) default_queue->attach_reader(c.reader_);
  // The receive time-out counts from the last message, whoever read it, or the last notice.
  steady_clock::time_point quiet_since = steady_clock::now();
  for (;;) {
    if (runstage::stage() >= RSTAGE_FINAL) break;
    if (!sock || !impl) {
      if (conn_thread_trace()) debug::printf("ctl_connection_recv::body, null socket");
      break;
    }
    if (sock->isclosed()) {
      if (conn_thread_trace()) debug::printf("ctl_connection_recv::body, socket closed");
      if (c.notify_.load()) {
        ctl_messagep notice = new_notice(ctl_message::type::disconnect_notify);
        if (notice) notice->stamp_conn(datetime::now(), c.key());
        notify(notice, "ctl_connection_recv::body, disconnect notify enqueue ret %d!?");
      }
      break;
    }
    // A waiting thread read the peer's shutdown.
    if (c.shutdown_received_.is_set()) break;
    const int32_t timeout = c.recv_timeout_s_.load();
    quiet_since = std::max(quiet_since, reader.last_message());
    const steady_clock::time_point until =
        timeout > 0 ? quiet_since + std::chrono::seconds(timeout) : steady_clock::time_point::max();
    if (timeout > 0 && steady_clock::now() >= until) {
      c.recv_timed_out(timeout);
      quiet_since = steady_clock::now();
      continue;
    }
    if (reader.stay_out(until)) continue;
    std::unique_lock<std::mutex> role(reader.role, std::try_to_lock);
    if (!role.owns_lock()) continue;
    if (!socket_reader::has_data(impl)) {
      // Waits without the role, so a thread that comes to wait for a message can take the socket.
      role.unlock();
      reader.wait_for_data(impl, until);
      continue;
    }
    ctl_messagep mess;
    try {
      mess = recv_one(sock, timeout);
    } catch (const tcpsock::timeout&) {
      c.recv_timed_out(timeout);
      quiet_since = steady_clock::now();
      continue;
    }
    if (!mess) {
      if (conn_thread_trace()) debug::printf("ctl_connection_recv::body, null message");
      continue;
    }
    if (c.deliver(mess)) break;
  }
  // No waiting thread reads from here on.
  reader.close();
  if (default_queue) default_queue->detach_reader(&reader);
  if (conn_thread_trace())
    debug::printf("ctl_connection_recv::body shutdown check %d, %d", c.is_server_ ? 1 : 0,
                  c.shutdown_received_.is_set() ? 1 : 0);
  if (!c.is_server_ && c.shutdown_received_.is_set() && sock) {
    if (conn_thread_trace()) debug::printf("ctl_connection_recv::body closing socket from shutdown_connection message");
    sock->close();
  }
  // A send thread waiting in its dequeue learns of a closed socket only when it looks again.
  if (sock && sock->isclosed() && c.statep_->send_queue())
    c.statep_->send_queue()->enqueue(ctl_messagep(), ctl_queuep());
  if (conn_thread_trace()) debug::printf("ctl_connection_recv::body thread exiting");
}
