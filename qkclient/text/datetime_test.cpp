/*
 * Checks datetime values against fixed ticks: calendar fields, Unix time, text forms, local time,
 * parsing, spans and expiry numbers. Most expectations are built from three reference instants
 * plus or minus whole spans, so a failure shows how far a conversion has moved. The conversions
 * take no zone argument, so a test whose result depends on local time creates a zone_guard before
 * its first conversion. Log lines are checked through a line_capture that must exist before the
 * call that writes them. Fields passed as datetime_fields count month and day from 0, while the
 * constructor and the texts count from 1.
 */
#include "text/datetime.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "capture.h"
#include "zone_guard_test.h"

namespace {

// Ticks are (Unix seconds + 11644473600) * 10000000: here 1450606530 + 11644473600 = 13095080130
// seconds, followed by seven zeros.
constexpr uint64_t T_2015_12_20_101530 = 130950801300000000;  // 2015-12-20 10:15:30 UTC
constexpr uint64_t T_2015_06_22_1200 = 130794480000000000;    // 2015-06-22 12:00:00 UTC
constexpr uint64_t T_2040_07_01_1200 = 138692304000000000;    // 2040-07-01 12:00:00 UTC
constexpr uint64_t HOUR = 3600 * datetime::TICKS_PER_SECOND;

// Gives gtest a std::string, so that a failed comparison prints readable text and compares
// contents, not pointers.
std::string s(const ustring& u) { return u.c_str(); }

TEST(datetime, fields_and_calendar) {
  datetime_fields f;
  datetime::to_fields(0, f);
  EXPECT_EQ(f.year, 1601);
  EXPECT_EQ(f.month, 0);
  EXPECT_EQ(f.day, 0);
  datetime::to_fields(datetime::UNIX_EPOCH_TICKS, f);
  EXPECT_EQ(f.year, 1970);
  EXPECT_EQ(f.hour, 0);
  // 1234567 ticks are less than one second, so they may show up only in the nanoseconds: 1234567 *
  // 100 = 123456700.
  datetime::to_fields(T_2015_12_20_101530 + 1234567, f);
  EXPECT_EQ(f.year, 2015);
  EXPECT_EQ(f.month, 11);
  EXPECT_EQ(f.day, 19);
  EXPECT_EQ(f.hour, 10);
  EXPECT_EQ(f.minute, 15);
  EXPECT_EQ(f.second, 30);
  EXPECT_EQ(f.nanoseconds, 123456700u);

  struct row {
    int year, month, day;
    bool valid;
    // The year from_fields leaves in the caller's struct. Two-digit years are completed in place,
    // 39 to 2039 but 40 to 1940, while a rejected year such as 1600 stays as it was.
    int stored_year;
  } rows[] = {
      {4000, 1, 28, false, 4000}, {2000, 1, 28, true, 2000}, {1900, 1, 28, false, 1900},  {39, 0, 0, true, 2039},
      {40, 0, 0, true, 1940},     {1600, 0, 0, false, 1600}, {60001, 0, 0, false, 60001}, {2015, 11, 31, false, 2015},
  };
  for (const row& r : rows) {
    datetime_fields in;
    in.year = static_cast<uint16_t>(r.year);
    in.month = static_cast<uint8_t>(r.month);
    in.day = static_cast<uint8_t>(r.day);
    uint64_t v = 0;
    EXPECT_EQ(datetime::from_fields(in, v), r.valid ? 1 : -1) << r.year << "-" << r.month << "-" << r.day;
    EXPECT_EQ(in.year, r.stored_year);
  }
  // Round trip on both sides of the 4000 rule and far out.
  for (int year : {1601, 1970, 2038, 2039, 3999, 4000, 4001, 8000, 60000}) {
    // December 31 at 23:00 is the last day of the year, so a leap day counted wrongly in any
    // earlier year would push the result into a neighbouring day or year.
    datetime_fields in;
    in.year = static_cast<uint16_t>(year);
    in.month = 11;
    in.day = 30;
    in.hour = 23;
    uint64_t v = 0;
    ASSERT_EQ(datetime::from_fields(in, v), 1);
    datetime::to_fields(v, f);
    EXPECT_EQ(f.year, year);
    EXPECT_EQ(f.month, 11);
    EXPECT_EQ(f.day, 30);
  }
  EXPECT_EQ(datetime::days_in_month(1, true), 29);
  // Months count from 0, so 11 is December and 12 is already out of range.
  EXPECT_EQ(datetime::days_in_month(12, false), -1);
  EXPECT_EQ(datetime::day_of_week(0, true), 1);  // 1601-01-01 was a Monday
  EXPECT_EQ(datetime::day_of_week(T_2015_12_20_101530, true), 0);
  // Starts as true so that the check below proves the call cleared it.
  bool valid = true;
  EXPECT_EQ(datetime::days(datetime::ILLEGAL, valid), 0u);
  EXPECT_FALSE(valid);
}

TEST(datetime, unix_and_file_time_arithmetic) {
  EXPECT_EQ(datetime::from_unix_seconds(0).ticks(), 116444736000000000u);
  EXPECT_EQ(datetime::from_unix_seconds32(1450606530).ticks(), T_2015_12_20_101530);
  EXPECT_EQ(datetime::from_unix_seconds(2224756800).ticks(), T_2040_07_01_1200);  // after 2038
  EXPECT_EQ(datetime::from_ticks(T_2040_07_01_1200).to_unix_seconds(), 2224756800);
  // The ticks are unsigned but the Unix results are signed, so a day before 1970 must come back
  // negative.
  EXPECT_EQ(datetime::from_unix_seconds(-86400).to_unix_milliseconds(), -86400000);  // before 1970
  EXPECT_EQ(datetime().to_unix_seconds(), 0);
  // The illegal value passes through as all ones, which is -1 in 32 bits. It must not be treated
  // as a large date and saturated to INT32_MAX.
  EXPECT_EQ(datetime::from_ticks(datetime::ILLEGAL).to_unix_seconds32(), -1);
  line_capture lines;
  EXPECT_EQ(datetime::from_ticks(T_2040_07_01_1200).to_unix_seconds32(), INT32_MAX);
  EXPECT_TRUE(lines.contains("saturated"));
  // The bound itself counts as absolute: (536870912 + 11644473600) * 10000000 =
  // 121813445120000000. One tick less is still read as a relative span.
  EXPECT_TRUE(datetime::from_ticks(datetime::ABSOLUTE_BOUND).is_absolute());
  EXPECT_FALSE(datetime::from_ticks(datetime::ABSOLUTE_BOUND - 1).is_absolute());
  EXPECT_TRUE(datetime::from_ticks(T_2015_12_20_101530).is_whole_second());
  EXPECT_EQ(datetime::from_ticks(T_2015_12_20_101530).utc_month(), 11);
  EXPECT_EQ(timespan_from_hms(1, 2, 3, 400), 37230000004u);
}

TEST(datetime, text_forms) {
  zone_guard tz("UTC");
  datetime t = datetime::from_ticks(T_2015_12_20_101530);
  EXPECT_EQ(s(datetime().to_ustring(true)), "NullValue");
  EXPECT_EQ(s(datetime::from_ticks(datetime::ILLEGAL).to_ustring(false)), "IllegalValue");
  EXPECT_EQ(s(t.to_ustring(true)), "2015-12-20 10:15:30");
  EXPECT_EQ(s(t.to_zoned_ustring(true)), "2015-12-20 10:15:30 UTC");
  EXPECT_EQ(s(t.to_compact_ustring()), "20151220_101530");
  EXPECT_EQ(s(t.to_compact_zoned_ustring(true)), "20151220_101530-UTC");
  EXPECT_EQ(s(t.to_locale_ustring("C", true)), "Sun Dec 20 10:15:30 2015");
  EXPECT_EQ(s(t.time_text(true)), "10:15:30");
  EXPECT_EQ(s(t.date_text(true, false)), "2015-12-20");
  EXPECT_EQ(s(t.date_text(true, true)), "12/20/15");
  EXPECT_EQ(s(hex64_to_ustring(255)), "0xff");

  // The message about an unknown locale is a trace line, so tracing has to be on before the call.
  // The checks up to the reset are EXPECT, which go on after a failure, so tracing is switched off
  // again either way.
  debug::set_tracing(true);
  line_capture lines;
  EXPECT_EQ(s(t.to_locale_ustring("xx_NOWHERE", true)), "Sun Dec 20 10:15:30 2015");
  EXPECT_TRUE(lines.contains("Invalid locale setting selected: xx_NOWHERE"));
  debug::set_tracing(false);

  // 100 bytes are below TEXT_SIZE, so formatting a date must throw even though the plain form
  // would fit. "NullValue" is not held to that size.
  char small[100];
  EXPECT_THROW(datetime::format(T_2015_12_20_101530, small, sizeof small, true, false, false, false), datetimeerror);
  datetime::format(0, small, sizeof small, true, false, false, false);
  EXPECT_STREQ(small, "NullValue");
}

TEST(datetime, local_time_converts_per_instant) {
  zone_guard tz("Europe/Berlin");
  // Winter (+01:00), summer (+02:00) and after 2038 (+02:00), whatever the season of "now".
  EXPECT_EQ(s(datetime::from_ticks(T_2015_12_20_101530).str()), "2015-12-20 11:15:30");
  EXPECT_EQ(s(datetime::from_ticks(T_2015_06_22_1200).to_zoned_ustring(false)), "2015-06-22 14:00:00 CEST");
  EXPECT_EQ(s(datetime::from_ticks(T_2015_12_20_101530).to_compact_zoned_ustring(false)), "20151220_111530-CET");
  EXPECT_EQ(s(datetime::from_ticks(T_2040_07_01_1200).str()), "2040-07-01 14:00:00");
  // Midnight in Berlin on June 22 is 22:00 UTC on June 21, which is 14 hours before the 12:00 UTC
  // reference.
  EXPECT_EQ(datetime(2015, 6, 22).ticks(), T_2015_06_22_1200 - 14 * HOUR);
  EXPECT_EQ(datetime(2015, 12, 20).ticks(),
            T_2015_12_20_101530 - (10 * 3600 + 15 * 60 + 30) * datetime::TICKS_PER_SECOND - HOUR);
  EXPECT_EQ(datetime::from_ticks(T_2040_07_01_1200).to_local(), T_2040_07_01_1200 + 2 * HOUR);
  EXPECT_EQ(datetime::local_to_utc(T_2040_07_01_1200 + 2 * HOUR), T_2040_07_01_1200);
  // The second argument is 11:15:30 in local winter time. That clock reading is kept and placed on
  // the summer date, so the result is 09:15:30 UTC; the two 2-hour terms at the end cancel out.
  EXPECT_EQ(
      datetime::combine_date_time(datetime(2015, 6, 22), datetime::from_ticks(T_2015_12_20_101530)).ticks(),
      T_2015_06_22_1200 - 14 * HOUR + (11 * 3600 + 15 * 60 + 30) * datetime::TICKS_PER_SECOND - 2 * HOUR + 2 * HOUR);
  EXPECT_THROW(datetime(2015, 0, 1), datetimeerror);
  EXPECT_THROW(datetime(2015, 2, 30), datetimeerror);
  datetime d;
  // Parsing starts from the null value, which works here because Berlin lies east of UTC and its
  // local time for tick 0 is not before 1601.
  ASSERT_TRUE(d.parse_local("2015-06-22 14:00"));
  EXPECT_EQ(d.ticks(), T_2015_06_22_1200);
  // The value still holds a June date, yet the result must use the winter offset: parse converts
  // back to UTC only after all groups are applied, with the offset of the date just read.
  ASSERT_TRUE(d.parse_local("2015-12-20 11:15:30"));
  EXPECT_EQ(d.ticks(), T_2015_12_20_101530);
  // Takes over from the Berlin guard for the rest of the test. Locals are destroyed in reverse
  // order, so this one ends first.
  zone_guard west("America/New_York");
  EXPECT_THROW(datetime().to_local(), datetimeerror);  // before 1601 in local time
  // The instant is 2015-12-19 23:15:30 UTC, or 18:15:30 in New York, a Saturday.
  EXPECT_EQ(datetime::day_of_week(T_2015_12_20_101530 - 11 * HOUR, false), 6);
}

// Local time and UTC share one calendar: the one whose year 4000 has no February 29. Dates after
// it convert without a day's drift, in and out of local time, whatever the zone.
TEST(datetime, local_conversions_keep_the_calendar_after_4000) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    SCOPED_TRACE(zone);
    zone_guard tz(zone);
    EXPECT_EQ(s(datetime(5000, 1, 1).to_ustring(false)), "5000-01-01 00:00:00");
    // The day right after February 28 in year 4000, so it is the first date that would slip if a
    // February 29 were counted.
    EXPECT_EQ(s(datetime(4000, 3, 1).to_ustring(false)), "4000-03-01 00:00:00");
    EXPECT_EQ(s(datetime(3999, 12, 31).to_ustring(false)), "3999-12-31 00:00:00");
    EXPECT_EQ(s(datetime(60000, 12, 31).to_ustring(false)), "60000-12-31 00:00:00");
    datetime_fields f;
    f.year = 5000;
    f.month = 6;
    f.day = 14;
    f.hour = 13;
    f.minute = 5;
    EXPECT_EQ(s(datetime::from_local_fields(f).to_ustring(false)), "5000-07-15 13:05:00");
    // Starts from a real date because parse_local first converts the current value to local time,
    // and for a null value that throws in New York.
    datetime d(2015, 1, 1);
    ASSERT_TRUE(d.parse_local("5000-07-15 13:05"));
    EXPECT_EQ(s(d.to_ustring(false)), "5000-07-15 13:05:00");
    EXPECT_EQ(s(parse_date("5000-07-15").to_ustring(false)), "5000-07-15 00:00:00");
    EXPECT_EQ(s(datetime::combine_date_time(datetime(5000, 7, 15), d).to_ustring(false)), "5000-07-15 13:05:00");
    uint64_t local = datetime(5000, 7, 15).to_local();
    EXPECT_EQ(datetime::local_to_utc(local), datetime(5000, 7, 15).ticks());
  }
  zone_guard utc("UTC");
  EXPECT_EQ(s(datetime(5000, 1, 1).to_ustring(true)), "5000-01-01 00:00:00");
  EXPECT_EQ(datetime(5000, 1, 1).to_local(), datetime(5000, 1, 1).ticks());
}

