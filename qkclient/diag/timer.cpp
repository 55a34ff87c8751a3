/*
 * Divides elapsed time among named slots, of which one is current at a time. A switch takes a lap
 * of the single stopwatch and adds it to the slot being left, so no interval is counted twice.
 * push and pop nest names, which full_name joins with dots, and timer_section ties such a pair to
 * a scope. index_of turns a name into a slot number through a table that several timers may share.
 * report prints the slots, and cpu_percent works separately from its own pair of samples.
 */
#include "diag/timer.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/debug.h"
#include "base/xflag.h"
#include "diag/debug.h"
#include "text/format.h"
#include "text/logstamp.h"
#include "text/timewrap.h"

namespace {

constexpr const char* kTimerSource = "timer";

// Setting the system's date does not move this clock, so a lap does not come out negative. Its
// zero point is arbitrary, and only differences between two readings mean anything.
double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool has_prefix(const ustring& text, const ustring& prefix) {
  int32_t n = prefix.bytelength();
  return text.bytelength() >= n && std::char_traits<char>::compare(text.c_str(), prefix.c_str(), n) == 0;
}

}  // namespace

// start_ is set by calling clock_, so clock_ has to be declared before start_ in the class:
// members are initialised in declaration order.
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
  // Readings of two clocks cannot be subtracted from each other, so the lap starts afresh with the
  // new clock.
  start_ = clock_();
}

timer::timer(name_table* shared, bool on) : enabled(on), wall_sample(seconds_since_start()) {
  if (shared) {
    table_ = shared;
    shared->for_each(*this);
    numseen = shared->size();
    // A table with more names than the slots: those past the last slot are not reported.
    if (numseen >= SLOTS) {
      debug::assertfailed(false, "numseen < 200", kTimerSource, __LINE__);
      numseen = SLOTS - 1;
    }
  } else if (on) {
    table_ = new name_table(32, true);
    ownstable_ = true;
  }
}

timer::~timer() {
  if (ownstable_) delete table_;
}

// Receives the names already in a shared table. Slot 0 is not given to a name, so valid numbers
// run from 1 to SLOTS - 1.
int timer::visit(const ustring& name, int32_t& index) {
  if (index > 0 && index < SLOTS) names[index] = name;
  return 0;
}

int32_t timer::index_of(const ustring& name) {
  if (!table_) {
    table_ = new name_table(32, true);
    ownstable_ = true;
  }
  int32_t index = 0;
  if (table_->lookup(name, index)) {
    // A shared table is the caller's: an index beyond the slots is refused like a name too many.
    if (index <= 0 || index >= SLOTS) {
      debug::assertfailed(false, "numseen < 200", kTimerSource, __LINE__);
      return -1;
    }
    // Entered by another timer of the table since this one was made.
    if (names[index].isempty()) names[index] = name;
    // Raises the upper bound of the report loops, so that a slot numbered by another timer of the
    // table is included.
    if (index > numseen) numseen = index;
    return index;
  }
  // Every slot is taken: the name is refused rather than written past the tables.
  if (numseen + 1 >= SLOTS) {
    debug::assertfailed(false, "numseen < 200", kTimerSource, __LINE__);
    return -1;
  }
  // Raised before use, so the first name gets slot 1.
  ++numseen;
  table_->set(name, numseen);
  names[numseen] = name;
  return numseen;
}

// With "a" and "b" on the stack, "c" becomes "a.b.c"; the same name under two parents therefore
// has two slots.
ustring timer::full_name(const ustring& name) const {
  if (reportinx == 0) return name;
  std::string full;
  for (int32_t i = 0; i < reportinx; ++i) {
    full += reportstack[i].c_str();
    full += '.';
  }
  full += name.c_str();
  return ustring(full);
}

void timer::switch_slot(int32_t s, bool count) {
  // Switching to the current slot takes no lap, so its time simply runs on and no call is counted.
  if (!enabled || s == current || s < 0 || s >= SLOTS) return;
  slots[current].seconds += watch.lap();
  if (count) slots[s].count += 1;
  current = s;
}

// Takes no lock itself; switch_to, push and pop hold it around the call.
void timer::switch_name(const ustring& name, bool count) {
  int32_t index = index_of(full_name(name));
  if (index < 0 || index == current) return;
  switch_slot(index, count);
  // Keeps the short name, not the dotted one: push puts it on the stack, and full_name adds the
  // path again.
  curname = name;
}

void timer::switch_to(const ustring& name) {
  if (!enabled) return;
  mutex_scope hold(lock);
  switch_name(name, true);
}

void timer::push(const ustring& name) {
  if (!enabled) return;
  mutex_scope hold(lock);
  if (reportinx >= DEPTH) {
    debug::assertfailed(false, "reportinx < 10", kTimerSource, __LINE__);
    return;
  }
  // The enclosing name goes on the stack before the switch, because full_name builds the new
  // slot's name from the stack.
  reportstack[reportinx++] = curname;
  switch_name(name, true);
}

void timer::pop() {
  if (!enabled) return;
  mutex_scope hold(lock);
  if (reportinx <= 0) {
    debug::assertfailed(false, "reportinx > 0", kTimerSource, __LINE__);
    return;
  }
  --reportinx;
  ustring back = reportstack[reportinx];
  reportstack[reportinx] = ustring();
  // The entry was taken off first, so the name resolves to the slot it had before the push. Coming
  // back is not a new call, hence no count.
  switch_name(back, false);
}

