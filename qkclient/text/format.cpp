// The formatting front-end: the system's printf dialect is translated to the C library's before
// vsnprintf; directives the C library cannot take (UTF-16 text and characters) are rendered one by
// one. Every attempt over the arguments works on its own va_copy.
#include "text/format.h"

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "text/utfhelp.h"
#include "text/widechar.h"

namespace {

constexpr int32_t kFirstSize = 8192;
constexpr int32_t kMaxText = FORMAT_CAP - 1;  // bytes a text may have before it is cut
constexpr const char* kCapMessage = "Maximum buffer size exceeded in ustring::sprintfva()";

enum length_kind { LEN_NONE, LEN_HH, LEN_H, LEN_LL, LEN_LONGDOUBLE, LEN_SIZE, LEN_MAX, LEN_PTRDIFF };

// One directive: what it says, and where it ends.
struct directive {
  unsigned flags = 0;  // the set of flag characters given, any number in any order
  bool width_star = false;
  int width = -1;
  bool prec_star = false;
  int prec = -1;
  length_kind len = LEN_NONE;
  bool mark_h = false;     // "h": narrow text or character
  bool mark_wide = false;  // "l" or "w": wide text or character
  char conv = 0;
  const char* end = nullptr;
};

constexpr char kFlagChars[] = "-+ #0'";
constexpr unsigned kFlagLeft = 1;  // '-'

// The bit of a flag character, 0 for any other character.
unsigned flag_bit(char c) {
  const char* f = c ? strchr(kFlagChars, c) : nullptr;
  return f ? 1u << (f - kFlagChars) : 0;
}

// The flags of a set, each once (repeating a flag or changing their order changes nothing).
char* append_flags(char* o, unsigned flags) {
  for (int i = 0; kFlagChars[i]; ++i)
    if (flags & (1u << i)) *o++ = kFlagChars[i];
  return o;
}

// Parses the directive after a '%'; false when it does not end in a conversion character.
bool parse_directive(const char* p, directive& d) {
  while (unsigned bit = flag_bit(*p)) {
    d.flags |= bit;
    ++p;
  }
  if (*p == '*') {
    d.width_star = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    d.width = 0;
    while (*p >= '0' && *p <= '9') d.width = d.width * 10 + (*p++ - '0');
  }
  if (*p == '.') {
    ++p;
    d.prec = 0;
    if (*p == '*') {
      d.prec_star = true;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') d.prec = d.prec * 10 + (*p++ - '0');
    }
  }
  for (;;) {
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      d.len = LEN_LL;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      d.len = LEN_NONE;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      d.len = LEN_LL;
      p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
      d.len = LEN_HH;
      p += 2;
    } else if (*p == 'h') {
      d.len = LEN_H;
      d.mark_h = true;
      ++p;
    } else if (*p == 'l' || *p == 'w') {
      // A long is 32 bits in this dialect: "l" on an integer changes nothing.
      d.mark_wide = true;
      ++p;
    } else if (*p == 'I' || *p == 'Z' || *p == 'z') {
      d.len = LEN_SIZE;
      ++p;
    } else if (*p == 'L') {
      d.len = LEN_LONGDOUBLE;
      ++p;
    } else if (*p == 'j') {
      d.len = LEN_MAX;
      ++p;
    } else if (*p == 't') {
      d.len = LEN_PTRDIFF;
      ++p;
    } else {
      break;
    }
  }
  if (!*p || !strchr("diouxXeEfFgGaAcCsSpn", *p)) return false;
  d.conv = *p;
  d.end = p + 1;
  return true;
}

bool is_integer(char c) { return strchr("diouxX", c) != nullptr; }
bool is_floating(char c) { return strchr("eEfFgGaA", c) != nullptr; }

// Whether a text or character directive takes UTF-16 under the format's default width.
bool takes_wide(const directive& d, bool wide_default) {
  bool upper = d.conv == 'S' || d.conv == 'C';
  if (d.mark_h) return false;
  if (d.mark_wide) return true;
  return wide_default != upper;
}