// Numbers too large for their field never wrap into a valid one.
TEST(datetime, oversized_numbers_are_invalid) {
  const uint64_t base = T_2015_12_20_101530;
  // Each oversized number is a power of two plus a plausible value: 4294969297 is 2^32 + 2001,
  // 4294967308 is 2^32 + 12, 4294967306 is 2^32 + 10, and the longest is 2^64 + 2001. The scanner
  // stops accumulating past 32 bits and returns UINT32_MAX, which the range checks refuse. 60001
  // fits but is one above the year limit.
  for (const char* text :
       {"4294969297-01-01", "2015-4294967308-01", "4294967306:00", "18446744073709553617-01-01", "60001-01-01"}) {
    SCOPED_TRACE(text);
    datetime d = datetime::from_ticks(base);
    EXPECT_FALSE(d.parse(text, true));
    EXPECT_EQ(d.ticks(), base);
  }
  zone_guard tz("UTC");
  EXPECT_TRUE(parse_date("4294969297-01-01").isillegal());
  EXPECT_TRUE(parse_date("2015-4294967308-01").isillegal());
  // An hour out of range throws here, whereas parse_date reports a bad number through the illegal
  // value.
  EXPECT_THROW(parse_time_of_day("4294967306:00:00"), datetimeerror);
}

