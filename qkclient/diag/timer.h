// The profiling timer: time charged to named sections. The program switches from one name to
// another; the time between two switches goes to the name that was current, and each switch into
// a name counts one call. Sections nest into dotted names ("outer.inner") through a stack of up to
// ten enclosing names, and the report lists the share of time, seconds, milliseconds per call with
// and without nested sections, and calls. Beside it: the process's CPU usage since the last probe.
//
// Thread safety: every public operation takes the timer's own lock, so threads may share a timer,
// except merge, which takes neither timer's lock (call it while no other thread uses either).
// A shared name table has its own lock and may be shared by several timers.
#pragma once

#include <cstdint>

#include "base/tassoc.h"
#include "platform/mutex.h"
#include "text/ustring.h"

class timer : public tassoc<ustring, int32_t>::iterator {
 public:
  static constexpr int32_t SLOTS = 200;  // index 0 collects the time before the first switch
  static constexpr int32_t DEPTH = 10;   // nesting levels of push
  static constexpr int32_t NAME_MOST = 100;
  using name_table = tassoc<ustring, int32_t>;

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

  // With a shared table its names are taken over (the caller keeps the table); without one an
  // enabled timer makes its own table of 32 buckets, a disabled one has none.
  explicit timer(name_table* shared = nullptr, bool enabled = true);
  ~timer() override;
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // Takes one (name, index) pair of the name table into names.
  int visit(const ustring& name, int32_t& index) override;

  // Makes the name current, counting a call (nothing when it is current already).
  void switch_to(const ustring& name);
  // Enters a nested section: the current short name goes on the stack and "<stack>.name" becomes
  // current. At most DEPTH levels; a deeper push is reported and ignored.
  void push(const ustring& name);
  // Leaves the innermost section without counting a call; with an empty stack it is reported and
  // ignored.
  void pop();

  // The figures of a full name (entered when new); 1 from a disabled timer.
  double seconds_of(const ustring& name);
  int32_t calls_of(const ustring& name);
  double seconds_per_call(const ustring& name);

  // Adds the calls and seconds of every name of the other timer to the same names here.
  void merge(timer& other);

  // The report after the heading text; detailed adds shares, nested times and totals. Empty when
  // the timer is disabled.
  ustring report(const ustring& heading, bool detailed);

  // Charges the time since the last switch to the current slot and makes s (0 to 199) current,
  // counting a call when count is set; nothing when the timer is off or s is current already.
  // The caller holds the lock.
  void switch_slot(int32_t s, bool count = true);
  // Processor use between this call and the previous probe, in percent of the wall-clock time.
  double cpu_percent();

  mutex lock;
  bool enabled = false;
  int32_t current = 0;
  slot slots[SLOTS];
  ustring names[SLOTS];
  int32_t numseen = 0;
  ustring curname;
  ustring reportstack[DEPTH];
  int32_t reportinx = 0;
  stopwatch watch;
  double wall_sample;
  double cpu_sample = 0;

 private:
  // The index of a full name, entered when new; -1 when all slots are taken (reported).
  int32_t index_of(const ustring& name);
  // The name under the enclosing sections.
  ustring full_name(const ustring& name) const;
  void switch_name(const ustring& name, bool count);

  name_table* table_ = nullptr;
  bool ownstable_ = false;
};

// A section of a timer for the scope of a block: push on entry, pop on exit.
class timer_section {
 public:
  timer_section(timer* t, const ustring& name);
  ~timer_section();
  timer_section(const timer_section&) = delete;
  timer_section& operator=(const timer_section&) = delete;

 private:
  timer* tim;
};

// "%04dh:%02dm:%02ds" of whole hours, minutes and seconds (rounded down).
ustring timespan_hms_image(double seconds);
// The UTC calendar time of seconds since 1970 as "%04d/%02d/%02d-%02d:%02d:%02d.%05d" (the
// fraction in units of 10 microseconds, truncated); a time that cannot be converted gives the epoch.
ustring timestamp_image(double seconds);
