// mulqueue: elements spread over priority levels, one pellox::queue each, level 0 first. A taker
// waits for an element on any level up to its limit and takes the first element of the lowest
// level that has one. Level k's semaphore holds a token for every element pushed on levels 0 to k,
// so a taker waiting at the limit wakes only for the levels it waits for.
//
// Thread safety: any number of pushers on any threads and one taker at a time (the taker's
// bookkeeping of the tokens assumes no other taker takes them meanwhile). The level queues lock
// themselves; the limit, the flags, the marks and the count are atomic values. Elements are held by
// counted reference as in pellox::queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"
#include "platform/queue.h"
#include "text/ustring.h"

class mulqueue {
 public:
  QK_ALLOC_TAG("mulqueue")

  // levels: at least 1; the limit starts at the highest level. terminate() releases every level's
  // semaphore terminate_wakes times.
  mulqueue(int32_t levels, int32_t terminate_wakes);
  ~mulqueue();
  mulqueue(const mulqueue&) = delete;
  mulqueue& operator=(const mulqueue&) = delete;

  // Appends the element to its level (0 to levels-1) and wakes a taker waiting for that level;
  // returns the level's new count. A level out of range is an assertion failure and queues nothing.
  uint32_t push(int32_t level, component* e);
  // The same by the element's sortkey: from the front when xflag word 21 has bit 0x10, else from
  // the back.
  uint32_t push_by_priority(int32_t level, component* e);
  // Waits without limit for an element on a level up to the limit, then takes the first element of
  // the lowest level that has one; empty when every level was empty (after a wake without an
  // element: a changed limit or the end).
  componentp take();
  // take(); terminated is set when the mulqueue has ended and nothing came out.
  componentp wait_take(bool& terminated);
  // Clamped to 0..levels-1; a waiting taker is woken to see it.
  void set_limit(int32_t level);
  // Final: elements still queued can be taken.
  void terminate();
  // "%d:%d[%d], " per level (level, count, high-water mark; the marks go back to 0 when reset),
  // then " total=%d, limit=%d"; returns the total count.
  int32_t describe(ustring& text, bool reset);

  int32_t levels() const { return levels_; }
  int32_t limit() const { return limit_.load(std::memory_order_relaxed); }
  bool is_terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool taker_waiting() const { return waiting_.load(std::memory_order_acquire); }
  int32_t take_count() const { return takes_.load(std::memory_order_relaxed); }

 private:
  bool level_ok(int32_t level) const;
  uint32_t pushed(int32_t level, uint32_t count);
  void release_all(int32_t times);

  const int32_t levels_;
  std::atomic<int32_t> limit_;
  const int32_t terminate_wakes_;
  std::unique_ptr<pellox::queue[]> queues_;
  std::unique_ptr<semaphore[]> sems_;
  std::unique_ptr<std::atomic<int32_t>[]> marks_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<int32_t> takes_{0};
};
