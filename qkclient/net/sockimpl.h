// The socket implementations: sockimpl holds the system socket and makes the system calls for one
// socket object; tcpsockimpl is the TCP one (opening a client with a connect time-out or a server,
// listening, accepting, closing, resetting, the readiness waits, and the stream transfer with its
// read-ahead buffer and fault injection). tcpsock::timeout is the receive time-out, the only
// exception of the socket layer.
//
// Thread safety: one sender and one receiver may work on a connection at once (a send lock and a
// receive lock); close and reset may come from any thread at any time. A close while a transfer
// runs shuts the socket down, which wakes the transfer, and the descriptor itself is closed by the
// last transfer to leave, so a descriptor number is never closed twice or reused under a running
// call. -1 means "no socket".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/exceptions.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "text/ustring.h"

// An exception that carries a name: its description is the name, " exception\n" and the base text.
class named_exception : public uexception {
 public:
  explicit named_exception(const char* name) : name(name) {}
  std::string describe() const override;
  ustring name;
};

// The base of tcpsock (net/sock.h) that names its receive time-out tcpsock::timeout.
class tcpsock_base {
 public:
  // A receive whose readiness wait ran out.
  class timeout : public named_exception {
   public:
    timeout() : named_exception("tcp timeout") {}
  };
};

class sockimpl {
 public:
  static constexpr int NO_SOCKET = -1;
  static constexpr int64_t DEFAULT_BUFFER_SIZE = 60000;

  sockimpl(const sockimpl&) = delete;
  sockimpl& operator=(const sockimpl&) = delete;
  // Waits until no transfer uses the socket, then closes it.
  virtual ~sockimpl();

  virtual bool is_tls() const { return false; }
  virtual bool open(const ustring& netbind) = 0;
  // Takes the descriptor and closes it; while a transfer uses it, shuts it down to wake the
  // transfer and leaves the close to the transfer's end.
  virtual void close();
  virtual bool isclosed() const = 0;
  virtual ustring describe() const = 0;
  // The stream send: n bytes with their length in the 4 bytes before them.
  virtual int32_t send(char* bytes, int32_t n, int32_t timeout);
  virtual int32_t sendto(const char* bytes, int32_t n, const ipaddr& to);
  // One message; the sender's address into from.
  virtual int32_t recvfrom(fileref& out, int32_t timeout, ipaddr& from);
  virtual int32_t listen(int32_t backlog);
  // The next peer's implementation and address; null when none came.
  virtual sockimpl* accept(ipaddr& peer);
  virtual bool handshake() { return true; }

  // A step of an accepted connection that must not wait: what it came to, or what it waits for.
  enum class step { done, want_read, want_write, failed };
  // One step of the server side of the TLS handshake, without waiting (done at once without TLS).
  virtual step accept_step() { return step::done; }
  // Up to n bytes that are here now, without waiting: done with their count in got, a want when
  // none are, failed when the peer closed or the connection broke.
  virtual step read_nowait(char* buffer, int32_t n, int32_t& got);
  // Whether received bytes wait in a layer above the system socket (so a wait on the socket would
  // not see them).
  virtual bool buffered() const { return false; }
  virtual ustring name() const { return ustring(); }
  virtual void setcertoptions(bool, bool, bool) {}
  virtual void setencryption(const ustring&, const ustring&) {}
  virtual void setcertdir(const ustring&) {}
  virtual sockimpl* createacceptedsocket(int fd);

  // Waits until the socket is readable (or writable); 0 seconds waits without limit, in 60-second
  // rounds. True when ready.
  bool waitforsocket(int32_t seconds, bool readable);
  // Waits until the socket or another descriptor (an event a thread signals) is readable, at most
  // timeout_ms (-1: no limit): bit 1 the socket (also when it was closed meanwhile), bit 2 the
  // other descriptor; 0 when the time ran out.
  int waitreadable_or(int other_fd, int timeout_ms);
  // The first of the implementations that is readable within the time-out (0: no limit), or null.
  static sockimpl* waitreadable(const std::vector<sockimpl*>& list, int32_t seconds);
  // One implementation of a wait for several: the events to wait for (POLLIN, POLLOUT) and, after
  // the wait, those that came (0 for a closed implementation).
  struct waiter {
    sockimpl* impl;
    short events;
    short revents;
  };
  // Waits until one of the list is ready or the time-out (milliseconds, -1: no limit) runs out;
  // the number ready, 0 when none, -1 when the wait failed.
  static int waitany(std::vector<waiter>& list, int timeout_ms);

  // The library start of the TLS layer: starts the TLS context (certificate folder "." when none
  // is given) when the socket type is TLS; its status, 0 without TLS.
  static uint32_t libinit(bool usessl, bool verify, const ustring& strength, const ustring& pemdir);

  bool initsocket(int fd);
  void setbuffersize(int64_t bytes);
  bool setbufferopt(int option, int64_t bytes, const char* name);
  int bindlocal(int fd, int32_t port, const ustring& netbind);
  bool initserver(int fd, const ustring& netbind);
  bool initclient(int fd, const ipaddr& peer, double seconds, const ustring& netbind);

  int fd() const;
  int32_t port() const { return port_; }
  int64_t buffersize() const { return bufsize_; }

  bool scramble = true;
  bool crc_check = false;
  bool recv_without_lock = false;
  bool send_without_lock = false;

