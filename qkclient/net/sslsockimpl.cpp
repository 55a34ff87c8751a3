/*
 * Carries TCP socket traffic through an OpenSSL connection. The client's open and the server's
 * doprotocolhandshake share run_handshake, which repeats handshake_once and polls between
 * attempts, while accept_step makes one attempt and leaves the waiting to its caller. Sending and
 * receiving share transfer, which tries the library first and polls only when told to. The
 * certificate, encryption and host name settings are read when a connection is opened or accepted,
 * so they must be set before that. The lock tls_lock_ is not recursive: methods that take it, such
 * as cipher, close and warn_if_unverified, must not be called while it is held.
 */
#include "net/sslsockimpl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "net/certpath.h"
#include "net/netsys.h"
#include "net/sslcontext.h"
#include "text/format.h"

// Read once at the start of each blocking handshake, so a change affects later handshakes and not
// one already running.
std::atomic<int32_t> sslsockimpl::handshake_limit_s{5};

namespace sslsockimpl_detail {

// A monotonic clock keeps deadlines right when the system time is changed. For 2 s and 345678901
// ns the result is 2345.
int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One wait for the descriptor: 1 ready, 0 nothing within the time, -1 failed.
int wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  // Any event counts as ready, an error or hang-up on the descriptor included; the library call
  // that follows then reports what happened.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Every code other than want-write maps to waiting for input. A read may need to write and a write
// may need to read, so the direction comes from the library's code and not from the operation.
short events_for(int code) { return code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

bool in_cipher_wait(int code) {
  return code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

}  // namespace sslsockimpl_detail

using namespace sslsockimpl_detail;

// ---- making ----

sslsockimpl::sslsockimpl(const ipaddr& peer, int64_t bufsize) : tcpsockimpl(peer, bufsize) { init_fields(); }

sslsockimpl::sslsockimpl(int32_t port, int64_t bufsize, bool local_host) : tcpsockimpl(port, bufsize, local_host) {
  init_fields();
}

// Takes over the listener's certificate options only; the encryption type, strength and
// certificate folder set on the listener are not copied.
sslsockimpl::sslsockimpl(int fd, const sslsockimpl& listener) : tcpsockimpl(fd, listener) {
  init_fields();
  loadchain_ = listener.loadchain_;
  loadcert_ = listener.loadcert_;
  verify_ = listener.verify_;
}

void sslsockimpl::init_fields() { last_negotiation_ = static_cast<int64_t>(time(nullptr)); }

sslsockimpl::~sslsockimpl() {
  // Runs before the lock is taken because close takes the same lock itself. The connection is
  // freed here and not in close, and before the members are destroyed, since it holds a pointer to
  // peer_.
  close();
  std::lock_guard<std::mutex> hold(tls_lock_);
  SSL_free(ssl_);
  ssl_ = nullptr;
}

void sslsockimpl::setcertoptions(bool loadchain, bool loadcert, bool verify) {
  loadchain_ = loadchain;
  loadcert_ = loadcert;
  verify_ = verify;
}

void sslsockimpl::setencryption(const ustring& type, const ustring& strength) {
  enctype_ = type;
  strength_ = strength;
}

void sslsockimpl::setcertdir(const ustring& alt_cert_dir) {
  alt_cert_dir_ = alt_cert_dir;
  // Kept apart from the folder's text, so that open loads certificates once a folder was set, even
  // an empty one or with both load options off.
  alt_cert_dir_set_ = true;
}

// Takes effect only before open, which sends the name to the server as part of the handshake.
void sslsockimpl::sethostname(const ustring& host) { peer_.host = host; }

bool sslsockimpl::buffered() const {
  if (tcpsockimpl::buffered()) return true;
  std::lock_guard<std::mutex> hold(tls_lock_);
  // Bytes the library has already taken from the socket no longer make it readable, so a caller
  // that only polled could wait for data that is here. SSL_pending counts decrypted bytes;
  // SSL_has_pending also sees records not yet processed.
  return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1);
}

ustring sslsockimpl::cipher() const {
  std::lock_guard<std::mutex> hold(tls_lock_);
  return cipher_;
}

ustring sslsockimpl::name() const {
  ustring out = sslcontext::verifypeer() ? "SSLVerify" : "SSL";
  ustring c = cipher();
  return c.isempty() ? out : out + " Cipher=" + c;
}

bool sslsockimpl::setnb() {
  int fd = this->fd();
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  // The flags are read first and extended, so that other flags on the descriptor survive. A closed
  // socket gives -1 and ends in the error below.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    debug::error("sslsockimpl::setnb  Fatal error. Can not set to nonblocking I/O");
    return false;
  }
  return true;
}

