// The socket objects the rest of the system holds when it talks to a peer: sock, the abstract
// socket; tcpsock, the stream socket; sslsock, its TLS form; udpsock (net/udpsock.h), the datagram
// socket. Each owns one implementation of the sockimpl family, which makes the system calls; the
// socket adds the storage-protocol frame (send, recv), raw length-prefixed messages (send_raw,
// recv_raw), bare byte runs (sendbytes, recvbytes, recvfileref), the protocol version handshake
// that opens a stream connection, the factories, accepting, the library start and end, and
// per-socket statistics.
//
// Thread safety: a socket is shared through counted handles (tcpsockp). It takes no lock of its
// own around a transfer: its implementation serialises sends under its send lock and receives
// under its receive lock, so one sender and one receiver may work on it at once. The scramble
// state learned from the first frame is written by the receiving thread; one thread receives on a
// socket at a time. Opening, accepting and closing belong to the socket's owner.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "net/message.h"
#include "net/sockimpl.h"
#include "net/socktype.h"
#include "storage/lockeddouble.h"
#include "text/ustring.h"

// What the owner of a listening socket decides about the peers it accepts.
class sockpeerchecker {
 public:
  virtual ~sockpeerchecker() = default;
  // The privilege level (0-5) the peer declared in its version word. The level is the peer's own
  // claim: it may refuse a peer, never grant it anything.
  virtual bool privilege_allowed(int32_t level) = 0;
  virtual bool address_allowed(const ipaddr& peer) = 0;
  // The peer's version word did not come in time.
  virtual void peer_timed_out(const ipaddr& peer) = 0;
};

class sock : public countptr {
 public:
  QK_ALLOC_TAG("sock")

  struct sockstats {
    lockeddouble sent, received, bytes_sent, bytes_received;
  };

  ~sock() override;

  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool isclosed() const;
  // The next frame as a message; a failure comes back as a made-up reply (MSG_ERR_RECVFAILED, the
  // kind: 5 closed, 4 receive or format error, 2 check-word or short packet). A stream receive whose
  // wait runs out throws tcpsock::timeout.
  virtual message recv(int32_t timeout);
  // One raw message (32-bit length and bytes) of a stream socket; empty on failure.
  virtual fileref recv_raw(int32_t timeout);
  // The message as one frame; true when the whole frame went out.
  virtual bool send(message& m, int32_t timeout);
  // The socket of the list, or this one, that became readable first within the time-out (0: no
  // limit); null when none did.
  virtual sock* waitanyreadable(const std::vector<sock*>& others, int32_t timeout);
  // The implementation's own text, or "unopened tcp" / "unopened udp".
  virtual ustring describe() const;
  virtual sockimpl* getimpl() const = 0;

  // A raw message of a stream socket: the data's 32-bit length and bytes.
  bool send_raw(const fileref& data);

  bool isssl() const;
  bool waitreadable(int32_t timeout);
  bool waitwritable(int32_t timeout);
  // The local address and port of the system socket, IPv4 in its IPv4-mapped form.
  bool getlocalipaddr(ipaddr& out) const;

  // The implementation's flags; each setter needs an implementation, each getter answers false
  // without one.
  void setmunge(bool on);
  bool getmunge() const;
  void setnewchecksum(bool on);
  bool getnewchecksum() const;
  void setrecvnolock(bool on);
  void setsendnolock(bool on);

  const ipaddr& address() const { return addr_; }
  tsocktype type() const { return type_; }
  uint32_t getprivilege() const { return privilege_; }
  void setprivilege(uint32_t level) { privilege_ = level; }
  bool compression() const { return compression_; }
  int64_t buffersize() const { return bufsize_; }
  int64_t serverbuffersize() const { return srvbufsize_; }
  const sockstats* stats() const { return stats_; }

  // Whether sockets made from now on keep statistics (off unless a caller turns it on).
  static std::atomic<bool> statistics;

  // The library start: the message-type table, the socket type from the encryption option (tls-sa
  // and sslverify: TLS with peer verification, tls: TLS without, otherwise the type the text names)
  // and the TLS start when the type is TLS. Answers 0, or the TLS start's failure code.
  static int32_t libinit(const ustring& encryption, const ustring& certdir, const ustring& strength);
  // The socket type the last libinit chose.
  static tsocktype libtype();
  // The library end: the TLS context and the message-type table.
  static void libterm();

