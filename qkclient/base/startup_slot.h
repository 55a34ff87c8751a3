// startup_slot<T>: the home of one process-wide object that the start-up list makes in its fixed
// order and takes down again at exit. The slot itself is constant-initialised (no constructor runs
// before main), so its place in the order is set by the list alone, never by the link order.
//
// Thread safety: make and destroy take the slot's lock. get() reads the object without a lock once
// it exists; code that runs without the start-up list (tools, tests) gets it made on first use.
// destroy must not run while other threads still use the object: the list runs it at exit only.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

template <class T>
class startup_slot {
 public:
  using maker = T* (*)();

  // maker builds the object's start value; without one the object is default-made.
  constexpr startup_slot() = default;
  constexpr explicit startup_slot(maker m) : maker_(m) {}
  startup_slot(const startup_slot&) = delete;
  startup_slot& operator=(const startup_slot&) = delete;

  T& get() {
    T* p = object_.load(std::memory_order_acquire);
    return p ? *p : make();
  }
  const T& get() const { return const_cast<startup_slot*>(this)->get(); }

  // Makes the object unless it exists already; the existing object is kept.
  T& make() {
    std::lock_guard<std::mutex> hold(lock_);
    T* p = object_.load(std::memory_order_relaxed);
    if (!p) {
      p = maker_ ? maker_() : new T();
      object_.store(p, std::memory_order_release);
    }
    return *p;
  }

  // Deletes the object; a later get() makes a new one.
  void destroy() {
    T* p;
    {
      std::lock_guard<std::mutex> hold(lock_);
      p = object_.exchange(nullptr, std::memory_order_acq_rel);
    }
    delete p;
  }

  bool made() const { return object_.load(std::memory_order_acquire) != nullptr; }

 private:
  maker maker_ = nullptr;
  std::atomic<T*> object_{nullptr};
  std::mutex lock_;
};
