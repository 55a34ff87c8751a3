/*
 * Blocks and wakes threads through counts and flags that a std::mutex guards and a condition
 * variable watches. A semaphore hands out units, and an event lets its waiters through on a
 * lasting signal or a passing pulse. The reader/writer lock is built on a semaphore of one unit: a
 * writer takes the unit alone, while readers hold it as a group tracked by a count. Scopes go
 * through the lock's virtual methods, so they also work with the gated variant.
 */
#include "platform/mutex.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "base/output.h"
#include "base/startup.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The limit becomes a fixed point in time, so a wake-up that finds nothing to take does not start
// the wait afresh.
clock_type::time_point deadline_after(uint32_t milliseconds) {
  return clock_type::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

void semaphore::release(int32_t count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Added in 64 bits, since the sum can pass the int32_t range before the cap: 999998 and 5 give
  // 1000003, stored as 1000000.
  int64_t next = int64_t(count_) + count;
  count_ = next > MAXCOUNT ? MAXCOUNT : static_cast<int32_t>(next);
  if (count == 1)
    ready_.notify_one();
  else
    ready_.notify_all();
}

bool semaphore::wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  if (milliseconds == 0) {
    ready_.wait(hold, [this] { return count_ > 0; });
  } else if (!ready_.wait_until(hold, deadline_after(milliseconds), [this] { return count_ > 0; })) {
    return true;
  }
  --count_;
  return false;
}

bool semaphore::try_take() {
  std::lock_guard<std::mutex> hold(lock_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

int32_t semaphore::count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

void uevent::create() {
  impl_.reset(new (std::nothrow) impl);
  if (!impl_) output::msg(output::WARNING, "Unable to create uevent object - '%s'", strerror(ENOMEM));
}

void uevent::set() {
  if (!impl_) return;
  // Notify under the lock: a waiter that wakes may destroy the event at once.
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->signalled = true;
  impl_->changed.notify_all();
}

void uevent::reset() {
  if (!impl_) return;
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->signalled = false;
}

void uevent::pulse() {
  if (!impl_) return;
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->signalled = false;
  // The flag is down by the time a waiter can look, so the counter tells it of the pulse: a waiter
  // that saw 3 finds 4 and returns.
  ++impl_->pulses;
  impl_->changed.notify_all();
}

bool uevent::wait(uint32_t milliseconds) const {
  if (!impl_) return false;
  std::unique_lock<std::mutex> hold(impl_->lock);
  uint64_t seen = impl_->pulses;
  auto done = [&] { return impl_->signalled || impl_->pulses != seen; };
  if (milliseconds == 0) {
    impl_->changed.wait(hold, done);
    return true;
  }
  return impl_->changed.wait_until(hold, deadline_after(milliseconds), done);
}

bool uevent::is_set() const {
  if (!impl_) return false;
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->signalled;
}

struct rwmutex::impl {
  QK_ALLOC_TAG("rwmuteximpl")
  std::recursive_mutex count_lock;
  // A semaphore has no owning thread, so the last reader may give back the unit that another
  // thread took as the first reader. A std::mutex must be unlocked by the thread that locked it.
  semaphore exclusive{1};
  int32_t readers = 0;
};

rwmutex::rwmutex() : impl_(new impl) {}

rwmutex::~rwmutex() { delete impl_; }

void rwmutex::read_lock() {
  std::lock_guard<std::recursive_mutex> hold(impl_->count_lock);
  // The first reader takes the exclusive lock for all readers, still holding the count lock, so
  // later readers queue behind it while a writer has the lock.
  if (impl_->readers++ == 0) impl_->exclusive.wait(0);
}

void rwmutex::read_unlock() {
  std::lock_guard<std::recursive_mutex> hold(impl_->count_lock);
  if (--impl_->readers == 0) impl_->exclusive.release(1);
}

void rwmutex::write_lock() { impl_->exclusive.wait(0); }

void rwmutex::write_unlock() { impl_->exclusive.release(1); }

void rwmutex_blocknewreaders::read_lock() {
  std::lock_guard<std::mutex> gate(gate_);
  rwmutex::read_lock();
}

void rwmutex_blocknewreaders::read_unlock() {
  std::lock_guard<std::mutex> gate(gate_);
  rwmutex::read_unlock();
}

rscope::rscope(rwmutex* m, bool write) : m_(m), write_(write) {
  if (!m_) return;
  if (write_)
    m_->write_lock();
  else
    m_->read_lock();
}

// A copy locks again for itself, as each destructor unlocks once: copying a shared scope takes the
// reader count from 1 to 2.
rscope::rscope(const rscope& other) : rscope(other.m_, other.write_) {}

rscope::~rscope() {
  if (!m_) return;
  if (write_)
    m_->write_unlock();
  else
    m_->read_unlock();
}

namespace {
constinit startup_slot<uevent> cancel_slot;
const startup_slot_row<cancel_slot> kCancelEvent(startup_place::cancel_event, "cancel event");
}  // namespace

uevent& cancel_event() { return cancel_slot.get(); }

void make_cancel_event() { cancel_slot.make(); }

void destroy_cancel_event() { cancel_slot.destroy(); }

bool cancel_event_made() { return cancel_slot.made(); }
