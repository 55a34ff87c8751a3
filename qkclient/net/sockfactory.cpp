// The front door of the socket layer: library start and end, the factories of client and server
// sockets, opening, accepting, and the two port-range operations.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "net/securesessionticket.h"
#include "net/sock.h"
#include "net/sslcontext.h"
#include "net/sslsockimpl.h"
#include "text/format.h"

namespace {

std::atomic<int32_t> library_type{tsocktype::tcp};

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A pending cancel stops new client connections.
bool cancel_pending() { return runstage::is_cancel_status(); }

tcpsock* make_socket(tsocktype type, const ipaddr& addr, bool client, bool handshake, int64_t bufsize,
                     int64_t srvbufsize) {
  if (type == tsocktype::tcp) return new tcpsock(type, addr, client, handshake, bufsize, srvbufsize);
  if (type == tsocktype::ssl) return new sslsock(type, addr, client, handshake, bufsize, srvbufsize);
  return nullptr;
}

ipaddr port_only(int32_t port) {
  ipaddr a;
  a.port_ = static_cast<uint16_t>(port);
  return a;
}

// A port of a range that an address can carry; an error line for one that cannot.
bool valid_port(const char* who, int32_t port) {
  if (port > 0 && port < 0x10000) return true;
  debug::error("%s port %d is out of range", who, port);
  return false;
}

// A client's implementation for the peer, or a server's on the port (of this host, or of the
// unspecified address).
template <class Impl>
Impl* make_impl(bool client, const ipaddr& addr, int64_t bufsize, double conntimeout, bool unspecified) {
  if (!client) return new Impl(addr.port_, bufsize, !unspecified);
  Impl* impl = new Impl(addr, bufsize);
  impl->conntimeout = conntimeout;
  return impl;
}

}  // namespace

// ---- library start and end ----

int32_t sock::libinit(const ustring& encryption, const ustring& certdir, const ustring& strength) {
  message::initstaticmessageinfo();
  // Work orders arrive over sockets: their secure tickets need the ticket readers.
  if (!secure_ticket_readers_installed()) debug::error("sock::libinit the secure session ticket readers are missing");
  // A write to a peer that has gone must not end the process; the transfers see EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  ustring text = encryption;
  const int colon = text.find_char(0, ':');
  if (colon >= 0) {
    ustring old_cipher = text.substr(colon + 1, 0);
    if (!old_cipher.isempty())
      debug::printf("Warning: Discarding old-style cipher option (%s), using '%s' instead", old_cipher.c_str(),
                    strength.c_str());
    text = colon > 0 ? text.substr(0, colon) : ustring();
  }
  bool verify = false;
  if (text.equals_nocase("tls-sa") || text.equals_nocase("sslverify")) {
    text = "ssl";
    verify = true;
  } else if (text.equals_nocase("tls")) {
    text = "ssl";
  }
  const tsocktype type(text);
  debug::printf("sock::libinit(enc=\"%s\", encrypt_strength=\"%s\", verify=%d) socktype=\"%s\"", encryption.c_str(),
                strength.c_str(), verify ? 1 : 0, type.image().c_str());
  library_type.store(type.value);
  return static_cast<int32_t>(sockimpl::libinit(type == tsocktype::ssl, verify, strength, certdir));
}

tsocktype sock::libtype() { return tsocktype(library_type.load()); }

void sock::libterm() {
  // The context ends with the library; gctx traces a holder left without one.
  if (sslcontext::started() && sslcontext::gctx()) sslcontext::libterm();
  staticmessageinfo::release_table(messageinfo);
  messageinfo = nullptr;
}

// ---- construction ----

tcpsock::tcpsock(tsocktype type, const ipaddr& addr, bool client, bool handshake, int64_t bufsize, int64_t srvbufsize)
    : sock(type, addr, bufsize, client && type != tsocktype::ssl ? srvbufsize : 0),
      client_(client),
      handshake_(handshake) {}

tcpsock::tcpsock(sockimpl* impl, bool handshake)
    : sock(impl->is_tls() ? tsocktype::ssl : tsocktype::tcp, port_only(65535), 0, 0),
      impl_(impl),
      handshake_(handshake) {}

