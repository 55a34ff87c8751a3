/*
 * Finds the date that lies a signed number of days, weeks, months or years from a base time, and
 * how many whole days away it is. parse_units turns text such as "weeks=2" into a unit and a
 * count, and calculate_period does the date work; before_now and days_from_now call it with the
 * current time as base. The current time comes from now_ticks, which uses the clock given to
 * set_clock if there is one. That clock pointer is the only state kept between calls.
 */
#include "options/period.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/debug.h"
#include "text/datetime.h"

namespace period {

namespace {

// Null selects the real clock. The pointer is atomic, so it can be replaced while other threads
// read the time.
std::atomic<clock_fn> g_clock{nullptr};

// C++ division rounds towards zero, but months before January need rounding down: floor_div(-1,
// 12) is -1, where -1 / 12 is 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Serves the debug output only; ticks that cannot be shown give a fixed word, so tracing does not
// break off the calculation with an exception.
ustring local_text(uint64_t ticks) {
  try {
    return datetime::from_ticks(ticks).to_ustring(false);
  } catch (datetimeerror) {
    return "IllegalValue";
  }
}

}  // namespace

void set_clock(clock_fn clock) { g_clock.store(clock, std::memory_order_release); }

uint64_t now_ticks() {
  clock_fn clock = g_clock.load(std::memory_order_acquire);
  // The pointer is loaded once, so the test and the call see the same clock even if set_clock runs
  // in between.
  return clock ? clock() : datetime::now_ticks();
}

// The index in kUnits becomes the unit, so the names must stay in the order of DAYS to YEARS. Both
// outputs are written only on success.
bool parse_units(const ustring& text, int32_t& unit, int32_t& count) {
  int32_t eq = text.find_char(0, '=');
  if (eq <= 0 || eq + 1 >= text.bytelength()) return false;
  ustring name = text.substr(0, static_cast<uint64_t>(eq));
  static const char* const kUnits[] = {"days", "weeks", "months", "years"};
  int32_t found = -1;
  for (int32_t i = 0; i < 4; ++i)
    if (name.equals_nocase(kUnits[i])) found = i;
  if (found < 0) return false;
  // The count is read in 64 bits and a count beyond 32 bits refused: cut down, 4294967297 days
  // would be 1 day and 4294967296 no expiry at all.
  errno = 0;
  // Base 0 also accepts hexadecimal and octal, so "0x10" is 16 and "010" is 8. strtoll does not
  // reset errno on success, hence the clearing before it.
  const long long value = strtoll(text.c_str() + eq + 1, nullptr, 0);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  unit = found;
  count = static_cast<int32_t>(value);
  return true;
}

// Takes months from 1 to 12, while the datetime function counts from 0.
int32_t days_in_month(int32_t year, int32_t month) {
  if (month < 1 || month > 12) return -1;
  return datetime::days_in_month(month - 1, datetime::is_leap_year(static_cast<uint32_t>(year)));
}

// Days and weeks shift the tick count; months and years shift the calendar fields and then fit the
// day to the new month. Both ways keep the base's time of day and rebuild the result from fields.
// Every false return leaves result and days at 0.
bool calculate_period(uint64_t base, int32_t unit, int32_t count, uint64_t& result, int32_t& days, bool utc) {
  // The base's UTC fields; the null value reads as the start of 1970, as the seconds count does.
  datetime_fields cur;
  datetime::to_fields(base == datetime::NULL_VALUE ? datetime::UNIX_EPOCH_TICKS : base, cur);
  debug::printf("expireperiod::calculate_period cur_datetime'%s' ptype=%d nval=%ld", local_text(base).c_str(), unit,
                static_cast<long>(count));
  result = 0;
  days = 0;
  if (unit < DAYS || unit > YEARS) {
    debug::printf("expireperiod::calculate_period Invalid period type '%d'.", unit);
    return false;
  }
  const bool calendar = unit == MONTHS || unit == YEARS;
  // The fields count months and days from 0; the work here counts from 1 and is turned back when
  // the new fields are filled. 64 bits leave room for adding any 32-bit count.
  int64_t new_year = cur.year, new_month = cur.month + 1, new_day = cur.day + 1;
  if (!calendar) {
    // The count is widened before negation because the negative of INT32_MIN does not fit in 32
    // bits. Three weeks give 21 days.
    const int64_t length = (count < 0 ? -int64_t{count} : int64_t{count}) * (unit == WEEKS ? 7 : 1);
    if (length == 0 || length > kMaxDays) return false;
    const uint64_t delta = static_cast<uint64_t>(length) * datetime::TICKS_PER_DAY;
    // Ticks are unsigned, so going back past zero would wrap to a far future date.
    if (count < 0 && base < delta) return false;
    datetime_fields target;
    datetime::to_fields(count < 0 ? base - delta : base + delta, target);
    new_year = target.year;
    new_month = target.month + 1;
    new_day = target.day + 1;
  } else {
    const int64_t m = cur.month + 1, n = count;
    if (unit == MONTHS) {
      // Months are counted from 0 for the division: January (m = 1) with n = -1 gives
      // floor_div(-1, 12) = -1, the year before, and the next line gives 12, December.
      new_year += floor_div(m + n - 1, 12);
      new_month = ((m - 1 + n) % 12 + 12) % 12 + 1;
    } else {
      new_year += n;
    }
    debug::printf("expireperiod::calculate_period new_year=%d cur_year=%d new_month=%d cur_month=%d",
                  static_cast<int>(new_year), cur.year, static_cast<int>(new_month), static_cast<int>(m));
    // Also makes the later narrowing of the year to 16 bits lossless.
    if (new_year < 1601 || new_year > 60000) return false;
    const int32_t new_len = days_in_month(static_cast<int32_t>(new_year), static_cast<int32_t>(new_month));
    const int32_t cur_len = days_in_month(cur.year, static_cast<int32_t>(m));
    debug::printf("expireperiod::calculate_period days_in_new_month=%d", new_len);
    if (new_len < 0 || cur_len < 0) return false;
    // A day past the new month's end is cut, so 31 January plus one month is the last day of
    // February. A last day also stays a last day: 30 April plus one month is 31 May.
    if (new_day > new_len || new_day == cur_len) new_day = new_len;
    debug::printf("expireperiod::calculate_period new_year=%d new_month=%d new_day=%d", static_cast<int>(new_year),
                  static_cast<int>(new_month), static_cast<int>(new_day));
  }

  datetime_fields when;
  when.year = static_cast<uint16_t>(new_year);
  when.month = static_cast<uint8_t>(new_month - 1);
  when.day = static_cast<uint8_t>(new_day - 1);
  when.hour = cur.hour;
  when.minute = cur.minute;
  when.second = cur.second;
  uint64_t as_local = 0, as_utc = 0;
  try {
    as_local = datetime::from_local_fields(when).ticks();
    if (datetime::from_fields(when, as_utc) < 0) return false;
  } catch (datetimeerror) {
    return false;
  }
  if (calendar) debug::printf("expireperiod::calculate_period newdatetime=%s", local_text(as_local).c_str());
  result = utc ? as_utc : as_local;

  const uint64_t now = now_ticks();
  // The rebuilt date has no fraction of a second, so the fraction is cut from the current time
  // too; otherwise a whole number of days ahead could come out one short.
  const uint64_t reference = calendar ? now - now % datetime::TICKS_PER_SECOND : base;
  // Both values are made signed first, so an earlier date gives a negative distance. The division
  // then drops part days towards zero.
  const int64_t distance = static_cast<int64_t>(as_local) - static_cast<int64_t>(reference);
  days = static_cast<int32_t>(distance / static_cast<int64_t>(datetime::TICKS_PER_DAY));
  if (calendar)
    debug::printf("expireperiod::calculate_period now='%s' new='%s' days=%d", local_text(reference).c_str(),
                  local_text(as_local).c_str(), days);
  return true;
}

bool before_now(int32_t unit, int32_t count, uint64_t& result) {
  int32_t days = 0;
  // Negating INT32_MIN would overflow, so the nearest count that fits is used.
  return calculate_period(now_ticks(), unit, count == INT32_MIN ? INT32_MAX : -count, result, days, false);
}

bool days_from_now(int32_t unit, int32_t count, int32_t& out) {
  uint64_t result = 0;
  return calculate_period(now_ticks(), unit, count, result, out, false);
}

}  // namespace period