const char* length_text(const directive& d) {
  if (is_integer(d.conv)) {
    switch (d.len) {
      case LEN_HH:
        return "hh";
      case LEN_H:
        return "h";
      case LEN_LL:
        return "ll";
      case LEN_SIZE:
        return "z";
      case LEN_MAX:
        return "j";
      case LEN_PTRDIFF:
        return "t";
      default:
        return "";
    }
  }
  if (is_floating(d.conv) && d.len == LEN_LONGDOUBLE) return "L";
  return "";
}

// The C library's form of one directive; width and precision are numbers here when given.
std::string standard_directive(const directive& d, int width, int prec, bool as_text) {
  char flags[sizeof kFlagChars];
  std::string s = "%";
  s.append(flags, static_cast<size_t>(append_flags(flags, d.flags) - flags));
  if (width >= 0) s += std::to_string(width);
  if (prec >= 0) {
    s += '.';
    s += std::to_string(prec);
  }
  if (as_text) return s + "s";
  s += length_text(d);
  s += d.conv == 'C' ? 'c' : d.conv == 'S' ? 's' : d.conv;
  return s;
}

// Translates the dialect into buf (never longer than the source). False when some directive
// needs rendering by hand.
bool translate(const char* fmt, char* buf) {
  char* o = buf;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      *o++ = *p++;
      continue;
    }
    if (p[1] == '%') {
      *o++ = '%';
      *o++ = '%';
      p += 2;
      continue;
    }
    directive d;
    if (!parse_directive(p + 1, d)) return false;
    if (d.conv == 'n' || d.conv == 'S' || d.conv == 'C' || ((d.conv == 's' || d.conv == 'c') && takes_wide(d, false)))
      return false;
    *o++ = '%';
    o = append_flags(o, d.flags);
    // Width and precision are copied as written ("*" stays a star).
    const char* q = p + 1;
    while (flag_bit(*q)) ++q;
    while (*q == '*' || (*q >= '0' && *q <= '9')) *o++ = *q++;
    if (*q == '.') {
      *o++ = *q++;
      while (*q == '*' || (*q >= '0' && *q <= '9')) *o++ = *q++;
    }
    for (const char* l = length_text(d); *l; ++l) *o++ = *l;
    *o++ = d.conv;
    p = d.end;
  }
  *o = 0;
  return true;
}

void append_utf16(std::string& out, const char16_t* w, int prec) {
  std::u16string cut;
  if (prec >= 0) {
    for (int i = 0; i < prec && w[i]; ++i) cut.push_back(w[i]);
    w = cut.c_str();
  }
  int64_t n = utfhelp::utf8_length_of_utf16(w);
  if (n <= 0) return;
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  utfhelp::utf16_to_utf8(w, out.data() + at, n);
}

