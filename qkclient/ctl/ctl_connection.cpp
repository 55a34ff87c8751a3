// ctl_connection: construction, connecting, the greeting on both sides, the version choice, the
// start of the two threads, wait, terminate and destruction. The frame operations are in
// ctl_connection_frame.cpp, the thread loops in ctl_connection_threads.cpp.
#include "ctl/ctl_connection.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_message_header.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "platform/buildinfo.h"
#include "spawn/qkspawn.h"
#include "text/format.h"

// Brings a control connection up and takes it down again. A client connects, sends a greeting, may
// be redirected once to another port, and starts its receive thread, then its send thread; a
// server reads the greeting, finds the state it belongs to, answers, and starts the two in the
// opposite order. handshake() drives both sides after construction, and terminate() and wait() end
// the connection. The lock threads_lock_ guards the thread pointers and the state, sock_lock_ the
// socket, and terminating_lock_ the flag that stops the connect loop.
std::atomic<int32_t> ctl_connection::connect_attempts{1};

namespace {

// Lines behind this need bit 0x1 of the trace word as well; lines that test debug::tracing() alone
// appear without that bit.
bool conn_trace() { return ctl_tracing(0x1); }

}  // namespace

int64_t ctl_connection::now_ticks() { return static_cast<int64_t>(datetime::now_ticks()); }

// The client side knows its state from the start but has no socket until handshake() connects, so
// socket() returns null up to then.
ctl_connection::ctl_connection(ctl_table* owner, ctl_statep state, const ipaddr& peer)
    : owner_(owner), is_server_(false), statep_(std::move(state)), peer_(peer) {
  last_send_ = last_recv_ = now_ticks();
  reader_ = make_reader(*this);
  if (conn_trace()) debug::printf("ctl_connection::ctl_connection client state:%p", static_cast<void*>(statep_.get()));
}

// The server side is the reverse of the client: the accepted socket is there at once, while the
// state stays null until startup_server() has read the greeting that names it.
ctl_connection::ctl_connection(ctl_table* owner, const ipaddr& peer, tcpsockp sock)
    : owner_(owner), is_server_(true), peer_(peer), sockp_(std::move(sock)) {
  last_send_ = last_recv_ = now_ticks();
  reader_ = make_reader(*this);
  if (conn_trace()) debug::printf("ctl_connection::ctl_connection server");
}

ctl_connection::~ctl_connection() {
  if (conn_trace())
    debug::printf("ctl_connection::~ctl_connection %s", runstage::stage_name(runstage::stage()).c_str());
  // The threads hold a reference to this object, so they must have ended before its members go.
  // Pending reply queues are left as they are, because the second argument is false.
  terminate(true, false);
  delete_threads();
  if (conn_trace()) debug::printf("ctl_connection::~ctl_connection done");
}

void ctl_connection::delete_threads() {
  std::shared_ptr<ctl_connection_send> send;
  std::shared_ptr<ctl_connection_recv> recv;
  {
    // The pointers are moved out under the lock and released after it. Joining while holding
    // threads_lock_ would deadlock with a thread that calls get_state() or send_thread() on its
    // way out.
    std::lock_guard<std::mutex> hold(threads_lock_);
    send.swap(sendt_);
    recv.swap(recvt_);
  }
  // Each joins as it goes: the send thread first.
  send.reset();
  recv.reset();
}

// The caller gets its own shared pointer, so the thread object stays alive while it is used even
// if delete_threads() runs meanwhile. The caller's copy may then be the last one, and releasing it
// joins the thread.
std::shared_ptr<ctl_connection::ctl_connection_send> ctl_connection::send_thread() const {
  std::lock_guard<std::mutex> hold(threads_lock_);
  return sendt_;
}

std::shared_ptr<ctl_connection::ctl_connection_recv> ctl_connection::recv_thread() const {
  std::lock_guard<std::mutex> hold(threads_lock_);
  return recvt_;
}

tcpsockp ctl_connection::socket() const {
  std::lock_guard<std::mutex> hold(sock_lock_);
  return sockp_;
}

void ctl_connection::set_socket(tcpsockp sock) {
  // terminate sets its flag before it reads the socket: either it reads this socket and closes
  // it, or the flag is seen here and the socket closed at once.
  std::lock_guard<std::mutex> hold(sock_lock_);
  sockp_ = std::move(sock);
  if (terminating() && sockp_ && !sockp_->isclosed()) sockp_->close();
}

