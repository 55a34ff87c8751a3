// Reading dates, times of day, time spans and expiry numbers from text.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "base/output.h"
#include "text/datetime.h"

namespace {

constexpr int MAX_NUMBERS = 8;

bool blank(char c) { return c == ' ' || c == '\t'; }

// One "%u" of the C runtime's scanf at p: white space, an optional sign, decimal digits; p moves
// past them. A value beyond 32 bits reads as the largest one instead of wrapping round to a small,
// valid-looking number. False, with p unchanged, when no digit is there.
bool scan_u32(const char*& p, uint32_t& out) {
  const char* q = p;
  while (isspace(static_cast<unsigned char>(*q))) ++q;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (!isdigit(static_cast<unsigned char>(*q))) return false;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*q)); ++q)
    if (v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(*q - '0');
  if (v > UINT32_MAX)
    out = UINT32_MAX;
  else
    out = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  p = q;
  return true;
}

// The numbers of a scanf format made of "%u" and literal bytes (each matched exactly, as scanf
// matches a literal that is not white space); the count read before the first mismatch.
int scan_numbers(const char* text, const char* format, uint32_t* out) {
  int n = 0;
  const char* p = text;
  for (const char* f = format; *f; ++f) {
    if (f[0] == '%' && f[1] == 'u') {
      if (!scan_u32(p, out[n])) break;
      ++n;
      ++f;
    } else if (*p == *f) {
      ++p;
    } else {
      break;
    }
  }
  return n;
}

}  // namespace

bool datetime::parse(const ustring& text, bool utc) {
  // Everything happens on a copy: the value changes only when the whole text was understood.
  uint64_t v = utc ? value_ : to_local();
  datetime_fields base;
  to_fields(v, base);

  uint32_t numbers[MAX_NUMBERS];
  int seps[MAX_NUMBERS];
  int count = 0;
  const char* p = text.c_str();
  while (blank(*p)) ++p;
  while (*p && count < MAX_NUMBERS) {
    // "_" reads as 0 without moving on; "+5" reads as 5.
    if (!scan_u32(p, numbers[count])) numbers[count] = 0;
    while (blank(*p)) ++p;
    int sep = 0;
    while (*p && !isdigit(static_cast<unsigned char>(*p)) && *p != '_' && *p != '+')
      sep = static_cast<unsigned char>(*p++);
    seps[count++] = sep;
  }

  bool moved = false;
  int i = 0;
  while (i < count) {
    // A group: the numbers that share the first one's separator, and the number after them.
    int sep = seps[i];
    int j = i;
    while (j < count && seps[j] == sep) ++j;
    int n = j - i + (j < count ? 1 : 0);
    const uint32_t* g = &numbers[i];
    i = j + 1;
    if (n == 1) return false;
    if (n > 3) n = 3;
    if (sep == '-') {
      uint32_t year, month, day;
      if (n == 3) {
        year = g[0];
        month = g[1];
        day = g[2];
      } else if (g[0] < 1601) {
        year = base.year;
        month = g[0];
        day = g[1];
      } else {
        year = g[0];
        month = g[1];
        day = 1;
      }
      if (month < 1 || month > 12 || day < 1 || day > 31 || year > 60000) return false;
      datetime_fields f;
      f.year = static_cast<uint16_t>(year);
      f.month = static_cast<uint8_t>(month - 1);
      f.day = static_cast<uint8_t>(day - 1);
      if (from_fields(f, v) < 0) return false;
      to_fields(v, base);
      moved = true;
    } else if (sep == ':') {
      uint32_t h = g[0], m = g[1], s = n == 3 ? g[2] : 0;
      if (h > 23 || m > 59 || s > 59) return false;
      int64_t delta = static_cast<int64_t>(h * 3600 + m * 60 + s) -
                      static_cast<int64_t>(base.hour * 3600 + base.minute * 60 + base.second);
      // Unsigned, so a date near the top of the range (year 30828 and later, ticks beyond 2^63)
      // moves by the span instead of overflowing a signed sum.
      v += static_cast<uint64_t>(delta) * datetime::TICKS_PER_SECOND;
      to_fields(v, base);
      moved = true;
    } else {
      return false;
    }
  }
  // Local input converts with the offset in force on the date it names.
  if (!utc && moved) v = local_to_utc(v);
  if (moved) value_ = v;
  return true;
}

