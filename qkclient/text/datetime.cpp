// Calendar arithmetic, local conversion and the text forms of datetime. The calendar is the
// proleptic Gregorian one with one change: a year divisible by 4000 is not a leap year.
#include "text/datetime.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/debug.h"
#include "text/logstamp.h"
#include "text/timewrap.h"

namespace {

constexpr uint64_t TPS = datetime::TICKS_PER_SECOND;
// 400 * 365 days plus 97 leap days; block_days takes one off when a year divisible by 4000 falls
// inside.
constexpr int64_t DAYS_PER_400_YEARS = 146097;

const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// True when the 400 years from `year` on contain a year divisible by 4000 (one leap day fewer).
bool block_has_4000(uint32_t year) { return (year + 399) / 4000 != (year - 1) / 4000; }

// The block starting at 3601 ends with year 4000, so it has 146096 days.
int64_t block_days(uint32_t year) { return DAYS_PER_400_YEARS - (block_has_4000(year) ? 1 : 0); }

// Days from 1601-01-01 to January 1 of the year.
int64_t days_before_year(uint32_t year) {
  int64_t days = 0;
  // Years are counted from 1601 because whole 400-year blocks start there. 2001 is one block and
  // no single years; 2000 is no block and 399 single years.
  uint32_t y = 1601;
  while (y + 400 <= year) {
    days += block_days(y);
    y += 400;
  }
  for (; y < year; ++y) days += datetime::is_leap_year(y) ? 366 : 365;
  return days;
}

// The division comes before the signed subtraction, so a fraction rounds towards the past: half a
// second before 1970 gives -1, not 0.
int64_t unix_seconds_of(uint64_t ticks) { return static_cast<int64_t>(ticks / TPS) - datetime::UNIX_EPOCH_SECONDS; }

// The local broken-down time of the instant; throws when the C runtime cannot convert it.
struct tm local_at(uint64_t utc_ticks) {
  time_t t = static_cast<time_t>(unix_seconds_of(utc_ticks));
  struct tm f {};
  if (!localtime_r(&t, &f)) throw DATETIME_UNCONVERTIBLE;
  return f;
}

// The calendar fields of a tick value as the C runtime's broken-down time (no weekday, no
// day of the year).
struct tm tm_fields_of(uint64_t ticks) {
  datetime_fields f;
  datetime::to_fields(ticks, f);
  struct tm t {};
  t.tm_year = f.year - 1900;
  // Months count from 0 in both structures, but days count from 0 in datetime_fields and from 1 in
  // struct tm.
  t.tm_mon = f.month;
  t.tm_mday = f.day + 1;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  return t;
}

struct tm tm_of(uint64_t ticks) {
  struct tm t = tm_fields_of(ticks);
  datetime_fields f;
  datetime::to_fields(ticks, f);
  // The ticks already stand for the wanted zone, so they are read as UTC; passing false would
  // shift them a second time.
  t.tm_wday = datetime::day_of_week(ticks, true);
  t.tm_yday = static_cast<int>(ticks / datetime::TICKS_PER_DAY - static_cast<uint64_t>(days_before_year(f.year)));
  return t;
}

// Copies the word whole with its terminator or not at all. "NullValue" needs 10 bytes; in a
// shorter buffer the caller's zero fill stays and the text is empty.
void copy_if_fits(char* buf, int len, const char* word) {
  size_t n = strlen(word);
  if (n < static_cast<size_t>(len)) memcpy(buf, word, n + 1);
}

// Appends a separator and as much of the name as fits, always leaving room for the terminator.
// With 19 characters in a buffer of 22, " UTC" is cut to " U"; with fewer than two bytes left
// nothing is added.
void append_cut(char* buf, int len, char sep, const char* name) {
  size_t used = strlen(buf);
  if (static_cast<size_t>(len) - used < 2) return;
  size_t room = static_cast<size_t>(len) - used - 1;
  buf[used++] = sep;
  --room;
  size_t n = strlen(name);
  if (n > room) n = room;
  memcpy(buf + used, name, n);
  buf[used + n] = 0;
}

// The text of ticks read as UTC fields; zone_name names the zone of the suffix and of "%Z".
void write_fields(uint64_t ticks, char* buf, int len, bool compact, bool zone, bool locale, locale_t loc,
                  const char* zone_name, long gmtoff) {
  // The buffer has to hold TEXT_SIZE bytes even when the text would be shorter. format_impl writes
  // its two marker words before it gets here, so those are exempt.
  if (len < static_cast<int>(datetime::TEXT_SIZE)) throw DATETIME_UNCONVERTIBLE;
  if (locale) {
    struct tm t = tm_of(ticks);
    t.tm_zone = zone_name;
    t.tm_gmtoff = gmtoff;
    format_time_text(buf, static_cast<size_t>(len), &t, zone ? "%c %Z" : "%c", loc);
  } else {
    datetime_fields f;
    datetime::to_fields(ticks, f);
    snprintf(buf, static_cast<size_t>(len), compact ? "%04d%02d%02d_%02d%02d%02d" : "%04d-%02d-%02d %02d:%02d:%02d",
             f.year, f.month + 1, f.day + 1, f.hour, f.minute, f.second);
  }
  if (zone) append_cut(buf, len, compact ? '-' : ' ', zone_name);
}

void format_impl(uint64_t value, char* buf, int len, bool utc, bool compact, bool zone, bool locale, locale_t loc) {
  QK_ASSERT(len >= 0, "datetime");
  if (!buf || len <= 0) return;
  // The zero fill leaves an empty string behind if a later step throws or a marker word does not
  // fit.
  memset(buf, 0, static_cast<size_t>(len));
  // The two marker values are handled before any conversion, since they are not instants and must
  // not be shifted to local time.
  if (value == datetime::NULL_VALUE) return copy_if_fits(buf, len, "NullValue");
  if (value == datetime::ILLEGAL) return copy_if_fits(buf, len, "IllegalValue");
  if (utc) return write_fields(value, buf, len, compact, zone, locale, loc, "UTC", 0);
  struct tm here = local_at(value);
  uint64_t local = datetime::from_ticks(value).to_local();
  // The name is copied because tm_zone points at text held by the C runtime, not by this function.
  char name[64];
  snprintf(name, sizeof name, "%s", here.tm_zone ? here.tm_zone : "");
  // The ticks are already shifted, so they go through as plain fields. The zone flag is false here
  // because the suffix is added below.
  write_fields(local, buf, len, compact, false, locale, loc, name, here.tm_gmtoff);
  if (zone) append_cut(buf, len, compact ? '-' : ' ', name);
}

ustring format_text(uint64_t value, bool utc, bool compact, bool zone, bool locale, locale_t loc = nullptr) {
  char buf[datetime::TEXT_SIZE];
  format_impl(value, buf, sizeof buf, utc, compact, zone, locale, loc);
  return ustring(buf);
}

}  // namespace

