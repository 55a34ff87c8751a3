// Retention periods of the period flags and of retention expiry: "days=N", "weeks=N", "months=N"
// or "years=N", added to a point in time in calendar terms (months keep the day of the month,
// clipped to the target month's length; the last day of a month stays the last day). Times are
// ticks since 1601-01-01 UTC; every count is carried in 64 bits, and a result outside the
// calendar (years 1601 to 60000) or a length above 99999 days is refused, never wrapped.
//
// Pure apart from reading the clock, which tests may replace (set_clock, at start-up); any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

namespace period {

enum unit : int32_t { DAYS = 0, WEEKS = 1, MONTHS = 2, YEARS = 3 };

// The longest days or weeks period, in days.
constexpr int64_t kMaxDays = 99999;

// Splits at the first "=": the unit (any case) and a count read with base detection (a count
// without digits is 0). False when either part is empty, the unit is none of the four or the count
// lies outside 32 bits.
bool parse_units(const ustring& text, int32_t& unit, int32_t& count);
// Days of a month (1-12) of a year; -1 for another month.
int32_t days_in_month(int32_t year, int32_t month);

// The date count units ahead of (count > 0) or behind (count < 0) the base, at the base's UTC time
// of day: with utc on, the instant UTC reads that; with utc off, the instant local time reads it.
// days: whole days from the base (days, weeks) or from the clock's current second (months, years)
// to the local-time result. False for an unknown unit, a zero or too long days or weeks period,
// or a date outside the calendar.
bool calculate_period(uint64_t base, int32_t unit, int32_t count, uint64_t& result, int32_t& days, bool utc);
// The instant count units before now (local reading).
bool before_now(int32_t unit, int32_t count, uint64_t& result);
// The whole days from now to count units ahead.
bool days_from_now(int32_t unit, int32_t count, int32_t& days);

// The clock of "now": ticks since 1601 with milliseconds. Null restores the system clock.
using clock_fn = uint64_t (*)();
void set_clock(clock_fn clock);
uint64_t now_ticks();

}  // namespace period
