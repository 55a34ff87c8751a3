/*
 * Decodes, checks and encodes UTF-8 and converts it to and from UTF-16. A single decoding step
 * yields the value, the distance to advance and the error flag; both the one-character decoder and
 * the walk towards UTF-16 rest on it. Counting and converting to UTF-16 share that walk, so their
 * results agree. The other direction packs a code point's bytes into one integer and writes them
 * out lowest byte first. Converters go on counting when the buffer is full, so a result above the
 * given size tells the caller that the text was cut.
 */
#include "text/utfhelp.h"

#include <cstring>

#include "base/debug.h"

namespace utfhelp {
namespace {

// Both tables are indexed by sequence length, so entry 0 is filler.
constexpr unsigned char kMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr unsigned char kMark[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Continuation bytes count as 1, and 0xFE and 0xFF come out as 6, so a caller that must refuse
// them has to test for them itself.
constexpr int lead_length(unsigned char b) {
  return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
}

// One sequence at p: its value and how far the walk advances (never past the terminator). Only a
// well-formed sequence (encoded surrogates included) decodes; anything else gives the error
// character with the error flag, so that the text goes to the strict converter instead of being
// read as something it does not say ("\xC0\xAF" as "/", a stray continuation byte as a 7-bit one).
uint32_t decode_step(const unsigned char* p, bool* error, int* advance) {
  unsigned char lead = p[0];
  // The terminator is the one case with an advance of 0, and it leaves the error flag alone.
  if (lead == 0) {
    *advance = 0;
    return error_char;
  }
  if (lead < 0x80) {
    *advance = 1;
    return lead;
  }
  if (lead < 0xC0 || lead >= 0xFE) {  // a continuation byte without its lead, or a byte that leads nothing
    if (error) *error = true;
    *advance = 1;
    return error_char;
  }
  int n = lead_length(lead);
  // E2 82 AC runs as 0x2, then 0x82, then 0x20AC: six more bits for each continuation byte.
  uint32_t value = lead & kMask[n];
  for (int i = 1; i < n; ++i) {
    unsigned char c = p[i];
    // The terminator fails this test too, so the loop does not read beyond it. A wrong byte inside
    // the lead's length is consumed with the lead: C3 41 gives one error character, and the 41 is
    // not decoded again.
    if ((c & 0xC0) != 0x80) {
      if (error) *error = true;
      // A cut sequence stops at the terminator; otherwise the walk goes on after the lead's length.
      int k = 1;
      while (k < n && p[k] != 0) ++k;
      *advance = k;
      return error_char;
    }
    value = (value << 6) | (c & 0x3F);
  }
  *advance = n;
  // The advance is already set, so a refused form is passed as a whole: E0 80 AF counts as one
  // error character, not three.
  if (!is_valid_sequence(p, n)) {  // overlong, longer than four bytes, or above U+10FFFF
    if (error) *error = true;
    return error_char;
  }
  return value;
}

}  // namespace

int char_bytes(const char* p) { return lead_length(static_cast<unsigned char>(*p)); }

// The limits must match those in encode_packed, because utf16_to_utf8 takes the bytes from there
// and their number from here.
int codepoint_bytes(uint32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
}

// On an empty string this gives error_char without setting *error.
uint32_t decode_char(const char* p, bool* error) {
  int advance = 0;
  return decode_step(reinterpret_cast<const unsigned char*>(p), error, &advance);
}

// Steps by the lead byte without validating. A run of stray continuation bytes is passed in one
// step, whereas decode_step takes them one at a time.
const char* next_char(const char* p) {
  if (!p) return nullptr;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  if (*u == 0) return p;
  if (*u < 0x80) return p + 1;
  if (*u >= 0xC0) {
    int n = lead_length(*u);
    int k = 1;
    while (k < n && u[k] != 0) ++k;
    return p + k;
  }
  // A stray continuation byte: on to the next lead byte or the end.
  ++u;
  while (*u != 0 && *u < 0xC0) ++u;
  return reinterpret_cast<const char*>(u);
}

const char* prev_char(const char* start, const char* pos) {
  if (!pos) return nullptr;
  size_t bytelen = start ? strlen(start) : 0;
  const char* strbegin = start;
  const char* s = pos;
  bool ok = start && s >= strbegin && (bytelen == 0 || s <= (strbegin + bytelen));
  debug::assertfailed(ok, "s >= strbegin && (bytelen == 0 || s <= (strbegin + bytelen))", "utfhelp", __LINE__);
  // If the assertion returns, a position outside the text comes back unchanged.
  if (!ok) return pos;
  while (s > start) {
    --s;
    unsigned char b = static_cast<unsigned char>(*s);
    if (b < 0x80 || b >= 0xC0) return s;
  }
  return start;
}

// n must be the length the lead byte announces; a mismatch is not detected here. The cases fall
// through from the last byte to the second, whose lower limit depends on the lead.
bool is_valid_sequence(const unsigned char* p, int n) {
  if (n < 1 || n > 4) return false;
  switch (n) {
    case 4:
      if (p[3] < 0x80 || p[3] > 0xBF) return false;
      [[fallthrough]];
    case 3:
      if (p[2] < 0x80 || p[2] > 0xBF) return false;
      [[fallthrough]];
    case 2:
      if (p[1] > 0xBF) return false;
      switch (p[0]) {
        case 0xE0:
          // E0 9F BF would be 0x7FF, which fits in two bytes.
          if (p[1] < 0xA0) return false;
          break;
        case 0xF0:
          // F0 8F BF BF would be 0xFFFF, which fits in three bytes.
          if (p[1] < 0x90) return false;
          break;
        case 0xF4:
          // The upper bound keeps the value within U+10FFFF; the byte must still be a
          // continuation byte.
          if (p[1] < 0x80 || p[1] > 0x8F) return false;
          break;
        default:
          if (p[1] < 0x80) return false;
      }
      [[fallthrough]];
    default:
      break;
  }
  // C0 and C1 could encode nothing but values below 0x80, and a lead above F4 would exceed
  // U+10FFFF.
  return !(p[0] >= 0x80 && p[0] <= 0xC1) && p[0] <= 0xF4;
}

bool is_valid_utf8(const char* p, int64_t n) {
  if (!p || n <= 0) return true;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  int64_t i = 0;
  while (i < n) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    int len = lead_length(u[i]);
    // The length is compared with the bytes left before the sequence is read, as the text is
    // bounded by n and need not have a terminator. A 0 byte inside it passes as ASCII.
    if (len > n - i || len > 4 || !is_valid_sequence(u + i, len)) return false;
    i += len;
  }
  return i == n;
}

bool has_8bit(const char* p, int64_t n) {
  if (!p) return false;
  for (int64_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return true;
  return false;
}

uint32_t check_flags(const char* p, int64_t n) {
  if (!p) return flags_7bit;
  if (n < 0) n = static_cast<int64_t>(strlen(p));
  if (!has_8bit(p, n)) return flags_7bit;
  return is_valid_utf8(p, n) ? flags_utf8 : flags_not_utf8;
}

int encode_utf8(uint32_t cp, int* count, unsigned char out[4]) {
  int n;
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    // The mask keeps three bits, so a value above 0x1FFFFF would lose its upper part.
    out[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 0x07));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (count) *count = n;
  return n;
}

uint64_t encode_packed(uint32_t cp) {
  if (cp < 0x80) return cp & 0x7F;
  int n = cp < 0x800 ? 2 : cp <= 0xFFFF ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
  // For 0xE9, n is 2: the lead is 3 | 0xC0 = 0xC3, the next byte 0x80 | 0x29 = 0xA9, and the
  // result 0xA9C3.
  uint64_t v = ((cp >> (6 * (n - 1))) & kMask[n]) | kMark[n];
  for (int i = 1; i < n; ++i) {
    uint64_t group = 0x80 | ((cp >> (6 * (n - 1 - i))) & 0x3F);
    v |= group << (8 * i);
  }
  return v;
}

int64_t utf8_length_of_utf16(const char16_t* text) {
  if (!text) return 0;
  int64_t total = 0;
  for (const char16_t* p = text; *p; ++p) {
    char16_t u = *p;
    // Reading p[1] stays within the text, since *p is not the terminator. An unpaired surrogate
    // counts three bytes below, which is what utf16_to_utf8 writes for it.
    if (u >= 0xD800 && u <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      total += 4;
      ++p;
    } else {
      total += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  return total;
}

int64_t utf8_length_of_utf32(const uint32_t* text) {
  if (!text) return 0;
  int64_t total = 0;
  for (const uint32_t* p = text; *p; ++p) {
    uint32_t v = *p;
    total += v < 0x80 ? 1 : v < 0x800 ? 2 : v <= 0xFFFF ? 3 : v <= 0x1FFFFF ? 4 : v < 0x4000000 ? 5 : 6;
  }
  return total;
}

namespace {

// The walk both UTF-8 -> UTF-16 routines share; out may be null for counting.
int64_t walk_utf8(const char* text, char16_t* out, int64_t size, bool* error) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int64_t count = 0;
  while (*p) {
    if (*p < 0x80) {  // the common case: plain ASCII, one unit per byte
      if (out && count < size) out[count] = *p;
      ++count;
      ++p;
      continue;
    }
    int advance = 0;
    uint32_t v = decode_step(p, error, &advance);
    if (advance == 0) break;
    p += advance;
    if (v > 0x10FFFF) {
      if (error) *error = true;
      v = error_char;
    }
    if (v >= 0x10000) {
      if (out) {
        // 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00. The second unit needs no
        // subtraction, as 0x10000 has no bits in the low ten.
        if (count < size) out[count] = static_cast<char16_t>(0xD800 | (((v - 0x10000) >> 10) & 0x3FF));
        if (count + 1 < size) out[count + 1] = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
      }
      count += 2;
    } else {
      if (out && count < size) out[count] = static_cast<char16_t>(v);
      count += 1;
    }
  }
  return count;
}

}  // namespace

int64_t utf16_length_of_utf8(const char* text, bool* error) {
  if (!text) return 0;
  return walk_utf8(text, nullptr, 0, error);
}

int64_t utf8_to_utf16(const char* text, char16_t* out, int64_t size, bool* error) {
  if (!out || size <= 0) return -1;
  if (!text) return 0;
  // A local flag is used because the walk never clears one: an error left over in the caller's
  // variable must not fail this call. On -1 the buffer may already hold converted units.
  bool bad = false;
  int64_t count = walk_utf8(text, out, size, &bad);
  if (bad) {
    if (error) *error = true;
    return -1;
  }
  return count;
}

int64_t utf16_to_utf8(const char16_t* text, char* out, int64_t size) {
  if (!text || !out || size <= 0) return -1;
  int64_t total = 0;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t v = *p;
    if (v < 0x80) {
      if (total < size) out[total] = static_cast<char>(v);
      ++total;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
      v = (((v & 0x3FF) << 10) | (p[1] & 0x3FF)) + 0x10000;
      ++p;
    }
    uint64_t packed = encode_packed(v);
    int n = codepoint_bytes(v);
    for (int i = 0; i < n; ++i) {
      // The limit is tested for each byte while total grows by the full n, so the count stays
      // right after the buffer is full.
      if (total + i < size) out[total + i] = static_cast<char>((packed >> (8 * i)) & 0xFF);
    }
    total += n;
  }
  return total;
}

}  // namespace utfhelp
