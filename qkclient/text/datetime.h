// datetime: a point in time as 100-nanosecond ticks since 1601-01-01 00:00:00 UTC (the unit and
// origin of Windows file times), with broken-down fields, local time, Unix time, the text forms of
// logs, metadata and browse answers, the text parser for user input, time spans and expiry values.
// Values are plain numbers, safe to copy between threads. Local time converts with the offset in
// force at each instant; locale texts use a locale object of their own call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/ustring.h"

// Thrown for invalid input (0) and for a value that cannot be converted (1).
enum datetimeerror : int32_t { DATETIME_INVALID = 0, DATETIME_UNCONVERTIBLE = 1 };

// Broken-down time: month 0-11, day of month 0-based.
struct datetime_fields {
  uint16_t year = 0;
  bool leap = false;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanoseconds = 0;
};

// A time span in ticks; all ones is the illegal span.
using timespan = uint64_t;

class datetime {
 public:
  static constexpr uint64_t NULL_VALUE = 0;
  static constexpr uint64_t ILLEGAL = ~uint64_t{0};
  static constexpr uint64_t TICKS_PER_SECOND = 10000000;
  static constexpr uint64_t TICKS_PER_DAY = 864000000000;
  static constexpr uint64_t UNIX_EPOCH_TICKS = 116444736000000000;  // 1970-01-01 as ticks
  static constexpr int64_t UNIX_EPOCH_SECONDS = 11644473600;        // 1601 to 1970 in seconds
  static constexpr uint64_t ABSOLUTE_BOUND = 121813445120000000;    // 2^29 s after 1970
  static constexpr size_t TEXT_SIZE = 224;                          // buffer of format()

  datetime() = default;
  // Local midnight of the date (month 1-12, day 1-31), as UTC; throws DATETIME_INVALID.
  datetime(int year, int month, int day);

  static datetime from_ticks(uint64_t ticks) { return datetime(ticks, 0); }
  static datetime from_local_fields(const datetime_fields& fields);
  static datetime from_unix_seconds(int64_t seconds);
  static datetime from_unix_seconds32(int32_t seconds);
  static datetime now();        // whole seconds
  static uint64_t now_ticks();  // with milliseconds
  // The local date of a with the local time of day of b, as UTC.
  static datetime combine_date_time(datetime a, datetime b);

  uint64_t ticks() const { return value_; }
  bool isnull() const { return value_ == NULL_VALUE; }
  bool isillegal() const { return value_ == ILLEGAL; }

  // The value as local time (ticks); throws DATETIME_UNCONVERTIBLE when that would be before 1601.
  uint64_t to_local() const;
  static uint64_t local_to_utc(uint64_t local_ticks);
  static void to_fields(uint64_t value, datetime_fields& fields);
  // 1, or -1 for invalid fields; two-digit years are completed and the leap flag is recomputed.
  static int from_fields(datetime_fields& fields, uint64_t& value);
  // 0 Sunday .. 6 Saturday.
  static int day_of_week(uint64_t value, bool utc);
  static uint64_t days(uint64_t value, bool& valid);
  static int days_in_month(int month, bool leap);
  static bool is_leap_year(uint32_t year);

  // 0 and the illegal value pass through (the illegal value as all ones).
  int64_t to_unix_seconds() const;
  int64_t to_unix_milliseconds() const;
  // Saturated to the 32-bit range, with a warning, for values outside it.
  int32_t to_unix_seconds32() const;
  int utc_month() const;
  bool is_absolute() const { return value_ >= ABSOLUTE_BOUND; }
  bool is_whole_second() const { return value_ % TICKS_PER_SECOND == 0; }

  // The core formatter into buf (len >= TEXT_SIZE for a date): "NullValue", "IllegalValue",
  // "%04d-%02d-%02d %02d:%02d:%02d", compact "%04d%02d%02d_%02d%02d%02d", or the locale's "%c";
  // zone appends " UTC"/"-UTC" or the local zone's name. Throws DATETIME_UNCONVERTIBLE.
  static void format(uint64_t value, char* buf, int len, bool utc, bool compact, bool zone, bool locale);

  ustring to_ustring(bool utc) const;
  ustring to_zoned_ustring(bool utc) const;
  ustring to_compact_ustring() const;
  ustring to_compact_zoned_ustring(bool utc) const;
  // The "%c" form in the named locale ("de_DE.UTF-8"); an unknown name is traced and the process's
  // own locale used.
  ustring to_locale_ustring(const ustring& locale_name, bool utc) const;
  // The local plain form; throws DATETIME_UNCONVERTIBLE.
  ustring str() const;
  ustring time_text(bool utc) const;
  ustring date_text(bool utc, bool locale) const;

  // "IllegalValue", "NullValue" (any case) or a text parsed in UTC from 0; the illegal value when
  // it does not parse.
  static datetime from_ustring(const ustring& text);
  // Dates ("2015-12-20", "12-20", "2015-12") and times of day ("10:15", "10:15:30") in any order;
  // true when the whole text was understood. A failed parse leaves the value as it was.
  bool parse(const ustring& text, bool utc);
  bool parse_local(const ustring& text) { return parse(text, false); }

  friend bool operator==(datetime a, datetime b) { return a.value_ == b.value_; }
  friend auto operator<=>(datetime a, datetime b) { return a.value_ <=> b.value_; }

 private:
  datetime(uint64_t ticks, int) : value_(ticks) {}
  uint64_t value_ = NULL_VALUE;
};

// "%u-%u-%u" as year, month, day (local midnight); 0 for "", the illegal value otherwise.
datetime parse_date(const ustring& text);
// "h:m:s[:ns]" on the local date 2000-01-01, as UTC; 0 for "", the illegal value for another count
// of numbers; invalid fields throw DATETIME_INVALID.
datetime parse_time_of_day(const ustring& text);

timespan timespan_from_hms(uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t nanoseconds);
// "h", "h:m" or "h:m:s"; any other count of numbers throws DATETIME_INVALID.
timespan parse_timespan(const ustring& text);
// The illegal span for "" or any failure.
timespan timespan_from_ustring(const ustring& text);
// "%02u:%02u:%02u", "IllegalValue" for the illegal span.
ustring timespan_to_text(timespan span);
ustring hex64_to_ustring(uint64_t value);

// Expiry numbers: 0-99999 days from now (relative ticks), 536870912-909999999999 Unix seconds,
// 121813500000000000-9223372036854775807 ticks; anything else is not valid (0).
uint64_t expires_to_datetime(uint64_t number, bool& valid);
// Below 910000000000 and not 0 Unix seconds, otherwise ticks.
datetime datetime_from_number(uint64_t number);
datetime datetime_from_number_text(const ustring& text);
// The expiry as a point in time, or 0 with "<7922>..." in the user log for an invalid or past one.
uint64_t expires_check(uint64_t number);