tcpsock::~tcpsock() {
  for (pending& p : pending_) delete p.impl;
  if (impl_) impl_->close();
  delete impl_;
}

void tcpsock::close() {
  if (impl_) impl_->close();
}

int32_t tcpsock::reset() {
  tcpsockimpl* impl = tcpimpl();
  if (!impl) return -1;
  impl->reset();
  return 0;
}

int32_t tcpsock::listen(int32_t backlog) { return impl_ ? impl_->listen(backlog) : -1; }

// ---- factories ----

tcpsock* tcpsock::createrawclient(tsocktype type, const ipaddr& addr, int64_t bufsize) {
  debug::printf("tcpsock::createrawclient ipaddr:%s", addr.image().c_str());
  if (cancel_pending()) return nullptr;
  return make_socket(type, addr, true, false, bufsize, 0);
}

tcpsock* tcpsock::createclient(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize) {
  debug::printf("tcpsock::createclient ipaddr:%s", addr.image().c_str());
  if (cancel_pending()) return nullptr;
  return make_socket(type, addr, true, true, bufsize, srvbufsize);
}

tcpsock* tcpsock::createrawserver(tsocktype type, int32_t port, int64_t bufsize) {
  return make_socket(type, port_only(port), false, false, bufsize, 0);
}

tcpsock* tcpsock::createserver(tsocktype type, int32_t port, int64_t bufsize) {
  return make_socket(type, port_only(port), false, true, bufsize, 0);
}

tcpsockp tcpsock::createrawclientp(tsocktype type, const ipaddr& addr, int64_t bufsize) {
  return createrawclient(type, addr, bufsize);
}

tcpsockp tcpsock::createclientp(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize, double timeout,
                                const ustring& enctype, const ustring& strength) {
  tcpsockp s = createclient(type, addr, bufsize, srvbufsize);
  if (s.isnull()) return s;
  s->conntimeout = timeout;
  if (type == tsocktype::ssl) {
    s->tls.enctype = enctype;
    s->tls.strength = strength;
    s->tls.identity = addr.image(false);
    s->tls.peer_identity = true;
  }
  return s;
}

tcpsockp tcpsock::createrawserverp(tsocktype type, int32_t port, int64_t bufsize) {
  return createrawserver(type, port, bufsize);
}

tcpsockp tcpsock::createserverp(tsocktype type, int32_t port, int64_t bufsize) {
  return createserver(type, port, bufsize);
}

// ---- opening ----

void tcpsock::createimpl(bool unspecified) {
  if (!impl_) impl_ = make_impl<tcpsockimpl>(client_, addr_, bufsize_, conntimeout, unspecified);
}

bool tcpsock::open(const ustring& netbind) {
  createimpl(false);
  if (!impl_->open(netbind)) return false;
  if (addr_.port_ == 0 || !netbind.isempty()) {
    ipaddr local;
    if (getlocalipaddr(local))
      addr_ = local;
    else
      debug::printf("tcpsock::open() getlocalipaddr failed");
  }
  return handshake_ ? chkver() : true;
}

bool tcpsock::openserver(const ustring& netbind) {
  createimpl(true);
  return open(netbind);
}

void sslsock::createimpl(bool unspecified) {
  if (!impl_) impl_ = make_impl<sslsockimpl>(client_, addr_, bufsize_, conntimeout, unspecified);
}

bool sslsock::open(const ustring& netbind) {
  createimpl(false);
  QK_ASSERT(type() == tsocktype::ssl, "type() == tsocktype::ssl");
  sslsockimpl* impl = static_cast<sslsockimpl*>(impl_);
  impl->setcertoptions(tls.load_chain, tls.load_certificate, tls.verify);
  impl->setencryption(tls.enctype, tls.strength);
  if (tls.peer_identity) {
    impl->setcertdir(tls.identity);
    impl->sethostname(tls.identity);
  }
  if (!impl->open(netbind)) return false;
  if (addr_.port_ != 0 && netbind.isempty()) return chkver();
  ipaddr local;
  if (!getlocalipaddr(local)) return false;
  addr_ = local;
  return chkver();
}

// ---- accepting ----

