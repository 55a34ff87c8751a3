/*
 * Tests how paths are joined, split and hashed, and which characters names may hold. Tables of
 * inputs drive the joining and the name rule; one path of three elements serves the lookups, with
 * numbers below and above its range.
 */
#include "storage/blkpath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(blkpath, append_and_elements) {
  // Each ':' and '\' becomes a slash of its own, so a drive letter's ":\" leaves an empty element
  // in "/c//x/y".
  struct {
    const char* before;
    const char* text;
    const char* after;
  } rows[] = {{"", "a:b", "/a/b"},         {"/a", "x", "/a/x"},  {"", "/", ""},   {"/a", "", "/a"},
              {"", "c:\\x\\y", "/c//x/y"}, {"/a", "/b", "/a/b"}, {"", "//", "//"}};
  for (const auto& r : rows) {
    // The constructor appends too, so the starting text is normalized in the same way.
    blkpath p(r.before);
    p.append(r.text);
    EXPECT_STREQ(p.c_str(), r.after) << r.before << " + " << r.text;
  }
  blkpath p("/a/b/c");
  EXPECT_EQ(p.elementCount(), 3u);
  EXPECT_EQ(p.length(), 6u);
  EXPECT_STREQ(p.element(2).text().c_str(), "b");
  EXPECT_TRUE(p.element(0).isNull());
  EXPECT_TRUE(p.element(4).isNull());
  EXPECT_STREQ(p.leaf().text().c_str(), "c");
  EXPECT_STREQ(p.prefix(1).c_str(), "/a");
  EXPECT_STREQ(p.prefix(3).c_str(), "/a/b/c");
  EXPECT_STREQ(p.prefix(0).c_str(), "");
  EXPECT_STREQ(p.prefix(4).c_str(), "");
  EXPECT_STREQ(p.parent().c_str(), "/a/b");
  EXPECT_STREQ(blkpath("/a").parent().c_str(), "");
  EXPECT_TRUE(blkpath().leaf().isNull());
  p = "q";
  EXPECT_STREQ(p.c_str(), "/q");
  hashcode h;
  lowhash::hash_buffer(h, "/q", 2);
  EXPECT_EQ(p.digest(), h);
  // An element longer than a name keeps 63 bytes.
  const std::string longer(70, 'e');
  EXPECT_EQ(blkpath(longer.c_str()).element(1).length(), 63u);
}

TEST(blkpath, name_text_rule) {
  // 0xC3 opens a two-byte UTF-8 sequence and is refused without its second byte; the explicit size
  // 3 keeps the zero byte inside the text instead of ending it there.
  struct {
    std::string text;
    bool valid;
  } rows[] = {
      {"", true},     {"a-b.c/d_e9Z", true}, {"a,b", false}, {"a b", false},  {"a:b", false},
      {"a@b", false}, {"a[b", false},        {"a^b", false}, {"a`b", false},  {"a{b", false},
      {"a~b", false}, {"\x7f", false},       {"é", true},    {"\xc3", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_name_text(ustring(r.text.data(), static_cast<int>(r.text.size()))), r.valid) << r.text;
  }
  EXPECT_TRUE(is_valid_plain_name("abc"));
  EXPECT_FALSE(is_valid_plain_name("a/b"));
  EXPECT_FALSE(is_valid_plain_name(nullptr));
}

}  // namespace