// ---- opening ----

int sslsockimpl::handshake_once(bool client) {
  int result, code;
  {
    std::lock_guard<std::mutex> hold(tls_lock_);
    // SSL_get_error looks at the calling thread's error queue as well as the result, so an old
    // entry left there would turn a plain want into a failure.
    ERR_clear_error();
    errno = 0;
    result = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    code = SSL_get_error(ssl_, result);
    if (result == 1) {
      // Stored under the lock, because cipher may be called from another thread.
      cipher_ = SSL_get_cipher_name(ssl_);
      return SSL_ERROR_NONE;
    }
  }
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return code;
  // Saved at once, since the logging below may change errno.
  int err = errno;
  debug::printf("sslsockimpl::%s ERROR! sslret=%d sslerr=%d errno=%d(%s)",
                client ? "open SSL_connect" : "doprotocolhandshake SSL_accept", result, code, err,
                ustrerror_text(err).c_str());
  showerr(result, code, client ? "open" : "doprotocolhandshake");
  // Callers take SSL_ERROR_NONE as a finished handshake, so it must not be returned for a result
  // other than 1.
  return code == SSL_ERROR_NONE ? SSL_ERROR_SSL : code;
}

int sslsockimpl::run_handshake(bool client, int fd, bool& timed_out) {
  timed_out = false;
  // Widened before the multiplication, so that a large limit cannot overflow 32 bits. The default
  // of 5 puts the deadline 5000 ms ahead.
  int64_t deadline = mono_ms() + int64_t(handshake_limit_s.load()) * 1000;
  for (;;) {
    int code = handshake_once(client);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return code;
    // Waits count against the whole handshake, so a peer that trickles bytes cannot hold it.
    int64_t left = deadline - mono_ms();
    // Leaves with the want code still in hand, which callers treat as not finished; timed_out
    // tells an expired limit from a socket closed meanwhile.
    if (left <= 0 || isclosed()) {
      timed_out = left <= 0;
      return code;
    }
    // Waits at most a second at a time so that a close by another thread is noticed: with 3200 ms
    // left it polls for 1000, with 400 left for 400.
    if (wait_fd(fd, events_for(code), static_cast<int>(std::min<int64_t>(left, 1000))) < 0) return SSL_ERROR_SYSCALL;
  }
}

void sslsockimpl::warn_if_unverified() {
  bool verified;
  {
    std::lock_guard<std::mutex> hold(tls_lock_);
    verified = ssl_ && SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE;
  }
  // Loopback peers are left out of the warning. A missing connection counts as unverified.
  if (!verified && !peer_.address.is_loopback())
    output::msg(output::WARNING, "The TLS connection with %s is encrypted, but the peer's certificate is not verified.",
                netsys::address_text(peer_.address).c_str());
}

