// The profiling timer: 200 slots of accumulated seconds and counts, a stopwatch that times the
// current slot, and the wall-clock and processor-time samples of the CPU-usage figure. The timer's
// operations run under its own lock; switch_slot and process_cpu_seconds leave the locking to a
// caller that shares the timer between threads.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

class timer {
 public:
  static constexpr int32_t SLOTS = 200;

  // Measures laps on the monotonic clock; tests may give it a clock of their own.
  class stopwatch {
   public:
    using clock_fn = double (*)();
    explicit stopwatch(clock_fn clock = nullptr);
    // Seconds since the last restart; restarts.
    double lap();
    void restart();
    void set_clock(clock_fn clock);

   private:
    clock_fn clock_;
    double start_;
  };

  struct slot {
    double seconds = 0;
    int32_t count = 0;
  };

  timer();

  // Charges the time since the last switch to the current slot and makes s (0 to 199) current;
  // nothing when the timer is off or s is current already.
  void switch_slot(int32_t s);
  // Processor use between this call and the previous sample, in percent of the wall-clock time.
  double cpu_usage();

  mutex lock;
  bool enabled = false;
  int32_t current = 0;
  slot slots[SLOTS];
  stopwatch watch;
  double wall_sample;
  double cpu_sample = 0;
};
