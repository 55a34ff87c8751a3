// Case mapping and character classes of single UTF-16 code units, the same on every thread and in
// every locale the process may set: ASCII and Latin-1 by fixed rules, the rest of the plane by the
// Unicode tables of the C.UTF-8 locale. Surrogate units map to themselves and belong to no class.
#pragma once

#include <cstdint>

namespace widechar {

char16_t lower(char16_t u);
char16_t upper(char16_t u);
bool isprint(char16_t u);
bool isalpha(char16_t u);
bool isdigit(char16_t u);
bool isxdigit(char16_t u);
// Case-insensitive comparison of two NUL-terminated texts by lower-case units, as unsigned values:
// negative, 0 or positive.
int compare_nocase(const char16_t* a, const char16_t* b);

}  // namespace widechar

// The byte-wise (C locale) rules used for text that is not handled per character: only ASCII
// letters have case, bytes of 0x80 and above belong to no class.
namespace bytechar {

inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
inline bool isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isalpha(unsigned char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
inline bool isxdigit(unsigned char c) { return isdigit(c) || ((c | 32) >= 'a' && (c | 32) <= 'f'); }
inline bool isprint(unsigned char c) { return c >= 0x20 && c < 0x7F; }
inline bool isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// lower() on the 8 bytes of a word at once.
inline uint64_t lower_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const uint64_t low7 = w & ~high;  // each byte's low 7 bits: the sums below never carry
  const uint64_t from_a = low7 + (0x80 - 'A') * ones;
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;
  const uint64_t capital = from_a & ~past_z & ~w & high;  // 'A'..'Z' and below 0x80
  return w | (capital >> 2);                              // 0x80 >> 2 is the case bit 0x20
}

}  // namespace bytechar
