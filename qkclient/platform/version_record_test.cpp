/*
 * Checks how version_record reads, writes, copies and compares versions. GrammarTable parses each
 * text of one table into a record with two fields set beforehand, so the same loop shows that a
 * refused text changes nothing and that an accepted one replaces old values; it then writes the
 * record and reads it back. The later tests take the copy constructor, the 32-byte tag field, the
 * order against 7.1, the constants and the write rule one at a time.
 */
#include "platform/version_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One text and the outcome parse must give. A refused row names no numbers, since the loop moves
// on before it would read them.
struct grammar_case {
  const char* text;
  bool ok;
  uint16_t major = 0, minor = 0, release = 0, build = 0, bnum = 0;
  uint32_t hotfix = 0;
  const char* tag = "";
};

// A part that begins with B or HF but has no digits after it counts as a tag, so _Beta, _HFx and a
// bare _B are accepted. With digits it is a number and must lie in range: _B0 and _B65536 are
// refused, not taken as tags.
const grammar_case kGrammar[] = {
    {"7.2.101-32", true, 7, 2, 101, 32, 0, 0, ""},
    {"7.2.101-32_B5_HF12_rc1", true, 7, 2, 101, 32, 5, 12, "rc1"},
    {"7.2.101-32_Beta", true, 7, 2, 101, 32, 0, 0, "Beta"},
    {"7.2.101-32_HFx", true, 7, 2, 101, 32, 0, 0, "HFx"},
    {"7.2.101-32_B", true, 7, 2, 101, 32, 0, 0, "B"},
    {"7.2.101-32_HF4294967295", true, 7, 2, 101, 32, 0, 4294967295u, ""},
    {"65535.0.0-65535_B65535", true, 65535, 0, 0, 65535, 65535, 0, ""},
    {"7.2.101-32_abcdefghijklmnopqrstuvwxyz012345", true, 7, 2, 101, 32, 0, 0,
     "abcdefghijklmnopqrstuvwxyz012345"},  // exactly 32 bytes
    {"", false},
    {"7.2.101-32_HF12_B5", false},  // build after hotfix
    {"7.2.101-32_rc1_B5", false},   // build after tag
    {"7.2.101-32_rc1_HF5", false},  // hotfix after tag
    {"7.2.101-32_B5_B6", false},
    {"7.2.101-32_rc1_rc2", false},
    {"7.2-32", false},
    {"7.2.1.0-32", false},
    {"7.2.101", false},
    {"7.2.101-32-1", false},
    {"7.2.101-32_B0", false},
    {"7.2.101-32_HF0", false},
    {"7.2.101-32_B65536", false},
    {"7.2.101-32_HF4294967296", false},
    {"65536.0.0-0", false},
    {"7.2.101-", false},
    {"7..101-32", false},
    {"+7.2.101-32", false},
    {"7.2.101- 32", false},
    {"7.2.101-32_", false},                                   // empty tag
    {"7.2.101-32_abcdefghijklmnopqrstuvwxyz0123456", false},  // 33 bytes
    {"7.2.101-32_r-c", false},
    {"7.2.101-32_r.c", false},
    {"7.2.101-32_r c", false},
    {"7.2.101-32_r\xc3\xa9"
     "c",
     false},                           // a letter outside ASCII
    {"7.2.101-32_\xce\xa9", false},    // a code point above 255
    {"7.2.101-32_B1_HF1_t_x", false},  // five parts
};

TEST(version_record, GrammarTable) {
  for (const grammar_case& c : kGrammar) {
    version_record r;
    r.major = 1;  // a failed parse must leave every field as it was
    r.bnum = 9;
    bool ok = r.parse(ustring(c.text));
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.major, 1) << c.text;
      EXPECT_EQ(r.bnum, 9) << c.text;
      // Minor still has its default. A parser that stored numbers as it went would leave 2 here
      // for 7.2.101-32_B0.
      EXPECT_EQ(r.minor, 0) << c.text;
      continue;
    }
    EXPECT_EQ(r.major, c.major) << c.text;
    EXPECT_EQ(r.minor, c.minor) << c.text;
    EXPECT_EQ(r.release, c.release) << c.text;
    EXPECT_EQ(r.build, c.build) << c.text;
    // The 9 set before the parse must be gone: a text without _B gives 0.
    EXPECT_EQ(r.bnum, c.bnum) << c.text;
    EXPECT_EQ(r.hotfix, c.hotfix) << c.text;
    // Read through ustring_from_field32 because a tag of 32 bytes fills the field and has no zero
    // byte to stop at.
    EXPECT_STREQ(ustring_from_field32(r.tag).c_str(), c.tag) << c.text;
    // The full text parses back to the same record.
    version_record back(r.text());
    EXPECT_TRUE(back.equals(r)) << c.text << " -> " << r.text().c_str();
  }
}