template <class T>
void append_one(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (n < static_cast<int>(sizeof small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  snprintf(out.data() + at, static_cast<size_t>(n) + 1, spec.c_str(), value);
  out.resize(at + static_cast<size_t>(n));
}

// Renders the format directive by directive; args is the caller's own copy.
void render(std::string& out, const char* fmt, va_list args, bool wide_default) {
  const char* p = fmt;
  while (*p) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<size_t>(pct - p));
    if (pct[1] == '%') {
      out += '%';
      p = pct + 2;
      continue;
    }
    directive d;
    if (!parse_directive(pct + 1, d)) {
      // Not a directive: the text stays as written.
      out += '%';
      p = pct + 1;
      continue;
    }
    p = d.end;
    int width = d.width;
    if (d.width_star) {
      width = va_arg(args, int);
      if (width < 0) {  // a negative star width means left-justified
        d.flags |= kFlagLeft;
        width = width == INT_MIN ? INT_MAX : -width;
      }
    }
    int prec = d.prec_star ? va_arg(args, int) : d.prec;
    if (prec < 0) prec = -1;  // a negative star precision means none
    char c = d.conv;
    if (c == 'n') {
      (void)va_arg(args, void*);  // never written: counts are not handed out
    } else if (c == 's' || c == 'S') {
      if (takes_wide(d, wide_default)) {
        const char16_t* w = va_arg(args, const char16_t*);
        std::string text;
        append_utf16(text, w ? w : u"(null)", prec);
        append_one(out, standard_directive(d, width, -1, true), text.c_str());
      } else {
        const char* s = va_arg(args, const char*);
        append_one(out, standard_directive(d, width, prec, true), s ? s : "(null)");
      }
    } else if (c == 'c' || c == 'C') {
      int ch = va_arg(args, int);
      if (takes_wide(d, wide_default)) {
        char16_t w[2] = {static_cast<char16_t>(ch), 0};
        std::string text;
        append_utf16(text, w, -1);
        append_one(out, standard_directive(d, width, -1, true), text.c_str());
      } else {
        std::string spec = standard_directive(d, width, -1, false);
        append_one(out, spec, ch);
      }
    } else if (c == 'p') {
      append_one(out, standard_directive(d, width, prec, false), va_arg(args, void*));
    } else if (is_floating(c)) {
      std::string spec = standard_directive(d, width, prec, false);
      if (d.len == LEN_LONGDOUBLE)
        append_one(out, spec, va_arg(args, long double));
      else
        append_one(out, spec, va_arg(args, double));
    } else {
      std::string spec = standard_directive(d, width, prec, false);
      bool is_signed = c == 'd' || c == 'i';
      switch (d.len) {
        case LEN_LL:
          if (is_signed)
            append_one(out, spec, va_arg(args, long long));
          else
            append_one(out, spec, va_arg(args, unsigned long long));
          break;
        case LEN_SIZE:
          if (is_signed)
            append_one(out, spec, va_arg(args, ssize_t));
          else
            append_one(out, spec, va_arg(args, size_t));
          break;
        case LEN_MAX:
          if (is_signed)
            append_one(out, spec, va_arg(args, intmax_t));
          else
            append_one(out, spec, va_arg(args, uintmax_t));
          break;
        case LEN_PTRDIFF:
          append_one(out, spec, va_arg(args, ptrdiff_t));
          break;
        default:
          if (is_signed)
            append_one(out, spec, va_arg(args, int));
          else
            append_one(out, spec, va_arg(args, unsigned int));
      }
    }
  }
}

enum class cap_rule { cut_warn, cut_error, refuse };

// The result from a whole rendered text, under the cap.
bool finish(ustring& result, const std::string& text, cap_rule rule) {
  size_t n = text.size();
  if (n > static_cast<size_t>(kMaxText)) {
    if (rule == cap_rule::refuse) {
      debug::error("Formatted text of %zu bytes is longer than the limit of %d bytes; not used.", n, kMaxText);
      result = ustring();
      return false;
    }
    if (rule == cap_rule::cut_warn)
      debug::warn("%s", kCapMessage);
    else
      debug::error("%s", kCapMessage);
    n = kMaxText;
  }
  result = ustring();
  if (n == 0) return true;
  char* d = result.getbuffer(static_cast<int32_t>(n));
  if (d) memcpy(d, text.data(), n);
  return true;
}

enum class syntax { dialect, standard };

