/*
 * Checks the text encodings in both directions (Base64, hex, percent and path-name escapes, XML
 * entities) along with line reading and number parsing, mostly through tables of input and
 * expected result. Path names are escaped and the stored form is read back, so the two directions
 * are held to each other and not only to fixed strings. Data with 0 bytes is built by bytes() and
 * checked through hex() or a length, because c_str() comparisons end at the first 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture.h"
#include "text/entities.h"
#include "text/escapes.h"
#include "text/text_test_support.h"
#include "text/ustring.h"

namespace {

using texttest::bytes;
using texttest::hex;

class encode_test : public ::testing::Test {
 protected:
  texttest::scope scope_;
};

TEST_F(encode_test, base64_vectors) {
  // The rows cover each padding case: 3 bytes need none, 2 bytes one '=', 1 byte two.
  struct row {
    const char *plain, *encoded;
  } rows[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"hello world", "aGVsbG8gd29ybGQ="}};
  for (const row& r : rows) {
    EXPECT_STREQ(ustring(r.plain).base64_encode().c_str(), r.encoded);
    EXPECT_STREQ(ustring(r.encoded).base64_decode().c_str(), r.plain);
  }
  // Reaches the last two letters of the alphabet: FB FF splits into the 6-bit values 62, 63 and
  // 60, which are '+', '/' and '8'.
  EXPECT_STREQ(bytes({0xFB, 0xFF}).base64_encode().c_str(), "+/8=");
  EXPECT_TRUE(ustring("YWI").base64_decode().isempty());
  // Once a '=' has been seen, only further '=' may follow.
  EXPECT_TRUE(ustring("YW=j").base64_decode().isempty());
  EXPECT_TRUE(ustring("AAAA").base64_decode().isempty());  // text decode ends at the first 0 byte
  // Padding alone passes the check; base64_decode_bytes takes off up to three padding bytes, which
  // leaves nothing.
  EXPECT_TRUE(ustring("====").isbase64());
  EXPECT_TRUE(ustring().isbase64());
  EXPECT_FALSE(ustring("YW*j").isbase64());
  // Every byte counts, also after a 0 byte.
  EXPECT_FALSE(bytes({'Y', 'W', 0, '*'}).isbase64());
  // The 0 is inside the counted length and is not in the alphabet, so it fails like any other
  // foreign byte.
  EXPECT_FALSE(bytes({'Y', 'W', 'I', 0}).isbase64());
}

TEST_F(encode_test, binary_safe_decode) {
  ustring binary = bytes({0, 1, 0, 0xFF, 0});
  ustring encoded = binary.base64_encode();
  EXPECT_STREQ(encoded.c_str(), "AAEA/wA=");
  // The 8 characters decode to 6 bytes, and the one '=' takes off the last, which gives the 5
  // bytes back.
  EXPECT_EQ(hex(encoded.base64_decode_bytes()), "00 01 00 FF 00");
  EXPECT_EQ(hex(ustring("AAAA").base64_decode_bytes()), "00 00 00");
  EXPECT_EQ(hex(ustring("YQ==").base64_decode_bytes()), "61");
  EXPECT_TRUE(ustring("YQ=").base64_decode_bytes().isempty());
}

TEST_F(encode_test, hex_and_percent_escapes) {
  EXPECT_STREQ(bytes({0x00, 0xAB}).to_hex().c_str(), "00ab");
  EXPECT_TRUE(ustring().to_hex().isempty());
  EXPECT_STREQ(ustring("a\tb").escape_nonprintable().c_str(), "a%09b");
  EXPECT_STREQ(bytes({0xE9}).escape_nonprintable().c_str(), "%E9");
  EXPECT_STREQ(bytes({'x', 0, 0x7F}).escape_nonprintable().c_str(), "x%00%7F");
  ustring plain("plain");
  // With nothing to escape the string itself is returned, sharing its body.
  EXPECT_EQ(plain.escape_nonprintable().body(), plain.body());
  EXPECT_TRUE(isprint7('~'));
  EXPECT_FALSE(isprint7(0xE9));
  EXPECT_FALSE(isprint7('\n'));
}

TEST_F(encode_test, path_name_escapes) {
  ustring out;
  EXPECT_TRUE(escape_path_name("a/b\\c", out));
  EXPECT_STREQ(out.c_str(), "a((slash))b((backslash))c");
  // False is no failure: it says that the name is stored unchanged, and out is still set.
  EXPECT_FALSE(escape_path_name("abc", out));
  EXPECT_STREQ(out.c_str(), "abc");
  EXPECT_TRUE(escape_path_name("/", out));
  EXPECT_STREQ(out.c_str(), "root");
  EXPECT_TRUE(escape_path_name(".", out));
  EXPECT_STREQ(out.c_str(), "curr");

  // The words are recognised in any letter case, which is why real names such as "ROOT" need
  // brackets in the test below.
  EXPECT_TRUE(unescape_path_name("Curr", out));
  EXPECT_STREQ(out.c_str(), ".");
  EXPECT_TRUE(unescape_path_name("ROOT", out));
  EXPECT_STREQ(out.c_str(), "/");
  EXPECT_FALSE(unescape_path_name("abc", out));
  EXPECT_TRUE(unescape_path_name("a((slash))b((backslash))c", out));
  EXPECT_STREQ(out.c_str(), "a/b\\c");
}

// Every real name comes back as itself, also names that look like escapes; names that never
// needed escaping keep their stored form, and the forms stored before still read.
TEST_F(encode_test, every_name_round_trips_through_its_escape) {
  struct row {
    const char* name;
    const char* stored;  // null: stored as it is
  } rows[] = {{"plain.txt", nullptr},
              {"a((b", nullptr},
              {"((", nullptr},
              {"x((y))", nullptr},
              {"rooted", nullptr},
              {"root", "((root))"},
              {"ROOT", "((ROOT))"},
              {"Curr", "((Curr))"},
              {"((root))", "((open))root))"},
              {"a((slash))b", "a((open))slash))b"},
              {"((backslash))", "((open))backslash))"},
              {"((open))", "((open))open))"},
              {"(((slash))", "((open))(slash))"},
              {"(((", nullptr}};
  // In "(((slash))" the first two brackets become "((open))" and "(slash))" follows. Reading turns
  // the token back into "((" and copies the rest, so no "((slash))" is seen by mistake.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ustring stored;
    EXPECT_EQ(escape_path_name(r.name, stored), r.stored != nullptr);
    EXPECT_EQ(stored.to_std(), r.stored ? r.stored : r.name);
    // Starts with other text, so a call that left it untouched would show.
    ustring back("old");
    ASSERT_TRUE(unescape_path_element(stored, back));
    EXPECT_EQ(back.to_std(), r.name);
  }
  // Names with separators (paths): the separators and any "((" come back too.
  for (const char* name : {"a/b\\c", "((/", "(/", "/((slash))\\", "root/curr", "a/((open))", "(((/"}) {
    SCOPED_TRACE(name);
    ustring stored, back;
    EXPECT_TRUE(escape_path_name(name, stored));
    // These names hold separators, which unescape_path_element refuses, so the plain reader is
    // used.
    EXPECT_TRUE(unescape_path_name(stored, back));
    EXPECT_EQ(back.to_std(), name);
  }
  // Stored forms of earlier versions.
  struct old_row {
    const char* stored;
    const char* name;
  } old_rows[] = {{"root", "/"}, {"CURR", "."}, {"a((slash))b((backslash))c", "a/b\\c"}, {"(((slash))", "(/"}};
  // "(((slash))" reads as "(/": no token starts at the first '(', so it is copied and the match
  // begins one byte later.
  for (const old_row& r : old_rows) {
    ustring back;
    EXPECT_TRUE(unescape_path_name(r.stored, back));
    EXPECT_EQ(back.to_std(), r.name);
  }
}

TEST_F(encode_test, stored_names_used_as_one_element) {
  // The checks run on the unescaped text: "root" becomes "/" and "curr" becomes ".", and neither
  // names a single element. In "a((" the brackets begin no token and stay.
  struct row {
    const char* stored;
    const char* element;  // null: refused
  } rows[] = {{"plain.txt", "plain.txt"},
              {"a((", "a(("},
              {"root", nullptr},
              {"curr", nullptr},
              {"..", nullptr},
              {"((slash))etc((slash))passwd", nullptr},
              {"..((backslash))x", nullptr},
              {"", nullptr}};
  // Must exist before the loop, since the refusals write the message looked for afterwards.
  line_capture capture;
  for (const row& r : rows) {
    // A refusal has to empty this, not leave the old text behind.
    ustring out("old");
    bool ok = unescape_path_element(r.stored, out);
    EXPECT_EQ(ok, r.element != nullptr) << r.stored;
    EXPECT_STREQ(out.c_str(), r.element ? r.element : "") << r.stored;
  }
  EXPECT_TRUE(capture.contains("does not name a single path element"));
  ustring out;
  EXPECT_FALSE(unescape_path_element(bytes({'a', 0, 'b'}), out));
}

TEST_F(encode_test, text_lines) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string long_line(3000, 'L');
  fprintf(f, "  # note\n\n  key = v  # c\r\n\t\tsecond\t \n%s\n", long_line.c_str());
  rewind(f);
  // The first line is blank once its comment is cut and the second is empty; both are skipped, not
  // returned.
  EXPECT_STREQ(read_text_line(f, true).c_str(), "key = v");
  EXPECT_STREQ(read_text_line(f, true).c_str(), "second");
  // The 2048-byte buffer keeps one byte for the closing 0, so 2047 come first and the next call
  // returns the other 953.
  EXPECT_EQ(read_text_line(f, true).bytelength(), 2047);  // a long line comes in pieces
  EXPECT_EQ(read_text_line(f, true).bytelength(), 3000 - 2047);
  // Blank lines are never returned, so an empty result means the end of the stream.
  EXPECT_TRUE(read_text_line(f, true).isempty());
  rewind(f);
  EXPECT_STREQ(read_text_line(f, false).c_str(), "# note");
  fclose(f);
}

TEST_F(encode_test, number_parsers) {
  struct row {
    const char* text;
    // The checked parsers return true on failure, the reverse of what a caller may expect.
    bool fails;
    uint16_t value;
  } u16[] = {{"65535", false, 65535},
             {"65536", true, 0},
             {"007", false, 7},
             {"-1", true, 0},
             {"1.5", true, 0},
             {"+5", true, 0},
             {"1 2", true, 0},
             {"", true, 0},
             {"000000000000000000000000001", false, 1},
             {"99999999999999999999999", true, 0}};
  for (const row& r : u16) {
    // A failed parse must leave the old value, which 4242 makes visible. Leading zeros are skipped
    // before the length is limited, so the long row ending in 1 still parses.
    uint16_t out = 4242;
    EXPECT_EQ(ustring(r.text).parse_u16(out), r.fails) << r.text;
    EXPECT_EQ(out, r.fails ? 4242 : r.value) << r.text;
  }
  uint32_t v32 = 1;
  EXPECT_FALSE(ustring("4294967295").parse_u32_checked(v32));
  EXPECT_EQ(v32, 4294967295u);
  EXPECT_TRUE(ustring("4294967296").parse_u32_checked(v32));
  // This is 2^64, which would wrap to 0; comparing the 20 digits with the largest 64-bit value
  // catches it.
  EXPECT_TRUE(ustring("18446744073709551616").parse_u32_checked(v32));
  EXPECT_EQ(v32, 4294967295u);
  // The unchecked readers take the longest run of digits after leading blanks, and give 0 if there
  // is none.
  EXPECT_EQ(ustring("12abc").parse_u32(), 12u);
  EXPECT_EQ(ustring("abc").parse_u32(), 0u);
  EXPECT_EQ(ustring(" 42").parse_u32(), 42u);
  EXPECT_EQ(ustring().parse_u64(), 0u);
  EXPECT_EQ(ustring("18446744073709551615").parse_u64(), 18446744073709551615ull);
}

TEST_F(encode_test, entities) {
  struct row {
    const char *escaped, *plain;
  } rows[] = {{"a&amp;b", "a&b"},
              {"a&b", "a&b"},
              {"x&#65;y", "xAy"},
              {"&bogus;", "?"},
              {"a&b;c", "a?c"},
              {"&lt;&gt;&apos;&quot;", "<>'\""},
              {"&#x20AC;", "\xE2\x82\xAC"},
              {"&#xZZ;", "?"},
              {"plain", "plain"}};
  // A '&' without a later ';' is kept, but once a ';' follows, the whole span counts as an entity:
  // "&b;" is unknown and becomes "?". Code point 20AC comes out as three UTF-8 bytes.
  for (const row& r : rows) EXPECT_STREQ(xml_unescape(r.escaped).c_str(), r.plain) << r.escaped;
}

}  // namespace