TEST(datetime, parse_grammar) {
  const uint64_t base = T_2015_12_20_101530;
  struct row {
    const char* text;
    bool ok;
    uint64_t expect;
  } rows[] = {
      {"2015-12-20 10:15:30", true, T_2015_12_20_101530},
      {"  10:15:30\t2015-12-20", true, 130950432000000000},  // a later date group sets midnight
      {"2014-12-20", true,
       base - 365 * datetime::TICKS_PER_DAY - (10 * 3600 + 15 * 60 + 30) * datetime::TICKS_PER_SECOND},
      {"6-22 12:00", true, T_2015_06_22_1200},  // base year
      {"2015-06 12:00", true, T_2015_06_22_1200 - 21 * datetime::TICKS_PER_DAY},
      {"10:15", true, base - 30 * datetime::TICKS_PER_SECOND},
      {"15-12-20", true, base - (10 * 3600 + 15 * 60 + 30) * datetime::TICKS_PER_SECOND},  // two-digit year
      {"", true, base},
      {"7", false, base},
      {"20151220_101530", false, base},
      {"2015-13-01", false, base},
      {"2015-12-20 24:00", false, base},  // the date group must not stick when a later group fails
      {"2015/12/20", false, base},
  };
  for (const row& r : rows) {
    // A fresh value for each row, since parse takes missing parts from the current value: "6-22"
    // takes its year, and "10:15" moves it by the difference of the two times of day, here -30
    // seconds. On failure, and for the empty text, the base must remain.
    datetime d = datetime::from_ticks(base);
    EXPECT_EQ(d.parse(r.text, true), r.ok) << r.text;
    EXPECT_EQ(d.ticks(), r.expect) << r.text;
  }
  EXPECT_EQ(datetime::from_ustring("nullvalue").ticks(), 0u);
  EXPECT_TRUE(datetime::from_ustring("ILLEGALVALUE").isillegal());
  // The letters are skipped as a separator after a number read as 0. That leaves a group of one
  // number, which parse refuses.
  EXPECT_TRUE(datetime::from_ustring("tomorrow").isillegal());
  EXPECT_EQ(datetime::from_ustring("2015-12-20 10:15:30").ticks(), T_2015_12_20_101530);
  // Ticks pass 2^63 on 30828-09-14 at 02:48:05: a time of day moves such a date by its span.
  const uint64_t midnight = datetime::from_ustring("30828-09-14").ticks();
  // Guards the next check: midnight must lie below 2^63 and noon above it, or adding the twelve
  // hours would not cross the signed limit.
  ASSERT_LT(midnight, uint64_t{1} << 63);
  EXPECT_EQ(datetime::from_ustring("30828-09-14 12:00").ticks(), midnight + 12 * 3600 * datetime::TICKS_PER_SECOND);
}

