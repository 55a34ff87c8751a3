/*
 * Exercises stringlist with and without storage, reading its public impl pointer to tell the two
 * empty states apart. The fixture's scope makes assertions tagged "ustring", the tag
 * stringlist.cpp uses, throw server_exception, so a bad index can be tested without ending the
 * run. Tests that look for trace lines create a line_capture first and switch tracing on around
 * the call.
 */
#include "text/stringlist.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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
  // A list without storage answers index 0 quietly; the traced and asserted case follows below
  // with a list that has storage.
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
  // The switch is put back after the throw, which EXPECT_THROW catches, so later tests find it as
  // it was.
  bool tracing = debug::tracing();
  debug::set_tracing(true);
  EXPECT_THROW(assigned[0], server_exception);
  debug::set_tracing(tracing);
  EXPECT_TRUE(capture.contains("stringlist::[] index 0 >= this->size() 0"));
}

// A list assigned or built from an empty list has storage, moved or copied alike: its missing
// elements are traced and asserted.
TEST_F(stringlist_test, moving_an_empty_list_gives_storage) {
  stringlist l;
  l = ustring("").split(',');
  EXPECT_NE(l.impl, nullptr);
  EXPECT_THROW(l[0], server_exception);
  stringlist none;
  stringlist moved(std::move(none));
  EXPECT_NE(moved.impl, nullptr);
  EXPECT_EQ(moved.size(), 0);
  stringlist target;
  target.push_back("x");
  target = stringlist();
  ASSERT_NE(target.impl, nullptr);
  EXPECT_EQ(target.size(), 0);
  // Moving a list with storage hands the storage over.
  stringlist full;
  full.push_back("a");
  // Noted before the move, since full.impl is null afterwards; the same address in target shows
  // that no element was copied.
  stringlistimpl* storage = full.impl;
  target = std::move(full);
  EXPECT_EQ(target.impl, storage);
}

// Paths render with "\\" through the path type's image.
TEST_F(stringlist_test, from_paths) {
  struct fake_path {
    const char* text;
    ustring image(char sep) const { return ustring(text).replace_char('/', sep); }
  };
  std::vector<fake_path> paths = {{"C:/a/b"}, {"rel/x"}, {""}};
  stringlist l = stringlist::from_paths(paths);
  // The empty third path is still an element, hence the separator at the end.
  EXPECT_STREQ(l.join('|').c_str(), "C:\\a\\b|rel\\x|");
  EXPECT_EQ(stringlist::from_paths(std::vector<fake_path>{}).size(), 0);
}

TEST_F(stringlist_test, join_copy_and_search) {
  stringlist list;
  list.push_back("a");
  EXPECT_STREQ(list.join(' ').c_str(), "a");
  list.push_back("");
  list.push_back("b");
  EXPECT_STREQ(list.join(',').c_str(), "a,,b");
  list.insert(0, "first");
  // After the insert at the front the list holds four elements, so 4 equals size() and is the last
  // index insert accepts.
  list.insert(4, "last");
  EXPECT_STREQ(list.join(' ').c_str(), "first a  b last");
  EXPECT_STREQ(list[1].c_str(), "a");
  EXPECT_STREQ(list.back().c_str(), "last");

  stringlist copy(list);
  copy.push_back("more");
  EXPECT_EQ(list.size(), 5);
  EXPECT_EQ(copy.size(), 6);
  EXPECT_EQ(copy[1].body(), list[1].body());  // elements share their bodies
  // Source and target are one vector here: 6 elements become 12.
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
