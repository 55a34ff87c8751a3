/*
 * Wraps the C library's time calls, converts between Unix seconds and Windows file times, and
 * samples the process clocks. The safe_ wrappers and the text functions built on asctime_r and
 * ctime_r hold time_lock() while they work; the unlocked_ pair writes to a per-thread record
 * instead. The corrected file-time conversions are the plain ones shifted by init_dst_bias. The
 * correction and the reference of is_recent are atomics filled in on first use.
 */
#include "text/timewrap.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/xflag.h"
#include "text/datetime.h"
#include "text/logstamp.h"

namespace {

// Taken by static initialisation, before the program's main runs.
const double process_clock_base = current_time_seconds();

// INT32_MAX stands for not yet computed, because 0 is a valid correction.
constexpr int32_t CORRECTION_UNKNOWN = INT32_MAX;
std::atomic<int32_t> g_correction{CORRECTION_UNKNOWN};
std::atomic<int64_t> g_recent_reference{0};

ustring without_newline(const char* text) {
  size_t n = strlen(text);
  if (n && text[n - 1] == '\n') --n;
  return ustring(std::string(text, n));
}

}  // namespace

// Recursive, so that a caller already holding the lock can still use the wrappers that take it.
std::recursive_mutex& time_lock() {
  static auto* m = new std::recursive_mutex;  // lives to the end of the process
  return *m;
}

bool safe_localtime(int64_t seconds, struct tm& out) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, &out) != nullptr;
}

bool safe_gmtime(int64_t seconds, struct tm& out) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, &out) != nullptr;
}

bool safe_localtime_now(struct tm& out) { return safe_localtime(unix_time_now(), out); }
bool safe_gmtime_now(struct tm& out) { return safe_gmtime(unix_time_now(), out); }

int64_t safe_mktime(const struct tm& fields) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  // mktime normalises the record it is given, so it gets a copy and the caller's fields stay as
  // they were.
  struct tm copy = fields;
  errno = 0;
  time_t t = mktime(&copy);
  if (t == static_cast<time_t>(-1) && errno != 0) return -1;
  return static_cast<int64_t>(t);
}

int64_t unix_time_now() { return static_cast<int64_t>(time(nullptr)); }

int32_t unix_time_now32() { return datetime::from_unix_seconds(unix_time_now()).to_unix_seconds32(); }

namespace {
thread_local struct tm t_thin_fields;
}  // namespace

struct tm* unlocked_localtime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, &t_thin_fields);
}

struct tm* unlocked_gmtime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, &t_thin_fields);
}

ustring asctime_text(const struct tm& fields) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  char buf[64];
  return asctime_r(&fields, buf) ? without_newline(buf) : ustring();
}

ustring ctime_text(int64_t seconds) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  char buf[64];
  time_t t = static_cast<time_t>(seconds);
  return ctime_r(&t, buf) ? without_newline(buf) : ustring();
}

ustring localtime_text_with_zone(int64_t seconds, ustring& zone_name, int32_t& zone_offset_west, bool& daylight,
                                 struct tm* fields) {
  std::lock_guard<std::recursive_mutex> hold(time_lock());
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // On this path none of the output arguments has been written.
  if (!localtime_r(&t, &local)) return ustring();
  if (fields) *fields = local;
  // tm_gmtoff counts seconds east of UTC: 3600 for CET becomes -3600 west.
  zone_offset_west = static_cast<int32_t>(-local.tm_gmtoff);
  daylight = local.tm_isdst > 0;
  zone_name = local.tm_zone ? local.tm_zone : "";
  char buf[64];
  return asctime_r(&local, buf) ? without_newline(buf) : ustring();
}

