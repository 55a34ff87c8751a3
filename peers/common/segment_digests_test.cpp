#include "peers/common/segment_digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "peers/common/standin_common.h"
#include "scratch_folder.h"

namespace {

using standin::chain_value;
using standin::segment_record;

std::string counting_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The record of bytes fed in pieces of the given size, and the whole digest.
std::pair<segment_record, std::string> record_of(const std::string& bytes, uint64_t segment_size, size_t piece) {
  standin::segment_hash hash(segment_size);
  for (size_t at = 0; at < bytes.size(); at += piece)
    hash.update(bytes.data() + at, std::min(piece, bytes.size() - at));
  std::string digest = hash.hex_digest();
  return {hash.record(), digest};
}

// The stored form: a segment ends in the SHA-256 chaining value there, in the digest's byte order
// (fixed vector: 150 bytes counting modulo 251 in segments of 64 bytes, worked out by hand from the
// hash's compression function).
TEST(standin_engine_plain_segments, a_segment_ends_in_the_hash_chaining_value_and_the_last_in_the_digest) {
  const std::string bytes = counting_bytes(150);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{150}}) {
    SCOPED_TRACE(piece);
    const auto [record, digest] = record_of(bytes, 64, piece);
    EXPECT_EQ(digest, "f22b2e614e92d6453612b707385038300293d2cc292b148bc5335754b5ea30fd");
    EXPECT_EQ(digest, standin::sha256_hex(bytes));
    EXPECT_EQ(record.segment_size, 64u);
    ASSERT_EQ(record.ends.size(), 2u);
    EXPECT_EQ(standin::hex_of(record.ends[0]), "fc99a2df88f42a7a7bb9d18033cdc6a20256755f9d5b9a5044a9cc315abe84a7");
    EXPECT_EQ(standin::hex_of(record.ends[1]), "593253adfb4cc018be611395485e47c15a5b271dfb8da14fe8f77fb4d05eacbc");
    EXPECT_EQ(record.problem(150), "");
  }
}

// Every segment of a stream checks on its own; a changed byte fails its segment alone, wherever it
// lies, the last segment's failure being the whole digest's. Sizes around the segment's edges:
// empty, one short segment, exactly one, one and a byte, exactly three.
TEST(standin_engine_plain_segments, each_segment_is_checked_alone_and_a_changed_byte_fails_only_its_own) {
  constexpr uint64_t seg = 1024;
  for (size_t size : {size_t{0}, size_t{100}, size_t{seg}, size_t{seg + 1}, size_t{3 * seg}}) {
    SCOPED_TRACE(size);
    const std::string bytes = counting_bytes(size);
    const auto [record, hex] = record_of(bytes, seg, 333);
    const chain_value digest = *standin::chain_value_of(hex);
    const uint64_t segments = record.count(size);
    EXPECT_EQ(segments, size == 0 ? 1u : (size + seg - 1) / seg);
    EXPECT_EQ(record.ends.size(), segments - 1);
    ASSERT_EQ(record.problem(size), "");
    for (uint64_t i = 0; i < segments; ++i)
      EXPECT_TRUE(standin::segment_sound(record, size, digest, i, bytes.data() + record.offset(i))) << i;
    for (uint64_t damaged = 0; damaged < segments && size > 0; ++damaged) {
      std::string changed = bytes;
      changed[record.offset(damaged) + record.length(damaged, size) - 1] ^= 0x40;
      for (uint64_t i = 0; i < segments; ++i)
        EXPECT_EQ(standin::segment_sound(record, size, digest, i, changed.data() + record.offset(i)), i != damaged)
            << "damaged " << damaged << ", checked " << i;
    }
  }
}

// A record that does not describe its stream is named as such, before anything is checked.
TEST(standin_engine_plain_segments, a_record_that_does_not_fit_its_stream_names_why) {
  const auto [record, hex] = record_of(counting_bytes(5000), 1024, 5000);
  EXPECT_EQ(record.problem(5000), "");
  EXPECT_NE(record.problem(6000).find("holds 4 segment ends where 6000 bytes have 5"), std::string::npos);
  EXPECT_NE(record.problem(4000).find("holds 4 segment ends where 4000 bytes have 3"), std::string::npos);
  segment_record odd = record;
  odd.segment_size = 1000;
  EXPECT_NE(odd.problem(5000).find("not a whole number of 64-byte blocks"), std::string::npos);
  segment_record huge = record;
  huge.segment_size = uint64_t{1} << 40;
  EXPECT_NE(huge.problem(5000), "");
  EXPECT_FALSE(standin::chain_value_of(hex.substr(1)));
  EXPECT_FALSE(standin::chain_value_of(std::string(64, 'g')));
  EXPECT_EQ(standin::hex_of(*standin::chain_value_of(hex)), hex);
}

// The checker reads a stored file through several threads and a small read-ahead: every segment
// of a sound file is sound, a damaged one is found, the ones before it still sound.
TEST(standin_engine_plain_segments, the_checker_finds_the_damaged_segment_of_a_file) {
  scratch_folder dir;
  constexpr uint64_t seg = 64 * 1024;
  const std::string bytes = counting_bytes(static_cast<size_t>(9 * seg + 77));
  const auto [record, hex] = record_of(bytes, seg, 4096);
  const chain_value digest = *standin::chain_value_of(hex);
  for (int damaged : {-1, 0, 4, 9}) {
    SCOPED_TRACE(damaged);
    std::string stored = bytes;
    if (damaged >= 0) stored[static_cast<size_t>(record.offset(static_cast<uint64_t>(damaged)) + 3)] ^= 1;
    const std::string path = dir / "stream.dat";
    ASSERT_TRUE(standin::write_file_atomically(path, stored));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (unsigned threads : {1u, 3u}) {
      standin::segment_checker checks(fd, stored.size(), digest, record, threads, 2);
      ASSERT_TRUE(checks.started());
      ASSERT_EQ(checks.segments(), 10u);
      for (uint64_t i = 0; i < checks.segments(); ++i)
        EXPECT_EQ(checks.wait_sound(i), static_cast<int>(i) != damaged) << i << " of " << threads << " threads";
    }
    // A reader that stops early leaves the checker to end its threads.
    standin::segment_checker early(fd, stored.size(), digest, record, 4, 8);
    EXPECT_EQ(early.wait_sound(0), damaged != 0);
    close(fd);
  }
}

}  // namespace
