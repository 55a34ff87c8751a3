// The identifiers of a data location: byte strings shared between copies (the bytes never change
// once made). GenericId is the byte string; SavesetId names the backup the data belongs to and
// MetadataId the metadata record (for the server storage a 20-byte hash).
//
// Thread safety: an identifier is a value owned by one thread; copies share the bytes through a
// shared pointer whose count is atomic, so copies may live on different threads.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "base/shared_ptr.h"
#include "text/ustring.h"

namespace location_types {

class GenericId {
 public:
  GenericId() = default;
  // The bytes, with one 0 byte kept behind them.
  GenericId(const void* bytes, uint64_t length);
  explicit GenericId(const ustring& text);
  // The bytes of the number's decimal text.
  explicit GenericId(uint64_t number);
  GenericId(const GenericId&) = default;
  GenericId& operator=(const GenericId&) = default;
  // Length 0, then the bytes released (freed with their last holder).
  virtual ~GenericId();

  // A new array of n bytes (contents not set); false, with length 0, when it cannot be had.
  bool alloc(uint64_t n);
  uint64_t length() const { return length_; }
  const unsigned char* bytes() const { return bytes_.get(); }
  bool isempty() const { return length_ == 0 || !bytes_; }

  // A shorter id is less; ids of equal length compare bytewise.
  bool operator<(const GenericId& other) const;
  bool operator==(const GenericId& other) const;
  bool operator!=(const GenericId& other) const { return !(*this == other); }
  // The bytes are the decimal text of the number.
  bool equals_number(uint64_t number) const;

 protected:
  void assign(const void* bytes, uint64_t length);

  pellox::shared_ptr<unsigned char> bytes_;
  uint64_t length_ = 0;
};

class SavesetId : public GenericId {
 public:
  using GenericId::GenericId;
  SavesetId() = default;
  // Each byte as itself when printable, otherwise as its lower-case hex digits ("%x").
  ustring text() const;
};

class MetadataId : public GenericId {
 public:
  using GenericId::GenericId;
  MetadataId() = default;
  // Exactly the 20 bytes of the hash.
  explicit MetadataId(const hashcode& hash);
  // The 40-digit hex form of a hash.
  static MetadataId from_text(const ustring& hex);

  // The id's 20 bytes; the all-zero hash when empty, and also (after the debug line "Can't convert
  // Metadata") for any other length.
  hashcode hash() const;
  // The 40 lower-case hex digits of the hash, and the first 20 of them followed by "...".
  ustring text() const;
  ustring short_text() const;
};

}  // namespace location_types
