/*
 * Checks the text conversions in both directions at the edges of each UTF-8 sequence length, then
 * the inputs that are not well formed. The two directions differ there: to_utf8 refuses, to_utf16
 * still returns a text.
 */
#include "standins/win/wide_text.h"

#include <gtest/gtest.h>

namespace {

TEST(wide_text, one_to_four_byte_sequences_both_ways) {
  struct row {
    std::u16string wide;
    std::string utf8;
  };
  const row rows[] = {
      {u"", ""},
      {u"SQL\\MSSQLSERVER", "SQL\\MSSQLSERVER"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},
      {u"a\U0001F600z", "a\xf0\x9f\x98\x80z"},
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const row& r : rows) {
    // Starting from a filled string shows that to_utf8 replaces the output and does not append to
    // it.
    std::string out = "left over";
    EXPECT_TRUE(wide_text::to_utf8(r.wide.c_str(), &out)) << r.utf8;
    EXPECT_EQ(out, r.utf8);
    EXPECT_EQ(wide_text::to_utf16(r.utf8), r.wide) << r.utf8;
  }
  std::string out = "left over";
  EXPECT_TRUE(wide_text::to_utf8(nullptr, &out));
  EXPECT_EQ(out, "");
}

TEST(wide_text, lone_surrogates_are_refused_and_cut_sequences_read_leniently) {
  std::string out;
  EXPECT_FALSE(wide_text::to_utf8(u"a\xD800", &out));
  EXPECT_FALSE(wide_text::to_utf8(u"\xD800x", &out));
  EXPECT_FALSE(wide_text::to_utf8(u"\xDC00", &out));
  // A sequence cut short by the end of the text is read from the bytes that are there.
  EXPECT_EQ(wide_text::to_utf16("a\xc3"), std::u16string(u"a\u00c3"));
  // The lead byte E2 gives the bits 2 and the byte 82 gives 2, so 2 * 64 + 2 = 0x82.
  EXPECT_EQ(wide_text::to_utf16("\xe2\x82"), std::u16string(u"\u0082"));
}

}  // namespace
