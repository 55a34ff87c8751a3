// Numbers read from outside text: the lenient readers never fail, and the strict ones either give
// the exact value of the whole text or leave their output alone.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "text/ustring.h"

namespace {

// The decimal digits of the text without leading zeros ("0" for zeros only).
ustring canonical_digits(const ustring& s) {
  const char* p = s.c_str();
  while (*p == '0' && p[1]) ++p;
  return ustring(p);
}

}  // namespace

int fuzz_numbers(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);

  (void)text.toint(10);
  (void)text.toint(16);
  (void)text.touint(10);
  (void)text.touint(16);
  (void)text.toint64();
  (void)text.touint64(16);
  (void)text.todouble();
  (void)text.parse_u32();
  FUZZ_CHECK(text.parse_u64() == text.touint64(10));

  char image[32];
  uint16_t small = 0xBEEF;
  if (text.parse_u16(small)) {
    FUZZ_CHECK(small == 0xBEEF);
  } else {
    snprintf(image, sizeof image, "%u", static_cast<unsigned>(small));
    FUZZ_CHECK(canonical_digits(text).equals(ustring(image)));
  }
  uint32_t word = 0xDEADBEEF;
  if (text.parse_u32_checked(word)) {
    FUZZ_CHECK(word == 0xDEADBEEF);
  } else {
    snprintf(image, sizeof image, "%u", word);
    FUZZ_CHECK(canonical_digits(text).equals(ustring(image)));
    FUZZ_CHECK(text.parse_u32() == word);
  }
  return 0;
}
