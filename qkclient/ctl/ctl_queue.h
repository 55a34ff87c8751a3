// ctl_queue: the named queue every control message travels through inside the program. An element
// is a message and, optionally, the queue its sender wants the reply on. Any thread enqueues; one
// consumer dequeues, waiting with an optional limit. A queue is stopped by terminate rather than
// destroyed: it refuses new messages from then on, still hands out what it holds, in order, and
// once empty answers terminated_ret at once to every dequeue, so no consumer ever waits on a
// terminated queue. terminate(true) also discards what is queued and terminates the reply queues
// of the requests still waiting, and theirs in turn.
//
// Thread safety: the element list and the terminated state are guarded by the queue's lock; the
// consumer waits on a condition of that lock. The size limit and the latch are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

  const ustring name_;
  std::atomic<int32_t> max_size_{DEFAULT_MAX_SIZE};
  // Set by the first dequeue that finds the queue terminated and empty: later ones answer at once.
  std::atomic<int32_t> latch_{0};
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<element> elements_;
  bool terminated_ = false;
  int32_t waiting_ = 0;
};
