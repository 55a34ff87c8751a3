/*
 * Checks character counting, cutting to a byte budget and the iterator, mostly on short texts
 * mixing a two-byte character with a 7-bit one. The cases cover both ends of the text, where moves
 * must stop and reads must give 0xFFEF, then text that is not UTF-8, empty text and iterators over
 * different bodies. The last case repeats the counts with an exit already set on the run stage.
 */
#include <gtest/gtest.h>

#include "base/runstage.h"
#include "text/text_test_support.h"
#include "text/ustring.h"

namespace {

using texttest::bytes;
using it = ustring::codepoint_iterator;

class chars_test : public ::testing::Test {
 protected:
  texttest::scope scope_;
};

TEST_F(chars_test, counting_and_truncating) {
  // The literal is in two pieces because a hex escape takes every hex digit that follows, and 'a'
  // is one.
  ustring ea(
      "\xC3\xA9"
      "a");
  EXPECT_EQ(ustring("abc").charlength(), 3);
  EXPECT_EQ(ea.charlength(), 2);
  EXPECT_EQ(bytes({0xE9}).charlength(), 1);
  EXPECT_EQ(ustring().charlength(), 0);

  EXPECT_TRUE(ea.truncate_utf8(1).isempty());
  EXPECT_STREQ(ea.truncate_utf8(2).c_str(), "\xC3\xA9");
  // Comparing bodies proves that the handle was shared, which comparing text would not.
  EXPECT_EQ(ea.truncate_utf8(3).body(), ea.body());
  EXPECT_EQ(ea.truncate_utf8(0).body(), ea.body());
  EXPECT_STREQ(ustring("abcdef").truncate_utf8(4).c_str(), "abcd");
  EXPECT_STREQ(ustring("abcdef").truncate_utf8(0).c_str(), "abcdef");
  EXPECT_STREQ(ustring("\xE2\x82\xAC\xE2\x82\xAC").truncate_utf8(5).c_str(), "\xE2\x82\xAC");
}

TEST_F(chars_test, stepping_over_utf8) {
  ustring ea(
      "\xC3\xA9"
      "a");
  it b = ea.begin_chars();
  // C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9.
  EXPECT_EQ(*b, 0xE9u);
  it p = b;
  EXPECT_EQ(p++, 0xE9u);
  EXPECT_EQ(*p, 'a');
  it q = ea.begin_chars();
  EXPECT_EQ(++q, 'a');
  EXPECT_EQ(++q, 0xFFEFu);  // onto the terminator
  EXPECT_EQ(++q, 0xFFEFu);  // and no further
  EXPECT_EQ(q, ea.end_chars());
  EXPECT_EQ(q - b, 2);
  EXPECT_EQ(b - q, -2);
  EXPECT_EQ(ea.end_chars()[0], 0xFFEFu);
  EXPECT_EQ(b[1], 'a');
  EXPECT_EQ(b[2], 0xFFEFu);
  EXPECT_EQ(q[-2], 0xE9u);
  it r = ea.begin_chars();
  EXPECT_EQ(r--, 0xFFEFu);  // nothing before the first byte
  EXPECT_EQ(r, b);
  it e = ea.end_chars();
  EXPECT_EQ(--e, 'a');
  EXPECT_EQ(--e, 0xE9u);
  e += 5;
  EXPECT_EQ(e, ea.end_chars());
  e -= 1;
  EXPECT_EQ(*e, 'a');
  EXPECT_TRUE(b < e && e <= ea.end_chars() && e > b && b >= b && b != e);

  EXPECT_STREQ(it::between(b, e).c_str(), "\xC3\xA9");
  EXPECT_TRUE(it::between(e, b).isempty());
  EXPECT_STREQ(b.prefix(1).c_str(), "\xC3\xA9");
  EXPECT_STREQ(b.chars(1, 2).c_str(), "a");
  EXPECT_TRUE(b.chars(1, 1).isempty());
  EXPECT_STREQ(e.rest().c_str(), "a");
}

TEST_F(chars_test, bytes_for_other_kinds_and_empty_text) {
  ustring ab("ab");
  it b = ab.begin_chars();
  it p = b;
  EXPECT_EQ(p++, 'a');
  it q = b;
  EXPECT_EQ(++q, 'b');
  // Kept in a named variable because the iterator stores the string's address.
  ustring e9text = bytes({0xE9, 'x'});
  it e9 = e9text.begin_chars();
  EXPECT_EQ(*e9, 0xE9u);  // kind 2: the byte value

  ustring empty;
  it none = empty.begin_chars();
  EXPECT_EQ(none.curp, nullptr);
  EXPECT_EQ(*none, 0xFFEFu);
  EXPECT_EQ(none++, 0xFFEFu);
  EXPECT_EQ(++none, 0xFFEFu);
  EXPECT_TRUE(none.rest().isempty());

  ustring other("ab");
  it o = other.begin_chars();
  // Same text but separate bodies, so == and != are both false.
  EXPECT_FALSE(b == o);
  EXPECT_FALSE(b != o);
  EXPECT_EQ(b - o, 0);
}

TEST_F(chars_test, counting_does_not_stop_at_wrap_up) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "\xC3\xA9";
  ustring s(text);
  RunStage::current().set_exit(0x20000015, "test wrap-up", false);
  EXPECT_EQ(s.charlength(), 1000);
  EXPECT_EQ(s.end_chars() - s.begin_chars(), 1000);
  // Five two-byte characters fill 10 of the 11 bytes; a sixth would need 12.
  EXPECT_EQ(s.truncate_utf8(11).bytelength(), 10);
  // EXPECT checks carry on after a failure, so this reset is reached even when one above fails.
  runstage::reset();
}

}  // namespace
