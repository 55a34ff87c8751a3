/*
 * Checks that numbers follow the order of first request while walks and listings follow the byte
 * order of the names.
 */
#include "text/idmapper.h"

#include <gtest/gtest.h>

namespace {

TEST(idmapper, numbers_in_order_of_first_request_and_walks_in_name_order) {
  name_idmapper users(1000);
  EXPECT_EQ(users.get_id("root"), 1000u);
  EXPECT_EQ(users.get_id("users"), 1001u);
  EXPECT_EQ(users.get_id("root"), 1000u);
  EXPECT_EQ(users.get_id("Root"), 1002u);  // letter case counts: "R" sorts before "r"
  unsigned int id = 0;
  EXPECT_TRUE(users.find("users", id));
  EXPECT_EQ(id, 1001u);
  EXPECT_FALSE(users.find("nobody", id));

  formatcallback lines;
  users.walk(lines);
  // "R" is 0x52 and "r" is 0x72, so the name numbered last is listed first.
  EXPECT_STREQ(lines.get_text().c_str(), "1002:Root\n1000:root\n1001:users\n");
  users.clear();
  formatcallback none;
  users.walk(none);
  EXPECT_TRUE(none.get_text().isempty());
  // clear() drops the names but leaves the counter, which stood at 1003 after three names.
  EXPECT_EQ(users.get_id("root"), 1003u);  // numbers are never handed out twice
}

TEST(idmapper, names_order_by_unsigned_bytes) {
  less_ustring less;
  EXPECT_TRUE(less("a", "b"));
  EXPECT_TRUE(less("Z", "a"));
  // Compared as signed char, 0xc3 would be -61 and sort before "z".
  EXPECT_TRUE(less("z", "\xc3\xa9"));  // a byte above 0x7f sorts after ASCII
  EXPECT_FALSE(less("ab", "ab"));
  EXPECT_TRUE(less("ab", "abc"));
}

TEST(formatcallback, one_line_per_entry) {
  formatcallback f;
  f.call("A", 5);
  f.call("B", 7);
  EXPECT_STREQ(f.get_text().c_str(), "5:A\n7:B\n");
}

}  // namespace