// Narrow formatting under one cap rule. A standard format goes to the C library as it is: its
// "%lu" is the 64-bit long the compiler checked, not the dialect's 32-bit value.
bool format_narrow(ustring& result, const char* fmt, va_list args, cap_rule rule, syntax kind = syntax::dialect) {
  result = ustring();
  if (!fmt) return true;
  size_t flen = strlen(fmt);
  char small_fmt[512];
  std::vector<char> big_fmt;
  char* tfmt = small_fmt;
  if (flen >= sizeof small_fmt) {
    big_fmt.resize(flen + 1);
    tfmt = big_fmt.data();
  }
  if (kind == syntax::standard) {
    memcpy(tfmt, fmt, flen + 1);
  } else if (!translate(fmt, tfmt)) {
    std::string text;
    va_list copy;
    va_copy(copy, args);
    render(text, fmt, copy, false);
    va_end(copy);
    return finish(result, text, rule);
  }
  // First attempt into a buffer of the first size; C99 vsnprintf tells the whole size, so a second
  // attempt formats straight into a body of the exact length, or of the cap.
  char first[kFirstSize];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(first, sizeof first, tfmt, copy);
  va_end(copy);
  if (n < 0) {
    // The C library could not format the text at all (an encoding error, or a size beyond int).
    if (rule == cap_rule::refuse) {
      debug::error("Formatting failed for the format '%s'; the text is not used.", fmt);
      return false;
    }
    debug::warn("%s", kCapMessage);
    first[sizeof first - 1] = 0;
    result = ustring(first);
    return true;
  }
  if (n < kFirstSize) {
    if (n > 0) memcpy(result.getbuffer(n), first, static_cast<size_t>(n));
    return true;
  }
  bool cut = n > kMaxText;
  if (cut) {
    if (rule == cap_rule::refuse) {
      debug::error("Formatted text of %d bytes is longer than the limit of %d bytes; not used.", n, kMaxText);
      return false;
    }
    debug::warn("%s", kCapMessage);
  }
  int32_t len = cut ? kMaxText : n;
  char* d = result.getbuffer(len);
  if (!d) return false;
  va_copy(copy, args);
  vsnprintf(d, static_cast<size_t>(len) + 1, tfmt, copy);
  va_end(copy);
  return true;
}

}  // namespace

ustring ustring::sprintfva(const char* fmt, va_list args) {
  ustring result;
  format_narrow(result, fmt, args, cap_rule::cut_warn);
  return result;
}

ustring ustring::sprintfva_wide(const char16_t* fmt, va_list args) {
  ustring result;
  if (!fmt) return result;
  int64_t flen = utfhelp::utf8_length_of_utf16(fmt);
  std::string narrow_fmt(static_cast<size_t>(flen), '\0');
  if (flen > 0) utfhelp::utf16_to_utf8(fmt, narrow_fmt.data(), flen);
  std::string text;
  va_list copy;
  va_copy(copy, args);
  render(text, narrow_fmt.c_str(), copy, true);
  va_end(copy);
  // The wide formatter's capacity is half the cap in 16-bit units: cut at a whole character.
  constexpr int64_t kMaxUnits = FORMAT_CAP / 2 - 1;
  int64_t units = 0;
  size_t at = 0;
  while (at < text.size()) {
    int n = utfhelp::char_bytes(text.c_str() + at);
    int u = n >= 4 ? 2 : 1;
    if (units + u > kMaxUnits) {
      debug::error("%s", kCapMessage);
      text.resize(at);
      break;
    }
    units += u;
    at += static_cast<size_t>(n);
  }
  finish(result, text, cap_rule::cut_error);
  return result;
}

ustring format_string(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ustring s = ustring::sprintfva(fmt, args);
  va_end(args);
  return s;
}

ustring format_string_wide(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ustring s = ustring::sprintfva_wide(fmt, args);
  va_end(args);
  return s;
}

bool vformat_string_checked(ustring& out, const char* fmt, va_list args) {
  return format_narrow(out, fmt, args, cap_rule::refuse);
}

bool format_string_checked(ustring& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool ok = vformat_string_checked(out, fmt, args);
  va_end(args);
  return ok;
}

ustring format_string_std(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ustring s;
  format_narrow(s, fmt, args, cap_rule::cut_warn, syntax::standard);
  va_end(args);
  return s;
}

// ---- Numbers as text

