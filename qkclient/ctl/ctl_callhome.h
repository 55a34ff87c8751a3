// ctl_callhome: the thread that keeps the plug-in's one outgoing control connection to the agent
// that started it. It connects to the agent's control port, greets with a key so the agent routes
// the connection to the right manager, and serves the connection until it ends; with the
// reconnect switch on it connects again after a pause (cut short by the application's cancel and
// by terminate). The queues it serves belong to its state, which the plug-in builds on the
// supervisor's queues: what the supervisor sends goes out to the agent, what the agent sends
// reaches the supervisor. With ctlusessl the agent's certificate is verified against the product
// CA (the connection's calling side does that).
//
// Thread safety: the thread starts in the constructor. send and sendrecv run on the caller's
// thread and only use the state's queues; terminate may run on any thread. The current
// connection is replaced and read under a lock; the terminate event is the only other signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ctl/ctl_connection.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_state.h"
#include "net/ipaddr.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "text/ustring.h"

class ctl_table;

class ctl_callhome final : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_callhome")

  // The pause before connecting again, before QK_TIME_SCALE (qk_scaled_ms).
  static constexpr uint32_t RECONNECT_WAIT_MS = 60000;
  // The slices in which sendrecv waits for a reply.
  static constexpr uint32_t REPLY_SLICE_S = 5;

  // One connection, served until it ends. The thread starts before the constructor returns. With
  // peer_optional the caller goes on without the agent when it is not there (a command-line run):
  // finding nobody to connect to is then a Warning.
  ctl_callhome(ctl_table* table, ctl_statep state, const ipaddr& peer, const ustring& key, bool peer_optional = false);
  // The same with the encryption text and the reconnect switch given.
  ctl_callhome(ctl_table* table, ctl_statep state, const ipaddr& peer, const ustring& encryption, const ustring& key,
               bool reconnect, bool peer_optional = false);
  // Terminates and joins: no thread is left.
  ~ctl_callhome() override;
  ctl_callhome(const ctl_callhome&) = delete;
  ctl_callhome& operator=(const ctl_callhome&) = delete;

  void body() override;
  // Onto the state's send queue: terminated_ret after terminate (not queued), null_ret without a
  // message, else the queue's code. A reply queue the message does not want is dropped.
  ctl_queue::retcode send(ctl_messagep message, ctl_queuep reply);
  // Sends and waits for the reply in slices of REPLY_SLICE_S seconds, for about seconds in all
  // (0 or less: no limit): dequeued_ret with the reply, timeout_ret, terminated_ret, or null_ret
  // (sending failed, or the message wants no reply).
  ctl_queue::retcode sendrecv(ctl_messagep message, ctl_messagep& reply, int32_t seconds);
  // Ends the thread: sets the terminate event, terminates the state's queues and the connection.
  void terminate();

  const ustring& encryption() const { return encryption_; }
  const ustring& key() const { return key_; }
  ctl_connectionp connection() const;
  bool is_terminated() const { return terminate_.is_set(); }
  // The thread has given up: every connect attempt failed, or the connection ended and none
  // follows. Until then a connection may still come, however long a busy machine takes.
  bool has_ended() const { return ended_.load(); }

 private:
  // Still running, not terminated (and, for another attempt, reconnecting).
  bool may_go_on() const;
  // The pause before the next attempt; false when the application was cancelled or terminate came.
  bool pause_before_reconnect();

  ctl_table* const table_;
  const ipaddr peer_;
  const ustring encryption_;
  const ustring key_;
  const bool reconnect_;
  const bool peer_optional_;
  const ctl_statep statep_;
  mutable std::mutex conn_lock_;
  ctl_connectionp conn_;
  uevent terminate_;
  std::atomic<bool> ended_{false};
};
