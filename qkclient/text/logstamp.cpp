/*
 * Reads the system clock and turns seconds since 1970 into text. The value is split into whole
 * seconds, which become calendar fields in UTC or local time, and a fraction, which is printed as
 * milliseconds or as five digits.
 */
#include "text/logstamp.h"

#include <cmath>
#include <cstdio>
#include <ctime>

double current_time_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The integer division drops everything below a millisecond before the conversion to double.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
}

char* format_timestamp(double t, char* buf, size_t len, int style, int zone) {
  if (!buf || len == 0) return buf;
  // Rounding down keeps the fraction from 0 up to 1 for times before 1970 too: -0.25 becomes
  // second -1 and fraction 0.75.
  double whole = std::floor(t);
  double fraction = t - whole;
  time_t secs = static_cast<time_t>(whole);
  tm fields{};
  bool local = zone == 1;
  // Each instant converts with the offset in force at that instant.
  if (!(local ? localtime_r(&secs, &fields) : gmtime_r(&secs, &fields))) {
    // A time whose calendar fields cannot be represented is stamped as the start of 1970.
    secs = 0;
    fraction = 0;
    if (local)
      localtime_r(&secs, &fields);
    else
      gmtime_r(&secs, &fields);
  }
  if (style == 1) {
    int ms = static_cast<int>(fraction * 1000);
    long offset = local ? fields.tm_gmtoff : 0;
    if (offset != 0) {
      // The sign is the whole offset's: a zone 44 minutes west of UTC is "-00:44".
      long minutes = (offset < 0 ? -offset : offset) / 60;
      snprintf(buf, len, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
               fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, ms, offset < 0 ? '-' : '+',
               static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    } else {
      snprintf(buf, len, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900, fields.tm_mon + 1,
               fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, ms);
    }
  } else {
    snprintf(buf, len, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
             fields.tm_hour, fields.tm_min, fields.tm_sec, static_cast<int>(fraction * 100000));
  }
  return buf;
}

const char* timestamp_now_image(char* buf, size_t len) {
  return format_timestamp(current_time_seconds(), buf, len, 0, 0);
}
