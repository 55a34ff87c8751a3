/*
 * Checks the two kinds in Unix syntax, mostly by running one table of texts through both. The
 * kinds must agree on elements, and they differ in the image, where the server-storage kind
 * ignores the separator asked for. Further tests push elements directly into an implementation and
 * compare paths under different case rules.
 */
#include "path/upath_unix.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "path/path_test_support.h"

namespace {

// The Unix grammar and images; the server-storage kind parses alike and always prints with "/".
TEST(upath_unix, grammar_table) {
  // The flags add up from 1 for a leading separator, 2 for a trailing one and 4 for absolute, so
  // "/" is 7 with no elements. A backslash is an ordinary character, so "a\b" is one element.
  struct row {
    const char* text;
    const char* elements;
    uint32_t flags;
    const char* slash_image;
    const char* backslash_image;
  } rows[] = {
      {"/a/b", "a(7) b(7)", 1 | 4, "/a/b", "\\a\\b"},
      {"a/b/", "a(7) b(7)", 2, "a/b/", "a\\b\\"},
      {"/", "", 1 | 2 | 4, "/", "\\"},
      {"a//b", "a(7) b(7)", 0, "a/b", "a\\b"},
      {"", "", 0, "", ""},
      {"a\\b", "a\\b(7)", 0, "a\\b", "a\\b"},
      {"/a/b/", "a(7) b(7)", 1 | 2 | 4, "/a/b/", "\\a\\b\\"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const upath unix_path(r.text, upath_base::KIND_UNIX);
    EXPECT_EQ(unix_path.kind(), 1);
    EXPECT_EQ(typed_elements(unix_path), r.elements);
    EXPECT_EQ(unix_path.impl().flag_bits(), r.flags);
    EXPECT_STREQ(unix_path.image("/").c_str(), r.slash_image);
    EXPECT_STREQ(unix_path.image("\\").c_str(), r.backslash_image);

    const upath vorsa(r.text, upath_base::KIND_VORSA);
    EXPECT_EQ(vorsa.kind(), 5);
    EXPECT_EQ(typed_elements(vorsa), r.elements);
    EXPECT_STREQ(vorsa.image("\\").c_str(), r.slash_image);
    // Copies and derived paths of the server-storage kind stay that kind.
    const upath copy(vorsa);
    EXPECT_EQ(copy.kind(), 5);
    EXPECT_STREQ(copy.image("\\").c_str(), r.slash_image);
    EXPECT_EQ(vorsa.absolute().kind(), 5);
  }
}

TEST(upath_unix, push_back_rules) {
  line_capture lines;
  upath_unix empty;
  EXPECT_TRUE(empty.push_back("/", 7));
  // push_back() sets just the leading separator flag, so isabsolute() must accept that flag
  // without isAbs.
  EXPECT_TRUE(empty.isabsolute());
  EXPECT_EQ(empty.size(), 0);

  upath_unix p(ustring("a"));
  EXPECT_FALSE(p.push_back("/", 7));
  EXPECT_TRUE(lines.contains("Warning: upath_unix::pushback found dirsep in middle of string 'a'"));
  EXPECT_TRUE(p.push_back("", 7));
  EXPECT_TRUE(lines.contains("upath_unix::push_back() Attempt to push_back empty path element!"));
  EXPECT_EQ(p.size(), 1);
  // An unusual type is logged but does not stop the push.
  EXPECT_TRUE(p.push_back("b", 5));
  EXPECT_TRUE(lines.contains("upath_unix::push_back() Attempt to push_back element with type 5!"));
  EXPECT_STREQ(p.image("/", false).c_str(), "a/b");
}

TEST(upath_unix, compare_by_kind_is_case_sensitive_for_unix_kinds) {
  const upath a("a/B", 1), b("a/b", 1);
  // The second argument selects whose case rule applies: 1 makes kinds 1 and 5 case-sensitive, 2
  // does so for Windows paths, and 0 ignores case here.
  EXPECT_FALSE(a.impl().compare(b.impl(), 1));
  EXPECT_TRUE(a.impl().compare(b.impl(), 0));
  const upath va("a/B", 5), vb("a/b", 5);
  EXPECT_FALSE(va.impl().compare(vb.impl(), 1));
  const upath wa("a/B", 2), wb("a/b", 2);
  EXPECT_TRUE(wa.impl().compare(wb.impl(), 1));
  EXPECT_FALSE(wa.impl().compare(wb.impl(), 2));
  line_capture lines;
  // Mixed kinds are reported, then compared ignoring case.
  EXPECT_TRUE(a.impl().compare(wb.impl(), 1));
  EXPECT_TRUE(lines.contains("upath_base::compare() Different object kinds being compared! 1 and 2."));
}

}  // namespace
