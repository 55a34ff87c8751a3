/*
 * Checks the address text in both directions and the lookup of this machine's adapters. Accepted
 * texts go through parse, the image and parse again, while refused ones must throw with the
 * expected code. The adapter test compares lookups with each other, since the real addresses
 * differ from machine to machine.
 */
#include "platform/tmacaddr.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/exceptions.h"
#include "capture.h"

namespace {

TEST(tmacaddr, parse_and_image) {
  const struct {
    const char* text;
    const char* image;
  } good[] = {
      {"00:1a:2B:3c:4D:5e", "00:1A:2B:3C:4D:5E"},
      {"0:1:2:a:b:c", "00:01:02:0A:0B:0C"},
      {"::::ff:", "00:00:00:00:FF:00"},  // empty pieces read as 0
      {"000ff:1:2:3:4:5", "FF:01:02:03:04:05"},
  };
  for (const auto& r : good) {
    SCOPED_TRACE(r.text);
    tmacaddr a = tmacaddr::parse(r.text);
    EXPECT_STREQ(a.mac_address_image().c_str(), r.image);
    EXPECT_EQ(a.bytes()[6], 0);
    EXPECT_EQ(a.bytes()[7], 0);
    EXPECT_TRUE(tmacaddr::parse(a.mac_address_image()) == a);
  }
  EXPECT_TRUE(tmacaddr::parse("").isnull());
  EXPECT_STREQ(tmacaddr().mac_address_image().c_str(), "00:00:00:00:00:00");

  // In order: five pieces, seven pieces, a non-hex digit, a piece above 255, wrong separators, a
  // leading space, a trailing colon, and a piece too long for 32 bits.
  const char* bad[] = {"00:11:22:33:44",    "00:11:22:33:44:55:66", "00:11:22:33:44:5g",  "00:11:22:33:44:100",
                       "00-11-22-33-44-55", " 0:11:22:33:44:55",    "00:11:22:33:44:55:", "fffffffff:1:2:3:4:5"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      tmacaddr::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const server_exception& e) {
      EXPECT_EQ(e.code(), MSG_ERR_INVALID_PARAMETERS);
    }
  }
}

TEST(tmacaddr, adapters_of_this_machine) {
  line_capture lines;
  tmacaddr first(0);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(std::regex_search(lines.lines()[0], std::regex("macAddr=([0-9A-F]{2}:){5}[0-9A-F]{2}$")))
      << lines.lines()[0];
  // A negative n ends the search at the first fitting adapter, just as 0 does.
  EXPECT_TRUE(tmacaddr(-3) == first);
  // Past the end of the list: the last adapter.
  EXPECT_TRUE(tmacaddr(1000) == tmacaddr(1001));
}

}  // namespace