// Needs a socket, open or closed: before one is set, the result is an empty string and a warning.
// startup_server() puts this key into the connect notice.
ustring ctl_connection::key() const {
  tcpsockp s = socket();
  if (!s) {
    output::msg(output::MSG_WARNING, "<6657>Internal: CTL key called on object which does not have a connection!");
    return ustring();
  }
  return s->address().image(true);
}

// Belongs before handshake(). A call made once a thread exists is traced as late, yet its values
// are stored all the same. startup_server() may also turn notify_ on by itself, but never off.
void ctl_connection::enable_notify(bool notify, int32_t recv_timeout_s, int32_t send_timeout_s) {
  if ((send_thread() || recv_thread()) && conn_trace()) debug::printf("ctl_connection::enable_notify called late");
  notify_ = notify;
  recv_timeout_s_ = recv_timeout_s;
  send_timeout_s_ = send_timeout_s;
}

ustring ctl_connection::sender_image() const {
  ustring image = ustring("the peer at ") + peer_.image();
  // On a server before the greeting there is no state yet, so the image is the address alone.
  if (const ctl_statep state = get_state()) {
    const ustring wid = state->get_wid().image(true);
    if (!wid.isempty()) image += ustring(" (work order ") + wid + ")";
  }
  return image;
}

ctl_statep ctl_connection::get_state() const {
  std::lock_guard<std::mutex> hold(threads_lock_);
  return statep_;
}

// Gives false, and so plain TCP for the first connect, whenever the owner, its supervisor or the
// options are absent.
bool ctl_connection::get_ssl_flag() const {
  bool flag = false;
  if (owner_) {
    ctl_supp sup = owner_->get_sup();
    if (sup && sup->options()) flag = sup->options()->ctlusessl;
  }
  if (conn_trace()) debug::printf("ctl_connection::get_ssl_flag ctlusessl:%d", flag ? 1 : 0);
  return flag;
}

bool ctl_connection::terminating() const {
  std::lock_guard<std::mutex> hold(terminating_lock_);
  return terminating_ != 0;
}

// ---- connecting ----

tcpsockp ctl_connection::connect(const ipaddr& peer, bool use_ssl, const ustring& interface_text) {
  const tsocktype kind = use_ssl ? tsocktype::ssl : tsocktype::tcp;
  if (conn_trace())
    debug::printf("ctl_connection::connect to ip='%s', use_ssl:%d", peer.image().c_str(), use_ssl ? 1 : 0);
  // The limit is read once, so changing it does not affect a loop under way. The initial value 1
  // means a single try without a pause; 0 or less means no limit.
  const int32_t attempts = connect_attempts.load();
  const uint32_t pause_ms = ctl_scaled_ms(CONNECT_PAUSE_MS);
  if (debug::tracing())
    debug::printf(
        "ctl_connection::connect attempting to connect to '%s' (socktype='%s') a maximum of %d time(s), with %d "
        "second(s) between attempts",
        peer.image().c_str(), use_ssl ? "ssl" : "tcp", attempts, static_cast<int>(pause_ms / 1000));
  // Leaving the running stage or calling terminate() ends the retries as well, and the result is
  // then null, just as when the attempts run out.
  for (int32_t attempt = 1; runstage::stage() == RSTAGE_RUNNING && !terminating(); ++attempt) {
    if (attempt > 1 && debug::tracing()) debug::printf("ctl_connection::connect attempt %d", attempt);
    tcpsockp s = tcpsock::createrawclientp(kind, peer, SOCKET_BUFFERS);
    if (s) {
      // A positive flag word 9 replaces the socket's own connect timeout; 0 or less leaves that
      // timeout alone.
      if (xflag[9] > 0) s->conntimeout = static_cast<double>(xflag[9]);
      if (use_ssl) {
        // The peer proves itself against the product CA, and so do we.
        s->tls.load_chain = true;
        s->tls.load_certificate = true;
        s->tls.verify = true;
      }
      if (s->open(interface_text)) {
        if (attempt > 1 && debug::tracing())
          debug::printf("ctl_connection::connect successfully connected to '%s' in %d attempts.", peer.image().c_str(),
                        attempt);
        return s;
      }
      // Each attempt uses a fresh socket, so the failed one is closed before the pause.
      s->close();
    }
    // Tested before the pause, so the last failure returns at once: with a limit of 3 there are
    // tries 1, 2 and 3, and pauses only after 1 and 2.
    if (attempts > 0 && attempt >= attempts) break;
    if (debug::tracing())
      debug::printf("ctl_connection::connect cannot connect (channel=%p), sleeping %d seconds.",
                    static_cast<void*>(this), static_cast<int>(pause_ms / 1000));
    // Where the cancel event exists, setting it cuts the pause short and the loop condition is
    // looked at again; otherwise the whole pause is slept.
    if (cancel_event_made())
      cancel_event().wait(pause_ms);
    else
      thread_sleep(pause_ms);
  }
  return tcpsockp();
}

