// UTF-8 from outside: validation, classification, stepping and decoding, and the conversion to
// UTF-16 and back, which gives the same bytes for valid text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/uwstring.h"

namespace {

// Surrogates written as three bytes are accepted as valid UTF-8 but are joined into one 4-byte
// character on the way back, so such text converts faithfully without round-tripping bytewise.
bool has_encoded_surrogate(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  return false;
}

}  // namespace

int fuzz_utf8(const uint8_t* data, size_t size) {
  fuzz_setup();
  // The text as a NUL-terminated string: every routine below reads to the terminator.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  const char* p = text.c_str();
  const int64_t n = static_cast<int64_t>(text.size());

  const bool valid = utfhelp::is_valid_utf8(p, n);
  const uint32_t flags = utfhelp::check_flags(p, n);
  FUZZ_CHECK(flags ==
             (utfhelp::has_8bit(p, n) ? (valid ? utfhelp::flags_utf8 : utfhelp::flags_not_utf8) : utfhelp::flags_7bit));

  // Stepping forward reaches the terminator in at most n steps, never past it; stepping back
  // from there returns to the start.
  const char* q = p;
  int64_t steps = 0;
  while (*q) {
    const char* next = utfhelp::next_char(q);
    FUZZ_CHECK(next > q && next <= p + n);
    bool error = false;
    (void)utfhelp::decode_char(q, &error);
    q = next;
    ++steps;
  }
  FUZZ_CHECK(q == p + n && steps <= n);
  for (const char* r = q; r != p;) {
    const char* prev = utfhelp::prev_char(p, r);
    FUZZ_CHECK(prev < r && prev >= p);
    r = prev;
  }

  // The counting walk and the converting walk agree.
  bool bad = false;
  const int64_t units = utfhelp::utf16_length_of_utf8(p, &bad);
  FUZZ_CHECK(units >= 0 && units <= 2 * n);
  std::vector<char16_t> wide(static_cast<size_t>(units) + 1, 0);
  bool error = false;
  const int64_t got = utfhelp::utf8_to_utf16(p, wide.data(), units + 1, &error);
  if (!bad) FUZZ_CHECK(got == units && !error);
  // The converter refuses exactly the text that is not valid UTF-8, which then goes to the strict
  // system converter.
  FUZZ_CHECK(bad == !valid);

  if (valid && !has_encoded_surrogate(text)) {
    const int64_t bytes = utfhelp::utf8_length_of_utf16(wide.data());
    FUZZ_CHECK(bytes == n);
    std::string back(static_cast<size_t>(n) + 1, '\0');
    FUZZ_CHECK(utfhelp::utf16_to_utf8(wide.data(), back.data(), n + 1) == n);
    FUZZ_CHECK(memcmp(back.data(), p, static_cast<size_t>(n)) == 0);
  }

  // The string classes over the same text.
  ustring s(text);
  FUZZ_CHECK(s.is_utf8_compatible() == (flags != utfhelp::flags_not_utf8));
  int64_t chars = 0;
  for (auto it = s.begin_chars(), end = s.end_chars(); it != end && chars <= n; ++it) ++chars;
  FUZZ_CHECK(chars == s.charlength());
  uwstring w(s);
  if (valid && !has_encoded_surrogate(text) && n > 0) {
    ustring round(65001, w.c_str());
    FUZZ_CHECK(round.bytelength() == n && memcmp(round.c_str(), p, static_cast<size_t>(n)) == 0);
  }
  for (uint64_t cut : {uint64_t{1}, uint64_t{3}, uint64_t{7}}) {
    ustring prefix = s.truncate_utf8(cut);
    FUZZ_CHECK(static_cast<uint64_t>(prefix.bytelength()) <= cut);
  }
  return 0;
}
