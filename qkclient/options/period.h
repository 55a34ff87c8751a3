// Retention periods of the period flags: "days=N", "weeks=N", "months=N" or "years=N", added to the
// current time in calendar terms (months keep the day of the month, clipped to the target month's
// length; the last day of a month stays the last day). Times are ticks since 1601-01-01 UTC.
// Pure apart from reading the clock; any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

namespace period {

enum unit : int32_t { DAYS = 0, WEEKS = 1, MONTHS = 2, YEARS = 3 };

// Splits at the first "=": the unit (any case) and a count read with base detection (a count
// without digits is 0). False when either part is empty or the unit is none of the four.
bool parse_units(const ustring& text, int32_t& unit, int32_t& count);
// The instant count units ahead of (count > 0) or behind (count < 0) the base, and the whole days
// between the base and it. False for a zero count of days or weeks, more than 99999 days, or a
// date outside the calendar.
bool add(uint64_t base, int32_t unit, int32_t count, uint64_t& result, int64_t& days);
// The instant count units before now.
bool before_now(int32_t unit, int32_t count, uint64_t& result);
// The whole days from now to count units ahead.
bool days_from_now(int32_t unit, int32_t count, int32_t& days);

}  // namespace period
