// Searching, slicing, joining, replacing and the path-piece operations of ustring: all by bytes.
#include <cstring>
#include <string>

#include "base/debug.h"
#include "text/format.h"
#include "text/ustring.h"

namespace {

// A new string of n bytes from p (0 bytes inside are kept).
ustring from_bytes(const char* p, int64_t n) {
  // Zero or a negative count gives an empty string. The size check after the assertion guards the
  // narrowing to int32_t, and a failed getbuffer also leaves the result as it is, with nothing
  // copied.
  ustring s;
  if (n <= 0) return s;
  QK_ASSERT(n < 2147483647, "ustring");
  if (n >= 2147483647) return s;
  char* d = s.getbuffer(static_cast<int32_t>(n));
  if (d) memcpy(d, p, static_cast<size_t>(n));
  return s;
}

// For c = 0xDF the complement is 0x20, so a search with it stops at the first byte that is not a
// space. A byte above 0x7F therefore cannot be looked up as itself through this function.
bool byte_matches(unsigned char b, char c) {
  // A search byte with the top bit set asks for the first byte that differs from its complement.
  if (static_cast<signed char>(c) < 0) return b != static_cast<unsigned char>(~c);
  return b == static_cast<unsigned char>(c);
}

}  // namespace

// Compares plainly, without the complement rule of byte_matches, and goes by the counted length,
// so bytes after an inner 0 are seen too.
bool ustring::contains_char(char c) const {
  return bytelength() > 0 && memchr(c_str(), c, static_cast<size_t>(bytelength())) != nullptr;
}

// A negative start means the beginning. A start at or past the end skips the loop and gives -1.
int32_t ustring::find_char(int32_t start, char c) const {
  int32_t n = bytelength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  if (start < 0) start = 0;
  for (int32_t i = start; i < n; ++i)
    if (byte_matches(p[i], c)) return i;
  return -1;
}

// Walks down from start, which must be a valid index: unlike find_char, nothing is clamped, and a
// start equal to the length gives -1.
int32_t ustring::rfind_char_from(int32_t start, char c) const {
  int32_t n = bytelength();
  if (start >= n || start < 0) return -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  for (int32_t i = start; i >= 0; --i)
    if (byte_matches(p[i], c)) return i;
  return -1;
}

// Takes c literally, even with the top bit set, where rfind_char_from would look for a differing
// byte.
int32_t ustring::rfind_char(char c) const {
  int32_t n = bytelength();
  const char* p = c_str();
  for (int32_t i = n - 1; i >= 0; --i)
    if (p[i] == c) return i;
  return -1;
}

// strstr reads both texts as C strings, so the search ends at the first 0 byte even when the
// counted length goes on.
int32_t ustring::find(const ustring& text) const {
  if (isempty() || text.isempty()) return -1;
  const char* base = c_str();
  const char* p = strstr(base, text.c_str());
  if (!p) return -1;
  QK_ASSERT((p - base) <= 2147483647, "ustring");
  return static_cast<int32_t>(p - base);
}

bool ustring::has_path_separator() const { return strpbrk(c_str(), "/\\") != nullptr; }

// Both bounds are inclusive. The output is written only on a hit, so the caller's value survives a
// false result.
bool ustring::find_in_range(unsigned char low, unsigned char high, unsigned char& found) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  for (int32_t i = 0; i < bytelength(); ++i) {
    if (p[i] >= low && p[i] <= high) {
      found = p[i];
      return true;
    }
  }
  return false;
}

ustring ustring::substr(uint64_t pos, uint64_t len) const {
  uint64_t n = static_cast<uint64_t>(bytelength());
  if (pos >= n) return ustring();
  // A length of 0 means "to the end", and a length that is too long is cut back: on 6 bytes, pos 4
  // and len 10 give 14 > 6, so len becomes 2. The last test catches a sum that wraps around 64
  // bits.
  if (len == 0 || pos + len > n || pos + len < pos) len = n - pos;
  if (pos == 0 && len == n) return *this;
  return from_bytes(c_str() + pos, static_cast<int64_t>(len));
}

// Mode 0 trims the front, 1 the end and 2 both; another value trims nothing. With two leading
// blanks and one trailing blank around "ab", mode 2 gives first = 2 and last = 3, hence 2 bytes
// from offset 2.
ustring ustring::trim(int mode, char c) const {
  int32_t n = bytelength();
  if (n == 0) return ustring();
  const char* p = c_str();
  int32_t first = 0, last = n - 1;
  if (mode == 0 || mode == 2) {
    while (first < n && p[first] == c) ++first;
  }
  if (mode == 1 || mode == 2) {
    while (last >= 0 && p[last] == c) --last;
  }
  // Nothing but the trim byte leaves nothing, whichever end is trimmed.
  if (last - first + 1 <= 0) return ustring();
  // The length is at least 1 here, so substr cannot take it for "to the end".
  return substr(static_cast<uint64_t>(first), static_cast<uint64_t>(last - first + 1));
}