// ---- the greeting ----

void ctl_connection::set_version(int32_t peer_version) {
  // The connection takes the peer's version, capped at the newest known here. If the newest were
  // 3, a peer's 5 would give 3, a 1 would give 1, and a 0 or negative number would leave the
  // current version unchanged.
  if (peer_version <= 0) return;
  if (peer_version > ctl_message_header::version_newest) {
    if (debug::tracing())
      debug::printf("received version %d greater than known highest version %d, using known highest", peer_version,
                    ctl_message_header::version_newest);
    peer_version = ctl_message_header::version_newest;
  }
  const int32_t current = version();
  if (peer_version != current) {
    output::msg(output::MSG_INFO, "<10684>Setting ctl message version to %d (from %d)", peer_version, current);
    version_ = peer_version;
  }
}

bool ctl_connection::startup_client(tcpsockp& sock, const ustring& key, ctl_messagep greeting, int32_t version,
                                    bool use_ssl, const ustring& interface_text) {
  // The false at the end says that no redirect has been followed yet, which leaves room for one.
  return startup_client_once(sock, key, std::move(greeting), version, use_ssl, interface_text, false);
}

// Connects, greets, checks the answer and starts the receive thread; handshake() starts the send
// thread once this returns true. The socket is handed back through the reference, and after a
// redirect it is the second one.
bool ctl_connection::startup_client_once(tcpsockp& sock, const ustring& key, ctl_messagep greeting, int32_t version,
                                         bool use_ssl, const ustring& interface_text, bool redirected) {
  if (debug::tracing())
    debug::printf("ctl_connection::startup_client client state:%p", static_cast<void*>(statep_.get()));
  if (!statep_) {
    if (conn_trace()) debug::printf("ctl_connection::startup_client statep not set!?");
    return false;
  }
  sock = connect(peer_, use_ssl, interface_text);
  if (!sock || sock->isclosed()) {
    // A peer marked optional may be absent, so failing to reach it is only a warning.
    output::msg(peer_optional_ ? output::MSG_WARNING : output::MSG_ERROR, "<6658>Unable to connect to %s for CTL messages",
                peer_.image().c_str());
    return false;
  }
  // Stored before the greeting goes out, so that terminate() on another thread can find the socket
  // and close it while the answer is awaited.
  set_socket(sock);
  // The caller's greeting is kept apart from the one built here: after a redirect the original
  // argument is passed on, and a null one makes the second round build a new greeting.
  ctl_messagep hello = greeting;
  if (!hello) {
    try {
      hello = ctl_messagep(new ctl_message(ctl_message::type::greeting));
      hello->set_req_greeting(statep_->get_pid(), statep_->get_wid(), buildinfo_version_text(),
                              static_cast<uint32_t>(getpid()), key);
    } catch (const std::bad_alloc&) {
      hello.clear();
    }
  }
  if (!hello) {
    if (conn_trace()) debug::printf("ctl_connection::startup_client greeting message null!");
    return false;
  }
  // A version given by the caller counts only if it is above 0; otherwise the connection's current
  // one is used.
  if (!lowsend(sock, hello, version > 0 ? version : this->version(), true)) return false;

  // An answer enciphered under another key is told from one that never came.
  ctl_messagep reply;
  bool foreign_key = false;
  try {
    // The wait is scaled but the warning names the unscaled seconds: with a time scale of 100, a
    // wait of 300 s lasts 3 s and is still reported as 300.
    reply = lowrecv(sock, ctl_scaled_s(GREETING_WAIT_S), 0, &foreign_key);
  } catch (const tcpsock::timeout&) {
    sock->close();
    output::msg(output::MSG_WARNING, "<6659>TCP timeout on greeting CTL ACK receive (seconds %d)", GREETING_WAIT_S);
    return false;
  }
  if (!reply) {
    if (foreign_key) {
      output::msg(output::MSG_ERROR,
                  "<6658>Unable to connect to %s for CTL messages: the agent's answer to the greeting does not "
                  "decipher under this program's control-channel key: the two read different key files",
                  peer_.image().c_str());
      // The agent is told why, in plain text, which it reads whatever key it holds; the cause is
      // no secret.
      const ctl_messagep refusal(new ctl_message(ctl_message::type::greeting));
      refusal->set_int(ctl_message::attr::errno_attr, GREETING_REFUSED);
      refusal->set_attr(ctl_message::attr::errdesc,
                        ustring("the answer to the greeting does not decipher under the plug-in's control-channel "
                                "key: the two read different key files"));
      // Sent as version 1 because versions 2 and 3 encipher with the very key the two sides do not
      // share. The result is ignored, since the start has failed either way.
      lowsend(sock, refusal, 1, false);
    } else {
      output::msg(output::MSG_ERROR, "<6658>Unable to connect to %s for CTL messages: the greeting got no answer",
                  peer_.image().c_str());
    }
    return false;
  }
  if (!reply->element()->is_valid() || reply->get_type() != ctl_message::type::greeting) return false;
  // Checked before the port and version are read: only an error number that is present and not 0
  // counts as a refusal.
  if (reply->has_attr(ctl_message::attr::errno_attr) && reply->get_int(ctl_message::attr::errno_attr) != 0) {
    // The agent's refusal, in plain text: it says why.
    output::msg(output::MSG_ERROR, "<6658>Unable to connect to %s for CTL messages: the agent refused the greeting: %s",
                peer_.image().c_str(), reply->get_attr(ctl_message::attr::errdesc).c_str());
    return false;
  }
  int32_t msgverres = 0, ctlport = 0;
  reply->get_res_greeting(msgverres, ctlport);
  if (conn_trace())
    debug::printf("ctl_connection::startup_client ctlport:%d connect_to:%d", ctlport, static_cast<int>(peer_.port_));

  // A port of 0, or the one already in use, means stay on this socket. Connected to port 5000, an
  // answer of 5001 closes this socket and connects again to 5001.
  if (ctlport > 0 && ctlport != peer_.port_) {
    sock->close();
    // The range is tested before the cast to 16 bits below, which would turn 70000 into 4464 and
    // lead to the wrong port.
    if (redirected || ctlport > 0xFFFF) {
      // One redirect is the protocol; a peer that keeps sending us elsewhere is not followed.
      output::msg(output::MSG_ERROR, "<6658>Unable to connect to %s for CTL messages: redirected again, to port %d",
                  peer_.image().c_str(), ctlport);
      return false;
    }
    peer_.port_ = static_cast<uint16_t>(ctlport);
    if (conn_trace())
      debug::printf("ctl_connection::startup_client calling startup_client again with a different IPADDR/PORT(%s)",
                    peer_.image().c_str());
    // The second round uses TLS whatever use_ssl was, because a redirecting server drops a plain
    // connection after answering. The interface text is not carried over, and the true at the end
    // makes another redirect an error.
    return startup_client_once(sock, key, greeting, version, true, ustring(), true);
  }
  // The version is settled before the receive thread starts, so that no frame is handled under the
  // old one.
  set_version(msgverres);
  set_mess_maxsize(0);
  if (!startup_recv(sock)) {
    if (conn_trace()) debug::printf("ctl_connection::startup_client recvt did not successfully initialize!");
    return false;
  }
  return true;
}

