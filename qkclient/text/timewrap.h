// The C runtime's time calls behind one process-wide time lock, Windows file times, the process
// clock, recent-time tests and the processor-time sample of the profiling timers. Any thread:
// the wrappers serialise on the time lock; the conversions are plain arithmetic.
#pragma once

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "text/ustring.h"

// The lock of every wrapper below; the expiry-period calculation takes it too.
std::recursive_mutex& time_lock();

// Broken-down local or UTC time of 64-bit Unix seconds; false when the C runtime cannot convert.
bool safe_localtime(int64_t seconds, struct tm& out);
bool safe_gmtime(int64_t seconds, struct tm& out);
bool safe_localtime_now(struct tm& out);
bool safe_gmtime_now(struct tm& out);
// Local broken-down time to Unix seconds (64-bit; -1 when it cannot convert), with the offset
// in force on that date unless the record says otherwise.
int64_t safe_mktime(const struct tm& fields);

// The thin forms, without the time lock: the current Unix time (the 32-bit form saturated, with a
// warning, once the time passes its range), and the local or UTC broken-down time of Unix seconds
// in a buffer of the calling thread, which its next call of either overwrites (null when the C
// runtime cannot convert the time).
int64_t unix_time_now();
int32_t unix_time_now32();
struct tm* unlocked_localtime(int64_t seconds);
struct tm* unlocked_gmtime(int64_t seconds);
// The C runtime's texts without their trailing newline ("" when they cannot convert).
ustring asctime_text(const struct tm& fields);
ustring ctime_text(int64_t seconds);
// The asctime text of the local time of the instant, with the instant's zone: its name, its
// offset in seconds west of UTC and whether daylight time is in force then.
ustring localtime_text_with_zone(int64_t seconds, ustring& zone_name, int32_t& zone_offset_west, bool& daylight,
                                 struct tm* fields);

// Formats a broken-down time with format into out (size bytes), in the locale object or the
// process's locale when it is null. Always terminated; a text that does not fit is cut at a
// character boundary and the answer is 0, otherwise its byte count.
size_t format_time_text(char* out, size_t size, const struct tm* fields, const char* format, locale_t locale);

// Windows file times (100 ns ticks since 1601) and Unix seconds. The corrected pair applies the
// daylight correction of init_dst_bias; the plain pair is exact arithmetic.
uint64_t unix_time_to_filetime(int64_t seconds);
int64_t filetime_to_unix_time(uint64_t filetime);
uint64_t unix_time_to_filetime_plain(int64_t seconds);
int64_t filetime_to_unix_time_plain(uint64_t filetime);
// Computes the correction once; answers it in seconds.
int32_t init_dst_bias();
// "%02d/%02d/%02d at %02d:%02d:%02d:%04d" (month, day, year, time, milliseconds); "error" for a
// file time the system cannot convert.
ustring filetime_to_ustring(uint64_t filetime);

// Seconds since the process started (millisecond resolution).
double seconds_since_start();
// The processor time the process has used, in seconds; also stores the samples of the wall
// clock (seconds_since_start) and of the processor time, the profiling timer's two fields.
double process_cpu_seconds(double& wall_sample, double& cpu_sample);
// The same for a timer: any type with the double fields wall_sample and cpu_sample (the profiling
// timer of the diagnostics layer).
template <class Timer>
double process_cpu_seconds(Timer& t) {
  return process_cpu_seconds(t.wall_sample, t.cpu_sample);
}
// The current time in UTC in the log-stamp form.
ustring timestamp_now_text();
// True for 0 and for a time less than 30 days before the reference time (the time of the first
// call), or after it.
bool is_recent(int64_t unix_seconds);
// The same test of a record's Unix-seconds member (a 0 member is recent).
template <class Record, class Seconds>
bool is_recent(const Record& record, Seconds Record::*unix_seconds) {
  return is_recent(static_cast<int64_t>(record.*unix_seconds));
}
