// Numbers read from text, and the XML entity unescaping of attribute values.
#include <locale.h>
#include <strings.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "text/entities.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/widechar.h"

namespace {

bool parse_base_ok(int base) {
  bool ok = base == 10 || base == 16;
  debug::assertfailed(ok, "false", "ustring", __LINE__);
  return ok;
}

// The scanf readers: leading blanks, an optional sign, digits of the base ("0x" allowed in base
// 16); the longest prefix counts, and no digit at all gives 0. Values wrap as the C library's
// readers store them.
uint64_t scan_unsigned(const char* s, int base, bool* any = nullptr) {
  const char* p = s;
  while (bytechar::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && bytechar::isxdigit(static_cast<unsigned char>(p[2])))
    p += 2;
  uint64_t v = 0;
  bool digits = false;
  for (;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    int d;
    if (bytechar::isdigit(c))
      d = c - '0';
    else if (base == 16 && bytechar::isxdigit(c))
      d = (c | 32) - 'a' + 10;
    else
      break;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    digits = true;
  }
  if (any) *any = digits;
  return negative ? 0 - v : v;
}

}  // namespace

int32_t ustring::toint(int base) const {
  if (!parse_base_ok(base) || isempty()) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(scan_unsigned(c_str(), base)));
}

uint32_t ustring::touint(int base) const {
  if (!parse_base_ok(base) || isempty()) return 0;
  return static_cast<uint32_t>(scan_unsigned(c_str(), base));
}

int64_t ustring::toint64() const {
  if (isempty()) return 0;
  return static_cast<int64_t>(scan_unsigned(c_str(), 10));
}

uint64_t ustring::touint64(int base) const {
  if (!parse_base_ok(base) || isempty()) return 0;
  return scan_unsigned(c_str(), base);
}

double ustring::todouble() const {
  if (isempty()) return 0.0;
  // The decimal point is '.' whatever locale a thread has chosen.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale ? strtod_l(c_str(), nullptr, c_locale) : strtod(c_str(), nullptr);
}

namespace {

bool parse_limited(const ustring& s, uint64_t limit, uint64_t& value) {
  if (s.isempty() || !s.isnumber()) return false;
  const char* p = s.c_str();
  // All digits: anything beyond twenty of them (after leading zeros) is out of range anyway.
  while (*p == '0' && p[1]) ++p;
  if (strlen(p) > 20) return false;
  bool any = false;
  uint64_t v = scan_unsigned(p, 10, &any);
  if (!any) v = 0;
  if (strlen(p) == 20 && strcmp(p, "18446744073709551615") > 0) return false;
  if (v > limit) return false;
  value = v;
  return true;
}

}  // namespace

bool ustring::parse_u16(uint16_t& out) const {
  uint64_t v;
  if (!parse_limited(*this, 65535, v)) return true;
  out = static_cast<uint16_t>(v);
  return false;
}

bool ustring::parse_u32_checked(uint32_t& out) const {
  uint64_t v;
  if (!parse_limited(*this, 4294967295u, v)) return true;
  out = static_cast<uint32_t>(v);
  return false;
}

uint32_t ustring::parse_u32() const {
  if (isempty()) return 0;
  return static_cast<uint32_t>(scan_unsigned(c_str(), 10));
}

uint64_t ustring::parse_u64() const {
  if (isempty()) return 0;
  return scan_unsigned(c_str(), 10);
}

// ---- Entities

namespace {

// Reads a number as the C scanners "%x" and "%d" read one: leading white space, a sign, for hex
// an optional "0x", then digits up to the first other byte. False when no digit reads or the
// value leaves the code-point range.
bool scan_entity_number(const char* p, bool hex, int64_t& out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && bytechar::isxdigit(static_cast<unsigned char>(p[2])))
    p += 2;
  int64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (hex ? !bytechar::isxdigit(c) : !bytechar::isdigit(c)) break;
    v = v * (hex ? 16 : 10) + (bytechar::isdigit(c) ? c - '0' : (c | 32) - 'a' + 10);
    if (v > 0x10FFFF) return false;
  }
  out = negative ? -v : v;
  return digits > 0;
}

}  // namespace

ustring convert_entity(const ustring& entity) {
  const char* p = entity.c_str();
  int32_t n = entity.bytelength();
  if (n <= 2 || p[0] != '&' || p[n - 1] != ';') {
    debug::error("xml_message::convert_fromentity('%s') invalid xml entity", p);
    return "?";
  }
  if (p[1] == '#') {
    bool hex = p[2] == 'x';
    int64_t v = 0;
    // Code points 1..0x10FFFF without the surrogates: anything else would make a NUL, a stray
    // byte or text that is not UTF-8.
    if (!scan_entity_number(p + (hex ? 3 : 2), hex, v) || v < 1 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", p);
      return "?";
    }
    if (v < 128) return ustring(static_cast<char>(v), 1);
    unsigned char bytes[4];
    int len = utfhelp::encode_utf8(static_cast<uint32_t>(v), nullptr, bytes);
    return ustring(reinterpret_cast<const char*>(bytes), len);
  }
  // The second byte picks the candidate (letter case counts there), the rest compares without it.
  static const struct {
    char second;
    const char* name;
    const char* text;
  } named[] = {
      {'a', "&amp;", "&"}, {'a', "&apos;", "'"}, {'g', "&gt;", ">"}, {'l', "&lt;", "<"}, {'q', "&quot;", "\""}};
  for (const auto& e : named)
    if (p[1] == e.second && strcasecmp(p, e.name) == 0) return e.text;
  debug::error("xml_message::convert_fromentity('%s') invalid predefined entity", p);
  return "?";
}

ustring xml_unescape(const ustring& text) {
  const char* s = text.c_str();
  int32_t n = text.bytelength();
  if (!memchr(s, '&', static_cast<size_t>(n))) return text;
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const char* semi = static_cast<const char*>(memchr(s + i, ';', static_cast<size_t>(n - i)));
    if (!semi) {
      out += '&';
      continue;
    }
    int32_t j = static_cast<int32_t>(semi - s);
    ustring entity(s + i, j - i + 1);
    out += convert_entity(entity).c_str();
    i = j;
  }
  return ustring(out);
}
