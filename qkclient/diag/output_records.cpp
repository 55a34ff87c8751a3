// The user log's XML records: a message's definition the first time its number is written, and
// each occurrence with the values of its arguments, read from the arguments by the conversions of
// the message's format. Runs under the log file's lock.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "diag/debug.h"
#include "diag/logclock.h"
#include "diag/output.h"
#include "diag/output_object.h"
#include "text/secretmask.h"

namespace {

bool is_flag(char c) { return c && strchr("-+0123456789# '", c) != nullptr; }

}  // namespace

void output::object::announce(int32_t number, const std::string& text, std::vector<output_xmlp>& records) {
  if (announced_.contains(static_cast<uint32_t>(number))) return;
  records.emplace_back(new output_xml(output_xml::mtype::msg, number, ustring(mask_secrets(text))));
  if (number != 0) announced_.insert_key(static_cast<uint32_t>(number));
}

void output::object::add_message_args(const std::string& text, int32_t number, va_list args, output_xml* occurrence,
                                      std::vector<output_xmlp>& records) {
  using mattr = output_xml::mattr;
  announce(number, text, records);
  const char* p = text.c_str();
  while ((p = strchr(p, '%')) != nullptr) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    if (!*p) break;
    // A "*" width or precision takes an argument of its own, so later conversions stay in step.
    while (is_flag(*p) || *p == '*') {
      if (*p == '*') (void)va_arg(args, int);
      ++p;
    }
    int64_t precision = 0;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      }
      for (int digits = 0; isdigit(static_cast<unsigned char>(*p)); ++p)
        if (digits++ < 9) precision = precision * 10 + (*p - '0');
    }
    int longs = 0;
    bool wide = false;  // 64-bit on this platform: I64, ll, l, z, j, t
    bool long_double = false;
    for (;;) {
      if (strncmp(p, "I64", 3) == 0) {
        wide = true;
        p += 3;
      } else if (*p && strchr("lLzthj", *p)) {
        if (*p == 'l') ++longs;
        if (*p == 'L') long_double = true;
        if (*p == 'l' || *p == 'z' || *p == 'j' || *p == 't') wide = true;
        ++p;
      } else {
        break;
      }
    }
    char conversion = *p;
    if (!conversion) break;
    ++p;
    switch (conversion) {
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'F':
      case 'G':
      case 'a':
      case 'A': {
        double v = long_double ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
        if (precision != 0)
          occurrence->set_double_digits(mattr::arg, v, static_cast<int>(precision));
        else
          occurrence->set_double(mattr::arg, v);
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (wide)
          occurrence->set_int64(mattr::arg, static_cast<int64_t>(va_arg(args, long long)));
        else
          occurrence->set_int(mattr::arg, va_arg(args, int));
        break;
      case 'c':
        occurrence->set_int(mattr::arg, va_arg(args, int));
        break;
      case 'p':
        occurrence->set_ulong(mattr::arg, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        break;
      case 's': {
        const void* arg = va_arg(args, const void*);
        const char* s = longs ? "" : (arg ? static_cast<const char*>(arg) : "(null)");
        if (precision == 999) {
          const char* after = s;
          int32_t inner = debug::lookup_message_code(s, &after);
          announce(inner, after, records);
          occurrence->set_text(mattr::arg, ustring(mask_secrets(after)));
        } else if (precision == 888) {
          occurrence->set_int64(mattr::arg, logclock::ticks_of_text(s));
        } else {
          occurrence->set_text(mattr::arg, ustring(mask_secrets(s)));
        }
        break;
      }
      default:
        break;  // takes no argument
    }
  }
}

void output::object::write_records(output_xml* occurrence, const std::vector<output_xmlp>& records) {
  std::string block;
  for (const output_xmlp& r : records) block += r->image().to_std();
  if (occurrence) block += occurrence->image().to_std();
  put(block);
}
