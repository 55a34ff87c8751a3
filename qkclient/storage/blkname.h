// Names and numbers of blocks on the storage server.
//
// blkname: the fixed 64-byte name of one block, compared bytewise (memcmp order) so names sort and
// ranges of names can be asked for. A name holds a text (NUL-terminated, at most 63 bytes), up to 64
// binary bytes, or a number as "%#63llx" (right-aligned in 63 characters, so byte order is numeric
// order). Its bytes are its transfer image.
//
// blknumber: the 36-byte identity of a block derived from its parent: the SHA-1 of the parent's
// number, the block's index in the parent, the kind of branch and when it was made. Packed
// little-endian on the wire (load and store); the text form is "<40 hex>,<branch>,<index>[,<time>]".
//
// Plain values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

#include "base/hashcode.h"
#include "base/memman.h"
#include "text/ustring.h"

class blkname {
 public:
  QK_ALLOC_TAG("blkname")

  static constexpr int32_t SIZE = 64;
  // The null name: 64 zero bytes.
  static const blkname null;

  // Up to 64 bytes; the rest zero. Missing bytes or a longer length: the error line, a zero name,
  // false.
  bool setbin(const void* data, int32_t length);
  // A text of at most 63 bytes, the rest zero; false when there is no text or it did not fit
  // whole (its first 63 bytes are kept).
  bool setText(const char* text);
  bool setText(const ustring& text) { return setText(text.c_str()); }
  bool setNumber(uint64_t value);
  // The name's text read as a hexadecimal number (blanks and "0x" first are allowed); 0 when it
  // does not start with one.
  uint64_t number() const;
  bool prevNumber() { return setNumber(number() - 1); }
  bool nextNumber() { return setNumber(number() + 1); }
  // Bytes 0-62 as one big-endian number minus or plus one; byte 63 (a text's terminator) stays.
  void decrement();
  void increment();
  void setMin() { memset(bytes, 0, SIZE); }
  void setMax() { memset(bytes, 0xFF, SIZE); }
  bool isNull() const { return *this == null; }
  // The bytes before the first zero byte (64 when there is none).
  uint32_t length() const;
  // Those bytes as a text.
  ustring text() const;
  bool hasSlash() const { return memchr(bytes, '/', SIZE) != nullptr; }
  // Whether the name may name a block: no '/', and its path form passes is_valid_name_text.
  bool isValid() const;
  // The printable ones of the first 8 bytes, then their values: "abc ( 61 62 63 00 00 00 00 00)".
  ustring image() const;

  friend bool operator==(const blkname& a, const blkname& b) { return memcmp(a.bytes, b.bytes, SIZE) == 0; }
  friend std::strong_ordering operator<=>(const blkname& a, const blkname& b) {
    return memcmp(a.bytes, b.bytes, SIZE) <=> 0;
  }

  uint8_t bytes[SIZE] = {};
};

class blknumber {
 public:
  QK_ALLOC_TAG("blknumber")

  static constexpr int32_t SIZE = 36;
  enum : uint32_t { CHILD = 0, BACKUP_SPLIT = 1, DIRECTORY_SPLIT = 2, ACCESS_SPLIT = 3 };

  // The 36-byte image: ParentId (20), dirIndex (u64), branchType (u32), timestamp (u32).
  void load(const uint8_t* image);
  void store(uint8_t* image) const;

  // "%s,%#x,%#llx" with ParentId, branchType and dirIndex, and ",%u" with a non-zero timestamp.
  ustring text() const;
  // The text form back: 40 hexadecimal digits, a branch type and an index in hexadecimal, and an
  // optional decimal time; an item that does not read gives 0. False, and a zero number, when there
  // are fewer than three items or the first is no hash; the text may come from a peer.
  bool parse(const ustring& text);
  // SHA-1 of the text form.
  hashcode digest() const;
  // The number of a block below this one, made now.
  blknumber child(uint64_t index, uint32_t branch = CHILD) const;
  // "ParentId: %s  branchType: %s  dirIndex: %llx  timestamp: %u".
  ustring image() const;

  hashcode ParentId;
  uint64_t dirIndex = 0;
  uint32_t branchType = CHILD;
  uint32_t timestamp = 0;  // seconds since 1970, 0 = none; unsigned, so it holds until 2106
};