TEST(datetime, dates_times_and_spans_from_text) {
  zone_guard tz("UTC");
  EXPECT_EQ(parse_date("2015-12-20").ticks(),
            T_2015_12_20_101530 - (10 * 3600 + 15 * 60 + 30) * datetime::TICKS_PER_SECOND);
  EXPECT_EQ(parse_date("").ticks(), 0u);
  // Day 30 passes the simple limit of 31 in parse_date; the constructor then throws for February,
  // and the exception is turned into the illegal value.
  EXPECT_TRUE(parse_date("2015-02-30").isillegal());
  EXPECT_TRUE(parse_date("2015").isillegal());
  EXPECT_EQ(s(parse_time_of_day("10:15:30").to_ustring(true)), "2000-01-01 10:15:30");
  // "%u:%u:%u%u": the nanoseconds follow the seconds after white space.
  EXPECT_EQ(parse_time_of_day("10:15:30 500").ticks(), parse_time_of_day("10:15:30").ticks() + 5);
  EXPECT_EQ(parse_time_of_day(" 10: 15: 30  1234567").ticks(), parse_time_of_day("10:15:30").ticks() + 12345);
  // The colon stops the scan before the fourth number. Three numbers are enough, so the text is
  // accepted with 0 nanoseconds.
  EXPECT_EQ(parse_time_of_day("10:15:30:500").ticks(), parse_time_of_day("10:15:30").ticks());
  EXPECT_TRUE(parse_time_of_day("10:15").isillegal());
  EXPECT_THROW(parse_time_of_day("25:00:00"), datetimeerror);
  EXPECT_EQ(parse_timespan("2"), 2 * HOUR);
  EXPECT_EQ(parse_timespan("1:30"), 90 * 60 * datetime::TICKS_PER_SECOND);
  // The scan format has a fourth number only so that this text counts as four and is refused,
  // instead of being read as 1:2:3.
  EXPECT_THROW(parse_timespan("1:2:3:4"), datetimeerror);
  EXPECT_EQ(timespan_from_ustring(""), ~timespan{0});
  EXPECT_EQ(timespan_from_ustring("1:2:3:4"), ~timespan{0});
  // Hours are not split into days, and the two-digit width is a minimum, so 123 is printed in
  // full.
  EXPECT_EQ(s(timespan_to_text(timespan_from_hms(123, 4, 5, 0))), "123:04:05");
  EXPECT_EQ(s(timespan_to_text(~timespan{0})), "IllegalValue");
}

