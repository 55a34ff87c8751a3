/*
 * Checks stripe ids from text to value and back, then their offset arithmetic, hash and exception
 * text. The text test runs the reader and isstripeidimage on the same input under one line_capture
 * and counts the warnings, so a repeated warning fails as surely as an absent one. The remaining
 * tests work on numbers alone.
 */
#include "storage/tstripeid.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

// Adds one for each captured line that holds the text; a line holding it twice still counts once.
int count_lines(const line_capture& cap, const std::string& text) {
  int n = 0;
  for (const auto& line : cap.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The valid and warned columns are separate because the empty text breaks the pairing:
// isstripeidimage refuses it, yet the reader takes it as the none value without a warning.
TEST(tstripeid, texts) {
  struct {
    const char* text;
    uint64_t value;
    const char* image;
    bool valid;
    bool warned;
  } rows[] = {
      {"0000000100000002", 0x0000000100000002, "0.1-2", true, false},
      {"0001002a0000002A", 0x0001002A0000002A, "1.2A-2A", true, false},
      {"0000000000000000", 0, "(none)", true, false},
      {"3.4-10", 0x0003000400000010, "3.4-10", true, false},
      {"a.b-ff", 0x000A000B000000FF, "A.B-FF", true, false},
      {"2A-0", 0x0000002A00000000, "0.2A-0", true, false},
      // The index keeps its low 32 bits, as the node parts keep their low 16.
      {"3.4-123456789", 0x0003000423456789, "3.4-23456789", true, false},
      {"", 0, "(none)", false, false},
      {"3.4", 0, "(none)", false, true},
      {"xyz", 0, "(none)", false, true},
      {"000000010000000", 0, "(none)", false, true},
      {"00000001000000020", 0, "(none)", false, true},
      {"3.4-1g", 0, "(none)", false, true},
      {"3.4-", 0, "(none)", false, true},
      {"3.4-10-2", 0, "(none)", false, true},
      {"x.4-10", 0, "(none)", false, true},
      {"3.4.5-10", 0, "(none)", false, true},
      {"-10", 0, "(none)", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    line_capture cap;
    const tstripeid id{ustring(r.text)};
    EXPECT_EQ(id.value, r.value);
    EXPECT_STREQ(id.image().c_str(), r.image);
    // This runs while the capture is live, so the count of one below also shows that the check
    // writes no such warning itself.
    EXPECT_EQ(tstripeid::isstripeidimage(ustring(r.text)), r.valid);
    EXPECT_EQ(count_lines(cap, std::string("tstripeid::tstripeid bad image '") + r.text + "'"), r.warned ? 1 : 0);
    // The node's reader is only reached with a node id text, so it adds no error of its own.
    EXPECT_EQ(count_lines(cap, "tnodeid::tnodeid"), 0);
  }
  // A text with a 0 byte is not read up to the 0 byte alone.
  line_capture cap;
  // The length of 9 covers the six characters of "3.4-10", the 0 byte and "zz". The whole text is
  // refused, but the warning shows only the part before the 0 byte.
  const ustring with_zero("3.4-10\0zz", 9);
  EXPECT_FALSE(tstripeid::isstripeidimage(with_zero));
  EXPECT_TRUE(tstripeid(with_zero).isnone());
  EXPECT_EQ(count_lines(cap, "tstripeid::tstripeid bad image '3.4-10'"), 1);
}

TEST(tstripeid, parts_and_offsets) {
  const tstripeid id(3, 4, 0xFFFFFFFF);
  EXPECT_EQ(id.value, 0x00030004FFFFFFFFu);
  EXPECT_EQ(tstripeid(tnodeid(tdatacenter(uint16_t{3}), 4), 0xFFFFFFFF), id);
  EXPECT_EQ(id.node().value, 0x00030004u);
  EXPECT_EQ(id.index(), 0xFFFFFFFFu);
  EXPECT_FALSE(id.isnone());
  EXPECT_TRUE(tstripeid().isnone());

  // The index wraps from 0xFFFFFFFF to 0 and nothing carries into the node, which stays 3.4.
  const tstripeid next = id + 1;
  EXPECT_EQ(next.value, 0x0003000400000000u);
  EXPECT_EQ(id.index(), 0xFFFFFFFFu);
  tstripeid moved = next;
  // Adding 0xFFFFFFFF equals subtracting one modulo 2^32, so index 0 goes back to 0xFFFFFFFF.
  moved += 0xFFFFFFFF;
  EXPECT_EQ(moved, id);
  // A none id moved stays on node 0.0: its text is no longer "(none)".
  EXPECT_STREQ((tstripeid() + 0x2A).image().c_str(), "0.0-2A");
}

// The rows with high bits set prove the sign extension: read as unsigned parts, the all-ones id
// would give 65535 * 468 = 30670380 and not -468.
TEST(tstripeid, hash_weighs_signed_16_bit_parts) {
  struct {
    uint64_t value;
    int32_t hash;
  } rows[] = {
      {0, 0},
      // 4*127 + 3*119 + 2*113 + 1*109
      {0x0001000200030004, 1200},
      // -1 * (127 + 119 + 113 + 109)
      {0xFFFFFFFFFFFFFFFF, -468},
      // -1*127 + 1*119 + 32767*113 - 32768*109
      {0x80007FFF0001FFFF, 130951},
      // -32768 * 127
      {0x0000000000008000, -4161536},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(tstripeid(r.value).hash(), r.hash);
  }
}

TEST(tstripeid, exception_describes_the_bad_id) {
  try {
    tstripeid::throw_bad(tstripeid(0, 1, 0x2A).value);
    FAIL();
  } catch (const uexception& e) {
    EXPECT_STREQ(e.what(), "Bad stripeid 0.1-2A\n");
  }
  // The describing text can be had without throwing; value 0 appears as "(none)".
  EXPECT_EQ(tstripeid::exception(0).describe(), "Bad stripeid (none)\n");
}

}  // namespace
