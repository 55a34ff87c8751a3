#include "text/stringlist.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "text/text_test_support.h"

namespace {

class stringlist_test : public ::testing::Test {
 protected:
  texttest::scope scope_;
};

TEST_F(stringlist_test, empty_lists) {
  stringlist none;
  line_capture capture;
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(none.impl, nullptr);
  EXPECT_TRUE(none.front().isempty());
  EXPECT_TRUE(none.back().isempty());
  EXPECT_TRUE(none[0].isempty());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(none.join(',').bytelength(), 0);
  EXPECT_FALSE(none.contains("a"));
  none.append(stringlist());
  EXPECT_EQ(none.impl, nullptr);  // appending nothing makes no storage

  stringlist assigned;
  assigned = none;
  EXPECT_NE(assigned.impl, nullptr);
  EXPECT_EQ(assigned.size(), 0);
  EXPECT_TRUE(assigned.front().isempty());
  bool tracing = debug::tracing();
  debug::set_tracing(true);
  EXPECT_THROW(assigned[0], server_exception);
  debug::set_tracing(tracing);
  EXPECT_TRUE(capture.contains("stringlist::[] index 0 >= this->size() 0"));
}

TEST_F(stringlist_test, join_copy_and_search) {
  stringlist list;
  list.push_back("a");
  EXPECT_STREQ(list.join(' ').c_str(), "a");
  list.push_back("");
  list.push_back("b");
  EXPECT_STREQ(list.join(',').c_str(), "a,,b");
  list.insert(0, "first");
  list.insert(4, "last");
  EXPECT_STREQ(list.join(' ').c_str(), "first a  b last");
  EXPECT_STREQ(list[1].c_str(), "a");
  EXPECT_STREQ(list.back().c_str(), "last");

  stringlist copy(list);
  copy.push_back("more");
  EXPECT_EQ(list.size(), 5);
  EXPECT_EQ(copy.size(), 6);
  EXPECT_EQ(copy[1].body(), list[1].body());  // elements share their bodies
  copy.append(copy);
  EXPECT_EQ(copy.size(), 12);
  copy.clear();
  EXPECT_EQ(copy.size(), 0);

  stringlist abc = stringlist::from_vector({"abc", "x"});
  EXPECT_TRUE(abc.contains("ABC"));
  EXPECT_FALSE(abc.contains("ab"));
}

TEST_F(stringlist_test, dump_to_trace) {
  stringlist list = stringlist::from_vector({"one", "two"});
  line_capture capture;
  bool tracing = debug::tracing();
  debug::set_tracing(true);
  list.dump("test");
  debug::set_tracing(tracing);
  EXPECT_TRUE(capture.contains("-- dumping test stringlist --"));
  EXPECT_TRUE(capture.contains("   'two'"));
}

}  // namespace
