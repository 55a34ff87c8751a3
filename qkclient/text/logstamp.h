// Time stamps of log lines: the current time as seconds since 1970 with a millisecond fraction,
// and its text in the log-stamp form ("2015/12/13-09:46:40.25000") or ISO 8601. Any thread.
#pragma once

#include <cstddef>

// Seconds since 1970 with a millisecond fraction.
double current_time_seconds();

// Writes the stamp of t into buf (always terminated) and returns buf. style 1 gives ISO 8601
// ("...T...Z", or the local offset "+01:00" for zone 1), any other the log-stamp form; zone 1 is
// local time, any other UTC.
char* format_timestamp(double t, char* buf, size_t len, int style, int zone);

// The current time in UTC in the log-stamp form.
const char* timestamp_now_image(char* buf, size_t len);
