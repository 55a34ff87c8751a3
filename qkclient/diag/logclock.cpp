#include "diag/logclock.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "diag/debug.h"
#include "text/datetime.h"
#include "text/logstamp.h"

namespace logclock {

double now() { return debug::now(); }

int64_t ticks_of(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * 10000000.0)) + 116444736000000000LL;
}

std::string datetime_text(double seconds) {
  try {
    return datetime::from_unix_seconds(static_cast<int64_t>(std::floor(seconds))).to_ustring(false).to_std();
  } catch (...) {  // a time the local calendar cannot hold
    return "IllegalValue";
  }
}

int64_t ticks_of_text(const char* text) {
  if (!text || strcasecmp(text, "IllegalValue") == 0) return -1;
  if (strcasecmp(text, "NullValue") == 0) return 0;
  struct tm fields {};
  char end = 0;
  int n = sscanf(text, "%d-%d-%d %d:%d:%d%c", &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
                 &fields.tm_min, &fields.tm_sec, &end);
  if (n != 6) return -1;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  fields.tm_isdst = -1;
  time_t t = mktime(&fields);
  if (t == static_cast<time_t>(-1)) return -1;
  return ticks_of(static_cast<double>(t));
}

std::string zone_name(double seconds) {
  time_t t = static_cast<time_t>(std::floor(seconds));
  struct tm fields {};
  if (!localtime_r(&t, &fields) || !fields.tm_zone) return std::string();
  return fields.tm_zone;
}

std::string line_stamp(double seconds, int32_t timeformat, int32_t timezone) {
  if (timeformat == 0 && timezone == 0) return datetime_text(seconds);
  char buf[64];
  format_timestamp(seconds, buf, sizeof buf, timeformat, timezone == 2 ? 2 : 1);
  return buf;
}

}  // namespace logclock
