// hashcode: a 20-byte SHA-1 value with its hex text forms, word views and bit counts; lowhash:
// the SHA-1 digests of buffers, of files made of pieces and of item keys; the hex text routines
// and the table-driven checksum of a 32-byte block. Values are plain data; every digest uses a
// hash object of its own, so any thread may compute digests.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "base/countptr.h"
#include "base/scramble_table.h"
#include "text/ustring.h"

class hashcode {
 public:
  static constexpr int SIZE = 20;

  // Fills the value from exactly 40 hex digits (either case); a bad digit is reported and read as 0.
  void from_hex(const ustring& text);
  ustring to_hex() const;
  // The first five bytes as 10 digits and "..." (13 characters).
  ustring short_hex() const;
  // Little-endian word views: two 64-bit words (bytes 0-15), five 32-bit words.
  uint64_t& word64(int32_t index);
  uint32_t& word32(int32_t index);
  // The low 52 bits of the little-endian word of bytes 12-19, divided by 2^52: in [0, 1).
  double fraction() const;
  // Bytes compared as unsigned from byte 0.
  int32_t compare(const hashcode& other) const;
  hashcode& exclusive_or(hashcode& out, const hashcode& other) const;
  int32_t count_zero_bits() const;
  // Zero bits before the first 1, reading from bit 7 of byte 19 down.
  int32_t leading_zero_bits() const;
  // Zero bits before the first 1, reading from bit 0 of byte 0 up.
  int32_t trailing_zero_bits() const;

  const unsigned char* data() const { return u_.bytes; }
  unsigned char* data() { return u_.bytes; }

  friend bool operator==(const hashcode& a, const hashcode& b);
  // The 20 raw bytes, no text form.
  friend std::ostream& operator<<(std::ostream& out, const hashcode& h);
  friend std::istream& operator>>(std::istream& in, hashcode& h);

 private:
  union {
    unsigned char bytes[SIZE];
    uint32_t words32[SIZE / 4];
    uint64_t words64[SIZE / 8];
  } u_{};
};

// SHA-1 of no bytes: the "no digest" marker.
extern const hashcode empty_hashcode;

// The same 40-digit text as hashcode::to_hex, for 20 bytes held elsewhere.
ustring hex_image(const unsigned char* bytes20);

// Prepares the process's digest provider once; every digest calls it.
void init_cryptoapi_provider();

// One SHA-1 computation. Made by create, released on every path by release.
class lowhashimpl {
 public:
  QK_ALLOC_TAG("lowhashimpl")
  static lowhashimpl* create();
  void add(const void* data, int32_t count);
  void value(hashcode& out);
  void release();

 private:
  lowhashimpl() = default;
  ~lowhashimpl() = default;
  void* ctx_ = nullptr;
};

class lowhash {
 public:
  // A null pointer with count 0 is the empty input.
  static void hash_buffer(hashcode& out, const void* data, int32_t count);
  // The digest of a file's data: of its pieces one after the other when it has any, otherwise of
  // its own bytes; an empty handle digests nothing. F is a counted file handle with isnull(),
  // numchildren(), getchild(i) (an empty handle for a missing child), data(), size() and release().
  template <class F>
  static void hash_fileref(hashcode& out, const F& file);
  // The key of a directory item: a (4 bytes LE), b (8 LE), c, d, e (4 LE, only when not 0), then
  // the lower-case name.
  static void compute(hashcode& out, const ustring& name, uint32_t a, uint64_t b, uint8_t c, uint8_t d, uint32_t e);
};

// 0-15 for a hex digit; any other byte is reported and gives 0.
int hex_digit_value(int c);
// Decodes pairs of hex digits into buf (zeroed first); 0 for a text longer than 2 * capacity or of
// odd length (reported).
int32_t hex_decode(const ustring& text, unsigned char* buf, int32_t capacity);

// Folds 32 bytes into state through the scramble table: 32 steps of block_checksum_step, after
// which the state depends on the 32 bytes alone. One more step with the byte after them gives the
// checksum of the 32 bytes one further on, so the checksum rolls over a buffer a byte at a time.
void block_checksum(uint32_t& state, const unsigned char* bytes32);
inline void block_checksum_step(uint32_t& state, unsigned char byte) { state = (state >> 1) ^ scramble_table[byte]; }

template <class F>
void lowhash::hash_fileref(hashcode& out, const F& file) {
  lowhashimpl* h = lowhashimpl::create();
  try {
    if (!file.isnull() && file.numchildren() > 0) {
      for (int32_t i = 0; i < file.numchildren(); ++i) {
        F child = file.getchild(i);
        if (!child.isnull()) h->add(child.data(), child.size());
        child.release();
      }
    } else if (!file.isnull()) {
      h->add(file.data(), file.size());
    }
    h->value(out);
  } catch (...) {
    h->release();
    throw;
  }
  h->release();
}
