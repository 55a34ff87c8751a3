// ctl_state: the record of one conversation with a peer about one piece of work. It ties a send
// queue (towards the peer) and a receive queue (towards the local manager) to the work's identity
// (client id, plug-in id, work-order id) and status (start and finish time, exit code, error
// message, status bits, the last progress or wrap-up message). Connections, managers, the
// listener and the spawn thread share it through ctl_statep.
//
// Thread safety: the status fields (bits, finish time, exit code, error message, saved message)
// and the pending progress requests are written and read under the state lock; identity, program
// path and queues are fixed at construction. The sequence counter belongs to the work-order
// manager's thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "platform/mutex.h"
#include "spawn/arglist.h"
#include "text/datetime.h"

class waitqueue;

QK_HANDLE(ctl_state);

// A work order's own log: it receives the child's command line and its end report. Lines come
// from the spawn thread; an implementation serialises them itself.
class ctl_worklog {
 public:
  virtual ~ctl_worklog() = default;
  // One line of a user-log kind (output::WARNING, output::INFO), without its line end.
  virtual void write(int kind, const ustring& line) = 0;
};

class ctl_state : public countptr {
 public:
  QK_ALLOC_TAG("ctl_state")

  // Status bits.
  enum : uint32_t {
    FINISHED = 0x1,          // the status report adds finishUTC, exitcode and errormessage
    CANCEL_SENT = 0x2,       // a cancel was sent
    WRAPUP_DELIVERED = 0x4,  // the wrap-up reached the initiating agent
    ENGINE_PROGRESS = 0x8,   // progress and status also go on the send queue
    SPAWN_6000 = 0x10,       // the second spawn form uses the flags 0x6000
    SHUTDOWN_QUEUED = 0x20,  // a shutdown_connection request is on the send queue
    REVERSE_SEQUENCE = 0x40, // the sequence counter counts downwards
    SNAPUP = 0x80,
    RESTORE = 0x100,
    TO_INITIATOR = 0x200,    // results go to the initiating agent instead of the supervisor
    NOTIFY = 0x400,          // the server side of a connection sends notifications for this state
  };

  // An empty queue handle is replaced by a new queue "send-<wid>" or "recv-<wid>".
  ctl_state(const id_record& cid, const pidtype& pid, const widtype& wid, const ustring& program, ctl_queuep send,
            ctl_queuep recv);
  ~ctl_state() override;
  ctl_state(const ctl_state&) = delete;
  ctl_state& operator=(const ctl_state&) = delete;

  // A message that asks for a reply (ack true) carries the given reply queue; on the receive
  // side the state's send queue when none is given, so the local manager's reply goes out to the
  // peer. A message that asks for none carries no reply queue.
  ctl_queue::retcode enq_recv(ctl_messagep message, ctl_queuep reply);
  ctl_queue::retcode enq_send(ctl_messagep message, ctl_queuep reply);
  ctl_queue::retcode deq_recv(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds);
  ctl_queue::retcode deq_send(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds);
  bool terminate_send();
  bool terminate_recv();
  // Queues one shutdown_connection request (once for the state's life), then terminates both
  // queues; the send thread still writes what the send queue holds.
  void shutdown_connection();

  pidtype get_pid() const { return pid_; }
  widtype get_wid() const { return wid_; }
  id_record get_cid() const { return cid_; }
  ustring get_cid_image(int index) const { return cid_.image(index); }
  ustring get_program() const { return program_; }
  datetime get_start_time() const { return start_; }
  datetime get_finish_time() const;
  int32_t get_exit_code() const;
  ustring get_error_message() const;
  ctl_messagep get_saved_message() const;
  const ctl_queuep& send_queue() const { return send_; }
  const ctl_queuep& recv_queue() const { return recv_; }

  void set_flags(uint32_t bits, bool on);
  uint32_t get_flags() const { return flags_.load(std::memory_order_acquire); }
  bool is_finished() const { return get_flags() & FINISHED; }
  bool is_cancel_sent() const { return get_flags() & CANCEL_SENT; }
  bool is_engine_progress() const { return get_flags() & ENGINE_PROGRESS; }
  bool is_spawn_6000() const { return get_flags() & SPAWN_6000; }
  bool is_snapup() const { return get_flags() & SNAPUP; }
  bool is_restore() const { return get_flags() & RESTORE; }
  bool is_to_initiator() const { return get_flags() & TO_INITIATOR; }
  void set_finish_time(datetime when);
  void set_exit_code(int32_t code);
  void set_error_message(const ustring& text);
  void set_saved_message(const ctl_messagep& message);
  // The work order's own log; none unless one is given.
  std::shared_ptr<ctl_worklog> get_workorder_log() const;
  void set_workorder_log(std::shared_ptr<ctl_worklog> log);

  // Pending progress requests, at most MAX_PENDING_PROGRESS (a further one pushes the oldest out):
  // the last pushed comes out first. A push wakes the progress reader's queue when one is
  // installed.
  static constexpr size_t MAX_PENDING_PROGRESS = 64;
  void push_progress_request(const ctl_messagep& message);
  ctl_messagep pop_progress_request();
  size_t pending_progress_requests() const;
  void set_progress_queue(waitqueue* queue);

  // The process started for this work (0: none yet), set by whoever starts it. Only that process,
  // or one it started, may greet for the state on the local listener, and only once.
  void set_child_pid(int32_t pid);
  int32_t get_child_pid() const { return child_pid_.load(std::memory_order_acquire); }
  // The process once it is set within the time (0: not at all); 0 when none is.
  int32_t wait_child_pid(uint32_t milliseconds) const;
  // True for the first caller only: the state's one greeting is taken.
  bool claim_greeting() { return !greeted_.exchange(true, std::memory_order_acq_rel); }
  bool is_greeted() const { return greeted_.load(std::memory_order_acquire); }

  int32_t next_sequence(bool advance);
  void set_reverse_sequence(bool on);

  // A new workorder_status reply describing the work.
  ctl_messagep status_message() const;

  // The child's argument list, for the spawn thread.
  arglist args;

 private:
  mutable std::recursive_mutex lock_;
  const id_record cid_;
  const pidtype pid_;
  const widtype wid_;
  const ustring program_;
  ctl_messagep saved_;
  std::atomic<uint32_t> flags_{0};
  std::atomic<int32_t> child_pid_{0};
  uevent child_set_;
  std::atomic<bool> greeted_{false};
  const datetime start_;
  datetime finish_;
  int32_t exit_code_ = 0;
  ustring error_message_;
  std::shared_ptr<ctl_worklog> worklog_;
  int32_t sequence_ = 1;
  ctl_queuep send_;
  ctl_queuep recv_;
  std::vector<ctl_messagep> pending_progress_;
  waitqueue* progress_queue_ = nullptr;
};
