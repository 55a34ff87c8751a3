// UTF-16 from outside, as the wide forms of names and messages arrive: to UTF-8 and back gives
// the same units for valid text (surrogates in pairs).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/uwstring.h"

namespace {

bool pairs_well_formed(const std::vector<char16_t>& u) {
  for (size_t i = 0; i + 1 < u.size(); ++i) {
    if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
      if (!(u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF)) return false;
      ++i;
    } else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

int fuzz_utf16(const uint8_t* data, size_t size) {
  fuzz_setup();
  // Little-endian units up to the first 0 unit, then the terminator.
  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  units.push_back(0);
  const int64_t n = static_cast<int64_t>(units.size()) - 1;

  const int64_t bytes = utfhelp::utf8_length_of_utf16(units.data());
  FUZZ_CHECK(bytes >= n && bytes <= 3 * n);
  std::string narrow(static_cast<size_t>(bytes) + 1, '\0');
  FUZZ_CHECK(utfhelp::utf16_to_utf8(units.data(), narrow.data(), bytes + 1) == bytes);
  // A short buffer is never written past its end.
  if (bytes > 1) {
    std::vector<char> small(static_cast<size_t>(bytes / 2));
    FUZZ_CHECK(utfhelp::utf16_to_utf8(units.data(), small.data(), static_cast<int64_t>(small.size())) == bytes);
  }

  ustring s(65001, units.data());
  FUZZ_CHECK(s.bytelength() == bytes);

  if (pairs_well_formed(units)) {
    FUZZ_CHECK(utfhelp::is_valid_utf8(narrow.data(), bytes));
    bool bad = false;
    FUZZ_CHECK(utfhelp::utf16_length_of_utf8(narrow.c_str(), &bad) == n && !bad);
    std::vector<char16_t> back(static_cast<size_t>(n) + 1, 0);
    FUZZ_CHECK(utfhelp::utf8_to_utf16(narrow.c_str(), back.data(), n + 1, nullptr) == n);
    FUZZ_CHECK(memcmp(back.data(), units.data(), static_cast<size_t>(n) * 2) == 0);
    uwstring w(s);
    FUZZ_CHECK(w.length() == n);
    if (n > 0) FUZZ_CHECK(memcmp(w.c_str(), units.data(), static_cast<size_t>(n) * 2) == 0);
  }
  return 0;
}