bool sslsockimpl::open(const ustring& netbind) {
  // The system socket, connected or bound, as for TCP.
  if (!tcpsockimpl::open(netbind)) return false;
  if (sslcontext::check_enabled()) sslcontext::check_global_context_struct("sslsockimpl::open");
  // A listener needs no TLS connection of its own; createacceptedsocket makes one for each
  // connection it accepts.
  if (!client_) return true;
  debug::printf("sslsockimpl::open  initclient success");
  SSL_CTX* ctx = sslcontext::gctx();
  {
    std::lock_guard<std::mutex> hold(tls_lock_);
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
  }
  if (!ssl_) {
    if (xflag_bit(19, 0x400))
      dumpErrors();
    else
      debug::printf("sslsockimpl::open  SSL_get_err: %lu ", ERR_peek_last_error());
    debug::error("sslsockimpl::open  SSL_new failure");
    debug::printf("sslsockimpl::open  failure");
    close();
    return false;
  }
  if (loadchain_ || loadcert_ || alt_cert_dir_set_) {
    if (!certificates_) certificates_ = std::make_unique<sslcertificate>();
    // Certificates and cipher strength are set before the handshake starts, as they decide what
    // this side offers in it.
    certificates_->load_certificates(ssl_, loadchain_, loadcert_, verify_, alt_cert_dir_);
  }
  if (!enctype_.isempty()) sslcontext::setverifymode(nullptr, ssl_, enctype_.compare_nocase("tls-sa") == 0);
  if (!strength_.isempty() && !sslcontext::setcipherstrength(nullptr, ssl_, strength_)) {
    debug::printf("sslsockimpl::open  failure");
    close();
    return false;
  }
  peer_.address = address_.address;
  int setrslt, conrslt = 0;
  bool timed_out = false;
  int fd = this->fd();
  {
    std::lock_guard<std::mutex> hold(tls_lock_);
    // The library keeps only the pointer, so peer_ must stay in place as long as the connection
    // exists; its address and host are filled in before the handshake.
    SSL_set_ex_data(ssl_, sslcontext::exdataindex(), &peer_);
    if (!peer_.host.isempty()) SSL_set_tlsext_host_name(ssl_, peer_.host.c_str());
    setrslt = SSL_set_fd(ssl_, fd);
  }
  // The descriptor is made non-blocking before the handshake, otherwise SSL_connect could block
  // past the limit that run_handshake keeps.
  if (setrslt == 1 && setnb()) {
    int code = run_handshake(true, fd, timed_out);
    conrslt = code == SSL_ERROR_NONE ? 1 : -1;
  }
  if (conrslt == 1) {
    debug::printf("sslsockimpl::open  initclient success, cipher: %s", cipher().c_str());
    if (xflag_bit(19, 0x400)) save_server_cert(ssl_);
    warn_if_unverified();
    return true;
  }
  debug::printf("sslsockimpl::open  connect failure  (setrslt %d)  (conrslt %d)%s", setrslt, conrslt,
                timed_out ? " timed out" : "");
  if (xflag_bit(19, 0x400)) {
    dumpErrors();
    // The peer's certificate may have arrived even though the handshake failed, so it is saved in
    // this case too, before close.
    save_server_cert(ssl_);
  }
  debug::printf("sslsockimpl::open  failure");
  close();
  return false;
}

sockimpl* sslsockimpl::createacceptedsocket(int fd) {
  debug::printf("sslsockimpl::createacceptedsocket");
  if (sslcontext::check_enabled()) sslcontext::check_global_context_struct("sslsockimpl::accept");
  auto accepted = std::make_unique<sslsockimpl>(fd, *this);
  // On every early return the unique_ptr destroys the new socket, whose destructor closes it and
  // frees its connection.
  if (!accepted->setnb()) return nullptr;
  SSL_CTX* ctx = sslcontext::gctx();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    debug::printf("sslsockimpl::createacceptedsocket SSL_new failed");
    return nullptr;
  }
  // Handed over at once, so that the failure path below does not leak the connection.
  accepted->ssl_ = ssl;
  if (SSL_set_fd(ssl, accepted->fd()) != 1) {
    debug::printf("sslsockimpl::createacceptedsocket SSL_set_fd failed: SSL_get_err: %lu", ERR_peek_last_error());
    return nullptr;
  }
  accepted->peer_.address = accepted->accepted_peer_;
  SSL_set_ex_data(ssl, sslcontext::exdataindex(), &accepted->peer_);
  SSL_set_accept_state(ssl);
  if (loadchain_ || loadcert_) {
    accepted->certificates_ = std::make_unique<sslcertificate>();
    accepted->certificates_->load_certificates(ssl, loadchain_, loadcert_, verify_, ustring());
  }
  // The caller owns the result. No handshake has taken place yet; it runs later through
  // doprotocolhandshake or accept_step.
  return accepted.release();
}

bool sslsockimpl::doprotocolhandshake() {
  int fd = this->fd();
  if (!ssl_ || fd < 0) return false;
  bool timed_out = false;
  int code = run_handshake(false, fd, timed_out);
  // A time-out is thrown, while a protocol error or a socket closed during the handshake returns
  // false.
  if (timed_out) {
    debug::printf("sslsockimpl::doprotocolhandshake timed out on SSL_accept");
    throw tcpsock_base::timeout();
  }
  if (code != SSL_ERROR_NONE) return false;
  secured();
  return true;
}

namespace {

// What a step that did not finish waits for, by the library's error code.
sockimpl::step step_after(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return sockimpl::step::want_read;
    case SSL_ERROR_WANT_WRITE:
      return sockimpl::step::want_write;
    default:
      return sockimpl::step::failed;
  }
}

}  // namespace

sockimpl::step sslsockimpl::accept_step() {
  if (!ssl_ || isclosed()) return step::failed;
  // A single attempt that never polls. The handshake limit is not applied here, so a caller that
  // wants one has to count the time itself.
  const int error = handshake_once(false);
  if (error != SSL_ERROR_NONE) return step_after(error);
  secured();
  return step::done;
}

