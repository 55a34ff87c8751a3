// ustring: the one narrow string of the program, a small handle on a shared, counted, immutable
// body (stringbase). Copying shares the body; every operation that makes other text makes a new
// body. The bytes are UTF-8 by convention. The empty string has no body and costs no allocation.
//
// Thread safety: bodies never change once shared, so any number of handles on one body may be read
// on any threads; one ustring object must not be assigned on one thread while another reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

#include "base/countptr.h"
#include "base/refcounter.h"

// The body: length bytes of text and a terminating 0 at str[length].
class stringbase : public countptr {
 public:
  QK_ALLOC_TAG("stringbase")

  // A body of n bytes (0 <= n < 2147483647) whose byte n is 0; the other bytes are the maker's to
  // fill. When the bytes cannot be had the body has length 0 and no bytes.
  static stringbase* make(int32_t n);
  ~stringbase() override;

  char* str = nullptr;
  int32_t length = 0;
  // Cached classification of the bytes; 0 = not yet classified. Concurrent writers store the same
  // value, so it needs no lock.
  std::atomic<uint32_t> flags{0};

 private:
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
  // From the data-block form of a stream with read(void*, int32_t): a 4-byte little-endian length,
  // then the bytes.
  template <class R, class = decltype(std::declval<R&>().read(static_cast<void*>(nullptr), int32_t{}))>
  explicit ustring(R& reader);
  virtual ~ustring();

  static ustring from_cstring(const char* p);

  ustring& operator=(const ustring& other) noexcept = default;
  ustring& operator=(ustring&& other) noexcept = default;
  ustring& operator=(const char* p);

  // Case-insensitive equality and ordering: hashed and ordered containers keyed by ustring compare
  // through these; a subclass that overrides them changes the key semantics of its containers.
  virtual bool equals_nocase(const ustring& other) const;
  virtual bool less_nocase(const ustring& other) const;
  // The hash of the exact bytes used by the string-keyed tables.
  uint32_t hashvalue() const;
  // A copy with letters mapped to lower case: the folding that equals_nocase ignores, so
  // case-insensitive tables can bucket keys by lower().hashvalue().
  ustring lower() const;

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

template <class R, class>
ustring::ustring(R& reader) {
  unsigned char raw[4] = {0, 0, 0, 0};
  reader.read(raw, 4);
  int32_t n = static_cast<int32_t>(uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
                                   uint32_t(raw[3]) << 24);
  if (n <= 0) return;
  char* p = getbuffer(n);
  if (p) reader.read(p, n);
}

template <class W>
void ustring::write_stream(W& writer) const {
  int32_t n = bytelength();
  unsigned char raw[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  writer.write(raw, 4);
  if (n > 0) writer.write(c_str(), n);
}
