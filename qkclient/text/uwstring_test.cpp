/*
 * Checks conversion between narrow and UTF-16 text in both directions, then the handle's
 * comparisons, tests and cuts, and finally the list. Which converter runs depends on global state:
 * with no version probe installed the system converter does the work, and installing vista_probe
 * switches UTF-8 to the built-in one. The code page settings are global too, so the fixture puts
 * them back after each test. Failures are observed through captured log lines as well as through
 * the resulting text.
 */
#include "text/uwstring.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "text/codepage.h"
#include "text/text_test_support.h"
#include "text/ustring.h"

namespace {

using texttest::bytes;
using texttest::hex;

// A fixed answer for the version probe; converter_switch shows that installing it turns the
// built-in converter on for page 65001.
int vista_probe() { return 25; }

class wide_test : public ::testing::Test {
 protected:
  // Tests change these globals freely, so they are reset here to keep one test's converter or
  // pages from reaching the next.
  void TearDown() override {
    set_os_version_probe(nullptr);
    fs_paths_codepage = CP_UTF8_PAGE;
    names_codepage = CP_UTF8_PAGE;
  }
  texttest::scope scope_;
};

// Copies into a string so that EXPECT_EQ compares contents; two raw pointers would be compared by
// address.
std::u16string units(const uwstring& w) { return std::u16string(w.c_str()); }

TEST_F(wide_test, empty_forms_give_the_null_handle_quietly) {
  line_capture capture;
  EXPECT_TRUE(uwstring(ustring()).isempty());
  EXPECT_TRUE(uwstring(ustring("", 3)).isempty());  // a body of length 0 is no text either
  EXPECT_TRUE(uwstring(static_cast<const char16_t*>(nullptr)).isempty());
  EXPECT_TRUE(uwstring(u"").isempty());
  EXPECT_FALSE(capture.contains("Unable to allocate"));
  EXPECT_EQ(ustring(65001, nullptr).bytelength(), 0);
  EXPECT_EQ(ustring(65001, u"").bytelength(), 0);
  EXPECT_TRUE(capture.lines().empty());
}

// The steps build on each other: the probe turns the converter on, one flag turns it off, and a
// second flag overrides the first.
TEST_F(wide_test, converter_switch) {
  EXPECT_FALSE(UseVelmoraConverter(65001));  // no version record yet
  EXPECT_FALSE(UseVelmoraConverter(1252));
  set_os_version_probe(vista_probe);
  EXPECT_TRUE(UseVelmoraConverter(65001));
  xflag[29] = 0x40000;
  EXPECT_FALSE(UseVelmoraConverter(65001));
  {
    line_capture capture;
    bool tracing = debug::tracing();
    // The conflict message is looked for with tracing switched on; the earlier setting is put back
    // afterwards.
    debug::set_tracing(true);
    xflag[22] = 0x2000000;
    EXPECT_TRUE(UseVelmoraConverter(65001));
    debug::set_tracing(tracing);
    EXPECT_TRUE(capture.contains("UseVelmoraConverter() - conflicting flags. Using 'Enabled'"));
  }
  EXPECT_FALSE(UseVelmoraConverter(1252));
}

// Page -2 follows names_codepage and -1 follows fs_paths_codepage, while the other negative
// numbers tried here resolve to UTF-8.
TEST_F(wide_test, code_page_numbers) {
  EXPECT_EQ(resolve_codepage(-3), 65001);
  EXPECT_EQ(resolve_codepage(-100), 65001);
  EXPECT_EQ(resolve_codepage(1252), 1252);
  names_codepage = 1252;
  fs_paths_codepage = 850;
  EXPECT_EQ(resolve_codepage(-2), 1252);
  EXPECT_EQ(resolve_codepage(-1), 850);
  // Through the configured pages: e-acute is one byte in both.
  EXPECT_EQ(hex(ustring(-2, u"\u00e9")), "E9");
  // The same letter is E9 in page 1252 and 82 in page 850, so the byte shows which setting was
  // used.
  EXPECT_EQ(hex(ustring(-1, u"\u00e9")), "82");
  EXPECT_EQ(units(uwstring(-2, bytes({0xE9}))), u"\u00e9");
  EXPECT_EQ(hex(ustring(-7, u"\u00e9")), "C3 A9");
}

// Page 1252 leaves five bytes undefined; the system converter maps them to the C1 controls of the
// same value, both ways, so no byte of such text is lost.
TEST_F(wide_test, code_page_1252_keeps_every_byte) {
  std::string all;
  // Byte 0 is left out because it would end the text. Byte b therefore lands at index b - 1 of the
  // wide result.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Pages 0 and 3 are expected to give the same results as 1252 here.
  for (int32_t page : {1252, 0, 3}) {
    SCOPED_TRACE(page);
    uwstring wide(page, ustring(all));
    ASSERT_EQ(wide.length(), 255);
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(wide.c_str()[b - 1], b);
    EXPECT_EQ(wide.c_str()[0x80 - 1], 0x20AC);  // the euro sign stays where it is
    ustring back(page, wide.c_str());
    EXPECT_EQ(back.to_std(), all);
  }
  EXPECT_EQ(hex(ustring(1252, u"a\u0081\u008d\u008f\u0090\u009d\u20ac")), "61 81 8D 8F 90 9D 80");
}

TEST_F(wide_test, built_in_converter_keeps_unpaired_surrogates) {
  set_os_version_probe(vista_probe);
  const char16_t lone[] = {'a', 0xD800, 0};
  ustring narrow(65001, lone);
  // The lone surrogate D800 is written as an ordinary three-byte sequence: its bits split into
  // 1101, 100000 and 000000, giving ED A0 80.
  EXPECT_EQ(hex(narrow), "61 ED A0 80");
  uwstring back(narrow);
  ASSERT_EQ(back.length(), 2);
  EXPECT_EQ(back.c_str()[1], 0xD800);
  // A proper four-byte sequence becomes a surrogate pair, so this one character fills two units.
  EXPECT_EQ(units(uwstring(ustring("\xF0\x9F\x98\x80"))), u"\U0001F600");
}

TEST_F(wide_test, system_converter_replaces_what_it_cannot_decode) {
  const char16_t lone[] = {0xD800, 0};
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. No probe is installed yet, so the
  // system converter handles the surrogate.
  EXPECT_EQ(hex(ustring(65001, lone)), "EF BF BD");
  // With the built-in converter on, text that is not UTF-8 still goes to the system converter.
  set_os_version_probe(vista_probe);
  // E9 announces two continuation bytes, but 't' is not one, so E9 alone is replaced and the 't'
  // survives.
  EXPECT_EQ(units(uwstring(bytes({0xE9, 't'}))), u"\uFFFDt");
  // After E0 a second byte of 80 is not allowed, so each of the two bytes gets its own
  // replacement.
  EXPECT_EQ(units(uwstring(bytes({0xE0, 0x80, 'x'}))), u"\uFFFD\uFFFDx");
  // Ill-formed sequences the built-in decoder would have read as something else.
  struct row {
    // Some literals below are split because a hex escape swallows every hex digit after it: "\xAF"
    // followed directly by "etc" would take the 'e' as well.
    const char* text;
    const char16_t* wide;
  } rows[] = {{"..\xC0\xAF"
               "etc",
               u"..\uFFFD\uFFFDetc"},
              {"a\x80"
               "b",
               u"a\uFFFDb"},
              {"\xFE"
               "abcde",
               u"\uFFFDabcde"},
              {"\xF8\x88\x80\x80\x80"
               "z",
               u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz"}};
  for (const row& r : rows) EXPECT_EQ(units(uwstring(ustring(r.text))), r.wide) << hex(ustring(r.text));
}

TEST_F(wide_test, caller_given_lengths) {
  set_os_version_probe(vista_probe);
  // The third argument fixes the byte length: "ab" fills two of the five bytes and the rest stay
  // 0.
  ustring longer(65001, u"ab", 5);
  EXPECT_EQ(longer.bytelength(), 5);
  EXPECT_STREQ(longer.c_str(), "ab");
  EXPECT_EQ(longer[4], 0);  // zero-filled
  {
    line_capture capture;
    // Three letters do not fit in two bytes; the length stays at 2 and the failure is logged.
    ustring shorter(65001, u"abc", 2);
    EXPECT_EQ(shorter.bytelength(), 2);
    EXPECT_TRUE(capture.contains("Failure to construct encoded (65001) ustring."));
  }
  set_os_version_probe(nullptr);
  {
    line_capture capture;
    ustring shorter(65001, u"abc", 2);
    // On the system converter the same message goes on after a dash, so this test includes it.
    EXPECT_TRUE(capture.contains("Failure to construct encoded (65001) ustring - "));
  }
}

TEST_F(wide_test, unknown_code_page) {
  line_capture capture;
  EXPECT_TRUE(uwstring(12345, ustring("abc")).isempty());
  // The measuring call returns 0 for this page, and taking off the terminator makes the reported
  // length -1.
  EXPECT_TRUE(capture.contains("Unable to allocate wide string of length -1."));
  EXPECT_EQ(ustring(12345, u"abc").bytelength(), 0);
}

TEST_F(wide_test, compare_case_and_classes) {
  EXPECT_EQ(uwstring(u"a").compare(uwstring(u"ab")), -1);
  // As a signed 16-bit number E000 would be negative and sort before 'a'.
  EXPECT_EQ(uwstring(u"\uE000").compare(uwstring(u"a")), 1);  // units compare unsigned
  EXPECT_EQ(uwstring().compare(uwstring(u"")), 0);
  EXPECT_TRUE(uwstring(u"\u00c9T\u00c9").equals_nocase(uwstring(u"\u00e9t\u00e9")));
  EXPECT_EQ(units(uwstring(u"Ab\u00e9").upper()), u"AB\u00c9");
  EXPECT_EQ(units(uwstring(u"\u00c0Z").lower()), u"\u00e0z");

  // The rows pin the edges: a sign alone is no number, "0x" needs no digit after it, and an x
  // counts only after a leading 0.
  struct row {
    const char16_t* text;
    bool decimal, hexnumber;
  } rows[] = {{u"+", false, false},  {u"1.2.3", false, false}, {u"-1.5", true, false}, {u".", true, false},
              {u"0x", false, true},  {u"-ff", false, true},    {u"0xG", false, false}, {u"0x1F", false, true},
              {u"x1", false, false}, {u"1x2", false, false},   {u"12", true, true}};
  for (const row& r : rows) {
    uwstring w(r.text);
    EXPECT_EQ(w.isdecimal(), r.decimal) << std::string(ustring(65001, r.text).c_str());
    EXPECT_EQ(w.ishexnumber(), r.hexnumber) << std::string(ustring(65001, r.text).c_str());
  }
  EXPECT_FALSE(uwstring().isdecimal());
  EXPECT_TRUE(uwstring(u"\u00e9t\u00e9").isalpha());
  EXPECT_FALSE(uwstring(u"a1").isalpha());
  EXPECT_TRUE(uwstring(u"0123").isdigits());
  EXPECT_TRUE(uwstring(u"a b").isprint());
  EXPECT_FALSE(uwstring(u"a\tb").isprint());
}

TEST_F(wide_test, split_at_a_unit) {
  // The same two outputs serve each cut below, so every call must overwrite what the last one
  // left.
  uwstring before, after;
  uwstring(u"a=b=c").split(before, after, false, '=');
  EXPECT_EQ(units(before), u"a");
  EXPECT_EQ(units(after), u"b=c");
  // From the end the cut falls at index 3, so the first '=' stays in before.
  uwstring(u"a=b=c").split(before, after, true, '=');
  EXPECT_EQ(units(before), u"a=b");
  EXPECT_EQ(units(after), u"c");
  uwstring(u"abc").split(before, after, false, '=');
  EXPECT_EQ(units(before), u"abc");
  EXPECT_TRUE(after.isempty());
  uwstring(u"=x").split(before, after, false, '=');
  EXPECT_FALSE(before.isempty());  // a body of length 0
  EXPECT_EQ(before.length(), 0);
  EXPECT_EQ(units(after), u"x");
  uwstring(u"x=").split(before, after, false, '=');
  EXPECT_EQ(units(before), u"x");
  EXPECT_TRUE(after.isempty());
  uwstring self(u"k=v");
  self.split(self, after, false, '=');  // the source may be one of the outputs
  EXPECT_EQ(units(self), u"k");
  EXPECT_EQ(units(after), u"v");
}

TEST_F(wide_test, handles_and_lists) {
  uwstring a(u"text");
  uwstring b = a;
  // Copying a handle shares the body, so both give the same pointer.
  EXPECT_EQ(a.body(), b.body());
  const uwstring& same = b;  // through a reference: compilers warn about a plain self-assignment
  b = same;
  EXPECT_EQ(units(b), u"text");

  wstringlist list;
  EXPECT_EQ(list.size(), 0);
  // Nothing has been pushed, so no vector exists yet and front() must still return something
  // readable.
  EXPECT_TRUE(list.front().isempty());
  EXPECT_EQ(list.join(',').bytelength(), 0);
  list.push_back(uwstring(u"a"));
  EXPECT_STREQ(list.join(',').c_str(), "a");
  list.push_back(uwstring(u"B"));
  list.push_back(uwstring(u"\u00e9"));
  EXPECT_STREQ(list.join(',').c_str(), "a,B,\xC3\xA9");
  EXPECT_TRUE(list.contains_nocase(uwstring(u"b")));
  EXPECT_TRUE(list.contains_nocase(uwstring(u"\u00c9")));
  // The copy has its own vector, so removing an element from it leaves the original at three.
  wstringlist copy(list);
  copy.pop_back();
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(copy.size(), 2);
  // The source here has no vector at all; assigning it must still empty the target.
  copy = wstringlist();
  EXPECT_EQ(copy.size(), 0);
}

}  // namespace
