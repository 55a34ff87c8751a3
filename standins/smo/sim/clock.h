// The simulated clock, one per estate (file "clock"): every time-stamped event takes
// now = max(last + step, start), kept below real time minus one second, so point-in-time texts
// are always in the past and no two events share a second. The clock lock is a leaf; any thread.
#pragma once

#include <cstdint>

#include "estate.h"

namespace sim {

class sim_clock {
 public:
  explicit sim_clock(const estate& e) : estate_(e) {}
  // Issues the next event time.
  int64_t next() const;
  // The last issued time (clock_start - step when none was issued).
  int64_t last() const;
  // The next event will take t (if t is not before the last one); throws for a future t.
  void set(int64_t t) const;
  void advance(int64_t ticks) const;

 private:
  int64_t read_last() const;
  void write_last(int64_t t) const;
  const estate& estate_;
};

}  // namespace sim
