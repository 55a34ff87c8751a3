/*
 * Checks the stored form of region lists byte for byte in both directions, the refusal of
 * malformed blocks, and the range queries. The fixture supplies the helpers that build blocks and
 * look at logged lines. Most cases are tables of rows, each traced so that a failure points to its
 * row.
 */
#include "file/data_regions.h"

#include <gtest/gtest.h>

#include <string>

#include "file/file_test_support.h"

namespace {

class data_regions_test : public file_test {};

std::string hexbytes(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The middle row fixes the layout of one region: count 1, kind 01, then 100 as 64 followed by
// seven zero bytes. The last row uses eight different bytes in one end offset, so a swapped byte
// order shows up, and an end of -1 to show that the sign survives the trip through unsigned
// shifts.
TEST_F(data_regions_test, stored_form_vectors) {
  struct row {
    endoffsets_t regions;
    std::string stored;
  } rows[] = {
      {{}, hexbytes("00000000")},
      {{{1, 100}},
       hexbytes("01000000"
                "01"
                "6400000000000000")},
      {{{7, 0x0102030405060708LL}, {255, -1}},
       hexbytes("02000000"
                "07"
                "0807060504030201"
                "ff"
                "ffffffffffffffff")},
  };
  for (const row& r : rows) {
    // The sizes are 4, 13 and 22 bytes, so the number alone identifies the row.
    SCOPED_TRACE(r.stored.size());
    fileref f = data_regions::flatten(r.regions);
    EXPECT_EQ(content(f), r.stored);
    // Starts with an unrelated entry, so the size check below also proves that inflate replaces
    // the old content instead of adding to it.
    endoffsets_t back = {{9, 9}};
    ASSERT_TRUE(data_regions::inflate(bytes(r.stored), back));
    ASSERT_EQ(back.size(), r.regions.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].kind, r.regions[i].kind);
      EXPECT_EQ(back[i].end, r.regions[i].end);
    }
  }
  // A kind keeps only its low byte, read back zero-extended.
  endoffsets_t back;
  ASSERT_TRUE(data_regions::inflate(data_regions::flatten({{-1, 5}}), back));
  EXPECT_EQ(back[0].kind, 255);
  EXPECT_TRUE(lines().empty());
}

// Each row must fail with its own message. The largest count, 2147483647, is still positive as an
// int32_t, so it gets past the negative check and has to be caught by the size comparison.
TEST_F(data_regions_test, malformed_lists_leave_the_regions_alone) {
  struct row {
    const char* name;
    std::string stored;
    const char* line;
  } rows[] = {
      {"short", hexbytes("010000"), "Error: data_regions::inflate called with insufficient data"},
      {"negative count", hexbytes("ffffffff"),
       "Error: data_regions::inflate called with data indicating a negative count"},
      {"count 2 in 13 bytes",
       hexbytes("02000000"
                "01"
                "6400000000000000"),
       "Error: data_regions::inflate called with wrong sized data buffer"},
      {"trailing byte",
       hexbytes("00000000"
                "00"),
       "Error: data_regions::inflate called with wrong sized data buffer"},
      // 9 * 477218589 + 4 wraps to 9 in 32 bits: a 9-byte block must not pass.
      {"count that wraps",
       hexbytes("1dc7711c"
                "0000000000"),
       "Error: data_regions::inflate called with wrong sized data buffer"},
      {"largest count", hexbytes("ffffff7f"), "Error: data_regions::inflate called with wrong sized data buffer"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    forget();
    // One known entry serves as a marker: it must still be there after the refusal.
    endoffsets_t regions = {{3, 30}};
    EXPECT_FALSE(data_regions::inflate(bytes(r.stored), regions));
    EXPECT_TRUE(saw(r.line));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].end, 30);
  }
}

// The last region of kind 1 runs from 250 to 300, hence 50. In the final check the start is
// INT64_MIN and the end INT64_MAX; their 64-bit difference has all bits set, which reads as -1.
TEST_F(data_regions_test, region_length_from_either_end) {
  endoffsets_t regions = {{1, 100}, {2, 250}, {1, 300}};
  EXPECT_EQ(data_regions::region_length(regions, 1, false), 100);
  EXPECT_EQ(data_regions::region_length(regions, 1, true), 50);
  EXPECT_EQ(data_regions::region_length(regions, 2, false), 150);
  EXPECT_EQ(data_regions::region_length(regions, 3, false), 0);
  EXPECT_EQ(data_regions::region_length({}, 1, true), 0);
  // Stored end offsets are not trusted to be in order: the difference wraps.
  EXPECT_EQ(data_regions::region_length({{1, INT64_MIN}, {1, INT64_MAX}}, 1, true), -1);
}

TEST_F(data_regions_test, find_region_and_leading_range) {
  const endoffsets_t regions = {{1, 100}, {2, 150}, {1, 400}, {2, 420}};
  struct row {
    int32_t kind;
    bool from_end;
    bool found;
    uint64_t start, end;
  } rows[] = {{1, false, true, 0, 100},
              {1, true, true, 150, 400},
              {2, true, true, 400, 420},
              {2, false, true, 100, 150},
              {3, false, false, 7, 7}};
  for (const row& r : rows) {
    // Kind and direction in one number: 21 means kind 2 searched from the end.
    SCOPED_TRACE(r.kind * 10 + r.from_end);
    // 7 is no offset in the list, so the row that finds nothing can show that both outputs stay
    // untouched.
    uint64_t start = 7, end = 7;
    EXPECT_EQ(data_regions::find_region(regions, r.kind, r.from_end, start, end), r.found);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(end, r.end);
  }
  uint64_t start = 7, end = 7;
  ASSERT_TRUE(data_regions::leading_range(regions, start, end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 400u);
  // With a single region of kind 2 the first and last match are the same one, their ends are
  // equal, and there is no leading range.
  const endoffsets_t one_of_kind_2 = {{1, 100}, {2, 150}, {1, 400}};
  EXPECT_FALSE(data_regions::leading_range(one_of_kind_2, start, end));
  EXPECT_FALSE(data_regions::leading_range({}, start, end));
}

}  // namespace