// Reads or takes over the greeting, finds the state, answers, then starts the send thread and
// announces the connection. The receive thread is left to handshake(), which starts it only when
// this returns true.
bool ctl_connection::startup_server(tcpsockp sock, ctl_messagep greeting, int32_t redirect_port) {
  if (!sock || sock->isclosed()) return false;
  ctl_messagep hello = greeting;
  if (!hello) {
    try {
      hello = lowrecv(sock, ctl_scaled_s(GREETING_WAIT_S), 0);
    } catch (const tcpsock::timeout&) {
      output::msg(output::MSG_WARNING, "<6661>TCP timeout on greeting CTL receive (seconds %d)", GREETING_WAIT_S);
    }
  }
  // A timeout above leaves the greeting null, so it ends here together with unreadable frames and
  // messages of another type.
  if (!hello || !hello->element()->is_valid() || hello->get_type() != ctl_message::type::greeting) return false;

  pidtype pid;
  widtype wid;
  ustring peer_build, mankey;
  int32_t processid = 0, peer_version = 0, peer_maxsize = 0;
  hello->get_req_greeting(pid, wid, peer_build, processid, mankey, peer_version, peer_maxsize);
  if (conn_trace())
    debug::printf("ctl_connection::startup_server pid:%s wid:%s mankey:%s peer message version:%d", pid.image().c_str(),
                  wid.image(true).c_str(), mankey.c_str(), peer_version);

  ctl_statep state;
  // A console peer has no manager to look up, so it gets a new state whose receive queue is the
  // supervisor's. Other peers must name a manager the owner knows; without an owner they are
  // turned away.
  if (ctl_is_console_peer(pid)) {
    if (conn_trace()) debug::printf("ctl_connection::startup_server found SCC plugin");
    ctl_queuep sup_recv = owner_ ? owner_->get_sup_recvq() : ctl_queuep();
    // Number, name and process id, as in 101-scc-4242, keep two consoles running at the same time
    // apart.
    const ustring name = format_string_std("%d-%s-%d", pid.number, pid.get_name().c_str(), processid);
    try {
      state = ctl_statep(new ctl_state(id_record(), pid, wid, name, ctl_queuep(), sup_recv));
    } catch (const std::bad_alloc&) {
      state.clear();
    }
    if (state) notify_ = true;
  } else if (owner_) {
    // The key is the one the client was given in handshake() and put into its greeting.
    state = owner_->lookup_manager_statep(mankey);
    if (state && (state->get_flags() & ctl_state::NOTIFY)) notify_ = true;
  }
  // No answer is sent in this case, so the client learns of it only by getting no greeting back.
  if (!state) {
    if (conn_trace())
      debug::printf("ctl_connection::startup_server(%s) can't find/allocate statep for '%s'", sock->describe().c_str(),
                    mankey.c_str());
    return false;
  }
  // Must come before the answer is built, because the answer carries the agreed version, not the
  // one the peer asked for.
  set_version(peer_version);
  // The received greeting is turned into the answer and reused, so its request fields have to be
  // read before this point.
  hello->set_res_greeting(version(), redirect_port);
  // The answer's frame, its cipher's padding included: no peer's maximum goes below it.
  greeting_size_ = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, hello->text_size() + 6 + 16));
  if (!lowsend(sock, hello, version(), true)) return false;
  if (conn_trace())
    debug::printf("ctl_connection::startup_server ctlport:%d is_ssl:%d", redirect_port, sock->isssl() ? 1 : 0);
  // The answer with the port has already gone out, so returning false only keeps the threads from
  // starting on this plain socket. Over TLS the start goes on.
  if (redirect_port > 0 && !sock->isssl()) return false;  // the peer comes back over TLS

  // The limits are in place before the send thread takes its first message.
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    statep_ = state;
  }
  set_mess_maxsize(peer_maxsize);
  const bool started = startup_send(state, sock);
  // The notice is queued only once the send thread is ready, so whoever reacts to it finds a
  // connection that can already send.
  if (started && !sock->isclosed()) {
    ctl_messagep notice;
    try {
      notice = ctl_messagep(new ctl_message(ctl_message::type::connect_notify));
    } catch (const std::bad_alloc&) {
    }
    // This value also stands for a notice that could not be allocated. A notice that is not queued
    // is traced and does not fail the start.
    ctl_queue::retcode ret = ctl_queue::null_ret;
    if (notice) {
      notice->set_conn_key(key());
      ret = state->enq_recv(notice, ctl_queuep());
    }
    if (ret == ctl_queue::enqueued_ret) {
      if (conn_trace()) debug::printf("ctl_connection::startup_server queues connect_notify");
    } else if (conn_trace()) {
      debug::printf("ctl_connection::startup_server unable to queue connect_notify for mankey:%s connkey:%s (state:%d)",
                    mankey.c_str(), key().c_str(), static_cast<int>(ret));
    }
  }
  return started;
}

