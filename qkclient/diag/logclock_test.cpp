#include "diag/logclock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Texts of the date-time form back to ticks (the tests run with TZ=UTC); a year the tick count
// cannot hold is unreadable, and no field overflows on the way.
TEST(logclock, ticks_of_date_time_texts) {
  struct row {
    const char* text;
    int64_t ticks;
  };
  const row rows[] = {
      {"NullValue", 0},
      {"IllegalValue", -1},
      {"1970-01-01 00:00:00", 116444736000000000LL},
      {"2015-12-13 09:46:40", 130944736000000000LL},
      {"-2147483648-01-01 00:00:00", -1},
      {"2147483647-01-01 00:00:00", -1},
      {"99999999999-01-01 00:00:00", -1},
      {"2015-12-13 09:46:99999999999", -1},
      {"1600-12-31 23:59:59", -1},
      {"2015-12-13", -1},
      {"2015-12-13 09:46:40 and more", -1},
      {"2015-12-13\t 09:46:40", 130944736000000000LL},
  };
  for (const row& r : rows) EXPECT_EQ(logclock::ticks_of_text(r.text), r.ticks) << r.text;
}

}  // namespace
