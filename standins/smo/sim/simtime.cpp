/*
 * Converts between Unix seconds, 100 ns ticks and their text form, all in UTC. ticks_text and
 * parse_ticks both go through the two second-based conversions and handle the fraction of a second
 * apart from the calendar fields.
 */
#include "simtime.h"

#include <time.h>

#include <cstdio>

namespace sim {

int64_t ticks_from_unix(int64_t seconds) { return seconds * kTicksPerSecond + kUnixEpochTicks; }

int64_t unix_from_ticks(int64_t ticks) {
  int64_t d = ticks - kUnixEpochTicks;
  // Rounds down before 1970 too: one tick before the epoch gives -1, not 0, so ticks_text is left
  // with a fraction of 9999999 ticks and never a negative one.
  return d >= 0 ? d / kTicksPerSecond : -((-d + kTicksPerSecond - 1) / kTicksPerSecond);
}

int64_t real_now_ticks() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochTicks + ts.tv_sec * kTicksPerSecond + ts.tv_nsec / 100;
}

std::string ticks_text(int64_t ticks) {
  time_t secs = static_cast<time_t>(unix_from_ticks(ticks));
  int64_t rest = ticks - ticks_from_unix(secs);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (rest) {
    // 10000 ticks make a millisecond; anything finer is cut off, not rounded.
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(rest / 10000));
    out += buf;
  }
  return out;
}

bool parse_ticks(std::string_view text, int64_t* out) {
  std::string t(text);
  // Eighteen digits always fit in an int64_t, so stoll cannot overflow here.
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos && t.size() <= 18) {
    *out = std::stoll(t);
    return true;
  }
  int y, mo, d, h, mi, s, n = 0;
  char sep;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7) return false;
  if ((sep != ' ' && sep != 'T') || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  int64_t frac = 0;
  std::string_view rest = std::string_view(t).substr(static_cast<size_t>(n));
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 8) return false;
    // The first digit after the point is worth 1000000 ticks, so ".25" adds 2000000 + 500000;
    // seven digits reach a single tick.
    int64_t scale = 1000000;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      frac += (rest[i] - '0') * scale;
      scale /= 10;
    }
  }
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *out = ticks_from_unix(timegm(&tm)) + frac;
  return true;
}

}  // namespace sim
