/*
 * Checks the tsv text format in both directions: awkward fields are written with text() and must
 * parse back unchanged, and malformed text must fail with an exact message. The last test takes
 * the number, bool and UTF-8 readers to the edges of what they accept.
 */
#include "tsv.h"

#include <gtest/gtest.h>

#include "sim_error.h"

namespace sim {
namespace {

TEST(tsv, fields_survive_escaping) {
  const std::string cases[] = {"",      "plain",       "tab\there",   "line\nbreak",  "back\\slash",
                               "cr\rx", "\\N as text", "O'Brien Ltd", "Café]Ünicode", "a/b",
                               kNull};
  tsv_doc doc;
  auto& t = doc.table("t", {"v"});
  for (const auto& c : cases) t.rows.push_back({c});
  std::string text = doc.text();
  EXPECT_EQ(0u, text.find("#t\tv\n"));
  tsv_doc back = tsv_doc::parse(text, "x");
  ASSERT_EQ(std::size(cases), back.require("t").rows.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i], back.require("t").rows[i][0]);
  }
  // The round trip alone would also pass if escaping and unescaping went wrong in the same way, so
  // the written form is checked too.
  EXPECT_NE(std::string::npos, text.find("t\tback\\\\slash\n"));
  EXPECT_NE(std::string::npos, text.find("t\t\\N\n"));
}

TEST(tsv, malformed_text_names_file_and_line) {
  struct row {
    const char* text;
    const char* expected;
  };
  const row rows[] = {
      {"t\t1\n", "f.tsv: line 1: row of table 't' before its header"},
      {"#t\ta\tb\nt\t1\n", "f.tsv: line 2: table t has 2 columns but the row has 1 fields"},
      {"#t\ta\nt\tx\\q\n", "f.tsv: line 2: bad escape in column a"},
      {"#t\ta\nt\t\xc3\x28\n", "f.tsv: not valid UTF-8"},
      {"#t\ta\nt\t1", "f.tsv: line 2 has no line end (file cut short?)"},
      {"#t\ta\n#t\ta\n", "f.tsv: line 2: table t has a second header"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    try {
      tsv_doc::parse(r.text, "f.tsv");
      ADD_FAILURE() << "parsed";
    } catch (const sim_error& e) {
      EXPECT_STREQ(r.expected, e.what());
    }
  }
  // The tail row has no newline and is dropped, so one row of two remains.
  EXPECT_EQ(1u, tsv_doc::parse("#t\ta\nt\t1\nt\t2", "f", true).require("t").rows.size());
  tsv_doc doc = tsv_doc::parse("#t\ta\n", "f.tsv");
  EXPECT_THROW(doc.require("t", {"b"}), sim_error);
  EXPECT_THROW(doc.require("u"), sim_error);
}

TEST(tsv, numbers_and_utf8_are_checked) {
  EXPECT_EQ(-42, to_int("-42", "x"));
  EXPECT_EQ(18446744073709551615ull, to_uint("18446744073709551615", "x"));
  // The third value is one above the largest uint64_t, which the line before accepts.
  for (const char* bad : {"", "1x", "18446744073709551616", "-", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(to_uint(bad, "x"), sim_error);
  }
  EXPECT_THROW(to_bool("2", "x"), sim_error);
  EXPECT_TRUE(valid_utf8("Café \xf0\x9f\x98\x80"));
  // In order: an overlong NUL, the surrogate U+D800, U+110000 just past the last code point, a
  // three-byte sequence cut after two, and a byte UTF-8 does not use.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_utf8(bad));
  }
}

}  // namespace
}  // namespace sim