// Ends by calling warn_if_unverified, which takes the lock, so it must be called without holding
// it.
void sslsockimpl::secured() {
  default_reneg_interval_ = 0;
  reneg_interval_ = 0;
  last_negotiation_ = static_cast<int64_t>(time(nullptr));
  warn_if_unverified();
}

sockimpl::step sslsockimpl::read_nowait(char* buffer, int32_t n, int32_t& got) {
  got = 0;
  io_scope io(*this);
  if (io.fd < 0) return step::failed;
  std::lock_guard<std::mutex> hold(tls_lock_);
  if (!ssl_) return step::failed;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read(ssl_, buffer, n);
  receives.fetch_add(1, std::memory_order_relaxed);
  if (result > 0) {
    got = result;
    return step::done;
  }
  // Must be asked before another library call on this thread, and so still under the lock. An
  // orderly end by the peer is neither want and therefore comes back as failed, with got at 0.
  return step_after(SSL_get_error(ssl_, result));
}

// ---- transfer ----

int32_t sslsockimpl::sendfunc(const char* bytes, int32_t n, int32_t timeout) {
  return transfer(true, const_cast<char*>(bytes), n, timeout);
}

int32_t sslsockimpl::recvfunc(char* buffer, int32_t size, int32_t timeout, ipaddr&) {
  return transfer(false, buffer, size, timeout);
}

// One write or read of the connection. Either goes at once and waits only when the library asks
// for it: a socket is nearly always writable, and a read comes mostly after its caller saw the
// socket readable, or takes what the library already holds (read along with an earlier record, or
// with the handshake's last one), which the network would never signal. Each empty one-second
// wait counts against the time-out; wants-read and wants-write retry the same bytes.
int32_t sslsockimpl::transfer(bool sending, char* buffer, int32_t n, int32_t timeout) {
  const char* op = sending ? "sendfunc" : "recvfunc";
  int32_t empty = 0;
  // Zero means no wait yet, so the first round goes straight to the library; later rounds poll for
  // what it asked.
  short events = 0;
  while (!isclosed()) {
    io_scope io(*this);
    if (io.fd < 0) return 0;
    if (events) {
      int ready = wait_fd(io.fd, events, 1000);
      if (ready < 0) {
        int err = errno;
        debug::printf("sslsockimpl::%s ERROR in testsocket() ret=%d errno=%d", op, ready, err);
        close();
        errno = err;
        return -1;
      }
      if (ready == 0) {
        // With a timeout of 3, the third empty one-second wait throws. The count is not reset when
        // the descriptor becomes ready in between, and a timeout of 0 or less waits until the
        // socket is ready or closed.
        if (timeout > 0 && ++empty >= timeout) throw tcpsock_base::timeout();
        continue;
      }
    }
    int result, code, err;
    {
      std::lock_guard<std::mutex> hold(tls_lock_);
      if (!ssl_) return 0;
      ERR_clear_error();
      errno = 0;
      if (sending) {
        result = SSL_write(ssl_, buffer, n);
        sends.fetch_add(1, std::memory_order_relaxed);
      } else {
        result = SSL_read(ssl_, buffer, n);
        receives.fetch_add(1, std::memory_order_relaxed);
      }
      if (result > 0) return result;
      // Kept because the logging and the close that follow may overwrite errno; it is put back
      // before returning, for the caller to examine.
      err = errno;
      code = SSL_get_error(ssl_, result);
    }
    if (in_cipher_wait(code)) {
      events = events_for(code);
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      // The peer ended the connection.
      close();
      errno = 0;
      return 0;
    }
    debug::printf("sslsockimpl::%s %s ERROR! ret=%d sslerr=%d errno=%d", op, sending ? "SSL_write" : "SSL_read", result,
                  code, err);
    showerr(result, code, op);
    close();
    errno = err;
    // A failure reported with result 0 becomes -1, because 0 tells the caller that the connection
    // has ended.
    return result < 0 ? result : -1;
  }
  return 0;
}

// ---- closing ----