void tcpsock::drop_pending(pending& p, bool timed_out, sockpeerchecker* checker) {
  if (timed_out) {
    debug::printf("tcpsock::accept tcpsock::timeout exception caught");
    if (checker) checker->peer_timed_out(p.peer);
  }
  delete p.impl;
  p.impl = nullptr;
}

tcpsock::progress tcpsock::advance(pending& p, sockpeerchecker* checker, tcpsock*& out) {
  // Each step takes only what is already here: a step that would wait leaves the connection in the
  // waiting set with the event it waits for.
  auto wait_for = [&p](sockimpl::step st) {
    p.events = st == sockimpl::step::want_write ? POLLOUT : POLLIN;
    return st == sockimpl::step::failed ? progress::dropped : progress::waiting;
  };
  if (!p.secured) {
    const sockimpl::step st = p.impl->accept_step();
    if (st != sockimpl::step::done) return wait_for(st);
    p.secured = true;
    p.deadline_ms = p.word_deadline_ms;
  }
  // The version word may come in pieces (and over TLS may already be in the library's buffer).
  while (handshake_ && p.have < 4) {
    int32_t got = 0;
    const sockimpl::step st = p.impl->read_nowait(reinterpret_cast<char*>(p.word) + p.have, 4 - p.have, got);
    if (st != sockimpl::step::done) {
      if (st == sockimpl::step::failed) debug::printf("tcpsock::recvversion socket is closed");
      return wait_for(st);
    }
    p.have += got;
  }
  tcpsock* s = p.impl->is_tls() ? new sslsock(p.impl, handshake_) : new tcpsock(p.impl, handshake_);
  p.impl = nullptr;
  s->addr_ = p.peer;
  s->accepted_ = true;
  if (!s->answerversion(handshake_ ? load_le32(p.word) : 0, checker)) {
    delete s;
    return progress::dropped;
  }
  out = s;
  return progress::ready;
}

tcpsock* tcpsock::accept(ipaddr& peer, sockpeerchecker* checker, bool skip_handshake) {
  if (!impl_) return nullptr;
  std::vector<sockimpl::waiter> waiting;
  for (;;) {
    // Connections whose handshake or version word did not come in time are let go.
    const int64_t now = monotonic_ms();
    int64_t next_deadline = INT64_MAX;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->deadline_ms > now) {
        next_deadline = std::min(next_deadline, it->deadline_ms);
        ++it;
        continue;
      }
      drop_pending(*it, true, checker);
      it = pending_.erase(it);
    }
    if (impl_->isclosed()) return nullptr;
    // A full waiting set takes no new connection: they wait in the system's queue until a place
    // frees.
    const bool take_new = pending_.size() < static_cast<size_t>(std::max(1, max_pending.load()));
    waiting.clear();
    if (take_new) waiting.push_back({impl_, POLLIN, 0});
    for (const pending& p : pending_) waiting.push_back({p.impl, p.events, 0});
    const int timeout_ms =
        next_deadline == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>(next_deadline - now, INT32_MAX));
    const int ready = sockimpl::waitany(waiting, timeout_ms);
    if (ready < 0) return nullptr;
    if (ready == 0) continue;
    // The waiting connections that can move on, each as far as it can without waiting.
    for (const sockimpl::waiter& w : waiting) {
      if (!w.revents || w.impl == impl_) continue;
      auto it = std::find_if(pending_.begin(), pending_.end(), [&w](const pending& p) { return p.impl == w.impl; });
      tcpsock* s = nullptr;
      const progress result = advance(*it, checker, s);
      if (result == progress::waiting) continue;
      if (result == progress::dropped) drop_pending(*it, false, checker);
      const ipaddr from = it->peer;
      pending_.erase(it);
      if (s) {
        peer = from;
        return s;
      }
    }
    if (!take_new || !waiting.front().revents) continue;
    ipaddr from;
    // The listener is readable: one accept, which does not wait. A peer the named interface refuses
    // is let go, and the waiting connections go on.
    bool refused = false;
    sockimpl* fresh = tcpimpl()->accept_ready(from, refused);
    if (refused) continue;
    if (!fresh) return nullptr;
    if (checker && !checker->address_allowed(from)) {
      debug::printf("tcpsock:accept bounced addr=%s", from.image().c_str());
      fresh->close();
      delete fresh;
      return nullptr;
    }
    fresh->scramble = impl_->scramble;
    if (skip_handshake) {
      tcpsock* s = fresh->is_tls() ? new sslsock(fresh, handshake_) : new tcpsock(fresh, handshake_);
      s->addr_ = from;
      peer = from;
      return s;
    }
    const int64_t accepted_ms = monotonic_ms();
    pending p{fresh, from};
    p.word_deadline_ms = accepted_ms + int64_t(version_wait_seconds.load()) * 1000;
    p.secured = !fresh->is_tls();
    // The TLS handshake has its own limit within the wait for the version word.
    p.deadline_ms = p.secured ? p.word_deadline_ms
                              : std::min(p.word_deadline_ms,
                                         accepted_ms + int64_t(sslsockimpl::handshake_limit_s.load()) * 1000);
    tcpsock* s = nullptr;
    // What the peer sent with its connection is taken at once.
    const progress result = advance(p, checker, s);
    if (result == progress::ready) {
      peer = from;
      return s;
    }
    if (result == progress::waiting)
      pending_.push_back(p);
    else
      drop_pending(p, false, checker);
  }
}

