/*
 * Runs patterns through the object and through the static engine calls, checking captures, counts,
 * error texts and the error mark. The matches in a test share one object, and each replaces the
 * captures of the one before, so their order matters. The raw calls follow a compile, use, free
 * order in which even a failed compile leaves something to free.
 */
#include "text/regexpr.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

TEST(RegExpr, captures_of_the_last_match) {
  RegExpr re("a(b)?c", 0);
  ASSERT_TRUE(re.valid());
  EXPECT_STREQ(re.describe().c_str(), "[pattern=[a(b)?c] valid=1 flags=0 errmsg=\"\" count=0 comment=\"\"]");
  ASSERT_TRUE(re.match("xacx"));
  ASSERT_EQ(re.submatch_count(), 2);
  EXPECT_STREQ(re.matched_text().c_str(), "ac");
  // The group (b)? took no part in "ac", yet it keeps its slot as an empty text, so the count
  // stays 2.
  EXPECT_STREQ(re.submatches()[1].c_str(), "");
  ASSERT_TRUE(re.match("abc"));
  EXPECT_STREQ(re.submatches()[1].c_str(), "b");
  EXPECT_FALSE(re.match("xyz"));
  EXPECT_EQ(re.submatch_count(), 0);
  // "xacx" and "abc" counted; the failed match cleared the captures but not the count.
  EXPECT_EQ(re.count(), 2);

  RegExpr copy(re);
  // Copy construction starts the count at 0, while the assignment below carries the 2 over.
  EXPECT_EQ(copy.count(), 0);
  EXPECT_TRUE(copy.match("ac"));
  RegExpr assigned;
  assigned = re;
  EXPECT_EQ(assigned.count(), 2);
  EXPECT_TRUE(assigned.valid());
}

// The forwarders hand the engine's POSIX calls through as they are: no flags added, the engine's
// codes and texts, the groups' offsets.
TEST(RegExpr, engine_forwarders) {
  RegExpr::compiled* re = nullptr;
  ASSERT_EQ(RegExpr::regcomp(&re, "a(b)?(c)", 0), 0);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(RegExpr::capture_groups(re), 2u);
  RegExpr::match_range m[3];
  ASSERT_EQ(RegExpr::regexec(re, "xxac", 3, m, 0), 0);
  // In "xxac" the match covers bytes 2 to 4, the end being exclusive, and (c) starts at 3.
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(m[0].end, 4);
  EXPECT_EQ(m[1].start, -1);  // the optional group took no part
  EXPECT_EQ(m[2].start, 3);
  EXPECT_EQ(RegExpr::regexec(re, "xyz", 0, nullptr, 0), RegExpr::NOMATCH);
  char text[256];
  // The size includes the terminator, so more than 1 means a text that isn't empty.
  EXPECT_GT(RegExpr::regerror(RegExpr::NOMATCH, re, text, sizeof text), 1u);
  EXPECT_STRNE(text, "");
  RegExpr::regfree(re);

  re = nullptr;
  int rc = RegExpr::regcomp(&re, "a(b", RegExpr::ICASE);
  EXPECT_NE(rc, 0);
  ASSERT_NE(re, nullptr);  // kept for the error text
  RegExpr::regerror(rc, re, text, sizeof text);
  EXPECT_STREQ(text, RegExpr("a(b", 0).errmsg().c_str());
  RegExpr::regfree(re);
  RegExpr::regfree(nullptr);
}

TEST(RegExpr, utf8_and_unicode_classes) {
  RegExpr re("^\\w+\\s(.)$", 0);
  ASSERT_TRUE(re.match("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"));
  EXPECT_STREQ(re.submatches()[1].c_str(), "\xe2\x82\xac");  // one character, three bytes
}

TEST(RegExpr, bad_patterns_and_no_substrings) {
  RegExpr bad("a(b", 0);
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(bad.errmsg().isempty());
  EXPECT_FALSE(bad.match("ab"));
  RegExpr huge(ustring('a', RegExpr::MAX_PATTERN + 1), 0);
  EXPECT_FALSE(huge.valid());
  EXPECT_NE(std::string(huge.errmsg().c_str()).find("limit"), std::string::npos);

  RegExpr nosub("a(b)c", RegExpr::NOSUB);
  EXPECT_TRUE(nosub.match("abc"));
  EXPECT_EQ(nosub.submatch_count(), 0);
  EXPECT_STREQ(nosub.matched_text().c_str(), "");
}

TEST(RegExpr, runaway_backtracking_is_no_match) {
  line_capture lines;
  RegExpr re("^(\\w+\\s?)*$", 0);
  ASSERT_TRUE(re.valid());
  // The 28 letters can be split into runs in 2^27 ways, and the final "!" makes each one fail.
  std::string subject(28, 'a');
  subject += '!';
  EXPECT_FALSE(re.match(subject));
  EXPECT_TRUE(re.match_error());
  EXPECT_TRUE(lines.contains("RegExpr::match pattern [^(\\w+\\s?)*$] failed"));
  // A plain answer clears the mark, whether it is no match or a match.
  EXPECT_FALSE(re.match("a!"));
  EXPECT_FALSE(re.match_error());
  EXPECT_TRUE(re.match("aa"));
  EXPECT_FALSE(re.match_error());
}

}  // namespace
