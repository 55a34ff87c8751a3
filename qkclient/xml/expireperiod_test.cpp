// Retention expiry: period texts, the calendar table with a fixed clock, refusals of periods that
// leave the calendar, clocks past 2038, and the choice of a policy by retention class.
#include "xml/expireperiod.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "options/flags.h"
#include "text/datetime.h"

namespace {

// Takes the calendar's usual numbers; the fields count month and day from zero, so May 10 is
// stored as 4 and 9.
uint64_t utc_ticks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  datetime_fields f;
  f.year = static_cast<uint16_t>(year);
  f.month = static_cast<uint8_t>(month - 1);
  f.day = static_cast<uint8_t>(day - 1);
  f.hour = static_cast<uint8_t>(hour);
  f.minute = static_cast<uint8_t>(minute);
  f.second = static_cast<uint8_t>(second);
  uint64_t value = 0;
  EXPECT_EQ(datetime::from_fields(f, value), 1);
  return value;
}

std::string utc_text(uint64_t ticks) { return datetime::from_ticks(ticks).to_ustring(true).to_std(); }

// The clock is handed over as a plain function, so its time has to come from a global. The fixture
// does not reset it; a test that depends on the time sets it first.
uint64_t g_expiry_now = 0;
uint64_t expiry_clock() { return g_expiry_now; }

class expiry : public ::testing::Test {
 protected:
  void SetUp() override { period::set_clock(&expiry_clock); }
  // Takes the fake clock out again, so later tests do not run on g_expiry_now.
  void TearDown() override { period::set_clock(nullptr); }
};

