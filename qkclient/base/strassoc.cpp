#include "base/strassoc.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "text/format.h"
#include "text/secretmask.h"

namespace {

ustring key_text(int32_t key) { return format_string_std("%d", key); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads an optionally signed decimal number as the standard "%d" and "%u" conversions do: leading
// white space skipped, digits read as far as they go. The magnitude saturates instead of
// overflowing. False when the text does not start with a number.
bool read_decimal(const char* p, bool& negative, uint64_t& magnitude) {
  while (is_blank(*p)) ++p;
  negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < (UINT64_MAX - 9) / 10)
      magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    else
      magnitude = UINT64_MAX;
  }
  return true;
}

// The items of a list split at one separator byte: separators before the first item and a
// separator at the very end make no items; two separators in a row make an empty item.
std::vector<std::string> split_items(const char* text, char sep) {
  std::vector<std::string> items;
  const char* p = text;
  if (sep == 0) {  // strchr would find the terminator and the walk would pass the end
    if (*p) items.emplace_back(p);
    return items;
  }
  while (*p == sep) ++p;
  while (*p) {
    const char* end = strchr(p, sep);
    if (!end) {
      items.emplace_back(p);
      break;
    }
    items.emplace_back(p, static_cast<size_t>(end - p));
    p = end + 1;
  }
  return items;
}

// The leading decimal number of a text as a signed T, saturated at T's limits; 0 without one.
template <typename T>
T saturated_signed(const ustring& text) {
  bool negative;
  uint64_t m;
  if (!read_decimal(text.c_str(), negative, m)) return 0;
  constexpr uint64_t most = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (negative) return m > most ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(m));
  return m > most ? std::numeric_limits<T>::max() : static_cast<T>(m);
}

}  // namespace

int32_t strassoc::to_int(const ustring& text) { return saturated_signed<int32_t>(text); }

uint32_t strassoc::to_uint(const ustring& text) {
  bool negative;
  uint64_t m;
  if (!read_decimal(text.c_str(), negative, m)) return 0;
  if (m > UINT32_MAX) return UINT32_MAX;
  uint32_t v = static_cast<uint32_t>(m);
  return negative ? 0u - v : v;  // "-1" reads as 4294967295, as the standard conversion gives
}

int64_t strassoc::to_int64(const ustring& text) { return saturated_signed<int64_t>(text); }

// As "%lf" reads it (hexadecimal numbers, infinities, overflow to infinity), with "." as the
// decimal point whatever the process locale.
double strassoc::to_double(const ustring& text) { return text.todouble(); }

// The log masking's own table of key words: a dump hides what every log line would mask.
bool strassoc::names_secret(const ustring& key) { return is_secret_key(key.c_str()); }

void strassoc::set_int(const ustring& key, int32_t value) { set(key, format_string_std("%d", value)); }
void strassoc::set_short(const ustring& key, int16_t value) { set(key, format_string_std("%hd", value)); }
void strassoc::set_long(const ustring& key, int32_t value) { set(key, format_string_std("%d", value)); }
void strassoc::set_ushort(const ustring& key, uint16_t value) { set(key, format_string_std("%hu", value)); }
void strassoc::set_uint(const ustring& key, uint32_t value) { set(key, format_string_std("%u", value)); }
void strassoc::set_ulong(const ustring& key, uint32_t value) { set(key, format_string_std("%u", value)); }
void strassoc::set_uint64(const ustring& key, uint64_t value) { set(key, format_string_std("%" PRIu64, value)); }

void strassoc::set_double(const ustring& key, double value, int32_t decimals) {
  // A number of decimals the formatting cannot mean is taken as the default precision.
  if (decimals > 340) decimals = 340;
  char buf[512];
  snprintf(buf, sizeof buf, "%.*f", decimals, value);
  set(key, ustring(buf));
}

void strassoc::set_datetime(const ustring& key, datetime value, bool utc) { set(key, value.to_ustring(utc)); }

void strassoc::set_timespan(const ustring& key, timespan value) { set(key, timespan_to_text(value)); }

int32_t strassoc::get_int(const ustring& key) const { return to_int(table::get(key)); }
uint32_t strassoc::get_uint(const ustring& key) const { return to_uint(table::get(key)); }
double strassoc::get_double(const ustring& key) const { return to_double(table::get(key)); }
bool strassoc::get_flag(const ustring& key) const { return !key.isempty() && get_int(key) != 0; }

void strassoc::set_int(int32_t key, int32_t value) { table::set(key_text(key), format_string_std("%d", value)); }
void strassoc::set(int32_t key, const ustring& value) { table::set(key_text(key), value); }
ustring strassoc::get(int32_t key) const { return table::get(key_text(key)); }
int32_t strassoc::get_int(int32_t key) const { return to_int(table::get(key_text(key))); }
uint32_t strassoc::get_uint(int32_t key) const { return to_uint(table::get(key_text(key))); }
bool strassoc::get_flag(int32_t key) const { return get_int(key) != 0; }

void strassoc::dump(const ustring& title) const {
  detail::lock_scope hold(table_lock());
  if (!title.isempty()) debug::printf("-- dumping %s --", title.c_str());
  walk_locked([](const ustring& key, const ustring& value) {
    debug::printf("   %s => %s\n", key.c_str(), names_secret(key) ? "********" : value.c_str());
  });
}

void strassoc::expand(const ustring& text, char separator) {
  std::vector<std::string> items = split_items(text.c_str(), separator);
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<std::string> fields = split_items(items[i].c_str(), '=');
    if (fields.size() == 2) {
      table::set(ustring(fields[0]), ustring(fields[1]));
      continue;
    }
    debug::error_report("bad argument in expand [%d]=%s (size=%d sep=%c=)", static_cast<int>(i), items[i].c_str(),
                        static_cast<int>(items.size()), separator);
  }
}

ustring strassoc::filelist_text(char separator) const {
  std::string out;
  detail::lock_scope hold(table_lock());
  walk_locked([&](const ustring& key, const ustring& value) {
    const char stops[] = {'=', separator, 0};
    if (strpbrk(key.c_str(), stops) || strpbrk(value.c_str(), stops)) {
      debug::error_report("strassoc::to_filelist entry '%s' left out: its key or value holds '=' or the separator",
                          key.c_str());
      return;
    }
    out += key.c_str();
    out += '=';
    out += value.c_str();
    out += separator;
  });
  return ustring(out);
}
