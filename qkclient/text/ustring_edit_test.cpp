/*
 * Pins down how ustring searches, cuts, joins, replaces, takes paths apart and splits, mostly at
 * the edges: empty strings, positions at the end, doubled or missing separators. The tests don't
 * depend on each other, since gtest builds the fixture anew for each one. Lists are compared whole
 * after items copies them into a vector, texts through c_str(), and shared storage by comparing
 * the body() of two strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/stringlist.h"
#include "text/text_test_support.h"
#include "text/ustring.h"

namespace {

using texttest::bytes;

class edit_test : public ::testing::Test {
 protected:
  texttest::scope scope_;
};

// A vector lets gtest compare and print whole lists; each item is copied only up to its first 0
// byte.
std::vector<std::string> items(const stringlist& list) {
  std::vector<std::string> out;
  for (const ustring& s : list) out.push_back(s.c_str());
  return out;
}
using V = std::vector<std::string>;

TEST_F(edit_test, searching) {
  ustring s("abcabc");
  EXPECT_TRUE(s.contains_char('c'));
  EXPECT_FALSE(ustring().contains_char('c'));
  EXPECT_EQ(s.find_char(1, 'a'), 3);
  EXPECT_EQ(s.find_char(6, 'a'), -1);
  // Passing a complement turns the search round: 'a' is 0x61, so 0x9E here means "any byte but
  // 0x61". The backward search below takes it the same way.
  EXPECT_EQ(ustring("aab").find_char(0, static_cast<char>(~'a')), 2);  // first byte that is not 'a'
  EXPECT_EQ(s.rfind_char_from(4, 'a'), 3);
  // The start must be the index of a byte: 6 is the length of "abcabc", so nothing is found
  // although an 'a' stands at 3.
  EXPECT_EQ(s.rfind_char_from(6, 'a'), -1);
  EXPECT_EQ(ustring("bba").rfind_char_from(2, static_cast<char>(~'a')), 1);
  EXPECT_EQ(s.rfind_char('b'), 4);
  EXPECT_EQ(ustring().rfind_char('b'), -1);
  EXPECT_EQ(s.find("ca"), 2);
  // An empty needle is found nowhere, unlike strstr, which would match at the start.
  EXPECT_EQ(s.find(""), -1);
  EXPECT_EQ(ustring().find("a"), -1);
  EXPECT_TRUE(s.contains("bca"));
  EXPECT_TRUE(ustring("a\\b").has_path_separator());
  // The scan ends at the first 0 byte and does not see the '/' behind it; unescape_path_element
  // has its own test for inner 0 bytes.
  EXPECT_FALSE(bytes({'a', 0, '/'}).has_path_separator());
  unsigned char found = 0;
  EXPECT_TRUE(bytes({'a', 0xC3, 0xA9}).find_in_range(0x80, 0xFF, found));
  EXPECT_EQ(found, 0xC3);
  EXPECT_FALSE(s.find_in_range('x', 'z', found));
}

TEST_F(edit_test, slicing_and_trimming) {
  ustring s("abcdef");
  // A count of 0 means "up to the end", not "nothing"; a count that is too large is cut to what is
  // there.
  EXPECT_STREQ(s.substr(2, 0).c_str(), "cdef");
  EXPECT_STREQ(s.substr(2, 100).c_str(), "cdef");
  EXPECT_STREQ(s.substr(1, 2).c_str(), "bc");
  EXPECT_TRUE(s.substr(6, 1).isempty());
  EXPECT_TRUE(s.substr(7, 0).isempty());
  EXPECT_STREQ(s.substr(0, 0).c_str(), "abcdef");

  ustring padded("  a  ");
  // Mode 0 trims the left end, 1 the right end and 2 both.
  EXPECT_STREQ(padded.trim(0, ' ').c_str(), "a  ");
  EXPECT_STREQ(padded.trim(1, ' ').c_str(), "  a");
  EXPECT_STREQ(padded.trim(2, ' ').c_str(), "a");
  // Nothing but the trim byte leaves nothing at either end (right trim included).
  for (int mode : {0, 1, 2}) EXPECT_TRUE(ustring("   ").trim(mode, ' ').isempty()) << mode;
  EXPECT_TRUE(ustring().trim(2, ' ').isempty());

  EXPECT_STREQ(ustring("C:\\dir\\\\").trim_trailing('\\').c_str(), "C:\\dir");
  EXPECT_STREQ(ustring("\\").trim_trailing('\\').c_str(), "\\");  // separators alone are kept
  EXPECT_STREQ(ustring("\\\\").trim_trailing('\\').c_str(), "\\\\");
}

TEST_F(edit_test, joining) {
  struct row {
    const char *a, *b;
    char sep;
    const char* result;
  } rows[] = {{"a", "b", '/', "a/b"},  {"a/", "b", '/', "a/b"}, {"a/", "/b", '/', "a//b"},
              {"a", "/b", '/', "a/b"}, {"a", "b", 0, "ab"},     {"", "b", '/', "b"}};
  // The separator goes in only when neither side brings one and the left side is not empty. None
  // is taken away, so "a/" and "/b" keep both; a separator of 0 adds nothing.
  for (const row& r : rows) EXPECT_STREQ(ustring(r.a).concat(r.b, r.sep).c_str(), r.result);
  ustring b("b");
  // Joining with an empty side hands back the other string's body instead of building a new one.
  EXPECT_EQ(ustring().concat(b, '/').body(), b.body());
  EXPECT_EQ(b.concat(ustring(), '/').body(), b.body());
  EXPECT_STREQ((ustring("x") + "y" + 'z' + '\0').c_str(), "xyz");
  ustring acc("p");
  acc += "q";
  acc += ustring("r");
  acc += 's';
  EXPECT_STREQ(acc.c_str(), "pqrs");

  struct path_row {
    const char *a, *b, *result;
  } paths[] = {{"a", "b", "a\\b"}, {"a\\", "\\b", "a\\b"}, {"a/", "b", "a/b"},
               {"\\", "b", "\\b"}, {"", "b", "b"},         {"a\\", "b", "a\\b"}};
  // Unlike concat, this drops one of two meeting separators: "a\" and "\b" give "a\b". A '/'
  // already at the end also counts, so no backslash follows it.
  for (const path_row& r : paths) EXPECT_STREQ(ustring(r.a).path_append(r.b).c_str(), r.result);
}

TEST_F(edit_test, replacing) {
  // Matches are taken from the front without overlap: the first two bytes become "b" and the
  // single 'a' left over stays.
  EXPECT_STREQ(ustring("aaa").replace_all("aa", "b").c_str(), "ba");
  EXPECT_STREQ(ustring("x.y.z").replace_all(".", "::").c_str(), "x::y::z");
  EXPECT_TRUE(ustring().replace_all("a", "b").isempty());
  ustring same("abc");
  EXPECT_EQ(same.replace_all("", "x").body(), same.body());
  // One pass of replace_all would leave "a//b"; repeating goes on until no "//" remains.
  EXPECT_STREQ(ustring("a////b").replace_all_repeat("//", "/").c_str(), "a/b");
  // Replacing a text by itself could never finish, so the string comes back unchanged.
  EXPECT_EQ(same.replace_all_repeat("b", "b").body(), same.body());
  // A replacement holding the searched text is replaced once instead of looping for ever.
  EXPECT_STREQ(ustring("xax").replace_all_repeat("a", "aa").c_str(), "xaax");
  EXPECT_STREQ(ustring("a.b.c").replace_char('.', '/').c_str(), "a/b/c");
  EXPECT_STREQ(ustring("a/b").replace_char_with_string('/', "((slash))").c_str(), "a((slash))b");
  // The doubled separator at the front shrinks to one here, whereas collapse_separators(true)
  // below keeps it.
  EXPECT_STREQ(ustring("\\\\server\\share").to_forward_slashes().c_str(), "/server/share");
  EXPECT_STREQ(ustring("\\\\srv//x\\\\y").collapse_separators(true).c_str(), "\\\\srv\\x\\y");
  // With false each '/' only turns into a backslash and the run keeps its length.
  EXPECT_STREQ(ustring("a//b").collapse_separators(false).c_str(), "a\\\\b");
  EXPECT_STREQ(ustring("/a/").collapse_separators(true).c_str(), "\\a\\");

  ustring body_owner("C:\\x\\y");
  ustring sharer = body_owner;
  // Writes into the shared body, so the change shows through body_owner too. The ':' becomes '/'
  // like the backslashes, which keeps the length at 6.
  sharer.make_portable_in_place();
  EXPECT_STREQ(body_owner.c_str(), "C//x/y");
}

TEST_F(edit_test, path_pieces) {
  EXPECT_STREQ(ustring("a\\b\\c").basename().c_str(), "c");
  EXPECT_TRUE(ustring("a\\").basename().isempty());
  EXPECT_STREQ(ustring("abc").basename().c_str(), "abc");
  EXPECT_STREQ(ustring("\\").basename().c_str(), "\\");
  EXPECT_STREQ(ustring("a\\b\\c").dirname().c_str(), "a\\b");
  EXPECT_TRUE(ustring("abc").dirname().isempty());
  // A dot in a directory part starts no extension; only the last path piece counts.
  EXPECT_TRUE(ustring("a.b\\c").extension().isempty());
  EXPECT_STREQ(ustring("a\\b.txt").extension().c_str(), ".txt");
  // A dot at the very front belongs to the name, so nothing is stripped.
  EXPECT_STREQ(ustring(".profile").strip_extension().c_str(), ".profile");
  EXPECT_STREQ(ustring("a.tar.gz").strip_extension().c_str(), "a.tar");
  EXPECT_STREQ(ustring("plain").strip_extension().c_str(), "plain");
  EXPECT_TRUE(ustring(".").is_dot_or_dotdot());
  EXPECT_TRUE(ustring("..").is_dot_or_dotdot());
  EXPECT_FALSE(ustring("...").is_dot_or_dotdot());
  EXPECT_TRUE(ustring("\\").is_backslash());
  EXPECT_TRUE(cstr_is_dot("."));
  EXPECT_FALSE(cstr_is_dot(".."));
  // Only text with a blank gets quotes: double ones, or single ones if it holds a double quote.
  // With both kinds inside, neither could enclose it and it stays as it is.
  EXPECT_STREQ(ustring("a b").quote_if_needed().c_str(), "\"a b\"");
  EXPECT_STREQ(ustring("say \"x\" y").quote_if_needed().c_str(), "'say \"x\" y'");
  EXPECT_STREQ(ustring("a\"b").quote_if_needed().c_str(), "a\"b");
  EXPECT_STREQ(ustring("a \"b' c").quote_if_needed().c_str(), "a \"b' c");
  const char* text = "a \"x y\" z";
  EXPECT_STREQ(cstr_find_unquoted(text, ' ', true), "\"x y\" z");
  // Starting at the opening quote, the blank inside "x y" is passed over; the result points just
  // behind the next one, at 'z'.
  EXPECT_STREQ(cstr_find_unquoted(text + 2, ' ', true), "z");
  EXPECT_EQ(cstr_find_unquoted("abc", ' ', true), nullptr);
}

TEST_F(edit_test, tokenizing) {
  EXPECT_EQ(items(ustring("a,b,,c").split(',')), (V{"a", "b", "", "c"}));
  EXPECT_EQ(items(ustring("a,b,,c").split(',', true)), (V{"a", "b", "c"}));
  // Separators at either end make no empty items, while one between two others, as in "a,b,,c",
  // does unless the second argument is true.
  EXPECT_EQ(items(ustring(",a,b,").split(',')), (V{"a", "b"}));
  stringlist none = ustring().split(',');
  EXPECT_EQ(none.size(), 0);
  // An empty string gives a list without an impl; separators alone, tested below, give an empty
  // list that has one.
  EXPECT_EQ(none.impl, nullptr);
  EXPECT_EQ(items(ustring("abc").split(',')), (V{"abc"}));
  EXPECT_EQ(items(ustring("x \"a b\" y").split_quoted(' ')), (V{"x", "\"a b\"", "y"}));
  // The apostrophe opens a quote that never closes, so the blanks after it no longer separate.
  EXPECT_EQ(items(ustring("it's a b").split_quoted(' ')), (V{"it's a b"}));
  EXPECT_EQ(items(ustring("x \"a b\" y").split(' ')), (V{"x", "\"a", "b\"", "y"}));
  // Two leading backslashes stay attached to the server name, but before "?" they are dropped like
  // ordinary separators.
  EXPECT_EQ(items(ustring("\\\\srv\\share\\dir").split('\\')), (V{"\\\\srv", "share", "dir"}));
  EXPECT_EQ(items(ustring("\\\\srv\\").split('\\')), (V{"\\\\srv"}));
  EXPECT_EQ(items(ustring("\\\\?\\C:\\x").split('\\')), (V{"?", "C:", "x"}));
  stringlist seps = ustring(",,,").split(',');
  EXPECT_EQ(seps.size(), 0);
  EXPECT_NE(seps.impl, nullptr);

  const char* cursor = "k=v";
  ustring token;
  EXPECT_EQ(ustring::next_token(cursor, '=', token, false), 1);
  EXPECT_STREQ(token.c_str(), "k");
  // The last token still returns 1 and sets the cursor to null; only the call after that returns
  // -1.
  EXPECT_EQ(ustring::next_token(cursor, '=', token, false), 1);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(ustring::next_token(cursor, '=', token, false), -1);
}

TEST_F(edit_test, splitting_in_two) {
  ustring head, tail;
  ustring("key=value").split_at(head, tail, false, '=');
  EXPECT_STREQ(head.c_str(), "key");
  EXPECT_STREQ(tail.c_str(), "value");
  ustring("novalue").split_at(head, tail, false, '=');
  EXPECT_STREQ(head.c_str(), "novalue");
  EXPECT_TRUE(tail.isempty());
  // With true the cut is made at the last separator instead of the first.
  ustring("a.b.c").split_at(head, tail, true, '.');
  EXPECT_STREQ(head.c_str(), "a.b");
  EXPECT_STREQ(tail.c_str(), "c");
  ustring self("x=y");
  // The string being split may also be the one that receives the head.
  self.split_at(self, tail, false, '=');
  EXPECT_STREQ(self.c_str(), "x");
  EXPECT_STREQ(tail.c_str(), "y");
  // While this flag is set, a separator outside ASCII is refused. It lives outside the fixture, so
  // it is put back to 0 afterwards.
  xflag[18] = 0x10000;
  EXPECT_THROW(ustring("a").split_at(head, tail, false, static_cast<char>(0xE9)), server_exception);
  xflag[18] = 0;

  // An '=' behind a backslash is skipped, and the backslash stays in the head.
  ustring("a\\=b=c").split_at_unescaped(head, tail, '=');
  EXPECT_STREQ(head.c_str(), "a\\=b");
  EXPECT_STREQ(tail.c_str(), "c");
  ustring("a\\=b").split_at_unescaped(head, tail, '=');
  EXPECT_STREQ(head.c_str(), "a\\=b");
  EXPECT_TRUE(tail.isempty());
  // The backslash is the escape byte here and so cannot be the separator.
  EXPECT_THROW(ustring("a").split_at_unescaped(head, tail, '\\'), server_exception);

  // An '=' at the very front is no place to cut. The flag decides which half keeps the separator:
  // false the second, true the first.
  EXPECT_EQ(items(ustring("=a=b").split_char('=', false)), (V{"=a", "=b"}));
  EXPECT_EQ(items(ustring("=a=b").split_char('=', true)), (V{"=a=", "b"}));
  EXPECT_EQ(items(ustring("ab").split_char('=', false)), (V{"ab", ""}));

  EXPECT_EQ(items(ustring("a;b,c").split_any(";,")), (V{"a", "b", "c"}));
  // Unlike split, split_any keeps the empty item behind a separator at the end.
  EXPECT_EQ(items(ustring("a;").split_any(";,")), (V{"a", ""}));
  EXPECT_EQ(items(ustring(";").split_any(";,")), (V{"", ""}));
  EXPECT_EQ(ustring().split_any(";").impl, nullptr);
}

}  // namespace
