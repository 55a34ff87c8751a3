#include "diag/timer.h"

#include <ctime>

#include "base/xflag.h"
#include "diag/debug.h"
#include "text/timewrap.h"

namespace {
double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

timer::stopwatch::stopwatch(clock_fn clock) : clock_(clock ? clock : monotonic_seconds), start_(clock_()) {}

double timer::stopwatch::lap() {
  double now = clock_();
  double seconds = now - start_;
  start_ = now;
  return seconds;
}

void timer::stopwatch::restart() { start_ = clock_(); }

void timer::stopwatch::set_clock(clock_fn clock) {
  clock_ = clock ? clock : monotonic_seconds;
  start_ = clock_();
}

timer::timer() : wall_sample(seconds_since_start()) {}

void timer::switch_slot(int32_t s) {
  if (!enabled || s == current) return;
  slots[current].seconds += watch.lap();
  slots[s].count += 1;
  current = s;
}

double timer::cpu_usage() {
  mutex_scope hold(lock);
  if (xflag_bit(10, 0x20000)) return 0;
  double old_wall = wall_sample;
  double old_cpu = cpu_sample;
  double cpu = process_cpu_seconds(*this);
  if (cpu == 0) return 0;
  double delta_time = wall_sample - old_wall;
  double delta_cpu = cpu_sample - old_cpu;
  if (delta_cpu > 0 && delta_time > 0) {
    debug::printf("Getting Windows CPU time, deltatime=%0.2f, deltaCpu=%0.2f", delta_time, delta_cpu);
    return delta_cpu * 100 / delta_time;
  }
  return 0;
}
