// The synchronisation objects: mutex (recursive lock) with its scope holder, the counting
// semaphore (maximum count 1000000), the manual-reset event uevent, the reader/writer lock rwmutex
// and its variant that queues new readers at a gate, and the process-wide cancel event.
//
// Every object may be used from any thread. Waits are measured on the monotonic clock; a time
// limit of 0 milliseconds means without limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/memman.h"
#include "base/startup_slot.h"

class mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() {
    m_.lock();
    depth_.fetch_add(1, std::memory_order_relaxed);
  }
  void unlock() {
    depth_.fetch_sub(1, std::memory_order_relaxed);
    m_.unlock();
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    depth_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // True while some thread holds the lock.
  bool is_held() const { return depth_.load(std::memory_order_relaxed) > 0; }

 private:
  std::recursive_mutex m_;
  std::atomic<int32_t> depth_{0};
};

// Holds a mutex for a scope; the conditional form takes it only when asked.
class mutex_scope {
 public:
  explicit mutex_scope(mutex& m, bool take = true) : m_(take ? &m : nullptr) {
    if (m_) m_->lock();
  }
  ~mutex_scope() {
    if (m_) m_->unlock();
  }
  mutex_scope(const mutex_scope&) = delete;
  mutex_scope& operator=(const mutex_scope&) = delete;

 private:
  mutex* m_;
};

class semaphore {
 public:
  QK_ALLOC_TAG("semaphore")
  static constexpr int32_t MAXCOUNT = 1000000;

  explicit semaphore(int32_t initial = 0) : count_(initial) {}
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Releases the semaphore count times; nothing for count <= 0. The count never passes MAXCOUNT.
  void release(int32_t count = 1);
  // Waits to take the semaphore; 0 waits without limit. True when the wait timed out.
  bool wait(uint32_t milliseconds);
  bool try_take();
  int32_t count() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  int32_t count_;
};

// A manual-reset event, not signalled when made. Operations on an event whose creation failed
// do nothing.
class uevent {
 public:
  uevent() { create(); }
  uevent(const uevent&) = delete;
  uevent& operator=(const uevent&) = delete;

  void create();
  void set();
  void reset();
  // Wakes the threads waiting now and leaves the event not signalled.
  void pulse();
  // Waits until the event is signalled; 0 waits without limit. True when signalled, false on time-out.
  bool wait(uint32_t milliseconds) const;
  bool is_set() const;
  bool valid() const { return impl_ != nullptr; }

 private:
  struct impl {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool signalled = false;
    uint64_t pulses = 0;
  };
  std::unique_ptr<impl> impl_;
};

// Readers share the exclusive lock through a count; the first reader takes it for all of them and
// the last gives it back, so a steady stream of readers keeps a writer waiting.
class rwmutex {
 public:
  rwmutex();
  rwmutex(const rwmutex&) = delete;
  rwmutex& operator=(const rwmutex&) = delete;
  virtual ~rwmutex();

  virtual void read_lock();
  virtual void read_unlock();
  virtual void write_lock();
  virtual void write_unlock();

 private:
  struct impl;
  impl* impl_;
};

// Readers pass a gate one at a time, so readers arriving while a writer holds the lock queue at
// the gate instead of on the reader-count lock.
class rwmutex_blocknewreaders : public rwmutex {
 public:
  void read_lock() override;
  void read_unlock() override;

 private:
  std::mutex gate_;
};

// Holds a rwmutex for a scope: exclusively when write is true, shared otherwise.
class rscope {
 public:
  rscope(rwmutex* m, bool write);
  rscope(const rscope& other);
  rscope& operator=(const rscope&) = delete;
  virtual ~rscope();

 private:
  rwmutex* m_;
  bool write_;
};

// The application's cancel event: set once by the application's cancel and never reset, so every
// interruptible pause ends at once. The start-up list makes it (not signalled) and closes it at
// exit, after every other thread has ended.
uevent& cancel_event();
void make_cancel_event();
void destroy_cancel_event();
bool cancel_event_made();