TEST(datetime, expiry_numbers) {
  struct row {
    uint64_t number;
    bool valid;
    uint64_t result;
  } rows[] = {
      {30, true, 30 * datetime::TICKS_PER_DAY},
      {99999, true, 99999 * datetime::TICKS_PER_DAY},
      {100000, false, 0},
      {536870911, false, 0},
      {1450000000, true, 130944736000000000},
      {909999999999, true, datetime::from_unix_seconds(909999999999).ticks()},
      {910000000000, false, 0},
      {121813500000000000, true, 121813500000000000},
      {9223372036854775807ull, true, 9223372036854775807ull},
      {9223372036854775808ull, false, 0},
      {datetime::ILLEGAL, false, 0},
  };
  for (const row& r : rows) {
    // Starts as the opposite of the expected answer, so a call that forgot to set it would fail.
    bool valid = !r.valid;
    EXPECT_EQ(expires_to_datetime(r.number, valid), r.result) << r.number;
    EXPECT_EQ(valid, r.valid) << r.number;
  }
  EXPECT_EQ(datetime_from_number(1450000000).ticks(), 130944736000000000u);
  // Numbers from 910000000000 up are taken as ticks without the gaps that expires_to_datetime
  // refuses.
  EXPECT_EQ(datetime_from_number(T_2015_12_20_101530).ticks(), T_2015_12_20_101530);
  EXPECT_EQ(datetime_from_number_text("1450000000").ticks(), 130944736000000000u);
  EXPECT_EQ(datetime_from_number_text("").ticks(), 0u);

  line_capture lines;
  EXPECT_EQ(expires_check(1450000000), 0u);  // in the past
  EXPECT_TRUE(lines.contains("<7922>Invalid expires input value (expires=1450000000)"));
  EXPECT_EQ(expires_check(100000), 0u);
  // The relative expiry is added to a clock reading taken inside the call. Readings before and
  // after bracket it, so the test does not depend on how long the call takes.
  uint64_t before = datetime::now_ticks();
  uint64_t got = expires_check(30);
  uint64_t after = datetime::now_ticks();
  EXPECT_GE(got, before + 30 * datetime::TICKS_PER_DAY);
  EXPECT_LE(got, after + 30 * datetime::TICKS_PER_DAY);
  // 0 is a valid number of days but is not added to the current time, so it stays 0, the same
  // result as for a refused number.
  EXPECT_EQ(expires_check(0), 0u);
  EXPECT_EQ(expires_check(4102444800), datetime::from_unix_seconds(4102444800).ticks());  // 2100
}

}  // namespace
