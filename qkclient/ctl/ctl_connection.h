// ctl_connection: one control-channel connection over a TCP or TLS socket, between a calling side
// (which connects and greets) and an accepting side (which a listener handed the socket). The
// greeting chooses the message version and ties the connection to a ctl_state; from then on a send
// thread writes what the state's send queue holds, and a receive thread hands each reply to the
// queue its sender waits on and everything else to the state's receive queue. Socket events become
// local notices (connect, disconnect, send and receive time-outs); a shutdown_connection message
// ends the traffic in order, and an ending run (the run stage final) ends it but for the run's last
// words (ctl_message::last_word). A request that cannot be sent is answered at once, with an error
// reply under its id, on the queue its sender waits on.
//
// Frames (ctl/ctl_message_header.h) are written by lowsend and read by lowrecv_checksize / lowrecv;
// the greeting code uses them before the threads exist, the threads afterwards: the one reader at a
// time holds the socket reader's role (the receive thread, or a thread waiting on a queue the
// connection feeds, which reads for itself while nobody else does: ctl_queue's reader), and the
// one writer at a time holds the send queue's write lock: the send thread, or a thread that enqueued a small message while the send thread was idle
// and writes it itself (ctl_queue's writer, attached while the send thread runs). Closing may come
// from either thread, from wait or from terminate (the socket layer makes that safe).
//
// Thread safety: the constructor, handshake and the destructor run on the owner's thread; wait and
// terminate may also run on another (a terminate may come while the handshake runs: the thread
// handles are kept under a lock, and a socket the greeting makes after a terminate is closed at
// once). The version and the size limits change only during the greeting, before the threads
// start. The reply table has its own lock; the terminating flag, the time stamps and the
// time-outs are atomics; shutdown-sent is set only by the writer, shutdown-received only by the
// reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "base/tassoc.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_state.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "net/sock.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "text/ustring.h"

class ctl_table;

QK_HANDLE(ctl_connection);

class ctl_connection : public countptr {
 public:
  QK_ALLOC_TAG("ctl_connection")

  // Long waits of the protocol, before QK_TIME_SCALE (qk_scaled_ms).
  static constexpr int32_t GREETING_WAIT_S = 300;
  static constexpr uint32_t THREAD_READY_WAIT_MS = 300000;
  static constexpr uint32_t SHUTDOWN_WAIT_MS = 30000;
  static constexpr uint32_t CONNECT_PAUSE_MS = 20000;
  static constexpr uint32_t BACKOFF_MS = 10000;
  // Empty receives in a row after which every further one pauses BACKOFF_MS.
  static constexpr uint32_t BACKOFF_AFTER = 10;
  // The send thread's dequeue wait when no send time-out is set.
  static constexpr int32_t DEFAULT_SEND_WAIT_S = 60;
  // The error number of a greeting's answer (or of the caller's reply to an answer it cannot
  // read) that refuses the connection; errdesc says why.
  static constexpr int32_t GREETING_REFUSED = 5;
  // Messages whose text is at most this long may be written by the thread that enqueues them.
  static constexpr int64_t DIRECT_SEND_MAX = 0x10000;
  // The channel's sockets (connected and listening) leave their buffer sizes to the system, which
  // grows them with the traffic: a fixed window of 60000 bytes holds a large message to a few
  // MB/s, each piece waiting for the peer's receive thread to wake.
  static constexpr int64_t SOCKET_BUFFERS = tcpsock::SYSTEM_BUFFERS;

  class ctl_connection_send : public threadbase {
   public:
    explicit ctl_connection_send(ctl_connection& conn);
    // Runs the loop once more (it ends at once: the socket is closed or shutdown-sent is set by
    // now), then closes a socket still open.
    ~ctl_connection_send() override;
    void body() override;
    // Set once the thread has named itself.
    uevent initialised;

   private:
    // The send loop; its result is traced.
    int32_t do_loop();
    ctl_connection& conn_;
  };

  class ctl_connection_recv : public threadbase {
   public:
    explicit ctl_connection_recv(ctl_connection& conn);
    ~ctl_connection_recv() override;
    void body() override;
    // One receive with the back-off after too many empty ones (the socket reader's role held);
    // empty when nothing came.
    ctl_messagep recv_one(const tcpsockp& sock, int32_t timeout);
    uevent initialised;

   private:
    void notify(ctl_messagep notice, const char* failure_trace);
    ctl_connection& conn_;
  };