bool ctl_connection::handshake(const fileref& first_frame, const ustring& key, int32_t version, int32_t redirect_port) {
  ctl_messagep greeting;
  // An unset or empty frame leaves the greeting null; a server then reads it from the socket
  // itself, and a client builds its own.
  if (first_frame.isset() && first_frame.size() > 0) greeting = lowdata(first_frame);
  return handshake(greeting, key, version, redirect_port, ustring());
}

bool ctl_connection::handshake(ctl_messagep greeting, const ustring& key, int32_t version, int32_t redirect_port,
                               const ustring& interface_text) {
  if (debug::tracing()) debug::printf("ctl_connection::handshake");
  // An object is good for one handshake. A start that failed late can leave its thread in place,
  // so trying again takes a new connection.
  if (send_thread() || recv_thread()) {
    if (conn_trace()) debug::printf("ctl_connection::handshake() Object already allocated/started!");
    return false;
  }
  // Versions 2 and 3 encipher with the body key: without it the channel does not start.
  const ustring key_error = ctl_keys::load_error();
  if (!key_error.isempty()) {
    output::msg(output::MSG_ERROR, "The control channel cannot start: %s", key_error.c_str());
    return false;
  }
  bool ok;
  if (is_server_) {
    // The send thread is up when this returns true, so the server takes no message after the
    // greeting before it is able to reply.
    ok = startup_server(socket(), std::move(greeting), redirect_port);
    if (ok) {
      auto recv = std::make_shared<ctl_connection_recv>(*this);
      {
        std::lock_guard<std::mutex> hold(threads_lock_);
        // Stored before start(), so that a terminate() or wait() on another thread finds the
        // thread as soon as it runs.
        recvt_ = recv;
      }
      recv->start();
    }
  } else {
    const bool use_ssl = get_ssl_flag();
    tcpsockp sock;
    // On success the receive thread is already running and ready, so answers to the first messages
    // sent have a reader.
    ok = startup_client(sock, key, std::move(greeting), version, use_ssl, interface_text);
    if (ok) {
      auto send = std::make_shared<ctl_connection_send>(*this);
      {
        std::lock_guard<std::mutex> hold(threads_lock_);
        sendt_ = send;
      }
      // Nothing waits for the send thread's ready signal here, so handshake() may return true
      // before that thread has begun its work.
      send->start();
    }
  }
  if (conn_trace()) {
    tcpsockp s = socket();
    debug::printf("ctl_connection::handshake() Socket info:  %s", s ? s->describe().c_str() : "nul");
  }
  return ok;
}

