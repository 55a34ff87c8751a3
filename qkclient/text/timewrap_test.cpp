/*
 * Checks the time wrappers against fixed instants whose results are known: 1450000000 lies in
 * Berlin's winter, 1435000000 in its summer, and 4102444800 is the start of 2100, past the signed
 * 32-bit range. Tests of local time set up a zone_guard first, as the expected hours depend on the
 * zone. The recent-time checks start from the current clock instead, because the reference
 * is_recent measures against is set at run time.
 */
#include "text/timewrap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "zone_guard_test.h"

namespace {

TEST(timewrap, file_time_arithmetic) {
  // 1601 to 1970 is 11644473600 s, times 10000000 ticks a second.
  EXPECT_EQ(unix_time_to_filetime_plain(0), 116444736000000000u);
  EXPECT_EQ(filetime_to_unix_time_plain(116444736000000000u), 0);
  EXPECT_EQ(unix_time_to_filetime_plain(-11644473600), 0u);
  EXPECT_EQ(unix_time_to_filetime_plain(4102444800), (4102444800 + 11644473600) * 10000000u);  // 2100
  EXPECT_EQ(filetime_to_unix_time_plain((4102444800 + 11644473600) * 10000000u), 4102444800);
  EXPECT_EQ(init_dst_bias(), 0);
  EXPECT_EQ(unix_time_to_filetime(1450000000), unix_time_to_filetime_plain(1450000000));
  EXPECT_EQ(filetime_to_unix_time(130944736000000000u), 1450000000);
  EXPECT_STREQ(filetime_to_ustring(130944736002500000u).c_str(), "12/13/2015 at 09:46:40:0250");
  // One above INT64_MAX, the first value refused.
  EXPECT_STREQ(filetime_to_ustring(0x8000000000000000u).c_str(), "error");
  // The system's own (Gregorian) fields, also after 4000-02-28, where the date type's calendar
  // differs: 95649033600 s after 1970 is 5000-12-31 in the Gregorian calendar.
  EXPECT_STREQ(filetime_to_ustring(unix_time_to_filetime_plain(95649033600) + 1230000).c_str(),
               "12/31/5000 at 00:00:00:0123");
  // 4000 divides by 400, so the Gregorian calendar gives it a leap day.
  EXPECT_STREQ(filetime_to_ustring(unix_time_to_filetime_plain(64065686400)).c_str(), "02/29/4000 at 00:00:00:0000");
}

TEST(timewrap, c_runtime_wrappers_per_instant) {
  zone_guard tz("Europe/Berlin");
  struct tm f {};
  ASSERT_TRUE(safe_localtime(1450000000, f));
  EXPECT_EQ(f.tm_hour, 10);
  ASSERT_TRUE(safe_gmtime(4102444800, f));  // after 2038
  EXPECT_EQ(f.tm_year, 200);
  EXPECT_STREQ(asctime_text(f).c_str(), "Fri Jan  1 00:00:00 2100");
  EXPECT_STREQ(ctime_text(1450000000).c_str(), "Sun Dec 13 10:46:40 2015");

  ustring zone;
  int32_t west = 0;
  // Starts true so that the EXPECT_FALSE below shows the call wrote it.
  bool daylight = true;
  EXPECT_STREQ(localtime_text_with_zone(1450000000, zone, west, daylight, nullptr).c_str(), "Sun Dec 13 10:46:40 2015");
  EXPECT_STREQ(zone.c_str(), "CET");
  EXPECT_EQ(west, -3600);
  EXPECT_FALSE(daylight);
  EXPECT_STREQ(localtime_text_with_zone(1435000000, zone, west, daylight, &f).c_str(), "Mon Jun 22 21:06:40 2015");
  EXPECT_STREQ(zone.c_str(), "CEST");
  EXPECT_EQ(west, -7200);
  EXPECT_TRUE(daylight);

  // mktime uses the offset of the date it converts: summer and winter in one process.
  struct tm summer {};
  summer.tm_year = 115;
  summer.tm_mon = 5;
  summer.tm_mday = 22;
  summer.tm_hour = 21;
  summer.tm_min = 6;
  summer.tm_sec = 40;
  // -1 lets mktime work out whether daylight time applies; 0 would read 21:06:40 as standard time
  // and give 1435003600.
  summer.tm_isdst = -1;
  EXPECT_EQ(safe_mktime(summer), 1435000000);
  struct tm later = summer;
  later.tm_year = 140;                        // 2040
  EXPECT_EQ(safe_mktime(later), 2224004800);  // 2040-06-22 19:06:40 UTC
}

// The thin forms: no time lock, the current time in 32 bits, and the broken-down times in a
// buffer of the calling thread.
TEST(timewrap, thin_forms) {
  int64_t now = unix_time_now();
  int32_t now32 = unix_time_now32();
  // The clock may move on one second between the two readings.
  EXPECT_LE(now32 - now, 1);
  EXPECT_GE(now32, now);
  zone_guard tz("Europe/Berlin");
  struct tm* local = unlocked_localtime(1450000000);
  ASSERT_NE(local, nullptr);
  // Read before the next call, which reuses the same buffer for the UTC fields.
  EXPECT_EQ(local->tm_hour, 10);
  struct tm* utc = unlocked_gmtime(1435000000);
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ(utc->tm_hour, 19);
  EXPECT_EQ(unlocked_gmtime(4102444800), utc);  // one buffer per thread, overwritten by the next call
  EXPECT_EQ(utc->tm_year, 200);
  struct tm* other = nullptr;
  std::thread([&] { other = unlocked_gmtime(0); }).join();
  // The pointer is only compared, since the buffer it names ended with its thread.
  EXPECT_NE(other, utc);
  EXPECT_EQ(utc->tm_year, 200);
  // The year of this instant does not fit tm_year, an int.
  EXPECT_EQ(unlocked_gmtime(INT64_MAX), nullptr);
}

TEST(timewrap, format_time_text_always_terminates) {
  struct tm f {};
  ASSERT_TRUE(safe_gmtime(1450000000, f));
  char buf[6];
  // The fill would expose a missing terminator. Ten characters need 11 bytes; of the 6 here, five
  // take text and one the terminator.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(format_time_text(buf, sizeof buf, &f, "%Y-%m-%d", nullptr), 0u);
  EXPECT_STREQ(buf, "2015-");
  char big[32];
  EXPECT_EQ(format_time_text(big, sizeof big, &f, "%Y-%m-%d", nullptr), 10u);
  EXPECT_STREQ(big, "2015-12-13");
}

TEST(timewrap, recent_times_and_stamps) {
  int64_t now = unix_time_now();
  EXPECT_TRUE(is_recent(0));
  // A day of margin on each side of the 30-day limit absorbs the gap between now and the
  // reference, which the call above or an earlier one set.
  EXPECT_TRUE(is_recent(now - 29 * 86400));
  EXPECT_FALSE(is_recent(now - 31 * 86400));
  EXPECT_TRUE(is_recent(now + 86400));
  // The record form tests the record's Unix-seconds member.
  struct stamped {
    int32_t when;
    const char* what;
  };
  EXPECT_TRUE(is_recent(stamped{0, "never"}, &stamped::when));
  EXPECT_TRUE(is_recent(stamped{static_cast<int32_t>(now - 86400), "yesterday"}, &stamped::when));
  EXPECT_FALSE(is_recent(stamped{static_cast<int32_t>(now - 31 * 86400), "last month"}, &stamped::when));
  EXPECT_EQ(timestamp_now_text().bytelength(), 25);
  EXPECT_GE(seconds_since_start(), 0.0);
}

}  // namespace
