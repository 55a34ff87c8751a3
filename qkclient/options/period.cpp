#include "options/period.h"

#include <cstdlib>

#include "text/datetime.h"

namespace period {

bool parse_units(const ustring& text, int32_t& unit, int32_t& count) {
  int32_t eq = text.find_char(0, '=');
  if (eq <= 0 || eq + 1 >= text.bytelength()) return false;
  ustring name = text.substr(0, static_cast<uint64_t>(eq));
  static const char* const kUnits[] = {"days", "weeks", "months", "years"};
  int32_t found = -1;
  for (int32_t i = 0; i < 4; ++i)
    if (name.equals_nocase(kUnits[i])) found = i;
  if (found < 0) return false;
  unit = found;
  count = static_cast<int32_t>(strtol(text.c_str() + eq + 1, nullptr, 0));
  return true;
}

bool add(uint64_t base, int32_t unit, int32_t count, uint64_t& result, int64_t& days) {
  result = 0;
  days = 0;
  datetime_fields f;
  datetime::to_fields(base, f);
  uint64_t value = 0;
  if (unit == DAYS || unit == WEEKS) {
    int64_t length = static_cast<int64_t>(count < 0 ? -int64_t{count} : count) * (unit == WEEKS ? 7 : 1);
    if (length == 0 || length > 99999) return false;
    uint64_t delta = static_cast<uint64_t>(length) * datetime::TICKS_PER_DAY;
    if (count < 0 && base < delta) return false;
    value = count < 0 ? base - delta : base + delta;
  } else if (unit == MONTHS || unit == YEARS) {
    int64_t year = f.year, month = f.month;  // month 0..11
    if (unit == MONTHS) {
      int64_t total = year * 12 + month + count;
      year = total / 12;
      month = total % 12;
    } else {
      year += count;
    }
    if (year <= 1600 || year > 60000) return false;
    int cur_len = datetime::days_in_month(f.month, datetime::is_leap_year(f.year));
    int new_len = datetime::days_in_month(static_cast<int>(month), datetime::is_leap_year(static_cast<uint32_t>(year)));
    datetime_fields n = f;
    n.year = static_cast<uint16_t>(year);
    n.month = static_cast<uint8_t>(month);
    if (f.day >= new_len || f.day + 1 == cur_len) n.day = static_cast<uint8_t>(new_len - 1);
    if (datetime::from_fields(n, value) < 0) return false;
    value += f.nanoseconds / 100;
  } else {
    return false;
  }
  result = value;
  days = (static_cast<int64_t>(value) - static_cast<int64_t>(base)) / static_cast<int64_t>(datetime::TICKS_PER_DAY);
  return true;
}

bool before_now(int32_t unit, int32_t count, uint64_t& result) {
  int64_t days = 0;
  return add(datetime::now_ticks(), unit, -count, result, days);
}

bool days_from_now(int32_t unit, int32_t count, int32_t& out) {
  uint64_t result = 0;
  int64_t days = 0;
  if (!add(datetime::now_ticks(), unit, count, result, days)) return false;
  out = static_cast<int32_t>(days);
  return true;
}

}  // namespace period
