#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/csustring.h"
#include "text/text_test_support.h"
#include "text/ustring.h"
#include "text/widechar.h"

namespace {

using texttest::bytes;
using texttest::hex;

class compare_test : public ::testing::Test {
 protected:
  texttest::scope scope_;
};

TEST_F(compare_test, kinds) {
  EXPECT_EQ(ustring().utf_kind(), 0);
  EXPECT_EQ(ustring("abc").utf_kind(), 0);
  EXPECT_EQ(ustring("\xC3\xA9").utf_kind(), 1);
  EXPECT_EQ(bytes({0xE9}).utf_kind(), 2);
  EXPECT_FALSE(bytes({0xE9}).is_utf8_compatible());
  ustring cached("\xC3\xA9");
  cached.utf_kind();
  EXPECT_EQ(cached.body()->flags.load() & 0xF, 2u);
  xflag[21] = 0x400;
  EXPECT_EQ(bytes({0xE9}).utf_kind(), 0);
}

TEST_F(compare_test, byte_comparison) {
  struct row {
    ustring a, b;
    int32_t result;
  } rows[] = {
      {"", "a", -1},
      {"a", "", 1},
      {"", "", 0},
      {"ab", "abc", -1},
      {"abd", "abc", 1},
      {bytes({'a', 0xE9}), "aA", 0xE9 - 0x41},
      {bytes({'a', 0, 'b'}), bytes({'a', 0, 'c'}), -1},
  };
  for (const row& r : rows) EXPECT_EQ(r.a.compare(r.b), r.result) << r.a.c_str() << " / " << r.b.c_str();
  EXPECT_EQ(ustring("ABC").compare_nocase("abd"), -1);
  EXPECT_EQ(ustring("ABC").compare_nocase("abc"), 0);
}

TEST_F(compare_test, equality_and_ordering_by_kind) {
  EXPECT_TRUE(ustring("ABC").equals_nocase("abc"));
  EXPECT_FALSE(ustring("ABC").equals("abc"));
  EXPECT_TRUE(ustring("ABC") == ustring("abc"));
  EXPECT_TRUE(ustring("ABC") != ustring("abd"));
  // Different kinds never meet, whatever the bytes.
  EXPECT_FALSE(ustring("e").equals("e\xC3\xA9"));
  // Latin-1 letters fold per UTF-16 unit.
  EXPECT_TRUE(ustring("\xC3\x89t\xC3\xA9").equals_nocase("\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(ustring("\xC3\x89").equals("\xC3\xA9"));
  EXPECT_TRUE(ustring("\xC3\x89").less("\xC3\xA9"));
  EXPECT_TRUE(ustring("a").less_nocase("B"));
  EXPECT_FALSE(ustring("b").less_nocase("A"));
  // Ordering by UTF-16 units: the pair D83D DE00 sorts before U+FF21, though its bytes sort after.
  ustring fullwidth("\xEF\xBC\xA1"), emoji("\xF0\x9F\x98\x80");
  EXPECT_TRUE(emoji.less(fullwidth));
  EXPECT_FALSE(fullwidth.less(emoji));
  EXPECT_GT(emoji.compare(fullwidth), 0);
  EXPECT_TRUE(ustring("\xED\xA0\x80").less(fullwidth));  // D800 < FF21
  EXPECT_FALSE(ustring("\xED\xA0\x80").equals("\xED\xA0\x81"));
  // Mode off: an 8-bit text and a UTF-8 text order by bytes and are unequal.
  EXPECT_TRUE(ustring("\xC3\xA9").less(bytes({0xE9})));
  EXPECT_FALSE(ustring("\xC3\xA9").equals(bytes({0xE9})));
  EXPECT_TRUE(bytes({0xE9}).equals(bytes({0xE9})));
}

TEST_F(compare_test, utf_aware_mode_refuses_8bit_text) {
  xflag[18] = 0x10000;
  ustring e9 = bytes({0xE9});
  EXPECT_THROW(e9.equals(bytes({0xE9})), server_exception);
  xflag[18] = 0x10000 | 0x8000;  // tolerated: quiet refusals
  EXPECT_FALSE(e9.equals(bytes({0xE9})));
  EXPECT_FALSE(e9.less(bytes({0xEA})));
  EXPECT_FALSE(e9.isprint());
  EXPECT_EQ(e9.upper().body(), e9.body());
  EXPECT_FALSE(ustring("a").less("\xC3\xA9"));
  EXPECT_FALSE(ustring("\xC3\xA9").less("a"));
  xflag[21] = 0x400;  // classification off: plain bytes again
  EXPECT_TRUE(e9.equals(bytes({0xE9})));
}

TEST_F(compare_test, case_mapping) {
  EXPECT_STREQ(ustring("Ab1").upper().c_str(), "AB1");
  EXPECT_STREQ(ustring("Ab1").lower().c_str(), "ab1");
  EXPECT_EQ(hex(bytes({'A', 0xC9}).lower()), "61 C9");  // byte mode: ASCII only
  EXPECT_STREQ(ustring("\xC3\x89T\xC3\x89").lower().c_str(), "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(ustring("\xC3\xBF").upper().c_str(), "\xC5\xB8");  // the length may change
  // Equal keys fold to one text, so they meet in one bucket.
  ustring a(
      "Stra\xC3\x9F"
      "E"),
      b("STRA\xC3\x9F"
        "e");
  ASSERT_TRUE(a.equals_nocase(b));
  EXPECT_EQ(a.lower().hashvalue(), b.lower().hashvalue());
}

TEST_F(compare_test, predicates) {
  struct row {
    ustring text;
    bool decimal, hexnumber, number;
  } rows[] = {
      {"1.5", true, false, false},   {"-.", true, false, false},     {".", true, false, false},
      {"+7", true, true, false},     {"1.2.3", false, false, false}, {"+", false, false, false},
      {"", false, false, false},     {"0x1F", false, true, false},   {"-0X10", false, true, false},
      {"0x", false, true, false},    {"ff", false, true, false},     {"x1", false, false, false},
      {"00x1", false, false, false}, {"-", false, false, false},     {"0123", true, true, true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.text.isdecimal(), r.decimal) << r.text.c_str();
    EXPECT_EQ(r.text.ishexnumber(), r.hexnumber) << r.text.c_str();
    EXPECT_EQ(r.text.isnumber(), r.number) << r.text.c_str();
  }
  EXPECT_TRUE(ustring("abcDEF09").ishexstring());
  EXPECT_FALSE(ustring("abg").ishexstring());
  EXPECT_TRUE(ustring("\xC3\xA9t\xC3\xA9").isalpha());
  EXPECT_FALSE(bytes({0xE9}).isalpha());
  EXPECT_TRUE(ustring("a b").isprint());
  EXPECT_FALSE(ustring("a\tb").isprint());
  // A 0 byte inside UTF-8 text (a data block may hold one) fails the tests as it does in 7-bit
  // text, wherever it stands; the strict readers then refuse the text instead of reading 0.
  const ustring zero_first = bytes({0x00, 0x08, 0xDD, 0xBE, 0x08});
  const ustring zero_inside = bytes({'1', '2', 0x00, 0xC3, 0xA9});
  for (const ustring& t : {zero_first, zero_inside, bytes({'1', '2', 0x00, '3'})}) {
    EXPECT_FALSE(t.isnumber());
    EXPECT_FALSE(t.ishexstring());
    EXPECT_FALSE(t.isdecimal());
    EXPECT_FALSE(t.ishexnumber());
  }
  uint16_t out = 7;
  EXPECT_TRUE(zero_first.parse_u16(out));
  EXPECT_EQ(out, 7);
}

TEST_F(compare_test, case_sensitive_string) {
  csustring upper("Abc"), lower("abc");
  EXPECT_FALSE(upper.equals_nocase(lower));
  EXPECT_TRUE(upper.less_nocase(lower));
  EXPECT_FALSE(upper == lower);
  EXPECT_TRUE(ustring("Abc") == ustring("abc"));
  EXPECT_TRUE(csustring("\xC3\xA9").equals_nocase(ustring("\xC3\xA9")));
  EXPECT_FALSE(csustring("\xC3\xA9").equals_nocase(ustring("\xC3\x89")));
  EXPECT_TRUE(csustring("\xC3\x89").less_nocase(ustring("\xC3\xA9")));
  EXPECT_TRUE(csustring().equals_nocase(csustring()));
  EXPECT_TRUE(csustring().less_nocase(csustring("a")));
  csustring shared(upper);
  EXPECT_EQ(shared.body(), upper.body());
  shared = ustring("x");
  EXPECT_STREQ(shared.c_str(), "x");
  // Through the base class, the virtual slots keep the exact rules.
  const ustring& base = upper;
  EXPECT_FALSE(base == ustring("abc"));
  xflag[18] = 0x10000 | 0x8000;
  EXPECT_FALSE(csustring("a").equals_nocase(ustring("\xC3\xA9")));
  EXPECT_FALSE(csustring("a").less_nocase(ustring("\xC3\xA9")));
}

TEST_F(compare_test, lower_word_folds_every_byte_as_lower_does) {
  for (unsigned first = 0; first < 256; ++first) {
    uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) word |= static_cast<uint64_t>((first + i * 37) & 0xFF) << (8 * i);
    const uint64_t folded = bytechar::lower_word(word);
    for (unsigned i = 0; i < 8; ++i)
      ASSERT_EQ((folded >> (8 * i)) & 0xFF, bytechar::lower((word >> (8 * i)) & 0xFF)) << first << " " << i;
  }
}

// Word-wise equality against the byte-wise comparison, for every length around the word size and
// texts that differ in one byte, in case only, or not at all. The bytes next to the letters ('@',
// '[', '`', '{') must not fold.
TEST_F(compare_test, equality_by_words_matches_byte_comparison) {
  std::mt19937 rng(7);
  const char alphabet[] = "aAzZ@[`{09";
  for (int n = 0; n <= 40; ++n) {
    for (int round = 0; round < 50; ++round) {
      std::string a(static_cast<size_t>(n), 'x');
      for (char& c : a) c = alphabet[rng() % 10];
      std::string b = a;
      if (n > 0) {
        char& c = b[rng() % static_cast<size_t>(n)];
        c = round % 3 == 0 ? alphabet[rng() % 10] : static_cast<char>(bytechar::isalpha(c) ? c ^ 0x20 : c);
      }
      const ustring ua(a), ub(b);
      ASSERT_EQ(ua.equals_nocase(ub), ua.compare_nocase(ub) == 0) << a << " / " << b;
      ASSERT_EQ(ua.equals(ub), ua.compare(ub) == 0) << a << " / " << b;
    }
  }
}

// Keys that the equalities find equal share the 64-bit and the list hashes; the other pairs here do
// not.
TEST_F(compare_test, hashes_follow_the_equalities) {
  struct row {
    ustring a, b;
  } rows[] = {
      {"", ustring()},
      {"a", "A"},
      {"abc", "abd"},
      {"attr-name-1", "ATTR-NAME-1"},
      {"attr-name-1", "attr-name-2"},
      {"01234567", "0123456X"},
      {"012345678", "012345678"},
      {"0123456789abcdefXYZ", "0123456789ABCDEFxyz"},
      {"0123456789abXcdefghijklmn", "0123456789abYcdefghijklmn"},  // equal ends, other middles
      {"E:\\MSSQL\\DATA\\SalesDB_17_Data.mdf", "e:\\mssql\\data\\salesdb_17_data.MDF"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"},  // UTF-8: folded per character
      {"\xC3\x89", "\xC3\x8A"},
      {bytes({0xC3, 0xA9, 0, 'a'}), bytes({0xC3, 0x89, 0, 'b'})},  // UTF-8 text compares up to a 0
      {bytes({'a', 0, 'b'}), bytes({'a', 0, 'c'})},                // 7-bit text: every byte
      {bytes({0xE9, 'A'}), bytes({0xE9, 'a'})},                    // 8-bit text: bytes, ASCII folded
      {bytes({0xE9}), bytes({0xC9})},
      {"a", "a\xC3\xA9"},
      {"\xE2\x84\xAA\xC3\xA9", "k\xC3\xA9"},  // the Kelvin sign folds to "k": equal, of other lengths
  };
  for (const row& r : rows) {
    SCOPED_TRACE(hex(r.a) + " / " + hex(r.b));
    EXPECT_EQ(r.a.hash64_nocase() == r.b.hash64_nocase(), r.a.equals_nocase(r.b));
    EXPECT_EQ(r.a.hash64() == r.b.hash64(), r.a.equals(r.b));
    EXPECT_EQ(r.a.list_hash_nocase() == r.b.list_hash_nocase(), r.a.equals_nocase(r.b));
    EXPECT_EQ(r.a.list_hash() == r.b.list_hash(), r.a.equals(r.b));
  }
  // Text that UTF-aware mode refuses hashes quietly: only comparing it raises the refusal.
  xflag[18] = 0x10000;
  const ustring e9 = bytes({0xE9, 'A'});
  EXPECT_NO_THROW(e9.hash64_nocase());
  EXPECT_NO_THROW(e9.hash64());
  EXPECT_NO_THROW(e9.list_hash_nocase());
  EXPECT_NO_THROW(e9.list_hash());
  EXPECT_THROW(e9.equals_nocase(e9), server_exception);
}

}  // namespace
