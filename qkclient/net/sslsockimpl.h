// The TLS implementation behind a TLS socket: the TCP implementation's machinery (system socket,
// stream messages, read-ahead buffer, listening) with a TLS connection of the process's one context
// between it and the system socket. A client does its handshake while opening; a server hands each
// accepted connection to a new implementation, whose handshake runs when the socket layer asks for
// the protocol handshake. After the handshake the system socket is non-blocking and every transfer
// waits for it in one-second steps.
//
// Thread safety: as the TCP implementation (one sender and one receiver at once, close from any
// thread); every library call on the connection runs under the implementation's TLS lock, and no
// wait for the system socket does.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/sockimpl.h"
#include "net/sslcertificate.h"

class sslsockimpl : public tcpsockimpl {
 public:
  // A client of the peer.
  sslsockimpl(const ipaddr& peer, int64_t bufsize);
  // A server on the port (local_host as for tcpsockimpl).
  sslsockimpl(int32_t port, int64_t bufsize, bool local_host = false);
  // An accepted connection of the listener.
  sslsockimpl(int fd, const sslsockimpl& listener);
  ~sslsockimpl() override;

  bool is_tls() const override { return true; }
  bool open(const ustring& netbind) override;
  void close() override;
  // The server side of the handshake on an accepted connection; false on a protocol error, and
  // tcpsock::timeout when it does not complete within handshake_limit_s.
  bool doprotocolhandshake();
  bool handshake() override { return doprotocolhandshake(); }
  step accept_step() override;
  step read_nowait(char* buffer, int32_t n, int32_t& got) override;
  bool buffered() const override;
  // "SSL", or "SSLVerify" when the process verifies peers, with " Cipher=" and the negotiated
  // cipher once there is one.
  ustring name() const override;
  void setcertoptions(bool loadchain, bool loadcert, bool verify) override;
  void setencryption(const ustring& type, const ustring& strength) override;
  void setcertdir(const ustring& alt_cert_dir) override;
  // The host name the client dialled, checked against the server's certificate (empty: the
  // address decides).
  void sethostname(const ustring& host);
  sockimpl* createacceptedsocket(int fd) override;

  ustring cipher() const;
  SSL* connection() const { return ssl_; }
  bool setnb();
  void save_server_cert(SSL* ssl);
  static void showerr(int result, int code, const char* operation);
  static void dumpErrors();
  void check_for_renegotiate();
  void dumpSession();

  // The longest a handshake may take, in seconds, on either side.
  static std::atomic<int32_t> handshake_limit_s;

 protected:
  int32_t sendfunc(const char* bytes, int32_t n, int32_t timeout) override;
  int32_t recvfunc(char* buffer, int32_t size, int32_t timeout, ipaddr& from) override;

 private:
  void init_fields();
  // One connect or accept call: SSL_ERROR_NONE when the handshake is complete, a want when it
  // waits for the network, otherwise the failure (logged).
  int handshake_once(bool client);
  // Runs connect or accept steps until done, an error or the limit; the library's result code.
  int run_handshake(bool client, int fd, bool& timed_out);
  // The server side's state once its handshake is complete.
  void secured();
  void warn_if_unverified();
  int32_t transfer(bool sending, char* buffer, int32_t n, int32_t timeout);

  mutable std::mutex tls_lock_;
  SSL* ssl_ = nullptr;
  uint32_t renegotiations_ = 0;
  ustring cipher_;
  int32_t reneg_interval_ = 0;
  int32_t default_reneg_interval_ = 3600;
  int64_t last_negotiation_ = 0;
  std::unique_ptr<sslcertificate> certificates_;
  bool loadchain_ = false;
  bool loadcert_ = false;
  bool alt_cert_dir_set_ = false;
  bool verify_ = false;
  ustring enctype_;
  ustring strength_;
  ustring alt_cert_dir_;
  sslpeer peer_;
};
