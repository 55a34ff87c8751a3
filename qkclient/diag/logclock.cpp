#include "diag/logclock.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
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

namespace {

// Reads digits into out (at most 9, so no field can overflow); false when there are none or more.
bool read_field(const char*& p, int& out) {
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (++digits > 9 || (v = v * 10 + (*p - '0')) > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int64_t ticks_of_text(const char* text) {
  if (!text || strcasecmp(text, "IllegalValue") == 0) return -1;
  if (strcasecmp(text, "NullValue") == 0) return 0;
  // "%d-%d-%d %d:%d:%d": blanks before a number are skipped as the scanner skipped them; the year
  // must lie where ticks since 1601 count (1601 to 30827).
  int year, month, day, hour, minute, second;
  const char* p = text;
  auto field = [&p](int& out, char after) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (!read_field(p, out)) return false;
    return after == ' ' || *p++ == after;  // a blank in the form matches any run of white space
  };
  if (!field(year, '-') || !field(month, '-') || !field(day, ' ') || !field(hour, ':') || !field(minute, ':') ||
      !field(second, ' ') || *p != 0)
    return -1;
  if (year < 1601 || year > 30827) return -1;
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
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