// Expects the full dotted name, such as "a.b". An unknown name is entered in the table and answers
// 0. Time since the last switch is not included yet, and a timer that is off answers 1.
double timer::seconds_of(const ustring& name) {
  if (!enabled) return 1;
  mutex_scope hold(lock);
  int32_t index = index_of(name);
  return index < 0 ? 0 : slots[index].seconds;
}

int32_t timer::calls_of(const ustring& name) {
  if (!enabled) return 1;
  mutex_scope hold(lock);
  int32_t index = index_of(name);
  return index < 0 ? 0 : slots[index].count;
}

double timer::seconds_per_call(const ustring& name) {
  if (!enabled) return 1;
  mutex_scope hold(lock);
  // Both calls take the lock again while it is held here, so it has to be one that the same thread
  // can enter twice.
  return seconds_of(name) / calls_of(name);
}

void timer::merge(timer& other) {
  if (!enabled) return;
  for (int32_t i = 1; i <= other.numseen && i < SLOTS; ++i) {
    // Matched by name, since the same name may have different slot numbers in the two timers.
    int32_t index = index_of(other.names[i]);
    if (index < 0) continue;
    slots[index].count += other.slots[i].count;
    slots[index].seconds += other.slots[i].seconds;
  }
}

ustring timer::report(const ustring& heading, bool detailed) {
  if (!enabled) return ustring();
  mutex_scope hold(lock);
  // Charges the time up to now to the current slot. The lap also restarts the watch, so the next
  // switch does not add this stretch again.
  slots[current].seconds += watch.lap();
  slots[current].count += 1;
  double sum = 0;
  for (int32_t i = 1; i <= numseen; ++i)
    if (!names[i].isempty()) sum += slots[i].seconds;
  std::string out = heading.c_str();
  out += detailed ? "\n % time  seconds    ms/self   ms/self+desc.   calls  timer name\n"
                    " ------  -------  ---------   -------------   -----  --------------------------"
                  : "\ntimer name   calls   ms/self\n-------- ---------- --------";
  double total_share = 0;
  long long total_calls = 0;
  char line[512];
  for (int32_t i = 1; i <= numseen; ++i) {
    const ustring& name = names[i];
    if (name.isempty()) continue;
    // A longer name is reported and left out: the lines have room for 100 bytes.
    if (name.bytelength() > NAME_MOST) {
      debug::assertfailed(false, "names[i].bytelength() <= 100", kTimerSource, __LINE__);
      continue;
    }
    const slot& s = slots[i];
    // A name that was only asked for, or came from a shared table, has no calls; printing dashes
    // avoids dividing by zero.
    if (s.count == 0) {
      snprintf(line, sizeof line, " %s:%d=---", name.c_str(), s.count);
    } else if (detailed) {
      // Adds up the slots whose names begin with this one, itself included. If "a" has 1 s in 2
      // calls and "a.b" has 3 s, "a" shows 500 ms itself and 2000 ms with descendants, and its
      // share of the 4 s is 25.
      double desc = 0;
      for (int32_t j = 1; j <= numseen; ++j)
        if (has_prefix(names[j], name)) desc += slots[j].seconds;
      double share = sum > 0 ? s.seconds / sum * 100 : 0;
      snprintf(line, sizeof line, "\n%7.2f %8.3f %10.3f %15.3f %7d %s", share, s.seconds, s.seconds / s.count * 1000,
               desc / s.count * 1000, s.count, name.c_str());
      total_share += share;
      total_calls += s.count;
    } else {
      snprintf(line, sizeof line, " %s:%d=%3.3fms", name.c_str(), s.count, s.seconds / s.count * 1000);
    }
    out += line;
  }
  if (detailed) {
    out += "\n -------------------------- totals --------------------------------------------\n";
    snprintf(line, sizeof line, "%7.2f %8.3f %34lld\n", total_share, sum, total_calls);
    out += line;
  }
  return ustring(out);
}

// The destructor undoes this push when the scope ends, also on an early return or an exception.
// The timer must outlive the section and should not be turned on in between: push would have been
// skipped, and pop would find the stack unmatched.
timer_section::timer_section(timer* t, const ustring& name) : tim(t) {
  debug::assertfailed(tim != nullptr, "tim != 0", kTimerSource, __LINE__);
  if (tim) tim->push(name);
}

timer_section::~timer_section() {
  if (tim) tim->pop();
}

double timer::cpu_percent() {
  mutex_scope hold(lock);
  if (xflag_bit(10, 0x20000)) return 0;
  // The earlier samples are saved before the call that is to renew them. 0.5 s of processor time
  // over 2 s then gives 25.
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

ustring timespan_hms_image(double seconds) {
  // Fractions are dropped: 3725.9 becomes 3725, which prints as "0001h:02m:05s". Four digits is a
  // minimum, so longer spans widen the hours.
  auto whole = static_cast<long long>(std::floor(seconds));
  char buf[64];
  snprintf(buf, sizeof buf, "%04lldh:%02lldm:%02llds", whole / 3600, whole / 60 % 60, whole % 60);
  return ustring(buf);
}

ustring timestamp_image(double seconds) {
  char buf[64];
  return ustring(format_timestamp(seconds, buf, sizeof buf, 0, 0));
}