// ---- threads ----

bool ctl_connection::startup_recv(tcpsockp sock) {
  QK_ASSERT(!statep_.isnull(), "ctl_connection.cpp");
  if (!statep_) return false;
  (void)sock;  // the thread reads the connection's socket
  std::shared_ptr<ctl_connection_recv> old;
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    // Swapped out under the lock but released below, outside it, because releasing the last
    // reference joins the old thread.
    old.swap(recvt_);
  }
  if (old) {
    if (conn_trace()) debug::printf("ctl_connection::startup_recv recvt already allocated!?");
    old.reset();
  }
  auto recv = std::make_shared<ctl_connection_recv>(*this);
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    recvt_ = recv;
  }
  recv->start();
  // If the signal does not come in time the result is false, but the thread stays in recvt_ until
  // delete_threads() joins it.
  if (!recv->initialised.wait(ctl_scaled_ms(THREAD_READY_WAIT_MS))) {
    if (conn_trace()) debug::printf("ctl_connection::startup_recv recvt did not successfully initialize!");
    return false;
  }
  return true;
}

// Installs the state as well as the thread, and returns true only after the thread has signalled
// that it is ready.
bool ctl_connection::startup_send(ctl_statep state, tcpsockp sock) {
  (void)sock;  // the thread writes the connection's socket
  if (!state) {
    if (conn_trace()) debug::printf("ctl_connection::startup_send unable to startup sendt!");
    return false;
  }
  std::shared_ptr<ctl_connection_send> old;
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    old.swap(sendt_);
  }
  if (old) {
    if (conn_trace()) debug::printf("ctl_connection::startup_send sendt already allocated!?");
    old.reset();
  }
  // A different state is only traced; the one passed in replaces it. startup_server() has already
  // stored the same state, so its call passes silently.
  if (statep_ && statep_ != state) {
    if (conn_trace()) debug::printf("ctl_connection::startup_send statep already set!?");
  }
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    statep_ = state;
  }
  auto send = std::make_shared<ctl_connection_send>(*this);
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    sendt_ = send;
  }
  send->start();
  // As in startup_recv(), a timeout leaves the thread in its member, to be joined when the
  // connection is torn down.
  if (!send->initialised.wait(ctl_scaled_ms(THREAD_READY_WAIT_MS))) {
    if (conn_trace()) debug::printf("ctl_connection::startup_send sendt did not successfully initialize!");
    return false;
  }
  return true;
}

