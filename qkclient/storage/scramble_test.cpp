#include "storage/scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/hashcode.h"
#include "base/scramble_table.h"
#include "capture.h"
#include "diag/debug.h"
#include "file/fileref.h"
#include "storage/lockeddouble.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The scramble word by word, as a peer would write it.
uint32_t reference_scramble(uint32_t seed, std::vector<uint8_t>& bytes, int32_t length) {
  const uint32_t key = scramble_table[seed & 0xFF];
  uint32_t check = 0;
  for (int32_t i = 0; i + 4 <= length; i += 4) {
    uint32_t w =
        uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 3]) << 24;
    w ^= key;
    check ^= w;
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return check;
}

TEST(scramble, fixed_vector) {
  std::vector<uint8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Seed 0x101 takes table word 1, 0x77073096: 0x03020100 ^ key, 0x07060504 ^ key; bytes 8-9 stay.
  EXPECT_EQ(scramble_words(0x101, bytes.data(), 10), 0x74053196u ^ 0x70013592u);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x96, 0x31, 0x05, 0x74, 0x92, 0x35, 0x01, 0x70, 8, 9}));
}

TEST(scramble, lengths_and_seeds) {
  for (int32_t length : {-4, 0, 3, 4, 7, 31, 32, 33, 36, 64, 65, 100, 4096 + 3}) {
    for (uint32_t seed : {0x00u, 0x2Au, 0xFFu}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed);
      const std::vector<uint8_t> plain = pattern(static_cast<size_t>(length > 0 ? length : 0) + 8, 7);
      std::vector<uint8_t> expected = plain;
      const uint32_t check = reference_scramble(seed, expected, length);
      std::vector<uint8_t> wire = plain;
      EXPECT_EQ(scramble_words(seed, wire.data(), length), check);
      EXPECT_EQ(wire, expected);  // the bytes after the last whole word, and past the length, stay
      // Seeds that differ only above their lowest byte scramble alike.
      std::vector<uint8_t> high = plain;
      EXPECT_EQ(scramble_words(seed | 0xABCD00u, high.data(), length), check);
      EXPECT_EQ(high, expected);
      // Unscrambling answers the same check word, of the words it found, and restores the buffer.
      EXPECT_EQ(unscramble_words(seed, wire.data(), length), check);
      EXPECT_EQ(wire, plain);
      if (length < 4) {
        EXPECT_EQ(check, 0u);
      }
    }
  }
}

// The window hash is the block checksum of the 32 bytes: one function serves both.
TEST(hash_window, is_the_block_checksum_of_the_window) {
  const std::vector<uint8_t> bytes = pattern(96, 11);
  fileref file;
  file.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  uint32_t rolled = 0;
  for (int32_t offset = 0; offset + 32 <= 96; ++offset) {
    SCOPED_TRACE(offset);
    uint32_t from_window = 0x12345678, from_checksum = 0x9ABCDEF0;
    hash_window(from_window, file, offset);
    block_checksum(from_checksum, bytes.data() + offset);
    EXPECT_EQ(from_window, from_checksum);  // the starting values are shifted out entirely
    uint32_t formula = 0;
    for (int i = 0; i < 32; ++i) formula ^= scramble_table[bytes[offset + i]] >> (31 - i);
    EXPECT_EQ(from_window, formula);
    // One more step with the next byte gives the window one byte further on.
    if (offset == 0) rolled = from_window;
    EXPECT_EQ(rolled, from_window);
    if (offset + 32 < 96) block_checksum_step(rolled, bytes[offset + 32]);
  }
  // The bytes through a slice of the file read the same.
  uint32_t sliced = 0, whole = 0;
  hash_window(sliced, file.getslice(16, 64), 8);
  hash_window(whole, file, 24);
  EXPECT_EQ(sliced, whole);
}

// A window that runs past the file reads none of the bytes after it: the failed check, then zeros
// in place of the missing bytes, so the answer depends on the file alone.
TEST(hash_window, a_window_past_the_file_reads_zeros_for_the_missing_bytes) {
  EXPECT_DEATH(
      {
        std::vector<uint8_t> bytes(31, 7);
        fileref file;
        file.from_bytes(bytes.data(), 31);
        uint32_t h = 0;
        hash_window(h, file, 0);
      },
      "assert error \\(offset >= 0 && offset \\+ 32 <= size\\), fileref line");
  // With the diagnostics object the check reports and returns, as in the program.
  debug::create("qktest");
  line_capture cap;
  const std::vector<uint8_t> bytes = pattern(40, 5);
  struct row {
    int32_t size, offset;
  } rows[] = {{31, 0}, {40, 20}, {40, 39}, {40, 40}, {40, -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    fileref file;
    file.from_bytes(bytes.data(), r.size);
    unsigned char window[32] = {};
    for (int32_t i = 0; i < 32 && r.offset >= 0 && r.offset + i < r.size; ++i) window[i] = bytes[r.offset + i];
    uint32_t got = 1, expected = 1;
    hash_window(got, file, r.offset);
    block_checksum(expected, window);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(cap.contains("assert error (offset >= 0 && offset + 32 <= size), fileref line"));
  }
  debug::destroy();
}

TEST(hash_window, an_empty_file_is_the_file_layers_assertion) {
  EXPECT_DEATH(
      {
        uint32_t h = 0;
        hash_window(h, fileref(), 0);
      },
      "assert error \\(false\\), fileref line");
}

TEST(lockeddouble, operations_answer_as_they_change) {
  lockeddouble d;
  EXPECT_EQ(d.decrement(), -1);
  EXPECT_EQ(d.get(), -1);
  EXPECT_EQ(d.increment(), 1);
  EXPECT_EQ(d.add(2.5), 2.5);
  EXPECT_EQ(d.exchange(10), 2.5);
  EXPECT_EQ(d.get(), 10);
  EXPECT_EQ(d.set(4), 4);
  EXPECT_EQ(d.get(), 4);
  // Large counts stay exact as doubles far past 32 bits.
  d.set(4294967296.0 * 1024);
  d.increment();
  EXPECT_EQ(d.get(), 4294967296.0 * 1024 + 1);
}

}  // namespace
