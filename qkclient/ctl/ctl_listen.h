// ctl_listen: the thread that accepts control connections from processes on this machine, above
// all the engine children the plug-in starts, which call back on the port passed on their command
// line. It listens on 127.0.0.1 on a port the system chooses, over TLS when the certificate files
// are present (uses_tls), and for each accepted peer:
//   - keeps it only when its address is the loopback address and its user is ours or root (from
//     the system's socket table: TCP sockets carry no credentials), checked before anything is
//     read from it;
//   - reads its greeting on a short-lived thread of its own, so a silent peer holds up nobody; a
//     peer that sends nothing within FIRST_BYTE_WAIT_S is let go, and one process has at most
//     MAX_GREETINGS_PER_PEER greetings read at once;
//   - admits a greeting that routes to a manager only from the process that manager started (or
//     one of its descendants), and only once per manager key; the console path (which routes to
//     the supervisor) only when set_accept_console is on;
//   - registers a server-side ctl_connection in the control table and runs its handshake.
// The table's destructor calls terminate, which ends a blocked accept at once and waits for the
// greeting threads.
//
// Thread safety: the port, the flags and the stop flag are atomics; the listening socket handle
// and the list of greeting threads each have a lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "net/ipaddr.h"
#include "net/sock.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "text/ustring.h"

class ctl_table;

QK_HANDLE(ctl_listen);

class ctl_listen : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_listen")

  // Waits of the listener, before QK_TIME_SCALE (qk_scaled_ms).
  static constexpr uint32_t READY_WAIT_MS = 300000;
  static constexpr uint32_t RETRY_WAIT_MS = 1800000;
  // The most greetings read at once, and of one peer process; a peer beyond them is let go at once.
  static constexpr size_t MAX_GREETINGS = 64;
  static constexpr size_t MAX_GREETINGS_PER_PEER = 4;
  // The wait for the first byte of a peer that no manager started, before QK_TIME_SCALE; the
  // greeting then has the protocol's whole wait (ctl_connection::GREETING_WAIT_S), which a
  // manager's child (slow to begin on a busy machine) has from the start.
  static constexpr int32_t FIRST_BYTE_WAIT_S = 10;
  // How long a greeting waits for its manager's starter to register the child that sends it.
  static constexpr uint32_t CHILD_REGISTER_WAIT_MS = 2000;
  // Ancestors walked from a peer process looking for the manager's child.
  static constexpr int MAX_ANCESTRY = 64;
  // Processes looked into before the whole process table when a peer's process is sought.
  static constexpr size_t MAX_LIKELY_PROCESSES = 256;

  explicit ctl_listen(ctl_table* table);
  ~ctl_listen() override;

  // Starts the thread and, unless debug flag word 21 bit 0x10000 is set, waits for it to listen
  // (error <14776> when it does not in time; the thread goes on).
  void start() override;
  void body() override;
  // The message exists, parsed, and is a greeting.
  virtual bool is_greeting(const ctl_messagep& message) const;
  // Stops the thread (a blocked accept returns at once) and the greeting threads, and waits for
  // them all.
  virtual void terminate();
  // True when the ready event is set within the time.
  bool wait_ready(uint32_t milliseconds) const;
  // The port once ready within the time, else -1.
  int32_t wait_port(uint32_t milliseconds) const;
  // The run stage is final or the stop flag is set.
  bool is_stopping() const;

  void set_backlog(int32_t backlog) { backlog_ = backlog; }
  // Greetings of the console program (routed to the supervisor's queue); off at construction.
  void set_accept_console(bool on) { accept_console_ = on; }

  // Whether the local listener speaks TLS: the process's TLS layer runs and the certificate files
  // are in its certificate folder. The spawner of children that call back asks the same, so a
  // child is told to call back over TLS exactly when the listener expects it.
  static bool uses_tls();

  // ---- who may connect ----
  // The user and the socket inode of the loopback socket whose address is local and whose peer is
  // remote, from the system's socket tables (TCP sockets carry no credentials of their own).
  static bool socket_owner(const ipaddr& local, const ipaddr& remote, uid_t& uid, unsigned long& inode);
  // The process holding the socket of the inode; 0 when none of the processes we may look into.
  static pid_t socket_process(unsigned long inode);
  // The one of the likely processes and their descendants (at most MAX_LIKELY_PROCESSES of them)
  // holding the socket of the inode; 0 when none does.
  static pid_t socket_process_among(unsigned long inode, const std::vector<pid_t>& likely);
  // The processes the managers of the table have started.
  std::vector<pid_t> manager_children() const;
  // A peer's user may connect when it is ours or root.
  static bool peer_uid_allowed(uid_t uid);
  // The process is the ancestor or one of its descendants (walking at most MAX_ANCESTRY parents).
  static bool is_same_or_descendant(pid_t pid, pid_t ancestor);
  // The process is one a manager has started, or a descendant of one.
  bool started_by_a_manager(pid_t pid) const;
  // Whether the greeting, from the peer process, may go on to the handshake: empty when it may,
  // else why not. A greeting for a manager's state claims that state's one greeting.
  ustring admit(const ctl_messagep& greeting, pid_t peer_pid);

 protected:
  class greeter;

  // Finds the accepted peer's process, reads its greeting and hands the socket to a connection.
  void greet(greeter& self);
  // Joins the greeting threads that have finished.
  void reap_greeters();
  // Closes the sockets of the greeting threads still reading, and joins them all.
  void stop_greeters();
  tcpsockp listening_socket() const;

  ctl_table* const table_;
  std::atomic<int32_t> port_{0};
  std::atomic<int32_t> backlog_{0x7FFFFFFF};
  std::atomic<bool> accept_console_{false};
  mutable std::mutex sock_lock_;
  tcpsockp sockp_;
  uevent ready_;
  std::atomic<bool> stop_{false};
  std::mutex greeters_lock_;
  std::vector<std::unique_ptr<greeter>> greeters_;
};
