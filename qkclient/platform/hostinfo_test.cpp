/*
 * Tests for the host record, the power, wireless and process probes and the chassis check.
 * Arithmetic and decisions are driven through the functions that take their inputs as arguments,
 * while the sysfs probes read a scratch folder put in place of /sys. The sysfs root, physicalRAM
 * and xflag word 10 belong to the whole process, so a test that changes one sets it back before it
 * ends. A few checks read the running machine and therefore compare with a second probe or a lower
 * bound instead of a fixed number.
 */
#include "platform/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "platform/qkasid.h"
#include "platform/uwrapper.h"
#include "scratch_folder.h"

namespace {

// The ampersand in osuser shows that both the element and the stream form carry the text as it is,
// without escaping.
hostinfo sample_host() {
  hostinfo h;
  h.speed = 200;
  h.memory = 8192;
  h.numprocs = 4;
  h.name = "sqlhost";
  h.osuser = "backup & co";
  return h;
}

TEST(hostinfo, element_and_stream_forms) {
  element_shape e = sample_host().xml();
  EXPECT_STREQ(e.tag.c_str(), "host");
  ASSERT_EQ(e.attributes.size(), 5u);
  const char* names[] = {"speed", "memory", "numprocs", "name", "osuser"};
  const char* values[] = {"200", "8192", "4", "sqlhost", "backup & co"};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_STREQ(e.attributes[k].first.c_str(), names[k]);
    EXPECT_STREQ(e.attributes[k].second.c_str(), values[k]);
  }

  std::ostringstream out;
  sample_host().write(out);
  // Each string is preceded by its length on a line of its own: 7 for "sqlhost", 11 for "backup &
  // co". The length is what lets a name with spaces be read back whole. Nothing follows the last
  // string.
  const std::string stream = "200\n8192\n4\n7\nsqlhost\n11\nbackup & co";
  EXPECT_EQ(out.str(), stream);
  // Numbers are read with >>, which skips leading blanks and line ends, so the three figures need
  // not stand on separate lines.
  std::istringstream in("  200\n 8192 4\n7\nsqlhost\n11\nbackup & co");
  hostinfo back;
  ASSERT_TRUE(back.read(in));
  EXPECT_EQ(back.speed, 200);
  EXPECT_EQ(back.memory, 8192);
  EXPECT_EQ(back.numprocs, 4);
  EXPECT_STREQ(back.name.c_str(), "sqlhost");
  EXPECT_STREQ(back.osuser.c_str(), "backup & co");

  // A length the stream cannot back reads nothing.
  std::istringstream cut("1\n2\n3\n2000000000\nsql");
  EXPECT_FALSE(hostinfo().read(cut));
}

TEST(hostinfo, memory_and_speed_rules) {
  // An option other than 0 replaces the measured size, and the lower bound of 16 applies after
  // that choice: option 10 gives 2048, not the measured 8192. Rounding adds half a MiB before the
  // shift, so 100 MiB and 2^19 bytes reach exactly 101 MiB, and one byte less stays at 100.
  const struct {
    int32_t option;
    uint64_t bytes;
    int32_t mib;
  } memory[] = {
      {0, uint64_t{8} << 30, 8192},
      {4096, uint64_t{8} << 30, 4096},
      {10, uint64_t{8} << 30, 2048},                          // below 16
      {0, 0, 2048},                                           // not measured
      {0, (uint64_t{100} << 20) + (uint64_t{1} << 19), 101},  // rounded to the nearest MiB
      {0, (uint64_t{100} << 20) + (uint64_t{1} << 19) - 1, 100},
  };
  for (const auto& r : memory) {
    SCOPED_TRACE(r.mib);
    EXPECT_EQ(hostinfo::memory_mib_of(r.option, r.bytes), r.mib);
  }
  EXPECT_EQ(hostinfo::speed_figure_of(0, 0), 200);            // both pairs in one millisecond
  // The quotient is cut to a whole number before it is multiplied by 100, so the figure is a
  // multiple of 100: here 2 / 0.01 = 200, then 20000.
  EXPECT_EQ(hostinfo::speed_figure_of(0.001, 0), 20000);      // 2 / (0.001 * 10) * 100
  EXPECT_EQ(hostinfo::speed_figure_of(0, 0.002), 100000);     // the second pair without the factor 10
  EXPECT_EQ(hostinfo::speed_figure_of(-0.001, -0.001), 200);  // a clock that went back
  EXPECT_GT(hostinfo::speed_figure(), 0);
}

TEST(hostinfo, current_record_describes_this_machine) {
  int32_t saved = physicalRAM;
  // Memory is worked out anew for each record, so the option shows at once, unlike speed and
  // processor count, which are kept from the first record. The old value returns before the checks
  // because memory_mib() below reads the same global.
  physicalRAM = 4096;
  hostinfo h = hostinfo::current();
  physicalRAM = saved;
  EXPECT_EQ(h.memory, 4096);
  EXPECT_EQ(h.numprocs, hostinfo::processor_count());
  EXPECT_GE(h.numprocs, 1);
  EXPECT_GT(h.speed, 0);
  EXPECT_STREQ(h.name.c_str(), uwrapper::host_name("netsys").c_str());
  EXPECT_STREQ(h.osuser.c_str(), current_user_name().c_str());
  EXPECT_GE(hostinfo::memory_mib(), 16);
  EXPECT_EQ(hostinfo::current().speed, h.speed);  // measured once
}

// A fake sysfs with the given power supplies: name -> files.
struct supply {
  const char* name;
  const char* type;
  const char* present;  // null: no such file
  const char* online;
  const char* status;
};