bool datetime::is_leap_year(uint32_t year) {
  // This test has to precede the 400 rule, which would accept 4000. So 2000 is a leap year, while
  // 1900 and 4000 are not.
  if (year % 4000 == 0) return false;
  return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// Months run from 0 to 11. For any other month the result is -1, which callers have to rule out
// before using it as a length.
int datetime::days_in_month(int month, bool leap) {
  if (month < 0 || month > 11) return -1;
  return month == 1 && leap ? 29 : month_days[month];
}

void datetime::to_fields(uint64_t value, datetime_fields& f) {
  f.nanoseconds = static_cast<uint32_t>(value % TPS) * 100;
  int64_t days = static_cast<int64_t>(value / TICKS_PER_DAY);
  uint32_t year = 1601;
  // Strips whole 400-year blocks and then single years, so the loop below runs at most 400 times
  // whatever the value.
  while (days >= block_days(year)) {
    days -= block_days(year);
    year += 400;
  }
  for (;;) {
    int64_t len = is_leap_year(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  f.year = static_cast<uint16_t>(year);
  f.leap = is_leap_year(year);
  int month = 0;
  // days is now less than the length of the year, so this loop ends by December; what remains is
  // the day of the month counted from 0.
  while (days >= days_in_month(month, f.leap)) {
    days -= days_in_month(month, f.leap);
    ++month;
  }
  f.month = static_cast<uint8_t>(month);
  f.day = static_cast<uint8_t>(days);
  uint64_t secs = (value / TPS) % 86400;
  f.hour = static_cast<uint8_t>(secs / 3600);
  f.minute = static_cast<uint8_t>(secs / 60 % 60);
  f.second = static_cast<uint8_t>(secs % 60);
}

// Turns fields into ticks, returning 1 or -1; value is written only on success. The fields are
// changed as well: year is expanded and leap is set, even when the date is then refused.
// nanoseconds is ignored, so the result is a whole second.
int datetime::from_fields(datetime_fields& f, uint64_t& value) {
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return -1;
  uint32_t year = f.year;
  // Two-digit years cover 1940 to 2039: 39 becomes 2039 and 40 becomes 1940. A year raised by the
  // first line is past 100 and skips the second.
  if (year < 40) year += 2000;
  if (year < 100) year += 1900;
  f.year = static_cast<uint16_t>(year);
  f.leap = is_leap_year(year);
  // The upper limit keeps the ticks within 64 bits, which run out shortly after the year 60000.
  // The day counts from 0, so index 28 in February is refused for 2023 and accepted for 2024.
  if (year <= 1600 || year > 60000 || f.month > 11 || f.day >= days_in_month(f.month, f.leap)) return -1;
  int64_t days = days_before_year(year);
  for (int m = 0; m < f.month; ++m) days += days_in_month(m, f.leap);
  days += f.day;
  value = (static_cast<uint64_t>(days) * 86400 + f.hour * 3600u + f.minute * 60u + f.second) * TPS;
  return 1;
}

uint64_t datetime::to_local() const {
  int64_t offset = local_at(value_).tm_gmtoff;
  // The offset is applied as an unsigned amount with its direction tested separately, so that
  // neither end of the range can wrap: going west stops below 0, going east above ILLEGAL.
  uint64_t delta = static_cast<uint64_t>(offset < 0 ? -offset : offset) * TPS;
  if (offset < 0) {
    if (value_ < delta) throw DATETIME_UNCONVERTIBLE;
    return value_ - delta;
  }
  if (value_ > ILLEGAL - delta) throw DATETIME_UNCONVERTIBLE;
  return value_ + delta;
}

uint64_t datetime::local_to_utc(uint64_t local) {
  // Only the tick count crosses to the C runtime, never this type's fields: its calendar has no
  // 4000-02-29, the C runtime's has. The count's own Gregorian fields name the same wall-clock
  // instant, and mktime finds the offset in force then.
  time_t local_seconds = static_cast<time_t>(unix_seconds_of(local));
  struct tm t {};
  if (!gmtime_r(&local_seconds, &t)) throw DATETIME_UNCONVERTIBLE;
  t.tm_isdst = -1;  // whichever offset is in force on that date
  // mktime also returns -1 for the valid second before 1970, so errno is cleared first and only -1
  // together with an error counts as failure.
  errno = 0;
  time_t secs = mktime(&t);
  if (secs == static_cast<time_t>(-1) && errno != 0) throw DATETIME_UNCONVERTIBLE;
  int64_t since_1601 = static_cast<int64_t>(secs) + UNIX_EPOCH_SECONDS;
  if (since_1601 < 0) throw DATETIME_UNCONVERTIBLE;
  // The C runtime handles whole seconds only, so the fraction is taken from the local count and
  // put back.
  return static_cast<uint64_t>(since_1601) * TPS + local % TPS;
}

// Takes the month and day counted from 1 and gives local midnight. The limits are checked before
// the casts to 8 bits, where a day of 257 would otherwise turn into the first. from_fields then
// refuses dates such as 30 February and expands two-digit years, so 5 means 2005.
datetime::datetime(int year, int month, int day) {
  if (year < 0 || year > 60000 || month < 1 || month > 12 || day < 1 || day > 31) throw DATETIME_INVALID;
  datetime_fields f;
  f.year = static_cast<uint16_t>(year);
  f.month = static_cast<uint8_t>(month - 1);
  f.day = static_cast<uint8_t>(day - 1);
  uint64_t local = 0;
  if (from_fields(f, local) < 0) throw DATETIME_INVALID;
  value_ = local_to_utc(local);
}

datetime datetime::from_local_fields(const datetime_fields& fields) {
  // Works on a copy because from_fields rewrites the year and the leap flag.
  datetime_fields f = fields;
  uint64_t local = 0;
  if (from_fields(f, local) < 0) throw DATETIME_INVALID;
  return from_ticks(local_to_utc(local));
}

datetime datetime::from_unix_seconds(int64_t seconds) {
  // A negative product becomes a huge unsigned number, and adding the epoch wraps it back: -1
  // gives one second before 1970.
  return from_ticks(static_cast<uint64_t>(seconds * static_cast<int64_t>(TPS)) + UNIX_EPOCH_TICKS);
}

datetime datetime::from_unix_seconds32(int32_t seconds) {
  return from_ticks(static_cast<uint64_t>(seconds + UNIX_EPOCH_SECONDS) * TPS);
}

datetime datetime::now() { return from_unix_seconds(static_cast<int64_t>(current_time_seconds())); }

uint64_t datetime::now_ticks() {
  double t = current_time_seconds();
  // Rounds to the nearest millisecond, so the result is a multiple of 10000 ticks from the Unix
  // epoch; now() drops the fraction of the second instead.
  int64_t ms = static_cast<int64_t>(t * 1000.0 + 0.5);
  return static_cast<uint64_t>(ms * 10000) + UNIX_EPOCH_TICKS;
}

datetime datetime::combine_date_time(datetime a, datetime b) {
  uint64_t la = a.to_local();
  uint64_t lb = b.to_local();
  // Takes the local date of a and the local time of day of b. Both are shifted first, since
  // midnight in UTC may be another date locally.
  uint64_t local = la / TICKS_PER_DAY * TICKS_PER_DAY + lb % TICKS_PER_DAY;
  datetime_fields f;
  to_fields(local, f);
  // from_fields serves only as a range check here. Its result lacks the fraction of a second, so
  // local is what gets converted.
  uint64_t check = 0;
  if (from_fields(f, check) < 0) throw DATETIME_INVALID;
  return from_ticks(local_to_utc(local));
}

int datetime::day_of_week(uint64_t value, bool utc) {
  uint64_t v = utc ? value : from_ticks(value).to_local();
  // Day 0, 1601-01-01, was a Monday; the added one makes Sunday 0 and Monday 1.
  return static_cast<int>((v / TICKS_PER_DAY + 1) % 7);
}

uint64_t datetime::days(uint64_t value, bool& valid) {
  valid = value != ILLEGAL;
  return valid ? value / TICKS_PER_DAY : 0;
}

int64_t datetime::to_unix_seconds() const {
  // The marker values come back as their raw numbers and not as seconds, so a caller has to test
  // for them before doing arithmetic.
  if (value_ == NULL_VALUE || value_ == ILLEGAL) return static_cast<int64_t>(value_);
  return unix_seconds_of(value_);
}

// Marker values pass through as in to_unix_seconds. The division truncates towards zero, so 5000
// ticks before 1970 give 0 here but -1 in whole seconds.
int64_t datetime::to_unix_milliseconds() const {
  if (value_ == NULL_VALUE || value_ == ILLEGAL) return static_cast<int64_t>(value_);
  // Signed, so times before 1970 come out negative instead of wrapping.
  return (static_cast<int64_t>(value_) - static_cast<int64_t>(UNIX_EPOCH_TICKS)) / 10000;
}

// The markers become 0 and -1, which are also the results for the first second of 1970 and the one
// before it, so they cannot be told apart afterwards.
int32_t datetime::to_unix_seconds32() const {
  if (value_ == NULL_VALUE) return 0;
  if (value_ == ILLEGAL) return -1;
  int64_t s = unix_seconds_of(value_);
  if (s > INT32_MAX || s < INT32_MIN) {
    debug::warn("datetime::to_unix_seconds32 %lld does not fit in 32 bits, saturated", static_cast<long long>(s));
    return s > 0 ? INT32_MAX : INT32_MIN;
  }
  return static_cast<int32_t>(s);
}

int datetime::utc_month() const {
  struct tm t {};
  // Months count from 0, and a failed conversion also gives 0, the same as January.
  return safe_gmtime(unix_seconds_of(value_), t) ? t.tm_mon : 0;
}

void datetime::format(uint64_t value, char* buf, int len, bool utc, bool compact, bool zone, bool locale) {
  format_impl(value, buf, len, utc, compact, zone, locale, nullptr);
}

ustring datetime::to_ustring(bool utc) const { return format_text(value_, utc, false, false, false); }
ustring datetime::to_zoned_ustring(bool utc) const { return format_text(value_, utc, false, true, false); }
// The compact form without a zone is always UTC, as nothing in its text would tell the reader
// otherwise.
ustring datetime::to_compact_ustring() const { return format_text(value_, true, true, false, false); }
ustring datetime::to_compact_zoned_ustring(bool utc) const { return format_text(value_, utc, true, true, false); }
ustring datetime::str() const { return format_text(value_, false, false, false, false); }

ustring datetime::to_locale_ustring(const ustring& locale_name, bool utc) const {
  // A locale object of this call only: other threads keep formatting in their own.
  locale_t loc = newlocale(LC_TIME_MASK, locale_name.c_str(), static_cast<locale_t>(nullptr));
  // An unknown locale is only logged; formatting goes on with a null locale.
  if (!loc) debug::printf("Invalid locale setting selected: %s", locale_name.c_str());
  ustring text;
  try {
    text = format_text(value_, utc, false, false, true, loc);
  } catch (...) {
    if (loc) freelocale(loc);
    throw;
  }
  if (loc) freelocale(loc);
  return text;
}

ustring datetime::time_text(bool utc) const {
  // The shift to local time happens once, before the fields are taken; tm_of then reads the ticks
  // as they are.
  struct tm t = tm_of(utc ? value_ : to_local());
  char buf[TEXT_SIZE];
  format_time_text(buf, sizeof buf, &t, "%X", nullptr);
  return ustring(buf);
}

ustring datetime::date_text(bool utc, bool locale) const {
  uint64_t v = utc ? value_ : to_local();
  char buf[TEXT_SIZE];
  if (locale) {
    struct tm t = tm_of(v);
    format_time_text(buf, sizeof buf, &t, "%x", nullptr);
  } else {
    datetime_fields f;
    to_fields(v, f);
    snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{f.year}, f.month + 1u, f.day + 1u);
  }
  return ustring(buf);
}

timespan timespan_from_hms(uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t nanoseconds) {
  // Widening before the multiplication matters: 1193047 hours times 3600 already exceeds 32 bits.
  // Nanoseconds below a full 100 are dropped, so 250 adds 2 ticks.
  return (uint64_t{hours} * 3600 + uint64_t{minutes} * 60 + seconds) * TPS + nanoseconds / 100;
}

// Hours are not folded into days, so 90000 seconds read "25:00:00"; fractions of a second are
// dropped. All bits set is the illegal marker.
ustring timespan_to_text(timespan span) {
  if (span == ~timespan{0}) return ustring("IllegalValue");
  uint64_t secs = span / TPS;
  char buf[64];
  snprintf(buf, sizeof buf, "%02llu:%02u:%02u", static_cast<unsigned long long>(secs / 3600),
           static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
  return ustring(buf);
}

ustring hex64_to_ustring(uint64_t value) {
  char buf[32];
  // The '#' flag adds "0x" to every value except zero, which prints as plain "0".
  snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(value));
  return ustring(buf);
}
