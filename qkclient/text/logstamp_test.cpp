#include "text/logstamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "text/zone_guard_test.h"

namespace {

std::string stamp(double t, int style, int zone) {
  char buf[64];
  return format_timestamp(t, buf, sizeof buf, style, zone);
}

TEST(format_timestamp, fixed_vectors) {
  zone_guard tz("Europe/Berlin");
  EXPECT_EQ(stamp(1450000000.25, 1, 0), "2015-12-13T09:46:40.250Z");
  EXPECT_EQ(stamp(1450000000.25, 0, 0), "2015/12/13-09:46:40.25000");
  // Local time in each daylight-saving season carries its own offset.
  EXPECT_EQ(stamp(1450000000.25, 1, 1), "2015-12-13T10:46:40.250+01:00");
  EXPECT_EQ(stamp(1435000000.5, 1, 1), "2015-06-22T21:06:40.500+02:00");
  // After 2038.
  EXPECT_EQ(stamp(4102444800.0, 0, 0), "2100/01/01-00:00:00.00000");
}

TEST(format_timestamp, utc_zone_and_short_buffer) {
  zone_guard tz("UTC");
  EXPECT_EQ(stamp(0.0, 1, 1), "1970-01-01T00:00:00.000Z");
  char small[8];
  format_timestamp(1450000000.25, small, sizeof small, 0, 0);
  EXPECT_EQ(std::string(small), "2015/12");
}

}  // namespace
