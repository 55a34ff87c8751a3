/*
 * Turns names, texts and times into the forms that T-SQL batches need, and back again. Texts are
 * held as UTF-8, and to_utf16 and from_utf16 convert at the edge; 65001 in both is the UTF-8 code
 * page. The time conversions form a pair: one direction subtracts the daylight bias and the other
 * adds it again, so the two must change together.
 */
#include "sqlplugin/sql/sql_text.h"

#include <ctime>

#include "base/output.h"
#include "sqlplugin/sql/sql_settings.h"
#include "text/timewrap.h"
#include "text/uwstring.h"

sql_settings& sql_options() {
  static sql_settings settings;
  return settings;
}

ustring escape_sql_literal(const ustring& text) {
  std::string out;
  const char* p = text.c_str();
  const int32_t n = text.bytelength();
  out.reserve(static_cast<size_t>(n) + 2);
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 32) {
      output::msg(output::MSG_WARNING, "Control character in identifier '%s', char %d, index [%d]", p,
                  static_cast<int>(c), static_cast<int>(i));
    }
    // Working byte by byte is enough, since 0x27 cannot occur inside a multi-byte UTF-8 sequence:
    // O'Brien becomes O''Brien.
    if (c == '\'') out += '\'';
    out += static_cast<char>(c);
  }
  return ustring(out);
}

std::u16string sql_multipart_name(const stringlist& parts) {
  if (parts.size() == 1) return to_utf16(parts[0]);
  std::u16string out;
  // The parts "a]b" and "c" give [a]]b][c]; an empty list gives the empty text.
  for (const ustring& part : parts) {
    out += u'[';
    for (char16_t c : to_utf16(part)) {
      out += c;
      if (c == u']') out += u']';
    }
    out += u']';
  }
  return out;
}

ustring sql_format(const char* format, std::initializer_list<ustring> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = format; *p; ++p) {
    // Inserted text is not scanned again, so a "%s" inside an argument stays as it is. A hole with
    // no argument left is copied literally.
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'S') && arg != args.end()) {
      out += arg->c_str();
      ++arg;
      ++p;
    } else {
      out += *p;
    }
  }
  return ustring(out);
}

std::u16string to_utf16(const ustring& text) {
  if (text.isempty()) return std::u16string();
  uwstring wide(65001, text);
  const char16_t* p = wide.c_str();
  return p ? std::u16string(p, static_cast<size_t>(wide.length())) : std::u16string();
}

ustring from_utf16(const char16_t* text) {
  if (!text || !*text) return ustring();
  return ustring(65001, text, -1);
}

int64_t sql_ticks_to_seconds(int64_t ticks) {
  if (ticks == 0) return 0;
  return ticks / 10000000 - 11644473600LL - init_dst_bias();
}

bool sql_calendar_text(int64_t seconds, bool t_form, ustring& text) {
  const time_t t = static_cast<time_t>(seconds + init_dst_bias());
  struct tm fields {};
  // On failure text is left untouched, which gives sql_seconds_to_datetime_text its empty result.
  if (!gmtime_r(&t, &fields)) return false;
  char buf[80];
  snprintf(buf, sizeof buf, t_form ? "%d-%02d-%02dT%02d:%02d:%02d" : "%d-%02d-%02d %02d:%02d:%02d",
           fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  text = ustring(buf);
  return true;
}

ustring sql_seconds_to_datetime_text(int64_t seconds) {
  ustring text;
  sql_calendar_text(seconds, true, text);
  return text;
}
