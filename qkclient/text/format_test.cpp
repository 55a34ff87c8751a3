/*
 * Checks the formatting functions by exact output text, for the printf dialect as well as for the
 * fixed number texts and the parsing of numbers back from text. Many formats run twice, once as
 * they stand and once behind a "%S" with an empty UTF-16 argument, because that directive switches
 * to a second renderer that has to give the same result. Length tests look at both the returned
 * text and the captured warning. The fixture sets up a support scope around each test.
 */
#include "text/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capture.h"
#include "text/text_test_support.h"

namespace {

class format_test : public ::testing::Test {
 protected:
  // Googletest makes a new fixture object for each test, so this scope begins and ends with the
  // test.
  texttest::scope scope_;
};

// The dialect is not checkable by the compiler, so these calls go through a pointer that carries
// no format attribute, as the program's callers see it.
ustring (*const fmt)(const char*, ...) = format_string;

TEST_F(format_test, dialect_directives) {
  uint64_t big = 18446744073709551615ull;
  int64_t neg = -5;
  int32_t m1 = -1;
  size_t size = 42;
  const char16_t* wide = u"w\u00e9";
  EXPECT_EQ(fmt(nullptr).bytelength(), 0);
  EXPECT_STREQ(fmt("x=%d", 5).c_str(), "x=5");
  EXPECT_STREQ(fmt("%I64u", big).c_str(), "18446744073709551615");
  EXPECT_STREQ(fmt("%I64d|%I64x|%I64X", neg, big, uint64_t{255}).c_str(), "-5|ffffffffffffffff|FF");
  // "%l" means 32 bits here: -1 prints as eight f digits, not the sixteen of a 64-bit long.
  EXPECT_STREQ(fmt("%ld|%lu|%lx", m1, uint32_t{4000000000u}, m1).c_str(), "-1|4000000000|ffffffff");
  EXPECT_STREQ(fmt("%Zu|%Iu|%zu", size, size, size).c_str(), "42|42|42");
  // "%h" keeps the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_STREQ(fmt("%I32d %hd %hu", 7, 70000, 70000).c_str(), "7 4464 4464");
  EXPECT_STREQ(fmt("[%-6I64d][%06.2f][%*d][%.*s]", int64_t{12}, 3.14159, 4, 7, 2, "abcdef").c_str(),
               "[12    ][003.14][   7][ab]");
  EXPECT_STREQ(fmt("%s and %S", "narrow", wide).c_str(), "narrow and w\xC3\xA9");
  EXPECT_STREQ(fmt("%ls|%ws|%hs|%C|%lc", wide, wide, "n", u'\u00e9', u'x').c_str(), "w\xC3\xA9|w\xC3\xA9|n|\xC3\xA9|x");
  EXPECT_STREQ(fmt("[%5S][%-4S][%.1S]", u"ab", u"ab", wide).c_str(), "[   ab][ab  ][w]");
  // The cast gives the variadic call a real pointer argument; a null one prints as "(null)" and
  // the next directive still gets its own argument.
  EXPECT_STREQ(fmt("%S%d", static_cast<const char16_t*>(nullptr), 1).c_str(), "(null)1");
  EXPECT_STREQ(fmt("100%% %c", 'x').c_str(), "100% x");
  int count = 77;
  // "%n" prints nothing but still uses up its pointer, otherwise "%S" would read &count as its
  // text.
  EXPECT_STREQ(fmt("a%nb%S", &count, u"c").c_str(), "abc");
  EXPECT_EQ(count, 77);  // counts are never written
  // An unknown directive is copied as it stands and takes no argument, so 3 is left for "%d".
  EXPECT_STREQ(fmt("%y %d", 3).c_str(), "%y 3");
}

// Flags come in any number and order, as the C library takes them, on both paths (a "%S" before
// the directive sends the whole format through the directive-by-directive renderer).
TEST_F(format_test, any_number_of_flags) {
  // The third format shows which flags win: "-" cancels "0", and "#" adds "0x", so 255 in width 8
  // is "0xff" and four spaces.
  struct row {
    const char* format;
    int star;
    int value;
    const char* text;
  } rows[] = {{"[%--------8d]", 0, 42, "[42      ]"},
              {"[%++++++++.3d]", 0, 7, "[+007]"},
              {"[%0-+ #0-+ #8x]", 0, 255, "[0xff    ]"},
              {"[% 0 0 0 0 0 6d]", 0, 5, "[ 00005]"},
              {"[%--------*d]", 5, 3, "[3    ]"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.format);
    // The added "%S" gets an empty text, so both paths share one expected result.
    std::string with_wide = std::string("%S") + r.format;
    // A star takes an int of its own ahead of the value, so these rows need one more argument.
    if (strchr(r.format, '*')) {
      EXPECT_STREQ(fmt(r.format, r.star, r.value).c_str(), r.text);
      EXPECT_STREQ(fmt(with_wide.c_str(), u"", r.star, r.value).c_str(), r.text);
    } else {
      EXPECT_STREQ(fmt(r.format, r.value).c_str(), r.text);
      EXPECT_STREQ(fmt(with_wide.c_str(), u"", r.value).c_str(), r.text);
    }
  }
  EXPECT_STREQ(fmt("[%--------*s]", 5, "x").c_str(), "[x    ]");
  EXPECT_STREQ(fmt("[%S%--------*s]", u"", 5, "x").c_str(), "[x    ]");
  EXPECT_STREQ(format_string_wide(u"[%--------*s|%++++++++.3d]", 5, u"x", 7).c_str(), "[x    |+007]");
}

// A star width is a width whatever its value: negative means left-justified, -1 included. A
// negative star precision means no precision.
TEST_F(format_test, star_width_and_precision_values) {
  EXPECT_STREQ(fmt("[%S%*s]", u"", -1, "").c_str(), "[ ]");
  EXPECT_STREQ(fmt("[%*s]", -1, "").c_str(), "[ ]");
  EXPECT_STREQ(fmt("[%S%*d]", u"", -3, 5).c_str(), "[5  ]");
  EXPECT_STREQ(fmt("[%S%*d]", u"", 0, 5).c_str(), "[5]");
  EXPECT_STREQ(fmt("[%S%.*s]", u"", -1, "abc").c_str(), "[abc]");
  EXPECT_STREQ(format_string_wide(u"[%*s]", -1, u"").c_str(), "[ ]");
}

TEST_F(format_test, wide_format) {
  EXPECT_STREQ(format_string_wide(u"%s=%d|%S|%c|%hs", u"k\u00e9", 3, "n", u'\u00e9', "h").c_str(),
               "k\xC3\xA9=3|n|\xC3\xA9|h");
  // The low 32 bits of 2^40 are all zero, so a value cut to 32 bits would print as "0".
  EXPECT_STREQ(format_string_wide(u"%I64u", uint64_t{1} << 40).c_str(), "1099511627776");
  EXPECT_EQ(format_string_wide(nullptr).bytelength(), 0);
}

TEST_F(format_test, first_buffer_and_cap) {
  // 8192 bytes plus the terminator do not fit a buffer of 8192, so the text must come back whole
  // from a larger one.
  std::string exact(8192, 'x');
  line_capture capture;
  EXPECT_EQ(fmt("%s", exact.c_str()).bytelength(), 8192);
  // 524287 is FORMAT_CAP - 1, the longest text that is returned uncut and without the warning.
  std::string under(524287, 'y');
  EXPECT_EQ(fmt("%s", under.c_str()).bytelength(), 524287);
  EXPECT_FALSE(capture.contains("Maximum buffer size exceeded"));

  std::string over(600000, 'z');
  ustring cut = fmt("%s", over.c_str());
  EXPECT_EQ(cut.bytelength(), 524287);
  EXPECT_EQ(cut.last_char(), 'z');
  EXPECT_TRUE(capture.contains("Maximum buffer size exceeded in ustring::sprintfva()"));

  // The same through the directive-by-directive path (a UTF-16 argument).
  capture.clear();
  // The "w" counts towards the cap as well. The capture was emptied just before, so the warning
  // found next belongs to this call.
  EXPECT_EQ(fmt("%S%s", u"w", over.c_str()).bytelength(), 524287);
  EXPECT_TRUE(capture.contains("Maximum buffer size exceeded in ustring::sprintfva()"));
}

TEST_F(format_test, checked_variant_refuses_instead_of_cutting) {
  std::string over(600000, 'z');
  // Starts with old content to show that a refusal empties out instead of leaving it as it was.
  ustring out("old");
  line_capture capture;
  EXPECT_FALSE(format_string_checked(out, "select %s", over.c_str()));
  EXPECT_TRUE(out.isempty());
  EXPECT_TRUE(capture.contains("longer than the limit"));
  EXPECT_TRUE(format_string_checked(out, "n=%I64u", uint64_t{9}));
  EXPECT_STREQ(out.c_str(), "n=9");
  EXPECT_STREQ(format_string_std("%s-%lld", "std", 5ll).c_str(), "std-5");
  // Standard formats reach the C library untranslated: "%lu" is the 64-bit long it names.
  EXPECT_STREQ(format_string_std("%lu", static_cast<unsigned long>(UINT64_MAX)).c_str(), "18446744073709551615");
}

TEST_F(format_test, number_texts) {
  EXPECT_STREQ(uint64_to_ustring(255, 16).c_str(), "ff");
  EXPECT_STREQ(uint64_to_ustring(18446744073709551615ull).c_str(), "18446744073709551615");
  // Base 16 shows the 64-bit two's complement pattern, while base 10 below writes a minus sign.
  EXPECT_STREQ(int64_to_ustring(-1, 16).c_str(), "ffffffffffffffff");
  EXPECT_STREQ(int64_to_ustring(-42).c_str(), "-42");
  // The assertion failure for an unsupported base reaches the test as an exception.
  EXPECT_THROW(uint64_to_ustring(255, 8), server_exception);
  EXPECT_STREQ(ulong_to_ustring(4000000000u).c_str(), "4000000000");
  EXPECT_STREQ(long_to_ustring(-7).c_str(), "-7");
  EXPECT_STREQ(uint_to_ustring(7).c_str(), "7");
  // Written as a subtraction because 2147483648 does not fit an int, so the plain negative literal
  // would have a wider type.
  EXPECT_STREQ(int_to_ustring(-2147483647 - 1).c_str(), "-2147483648");
  EXPECT_STREQ(double_to_ustring(2.5, 3).c_str(), "2.500");
  EXPECT_STREQ(hex_to_ustring(0x1F, 4).c_str(), "001F");
  EXPECT_STREQ(hex_to_ustring(0, 1).c_str(), "0");
  // The width is a minimum: eight digits stay eight although 2 was asked for.
  EXPECT_STREQ(hex_to_ustring(0xDEADBEEF, 2).c_str(), "DEADBEEF");

  // The rows with three or six digits guard the edges: no separator may stand before the first
  // digit or directly after a minus sign.
  struct row {
    double value;
    int decimals;
    const char* text;
  } grouped[] = {{1234567.891, 2, "1,234,567.89"},
                 {-1234, 0, "-1,234"},
                 {999, 0, "999"},
                 {-999.5, 1, "-999.5"},
                 {1000, 0, "1,000"},
                 {123456, 0, "123,456"}};
  for (const row& r : grouped) EXPECT_STREQ(double_to_ustring_grouped(r.value, r.decimals).c_str(), r.text);
  // This bit of the global xflag array turns the separators off; it is cleared again so that the
  // following checks see grouping as usual.
  xflag[10] = 0x4000;
  EXPECT_STREQ(double_to_ustring_grouped(1234567.891, 2).c_str(), "1234567.89");
  xflag[10] = 0;

  // 1536 / 1024 = 1.5, and three significant digits make it "1.50"; 12 MB below gets only one
  // decimal for the same reason.
  EXPECT_STREQ(size_to_ustring(1536, 3, 5).c_str(), "1.50 KB");
  EXPECT_STREQ(size_to_ustring(512, 3, 5).c_str(), "512 bytes");
  // largest_unit 2 stops at MB, so 5 GB is shown as 5 * 1024 = 5120 MB, with a separator.
  EXPECT_STREQ(size_to_ustring(5.0 * 1024 * 1024 * 1024, 3, 2).c_str(), "5,120 MB");
  EXPECT_STREQ(size_to_ustring(12.0 * 1024 * 1024, 3, 9).c_str(), "12.0 MB");
}

// Parsing skips leading blanks and stops at the first character that does not belong to the
// number; text without a number gives 0.
TEST_F(format_test, numbers_from_text) {
  EXPECT_EQ(ustring("12abc").toint(), 12);
  EXPECT_EQ(ustring("abc").toint(), 0);
  EXPECT_EQ(ustring("0x1f").toint(16), 31);
  EXPECT_EQ(ustring("  -17").toint(), -17);
  EXPECT_THROW(ustring("1").toint(8), server_exception);
  // A negative text wraps around in the unsigned type: 2^32 - 1.
  EXPECT_EQ(ustring("-1").touint(), 4294967295u);
  EXPECT_EQ(ustring("-9000000000").toint64(), -9000000000ll);
  EXPECT_EQ(ustring("ffffffffffffffff").touint64(16), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(ustring(" 2.5e3x").todouble(), 2500.0);
  EXPECT_EQ(ustring().todouble(), 0.0);
}

}  // namespace
