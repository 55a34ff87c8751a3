// Characters of UTF-8 text: counting, the code-point iterator and cutting to a byte budget. Text
// of other kinds is handled per byte.
#include <cstring>

#include "base/debug.h"
#include "text/ustring.h"
#include "text/utfhelp.h"

namespace {

constexpr uint32_t kNoChar = utfhelp::error_char;

// One UTF-8 step by the lead byte, never past end.
const char* utf8_step(const char* p, const char* end) {
  if (p >= end) return p;
  unsigned char b = static_cast<unsigned char>(*p);
  if (b < 0x80) return p + 1;
  if (b >= 0xC0) {
    int n = utfhelp::char_bytes(p);
    // A last character whose lead byte promises more bytes than remain is cut to the end, so it
    // still counts as one step and no caller's pointer runs past the text.
    return end - p < n ? end : p + n;
  }
  // A run of continuation bytes is one step: 0x80 0x80 'a' takes two steps, not three.
  ++p;  // a stray continuation byte: on to the next lead byte
  while (p < end && static_cast<unsigned char>(*p) < 0xC0) ++p;
  return p;
}

}  // namespace

int32_t ustring::charlength() const {
  if (isempty()) return 0;
  // For 7-bit text one byte is one character, so the byte length is exact without a walk.
  if (utf_kind() != 1) return bytelength();
  // Counted whole, whatever the run stage: a partial count would cut names wrongly.
  const char* p = c_str();
  const char* end = p + bytelength();
  int32_t count = 0;
  while (p < end) {
    p = utf8_step(p, end);
    ++count;
  }
  return count;
}

ustring::codepoint_iterator ustring::begin_chars() const { return codepoint_iterator(*this, false); }
ustring::codepoint_iterator ustring::end_chars() const { return codepoint_iterator(*this, true); }

ustring ustring::truncate_utf8(uint64_t max_bytes) const {
  if (isempty()) return ustring();
  // substr reads a length of 0 as "to the end", so a budget of 0 means no limit here as well.
  if (utf_kind() != 1) return substr(0, max_bytes);
  codepoint_iterator b = begin_chars(), e = end_chars();
  QK_ASSERT(b.curp == body()->str, "ustring");
  int64_t c = e - b;
  if (c <= 0) return ustring();
  // Text that already fits is returned as a handle on the same body, with no copy.
  if (max_bytes == 0 || static_cast<uint64_t>(bytelength()) <= max_bytes) return *this;
  // Walk forward once and keep the last whole character that still fits.
  const char* start = c_str();
  const char* end = start + bytelength();
  const char* fit = start;
  for (const char* p = start; p < end;) {
    const char* next = utf8_step(p, end);
    // Two 3-byte characters with a budget of 5: the first ends at 3 and fits, the second ends at 6
    // and stops the walk, leaving fit at 3.
    if (static_cast<uint64_t>(next - start) > max_bytes) break;
    fit = next;
    p = next;
  }
  // The empty case must be caught here: passing 0 to substr would return the whole text when not
  // even the first character fits.
  return fit == start ? ustring() : substr(0, static_cast<uint64_t>(fit - start));
}

// ---- the iterator

ustring::codepoint_iterator::codepoint_iterator(const ustring& s, bool at_end)
    : str(&s), mode(s.utf_kind()), charlen(s.charlength()), curp(nullptr) {
  // For empty text curp stays null, and the methods that move or read test for that. Building an
  // iterator walks the whole text once for charlen when it is UTF-8.
  if (!s.isempty()) curp = at_end ? s.c_str() + s.bytelength() : s.c_str();
}

// Only the position is taken over; str keeps pointing at this iterator's own ustring object. Both
// sides must therefore be over the same body, or curp would point into text that str does not
// describe.
ustring::codepoint_iterator& ustring::codepoint_iterator::operator=(const codepoint_iterator& other) {
  QK_ASSERT(str->body() == other.str->body(), "ustring");
  mode = other.mode;
  charlen = other.charlen;
  curp = other.curp;
  return *this;
}

const char* ustring::codepoint_iterator::text_begin() const { return str->c_str(); }
const char* ustring::codepoint_iterator::text_end() const { return str->c_str() + str->bytelength(); }

const char* ustring::codepoint_iterator::step_forward(const char* p) const {
  if (p >= text_end()) return p;
  return mode == 1 ? utf8_step(p, text_end()) : p + 1;
}

// In UTF-8 mode it backs over bytes 0x80..0xBF until it meets a lead or 7-bit byte. In C3 A9 'a',
// from offset 2 it passes A9 at 1 and stops at C3, offset 0.
const char* ustring::codepoint_iterator::step_back(const char* p) const {
  if (p <= text_begin()) return p;
  if (mode != 1) return p - 1;
  const char* start = text_begin();
  while (p > start) {
    --p;
    unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80 || b >= 0xC0) return p;
  }
  return start;
}

uint32_t ustring::codepoint_iterator::value_at(const char* p) const {
  if (!p || p >= text_end()) return kNoChar;
  unsigned char b = static_cast<unsigned char>(*p);
  // The unsigned cast above makes a byte such as 0xE9 come out as 233 rather than a sign-extended
  // value.
  if (mode != 1 || b < 0x80) return b;
  bool bad = false;
  uint32_t v = utfhelp::decode_char(p, &bad);
  return bad ? kNoChar : v;
}

