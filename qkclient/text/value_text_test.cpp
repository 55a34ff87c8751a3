/*
 * Checks readings and writings of basic values at their limits. The tested readings reuse one
 * variable per type across several calls, so a rejected text can be seen to leave the earlier
 * value in place.
 */
#include "text/value_text.h"

#include <gtest/gtest.h>

namespace {

TEST(value_text, tested_readings) {
  uint32_t u = 9;
  EXPECT_TRUE(text_to_value("42", u));
  EXPECT_EQ(u, 42u);
  // The unsigned shape allows digits only, so the minus sign is refused before any parsing.
  EXPECT_FALSE(text_to_value("-42", u));
  EXPECT_EQ(u, 42u);  // unchanged
  // The number exceeds 4294967295, the largest 32-bit value, and is held at that limit.
  EXPECT_TRUE(text_to_value("99999999999", u));
  EXPECT_EQ(u, 4294967295u);  // saturated
  int32_t i = 0;
  EXPECT_TRUE(text_to_value("-42", i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(text_to_value("0x1F", i));  // passes the shape, read as decimal
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(text_to_value("4 2", i));
  uint16_t u16 = 0;
  EXPECT_TRUE(text_to_value("70000", u16));
  // Sixteen bits wrap instead: the expected value is 70000 - 65536 = 4464.
  EXPECT_EQ(u16, static_cast<uint16_t>(70000));
  int16_t i16 = 0;
  EXPECT_TRUE(text_to_value("-2", i16));
  EXPECT_EQ(i16, -2);
  uint64_t u64 = 0;
  EXPECT_TRUE(text_to_value("18446744073709551615", u64));
  EXPECT_EQ(u64, UINT64_MAX);
  int64_t i64 = 0;
  // This value needs more than 32 bits, so it would expose a reading cut to int.
  EXPECT_TRUE(text_to_value("-9000000000", i64));
  EXPECT_EQ(i64, -9000000000LL);
  double d = 0;
  EXPECT_TRUE(text_to_value("3.5", d));
  EXPECT_EQ(d, 3.5);
  EXPECT_FALSE(text_to_value("3.5.1", d));
  EXPECT_EQ(d, 3.5);
}

TEST(value_text, plain_readings_and_truth_values) {
  // Plain readings do not check the shape: parsing stops at the space and keeps 17.
  EXPECT_EQ(text_to_value<uint32_t>("17 apples"), 17u);
  EXPECT_EQ(text_to_value<int32_t>("apples"), 0);
  EXPECT_EQ(text_to_value<uint64_t>("12345678901"), 12345678901ULL);
  EXPECT_EQ(text_to_value<int64_t>("77"), 77);
  EXPECT_EQ(text_to_value<double>("2.25"), 2.25);
  for (const char* yes : {"true", "TRUE", "1", "yes", "YES"}) EXPECT_TRUE(text_to_bool(yes)) << yes;
  for (const char* no : {"on", "false", "0", "", "y"}) EXPECT_FALSE(text_to_bool(no)) << no;
}

TEST(value_text, writings) {
  EXPECT_STREQ(value_to_text(true).c_str(), "true");
  EXPECT_STREQ(value_to_text(false).c_str(), "false");
  EXPECT_STREQ(value_to_text(int8_t{-5}).c_str(), "-5");
  EXPECT_STREQ(value_to_text(int16_t{-300}).c_str(), "-300");
  EXPECT_STREQ(value_to_text(int32_t{-70000}).c_str(), "-70000");
  EXPECT_STREQ(value_to_text(uint8_t{200}).c_str(), "200");
  // The largest 16-bit value would print as -1 if it were treated as signed.
  EXPECT_STREQ(value_to_text(uint16_t{65535}).c_str(), "65535");
  EXPECT_STREQ(value_to_text(uint32_t{4294967295u}).c_str(), "4294967295");
  EXPECT_STREQ(value_to_text(uint64_t{18446744073709551615ULL}).c_str(), "18446744073709551615");
  EXPECT_STREQ(value_to_text(int64_t{-9000000000LL}).c_str(), "-9000000000");
  EXPECT_STREQ(value_to_text(2.5, 3).c_str(), "2.500");
  // With no decimals 0.666... is rounded, not cut, and the point is dropped too.
  EXPECT_STREQ(value_to_text(2.0 / 3, 0).c_str(), "1");
}

}  // namespace
