// ustring: the one narrow string of the program, a small handle on a shared, counted, immutable
// body (stringbase). Copying shares the body; every operation that makes other text makes a new
// body. The bytes are UTF-8 by convention. The empty string has no body and costs no allocation.
//
// Thread safety: bodies never change once shared, so any number of handles on one body may be read
// on any threads; one ustring object must not be assigned on one thread while another reads it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

#include "base/countptr.h"
#include "base/refcounter.h"

class stringlist;
class uwstring;

// The body: length bytes of text and a terminating 0 at str[length].
class stringbase : public countptr {
 public:
  QK_ALLOC_TAG("stringbase")

  // A body of n bytes (0 <= n < 2147483647) whose byte n is 0; the other bytes are the maker's to
  // fill. When the bytes cannot be had the body has length 0 and no bytes. A size outside that
  // range is an assertion failure ("i < 2147483647") and throws server_exception even when the
  // assertion returns: no body is made.
  static stringbase* make(int32_t n);
  // n when a body of n bytes may be made; otherwise the assertion and the throw of make.
  static int32_t checked_length(int64_t n);
  ~stringbase() override;

  char* str = nullptr;
  int32_t length = 0;
  // Cached classification of the bytes; 0 = not yet classified. Concurrent writers store the same
  // value, so it needs no lock.
  std::atomic<uint32_t> flags{0};

 protected:
  // For bodies whose bytes live elsewhere: the subclass fills str and length, and empties str
  // before this destructor runs, which frees it.
  stringbase() = default;
};

class ustring {
 public:
  ustring() noexcept = default;
  ustring(const char* p);  // NOLINT: implicit, strings are built from literals everywhere
  // Exactly n bytes filled from p as strncpy does: copying stops at p's first 0 and the rest is 0.
  ustring(const char* p, int n);
  // n copies of the byte c; empty for n <= 0.
  ustring(char c, int n);
  ustring(const std::string& s);  // NOLINT
  ustring(const ustring& other) noexcept = default;
  ustring(ustring&& other) noexcept = default;
  // From the data-block form of a stream whose read(void*, int32_t) answers the number of bytes it
  // delivered: a 4-byte little-endian length, then the bytes. A length outside 0..2147483646 is
  // refused (the assertion "len >= 0 && len < 2147483647") before a byte of the text is read; a
  // stream that delivers fewer bytes than it announced fails the read (an error line). Both throw
  // server_exception.
  template <class R, class = std::enable_if_t<
                         std::is_integral_v<decltype(std::declval<R&>().read(static_cast<void*>(nullptr), int32_t{}))>>>
  explicit ustring(R& reader);
  // The handle empties itself before the body may go.
  virtual ~ustring() = default;

  static ustring from_cstring(const char* p);
  // A string on a new body its maker filled (length bytes, a 0 after them), which nothing holds yet.
  static ustring adopt(stringbase* body) {
    ustring s;
    s.base_ = refcounter<stringbase>::first(body);
    return s;
  }
  // A string on a body whose maker counted this string's reference beforehand (countptr::addrefs).
  static ustring counted(stringbase* body) {
    ustring s;
    s.base_ = refcounter<stringbase>::counted(body);
    return s;
  }
  // From a data block of the file layer (its filemem): any type with size() (a byte count) and
  // constdata() (its bytes). Null, a size of 0 or no bytes give empty; otherwise a body of size() bytes
  // filled as strncpy fills it (up to the first 0, the rest 0).
  template <class Block>
  static ustring from_filemem(const Block* block);

  ustring& operator=(const ustring& other) noexcept = default;
  ustring& operator=(ustring&& other) noexcept = default;
  ustring& operator=(const char* p);

  // Narrow text from NUL-terminated UTF-16 through a code page (see text/codepage.h); n is the byte
  // length of the result when the caller knows it, else -1. Failures are reported and leave what was
  // converted.
  ustring(int codepage, const char16_t* wide, int n = -1);
  // The UTF-16 form (code page 65001).
  uwstring wide() const;