size_t format_time_text(char* out, size_t size, const struct tm* fields, const char* format, locale_t locale) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!fields || !format) return 0;
  // Formatted here first because strftime leaves its buffer undefined when the text does not fit,
  // so nothing could be cut from out. A text that is empty or needs more than 512 bytes with its
  // terminator gives 0 and an empty out.
  char text[512];
  size_t n =
      locale ? strftime_l(text, sizeof text, format, fields, locale) : strftime(text, sizeof text, format, fields);
  if (n == 0) return 0;
  if (n < size) {
    memcpy(out, text, n + 1);
    return n;
  }
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. For the bytes 61
  // C3 A9 and size 3, keep goes from 2 to 1 and out holds just 61, not half a character.
  size_t keep = size - 1;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  memcpy(out, text, keep);
  out[keep] = 0;
  return 0;
}

int32_t init_dst_bias() {
  int32_t c = g_correction.load(std::memory_order_relaxed);
  if (c != CORRECTION_UNKNOWN) return c;
  // The correction undoes the daylight skew that the Windows C runtime puts into file times. The
  // times of this system's file calls are exact UTC at every instant, so nothing is to be undone.
  c = 0;
  // Threads racing here store the same value, so relaxed order is enough.
  g_correction.store(c, std::memory_order_relaxed);
  return c;
}

uint64_t unix_time_to_filetime(int64_t seconds) { return unix_time_to_filetime_plain(seconds + init_dst_bias()); }

int64_t filetime_to_unix_time(uint64_t filetime) { return filetime_to_unix_time_plain(filetime) - init_dst_bias(); }

uint64_t unix_time_to_filetime_plain(int64_t seconds) {
  int64_t since_1601 = seconds + datetime::UNIX_EPOCH_SECONDS;
  return since_1601 < 0 ? 0 : static_cast<uint64_t>(since_1601) * datetime::TICKS_PER_SECOND;
}

int64_t filetime_to_unix_time_plain(uint64_t filetime) {
  // Dividing while unsigned rounds down, also before 1970: 116444735999999999 gives 11644473599 -
  // 11644473600 = -1.
  return static_cast<int64_t>(filetime / datetime::TICKS_PER_SECOND) - datetime::UNIX_EPOCH_SECONDS;
}

ustring filetime_to_ustring(uint64_t filetime) {
  // The system converts file times up to the largest signed 64-bit value.
  if (filetime > static_cast<uint64_t>(INT64_MAX)) return ustring("error");
  // The system's own fields of the time: the Gregorian calendar, as the C runtime keeps it.
  time_t seconds = static_cast<time_t>(filetime_to_unix_time_plain(filetime));
  struct tm f {};
  if (!gmtime_r(&seconds, &f)) return ustring("error");
  char buf[96];
  // The last field is the rest of the second in milliseconds: 2500000 ticks / 10000 = 250, printed
  // as 0250.
  snprintf(buf, sizeof buf, "%02d/%02d/%02d at %02d:%02d:%02d:%04d", f.tm_mon + 1, f.tm_mday, f.tm_year + 1900,
           f.tm_hour, f.tm_min, f.tm_sec, static_cast<int>(filetime % datetime::TICKS_PER_SECOND / 10000));
  return ustring(buf);
}

double seconds_since_start() { return current_time_seconds() - process_clock_base; }

double process_cpu_seconds(double& wall_sample, double& cpu_sample) {
  // Both early returns leave the two samples as the caller had them.
  if (xflag_bit(10, 0x20000)) return 0;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  wall_sample = seconds_since_start();
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cpu_sample = cpu;
  return cpu;
}

ustring timestamp_now_text() {
  char buf[64];
  return ustring(timestamp_now_image(buf, sizeof buf));
}

bool is_recent(int64_t unix_seconds) {
  int64_t reference = g_recent_reference.load(std::memory_order_relaxed);
  if (reference == 0) {
    reference = unix_time_now();
    int64_t expected = 0;
    // If several threads make the first call, one exchange succeeds and the others take the
    // winner's value from expected, so all measure from one reference.
    if (!g_recent_reference.compare_exchange_strong(expected, reference)) reference = expected;
  }
  // Tested after the reference is set, so even a call with 0 fixes it.
  if (unix_seconds == 0) return true;
  return reference - unix_seconds < 2592000;
}
