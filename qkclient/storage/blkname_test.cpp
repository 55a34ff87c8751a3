/*
 * Tests the two value types of blkname.h through their text and byte forms. Names are filled from
 * numbers, texts and binary data, stepped up and down and read back, with the wrap and cut-off
 * cases included. Block numbers are parsed, written as text and as a 36-byte image and loaded
 * again. The last test makes a child and compares its parent digest with a hash computed directly.
 */
#include "storage/blkname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

namespace {

const std::string kHash40 = "00112233445566778899aabbccddeeff01234567";

// The number form fills 63 characters: 0x1234 takes six of them after 57 blanks. For 0x9 and 0x10
// the first difference is a blank against '0', and the blank is the smaller byte, so the smaller
// number sorts first.
TEST(blkname, number_form_sorts_numerically) {
  blkname a, b;
  ASSERT_TRUE(a.setNumber(0x1234));
  EXPECT_EQ(a.number(), 0x1234u);
  EXPECT_EQ(a.length(), 63u);
  EXPECT_EQ(std::string(a.text().c_str()), std::string(57, ' ') + "0x1234");
  a.setNumber(0x9);
  b.setNumber(0x10);
  EXPECT_LT(a, b);
  // Steps are unsigned 64-bit arithmetic and wrap in both directions; zero prints as a bare "0"
  // because the # flag adds no prefix to it.
  a.setNumber(0xFFFFFFFFFFFFFFFFull);
  ASSERT_TRUE(a.nextNumber());
  EXPECT_EQ(a.number(), 0u);
  EXPECT_EQ(std::string(a.text().c_str()), std::string(62, ' ') + "0");
  ASSERT_TRUE(a.prevNumber());
  EXPECT_EQ(a.number(), 0xFFFFFFFFFFFFFFFFull);
  blkname text;
  text.setText("not hex");
  EXPECT_EQ(text.number(), 0u);
  // A binary name without a zero byte is read inside its 64 bytes.
  std::vector<uint8_t> ff(64, 'f');
  blkname wide;
  ASSERT_TRUE(wide.setbin(ff.data(), 64));
  EXPECT_EQ(wide.length(), 64u);
  EXPECT_EQ(wide.number(), 0xFFFFFFFFFFFFFFFFull);
}

TEST(blkname, forms_and_steps) {
  line_capture cap;
  blkname n;
  const std::string long_text(64, 'x');
  EXPECT_FALSE(n.setText(long_text.c_str()));
  EXPECT_EQ(n.length(), 63u);
  EXPECT_FALSE(n.setText(nullptr));
  EXPECT_TRUE(n.isNull());
  std::vector<uint8_t> bytes(65, 1);
  EXPECT_FALSE(n.setbin(bytes.data(), 65));
  EXPECT_TRUE(cap.contains("blkname::setbin  Invalid parameters"));
  EXPECT_TRUE(n.isNull());

  n.setMax();
  // Byte 63 takes no part in the steps, so it must be zero beforehand or the wrapped name could
  // not be null.
  n.bytes[63] = 0;
  n.increment();  // bytes 0-62 wrap to 0; byte 63 stays
  EXPECT_TRUE(n.isNull());
  n.decrement();
  EXPECT_EQ(n.bytes[0], 0xFF);
  EXPECT_EQ(n.bytes[62], 0xFF);
  EXPECT_EQ(n.bytes[63], 0);
  blkname one;
  one.setText("a");
  one.increment();
  EXPECT_EQ(one.bytes[62], 1);

  blkname abc;
  abc.setText("abc");
  EXPECT_STREQ(abc.image().c_str(), "abc ( 61 62 63 00 00 00 00 00)");
  EXPECT_FALSE(abc.hasSlash());
  // ':' and '\' pass because the path form turns them into '/' before the character rule runs; a
  // '/' in the name itself is refused by isValid's own test.
  struct {
    const char* text;
    bool valid;
  } rows[] = {{"a:b", true},     {"a/b", false}, {"a b", false}, {"", true},
              {"x-y_z.9", true}, {"a\\b", true}, {"a?b", false}};
  for (const auto& r : rows) {
    blkname name;
    name.setText(r.text);
    EXPECT_EQ(name.isValid(), r.valid) << r.text;
  }
}

TEST(blknumber, text_image_and_bytes) {
  EXPECT_STREQ(blknumber().text().c_str(), (std::string(40, '0') + ",0,0").c_str());
  blknumber n;
  ASSERT_TRUE(n.parse(ustring((kHash40 + ",1,ff").c_str())));
  EXPECT_EQ(n.ParentId.to_hex().c_str(), kHash40);
  EXPECT_EQ(n.branchType, 1u);
  EXPECT_EQ(n.dirIndex, 0xFFu);
  EXPECT_EQ(n.timestamp, 0u);
  EXPECT_STREQ(n.text().c_str(), (kHash40 + ",0x1,0xff").c_str());
  EXPECT_STREQ(n.image().c_str(),
               ("ParentId: " + kHash40 + "  branchType: backup split  dirIndex: ff  timestamp: 0").c_str());
  ASSERT_TRUE(n.parse(ustring((kHash40 + ", 0x7,0x10, 1700000000").c_str())));
  EXPECT_EQ(n.branchType, 7u);
  EXPECT_EQ(n.timestamp, 1700000000u);
  EXPECT_STREQ(n.text().c_str(), (kHash40 + ",0x7,0x10,1700000000").c_str());
  EXPECT_NE(std::string(n.image().c_str()).find("branchType: unknown type(7)"), std::string::npos);

  uint8_t image[36];
  n.store(image);
  // dirIndex 0x10 in 8 bytes, branchType 7 in 4, then 1700000000 = 0x6553F100 with its lowest byte
  // first.
  const uint8_t tail[16] = {0x10, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x00, 0xF1, 0x53, 0x65};
  EXPECT_EQ(memcmp(image + 20, tail, 16), 0);
  blknumber back;
  back.load(image);
  EXPECT_STREQ(back.text().c_str(), n.text().c_str());
}

TEST(blknumber, a_bad_text_is_refused) {
  const std::string texts[] = {"",
                               kHash40,
                               kHash40 + ",1",
                               kHash40.substr(1) + ",1,2",
                               kHash40 + "0,1,2",
                               "g" + kHash40.substr(1) + ",1,2",
                               std::string(",,,")};
  for (const std::string& t : texts) {
    blknumber n;
    // A non-zero start shows that a refused text also resets the number.
    n.dirIndex = 5;
    EXPECT_FALSE(n.parse(ustring(t.c_str()))) << t;
    EXPECT_EQ(n.dirIndex, 0u);
  }
  blknumber n;
  EXPECT_TRUE(n.parse(ustring((kHash40 + ",zz,,x,9").c_str())));  // items that do not read are 0
  EXPECT_EQ(n.branchType, 0u);
  EXPECT_EQ(n.dirIndex, 0u);
}

TEST(blknumber, children_take_the_parents_digest) {
  blknumber parent;
  parent.parse(ustring((kHash40 + ",0,2a").c_str()));
  const blknumber child = parent.child(3, blknumber::DIRECTORY_SPLIT);
  EXPECT_EQ(child.ParentId, parent.digest());
  EXPECT_EQ(child.dirIndex, 3u);
  EXPECT_EQ(child.branchType, 2u);
  EXPECT_NE(child.timestamp, 0u);
  EXPECT_EQ(parent.child(1).branchType, 0u);
  hashcode expected;
  // The digest covers the text form: branch 0 prints without "0x", index 42 as 0x2a, and the zero
  // time adds no item.
  const std::string text = kHash40 + ",0,0x2a";
  lowhash::hash_buffer(expected, text.data(), static_cast<int32_t>(text.size()));
  EXPECT_EQ(parent.digest(), expected);
}

}  // namespace
