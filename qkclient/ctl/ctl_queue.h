// ctl_queue: the named queue every control message travels through inside the program. An element
// is a message and, optionally, the queue its sender wants the reply on. Any thread enqueues; one
// consumer dequeues, waiting with an optional limit. A queue is stopped by terminate rather than
// destroyed: it refuses new messages from then on, still hands out what it holds, in order, and
// once empty answers terminated_ret at once to every dequeue, so no consumer ever waits on a
// terminated queue. terminate(true) also discards what is queued and terminates the reply queues
// of the requests still waiting, and theirs in turn.
//
// A queue that feeds a connection's send thread may have a writer attached: a small message
// enqueued while the queue is empty and the send thread idle is then written by the enqueuing
// thread itself, which spares the hand-off to the send thread and back. Order is kept by the
// write lock: the send thread holds it from taking a message until that message is written, and
// a message is written directly only by a thread holding it that finds the queue empty, so every
// message enqueued before it has been written by then. A thread that must never block on a
// socket (a receive thread: two connections could wait on each other) marks itself and always
// queues.
//
// A queue fed by a connection's receive side (the state's receive queue, the queue a request's
// reply comes back on) may have a reader attached: a consumer that finds the queue empty reads the
// connection's socket itself while no other thread does, and delivers each message where the
// receive thread would have, until one lands in its own queue. That spares the hand-off from the
// receive thread. Whatever else enqueues to the queue, or ends it, wakes a consumer that reads.
//
// Thread safety: the element list, the terminated state, the writer and the reader are guarded by
// the queue's lock; the consumer waits on a condition of that lock. The write lock is taken before the
// queue's lock, never after. The size limit and the latch are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "ctl/ctl_message.h"
#include "text/ustring.h"

QK_HANDLE(ctl_queue);

class ctl_queue : public countptr {
 public:
  QK_ALLOC_TAG("ctl_queue")

  enum retcode : int32_t {
    null_ret = 0,
    error_ret = 1,  // never produced by the queue itself
    dequeued_ret = 2,
    enqueued_ret = 3,
    timeout_ret = 4,
    terminated_ret = 5,
    too_large_ret = 6,
    end_of_enum_ret = 7,
  };
  static constexpr int32_t DEFAULT_MAX_SIZE = 0x10000000;
  // A message is refused when its text is this close to the limit or above.
  static constexpr int32_t SIZE_MARGIN = 1024;

  // Writes a message straight to the connection the queue feeds.
  class writer {
   public:
    virtual ~writer() = default;
    // Called with the write lock held and the queue empty. False (message and reply untouched)
    // when the message must be queued instead; true once it was taken, written or not.
    virtual bool write_now(ctl_messagep& message, ctl_queuep& reply) = 0;
  };

  // Reads the connection that feeds the queue for a consumer that would otherwise wait.
  class reader {
   public:
    virtual ~reader() = default;
    // Called by a consumer that found the queue empty, with no lock held: reads messages from the
    // connection and delivers them until the queue holds one or ends, or until the time comes.
    // Returns at once when another thread reads the connection.
    virtual void read_for(ctl_queue& queue, std::chrono::steady_clock::time_point until) = 0;
    // Wakes a consumer in read_for: its queue got a message or ended.
    virtual void wake() = 0;
    // False once the connection no longer reads (or before it started).
    virtual bool reading() const = 0;
  };

  explicit ctl_queue(const ustring& name);
  ~ctl_queue() override;
  ctl_queue(const ctl_queue&) = delete;
  ctl_queue& operator=(const ctl_queue&) = delete;

  virtual retcode enqueue(ctl_messagep message);
  // too_large_ret, terminated_ret (the message is not kept), null_ret (no room could be made) or
  // enqueued_ret.
  virtual retcode enqueue(ctl_messagep message, ctl_queuep reply);
  // Seconds 0 waits without limit. dequeued_ret with the message and its reply queue, timeout_ret,
  // or terminated_ret once the queue is terminated and empty.
  virtual retcode dequeue(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds);
  // The writing consumer's dequeue: waits as dequeue does, then returns a taken message (and the
  // end and time-out too) with the write lock held in write_hold, so no direct write can pass it.
  // A lock write_hold still holds from the last call is let go before the wait.
  retcode dequeue_to_write(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds,
                           std::unique_lock<std::mutex>& write_hold);
  // Attaches the queue's writer (replacing any other); detach waits for a direct write under way
  // and removes the writer if it is still that one.
  void attach_writer(std::shared_ptr<writer> w);
  void detach_writer(const writer* w);
  // Attaches a reader unless a reading one is attached; detach removes it if it is still that one.
  void attach_reader(std::shared_ptr<reader> r);
  void detach_reader(const reader* r);
  // Whether the queue holds a message or has ended (the reader's test between messages).
  bool ready() const;
  // The calling thread never writes directly from here on (receive threads).
  static void never_write_directly_on_this_thread();
  virtual int32_t count() const;
  virtual void terminate(bool reply_queues);

  // The 15-character image of a code ("too_large_ret " has 14); "none" for any other value.
  static const char* retcode_image(int32_t code);

  void set_max_size(int32_t bytes) { max_size_.store(bytes, std::memory_order_relaxed); }
  int32_t max_size() const { return max_size_.load(std::memory_order_relaxed); }
  const ustring& name() const { return name_; }
  bool is_terminated() const;

 private:
  struct element {
    ctl_messagep message;
    ctl_queuep reply;
  };
  // Marks the queue terminated and hands out what it held when drain is set.
  std::deque<element> stop(bool drain);
  // A direct write of message when the writer is attached, the send thread idle and the queue
  // empty; false (message and reply untouched) otherwise.
  bool try_write_now(ctl_messagep& message, ctl_queuep& reply, retcode& ret);
  // The wait of both dequeues: until an element is there, the queue ends or the time is up
  // (time_point::max(): no limit).
  void wait_ready(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point until);
  // A consumer's read of the connection while the queue is empty (see reader).
  void read_while_empty(std::chrono::steady_clock::time_point until);
  // Takes the first element or tells why there is none; latches the end.
  retcode take_first(std::unique_lock<std::mutex>& hold, ctl_messagep& message, ctl_queuep& reply);

  const ustring name_;
  std::atomic<int32_t> max_size_{DEFAULT_MAX_SIZE};
  // Set by the first dequeue that finds the queue terminated and empty: later ones answer at once.
  std::atomic<int32_t> latch_{0};
  // Held by whoever writes the queue's messages to the socket (see above).
  std::mutex write_lock_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::shared_ptr<writer> writer_;
  // Whether a writer is attached: the enqueue's first look, without the locks.
  std::atomic<bool> has_writer_{false};
  std::shared_ptr<reader> reader_;
  std::atomic<bool> has_reader_{false};
  // A consumer is in the reader's read_for.
  bool reading_ = false;
  std::deque<element> elements_;
  bool terminated_ = false;
  int32_t waiting_ = 0;
};