// Builds the supplies as files, asks for the battery state once and points the root back to /sys
// before returning. A null member leaves its file out, which the probe treats differently from a
// file holding "0": a battery without a presence file counts as present.
bool battery_with(const std::vector<supply>& supplies) {
  scratch_folder root;
  for (const supply& s : supplies) {
    std::string base = std::string("class/power_supply/") + s.name + "/";
    root.write(base + "type", std::string(s.type) + "\n");
    if (s.present) root.write(base + "present", std::string(s.present) + "\n");
    if (s.online) root.write(base + "online", std::string(s.online) + "\n");
    if (s.status) root.write(base + "status", std::string(s.status) + "\n");
  }
  hostinfo::set_sysfs_root(root.path());
  bool on_battery = hostinfo::onbatterypower();
  hostinfo::set_sysfs_root("/sys");
  return on_battery;
}

TEST(hostinfo, battery_power_from_the_power_supplies) {
  line_capture lines;
  const supply battery{"BAT0", "Battery", "1", nullptr, "Discharging"};
  const supply mains_off{"AC", "Mains", nullptr, "0", nullptr};
  const supply mains_on{"AC", "Mains", nullptr, "1", nullptr};
  EXPECT_TRUE(battery_with({battery, mains_off}));
  // A listed mains supply decides alone: online is 1, so the battery's "Discharging" is not
  // consulted.
  EXPECT_FALSE(battery_with({battery, mains_on}));
  EXPECT_TRUE(battery_with({battery}));  // no mains listed: the battery's status tells
  EXPECT_FALSE(battery_with({{"BAT0", "Battery", "1", nullptr, "Charging"}}));
  // A battery whose presence file says 0 is not counted and its status is not read, so the result
  // is false even with the mains offline.
  EXPECT_FALSE(battery_with({{"BAT0", "Battery", "0", nullptr, "Discharging"}, mains_off}));
  EXPECT_FALSE(battery_with({mains_off}));  // no battery
  // No class/power_supply folder exists here. The listing fails with ENOENT, which counts as a
  // machine without supplies, so the error line checked for below is not written.
  EXPECT_FALSE(battery_with({}));           // a machine without power supplies
  EXPECT_TRUE(lines.contains("hostinfo::onbatterypower returning 1"));
  EXPECT_TRUE(lines.contains("hostinfo::onbatterypower returning 0"));
  EXPECT_FALSE(lines.contains("Could not get system battery state"));
}

TEST(hostinfo, wireless_interfaces) {
  line_capture lines;
  // This machine's wireless service cannot be opened.
  EXPECT_FALSE(hostinfo::wlan_connected());
  // The code is E_FAIL, 0x80004005, printed as a signed 32-bit number.
  EXPECT_TRUE(lines.contains("Could not open Wlan connection; code -2147467259"));

  wlan_interface_list list;
  // States 1 and 7 both count as connected. The scan stops at the first such interface, so "Other"
  // is never reached although its state would match too.
  list.interfaces = {{"Wired", 4}, {"Radio", 7}, {"Other", 1}};
  lines.clear();
  EXPECT_TRUE(hostinfo::wlan_scan(list));
  EXPECT_TRUE(lines.contains("Enumerated 3 interfaces"));
  EXPECT_TRUE(lines.contains("Interface 0 (Wired): state 4"));
  EXPECT_TRUE(lines.contains("Interface 1 (Radio) is connected"));
  EXPECT_FALSE(lines.contains("Interface 2"));
  list.interfaces = {{"Wired", 4}};
  EXPECT_FALSE(hostinfo::wlan_scan(list));
}

TEST(procinfo, samples_a_process_unless_process_queries_are_off) {
  procinfo self;
  EXPECT_EQ(self.found, 1);
  EXPECT_EQ(self.pid, static_cast<int32_t>(getpid()));
  EXPECT_STREQ(self.type.c_str(), "proc");
  EXPECT_GE(self.vmsize, 0);

  // The id lies far above what Linux gives out. The failed query returns before any field is set,
  // so the record keeps its defaults.
  procinfo none(0x7ffffff0);  // no such process
  EXPECT_EQ(none.found, 0);
  EXPECT_EQ(none.pid, 0);
  EXPECT_TRUE(none.type.isempty());

  // With this bit set the sample returns before it asks for the process, so even the test's own
  // process is not found. The constructor does the sampling, so the bit has to be set before the
  // object is made.
  xflag[10] |= 0x20000;
  procinfo off;
  xflag[10] &= ~0x20000u;
  EXPECT_EQ(off.found, 0);
  EXPECT_EQ(off.pid, 0);
  EXPECT_EQ(off.vmsize, 0);
}

TEST(hostinfo, portable_machine_from_the_chassis_kind) {
  const struct {
    const char* chassis;  // null: the machine does not tell
    bool portable;
    const char* profile;
  } rows[] = {{"10", true, "before"}, {"31", true, "before"}, {"3", false, "Model 7"}, {nullptr, false, "before"}};
  // The product name is present in every row, so a profile still reading "before" proves it was
  // not looked up. That happens for a portable kind and for a missing chassis file; only a kind
  // that is read and not portable, such as 3, fills the profile.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chassis ? r.chassis : "none");
    scratch_folder root;
    root.write("class/dmi/id/product_name", "Model 7\n");
    if (r.chassis) root.write("class/dmi/id/chassis_type", std::string(r.chassis) + "\n");
    hostinfo::set_sysfs_root(root.path());
    ustring profile("before");
    EXPECT_EQ(is_portable_machine(profile), r.portable);
    EXPECT_STREQ(profile.c_str(), r.profile);
    // The constructor probes sysfs itself, so it must run while the scratch root is still set.
    hardware_profile hp;
    EXPECT_EQ(hp.portable, r.portable);
    hostinfo::set_sysfs_root("/sys");
  }
}

}  // namespace