  // ---- Text kinds and comparison. The kind (0: 7-bit or classification off, 1: valid UTF-8 with
  // 8-bit bytes, 2: other 8-bit text) decides whether text compares by bytes or per UTF-16 unit.
  int32_t utf_kind() const;
  bool is_utf8_compatible() const { return utf_kind() != 2; }
  // Byte-wise three-way comparison (unsigned bytes); compare_nocase folds ASCII letters.
  int32_t compare(const ustring& other) const;
  int32_t compare_nocase(const ustring& other) const;
  // Case-sensitive equality and ordering by text kind.
  bool equals(const ustring& other) const;
  bool less(const ustring& other) const;
  // Case-insensitive equality and ordering: hashed and ordered containers keyed by ustring compare
  // through these; a subclass that overrides them changes the key semantics of its containers.
  virtual bool equals_nocase(const ustring& other) const;
  virtual bool less_nocase(const ustring& other) const;
  // The virtual equality.
  bool operator==(const ustring& other) const { return equals_nocase(other); }
  bool operator!=(const ustring& other) const { return !equals_nocase(other); }
  // The hash of the exact bytes used by the string-keyed tables.
  uint32_t hashvalue() const;
  // hashvalue() of the text folded as equals_nocase folds it: lower() for UTF-8 text, ASCII letters
  // byte by byte for other text (without making the folded copy, and without the refusal of
  // UTF-aware mode, which only a comparison raises).
  uint32_t nocase_hashvalue() const;
  // 64-bit hashes of the whole text for lookup indexes (in memory only): strings that equals()
  // finds equal share hash64(), strings that equals_nocase() finds equal share hash64_nocase().
  // Neither raises the refusal of UTF-aware mode.
  uint64_t hash64() const;
  uint64_t hash64_nocase() const;
  // 32-bit hashes for the short lists of small tables, cheaper than the 64-bit ones and weaker:
  // 7-bit text (most keys) takes two steps per 8 bytes; text with 8-bit bytes takes its 64-bit hash
  // folded, with the top bit set, so it never meets 7-bit text (which it can never equal). Strings
  // that equals() finds equal share list_hash(), strings that equals_nocase() finds equal share
  // list_hash_nocase(). Neither raises the refusal of UTF-aware mode.
  uint32_t list_hash() const;
  uint32_t list_hash_nocase() const;
  // Copies with letters mapped to upper or lower case. lower() is the folding that equals_nocase
  // ignores, so case-insensitive tables can bucket keys by lower().hashvalue().
  ustring upper() const;
  ustring lower() const;
  // Character classes over the whole text; false for the empty string.
  bool isprint() const;
  bool isalpha() const;
  bool isnumber() const;     // digits only, no sign
  bool isdecimal() const;    // optional sign, digits, at most one '.'
  bool ishexnumber() const;  // optional sign, hex digits, "0x" allowed
  bool ishexstring() const;  // hex digits only

  // ---- Formatting (text/format.h has format_string and the number texts). The format follows the
  // system's printf dialect ("%I64u", 32-bit "%ld", "%S" for text of the other width). Outside text
  // is only ever an argument of "%s", never a format.
  static ustring sprintfva(const char* fmt, va_list args);
  static ustring sprintfva_wide(const char16_t* fmt, va_list args);

  // ---- Numbers from text: leading blanks skipped, the longest usable prefix read, 0 otherwise.
  int32_t toint(int base = 10) const;
  uint32_t touint(int base = 10) const;
  int64_t toint64() const;
  uint64_t touint64(int base = 10) const;
  double todouble() const;
  // Strict readers of a whole decimal text (digits only): true on failure, out left unchanged.
  bool parse_u16(uint16_t& out) const;
  bool parse_u32_checked(uint32_t& out) const;
  // Lenient readers: 0 for text that yields no number.
  uint32_t parse_u32() const;
  uint64_t parse_u64() const;

  // ---- Searching (byte indices, -1 for none). A search byte with the top bit set in find_char and
  // rfind_char_from finds the first byte that differs from its complement.
  bool contains_char(char c) const;
  int32_t find_char(int32_t start, char c) const;
  int32_t rfind_char_from(int32_t start, char c) const;
  int32_t rfind_char(char c) const;
  int32_t find(const ustring& text) const;
  bool contains(const ustring& text) const { return find(text) != -1; }
  bool has_path_separator() const;
  bool find_in_range(unsigned char low, unsigned char high, unsigned char& found) const;

  // ---- Slicing and joining. substr: a length of 0 or past the end means "to the end".
  ustring substr(uint64_t pos, uint64_t len = 0) const;
  // mode 0 left, 1 right, 2 both ends.
  ustring trim(int mode = 2, char c = ' ') const;
  ustring trim_trailing(char c) const;
  ustring concat(const ustring& other, char sep = 0) const;
  ustring operator+(const ustring& other) const { return concat(other, 0); }
  ustring operator+(const char* other) const { return concat(ustring(other), 0); }
  ustring operator+(char c) const;
  ustring& operator+=(const ustring& other) { return *this = *this + other; }
  ustring& operator+=(const char* other) { return *this = *this + other; }
  ustring& operator+=(char c) { return *this = *this + c; }
  // Two path pieces joined with exactly one '\'.
  ustring path_append(const ustring& other) const;