TEST(version_record, TextsAndImage) {
  version_record r(ustring("7.2.101-32_B5_HF12_rc1"));
  EXPECT_STREQ(r.image().c_str(), "7.2.101-32");
  EXPECT_STREQ(r.text().c_str(), "7.2.101-32_B5_HF12_rc1");
  EXPECT_STREQ(version_record(ustring("7.2.101-32")).text().c_str(), "7.2.101-32");
  // Leading zeros are accepted but not kept, so text() can differ from what was parsed while the
  // numbers are the same.
  EXPECT_STREQ(version_record(ustring("007.02.101-32_HF012")).text().c_str(), "7.2.101-32_HF12");
  EXPECT_STREQ(version_record(ustring("not a version")).text().c_str(), "0.0.0-0");
}

// The copy constructor drops _B5, _HF12 and _rc1, so equals tells the two apart. Code that must
// keep them has to assign instead, since the defaulted operator= copies every field.
TEST(version_record, CopyTakesOnlyTheMainNumbers) {
  version_record r(ustring("7.2.101-32_B5_HF12_rc1"));
  version_record copy(r);
  EXPECT_STREQ(copy.text().c_str(), "7.2.101-32");
  EXPECT_FALSE(copy.equals(r));
}

// The first text has 36 bytes, so its last four, 6789, are cut off. The second copy reuses the
// field to show that padding overwrites old bytes: the c at index 2 and the 5 at index 31 become
// zero.
TEST(version_record, TagFieldOfExactly32BytesHasNoTerminator) {
  char field[32];
  copy_ustring_to_field32(ustring("abcdefghijklmnopqrstuvwxyz0123456789"), field);
  EXPECT_EQ(0, memcmp(field, "abcdefghijklmnopqrstuvwxyz012345", 32));
  EXPECT_STREQ(ustring_from_field32(field).c_str(), "abcdefghijklmnopqrstuvwxyz012345");
  copy_ustring_to_field32(ustring("ab"), field);
  EXPECT_EQ(field[2], 0);
  EXPECT_EQ(field[31], 0);
}

// The rows sit on both sides of 7.1.0-0. The last one shows that the largest release and build
// cannot lift a 7.0 version past it.
TEST(version_record, ComparisonWith7_1) {
  struct row {
    const char* text;
    bool older;
  } rows[] = {
      {"7.0.100-0", true}, {"7.1.0-0", false},           {"7.1.0-0_HF3", false}, {"7.1.0-0_rc1", false},
      {"7.1.0-1", false},  {"7.1.0-0_B1", false},        {"6.9.999-999", true},  {"8.0.0-0", false},
      {"0.0.0-0", true},   {"7.0.65535-65535_B9", true},
  };
  for (const row& r : rows) EXPECT_EQ(version_record(ustring(r.text)).is_older_than_7_1(), r.older) << r.text;
}

TEST(version_record, ConstantsEqualTheirTexts) {
  EXPECT_TRUE(version_7_0_0.equals(version_record(ustring("7.0.0-0"))));
  EXPECT_TRUE(version_7_1_0.equals(version_record(ustring("7.1.0-0"))));
  EXPECT_TRUE(version_7_0_100.equals(version_record(ustring("7.0.100-0"))));
  EXPECT_TRUE(version_7_1_100.equals(version_record(ustring("7.1.100-0"))));
}

// One of major and minor may be zero but not both, and the build must not be zero: 0.1.0-3 passes,
// 0.0.5-3 and 7.1.0-0 do not.
TEST(version_record, McsVersionWriteRule) {
  EXPECT_FALSE(version_record(0, 0, 5, 3).is_mcs_version_writable());
  EXPECT_FALSE(version_record(7, 1, 0, 0).is_mcs_version_writable());
  EXPECT_TRUE(version_record(0, 1, 0, 3).is_mcs_version_writable());
  EXPECT_TRUE(version_record(7, 0, 0, 1).is_mcs_version_writable());
}

}  // namespace
