/*
 * Pins the digest, text and checksum routines to known values. SHA-1 is checked against standard
 * vectors, and the helper that hashes a buffer to hex then serves as the reference for item keys,
 * whose byte layout is written out by hand. A fake file handle stands in for the template
 * parameter of the piecewise digest and counts releases. Tests that expect a report capture the
 * log lines while they run.
 */
#include "base/hashcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/scramble_table.h"
#include "capture.h"

namespace {

std::string hex_of(const void* p, int n) {
  hashcode h;
  lowhash::hash_buffer(h, p, n);
  return h.to_hex().c_str();
}

TEST(hashcode, sha1_fixed_vectors) {
  EXPECT_EQ(hex_of(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_of("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // At 56 bytes the message leaves no room in its first 64-byte block for SHA-1's padding and
  // length, so a second block has to be processed.
  const char* two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex_of(two_blocks, static_cast<int>(strlen(two_blocks))), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  hashcode h;
  lowhash::hash_buffer(h, nullptr, 0);
  EXPECT_TRUE(h == empty_hashcode);
  EXPECT_STREQ(empty_hashcode.short_hex().c_str(), "da39a3ee5e...");
}

TEST(hashcode, text_forms_round_trip) {
  hashcode h;
  lowhash::hash_buffer(h, "abc", 3);
  hashcode back;
  // Upper-case digits must decode to the same bytes that the lower-case output came from.
  back.from_hex("A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_TRUE(back == h);
  EXPECT_EQ(h.short_hex().bytelength(), 13);
  EXPECT_STREQ(hex_image(h.data()).c_str(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(h.word32(0), 0x363e99a9u);  // little-endian view of the first four bytes
  // Bytes 8 to 15 are ba 3e 25 71 78 50 c2 6c, read with the last one most significant.
  EXPECT_EQ(h.word64(1), 0x6cc2507871253ebau);

  std::stringstream stream;
  stream << h;
  EXPECT_EQ(stream.str().size(), 20u);
  hashcode read;
  stream >> read;
  EXPECT_TRUE(read == h);

  line_capture lines;
  hashcode z;
  z.from_hex("zz993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(z.data()[0], 0);
  EXPECT_TRUE(lines.contains("Invalid hex character (0x7a) in intval"));

  // Turns failed assertions under the "hashcode" name into exceptions for the three calls below.
  // The setting is removed again afterwards so that it does not reach other tests.
  debug::addsrcfileexception("hashcode", 3);
  EXPECT_THROW(z.from_hex(ustring('a', 39)), server_exception);
  EXPECT_THROW(z.word32(5), server_exception);
  EXPECT_THROW(z.word64(-1), server_exception);
  debug::removesrcfileexception("hashcode");
  EXPECT_TRUE(lines.contains("assert exception (hexhash") ||
              lines.contains("assert exception (text.bytelength() == 2 * SIZE)"));
}

TEST(hashcode, bit_counts_compare_and_xor) {
  hashcode zero;
  EXPECT_EQ(zero.count_zero_bits(), 160);
  EXPECT_EQ(zero.leading_zero_bits(), 160);
  EXPECT_EQ(zero.trailing_zero_bits(), 160);
  hashcode top;
  // Byte 19 is the most significant end for leading_zero_bits, so its lowest bit has seven zeros
  // before it; read from the other end, 19 whole bytes come first.
  top.data()[19] = 1;
  EXPECT_EQ(top.leading_zero_bits(), 7);
  EXPECT_EQ(top.trailing_zero_bits(), 152);
  EXPECT_EQ(top.count_zero_bits(), 159);
  EXPECT_LT(zero.compare(top), 0);
  EXPECT_GT(top.compare(zero), 0);
  hashcode out;
  top.exclusive_or(out, top);
  EXPECT_TRUE(out == zero);
  hashcode f;
  // Sets every bit fraction reads, the largest case, to show that the result stays below 1.
  memset(f.data() + 12, 0xff, 8);
  EXPECT_LT(f.fraction(), 1.0);
  EXPECT_DOUBLE_EQ(f.fraction(), static_cast<double>((uint64_t{1} << 52) - 1) / static_cast<double>(uint64_t{1} << 52));
  EXPECT_EQ(zero.fraction(), 0.0);
}

TEST(hashcode, item_key_layout) {
  hashcode a, b;
  lowhash::compute(a, "Dir\\File.TXT", 0x01020304, 0x1112131415161718ull, 5, 6, 0);
  lowhash::compute(b, "dir\\file.txt", 0x01020304, 0x1112131415161718ull, 5, 6, 0);
  EXPECT_TRUE(a == b);
  // The expected key: a and b with their lowest byte first, then c and d as single bytes. There is
  // nothing for e, since it is 0 in the first two calls.
  const unsigned char key[] = {4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 5, 6};
  std::string bytes(reinterpret_cast<const char*>(key), sizeof key);
  bytes += "dir\\file.txt";
  EXPECT_EQ(std::string(a.to_hex().c_str()), hex_of(bytes.data(), static_cast<int>(bytes.size())));
  lowhash::compute(b, "dir\\file.txt", 0x01020304, 0x1112131415161718ull, 5, 6, 0x0a0b0c0d);
  std::string with_e(reinterpret_cast<const char*>(key), sizeof key);
  // A non-zero e adds four bytes, lowest first, between d and the name.
  with_e += std::string("\x0d\x0c\x0b\x0a", 4) + "dir\\file.txt";
  EXPECT_EQ(std::string(b.to_hex().c_str()), hex_of(with_e.data(), static_cast<int>(with_e.size())));
}

// A file handle of the shape the digest expects: pieces or own bytes.
struct fake_file {
  const std::vector<std::string>* pieces = nullptr;
  const std::string* own = nullptr;
  // Children copy this pointer, so releases of any handle are added up in one counter.
  mutable int* releases = nullptr;
  bool isnull() const { return !pieces && !own; }
  int32_t numchildren() const { return pieces ? static_cast<int32_t>(pieces->size()) : 0; }
  fake_file getchild(int32_t i) const {
    fake_file c;
    // The child points into the parent's vector, which must stay alive and unchanged while the
    // child is used.
    c.own = &(*pieces)[static_cast<size_t>(i)];
    c.releases = releases;
    return c;
  }
  const void* data() const { return own ? own->data() : nullptr; }
  int32_t size() const { return own ? static_cast<int32_t>(own->size()) : 0; }
  void release() {
    if (releases) ++*releases;
  }
};

TEST(hashcode, file_of_pieces_equals_its_bytes_end_to_end) {
  // The empty middle piece checks that a piece of no bytes leaves the digest equal to that of
  // "abc".
  std::vector<std::string> pieces = {"ab", "", "c"};
  int releases = 0;
  fake_file f;
  f.pieces = &pieces;
  f.releases = &releases;
  hashcode h;
  lowhash::hash_fileref(h, f);
  EXPECT_STREQ(h.to_hex().c_str(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // One release for each piece, the empty one included; the handle passed in is not released by
  // the digest.
  EXPECT_EQ(releases, 3);
  lowhash::hash_fileref(h, fake_file{});
  EXPECT_TRUE(h == empty_hashcode);
}

TEST(hashcode, hex_decode) {
  unsigned char buf[2];
  EXPECT_EQ(hex_decode("0A1b", buf, 2), 2);
  EXPECT_EQ(buf[0], 0x0a);
  EXPECT_EQ(buf[1], 0x1b);
  // Starts non-zero so that the check below proves the buffer is cleared even when the text is
  // rejected as too long.
  unsigned char one[1] = {9};
  EXPECT_EQ(hex_decode("0A1b", one, 1), 0);
  EXPECT_EQ(one[0], 0);
  line_capture lines;
  // Three digits fit the capacity of two bytes, so the call gets as far as the odd-length check
  // and its message.
  EXPECT_EQ(hex_decode("0A1", buf, 2), 0);
  EXPECT_TRUE(lines.contains("Invalid hex content.  String must contain a multiple of 2 characters."));
  EXPECT_EQ(hex_digit_value('F'), 15);
}

TEST(hashcode, scramble_table_and_block_checksum) {
  EXPECT_EQ(scramble_table[0], 0u);
  EXPECT_EQ(scramble_table[1], 0x77073096u);
  EXPECT_EQ(scramble_table[255], 0x2d02ef8du);
  unsigned char zeros[32] = {};
  uint32_t state = 0xffffffffu;
  block_checksum(state, zeros);
  EXPECT_EQ(state, 0u);  // every bit of the start shifted out, table[0] is 0
  unsigned char block[32] = {};
  block[31] = 1;
  state = 0;
  block_checksum(state, block);
  EXPECT_EQ(state, 0x77073096u);  // the last byte is folded in without a shift after it
  block[31] = 0;
  block[0] = 1;
  state = 0;
  block_checksum(state, block);
  // The first byte's entry goes through 31 more shifts. Its top bit is clear, so the expected
  // value works out as 0.
  EXPECT_EQ(state, 0x77073096u >> 31);
}

}  // namespace