 protected:
  sock(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize);

  // Adds the compression of large data when the peer takes it.
  void checkcompression(message& m, int32_t& d);
  void trace(message& m, const char* name, const ipaddr& peer);

  sockstats* stats_ = nullptr;
  sockstats stats_block_;
  ipaddr addr_;
  int64_t bufsize_ = 0;
  int64_t srvbufsize_ = 0;
  uint32_t privilege_ = 0;
  tsocktype type_;
  bool stream_ = true;
  bool first_received_ = false;
  bool compression_ = false;
  uint32_t maxdatasize_ = 0;
};

class tcpsock : public sock, public tcpsock_base {
 public:
  QK_ALLOC_TAG("tcpsock")

  // A client of the address, or (accepted false) a server on the port.
  tcpsock(tsocktype type, const ipaddr& addr, bool client, bool handshake, int64_t bufsize, int64_t srvbufsize);
  // An accepted connection around its implementation.
  tcpsock(sockimpl* impl, bool handshake);
  ~tcpsock() override;

  bool open() override { return open(ustring()); }
  void close() override;
  sockimpl* getimpl() const override { return impl_; }

  // Makes the implementation and connects (client) or binds (server) on the local interface (empty:
  // the default); a client with the handshake flag then runs the version handshake.
  virtual bool open(const ustring& netbind);
  // A server on the port of the unspecified address: bound to loopback unless netbind names an
  // interface.
  virtual bool openserver(const ustring& netbind);
  int32_t reset();
  int32_t listen(int32_t backlog);
  // The next connection whose version handshake succeeds (skip: at once, without one); null when the
  // listening implementation accepts nothing more or the checker refuses a peer's address.
  // Connections wait for their version word side by side, so one silent peer holds up no other.
  tcpsock* accept(ipaddr& peer, sockpeerchecker* checker, bool skip_handshake);
  refcounter<tcpsock> acceptp(ipaddr& peer, sockpeerchecker* checker, bool skip_handshake);

  // Exactly n bytes without a length; n, 0 when the peer closed, negative on error, -1 when the
  // arguments fail the check.
  int32_t sendbytes(const char* bytes, int32_t n);
  // Exactly n bytes into the buffer (first those recvfileref read ahead), each wait at most timeout
  // seconds (0: the receive blocks); throws tcpsock::timeout when a wait runs out.
  int32_t recvbytes(char* buffer, int32_t n, int32_t timeout);
  // n bytes (at most tcpsockimpl::READ_AHEAD_SIZE, or as many as the largest message admitted)
  // through the read-ahead buffer into out: one system receive takes as much as the buffer holds, so
  // what follows may be there already.
  int32_t recvfileref(fileref& out, int32_t n, int32_t timeout);
  // The same, copied into the buffer (a few bytes that need no block of their own).
  int32_t recvahead(char* buffer, int32_t n, int32_t timeout);

  // ---- the version handshake ----
  bool sendversion(uint32_t word);
  // The peer's word, -1 when none came whole; 0 without reading when the handshake flag is clear.
  int64_t recvversion();
  // The client side: offer, read the answer, take its features. False leaves the connection open.
  bool chkver();
  // The server side on an accepted connection.
  bool acceptversion(sockpeerchecker* checker);
  // The server's answer to the client's word (the checker's say on the privilege it claims).
  bool answerversion(uint32_t client, sockpeerchecker* checker);
  bool accepthandshake(sockpeerchecker* checker);
  // The client word for a privilege and a server buffer size in bytes (bits 24-31: the size in
  // units of 16384, rounded to nearest, at most 255).
  static uint32_t client_word(uint32_t privilege, int64_t server_buffer);

  // "%s, Priv=%d, %s" (address, privilege, implementation name), or "Not open".
  ustring image() const;