// ---- the end ----

void ctl_connection::wait() {
  // The order matters: the send thread finishes first, so that what it still has to write finds an
  // open socket. This method does not tell it to stop; terminate() does that before calling here.
  if (const auto send = send_thread()) {
    if (conn_trace()) debug::printf("ctl_connection::wait() waiting for send thread to finish");
    send->join();
  }
  tcpsockp s = socket();
  if (!s || s->isclosed()) {
    if (conn_trace()) debug::printf("ctl_connection::wait() sockp is already closed!");
  } else {
    // The peer's shutdown is awaited only if ours was sent, and only for a limited time; if it
    // does not come, the socket is closed anyway.
    if (shutdown_sent_.is_set()) {
      if (conn_trace()) debug::printf("ctl_connection::wait() shutdown message had been sent, waiting for recv");
      if (!shutdown_received_.wait(ctl_scaled_ms(SHUTDOWN_WAIT_MS)) && conn_trace())
        debug::printf("ctl_connection::wait() didn't receive shutdown message");
    }
    if (conn_trace()) debug::printf("ctl_connection::wait() closing socket");
    // Closed before the join below, since the receive thread may be blocked reading this socket
    // and would otherwise keep the join waiting.
    s->close();
  }
  if (const auto recv = recv_thread()) {
    if (conn_trace()) debug::printf("ctl_connection::wait() waiting for recv thread to finish");
    recv->join();
  }
}

// May be called more than once: the destructor calls it again after an earlier call, and a socket
// already closed is left alone. Without wait_first it closes the socket without joining the
// threads.
void ctl_connection::terminate(bool wait_first, bool terminate_reply_queues) {
  if (conn_trace())
    debug::printf("ctl_connection::terminate(%d, %d) %s", wait_first ? 1 : 0, terminate_reply_queues ? 1 : 0,
                  peer_.image().c_str());
  {
    std::lock_guard<std::mutex> hold(terminating_lock_);
    // Set before the socket is read further down. In the other order, a socket stored by
    // set_socket() in between would be missed by both sides and stay open.
    terminating_ = 1;
  }
  // The send thread may be waiting in its dequeue: an empty message makes it look again, and it
  // ends once the queue is drained.
  if (send_thread()) {
    const ctl_statep state = get_state();
    // The state or its send queue can be null, as with a console peer, whose state is made without
    // a send queue.
    if (state && state->send_queue()) state->send_queue()->enqueue(ctl_messagep(), ctl_queuep());
  }
  wake_.set();
  if (terminate_reply_queues) {
    // The keys are a snapshot. take() removes each entry, so a reply that was claimed in the
    // meantime is skipped and its queue is not terminated here.
    std::vector<ustring> keys = reply_pending_.keys();
    if (conn_trace())
      debug::printf("ctl_connection::terminate() terminating %d return queues", static_cast<int>(keys.size()));
    for (const ustring& k : keys) {
      ctl_queuep q;
      if (!reply_pending_.take(k, q) || !q) continue;
      if (conn_trace())
        debug::printf("ctl_connection::terminate() terminating return queue '%s' '%s'", k.c_str(), q->name().c_str());
      q->terminate(false);
    }
  }
  tcpsockp s = socket();
  if (s) {
    // Lets the send thread drain its queue before the close; without it, messages still queued may
    // not go out.
    if (wait_first) wait();
    // After wait() the socket is normally closed already, so the close below mainly serves calls
    // that do not wait.
    if (s->isclosed()) {
      if (conn_trace()) debug::printf("ctl_connection::terminate() sockp is already closed!");
    } else {
      if (conn_trace()) debug::printf("ctl_connection::terminate() closing socket");
      s->close();
    }
  } else if (conn_trace()) {
    debug::printf("ctl_connection::terminate() sockp is null!");
  }
  if (conn_trace()) debug::printf("ctl_connection::terminate() finished");
}
