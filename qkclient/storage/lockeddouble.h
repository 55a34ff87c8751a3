// lockeddouble: a floating-point counter with its own lock, what a socket keeps its traffic
// statistics in (messages and bytes, each way). Every operation holds the lock for its one update
// or read, so any thread may use a counter.
#pragma once

#include <mutex>

class lockeddouble {
 public:
  // value += x; answers x.
  double add(double x) {
    std::lock_guard<std::mutex> hold(lock_);
    value_ += x;
    return x;
  }
  double increment() { return add(1); }
  double decrement() { return add(-1); }
  // value = x; answers the value before.
  double exchange(double x) {
    std::lock_guard<std::mutex> hold(lock_);
    const double before = value_;
    value_ = x;
    return before;
  }
  // value = x; answers x.
  double set(double x) {
    std::lock_guard<std::mutex> hold(lock_);
    value_ = x;
    return x;
  }
  double get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  double value_ = 0;
};
