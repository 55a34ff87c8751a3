/*
 * Issues event times that move forward across processes by keeping the last one in a file. The
 * public methods take the file's lock and then call read_last and write_last, which do no locking
 * themselves. The lock spans both the read and the write, so two callers cannot be given the same
 * time.
 */
#include "clock.h"

#include <algorithm>

#include "sim_error.h"
#include "simtime.h"

namespace sim {

int64_t sim_clock::read_last() const {
  std::string text;
  // One step before the start, so that the first next() lands exactly on clock_start.
  if (!read_file_if_exists(estate_.clock_path(), &text)) return estate_.conf().clock_start - estate_.conf().clock_step;
  tsv_doc doc = tsv_doc::parse(text, estate_.clock_path());
  const auto& t = doc.require_one("clock", {"last_ticks", "last_time"});
  return to_int(t.at(0, "last_ticks"), estate_.clock_path() + ": last_ticks");
}

void sim_clock::write_last(int64_t t) const {
  tsv_doc doc;
  doc.table("clock", {"last_ticks", "last_time"}).rows.push_back({std::to_string(t), ticks_text(t)});
  write_file_atomic(estate_.clock_path(), doc.text());
}

int64_t sim_clock::next() const {
  file_lock hold(estate_.clock_path() + ".lock", true);
  int64_t last = read_last();
  int64_t now = std::max(last + estate_.conf().clock_step, estate_.conf().clock_start);
  // With last 100, step 10 and cap 95, now starts as 110 and ends as 101.
  int64_t cap = real_now_ticks() - kTicksPerSecond;
  // Past the cap the clock still moves forward, by one tick at a time.
  if (now > cap) now = std::max(cap, last + 1);
  write_last(now);
  return now;
}

int64_t sim_clock::last() const {
  file_lock hold(estate_.clock_path() + ".lock", false);
  return read_last();
}

void sim_clock::set(int64_t t) const {
  if (t > real_now_ticks() - kTicksPerSecond) throw sim_error("clock time " + ticks_text(t) + " is not in the past");
  file_lock hold(estate_.clock_path() + ".lock", true);
  int64_t last = read_last();
  if (t <= last) {
    throw sim_error("clock time " + ticks_text(t) + " is not after the last issued time " + ticks_text(last));
  }
  // next() adds the step back: for t 200 and step 10 it stores 190 and then issues 200.
  write_last(t - estate_.conf().clock_step);
}

void sim_clock::advance(int64_t ticks) const {
  if (ticks < 0) throw sim_error("the clock cannot move backwards");
  file_lock hold(estate_.clock_path() + ".lock", true);
  // Moves the last issued time, so the next event normally comes a further step later.
  int64_t t = read_last() + ticks;
  if (t > real_now_ticks() - kTicksPerSecond) throw sim_error("clock time " + ticks_text(t) + " is not in the past");
  write_last(t);
}

}  // namespace sim