datetime datetime::from_ustring(const ustring& text) {
  if (strcasecmp(text.c_str(), "IllegalValue") == 0) return from_ticks(ILLEGAL);
  if (strcasecmp(text.c_str(), "NullValue") == 0) return datetime();
  try {
    datetime d;
    if (d.parse(text, true)) return d;
  } catch (...) {
  }
  return from_ticks(ILLEGAL);
}

datetime parse_date(const ustring& text) {
  if (text.isempty()) return datetime();
  uint32_t v[3] = {0, 0, 0};
  try {
    if (scan_numbers(text.c_str(), "%u-%u-%u", v) == 3 && v[0] <= 60000 && v[1] <= 12 && v[2] <= 31)
      return datetime(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
  } catch (...) {
  }
  return datetime::from_ticks(datetime::ILLEGAL);
}

datetime parse_time_of_day(const ustring& text) {
  if (text.isempty()) return datetime();
  uint32_t v[4] = {0, 0, 0, 0};
  int n = scan_numbers(text.c_str(), "%u:%u:%u%u", v);
  if (n != 3 && n != 4) return datetime::from_ticks(datetime::ILLEGAL);
  uint32_t h = v[0], m = v[1], s = v[2], ns = v[3];
  if (h > 23 || m > 59 || s > 59) throw DATETIME_INVALID;
  datetime_fields f;
  f.year = 2000;
  f.hour = static_cast<uint8_t>(h);
  f.minute = static_cast<uint8_t>(m);
  f.second = static_cast<uint8_t>(s);
  uint64_t local = 0;
  if (datetime::from_fields(f, local) < 0) throw DATETIME_INVALID;
  return datetime::from_ticks(datetime::local_to_utc(local + ns / 100));
}

timespan parse_timespan(const ustring& text) {
  uint32_t v[4] = {0, 0, 0, 0};
  int n = scan_numbers(text.c_str(), "%u:%u:%u:%u", v);
  uint32_t h = v[0], m = v[1], s = v[2];
  switch (n) {
    case 1:
      return timespan_from_hms(h, 0, 0, 0);
    case 2:
      return timespan_from_hms(h, m, 0, 0);
    case 3:
      return timespan_from_hms(h, m, s, 0);
    default:
      throw DATETIME_INVALID;
  }
}

timespan timespan_from_ustring(const ustring& text) {
  if (text.isempty()) return ~timespan{0};
  try {
    return parse_timespan(text);
  } catch (...) {
    return ~timespan{0};
  }
}

uint64_t expires_to_datetime(uint64_t number, bool& valid) {
  valid = true;
  if (number <= 99999) return number * datetime::TICKS_PER_DAY;
  if (number >= 536870912 && number <= 909999999999ull)
    return datetime::from_unix_seconds(static_cast<int64_t>(number)).ticks();
  if (number >= 121813500000000000ull && number <= 9223372036854775807ull) return number;
  valid = false;
  return 0;
}

datetime datetime_from_number(uint64_t number) {
  if (number != 0 && number < 910000000000ull) return datetime::from_unix_seconds(static_cast<int64_t>(number));
  return datetime::from_ticks(number);
}

datetime datetime_from_number_text(const ustring& text) {
  if (text.isempty()) return datetime();
  return datetime_from_number(strtoull(text.c_str(), nullptr, 10));
}

uint64_t expires_check(uint64_t number) {
  bool valid = false;
  uint64_t value = expires_to_datetime(number, valid);
  datetime d = datetime::from_ticks(value);
  if (!valid || (d.is_absolute() && d.to_unix_seconds() < datetime::now().to_unix_seconds())) {
    output::msg(output::ERROR, "<7922>Invalid expires input value (expires=%llu)",
                static_cast<unsigned long long>(number));
    return 0;
  }
  if (value != 0 && !d.is_absolute()) return datetime::now_ticks() + value;
  return value;
}
