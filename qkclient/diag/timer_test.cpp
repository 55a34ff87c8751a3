#include "diag/timer.h"

#include <gtest/gtest.h>

#include "base/xflag.h"
#include "text/timewrap.h"

namespace {

double fake_now = 0;
double fake_clock() { return fake_now; }

TEST(timer, switch_slot_charges_the_lap_to_the_current_slot) {
  timer t;
  t.watch.set_clock(fake_clock);
  fake_now = 10;
  t.watch.restart();
  t.switch_slot(5);  // not enabled: nothing
  EXPECT_EQ(t.slots[5].count, 0);
  t.enabled = true;
  fake_now = 12.5;
  t.switch_slot(5);
  EXPECT_EQ(t.slots[5].count, 1);
  EXPECT_DOUBLE_EQ(t.slots[0].seconds, 2.5);
  EXPECT_EQ(t.current, 5);
  fake_now = 20;
  t.switch_slot(5);  // already current
  EXPECT_EQ(t.slots[5].count, 1);
  EXPECT_DOUBLE_EQ(t.slots[5].seconds, 0);
}

TEST(timer, processor_time_samples) {
  timer t;
  uint32_t saved = xflag[10];
  xflag[10] |= 0x20000;
  t.wall_sample = -1;
  t.cpu_sample = -1;
  EXPECT_EQ(process_cpu_seconds(t), 0);
  EXPECT_EQ(t.cpu_usage(), 0);
  EXPECT_EQ(t.wall_sample, -1);
  EXPECT_EQ(t.cpu_sample, -1);
  xflag[10] = saved;
  double cpu = process_cpu_seconds(t);
  EXPECT_GE(cpu, 0);
  EXPECT_EQ(t.cpu_sample, cpu);
  EXPECT_GE(t.wall_sample, 0);
  double usage = t.cpu_usage();
  EXPECT_GE(usage, 0);
}

}  // namespace
