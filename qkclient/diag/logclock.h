// The user log's view of time: "now" from the debug log's clock (so tests can fix it for both
// logs), 100-ns ticks since 1601, the date-time text of log headers and console stamps, and the
// local time-zone name. Conversions are per instant (localtime_r, mktime); any thread.
#pragma once

#include <cstdint>
#include <string>

namespace logclock {

// Seconds since 1970 with a millisecond fraction.
double now();
// 100-ns ticks since 1601-01-01 UTC of a time in seconds since 1970.
int64_t ticks_of(double seconds);
// "%04d-%02d-%02d %02d:%02d:%02d" in local time, whole seconds.
std::string datetime_text(double seconds);
// The ticks of a datetime_text (local time); "NullValue" gives 0, an unreadable text all ones (-1).
int64_t ticks_of_text(const char* text);
// The local zone's name at that instant ("UTC", "CET", ...); empty when unknown.
std::string zone_name(double seconds);
// The stamp of user-log lines: the date-time text when timeformat and timezone are both 0, else
// the log stamp with milliseconds in timeformat, UTC for timezone 2 and local time otherwise.
std::string line_stamp(double seconds, int32_t timeformat, int32_t timezone);

}  // namespace logclock