ustring ustring::trim_trailing(char c) const {
  int32_t n = bytelength();
  if (n == 0 || c_str()[n - 1] != c) return *this;
  int32_t i = n - 1;
  while (i >= 0 && c_str()[i] == c) --i;
  // A text of nothing but that byte (a path of separators) is kept whole.
  return substr(0, static_cast<uint64_t>(i + 1));
}

ustring ustring::concat(const ustring& other, char sep) const {
  if (isempty()) return other;
  if (other.isempty()) return *this;
  // The separator goes in only when neither side already has it at the joint. If both have it,
  // both stay: "a/" and "/b" joined with '/' give "a//b".
  bool put = sep != 0 && last_char() != static_cast<unsigned char>(sep) &&
             other.first_char() != static_cast<unsigned char>(sep);
  // Summed in 64 bits, since two int32_t lengths can overflow 32. A total that is too large
  // returns the left text alone.
  int64_t total = static_cast<int64_t>(bytelength()) + other.bytelength() + (put ? 1 : 0);
  QK_ASSERT(total < 2147483647, "ustring");
  if (total >= 2147483647) return *this;
  ustring out;
  char* d = out.getbuffer(static_cast<int32_t>(total));
  if (!d) return ustring();
  memcpy(d, c_str(), static_cast<size_t>(bytelength()));
  d += bytelength();
  if (put) *d++ = sep;
  memcpy(d, other.c_str(), static_cast<size_t>(other.bytelength()));
  return out;
}

ustring ustring::operator+(char c) const {
  // A 0 byte would make an empty C string, so there is nothing to append.
  if (c == 0) return *this;
  char one[2] = {c, 0};
  return concat(ustring(one), 0);
}

ustring ustring::path_append(const ustring& other) const {
  // Drops one of two meeting backslashes, which concat would keep. If other is a lone backslash,
  // substr(1) is empty and the left text comes back unchanged.
  if (last_char() == '\\' && other.first_char() == '\\') return concat(other.substr(1), 0);
  char sep = '\\';
  if (is_backslash() || (!isempty() && last_char() == '/')) sep = 0;
  return concat(other, sep);
}

// One pass from left to right, and the output is not searched again: replacing "aa" by "a" in
// "aaa" gives "aa", where replace_all_repeat goes on to "a".
ustring ustring::replace_all(const ustring& from, const ustring& to) const {
  if (isempty()) return ustring();
  if (from.isempty()) return *this;
  const char* src = c_str();
  const char* end = src + bytelength();
  const char* f = from.c_str();
  size_t flen = strlen(f);
  const char* hit = strstr(src, f);
  if (!hit) return *this;
  std::string out;
  const char* prev = src;
  while (hit) {
    out.append(prev, static_cast<size_t>(hit - prev));
    out.append(to.c_str(), static_cast<size_t>(to.bytelength()));
    prev = hit + flen;
    hit = strstr(prev, f);
  }
  // The tail runs to the counted end, so bytes behind an inner 0, which strstr does not reach, are
  // still copied.
  out.append(prev, static_cast<size_t>(end - prev));
  return from_bytes(out.data(), static_cast<int64_t>(out.size()));
}

ustring ustring::replace_all_repeat(const ustring& from, const ustring& to) const {
  if (isempty() || from.isempty() || from.equals(to)) return *this;
  // A replacement that holds the searched text would make the loop endless: one pass instead.
  if (to.contains(from)) {
    debug::error("ustring::replace_all_repeat: the replacement contains the searched text '%s'; replaced once",
                 from.c_str());
    return replace_all(from, to);
  }
  ustring current = *this;
  // Each round searches from the start again, because joining the head, the replacement and the
  // tail can form a new match across the seams.
  for (int32_t at = current.find(from); at >= 0; at = current.find(from)) {
    // Built from bytes: substr would read a head of length 0 as "to the end".
    ustring head = from_bytes(current.c_str(), at);
    current =
        head.concat(to).concat(current.substr(static_cast<uint64_t>(at) + static_cast<uint64_t>(from.bytelength())));
  }
  return current;
}

ustring ustring::replace_char(char c, char with) const {
  int32_t n = bytelength();
  if (n == 0 || !contains_char(c)) return *this;
  // The edit is made in a fresh copy, since other strings may share this body.
  ustring out = from_bytes(c_str(), n);
  char* d = out.body()->str;
  for (int32_t i = 0; i < n; ++i)
    if (d[i] == c) d[i] = with;
  return out;
}

// An empty replacement removes the byte. The result is gathered in a std::string because its
// length is not known beforehand.
ustring ustring::replace_char_with_string(char c, const ustring& with) const {
  if (!contains_char(c)) return *this;
  std::string out;
  const char* p = c_str();
  for (int32_t i = 0; i < bytelength(); ++i) {
    if (p[i] == c)
      out.append(with.c_str(), static_cast<size_t>(with.bytelength()));
    else
      out += p[i];
  }
  return from_bytes(out.data(), static_cast<int64_t>(out.size()));
}

