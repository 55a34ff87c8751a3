/*
 * Converts between the braced text and the four fields of a GUID, and compares GUIDs field by
 * field. Parsing checks the length first, then the punctuation, then reads each run of hex digits
 * at its fixed offset. The constructor parses into a local value, so a text that fails halfway
 * leaves the object null.
 */
#include "platform/uguid.h"

#include <cstdio>
#include <cstring>

#include "base/debug.h"

namespace {

// The braced form only: positions of the dashes and the braces are fixed, everything else is a
// hex digit. Numeric program ids, which the Windows parser also looks up, have no meaning here.
constexpr int kGuidTextLength = 38;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, out holds only the digits read so far. Callers here ask for at most 8 digits, which
// fit the 32-bit field.
bool read_hex(const char* p, int digits, uint64_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

bool parse_braced(const ustring& text, uguid& g) {
  // Must come first, since the fixed offsets below are within the text only at this length.
  if (text.bytelength() != kGuidTextLength) return false;
  const char* p = text.c_str();
  if (p[0] != '{' || p[9] != '-' || p[14] != '-' || p[19] != '-' || p[24] != '-' || p[37] != '}') return false;
  uint64_t v;
  if (!read_hex(p + 1, 8, v)) return false;
  g.data1 = static_cast<uint32_t>(v);
  if (!read_hex(p + 10, 4, v)) return false;
  g.data2 = static_cast<uint16_t>(v);
  if (!read_hex(p + 15, 4, v)) return false;
  g.data3 = static_cast<uint16_t>(v);
  // Offsets of the digit pairs; the step from 22 to 25 skips the dash at 24.
  static const int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!read_hex(p + kByteAt[i], 2, v)) return false;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

uguid::uguid(const ustring& text) {
  uguid parsed;
  if (parse_braced(text, parsed)) {
    *this = parsed;
    return;
  }
  debug::printf("uguid::uguid ERROR: The string '%s' is not formatted as a GUID!", text.c_str());
}

bool uguid::less(const uguid& other) const {
  if (data1 != other.data1) return data1 < other.data1;
  if (data2 != other.data2) return data2 < other.data2;
  if (data3 != other.data3) return data3 < other.data3;
  for (int i = 0; i < 8; ++i)
    if (data4[i] != other.data4[i]) return data4[i] < other.data4[i];
  return false;
}

bool uguid::isnull() const {
  static const uguid kNull;
  // Comparing raw memory works because the fields fill all 16 bytes, leaving no padding.
  return memcmp(this, &kNull, sizeof kNull) == 0;
}

ustring uguid::image() const {
  // 38 characters plus the terminating zero.
  char buf[kGuidTextLength + 1];
  snprintf(buf, sizeof buf, "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", data1, data2, data3, data4[0],
           data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return ustring(buf);
}