  // ---- Replacing.
  ustring replace_all(const ustring& from, const ustring& to) const;
  ustring replace_all_repeat(const ustring& from, const ustring& to) const;
  ustring replace_char(char c, char with) const;
  ustring replace_char_with_string(char c, const ustring& with) const;
  ustring to_forward_slashes() const;
  ustring collapse_separators(bool collapse) const;
  // Rewrites '\' and ':' to '/' in the shared body itself (every handle on it sees the change).
  void make_portable_in_place();

  // ---- Path pieces ('\' separates) and small tests.
  ustring basename() const;
  ustring dirname() const;
  ustring extension() const;
  ustring strip_extension() const;
  bool is_dot_or_dotdot() const;
  bool is_backslash() const;
  ustring quote_if_needed() const;

  // ---- Splitting. head or tail may be this string itself.
  void split_at(ustring& head, ustring& tail, bool from_end, char sep) const;
  void split_at_unescaped(ustring& head, ustring& tail, char sep) const;
  stringlist split_char(char sep, bool keep) const;
  stringlist split_any(const ustring& set) const;
  stringlist split(char sep, bool collapse = false) const;
  stringlist split_quoted(char sep, bool collapse = false) const;
  stringlist tokenize(char sep, bool collapse, bool quotes) const;
  // The token at cursor up to the next separator that counts; -1 at the end of the text. The cursor
  // becomes null once the text is used up.
  static int32_t next_token(const char*& cursor, char sep, ustring& token, bool quotes);

  // ---- Characters of UTF-8 text (bytes for text of other kinds).
  class codepoint_iterator;
  int32_t charlength() const;
  codepoint_iterator begin_chars() const;
  codepoint_iterator end_chars() const;
  // The longest prefix of whole characters within max_bytes (0: no limit).
  ustring truncate_utf8(uint64_t max_bytes) const;

  // ---- Encodings.
  bool isbase64() const;
  ustring base64_encode() const;
  // For text payloads: the decoded bytes up to the first 0 byte; empty for invalid input.
  ustring base64_decode() const;
  // For binary payloads: exactly the decoded bytes (0 bytes included); empty for invalid input.
  ustring base64_decode_bytes() const;
  ustring to_hex() const;
  ustring escape_nonprintable() const;

  const char* c_str() const;
  const char* data() const { return c_str(); }
  int32_t bytelength() const { return base_.isnull() ? 0 : base_.get()->length; }
  bool isempty() const { return bytelength() == 0; }
  // The byte at i as 0..255.
  int operator[](int32_t i) const;
  int first_char() const;
  int last_char() const;
  std::string to_std() const { return std::string(c_str()); }
  explicit operator std::string() const { return to_std(); }

  // Replaces the body by a new one of n bytes and returns its bytes for the caller to fill at once,
  // before the string is copied or handed to another thread.
  char* getbuffer(int32_t n);
  // Overwrites the body's bytes with '*' in place (every handle sharing it sees asterisks), then
  // empties this string. For secrets that must not linger in memory.
  void scrub();

  // Text-stream form: the decimal byte length, "\n", the bytes.
  void write(std::ostream& out) const;
  // Reads the text-stream form. False, and the string left empty, when the stream ends before the
  // announced length: a bad length never allocates more than the stream delivers.
  bool read(std::istream& in);

  // Data-block form: 4-byte little-endian length, then the bytes (none for the empty string).
  template <class W>
  void write_stream(W& writer) const;
  int32_t stream_length() const { return bytelength() + 4; }

  stringbase* body() const { return base_.get(); }

 private:
  // The length of a stream form when it is one; otherwise the assertion and server_exception.
  static int32_t checked_stream_length(int64_t len);
  // A stream form cut short: its error line and server_exception.
  [[noreturn]] static void refuse_short_stream(int64_t delivered, int64_t announced);
  void assign_text(const char* p, size_t n);
  refcounter<stringbase> base_;
};

// Holds the program's own option value that must stay apart by type; behaves as ustring.
class nonreplacable_ustring : public ustring {
 public:
  using ustring::ustring;
  using ustring::operator=;
  nonreplacable_ustring() = default;
  nonreplacable_ustring(const ustring& s) : ustring(s) {}  // NOLINT
};

// The C runtime's text for an errno value.
class ustrerror : public ustring {
 public:
  explicit ustrerror(int err);
};