tcpsockp tcpsock::acceptp(ipaddr& peer, sockpeerchecker* checker, bool skip_handshake) {
  return accept(peer, checker, skip_handshake);
}

// ---- port ranges ----

std::atomic<int32_t> tcpsock::probe_connect_seconds{5};

tcpsock* tcpsock::connectportrange(tsocktype type, const ustring& host, int32_t first, int32_t count) {
  if (count <= 0) return nullptr;
  int32_t k = rand() % count;
  for (int32_t round = 0; round < count; ++round) {
    const int32_t port = first + k;
    if (!valid_port("tcpsock::connectportrange()", port)) {
      k = (k + 1) % count;
      continue;
    }
    debug::printf("trying port %d", port);
    ipaddr addr(host, port);
    if (addr.address.is_any()) {
      // No port of an unresolved host is worth trying.
      debug::error("tcpsock::connectportrange() can't resolve address '%s'", host.c_str());
      return nullptr;
    }
    tcpsock* s = createclient(type, addr, 0, 0);
    if (!s) continue;
    if (s->open()) {
      debug::printf("connected to %s", addr.image().c_str());
      return s;
    }
    delete s;
    k = (k + 1) % count;
  }
  return nullptr;
}

tcpsockp tcpsock::connectportrangep(tsocktype type, const ustring& host, int32_t first, int32_t count) {
  return connectportrange(type, host, first, count);
}

int32_t tcpsock::getserverportfromrange(const ustring& host, int32_t first, int32_t count) {
  for (int64_t port64 = first; port64 < int64_t(first) + count; ++port64) {
    const int32_t port = static_cast<int32_t>(port64);
    if (!valid_port("tcpsock::getserverportfromrange()", port)) continue;
    ipaddr addr(host, port);
    if (addr.address.is_any()) {
      // An unresolved host would mean the unspecified address, which reaches this machine: the port
      // counts as tried.
      debug::error("tcpsock::getserverportfromrange() can't resolve address '%s' %d", host.c_str(), port);
      continue;
    }
    int fd = socket(sock_address_family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      output::msg(output::ERROR, "tcpsock::getserverportfromrange(), failed to allocate socket, '%s'",
                  ustrerror_text(errno).c_str());
      return -1;
    }
    // The probe holds the descriptor from here on; its connect is bounded as a client's is, so a
    // host that drops the attempt costs the bound, not the system's minutes.
    tcpsockimpl probe(addr, 0);
    errno = 0;
    const bool connected = probe.initclient(fd, addr, probe_connect_seconds.load(), "");
    const int err = errno;
    if (connected) continue;
    if (err != ECONNREFUSED)
      output::msg(output::ERROR, "tcpsock::getserverportfromrange() connect returns '%s'", ustrerror_text(err).c_str());
    output::msg(output::INFO6, "tcpsock::getserverportfromrange() found unused port %d", port);
    return port;
  }
  return -1;
}