  // The calling side: the state is known, the socket is made by the greeting.
  ctl_connection(ctl_table* owner, ctl_statep state, const ipaddr& peer);
  // The accepting side: the socket came from a listener; the greeting finds the state.
  ctl_connection(ctl_table* owner, const ipaddr& peer, tcpsockp sock);
  ~ctl_connection() override;
  ctl_connection(const ctl_connection&) = delete;
  ctl_connection& operator=(const ctl_connection&) = delete;

  // The socket's peer address text; empty (and warning <6657>) without a socket.
  virtual ustring key() const;
  virtual void enable_notify(bool notify, int32_t recv_timeout_s, int32_t send_timeout_s);
  // From a received first frame (empty: none); parsed, then the greeting form below with an empty
  // interface text.
  virtual bool handshake(const fileref& first_frame, const ustring& key, int32_t version, int32_t redirect_port);
  virtual ctl_statep get_state() const;
  virtual void reserved_slot() {}
  // Waits for the end of the traffic: joins the send thread, waits a bounded time for the peer's
  // shutdown, closes the socket and joins the receive thread.
  virtual void wait();
  // Ends the connection: wakes every sender waiting for a reply (terminate_reply_queues), waits
  // first when asked, closes the socket.
  virtual void terminate(bool wait_first, bool terminate_reply_queues);

  // The greeting (given or made here), the side's start-up and then the remaining thread.
  bool handshake(ctl_messagep greeting, const ustring& key, int32_t version, int32_t redirect_port,
                 const ustring& interface_text);
  // The owner table's supervisor's ctlusessl option; false without a supervisor.
  bool get_ssl_flag() const;
  // A connected socket (TLS: both ends verified against the product CA), or empty.
  tcpsockp connect(const ipaddr& peer, bool use_ssl, const ustring& interface_text);
  bool startup_client(tcpsockp& sock, const ustring& key, ctl_messagep greeting, int32_t version, bool use_ssl,
                      const ustring& interface_text);
  bool startup_server(tcpsockp sock, ctl_messagep greeting, int32_t redirect_port);
  void set_version(int32_t peer_version);
  // The calling side's peer may not be there (a command-line run goes on without its agent): a
  // connect that finds nobody is a Warning, not an Error. Set before the handshake.
  void set_peer_optional(bool optional) { peer_optional_ = optional; }
  bool startup_send(ctl_statep state, tcpsockp sock);
  bool startup_recv(tcpsockp sock);

  // ---- Frames on the socket (ctl_connection_frame.cpp) ----
  // One frame; false when it was not written whole (nothing is written for a message over the
  // send limit, which is reported).
  bool lowsend(const tcpsockp& sock, const ctl_messagep& mess, int32_t version, bool report_internal);
  // lowsend of a large message: its text is counted, then written, enciphered and sent in pieces
  // behind the size word and header; a failure once the frame has begun closes the socket.
  bool lowsend_streamed(const tcpsockp& sock, const ctl_messagep& mess, int32_t version, bool report_internal);
  // The size word; false when none came or it cannot even hold the header.
  bool getmsglen(const tcpsockp& sock, uint32_t& size, int32_t timeout_s);
  // The size word, then the frame; a size over the receive limit closes the connection (the
  // stream cannot be read in step again).
  ctl_messagep lowrecv_checksize(const tcpsockp& sock, int32_t timeout_s);
  // The frame of a known size (0: read and check the size word first); foreign_key as for
  // ctl_message_header::checkheader.
  ctl_messagep lowrecv(const tcpsockp& sock, int32_t timeout_s, uint32_t size, bool* foreign_key = nullptr);
  ctl_messagep lowdata(fileref block);
  // The limits after the greeting: what we send is bounded by the peer's announced maximum (at
  // version 3; a maximum below the greeting's own frame counts as that frame's size, so the
  // greeting's answer still goes out), what we accept by our own for the version.
  void set_mess_maxsize(int32_t value);
  // True while the socket exists and is open and the run stage is below RSTAGE_FINAL; for an
  // ending run's last word (ctl_message::last_word) the run stage does not count.
  static bool keep_going(const tcpsockp& sock, const char* caller, bool last_word = false);

