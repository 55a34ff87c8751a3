// waitqueue: a pellox::queue whose takers wait on a counting semaphore (one token per element
// pushed through it), with an optional capacity whose pushers wait for room, and a final terminate
// state that wakes a given number of waiting takers. Time limits are milliseconds on the monotonic
// clock; 0 means without limit.
//
// Thread safety: any number of pushers and takers on any threads; waits happen outside the queue
// lock. Elements are held by counted reference as in pellox::queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"
#include "platform/queue.h"

class waitqueue : public pellox::queue {
 public:
  QK_ALLOC_TAG("waitqueue")

  // capacity 0: unbounded. terminate() releases terminate_wakes waiting takers.
  waitqueue(int32_t terminate_wakes, int32_t capacity);
  ~waitqueue() override;

  // Waits without limit for room when the queue has a capacity, appends, and wakes one taker.
  uint32_t push(component* e) override;
  // As push, inserting by priority from the front.
  virtual uint32_t push_by_priority(component* e);
  // As pellox::queue::remove_first, giving back room; no taker's token is taken down, so a later
  // wait may come back empty without termination (the taker then simply waits again).
  componentp remove_first(pellox::queue_query& predicate) override;

  // Waits for an element and takes it out. Empty on time-out; empty with terminated set when the
  // queue is terminated and nothing was there.
  virtual componentp wait_pop(bool& terminated, uint32_t milliseconds);
  virtual componentp wait_pop(bool& terminated);
  // Waits for an element and gives the head without taking it out.
  virtual componentp wait_peek(bool& terminated, uint32_t milliseconds);
  virtual componentp wait_peek(bool& terminated);
  // Final: elements still queued can be taken; takers that find the queue empty report it.
  virtual void terminate();
  bool is_terminated() const { return terminated_.load(std::memory_order_acquire); }

 private:
  semaphore count_sem_{0};
  int32_t terminate_wakes_;
  std::atomic<bool> terminated_{false};
  std::unique_ptr<semaphore> room_;
};
