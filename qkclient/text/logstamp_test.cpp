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

// The sign belongs to the whole offset: a zone less than an hour west of UTC is "-00:mm".
TEST(format_timestamp, offsets_under_an_hour_keep_their_sign) {
  struct row {
    const char* zone;
    const char* stamp;
  } rows[] = {{"<-0044>0:44", "2015-12-13T09:02:40.250-00:44"},
              {"<+0044>-0:44", "2015-12-13T10:30:40.250+00:44"},
              {"<-0130>1:30", "2015-12-13T08:16:40.250-01:30"},
              {"<+0545>-5:45", "2015-12-13T15:31:40.250+05:45"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.zone);
    zone_guard tz(r.zone);
    EXPECT_EQ(stamp(1450000000.25, 1, 1), r.stamp);
  }
}

TEST(format_timestamp, utc_zone_and_short_buffer) {
  zone_guard tz("UTC");
  EXPECT_EQ(stamp(0.0, 1, 1), "1970-01-01T00:00:00.000Z");
  char small[8];
  format_timestamp(1450000000.25, small, sizeof small, 0, 0);
  EXPECT_EQ(std::string(small), "2015/12");
}

}  // namespace