void sslsockimpl::close() {
  {
    std::lock_guard<std::mutex> hold(tls_lock_);
    // Only a connection still open says goodbye to its peer, so a repeated close goes straight to
    // the TCP part. The flag bit also skips the exchange.
    if (ssl_ && !isclosed() && !xflag_bit(13, 0x80)) {
      if (sslcontext::check_enabled()) sslcontext::check_global_context_struct("sslsockimpl::close");
      for (int retry = 0; retry < 10; ++retry) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl_);
        // 1 means that both sides have sent their closing message; 0 means that ours is sent and
        // the peer's has not been seen, so the loop tries again, ten times at most. A negative
        // result ends the attempts.
        if (r == 1) break;
        if (r < 0) {
          debug::printf("sslsockimpl::close  SSL shutdown error rslt=%d, retry=%d, SSL_get_err=%d", r, retry,
                        SSL_get_error(ssl_, r));
          break;
        }
        debug::printf("sslsockimpl::close  waiting for peer shutdown (retry=%d)", retry);
        int fd = this->fd();
        if (fd >= 0) wait_fd(fd, POLLIN, 1000);
        if (retry == 9)
          debug::printf("sslsockimpl::close  SSL shutdown error rslt=%d, retry=%d, SSL_get_err=%d", r, 10, 0);
      }
    }
  }
  // The socket itself closes last, as the closing messages above still need it.
  tcpsockimpl::close();
}

// ---- diagnostics ----

void sslsockimpl::showerr(int result, int code, const char* operation) {
  static const char* const kNames[] = {
      "No Error",         "SSL Protocol Error", "Want Read (try again)",           "Want Write (try again)",
      "Want x509 lookup", "I/O Syscall error",  "Zero return (connection closed)", "Want Connect"};
  // The table follows OpenSSL's numbering from 0 to 7, so code 2 prints "Want Read (try again)"
  // and code 8 falls to "Unknown Error".
  const char* name = code >= 0 && code <= 7 ? kNames[code] : "Unknown Error";
  debug::printf("sslsockimpl::showerr(ret=%d, sslerr=%d) - %s (%s)", result, code, name, operation);
  if (code != SSL_ERROR_SSL) return;
  unsigned long e;
  char text[256];
  // Reading the queue empties it, so a dumpErrors called afterwards finds only newer entries. The
  // queue belongs to the thread, so this must run on the thread whose call failed.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    debug::printf("    SSL_ERROR_SSL: %s", text);
  }
}

void sslsockimpl::dumpErrors() {
  // Returns before touching the queue, so the entries stay there when nothing is to be printed.
  if (xflag_bit(6, 0x20) || !debug::instance()) return;
  if (xflag_bit(19, 0x400)) debug::printf("Printing ssl error stack");
  if (ERR_peek_error() == 0) return;
  debug::printf("sslsockimpl::dumpErrors:");
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    debug::printf("   %s", text);
  }
}

void sslsockimpl::save_server_cert(SSL* ssl) {
  // Returns a reference of its own, which is why the certificate is freed below although the
  // connection still exists.
  X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  if (cert) {
    ustring path = certpath_join(sslcontext::pemdir(), "servercert.pem");
    sslcertificate::write_certificate(cert, path, "w");
    X509_free(cert);
    debug::printf("sslsockimpl::save_server_cert saving cert='%s'", path.c_str());
  } else {
    debug::printf("sslsockimpl::save_server_cert server cert is null");
  }
  // Takes the lock through cipher, so this method must not be called with it held.
  debug::printf("sslsockimpl::save_server_cert cipher='%s'", cipher().c_str());
}

void sslsockimpl::check_for_renegotiate() {
  if (reneg_interval_ == 0) return;
  std::lock_guard<std::mutex> hold(tls_lock_);
  if (!ssl_ || isclosed()) return;
  int64_t now = static_cast<int64_t>(time(nullptr));
  // With an interval of 600 and the last negotiation at second 1000, a call at 1599 does nothing
  // and one at 1600 goes on.
  if (now < last_negotiation_ + reneg_interval_) return;
  last_negotiation_ = now;
  ++renegotiations_;
  // A protocol without renegotiation renews its keys instead.
  if (SSL_version(ssl_) >= TLS1_3_VERSION)
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
  else
    SSL_renegotiate(ssl_);
  // Both calls above only schedule the work; the library carries it out with later traffic on the
  // connection.
  debug::printf("sslsockimpl::check_for_renegotiate requesting renegotiation");
}

void sslsockimpl::dumpSession() {
  if (!debug::tracing()) return;
  std::lock_guard<std::mutex> hold(tls_lock_);
  // The session is borrowed from the connection and must not be freed here; the lock keeps the
  // connection in place while it is printed.
  SSL_SESSION* session = ssl_ ? SSL_get_session(ssl_) : nullptr;
  if (!session || SSL_SESSION_print_fp(stderr, session) != 1) debug::printf("sslsockimpl::dumpSession  failure");
}