// Movement stops silently at the end of the text, and a negative n is handed to operator-=, which
// stops at the beginning.
ustring::codepoint_iterator& ustring::codepoint_iterator::operator+=(int64_t n) {
  if (n < 0) return *this -= -n;
  if (!curp) return *this;
  for (int64_t i = 0; i < n && curp < text_end(); ++i) curp = step_forward(curp);
  return *this;
}

ustring::codepoint_iterator& ustring::codepoint_iterator::operator-=(int64_t n) {
  if (n < 0) return *this += -n;
  if (!curp) return *this;
  for (int64_t i = 0; i < n && curp > text_begin(); ++i) curp = step_back(curp);
  return *this;
}

// Unlike operator+=, this does not settle for the nearest end: a position outside the text gives
// the error character, and curp stays where it is.
uint32_t ustring::codepoint_iterator::operator[](int64_t n) const {
  if (!curp) return kNoChar;
  const char* p = curp;
  if (n >= 0) {
    for (int64_t i = 0; i < n; ++i) {
      if (p >= text_end()) return kNoChar;
      p = step_forward(p);
    }
  } else {
    for (int64_t i = 0; i < -n; ++i) {
      if (p <= text_begin()) return kNoChar;
      p = step_back(p);
    }
  }
  return value_at(p);
}

uint32_t ustring::codepoint_iterator::operator*() const { return value_at(curp); }

uint32_t ustring::codepoint_iterator::operator++(int) {
  if (!curp || curp >= text_end()) return kNoChar;
  uint32_t v = value_at(curp);
  curp = step_forward(curp);
  return v;
}

// Returns the character arrived at, so stepping off the last one gives the error character
// although the position did move.
uint32_t ustring::codepoint_iterator::operator++() {
  if (!curp || curp >= text_end()) return kNoChar;
  curp = step_forward(curp);
  return value_at(curp);
}

// From the end position this returns the error character, since nothing lies under it, yet still
// moves back onto the last character.
uint32_t ustring::codepoint_iterator::operator--(int) {
  if (!curp || curp <= text_begin()) return kNoChar;
  uint32_t v = value_at(curp);
  curp = step_back(curp);
  return v;
}

uint32_t ustring::codepoint_iterator::operator--() {
  if (!curp || curp <= text_begin()) return kNoChar;
  curp = step_back(curp);
  return value_at(curp);
}

// Bodies are compared by address, so equal text in two separate bodies does not match. One body
// has one character count; differing counts mean its bytes changed after one of the iterators was
// made.
bool ustring::codepoint_iterator::same_body(const codepoint_iterator& o) const {
  if (str->body() != o.str->body()) return false;
  QK_ASSERT(this->charlen == o.charlen, "ustring");
  return true;
}

bool ustring::codepoint_iterator::operator==(const codepoint_iterator& o) const {
  return same_body(o) && curp == o.curp;
}
bool ustring::codepoint_iterator::operator!=(const codepoint_iterator& o) const {
  return same_body(o) && curp != o.curp;
}
bool ustring::codepoint_iterator::operator<(const codepoint_iterator& o) const { return same_body(o) && curp < o.curp; }
bool ustring::codepoint_iterator::operator<=(const codepoint_iterator& o) const {
  return same_body(o) && curp <= o.curp;
}
bool ustring::codepoint_iterator::operator>(const codepoint_iterator& o) const { return same_body(o) && curp > o.curp; }
bool ustring::codepoint_iterator::operator>=(const codepoint_iterator& o) const {
  return same_body(o) && curp >= o.curp;
}

// UTF-8 distance is found by stepping from the lower position to the higher, so it costs a walk
// over the bytes between; the sign is applied afterwards.
int64_t ustring::codepoint_iterator::operator-(const codepoint_iterator& o) const {
  if (!same_body(o) || !curp || !o.curp) return 0;
  if (mode != 1) return curp - o.curp;
  const char* from = curp < o.curp ? curp : o.curp;
  const char* to = curp < o.curp ? o.curp : curp;
  int64_t count = 0;
  for (const char* p = from; p < to; p = step_forward(p)) ++count;
  return curp < o.curp ? -count : count;
}

// Requiring s before e keeps n above 0, and as both lie in one body, n fits the int32_t that
// getbuffer takes.
ustring ustring::codepoint_iterator::between(const codepoint_iterator& s, const codepoint_iterator& e) {
  if (s.str->body() != e.str->body() || !s.curp || !e.curp || s.curp >= e.curp) return ustring();
  QK_ASSERT(s.charlen == e.charlen, "ustring");
  ustring out;
  int64_t n = e.curp - s.curp;
  char* d = out.getbuffer(static_cast<int32_t>(n));
  if (d) memcpy(d, s.curp, static_cast<size_t>(n));
  return out;
}

// A negative n puts e before this position, which between turns into empty text; too large an n
// yields what is left.
ustring ustring::codepoint_iterator::prefix(int64_t n) const {
  codepoint_iterator e(*this);
  e += n;
  return between(*this, e);
}

// Both offsets count from the current position, not from the start of the text, and each is
// clamped by operator+=.
ustring ustring::codepoint_iterator::chars(int64_t a, int64_t b) const {
  if (a >= b) return ustring();
  codepoint_iterator s(*this), e(*this);
  s += a;
  e += b;
  return between(s, e);
}

// Only a pointer is passed on, without a length, so the copy ends at the first 0 byte, whereas
// between copies 0 bytes too.
ustring ustring::codepoint_iterator::rest() const {
  if (!curp) return ustring();
  return ustring(curp);
}
