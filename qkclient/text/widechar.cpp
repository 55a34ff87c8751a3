/*
 * Maps and classifies one UTF-16 unit at a time, in tiers: ASCII goes to the bytechar rules,
 * Latin-1 is mostly settled by ranges, surrogates are turned away, and what remains asks the C
 * library through one shared locale object.
 */
#include "text/widechar.h"

#include <locale.h>
#include <wctype.h>

namespace widechar {
namespace {

// The Unicode tables, made once; null when the C library has no UTF-8 locale, in which case only
// ASCII and Latin-1 have case and classes.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// A result that does not fit in one unit, WEOF included, leaves the unit unchanged.
char16_t narrow_result(wint_t mapped, char16_t u) { return mapped <= 0xFFFF ? static_cast<char16_t>(mapped) : u; }

}  // namespace

char16_t lower(char16_t u) {
  if (u < 0x80) return bytechar::lower(static_cast<unsigned char>(u));
  // 0xD7, the multiplication sign, sits among the capitals but has no case; 0xC9 becomes 0xE9.
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return u + 0x20;
  if (u <= 0xFF || surrogate(u)) return u;
  locale_t loc = unicode_locale();
  return loc ? narrow_result(towlower_l(u, loc), u) : u;
}

char16_t upper(char16_t u) {
  if (u < 0x80) return bytechar::upper(static_cast<unsigned char>(u));
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;
  // Latin-1 does not end here as it does in lower(): 0xB5 and 0xFF have their capitals outside
  // Latin-1, so they go to the tables.
  if (surrogate(u)) return u;
  locale_t loc = unicode_locale();
  if (loc) return narrow_result(towupper_l(u, loc), u);
  return u;
}

bool isprint(char16_t u) {
  if (u < 0x80) return bytechar::isprint(static_cast<unsigned char>(u));
  if (u < 0xA0) return false;
  if (u <= 0xFF) return true;
  if (surrogate(u)) return false;
  locale_t loc = unicode_locale();
  return loc ? iswprint_l(u, loc) != 0 : true;
}

bool isalpha(char16_t u) {
  if (u < 0x80) return bytechar::isalpha(static_cast<unsigned char>(u));
  if (u <= 0xFF) return (u >= 0xC0 && u != 0xD7 && u != 0xF7) || u == 0xAA || u == 0xB5 || u == 0xBA;
  if (surrogate(u)) return false;
  locale_t loc = unicode_locale();
  return loc && iswalpha_l(u, loc) != 0;
}

bool isdigit(char16_t u) { return u >= '0' && u <= '9'; }

bool isxdigit(char16_t u) { return u < 0x80 && bytechar::isxdigit(static_cast<unsigned char>(u)); }

int compare_nocase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    // A shorter text ends the loop by its 0 differing from the other's unit.
    int ca = lower(*a), cb = lower(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

}  // namespace widechar