 protected:
  sockimpl(int32_t port, int64_t bufsize) : port_(port), bufsize_(bufsize) {}

  // A transfer's hold on the descriptor: -1 (nothing held) when there is no socket.
  int enter_io();
  void leave_io();
  struct io_scope {
    explicit io_scope(sockimpl& s) : s(s), fd(s.enter_io()) {}
    ~io_scope() {
      if (fd >= 0) s.leave_io();
    }
    sockimpl& s;
    int fd;
  };
  // Sets the descriptor of a new socket.
  void adopt(int fd);
  // close() with the wake-up of a running transfer by shutdown(how).
  void close_socket(int how);

  int32_t port_;
  int64_t bufsize_;

 private:
  mutable std::mutex handle_lock_;
  std::condition_variable_any idle_;
  int fd_ = NO_SOCKET;
  int users_ = 0;
  bool close_pending_ = false;
};

class tcpsockimpl : public sockimpl {
 public:
  // The storage protocol's default largest message data; the read-ahead buffer holds it with 124
  // bytes of header room, and grows for a larger message that the process-wide maximum (or its
  // change window) admits.
  static constexpr int32_t MAX_MESSAGE_DATA = 65412;
  static constexpr int32_t READ_AHEAD_SIZE = MAX_MESSAGE_DATA + 124;

  // A client of the peer.
  tcpsockimpl(const ipaddr& peer, int64_t bufsize);
  // A server on the port: bound to loopback unless open names an interface (local_host: the
  // address shown is this host's).
  tcpsockimpl(int32_t port, int64_t bufsize, bool local_host);
  // An accepted connection.
  tcpsockimpl(int fd, const tcpsockimpl& listener);
  ~tcpsockimpl() override;

  bool open(const ustring& netbind) override;
  void close() override;
  // Abortive close: the connection ends with a reset.
  void reset();
  bool isclosed() const override { return closed_.load() != 0; }
  // Bytes of the read-ahead buffer not taken yet. Only the thread that reads the socket may ask.
  bool buffered() const override { return unread_ > 0; }
  ustring describe() const override;
  ustring name() const override { return "TCP"; }
  int32_t listen(int32_t backlog) override;
  sockimpl* accept(ipaddr& peer) override;
  sockimpl* createacceptedsocket(int fd) override;
  // The next peer's descriptor, accepting again past peers a named interface refuses.
  int genAccept(ipaddr& peer);
  // One accept of a listener known to be readable: the peer's implementation, or null (refused:
  // the peer was one a named interface refuses, and was let go).
  sockimpl* accept_ready(ipaddr& peer, bool& refused);

  // ---- transfer ----
  int32_t send(char* bytes, int32_t n, int32_t timeout) override;
  int32_t sendall(const char* bytes, int32_t n, int32_t timeout);
  int32_t recvfrom(fileref& out, int32_t timeout, ipaddr& from) override;
  int32_t rawrecv(fileref& out, int32_t n, int32_t timeout, ipaddr& from);
  // The same, copied into the caller's buffer.
  int32_t rawrecv(char* buffer, int32_t n, int32_t timeout, ipaddr& from);
  // The byte runs of the control channel: all n bytes out, or n bytes in (first those the
  // read-ahead buffer holds, then straight from the socket into the caller's buffer); n, 0 when the
  // peer closed, negative on error; recvbytes throws tcpsock::timeout.
  int32_t sendbytes(const char* bytes, int32_t n, int32_t timeout) { return sendall(bytes, n, timeout); }
  int32_t recvbytes(char* buffer, int32_t n, int32_t timeout);

  const ipaddr& address() const { return address_; }
  double conntimeout = 0;  // seconds, 0 none
  // Counts of system receives and sends, and of compactions (for tests and benchmarks).
  std::atomic<int64_t> receives{0}, sends{0}, compactions{0};

 protected:
  virtual int32_t sendfunc(const char* bytes, int32_t n, int32_t timeout);
  virtual int32_t recvfunc(char* buffer, int32_t size, int32_t timeout, ipaddr& from);
  int32_t fill(char* buffer, int32_t n, int32_t timeout, ipaddr& from, int32_t& count, int32_t& offset, int32_t size);
  // A fault-injection point of the given type: true when the operation must fail.
  bool inject(int type);
  // The countdown from the flag words 7 and 8: x08 + random % x07 + 100, or off when x07 is 0.
  void arm_faults();

 private:
  // Moves the unread bytes to the start of a new buffer that holds need bytes at least.
  void compact(int32_t need);
  // rawrecv's work: n bytes through the read-ahead buffer, handed to take at their offset there.
  template <class Take>
  int32_t take_ahead(int32_t n, int32_t timeout, ipaddr& from, Take take);
  bool expected_peer(const ip6address& peer) const;
  // One accept: the descriptor, or NO_SOCKET (refused: a peer the named interface refuses).
  int accept_once(ipaddr& peer, bool& refused);

 protected:
  std::atomic<int32_t> closed_{1};
  std::mutex close_lock_;
  bool client_ = false;
  bool shutdown_on_close_ = false;
  ipaddr address_;
  ip6address accepted_peer_;

 private:
  std::vector<ip6address> netbind_addresses_;  // a server's named interface
  std::mutex send_lock_, recv_lock_;
  fileref readahead_;
  int32_t read_offset_ = 0;
  int32_t unread_ = 0;
  std::atomic<int32_t> countdown_{0};
};