  bool is_server() const { return is_server_; }
  int32_t version() const { return version_.load(std::memory_order_relaxed); }
  int32_t send_maxsize() const { return send_maxsize_.load(std::memory_order_relaxed); }
  int32_t recv_maxsize() const { return recv_maxsize_.load(std::memory_order_relaxed); }
  const ipaddr& peer() const { return peer_; }
  // Who sent what this connection reads, for the lines that refuse it: the peer's address and,
  // once known, the work order of the connection's state.
  ustring sender_image() const;
  tcpsockp socket() const;
  bool shutdown_sent() const { return shutdown_sent_.is_set(); }
  bool shutdown_received() const { return shutdown_received_.is_set(); }
  // The requests whose replies are still awaited.
  int32_t replies_pending() const { return static_cast<int32_t>(reply_pending_.size()); }
  // Takes the queue a request's requester waits on out of the reply table; false when none.
  bool take_reply_queue(const ustring& mid, ctl_queuep& queue) { return reply_pending_.take(mid, queue); }
  bool notify_enabled() const { return notify_.load(std::memory_order_relaxed); }

  // The number of connect attempts of every calling side (0 or less: no limit); 1 at start.
  static std::atomic<int32_t> connect_attempts;

  // Reports a failed send (n: the last write's count, err: errno after it) when the run already
  // failed, naming the message by its masked image; traced otherwise.
  static void report_send_failure(const tcpsockp& sock, const ctl_messagep& mess, int32_t retcode,
                                  bool report_internal, int32_t n, int32_t err);
  static void report_recv_failure(const tcpsockp& sock);

 private:
  class direct_writer;
  class socket_reader;
  static std::shared_ptr<socket_reader> make_reader(ctl_connection& conn);
  // Hands one received message on, under the reader's role: a reply to the queue its requester
  // waits on, anything else to the state's receive queue. True when it was the peer's shutdown.
  bool deliver(const ctl_messagep& mess);
  // A receive that waited its time-out: the warning, and the notice when a time-out is set.
  void recv_timed_out(int32_t timeout);
  // Sends one message taken from the send queue (under its write lock): enters the reply table,
  // writes the frame, answers an unsent request, marks a sent shutdown and the time of the send.
  void send_one(const tcpsockp& sock, const ctl_messagep& mess, ctl_queuep reply);
  bool startup_client_once(tcpsockp& sock, const ustring& key, ctl_messagep greeting, int32_t version, bool use_ssl,
                           const ustring& interface_text, bool redirected);
  bool terminating() const;
  // Sets the socket; one set after a terminate is closed at once.
  void set_socket(tcpsockp sock);
  void delete_threads();
  std::shared_ptr<ctl_connection_send> send_thread() const;
  std::shared_ptr<ctl_connection_recv> recv_thread() const;
  static int64_t now_ticks();

  ctl_table* const owner_;
  const bool is_server_;
  ctl_statep statep_;
  ipaddr peer_;
  // Set by the greeting before the threads start; read by them afterwards, and by any thread
  // through socket(): reads and the write go through sock_lock_.
  mutable std::mutex sock_lock_;
  tcpsockp sockp_;
  tassoc<ustring, ctl_queuep> reply_pending_;
  std::atomic<int64_t> last_send_{0};
  // Sends since the start: the send thread's time-out notice is given only when none was made
  // (directly) while it waited.
  std::atomic<uint64_t> sends_{0};
  std::atomic<int32_t> send_timeout_s_{0};
  std::atomic<int64_t> last_recv_{0};
  std::atomic<int32_t> recv_timeout_s_{0};
  // The two threads and the state (which the accepting side's greeting sets): made by the greeting,
  // read by wait, terminate and get_state on any thread.
  mutable std::mutex threads_lock_;
  std::shared_ptr<ctl_connection_send> sendt_;
  std::shared_ptr<ctl_connection_recv> recvt_;
  mutable std::mutex terminating_lock_;
  int32_t terminating_ = 0;
  std::atomic<bool> notify_{false};
  uevent shutdown_sent_;
  uevent shutdown_received_;
  // Set by terminate: ends the receive thread's back-off pause early.
  uevent wake_;
  // Reads the socket for a thread waiting on a queue the connection feeds; made with the
  // connection, reading while the receive thread runs.
  std::shared_ptr<socket_reader> reader_;
  std::atomic<int32_t> version_{1};
  std::atomic<int32_t> send_maxsize_{0xA00000};
  std::atomic<int32_t> recv_maxsize_{0xA00000};
  std::atomic<int32_t> greeting_size_{0};  // the frame of the greeting's answer, once sent
  bool peer_optional_ = false;

  friend class ctl_connection_send;
  friend class direct_writer;
  friend class socket_reader;
  friend class ctl_connection_recv;
};