namespace {

ustring small_text(const char* fmt, ...) QK_PRINTF(1, 2);
ustring small_text(const char* fmt, ...) {
  char buf[400];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return ustring();
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  ustring s;
  if (n > 0) memcpy(s.getbuffer(n), buf, static_cast<size_t>(n));
  return s;
}

bool base_ok(int base) {
  bool ok = base == 10 || base == 16;
  debug::assertfailed(ok, "false", "ustring", __LINE__);
  return ok;
}

}  // namespace

ustring uint64_to_ustring(uint64_t value, int base) {
  if (!base_ok(base)) return "0";
  return small_text(base == 10 ? "%llu" : "%llx", static_cast<unsigned long long>(value));
}

ustring int64_to_ustring(int64_t value, int base) {
  if (!base_ok(base)) return "0";
  if (base == 16) return small_text("%llx", static_cast<unsigned long long>(value));
  return small_text("%lld", static_cast<long long>(value));
}

ustring ulong_to_ustring(uint32_t value) { return small_text("%u", value); }
ustring long_to_ustring(int32_t value) { return small_text("%d", value); }
ustring uint_to_ustring(uint32_t value) { return small_text("%u", value); }
ustring int_to_ustring(int32_t value) { return small_text("%d", value); }

ustring double_to_ustring(double value, int decimals) { return small_text("%.*f", decimals, value); }

ustring hex_to_ustring(uint32_t value, int width) {
  if (width < 1) width = 1;
  if (width > 32) width = 32;
  char digits[40];
  int n = 0;
  for (uint32_t v = value; v != 0; v /= 16) digits[n++] = "0123456789ABCDEF"[v % 16];
  while (n < width) digits[n++] = '0';
  ustring s;
  char* d = s.getbuffer(n);
  for (int i = 0; i < n; ++i) d[i] = digits[n - 1 - i];
  return s;
}

ustring double_to_ustring_grouped(double value, int decimals) {
  ustring plain = double_to_ustring(value, decimals);
  if (xflag_bit(10, 0x4000)) return plain;
  const char* t = plain.c_str();
  int32_t n = plain.bytelength();
  for (int32_t k = 0; k < n; ++k)
    if (!(bytechar::isdigit(static_cast<unsigned char>(t[k])) || t[k] == '-' || t[k] == '.')) return plain;
  int32_t start = t[0] == '-' ? 1 : 0;
  const char* point = strchr(t, '.');
  int32_t intend = point ? static_cast<int32_t>(point - t) : n;
  int32_t digits = intend - start;
  if (digits <= 3) return plain;
  int32_t commas = (digits - 1) / 3;
  ustring out;
  char* d = out.getbuffer(n + commas);
  // From the back: the fraction, then the integer digits in groups of three.
  int32_t i = n - 1, j = n + commas - 1;
  for (; i >= intend; --i, --j) d[j] = t[i];
  for (int32_t count = 0; i >= start; --i, --j) {
    if (count == 3) {
      d[j--] = ',';
      count = 0;
    }
    d[j] = t[i];
    ++count;
  }
  if (start) d[j--] = '-', --i;
  debug::assertfailed(i == -1, "i==-1", "ustring", __LINE__);
  debug::assertfailed(j == -1, "j==-1", "ustring", __LINE__);
  return out;
}

ustring size_to_ustring(double bytes, int significant, int largest_unit) {
  static const char* const units[] = {" bytes", " KB", " MB", " GB", " TB", " PB"};
  if (largest_unit > 5) largest_unit = 5;
  int k = 0;
  while (bytes >= 1024.0 && k < largest_unit) {
    bytes /= 1024.0;
    ++k;
  }
  int decimals = significant - (bytes < 10 ? 1 : bytes < 100 ? 2 : bytes < 1000 ? 3 : 4);
  if (decimals < 0) decimals = 0;
  if (decimals > 3 * k) decimals = 3 * k;
  return double_to_ustring_grouped(bytes, decimals) + units[k];
}
