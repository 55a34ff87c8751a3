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
  void add(uint64_t word) { h_ = (std::rotl(h_, 23) ^ word) * kMul; }
  uint64_t value() const { return finish(h_); }

 private:
  static constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  static constexpr uint64_t kSeed = 0x243f6a8885a308d3ull;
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

// Calls f on n bytes as words that together hold every byte: whole words, and for a length that is
// not a multiple of 8 the last 8 bytes once more (overlapping the word before), or short_at of a
// text shorter than 8. Two texts of one length give equal words exactly when their bytes are
// equal, and so do the byte-wise rules (case folding) applied to the words.
template <class F>
void for_words(const unsigned char* p, size_t n, F&& f) {
  if (n < 8) {
    if (n) f(short_at(p, n));
    return;
  }
  const unsigned char* last = p + n - 8;
  for (; p < last; p += 8) f(word_at(p));
  f(word_at(last));
}

// The hash of n bytes, each word first passed through map (a word-wise rule such as a case
// folding, or none).
template <class Map>
uint64_t of_bytes(const unsigned char* p, size_t n, Map map) {
  stream s(n);
  for_words(p, n, [&](uint64_t w) { s.add(map(w)); });
  return s.value();
}

inline uint64_t of_bytes(const void* p, size_t n) {
  return of_bytes(static_cast<const unsigned char*>(p), n, [](uint64_t w) { return w; });
}

// A plain value (an integer or an address).
inline uint64_t of_value(uint64_t v) { return finish(v + 0x243f6a8885a308d3ull); }

}  // namespace indexhash
