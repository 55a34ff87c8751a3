// The key kinds of the associative table tassoc<K,V>: what a key must give the table (a 32-bit
// bucket hash, a 64-bit index hash, optionally a cheap list hash, and an equality of a stored key
// with a probe key) through the traits class tassoc_key<K>, and the plain-value keys scalar<T> and univint. Key kinds
// of later layers (work-order and plug-in identifiers, security identifiers) specialise tassoc_key<K> beside their own
// type.
//
// Thread safety: the traits are pure functions of the keys; keys are values owned by their table.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/indexhash.h"
#include "text/csustring.h"
#include "text/ustring.h"

// tassoc_key<K> has three static members, and may have a fourth:
//   static uint32_t hash(const K& key);                      the bucket is hash % bucket count
//   static uint64_t index_hash(const K& key);                the hash of the table's lookup index
//   static bool equal(const K& stored, const K& probe);     the stored key is always on the left
//   static uint32_t list_hash(const K& key);                 the hash of a small table's short list
// Keys that are equal must share every hash. The bucket hash decides the walk order and never
// changes; the index hash reads the whole key and may change between builds. The list hash may be
// weaker and should be cheaper than the index hash; without one, short lists use the index hash.
// A key kind without a specialisation cannot be used as a table key.
template <class K>
struct tassoc_key;

// The hash of text keys whose equality ignores letter case: the hash of the case-folded text, so
// that two keys that compare equal always land in one bucket. Text without capitals folds to
// itself, so it keeps the exact hash (and its bucket); 7-bit text is folded without a copy.
uint32_t nocase_text_hash(const ustring& text);

// Case-insensitive text keys: the stored key's virtual equality decides, so a subclass with its
// own equality (the case-sensitive string) keeps its meaning inside the table.
template <>
struct tassoc_key<ustring> {
  static uint32_t hash(const ustring& key) { return nocase_text_hash(key); }
  static uint64_t index_hash(const ustring& key) { return key.hash64_nocase(); }
  static uint32_t list_hash(const ustring& key) { return key.list_hash_nocase(); }
  static bool equal(const ustring& stored, const ustring& probe) { return stored.equals_nocase(probe); }
};

// Case-sensitive text keys hash their exact bytes; the stored key's virtual equality is the
// case-sensitive one.
template <>
struct tassoc_key<csustring> {
  static uint32_t hash(const csustring& key) { return key.hashvalue(); }
  static uint64_t index_hash(const csustring& key) { return key.hash64(); }
  static uint32_t list_hash(const csustring& key) { return key.list_hash(); }
  static bool equal(const csustring& stored, const csustring& probe) { return stored.equals_nocase(probe); }
};

// One plain value as a key: an integer or an address. The hash is the complement of the low 32
// bits, so with the usual 32 buckets only the low five bits choose the bucket.
template <class T>
class scalar {
  static_assert(std::is_integral_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>,
                "scalar keys hold integers, enumerations or addresses");

 public:
  scalar() = default;
  scalar(T v) : value_(v) {}  // NOLINT: implicit, like the value it wraps
  T get() const { return value_; }
  operator T() const { return value_; }  // NOLINT

  uint32_t low32() const { return static_cast<uint32_t>(bits()); }
  // All the bits of the value.
  uint64_t bits() const {
    if constexpr (std::is_pointer_v<T>)
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value_));
    else
      return static_cast<uint64_t>(value_);
  }

 private:
  T value_{};
};

template <class T>
struct tassoc_key<scalar<T>> {
  static uint32_t hash(const scalar<T>& key) { return ~key.low32(); }
  static uint64_t index_hash(const scalar<T>& key) { return indexhash::of_value(key.bits()); }
  static uint32_t list_hash(const scalar<T>& key) { return static_cast<uint32_t>(key.bits() ^ (key.bits() >> 32)); }
  static bool equal(const scalar<T>& stored, const scalar<T>& probe) { return stored.get() == probe.get(); }
};

// One 32-bit integer as a key.
class univint {
 public:
  univint() = default;
  univint(int32_t v) : value_(v) {}  // NOLINT
  int32_t get() const { return value_; }
  operator int32_t() const { return value_; }  // NOLINT

 private:
  int32_t value_ = 0;
};

template <>
struct tassoc_key<univint> {
  static uint32_t hash(const univint& key) { return ~static_cast<uint32_t>(key.get()); }
  static uint64_t index_hash(const univint& key) { return indexhash::of_value(static_cast<uint32_t>(key.get())); }
  static uint32_t list_hash(const univint& key) { return static_cast<uint32_t>(key.get()); }
  static bool equal(const univint& stored, const univint& probe) { return stored.get() == probe.get(); }
};

// The rules of security-identifier keys, over the identifier's bytes, for the specialisation that
// the security-identifier type gives itself: the hash starts from the length and takes every byte
// in by exclusive-or; two identifiers are equal when their common prefix matches and their lengths
// are equal. An identifier without bytes hashes to 0.
inline uint32_t sid_key_hash(const unsigned char* bytes, uint32_t length) {
  if (!bytes) return 0;
  uint32_t h = length;
  for (uint32_t i = 0; i < length; ++i) h ^= bytes[i];
  return h;
}

inline bool sid_key_equal(const unsigned char* a, uint32_t alen, const unsigned char* b, uint32_t blen) {
  if (!a) alen = 0;
  if (!b) blen = 0;
  uint32_t common = alen < blen ? alen : blen;
  if (common > 0 && memcmp(a, b, common) != 0) return false;
  return alen == blen;
}
