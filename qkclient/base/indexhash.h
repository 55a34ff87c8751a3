// 64-bit hashes for the lookup indexes of the hashed tables: keys are read whole, 8 bytes at a time,
// and every input bit reaches every output bit. They live only in memory (never stored, sent or
// used for an order), so they may change from one build to the next.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace indexhash {

// Murmur3's 64-bit finaliser.
inline uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// A hash fed one 64-bit word at a time. Each step is one-to-one in the word, so two inputs of one
// length that differ in a single word never meet.
class stream {
 public:
  explicit stream(uint64_t length) : h_(length * kMul + kSeed) {}
  void add(uint64_t word) { h_ = step(h_, word); }
  uint64_t value() const { return finish(h_); }

  static constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  static constexpr uint64_t kSeed = 0x243f6a8885a308d3ull;
  static uint64_t step(uint64_t h, uint64_t word) { return (std::rotl(h, 23) ^ word) * kMul; }

 private:
  uint64_t h_;
};

// 8 bytes as one word.
inline uint64_t word_at(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

// 1 to 7 bytes as one word, every byte in it at least once (some twice): two inputs of one length
// give the same word exactly when their bytes are the same.
inline uint64_t short_at(const unsigned char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + n - 4, 4);
    return a | static_cast<uint64_t>(b) << 32;
  }
  return p[0] | static_cast<uint64_t>(p[n / 2]) << 8 | static_cast<uint64_t>(p[n - 1]) << 16;
}

// The 128-bit product of two words, its halves folded together.
inline uint64_t mum(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// The hash of n bytes, each word first passed through map (a word-wise rule such as a case
// folding, or none). Each multiplication takes in 16 bytes, and two lanes take alternate 16-byte
// halves of every 32 bytes, so a key of a few dozen bytes costs a handful of dependent steps.
// Every byte is read: the last 16 bytes of a text longer than 16 are read once more, overlapping
// the words before them (the length is hashed too).
template <class Map>
uint64_t of_bytes(const unsigned char* p, size_t n, Map map) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  uint64_t seed = stream::kSeed ^ mum(n ^ k0, k1);
  uint64_t a = 0, b = 0;
  if (n > 16) {
    size_t left = n;
    if (left > 32) {
      uint64_t other = seed;
      do {
        seed = mum(map(word_at(p)) ^ k1, map(word_at(p + 8)) ^ seed);
        other = mum(map(word_at(p + 16)) ^ k2, map(word_at(p + 24)) ^ other);
        p += 32;
        left -= 32;
      } while (left > 32);
      seed ^= other;
    }
    if (left > 16) {
      seed = mum(map(word_at(p)) ^ k1, map(word_at(p + 8)) ^ seed);
      p += 16;
      left -= 16;
    }
    a = map(word_at(p + left - 16));
    b = map(word_at(p + left - 8));
  } else if (n >= 8) {
    a = map(word_at(p));
    b = map(word_at(p + n - 8));
  } else if (n > 0) {
    a = map(short_at(p, n));
  }
  return mum(mum(a ^ k1, b ^ seed) ^ k0, n ^ k2);
}

inline uint64_t of_bytes(const void* p, size_t n) {
  return of_bytes(static_cast<const unsigned char*>(p), n, [](uint64_t w) { return w; });
}

// A plain value (an integer or an address).
inline uint64_t of_value(uint64_t v) { return finish(v + 0x243f6a8885a308d3ull); }

}  // namespace indexhash
