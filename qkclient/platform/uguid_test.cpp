/*
 * Checks GUID parsing, the text image, the memory layout and the ordering. Malformed texts must
 * give the null GUID and a single trace line, and the ordering cases use values with the top bit
 * set, which a signed comparison would put the wrong way round.
 */
#include "platform/uguid.h"

#include <gtest/gtest.h>

#include "base/debug.h"
#include "capture.h"

namespace {

TEST(uguid, ImageOfParsedTextIsTheLowerCaseText) {
  uguid g(ustring("{6B29FC40-CA47-1067-B31D-00DD010662DA}"));
  EXPECT_EQ(g.data1, 0x6B29FC40u);
  EXPECT_EQ(g.data2, 0xCA47u);
  EXPECT_EQ(g.data3, 0x1067u);
  const uint8_t tail[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  // The last two text groups are stored byte by byte in reading order, unlike the first three
  // fields, which are numbers.
  EXPECT_EQ(0, memcmp(g.data4, tail, 8));
  EXPECT_STREQ(g.image().c_str(), "{6b29fc40-ca47-1067-b31d-00dd010662da}");
  // The layout is the Windows one: first field little-endian in memory on this machine.
  const uint8_t raw[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                           0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(0, memcmp(&g, raw, 16));
}

TEST(uguid, MalformedTextGivesNullGuidAndOneTrace) {
  debug::set_tracing(true);
  const char* bad[] = {"",
                       "6b29fc40-ca47-1067-b31d-00dd010662da",     // no braces
                       "{6b29fc40-ca47-1067-b31d-00dd010662d}",    // one digit short
                       "{6b29fc40-ca47-1067-b31d-00dd010662dax}",  // one too many
                       "{6b29fc40-ca47-1067-b31d_00dd010662da}",   // wrong separator
                       "{6b29fc4g-ca47-1067-b31d-00dd010662da}"};  // not a hex digit
  for (const char* text : bad) {
    // A new capture for each text, so the count below covers that text alone.
    line_capture cap;
    uguid g{ustring(text)};
    EXPECT_TRUE(g.isnull()) << text;
    EXPECT_STREQ(g.image().c_str(), "{00000000-0000-0000-0000-000000000000}");
    ASSERT_EQ(cap.lines().size(), 1u) << text;
    EXPECT_TRUE(cap.contains(std::string("uguid::uguid ERROR: The string '") + text + "' is not formatted as a GUID!"));
  }
  debug::set_tracing(false);
}

TEST(uguid, OrderingByFieldsAsUnsigned) {
  // The first field alone decides here, although every later field of small is larger. Read as
  // signed, 0xffffffff would be -1 and sort first.
  uguid small{ustring("{00000001-ffff-ffff-ffff-ffffffffffff}")};
  uguid big{ustring("{ffffffff-0000-0000-0000-000000000000}")};
  EXPECT_TRUE(small.less(big));
  EXPECT_FALSE(big.less(small));
  // These differ only in the last byte, so the comparison has to reach the end of data4.
  uguid a{ustring("{12345678-1234-1234-1234-123456789a00}")};
  uguid b{ustring("{12345678-1234-1234-1234-123456789aff}")};
  EXPECT_TRUE(a.less(b));
  EXPECT_FALSE(b.less(a));
  EXPECT_FALSE(a.less(a));
  uguid c{ustring("{12345678-8000-1234-1234-123456789a00}")};
  // 0x1234 is below 0x8000, which as a signed 16-bit value would be negative.
  EXPECT_TRUE(a.less(c));  // 16-bit fields compare unsigned
}

}  // namespace
