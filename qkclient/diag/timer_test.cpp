/*
 * Checks the profiling timer against a clock that the tests move by hand, so charged seconds and
 * report texts can be compared with exact figures. A test sets fake_now and then switches; the
 * time since the previous switch must appear under the name just left. The limit tests also
 * capture log lines, because a refused name or push shows itself as an assertion line together
 * with unchanged state. The last test uses a plain timer and the process's real CPU time, so it
 * can check only signs and stored samples.
 */
#include "diag/timer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "diag/diag_fixture.h"
#include "text/timewrap.h"

namespace {

// Shared by the fake timers and put back to 0 whenever one is constructed. Building a second timer
// therefore also moves the clock of the first, whose laps should be finished by then.
double fake_now = 0;
double fake_clock() { return fake_now; }

// A timer on the fake clock, started at 0.
struct fake_timer : timer {
  explicit fake_timer(bool on = true, name_table* shared = nullptr) : timer(shared, on) {
    // Zeroed before the clock is handed over, so that time left from an earlier test cannot count
    // as a lap.
    fake_now = 0;
    watch.set_clock(fake_clock);
  }
};

std::string s(const ustring& u) { return u.c_str(); }

// Drives the slots directly, without names. Only one thread uses the timer, so the lock that
// switch_slot expects its caller to hold is not taken.
TEST(timer, switch_slot_charges_the_lap_to_the_current_slot) {
  fake_timer t(false);
  t.switch_slot(5);  // not enabled: nothing
  EXPECT_EQ(t.slots[5].count, 0);
  t.enabled = true;
  fake_now = 2.5;
  t.switch_slot(5);
  EXPECT_EQ(t.slots[5].count, 1);
  EXPECT_DOUBLE_EQ(t.slots[0].seconds, 2.5);
  EXPECT_EQ(t.current, 5);
  fake_now = 20;
  // The call returns without charging, so the 17.5 seconds since the last switch stay pending and
  // slot 5 still shows 0.
  t.switch_slot(5);  // already current
  EXPECT_EQ(t.slots[5].count, 1);
  EXPECT_DOUBLE_EQ(t.slots[5].seconds, 0);
}

TEST(timer, switches_count_calls_and_charge_time_to_the_name_left) {
  fake_timer t;
  fake_now = 1;
  t.switch_to("a");
  fake_now = 3;
  t.switch_to("b");
  fake_now = 4;
  t.switch_to("a");
  t.switch_to("a");  // current already: no call
  fake_now = 10;
  t.switch_to("b");
  EXPECT_EQ(t.calls_of("a"), 2);
  EXPECT_EQ(t.calls_of("b"), 2);
  // "a" was current from 1 to 3 and from 4 to 10, "b" from 3 to 4. The 8 seconds of "a" over its 2
  // calls give 4 seconds per call.
  EXPECT_DOUBLE_EQ(t.seconds_of("a"), 2 + 6);
  EXPECT_DOUBLE_EQ(t.seconds_of("b"), 1);
  EXPECT_DOUBLE_EQ(t.seconds_per_call("a"), 4);
  EXPECT_DOUBLE_EQ(t.slots[0].seconds, 1);  // before the first switch, never reported
}

TEST(timer, push_nests_names_and_pop_returns_without_a_call) {
  fake_timer t;
  t.switch_to("a");
  fake_now = 1;
  t.push("x");
  EXPECT_EQ(s(t.names[t.current]), "a.x");
  EXPECT_EQ(t.calls_of("a.x"), 1);
  fake_now = 3;
  {
    // The section's destructor pops at the closing brace, after the clock has moved to 4, so
    // "a.x.y" is charged the second from 3 to 4.
    timer_section inner(&t, "y");
    EXPECT_EQ(s(t.names[t.current]), "a.x.y");
    fake_now = 4;
  }
  EXPECT_EQ(s(t.names[t.current]), "a.x");
  t.pop();
  EXPECT_EQ(s(t.names[t.current]), "a");
  EXPECT_EQ(t.calls_of("a"), 1);
  EXPECT_EQ(t.calls_of("a.x"), 1);
  // Time in the nested "a.x.y" is not part of this figure: "a.x" ran alone from 1 to 3, and its
  // second stretch starts and ends at 4.
  EXPECT_DOUBLE_EQ(t.seconds_of("a.x"), 2);
  EXPECT_DOUBLE_EQ(t.seconds_of("a.x.y"), 1);
}

// Past the limits the assertion is reported and the switch ignored: nothing is written beyond
// the name and stack tables.
using timer_limits = diag_test;

TEST_F(timer_limits, are_reported_and_never_overrun_the_tables) {
  fake_timer t;
  line_capture lines;
  // Slot 0 is taken by the time before the first switch, so 199 names fill the table and the 200th
  // is the first to be refused.
  for (int i = 1; i <= 199; ++i) t.switch_to(ustring(("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(t.numseen, 199);
  EXPECT_FALSE(lines.contains("assert error"));
  t.switch_to("n200");
  EXPECT_TRUE(lines.contains("assert error (numseen < 200), timer line"));
  EXPECT_EQ(t.numseen, 199);
  EXPECT_EQ(s(t.names[t.current]), "n199");

  fake_timer deep;
  // Emptied so that the earlier assertion line cannot satisfy or spoil the checks that follow.
  lines.clear();
  for (int i = 0; i < 10; ++i) deep.push("p");
  EXPECT_EQ(deep.reportinx, 10);
  EXPECT_FALSE(lines.contains("assert error"));
  deep.push("p");
  EXPECT_TRUE(lines.contains("assert error (reportinx < 10), timer line"));
  EXPECT_EQ(deep.reportinx, 10);
  for (int i = 0; i < 10; ++i) deep.pop();
  lines.clear();
  deep.pop();
  EXPECT_TRUE(lines.contains("assert error (reportinx > 0), timer line"));
  EXPECT_EQ(deep.reportinx, 0);
}

// A shared name table is the caller's: more names than slots, or an index beyond them, is reported
// like a name too many and never reaches the slots.
TEST_F(timer_limits, hold_for_a_shared_table) {
  line_capture lines;
  timer::name_table crowded(32, true);
  // Indexes 1 to 250 are stored, but a timer has slots only up to 199; the last 51 names must be
  // turned away while the timer is built.
  for (int i = 1; i <= 250; ++i) crowded.set(ustring(("n" + std::to_string(i)).c_str()), i);
  fake_timer t(true, &crowded);
  EXPECT_TRUE(lines.contains("assert error (numseen < 200), timer line"));
  EXPECT_EQ(t.numseen, 199);
  t.switch_to("n5");
  fake_now = 1;
  t.switch_to("n240");  // its index has no slot: ignored, "n5" stays current
  EXPECT_EQ(s(t.names[t.current]), "n5");
  std::string report = s(t.report("", false));
  // The report closes the running lap: 1 second and a second call for "n5" make 1000 ms / 2 = 500
  // ms.
  EXPECT_NE(report.find(" n5:2=500.000ms"), std::string::npos) << report;
  EXPECT_NE(report.find(" n199:0=---"), std::string::npos) << report;
  EXPECT_EQ(report.find("n200"), std::string::npos) << report;

  timer::name_table far(32, true);
  far.set("far", 100000);
  // A negative index must be turned away like one that is too large, as either would address
  // memory outside the slot array.
  far.set("negative", -3);
  fake_timer u(true, &far);
  lines.clear();
  for (const char* name : {"far", "negative"}) {
    u.switch_to(name);
    EXPECT_EQ(u.current, 0) << name;
    EXPECT_EQ(u.calls_of(name), 0) << name;
    EXPECT_EQ(u.seconds_of(name), 0) << name;
  }
  EXPECT_TRUE(lines.contains("assert error (numseen < 200), timer line"));
  u.switch_to("near");  // a new name takes the next free slot
  EXPECT_EQ(u.calls_of("near"), 1);
  EXPECT_EQ(s(u.report("", false)), "\ntimer name   calls   ms/self\n-------- ---------- -------- near:2=0.000ms");
}

TEST(timer, a_disabled_timer_answers_one_and_reports_nothing) {
  fake_timer t(false);
  t.switch_to("a");
  t.push("b");
  t.pop();
  EXPECT_EQ(t.calls_of("a"), 1);
  EXPECT_EQ(t.seconds_of("a"), 1);
  EXPECT_EQ(t.seconds_per_call("a"), 1);
  EXPECT_EQ(s(t.report("head", true)), "");
  // Asking a disabled timer for figures must not enter the name either.
  EXPECT_EQ(t.numseen, 0);
}

TEST(timer, reports_in_both_forms) {
  fake_timer t;
  t.switch_to("a");
  fake_now = 3;
  t.push("x");
  fake_now = 4;
  t.pop();
  (void)t.calls_of("idle");  // entered, never switched to
  fake_now = 6;              // the report charges the running lap to "a" and counts one call
  // "a" ran from 0 to 3 and from 4 to 6, 5 of 6 seconds or 83.33 %. With the report's own call it
  // has 2 calls: 5 s / 2 = 2500 ms alone, and (5 + 1) / 2 = 3000 ms with the nested "a.x". "idle"
  // has no calls to divide by and gets dashes.
  EXPECT_EQ(s(t.report("T", true)),
            "T\n % time  seconds    ms/self   ms/self+desc.   calls  timer name\n"
            " ------  -------  ---------   -------------   -----  --------------------------"
            "\n  83.33    5.000   2500.000        3000.000       2 a"
            "\n  16.67    1.000   1000.000        1000.000       1 a.x idle:0=---"
            "\n -------------------------- totals --------------------------------------------\n"
            " 100.00    6.000                                  3\n");
  fake_timer u;
  u.switch_to("a");
  fake_now = 0.5;
  (void)u.calls_of("b");
  EXPECT_EQ(s(u.report("", false)),
            "\ntimer name   calls   ms/self\n-------- ---------- -------- a:2=250.000ms b:0=---");
}

TEST(timer, shared_tables_and_merge) {
  // Declared before the timers so that it outlives both; they keep a pointer to it and do not own
  // it.
  timer::name_table names(32, true);
  fake_timer a(true, &names);
  a.switch_to("one");
  fake_now = 2;
  a.switch_to("two");
  fake_timer b(true, &names);  // takes over the names a entered
  EXPECT_EQ(b.numseen, 2);
  EXPECT_EQ(s(b.names[1]), "one");
  b.merge(a);
  EXPECT_EQ(b.calls_of("one"), 1);
  // The 2 seconds come from the first timer alone, since the second has not switched to any name.
  EXPECT_DOUBLE_EQ(b.seconds_of("one"), 2);
  EXPECT_EQ(b.calls_of("two"), 1);
}

TEST(timer, time_texts) {
  // 3725.9 is 3600 + 2 * 60 + 5.9, and the fraction is dropped.
  EXPECT_EQ(s(timespan_hms_image(3725.9)), "0001h:02m:05s");
  EXPECT_EQ(s(timespan_hms_image(0)), "0000h:00m:00s");
  EXPECT_EQ(s(timestamp_image(1450000000.25)), "2015/12/13-09:46:40.25000");
  // 0.123456789 seconds is 12345.6789 units of 10 microseconds; rounding would print 12346, so
  // this value proves the truncation.
  EXPECT_EQ(s(timestamp_image(86400.123456789)), "1970/01/02-00:00:00.12345");
}

TEST(timer, processor_time_samples) {
  timer t;
  uint32_t saved = xflag[10];
  // With this bit set the probes must answer 0 and leave both samples alone. The -1 values, which
  // a real probe would not store, make any write visible.
  xflag[10] |= 0x20000;
  t.wall_sample = -1;
  t.cpu_sample = -1;
  EXPECT_EQ(process_cpu_seconds(t), 0);
  EXPECT_EQ(t.cpu_percent(), 0);
  EXPECT_EQ(t.wall_sample, -1);
  EXPECT_EQ(t.cpu_sample, -1);
  // The flag word is global, so it is restored for later tests. The checks above are EXPECT and
  // not ASSERT, which would return before this line on a failure.
  xflag[10] = saved;
  double cpu = process_cpu_seconds(t);
  EXPECT_GE(cpu, 0);
  EXPECT_EQ(t.cpu_sample, cpu);
  EXPECT_GE(t.wall_sample, 0);
  double usage = t.cpu_percent();
  EXPECT_GE(usage, 0);
}

}  // namespace
