/*
 * Holds an identifier as a shared byte array with a length, and builds, compares and prints it.
 * The constructors take a fresh array from alloc, fill it and set length_ last, so the id stays
 * empty when the array cannot be had. Numbers and texts are reduced to bytes first, and the hex
 * forms of a metadata id go through hashcode.
 */
#include "path/location_ids.h"

#include <cstring>
#include <new>
#include <string>

#include "base/debug.h"
#include "text/format.h"

namespace location_types {

GenericId::GenericId(const void* bytes, uint64_t length) { assign(bytes, length); }

GenericId::GenericId(const ustring& text) { assign(text.c_str(), static_cast<uint64_t>(text.bytelength())); }

GenericId::GenericId(uint64_t number) {
  const std::string text = std::to_string(number);
  assign(text.data(), text.size());
}

GenericId::~GenericId() {
  length_ = 0;
  bytes_ = pellox::shared_ptr<unsigned char>();
}

// On success length_ is left as it was; the caller fills the array and then sets the length.
bool GenericId::alloc(uint64_t n) {
  auto* array = new (std::nothrow) unsigned char[n];
  if (!array) {
    bytes_ = pellox::shared_ptr<unsigned char>();
    length_ = 0;
    return false;
  }
  bytes_ = pellox::shared_ptr<unsigned char>(array, pellox::array_deleter<unsigned char>());
  return true;
}

void GenericId::assign(const void* bytes, uint64_t length) {
  length_ = 0;
  if (!alloc(length + 1)) return;
  if (length) memcpy(bytes_.get(), bytes, length);
  bytes_.get()[length] = 0;
  length_ = length;
}

bool GenericId::operator<(const GenericId& other) const {
  if (length_ != other.length_) return length_ < other.length_;
  // The length test makes neither of two empty ids less than the other, and keeps their null
  // pointers from memcmp.
  return length_ != 0 && memcmp(bytes(), other.bytes(), length_) < 0;
}

bool GenericId::operator==(const GenericId& other) const {
  return length_ == other.length_ && (length_ == 0 || memcmp(bytes(), other.bytes(), length_) == 0);
}

bool GenericId::equals_number(uint64_t number) const { return *this == GenericId(number); }

ustring SavesetId::text() const {
  std::string out;
  // The hex digits are not padded: byte 0x01 gives "1", just like the character 1, so the text
  // cannot be turned back into bytes.
  for (uint64_t i = 0; i < length_; ++i) {
    const unsigned char c = bytes()[i];
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += format_string_std("%x", c).c_str();
  }
  return ustring(out);
}

MetadataId::MetadataId(const hashcode& hash) {
  // No 0 byte is kept behind these 20, unlike in ids made through assign.
  if (!alloc(hashcode::SIZE)) return;
  memcpy(bytes_.get(), hash.data(), hashcode::SIZE);
  length_ = hashcode::SIZE;
}

MetadataId MetadataId::from_text(const ustring& hex) {
  hashcode hash;
  hash.from_hex(hex);
  return MetadataId(hash);
}

hashcode MetadataId::hash() const {
  hashcode out;
  if (length_ == hashcode::SIZE && bytes_) {
    memcpy(out.data(), bytes(), hashcode::SIZE);
  } else if (!isempty()) {
    debug::printf("Can't convert Metadata");
  }
  return out;
}

ustring MetadataId::text() const { return hash().to_hex(); }

ustring MetadataId::short_text() const { return text().substr(0, 20) + "..."; }

}  // namespace location_types