  // ---- factories ----
  // Sockets of the type (tcp or ssl; none for any other). Client factories make nothing while a
  // cancel is pending. A buffer size of 0 is the socket layer's default (60000 bytes);
  // SYSTEM_BUFFERS sets none, so the system sizes the buffers by the traffic.
  static constexpr int64_t SYSTEM_BUFFERS = -1;
  static tcpsock* createrawclient(tsocktype type, const ipaddr& addr, int64_t bufsize = 0);
  static tcpsock* createclient(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize);
  static tcpsock* createrawserver(tsocktype type, int32_t port, int64_t bufsize = 0);
  static tcpsock* createserver(tsocktype type, int32_t port, int64_t bufsize);
  static refcounter<tcpsock> createrawclientp(tsocktype type, const ipaddr& addr, int64_t bufsize = 0);
  // With a connect time-out and, for TLS, the encryption type and strength; the peer must prove
  // the address's name.
  static refcounter<tcpsock> createclientp(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize,
                                           double conntimeout, const ustring& enctype, const ustring& strength);
  static refcounter<tcpsock> createrawserverp(tsocktype type, int32_t port, int64_t bufsize = 0);
  static refcounter<tcpsock> createserverp(tsocktype type, int32_t port, int64_t bufsize);
  // A connected socket to one port of the range, starting at a random one; null when none connects.
  static tcpsock* connectportrange(tsocktype type, const ustring& host, int32_t first, int32_t count);
  static refcounter<tcpsock> connectportrangep(tsocktype type, const ustring& host, int32_t first, int32_t count);
  // The first port of the range on which nothing accepts connections, or -1.
  static int32_t getserverportfromrange(const ustring& host, int32_t first, int32_t count);

  // TLS settings handed to a TLS implementation before it opens.
  struct tls_settings {
    bool load_chain = false, load_certificate = false, verify = false;
    bool peer_identity = false;
    ustring enctype, strength, identity;
  };
  tls_settings tls;
  double conntimeout = 0;

  // The pause after a bounce (cancel ends it early) and how long an accepted connection may take
  // to send its version word (and a client to receive the rest of the answer once it began);
  // settings for tests.
  static std::atomic<uint32_t> bounce_pause_ms;
  static std::atomic<int32_t> version_wait_seconds;
  // How many accepted connections may wait for their handshake at once.
  static std::atomic<int32_t> max_pending;
  // The bound of each connect with which getserverportfromrange probes a port (seconds; the
  // default of the connect time-out option).
  static std::atomic<int32_t> probe_connect_seconds;

 protected:
  // The implementation for opening: a client's, or a server's on this host (unspecified: the
  // unspecified address).
  virtual void createimpl(bool unspecified);
  tcpsockimpl* tcpimpl() const { return static_cast<tcpsockimpl*>(impl_); }

  sockimpl* impl_ = nullptr;
  bool client_ = false;
  bool handshake_ = false;
  bool accepted_ = false;

 private:
  // An accepted connection waiting for its first bytes: its TLS handshake (until secured), then
  // its version word, each step taken as the bytes come.
  struct pending {
    sockimpl* impl;
    ipaddr peer;
    int64_t deadline_ms = 0;       // of the current step
    int64_t word_deadline_ms = 0;  // of the version word
    bool secured = false;
    short events = POLLIN;  // what the next step waits for
    int32_t have = 0;
    uint8_t word[4] = {};
  };
  enum class progress { waiting, ready, dropped };
  // Takes the connection's steps as far as its bytes go: ready with the socket in out, waiting for
  // more, or dropped (its implementation still to be deleted).
  progress advance(pending& p, sockpeerchecker* checker, tcpsock*& out);
  void drop_pending(pending& p, bool timed_out, sockpeerchecker* checker);
  std::vector<pending> pending_;
  int32_t version_timeout_ = 30;
};

using tcpsockp = refcounter<tcpsock>;

class sslsock : public tcpsock {
 public:
  QK_ALLOC_TAG("sslsock")

  using tcpsock::open;
  using tcpsock::tcpsock;
  // Makes the TLS implementation, hands it the socket's TLS settings (a client that must prove the
  // peer's identity also gives the name it dialled for the certificate's name check), connects or
  // binds, and runs the version handshake.
  bool open(const ustring& netbind) override;

 protected:
  void createimpl(bool unspecified) override;
};