// The repeated replacement shrinks a run of any length to one slash, a leading pair included.
ustring ustring::to_forward_slashes() const { return replace_char('\\', '/').replace_all_repeat("//", "/"); }

ustring ustring::collapse_separators(bool collapse) const {
  int32_t n = bytelength();
  if (n == 0) return ustring();
  const char* s = c_str();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  if (!collapse) {
    for (int32_t i = 0; i < n; ++i) out += s[i] == '/' ? '\\' : s[i];
    return from_bytes(out.data(), static_cast<int64_t>(out.size()));
  }
  bool wrote_sep = false;
  // The loop below writes one backslash for each run, so this extra one restores the pair:
  // "\\srv//x" becomes "\\srv\x". A prefix written as "//" does not count and shrinks to one.
  if (n >= 2 && s[0] == '\\' && s[1] == '\\') out += '\\';  // the network-path prefix keeps two
  for (int32_t i = 0; i < n; ++i) {
    if (s[i] != '/' && s[i] != '\\') {
      out += s[i];
      wrote_sep = false;
    } else if (!wrote_sep) {
      out += '\\';
      wrote_sep = true;
    }
  }
  return from_bytes(out.data(), static_cast<int64_t>(out.size()));
}

// Writes into the body itself, so every ustring sharing it sees the change. One byte replaces one
// byte, so the length stays.
void ustring::make_portable_in_place() {
  stringbase* b = body();
  if (!b || !b->str) return;
  for (int32_t i = 0; i < b->length; ++i)
    if (b->str[i] == '\\' || b->str[i] == ':') b->str[i] = '/';
}

// Only the backslash separates here. "a\b" gives "b" and "a\" gives an empty string, but a lone
// "\" is returned as it is.
ustring ustring::basename() const {
  int32_t n = bytelength();
  if (n <= 1) return *this;
  int32_t k = rfind_char('\\');
  if (k < 0) return *this;
  return k == n - 1 ? ustring() : substr(static_cast<uint64_t>(k) + 1);
}

// The separator is left out: "C:\a" gives "C:". With no backslash, or only one at the very front,
// the result is empty.
ustring ustring::dirname() const {
  int32_t k = rfind_char('\\');
  return k <= 0 ? ustring() : from_bytes(c_str(), k);
}

ustring ustring::extension() const {
  int32_t dot = rfind_char('.');
  // A dot before the last backslash belongs to a folder: in "a.b\c" the dot is at 1 and the
  // backslash at 3, so there is no extension. Otherwise the result includes the dot.
  if (dot < 0 || dot < rfind_char('\\')) return ustring();
  return substr(static_cast<uint64_t>(dot));
}

ustring ustring::strip_extension() const {
  int32_t dot = rfind_char('.');
  // A name whose only dot comes first is kept whole rather than emptied.
  if (dot <= 0) return *this;
  return from_bytes(c_str(), dot);
}

bool ustring::is_dot_or_dotdot() const { return cstr_is_dot_or_dotdot(c_str()); }

bool ustring::is_backslash() const { return cstr_is_backslash(c_str()); }

ustring ustring::quote_if_needed() const {
  if (!contains_char(' ')) return *this;
  bool dq = contains_char('"'), sq = contains_char('\'');
  if (dq && sq) return *this;
  // Picks the quote that the text does not contain. Text holding both kinds has already been
  // returned unquoted.
  char q = dq ? '\'' : '"';
  return format_string("%c%s%c", q, c_str(), q);
}

bool cstr_is_backslash(const char* s) { return s && s[0] == '\\' && s[1] == 0; }

bool cstr_is_dot(const char* s) { return s && s[0] == '.' && s[1] == 0; }

// The tests run left to right and stop at the first mismatch, so nothing is read past the
// terminator.
bool cstr_is_dot_or_dotdot(const char* s) { return s && s[0] == '.' && (s[1] == 0 || (s[1] == '.' && s[2] == 0)); }

// Returns the position just after the match, which may be the terminator, or null if there is
// none. With quotes on, "a,b",c searched for a comma skips the quoted one and returns the address
// of the final c. An unclosed quote hides the rest of the text.
const char* cstr_find_unquoted(const char* s, char c, bool quotes) {
  if (!s) return nullptr;
  bool in_double = false, in_single = false;
  for (const char* p = s; *p; ++p) {
    if (quotes) {
      // A quote of one kind inside the other is ordinary text, so an apostrophe between double
      // quotes opens nothing.
      if (*p == '"' && !in_single) {
        in_double = !in_double;
        continue;
      }
      if (*p == '\'' && !in_double) {
        in_single = !in_single;
        continue;
      }
    }
    if (*p == c && !in_double && !in_single) return p + 1;
  }
  return nullptr;
}