// Steps through the characters of one string: UTF-8 characters for text kind 1, bytes otherwise.
// Characters read past either end, and undecodable ones, are utfhelp::error_char (0xFFEF). The
// string must outlive the iterator; an iterator is used by one thread.
class ustring::codepoint_iterator {
 public:
  codepoint_iterator(const ustring& s, bool at_end);
  codepoint_iterator(const codepoint_iterator&) = default;
  codepoint_iterator& operator=(const codepoint_iterator& other);

  codepoint_iterator& operator+=(int64_t n);
  codepoint_iterator& operator-=(int64_t n);
  // The character n positions away.
  uint32_t operator[](int64_t n) const;
  uint32_t operator*() const;
  uint32_t operator++(int);
  uint32_t operator++();
  uint32_t operator--(int);
  uint32_t operator--();
  // Positions over the same body; all six are false for iterators over different bodies.
  bool operator==(const codepoint_iterator& o) const;
  bool operator!=(const codepoint_iterator& o) const;
  bool operator<(const codepoint_iterator& o) const;
  bool operator<=(const codepoint_iterator& o) const;
  bool operator>(const codepoint_iterator& o) const;
  bool operator>=(const codepoint_iterator& o) const;
  // Characters from o to this position (negative when this one is before); 0 for other bodies.
  int64_t operator-(const codepoint_iterator& o) const;

  // The bytes from s to e (empty unless s lies before e over the same body).
  static ustring between(const codepoint_iterator& s, const codepoint_iterator& e);
  ustring prefix(int64_t n) const;
  ustring chars(int64_t a, int64_t b) const;
  ustring rest() const;

  const ustring* str;
  int32_t mode;
  int32_t charlen;
  const char* curp;

 private:
  const char* text_begin() const;
  const char* text_end() const;
  const char* step_forward(const char* p) const;
  const char* step_back(const char* p) const;
  uint32_t value_at(const char* p) const;
  bool same_body(const codepoint_iterator& o) const;
};

// Tests on NUL-terminated narrow text.
bool cstr_is_backslash(const char* s);
bool cstr_is_dot(const char* s);
bool cstr_is_dot_or_dotdot(const char* s);
// The position just after the first c outside quotes (when quotes count), or null.
const char* cstr_find_unquoted(const char* s, char c, bool quotes);

template <class R, class>
ustring::ustring(R& reader) {
  unsigned char raw[4] = {0, 0, 0, 0};
  if (reader.read(raw, 4) != 4) refuse_short_stream(0, 4);
  int32_t n =
      static_cast<int32_t>(uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24);
  if (n == 0) return;
  checked_stream_length(n);  // refused before a byte is read
  // The length comes from the stream: it is read in steps, straight into the body when it fits in
  // one, so a length the stream cannot back fails at its first missing byte, having allocated at
  // most one step beyond what the stream delivered.
  constexpr int32_t kStep = 1 << 16;
  if (n <= kStep) {
    char* p = getbuffer(n);
    if (!p) return;
    auto got = reader.read(p, n);
    if (got != n) {
      base_.clear();
      refuse_short_stream(got > 0 ? got : 0, n);
    }
    return;
  }
  std::string bytes;
  while (bytes.size() < static_cast<size_t>(n)) {
    size_t at = bytes.size();
    auto want = static_cast<int32_t>(std::min(static_cast<size_t>(kStep), static_cast<size_t>(n) - at));
    bytes.resize(at + static_cast<size_t>(want));
    auto got = reader.read(bytes.data() + at, want);
    if (got != want) refuse_short_stream(static_cast<int64_t>(at) + (got > 0 ? got : 0), n);
  }
  char* p = getbuffer(n);
  if (p) memcpy(p, bytes.data(), bytes.size());
}

template <class Block>
ustring ustring::from_filemem(const Block* block) {
  ustring s;
  if (!block || block->size() <= 0) return s;
  const auto* bytes = reinterpret_cast<const char*>(block->constdata());
  if (!bytes) return s;
  auto n = static_cast<size_t>(block->size());
  char* p = s.getbuffer(static_cast<int32_t>(n));
  if (!p) return s;
  const void* zero = memchr(bytes, 0, n);
  size_t copied = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : n;
  memcpy(p, bytes, copied);
  memset(p + copied, 0, n - copied);
  return s;
}

template <class W>
void ustring::write_stream(W& writer) const {
  int32_t n = bytelength();
  unsigned char raw[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  writer.write(raw, 4);
  if (n > 0) writer.write(c_str(), n);
}

#include "text/stringlist.h"
#include "text/uwstring.h"
