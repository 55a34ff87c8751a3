// The user log's XML records: a message's definition the first time its number is written, and
// each occurrence with the values of its arguments, read from the arguments by the conversions of
// the message's format. Secrets are found in the composed message, as the text line shows it, and
// every argument that lies in one is masked. Runs under the log file's lock.
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "diag/debug.h"
#include "diag/logclock.h"
#include "diag/output.h"
#include "diag/output_object.h"
#include "text/secretmask.h"

namespace {

bool is_flag(char c) { return c && strchr("-+0123456789# '", c) != nullptr; }

// One conversion of a format: the argument it takes, as the record stores it, and where its text
// lies in the composed message.
struct conversion {
  enum class kind { none, real, integer, wide_integer, character, pointer, text };
  kind what = kind::none;
  double real = 0;
  int64_t integer = 0;
  std::string text;  // the argument's text (narrow texts whole; wide ones as printed)
  int64_t precision = 0;
  size_t begin = 0;  // its printed text in the composed message
  size_t end = 0;
};

// One conversion printed as the line's expansion prints it.
std::string print_one(const char* spec, ...) {
  va_list args;
  va_start(args, spec);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = vsnprintf(small, sizeof small, spec, copy);
  va_end(copy);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), spec, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Reads the arguments of every conversion of the format, in order, taking each as the printf
// family does, and composes the message text they make.
std::vector<conversion> read_conversions(const char* format, va_list args, std::string& composed) {
  std::vector<conversion> out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      composed += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      composed += '%';
      ++p;
      continue;
    }
    if (!*p) break;
    // The conversion printed alone: flags, width and precision with "*" replaced by its value.
    std::string spec = "%";
    while (is_flag(*p) || *p == '*') {
      if (*p == '*')
        spec += std::to_string(va_arg(args, int));
      else
        spec += *p;
      ++p;
    }
    conversion c;
    if (*p == '.') {
      ++p;
      std::string digits;
      if (*p == '*') {
        c.precision = va_arg(args, int);
        digits = std::to_string(c.precision);
        ++p;
      }
      for (int count = 0; isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (count++ < 9) c.precision = c.precision * 10 + (*p - '0');
        digits += *p;
      }
      // The record markers "%.999s" and "%.888s" print as "%s".
      if (c.precision != 999 && c.precision != 888) spec += "." + digits;
    }
    int longs = 0;
    bool wide = false;  // 64-bit on this platform: I64, ll, l, z, j, t
    bool long_double = false;
    std::string shorts;
    for (;;) {
      if (strncmp(p, "I64", 3) == 0) {
        wide = true;
        p += 3;
      } else if (*p && strchr("lLzthjq", *p)) {
        if (*p == 'l') ++longs;
        if (*p == 'L') long_double = true;
        if (*p == 'h') shorts += 'h';
        if (*p == 'l' || *p == 'z' || *p == 'j' || *p == 't' || *p == 'q') wide = true;
        ++p;
      } else {
        break;
      }
    }
    char letter = *p;
    if (!letter) break;
    ++p;
    c.begin = composed.size();
    switch (letter) {
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'F':
      case 'G':
      case 'a':
      case 'A':
        c.what = conversion::kind::real;
        if (long_double) {
          long double v = va_arg(args, long double);
          c.real = static_cast<double>(v);
          composed += print_one((spec + "L" + letter).c_str(), v);
        } else {
          c.real = va_arg(args, double);
          composed += print_one((spec + letter).c_str(), c.real);
        }
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (wide) {
          c.what = conversion::kind::wide_integer;
          long long v = va_arg(args, long long);
          c.integer = v;
          composed += print_one((spec + "ll" + letter).c_str(), v);
        } else {
          c.what = conversion::kind::integer;
          int v = va_arg(args, int);
          c.integer = v;
          composed += print_one((spec + shorts + letter).c_str(), v);
        }
        break;
      case 'c':
      case 'C':
        c.what = conversion::kind::character;
        if (letter == 'C' || longs) {
          wint_t v = va_arg(args, wint_t);
          c.integer = static_cast<int64_t>(v);
          composed += print_one((spec + "lc").c_str(), v);
        } else {
          int v = va_arg(args, int);
          c.integer = v;
          composed += print_one((spec + "c").c_str(), v);
        }
        break;
      case 'p': {
        c.what = conversion::kind::pointer;
        void* v = va_arg(args, void*);
        c.integer = static_cast<int64_t>(reinterpret_cast<uintptr_t>(v));
        composed += print_one((spec + "p").c_str(), v);
        break;
      }
      case 's':
      case 'S':
        c.what = conversion::kind::text;
        if (letter == 'S' || longs) {
          const wchar_t* v = va_arg(args, const wchar_t*);
          c.text = print_one((spec + "ls").c_str(), v ? v : L"(null)");
          composed += c.text;
        } else {
          const char* v = va_arg(args, const char*);
          c.text = v ? v : "(null)";
          composed += print_one((spec + "s").c_str(), c.text.c_str());
        }
        break;
      case 'n':
        (void)va_arg(args, void*);  // a count is never written through a logged argument
        break;
      default:
        composed.append(start, p);  // takes no argument
        break;
    }
    c.end = composed.size();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void output::object::announce(int32_t number, const std::string& text, std::vector<output_xmlp>& records) {
  if (announced_.contains(static_cast<uint32_t>(number))) return;
  records.emplace_back(new output_xml(output_xml::mtype::msg, number, ustring(mask_secrets(text))));
  if (number != 0) announced_.insert_key(static_cast<uint32_t>(number));
}

void output::object::add_message_args(const std::string& text, int32_t number, va_list args, output_xml* occurrence,
                                      std::vector<output_xmlp>& records) {
  using mattr = output_xml::mattr;
  using kind = conversion::kind;
  announce(number, text, records);
  std::string composed;
  std::vector<conversion> conversions = read_conversions(text.c_str(), args, composed);
  const std::vector<std::pair<size_t, size_t>> secrets = secret_spans(composed);
  for (const conversion& c : conversions) {
    if (c.what == kind::none) continue;
    bool secret = false;
    for (const auto& [b, e] : secrets) secret = secret || (b < c.end && e > c.begin);
    if (c.what == kind::text && c.precision == 999) {
      const char* after = c.text.c_str();
      int32_t inner = debug::lookup_message_code(c.text.c_str(), &after);
      announce(inner, after, records);
      size_t skip = static_cast<size_t>(after - c.text.c_str());
      occurrence->set_text(mattr::arg, ustring(secret ? mask_piece(composed, secrets, c.begin + skip, c.end) : after));
      continue;
    }
    if (secret) {
      occurrence->set_text(mattr::arg, ustring(mask_piece(composed, secrets, c.begin, c.end)));
      continue;
    }
    switch (c.what) {
      case kind::real:
        if (c.precision != 0)
          occurrence->set_double_digits(mattr::arg, c.real, static_cast<int>(c.precision));
        else
          occurrence->set_double(mattr::arg, c.real);
        break;
      case kind::wide_integer:
        occurrence->set_int64(mattr::arg, c.integer);
        break;
      case kind::integer:
      case kind::character:
        occurrence->set_int(mattr::arg, static_cast<int32_t>(c.integer));
        break;
      case kind::pointer:
        occurrence->set_ulong(mattr::arg, static_cast<uint32_t>(c.integer));
        break;
      case kind::text:
        if (c.precision == 888)
          occurrence->set_int64(mattr::arg, logclock::ticks_of_text(c.text.c_str()));
        else
          occurrence->set_text(mattr::arg, ustring(c.text));
        break;
      case kind::none:
        break;
    }
  }
}

void output::object::write_records(output_xml* occurrence, const std::vector<output_xmlp>& records) {
  std::string block;
  for (const output_xmlp& r : records) block += r->image().to_std();
  if (occurrence) block += occurrence->image().to_std();
  put(block);
}