TEST(expiry_units, period_texts) {
  struct row {
    const char* text;
    bool ok;
    int32_t type;
    int32_t count;
  };
  // Types run from 0 for days to 3 for years. Counts are read as C integers: "0x10" is 16, "010"
  // is octal 8, and "abc" is accepted as 0. The unit must be the plural word, so "day=5" fails.
  const row rows[] = {
      {"Days=10", true, 0, 10}, {"DAYS=10", true, 0, 10},   {"weeks=2", true, 1, 2},  {"Months=-3", true, 2, -3},
      {"years=1", true, 3, 1},  {"days=0x10", true, 0, 16}, {"days=010", true, 0, 8}, {"days=abc", true, 0, 0},
      {"days=", false, 0, 0},   {"=5", false, 0, 0},        {"day=5", false, 0, 0},   {"days5", false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // Starting at -1, which no accepted row expects, shows that the parse wrote both outputs.
    int32_t type = -1, count = -1;
    EXPECT_EQ(expireperiod::parse_units(r.text, type, count), r.ok);
    EXPECT_EQ(expireperiod::is_period(r.text), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(count, r.count);
  }
}

TEST_F(expiry, calendar_table) {
  struct row {
    uint64_t base;
    int32_t type;
    int32_t count;
    const char* expected;
  };
  // A day past the end of the target month is clipped, and a base on the last day of its month
  // moves to the last day of the target: Feb 28, 2013 plus a month is Mar 31. Feb 28, 2012 is not
  // the last day of a leap February, so it stays the 28th a year later. Thirteen months before
  // January 2013 crosses two year ends, to December 2011.
  const row rows[] = {
      {utc_ticks(2013, 1, 31, 8, 30, 15), 2, 1, "2013-02-28 08:30:15"},  // clipped to the month's length
      {utc_ticks(2013, 2, 28), 2, 1, "2013-03-31 00:00:00"},             // the last day stays the last day
      {utc_ticks(2012, 2, 29), 3, 1, "2013-02-28 00:00:00"},
      {utc_ticks(2012, 2, 28), 3, 1, "2013-02-28 00:00:00"},
      {utc_ticks(2013, 3, 15), 2, -3, "2012-12-15 00:00:00"},
      {utc_ticks(2013, 1, 15), 2, -13, "2011-12-15 00:00:00"},
      {utc_ticks(2013, 1, 15), 2, -12, "2012-01-15 00:00:00"},
      {utc_ticks(2013, 12, 15), 2, 1, "2014-01-15 00:00:00"},
      {utc_ticks(2013, 1, 30), 2, 13, "2014-02-28 00:00:00"},
      {utc_ticks(2013, 4, 30), 2, 1, "2013-05-31 00:00:00"},
      {utc_ticks(2013, 5, 10, 12, 34, 56), 0, 10, "2013-05-20 12:34:56"},
      {utc_ticks(2013, 5, 10), 0, -10, "2013-04-30 00:00:00"},
      {utc_ticks(2013, 5, 10), 1, 2, "2013-05-24 00:00:00"},
      {utc_ticks(2013, 5, 10), 0, 99999, "2287-02-22 00:00:00"},
      {utc_ticks(2040, 3, 1), 3, 100, "2140-03-01 00:00:00"},  // 64-bit time past 2038 and 2106
  };
  for (const row& r : rows) {
    SCOPED_TRACE(utc_text(r.base) + " " + std::to_string(r.type) + " " + std::to_string(r.count));
    uint64_t result = 0;
    // Fatal, so a refused period is not formatted and compared as a date.
    ASSERT_TRUE(expireperiod::calculate_period_utc(r.base, r.type, r.count, result));
    EXPECT_EQ(utc_text(result), r.expected);
  }
  // 2000 is a leap year and 1900 is not, by the century rule. Months count from 1 here, and a
  // month outside 1 to 12 gives -1.
  EXPECT_EQ(expireperiod::days_in_month(2000, 2), 29);
  EXPECT_EQ(expireperiod::days_in_month(1900, 2), 28);
  EXPECT_EQ(expireperiod::days_in_month(2013, 13), -1);
  EXPECT_EQ(expireperiod::days_in_month(2013, 0), -1);
}

TEST_F(expiry, periods_that_leave_the_calendar_are_refused) {
  const uint64_t base = utc_ticks(2013, 5, 10);
  struct row {
    int32_t type;
    int32_t count;
  };
  // The longest day count is 99999, which the table above accepts; 14286 weeks are 100002 days and
  // go over it. A zero count of days or weeks is refused too, and so are types outside 0 to 3. The
  // 32-bit limits check that large counts are refused rather than wrapped into a valid date.
  const row rows[] = {
      {0, 0},         {1, 0},         {0, 100000},    {0, -100000},   {1, 14286},
      {0, 536870912}, {1, INT32_MAX}, {0, INT32_MIN}, {2, INT32_MAX}, {2, INT32_MIN},
      {3, 60000},     {3, -413},      {3, INT32_MIN}, {-1, 1},        {4, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.count));
    // Both outputs start at 1, so the checks below prove that a refusal sets them to 0.
    uint64_t result = 1;
    int32_t days = 1;
    EXPECT_FALSE(expireperiod::calculate_period(base, r.type, r.count, result, days, true));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(days, 0);
  }
  uint64_t result = 0;
  // Ten days before Jan 5, 1601 falls in 1600, before the calendar's first year. The next call
  // shows the edge for years: 2013 less 412 is 1601 and passes, while -413 is refused above.
  EXPECT_FALSE(expireperiod::calculate_period_utc(utc_ticks(1601, 1, 5), 0, -10, result));
  EXPECT_TRUE(expireperiod::calculate_period_utc(utc_ticks(2013, 5, 10), 3, -412, result));
  EXPECT_EQ(utc_text(result), "1601-05-10 00:00:00");
}

TEST_F(expiry, day_counts_measure_from_the_base_or_from_now) {
  int32_t days = 0;
  uint64_t result = 0;
  // Days and weeks count from the base, whatever the clock says.
  g_expiry_now = utc_ticks(2030, 1, 1);
  // The clock stands in 2030 and the base in 2013, yet three weeks are 21 days.
  ASSERT_TRUE(expireperiod::calculate_period(utc_ticks(2013, 5, 10), 1, 3, result, days, true));
  EXPECT_EQ(days, 21);
  // Months and years count from the clock's current second; past 2038 the clock still reads.
  for (uint64_t now : {utc_ticks(2013, 1, 31, 10), utc_ticks(2040, 1, 31, 10)}) {
    SCOPED_TRACE(utc_text(now));
    // 10000 ticks make a millisecond; the added fraction must not change the day count.
    g_expiry_now = now + 5000;  // half a millisecond past the second
    ASSERT_TRUE(expireperiod::calculate_from_now(2, 1, days));
    // From Jan 31 the month is clipped to the end of February: 28 days in 2013, 29 in the leap
    // year 2040.
    EXPECT_EQ(days, 29 - (now == utc_ticks(2013, 1, 31, 10) ? 1 : 0));  // to Feb 28, or Feb 29 in 2040
    // The type of the third argument picks the overload: an int32_t receives days ahead, a
    // uint64_t the point that many periods back. One month before Jan 31 is Dec 31.
    ASSERT_TRUE(expireperiod::calculate_from_now(2, 1, result));
    datetime_fields f;
    datetime::to_fields(datetime::from_ticks(result).to_local(), f);
    EXPECT_EQ(f.month + 1, 12);
    EXPECT_EQ(f.day + 1, 31);
  }
}

TEST_F(expiry, expires_flag_stores_days_and_other_period_flags_a_point_in_time) {
  g_expiry_now = utc_ticks(2013, 1, 31, 10);
  uint64_t expires = 0, since = 0;
  // Both flags are the same class, set up alike except for the name and the target, yet "expires"
  // stores a number of days and "since" a time in ticks.
  periodflag e(&expires, "expires", "");
  periodflag p(&since, "since", "");
  struct row {
    const char* value;
    uint64_t days;
  };
  // From Jan 31, 2013 a month is 28 days and a year 365. A bare number counts as days. "days=0" is
  // accepted here, although calculate_period refuses a zero count of days.
  const row rows[] = {{"days=10", 10}, {"weeks=2", 14}, {"months=1", 28}, {"years=1", 365}, {"days=0", 0}, {"45", 45}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    ASSERT_TRUE(e.parse_value(r.value, nullptr));
    EXPECT_EQ(expires, r.days);
  }
  // Periods beyond the longest day count or the calendar, or reaching back, are refused.
  for (const char* refused : {"days=100000", "weeks=14286", "years=100000", "days=-3", "months=-1"}) {
    SCOPED_TRACE(refused);
    // A marker value: a refused text must leave the flag's target as it was.
    expires = 7;
    EXPECT_FALSE(e.parse_value(refused, nullptr));
    EXPECT_EQ(expires, 7u);
  }
  EXPECT_TRUE(e.parse_value("days=99999", nullptr));
  EXPECT_EQ(expires, 99999u);
  EXPECT_FALSE(p.parse_value("years=100000", nullptr));
  // Two months before Jan 31 is clipped to Nov 30, which the fields below confirm.
  ASSERT_TRUE(p.parse_value("months=2", nullptr));
  datetime_fields f;
  datetime::to_fields(datetime::from_ticks(since).to_local(), f);
  EXPECT_EQ(f.year, 2012);
  EXPECT_EQ(f.month + 1, 11);
  EXPECT_EQ(f.day + 1, 30);
}

TEST_F(expiry, policy_chooses_the_period_of_the_backups_retention_class) {
  const uint64_t base = utc_ticks(2013, 5, 10, 6);
  auto list = [](std::initializer_list<const char*> entries) {
    stringlist l;
    for (const char* e : entries) l.push_back(e);
    return l;
  };
  using ep = expireperiod;
  struct row {
    const char* name;
    stringlist policies;
    int32_t mask;
    const char* expected;  // "0" for no expiry
  };
  // The order of the list does not matter, only the class: in the first row weekly gives May 10
  // plus 14 days. A DAILY backup without a dailies entry falls to none, and 30 days give June 9.
  // "dailies=" gives 0 even though a none entry follows. 4294967297 is 2^32 + 1; cut to 32 bits it
  // would pass as one day.
  const row rows[] = {
      {"weekly wins over daily", list({"weeklies=weeks=2", "dailies=days=7"}), ep::DAILY | ep::WEEKLY,
       "2013-05-24 06:00:00"},
      {"yearly first", list({"monthlies=months=1", "yearlies=years=1"}), ep::MONTHLY | ep::YEARLY,
       "2014-05-10 06:00:00"},
      {"no class, no none", list({"weeklies=weeks=2", "dailies=days=7"}), 0, "0"},
      {"none applies", list({"weeklies=weeks=2", "none=days=30"}), ep::DAILY, "2013-06-09 06:00:00"},
      {"later entry replaces", list({"DAILIES=days=7", "dailies=days=1"}), ep::DAILY, "2013-05-11 06:00:00"},
      {"unknown name skipped", list({"monthly=months=1", "monthlies=months=2"}), ep::MONTHLY, "2013-07-10 06:00:00"},
      {"empty units", list({"dailies=", "none=days=3"}), ep::DAILY, "0"},
      {"bad units", list({"dailies=fortnights=2"}), ep::DAILY, "0"},
      {"zero count", list({"dailies=days=0"}), ep::DAILY, "0"},
      {"refused length", list({"dailies=days=100000"}), ep::DAILY, "0"},
      {"count beyond 32 bits", list({"dailies=days=4294967297"}), ep::DAILY, "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t expiry = ep::get_policy_expire(r.policies, base, r.mask);
    // 0 is turned into text by hand, because utc_text would show it as a date.
    EXPECT_EQ(expiry == 0 ? std::string("0") : utc_text(expiry), r.expected);
  }
  // No policies at all gives the base itself, not 0.
  EXPECT_EQ(ep::get_policy_expire(stringlist(), base, ep::DAILY), base);

  // The traces name the retention classes, not the mask's number.
  line_capture lines;
  // The capture starts after the table, so it holds only this call's traces. The mask has no
  // yearly bit and the list no none entry, which forces the "No match" path.
  ep::get_policy_expire(list({"yearlies=years=1"}), base, ep::DAILY | ep::WEEKLY);
  EXPECT_TRUE(lines.contains(
      "expireperiod::get_policy_expire Given retention types='daily,weekly', expirepolicy_lst='yearlies=years=1'"));
  EXPECT_TRUE(lines.contains("expireperiod::get_policy_expire No match rtypes='daily,weekly' policy_type='yearlies'"));
}

// Needs no fake clock, since checking a list parses the periods but does not calculate with them.
TEST(expiry_policies, policy_lists_are_checked_entry_by_entry) {
  struct row {
    std::vector<const char*> entries;
    bool ok;
  };
  // Unlike get_policy_expire, which skips an unknown name, one "monthly" makes the whole list
  // invalid. An empty list is valid, and a hexadecimal count passes as in the period texts.
  const row rows[] = {
      {{}, true},
      {{"DAILIES=Days=1", "none=years=2", "yearlies=months=0x10"}, true},
      {{"dailies=days=1", "monthly=months=1"}, false},
      {{"dailies"}, false},
      {{"=days=1"}, false},
      {{"dailies="}, false},
      {{"dailies=hours=1"}, false},
  };
  for (const row& r : rows) {
    stringlist l;
    for (const char* e : r.entries) l.push_back(e);
    SCOPED_TRACE(l.join(' ').to_std());
    EXPECT_EQ(expireperiod::valid_policies(l), r.ok);
  }
}

}  // namespace
