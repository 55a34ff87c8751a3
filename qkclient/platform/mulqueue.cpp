/*
 * Spreads elements over level queues and counts them with one semaphore per level. A push queues
 * the element first and then releases a token on its own level and those above; a take waits on
 * the limit's semaphore, scans from level 0 and collects the element's remaining tokens. Changing
 * the limit or ending adds tokens without elements, which is why a take can come back empty.
 */
#include "platform/mulqueue.h"

#include <string>

#include "base/debug.h"
#include "base/xflag.h"
#include "text/format.h"

mulqueue::mulqueue(int32_t levels, int32_t terminate_wakes)
    : levels_(levels < 1 ? 1 : levels),
      limit_(levels_ - 1),
      terminate_wakes_(terminate_wakes),
      queues_(new pellox::queue[static_cast<size_t>(levels_)]),
      sems_(new semaphore[static_cast<size_t>(levels_)]),
      marks_(new std::atomic<int32_t>[static_cast<size_t>(levels_)]) {
  QK_ASSERT(levels >= 1, "queue");
  for (int32_t i = 0; i < levels_; ++i) marks_[i] = 0;
}

mulqueue::~mulqueue() = default;

bool mulqueue::level_ok(int32_t level) const {
  bool ok = level >= 0 && level < levels_;
  QK_ASSERT(level >= 0 && level < levels_, "queue");
  return ok;
}

// Raises the level's mark and wakes the takers of this level and every level above it.
uint32_t mulqueue::pushed(int32_t level, uint32_t count) {
  std::atomic<int32_t>& mark = marks_[level];
  int32_t seen = mark.load(std::memory_order_relaxed);
  // The mark only rises: a failed exchange reloads seen, and the loop stops once another pusher
  // has stored a count at least as high.
  while (static_cast<int32_t>(count) > seen && !mark.compare_exchange_weak(seen, static_cast<int32_t>(count))) {
  }
  // With three levels, a push on level 1 releases semaphores 1 and 2, so a taker limited to level
  // 0 sleeps on.
  for (int32_t k = level; k < levels_; ++k) sems_[k].release(1);
  return count;
}

uint32_t mulqueue::push(int32_t level, component* e) {
  if (!level_ok(level)) return 0;
  return pushed(level, queues_[level].push(e));
}

uint32_t mulqueue::push_by_priority(int32_t level, component* e) {
  if (!level_ok(level)) return 0;
  pellox::queue& q = queues_[level];
  return pushed(level, xflag_bit(21, 0x10) ? q.insert_by_priority_from_front(e) : q.insert_by_priority_from_back(e));
}

componentp mulqueue::take() {
  takes_.fetch_add(1, std::memory_order_relaxed);
  // Read once, because set_limit() may change it during the wait and the loop below must skip the
  // semaphore whose token was really taken.
  const int32_t limit = limit_.load(std::memory_order_relaxed);
  waiting_.store(true, std::memory_order_release);
  sems_[limit].wait(0);
  waiting_.store(false, std::memory_order_release);
  for (int32_t level = 0; level < levels_; ++level) {
    componentp e = queues_[level].pop();
    if (!e) continue;
    // The element's tokens on the levels from its own up; the limit's was taken above.
    for (int32_t k = level; k < levels_; ++k)
      if (k != limit) sems_[k].wait(0);
    return e;
  }
  return componentp();
}

componentp mulqueue::wait_take(bool& terminated) {
  componentp e = take();
  terminated = !e && is_terminated();
  return e;
}

void mulqueue::release_all(int32_t times) {
  for (int32_t k = 0; k < levels_; ++k) sems_[k].release(times);
}

void mulqueue::set_limit(int32_t level) {
  if (level < 0) level = 0;
  if (level > levels_ - 1) level = levels_ - 1;
  limit_.store(level, std::memory_order_relaxed);
  if (taker_waiting()) release_all(1);
}

void mulqueue::terminate() {
  // Set before the tokens are released, so a taker woken by them sees the end in wait_take().
  terminated_.store(true, std::memory_order_release);
  if (terminate_wakes_ > 0) release_all(terminate_wakes_);
}

int32_t mulqueue::describe(ustring& text, bool reset) {
  std::string parts;
  int32_t total = 0;
  for (int32_t level = 0; level < levels_; ++level) {
    int32_t count = queues_[level].size();
    // Reading and clearing in one step keeps a mark raised by a push in between from being lost.
    int32_t mark = reset ? marks_[level].exchange(0) : marks_[level].load();
    parts += format_string_std("%d:%d[%d], ", level, count, mark).to_std();
    total += count;
  }
  text = format_string_std("%s total=%d, limit=%d", parts.c_str(), total, limit());
  return total;
}
