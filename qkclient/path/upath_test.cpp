/*
 * Checks the path value class and the helpers for lists and maps of paths through their public
 * calls alone. A path is built from text and a kind, where the default reads the text as Windows
 * syntax (kind 2) and 1 means Unix. The results are then compared as an image with a chosen
 * separator, as a list of elements written text(type), or as captured log lines. A line_capture
 * must exist before the call whose message is tested. Tests that expect a failed assertion use the
 * upath_checks fixture, where such a failure becomes a server_exception.
 */
#include "path/upath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"
#include "path/path_test_support.h"
#include "path/upath_win.h"

namespace {

// Assertions of the path sources throw in these tests, so a failed check is seen, not fatal.
class upath_checks : public ::testing::Test {
 protected:
  // TearDown removes the same key, so throwing on a failed check does not carry over into tests
  // outside this fixture.
  void SetUp() override { debug::addsrcfileexception("upath", 7); }
  void TearDown() override { debug::removesrcfileexception("upath"); }
};

TEST(upath_base, images_of_empty_and_separator_only_paths) {
  EXPECT_STREQ(upath("").image("\\").c_str(), "");
  EXPECT_STREQ(upath("", 1).image("/").c_str(), "");
  upath lead("", 1);
  // With no elements the flag alone decides the text: one separator here, nothing for the same
  // path without it.
  lead.set_leading_separator();
  EXPECT_STREQ(lead.image("\\").c_str(), "\\");
  EXPECT_STREQ(upath("a/b/", 1).image("\\").c_str(), "a\\b\\");
}

TEST(upath_base, flags_are_not_compared) {
  // Both sides have no elements. They differ in the leading, trailing and absolute flags, which do
  // not count for equality.
  EXPECT_TRUE(upath("/", 1).compare(upath("", 1)));
  EXPECT_TRUE(upath("a", 1).compare(upath("/a/", 1)));
  EXPECT_TRUE(upath("C:\\a\\", 2).compare(upath("c:\\A", 2)));
  EXPECT_FALSE(upath("C:\\a", 2).compare(upath("a", 2)));  // same texts, other types
  EXPECT_FALSE(upath("a\\b", 2).compare(upath("a", 2)));
}

TEST(upath_base, join_re_reads_the_left_side_as_windows) {
  EXPECT_STREQ(upath("").append(upath("x\\y")).image("\\").c_str(), "x\\y");
  EXPECT_STREQ(upath("a").append(upath(".")).image("\\").c_str(), "a");
  // Neither side is empty, so a new path is built, and it is of kind 2 although both inputs are
  // Unix. An empty side would instead give a copy of the other with its kind kept, as
  // append_of_empty_sides_copies shows.
  const upath unix_joined = upath("/a", 1).append(upath("b", 1));
  EXPECT_EQ(unix_joined.kind(), 2);
  EXPECT_STREQ(unix_joined.image("\\").c_str(), "\\a\\b");
  line_capture lines;
  debug::set_tracing(true);
  // An absolute right side is reported but not refused: its elements still go below the left side,
  // and its leading separator is not doubled in the image.
  EXPECT_STREQ(upath("C:\\a").append(upath("\\b")).image("\\").c_str(), "C:\\a\\b");
  EXPECT_TRUE(lines.contains("upath_base::operator/() 'C:\\a' / '\\b' - path to append is not relative"));
  EXPECT_TRUE(lines.contains("upath_base operator/ 'C:\\a' / '\\b' bah"));
  // The trailing separator comes from the right side.
  EXPECT_STREQ(upath("C:\\a\\").append(upath("b")).image("\\").c_str(), "C:\\a\\b");
  EXPECT_STREQ(upath("C:\\a").append(upath("b\\")).image("\\").c_str(), "C:\\a\\b\\");
}

TEST(upath_base, subpath_keeps_flags) {
  const upath p("/a/b/c/", 1);
  // The last index is cut to the final element, so 99 means "to the end". The flags come over
  // unchanged, which is why the image still starts with a separator although "a" is gone.
  const upath tail = p.subpath(1, 99);
  EXPECT_EQ(typed_elements(tail), "b(7) c(7)");
  EXPECT_STREQ(tail.image("/").c_str(), "/b/c/");
  EXPECT_EQ(tail.kind(), 1);
  // A first index past the end gives an empty path of the same kind, not an error.
  const upath none = upath("a/b", 1).subpath(5, 9);
  EXPECT_EQ(none.numelems(), 0);
  EXPECT_EQ(none.kind(), 1);
}

TEST(upath_base, factory_refuses_kinds_it_cannot_make) {
  // These numbers yield null and a log line, so a caller of the factory has to test the result.
  for (int kind : {0, 3, 4, 6}) {
    SCOPED_TRACE(kind);
    line_capture lines;
    EXPECT_EQ(upath_base::init_helper("a", kind), nullptr);
    EXPECT_TRUE(lines.contains("upath_base::init_helper() (" + std::to_string(kind) + ") returning nul impl!"));
  }
  EXPECT_EQ(upath_base::init_helper(nullptr), nullptr);
}

TEST_F(upath_checks, a_path_that_cannot_be_made_is_an_assertion) {
  line_capture lines;
  // The factory returns null for kind 3, and the constructor asserts on that rather than leave a
  // path with no implementation.
  EXPECT_THROW(upath("a", 3), server_exception);
  EXPECT_TRUE(lines.contains("assert exception (m_impl != 0), upath line"));
}

TEST(upath_base, pop_front_and_order) {
  upath p("/a/b/", 1);
  // The flags start as 7: leading separator 1, trailing separator 2, absolute 4. Removing the
  // first element leaves 2, so the rest is a relative path that still ends in a separator.
  p.pop_front();
  EXPECT_EQ(typed_elements(p), "b(7)");
  EXPECT_EQ(p.impl().flag_bits(), 2u);
  upath empty("", 1);
  empty.pop_front();
  EXPECT_TRUE(empty.isempty());

  // Element count first, then the "\" images ignoring case.
  std::vector<upath> paths = {upath("/b", 1, true), upath("/a", 1, true), upath("x\\y\\z"), upath("Z")};
  // "Z" has one element and comes first, "x\y\z" has three and comes last. The two rooted paths
  // tie on the count, so their images decide.
  std::sort(paths.begin(), paths.end());
  EXPECT_STREQ(upath_list_text(paths).c_str(), "'Z' '\\a' '\\b' 'x\\y\\z' ");
  // Neither is less than the other, so sorting and ordered containers that use < treat the two
  // spellings as equivalent.
  EXPECT_FALSE(upath("A\\b") < upath("a\\B"));
  EXPECT_FALSE(upath("a\\B") < upath("A\\b"));
}

TEST(upath, counted_root_element) {
  // The third argument makes the leading separator count as element 0 with type 8. "/a/b" then has
  // three elements, and its first entry is at index 1.
  const upath rooted("/a/b", 1, true);
  EXPECT_TRUE(rooted.has_root_element());
  EXPECT_EQ(rooted.numelems(), 3);
  EXPECT_STREQ(rooted.element(0).c_str(), "/");
  EXPECT_EQ(typed_elements(rooted), "/(8) a(7) b(7)");
  EXPECT_EQ(rooted.elem_index(upath::elem_entry), 1);
  EXPECT_EQ(rooted.elem_index(upath::elem_drive), -1);
  EXPECT_STREQ(rooted.image("/").c_str(), "/a/b");
  EXPECT_EQ(upath("/a/b", 2, true).numelems(), 2);  // never for Windows paths

  // Taking index 0 alone yields the root itself, which keeps its kind and prints as one separator.
  const upath root_only = rooted.subpath(0, 0);
  EXPECT_EQ(root_only.kind(), 1);
  EXPECT_STREQ(root_only.image("/").c_str(), "/");
  EXPECT_STREQ(root_only.stripdir().c_str(), "/");
  EXPECT_STREQ(upath("", 1).stripdir().c_str(), "");
  EXPECT_EQ(typed_elements(rooted.subpath(0, 1)), "/(8) a(7)");
  // A sub-path keeps the separator flags, and so the counted root.
  EXPECT_EQ(typed_elements(rooted.subpath(2, 2)), "/(8) b(7)");
  // Without the counted root the indexes start at the first name, so 1 means b here but a in the
  // rooted path.
  EXPECT_EQ(typed_elements(upath("/a/b", 1).subpath(1, 1)), "b(7)");
  EXPECT_FALSE(rooted.isUNC());
  EXPECT_FALSE(rooted.hasDrive());
}

TEST(upath, root_element_and_empty_elements) {
  upath p("", 2);
  // On an empty path "/" sets the leading separator and is not stored as an entry.
  EXPECT_TRUE(p.push_back("/", upath::elem_entry));
  EXPECT_STREQ(p.image("/").c_str(), "/");
  line_capture lines;
  upath q("a");
  // The call returns true although nothing changes, so the warning is the only sign that the root
  // was not added.
  EXPECT_TRUE(q.push_back("/", upath::elem_entry));
  EXPECT_TRUE(lines.contains("Warning: Attempt to added root element to non-empty path"));
  EXPECT_STREQ(q.image("/").c_str(), "a");
  // Empty text returns false here, while upath_unix::push_back() returns true for it.
  EXPECT_FALSE(q.push_back("", upath::elem_entry));
  EXPECT_TRUE(lines.contains("upath::push_back() Attempt to push_back empty path element!"));
  // A backslash inside an element is no concern of this check.
  EXPECT_TRUE(q.push_back("b\\c", upath::elem_entry));
  EXPECT_EQ(q.numelems(), 2);
}

TEST_F(upath_checks, an_element_holding_a_separator_is_refused) {
  upath p("a");
  line_capture lines;
  // The check fires before anything is stored, so the path still has its one element afterwards.
  EXPECT_THROW(p.push_back("b/c", upath::elem_entry), server_exception);
  EXPECT_TRUE(lines.contains("assert exception (valid_element(rhs)), upath line"));
  EXPECT_EQ(p.numelems(), 1);
  // The debug word that switches the check off lets it through.
  xflag_guard off(10, 0x400000);
  EXPECT_TRUE(p.push_back("b/c", upath::elem_entry));
  EXPECT_EQ(p.numelems(), 2);
}

TEST_F(upath_checks, parse_refuses_the_root_flag) {
  upath p("a");
  // The token list is empty, so the flag by itself is what makes the assertion fail.
  EXPECT_THROW(p.parse(stringlist(), upath::parse__include_root_in_elems), server_exception);
}

TEST(upath, parse_unescapes_entities_on_request) {
  stringlist tokens;
  tokens.push_back("a&amp;b");
  tokens.push_back("c");
  upath p("x\\y\\z");
  // Parsing replaces what the path held: x, y and z are gone and the two tokens take their place.
  p.parse(tokens, upath::parse__unescape_elems);
  EXPECT_EQ(typed_elements(p), "a&b(7) c(7)");
  // With no flags the entity text stays as it was given.
  p.parse(tokens, 0);
  EXPECT_EQ(typed_elements(p), "a&amp;b(7) c(7)");
}

TEST(upath, stripdir_and_parentdir) {
  line_capture lines;
  const upath p("C:\\a\\b\\");
  EXPECT_STREQ(p.stripdir().c_str(), "b");
  // The parent loses the trailing separator together with the last element, so "C:\a\b\" gives
  // "C:\a" and not "C:\a\".
  const upath parent = p.parentdir();
  EXPECT_STREQ(parent.image("\\").c_str(), "C:\\a");
  EXPECT_FALSE(parent.ends_with_separator());
  // The leading separator outlives the last entry, so the parent of "/a" is the root and not an
  // empty path.
  EXPECT_STREQ(upath("/a", 1).parentdir().image("/").c_str(), "/");
  EXPECT_TRUE(upath("", 1).parentdir().isempty());

  // A drive is not an entry, but both calls still treat it as the last element: one returns it,
  // the other drops it, and each logs a message.
  const upath drive("C:");
  EXPECT_STREQ(drive.stripdir().c_str(), "C:");
  EXPECT_TRUE(lines.contains("upath::stripdir() returning non-entry element 'C:'"));
  EXPECT_TRUE(drive.parentdir().isempty());
  EXPECT_TRUE(lines.contains("upath::parentdir() discarding non-entry element 'C:'"));
}

TEST(upath, append_of_empty_sides_copies) {
  const upath x("x", 1, true);
  // With an empty left side the result is a copy of the right one, including its Unix kind and its
  // counted root.
  const upath joined = upath("").append(x);
  EXPECT_EQ(joined.kind(), 1);
  EXPECT_TRUE(joined.root_flag());
  EXPECT_STREQ(upath("a").append(upath("")).image("\\").c_str(), "a");
  EXPECT_STREQ((upath("C:\\dir") / upath("f.mdf")).image("\\").c_str(), "C:\\dir\\f.mdf");
  upath p("a");
  // The counted root of the source is not carried over, so b and c land directly below a.
  p.append_elements(upath("/b/c", 1, true));
  EXPECT_STREQ(p.image("\\").c_str(), "a\\b\\c");
  EXPECT_STREQ(upath("a").with_element("b").image("/").c_str(), "a/b");
}

TEST(upath, subpath_around_an_element_type) {
  const upath p("C:\\dir\\file");
  // The second argument picks the side: true takes what leads up to the type, false what follows
  // from it. The third says whether elements of that type are included.
  EXPECT_EQ(p.subpath(upath::elem_drive, true, false).numelems(), 0);
  EXPECT_EQ(typed_elements(p.subpath(upath::elem_drive, true, true)), "C:(5)");
  EXPECT_EQ(typed_elements(p.subpath(upath::elem_drive, false, false)), "dir(7) file(7)");
  EXPECT_EQ(typed_elements(p.subpath(upath::elem_entry, false, true)), "dir(7) file(7)");
  // A type the path does not have gives an empty path of the same kind.
  const upath none = p.subpath(upath::elem_globalroot, true, false);
  EXPECT_TRUE(none.isempty());
  EXPECT_EQ(none.kind(), 2);
}

TEST(upath, is_under) {
  EXPECT_TRUE(upath("C:\\a\\b").is_under(upath("c:\\A")));
  // The relation is strict: a path is not under itself.
  EXPECT_FALSE(upath("C:\\a\\b").is_under(upath("C:\\a\\b")));
  EXPECT_FALSE(upath("C:\\a").is_under(upath("C:\\a\\b")));
  // Whole elements are compared, not leading characters, so "C:\ab" does not count as lying in
  // "C:\a".
  EXPECT_FALSE(upath("C:\\ab\\c").is_under(upath("C:\\a")));
  EXPECT_TRUE(upath("C:\\a\\b\\").is_under(upath("C:\\a\\")));
}

// "." and ".." resolved; a ".." with no entry before it stays, and the elements that name a
// drive, share or prefix are never climbed out of.
TEST(upath, normalize) {
  // In "a\..\..\b" the first ".." removes a, and the second finds no entry left and stays, giving
  // "..\b". A "." in first place is kept, as in ".\a", while one between names is dropped. The
  // result loses a trailing separator.
  struct row {
    const char* text;
    int kind;
    const char* image;
  } rows[] = {
      {"a/./b/../c", 2, "a\\c"},
      {"../a", 2, "..\\a"},
      {".\\a", 2, ".\\a"},
      {"a\\..\\..\\b", 2, "..\\b"},
      {"a/../..", 2, ".."},
      {"C:\\..\\x", 2, "C:\\..\\x"},
      {"C:\\a\\..\\..", 2, "C:\\.."},
      {"\\\\srv\\shr\\..\\x", 2, "\\\\srv\\shr\\..\\x"},
      {"\\a\\..\\..\\b", 2, "\\..\\b"},
      {"/a/../b/", 1, "\\b"},
      {"C:\\a\\b\\", 2, "C:\\a\\b"},
      {"", 2, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const upath n = upath(r.text, r.kind).normalize();
    EXPECT_STREQ(n.image("\\").c_str(), r.image);
  }
  // A counted root survives as well: ".." takes away b and leaves "/a".
  EXPECT_STREQ(upath("/a/b/..", 1, true).normalize().image("/").c_str(), "/a");
}

TEST(upath, push_front_before_a_relative_path) {
  upath p("a\\b\\");
  p.push_front("x");
  EXPECT_STREQ(p.image("\\").c_str(), "x\\a\\b\\");
  upath q("a");
  // The text is split before it is put in front, so x and y become two elements. Its trailing
  // separator does not pass to the result.
  q.push_front("x\\y\\");
  EXPECT_STREQ(q.image("\\").c_str(), "x\\y\\a");
  line_capture lines;
  // An absolute path cannot take anything in front, so it stays as it was and the attempt is only
  // logged.
  upath abs("C:\\a");
  abs.push_front("x");
  EXPECT_STREQ(abs.image("\\").c_str(), "C:\\a");
  EXPECT_TRUE(lines.contains("upath::push_front() Attempt to a push a path segment in front of an absolute path!"));
}

TEST(upath, windows_form_tests) {
  // The long UNC form has no long prefix here, because upath_win::parse_tokens() drops the prefix
  // and stores just the server and share.
  struct row {
    const char* text;
    bool long_prefix, volume_guid, global_root, unc, drive;
  } rows[] = {
      {"C:\\a", false, false, false, false, true},
      {"\\\\?\\C:\\a", true, false, false, false, true},
      {"\\\\?\\Volume{1}\\a", true, true, false, false, false},
      {"\\\\?\\GLOBALROOT\\Device\\X", true, false, true, false, false},
      {"\\\\srv\\shr", false, false, false, true, false},
      {"\\\\?\\UNC\\srv\\shr", false, false, false, true, false},
      {"a\\b", false, false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const upath p(r.text);
    EXPECT_EQ(p.hasLongPrefix(), r.long_prefix);
    EXPECT_EQ(p.isVolumeGuidPath(), r.volume_guid);
    EXPECT_EQ(p.isGlobalRootPath(), r.global_root);
    EXPECT_EQ(p.isUNC(), r.unc);
    EXPECT_EQ(p.hasDrive(), r.drive);
  }
}

TEST(upath, copies_are_independent) {
  upath a("C:\\a");
  upath b(a);
  b.push_back("b");
  upath& alias = a;
  // Self-assignment, done through a reference, must leave the elements intact.
  a = alias;
  EXPECT_STREQ(a.image("\\").c_str(), "C:\\a");
  EXPECT_STREQ(b.image("\\").c_str(), "C:\\a\\b");
  // After the assignment the two paths share nothing that can change: popping from b leaves a
  // whole.
  a = b;
  b.pop_back();
  EXPECT_STREQ(a.image("\\").c_str(), "C:\\a\\b");
  EXPECT_EQ(a, upath("c:\\A\\B"));
  EXPECT_NE(a, b);
}

// Names from outside are joined only when the result stays under the base.
TEST(upath, confined_join_refuses_names_that_leave_the_base) {
  const upath base("D:\\restore\\db1");
  // "C:x" and "x:stream" parse as one plain entry, since a drive token has exactly two characters,
  // so a test for absolute names alone would let them pass. "sub\..\..\x" goes down one level and
  // up two. Inner dots are resolved, yet a trailing separator is kept, unlike in normalize().
  struct row {
    const char* name;
    const char* joined;  // null: refused
  } rows[] = {
      {"data.mdf", "D:\\restore\\db1\\data.mdf"},
      {"sub\\log.ldf", "D:\\restore\\db1\\sub\\log.ldf"},
      {"sub/./x\\", "D:\\restore\\db1\\sub\\x\\"},
      {"..\\x", nullptr},
      {"sub\\..\\..\\x", nullptr},
      {"C:\\Windows\\x", nullptr},
      {"C:x", nullptr},  // drive-relative
      {"x:stream", nullptr},
      {"\\x", nullptr},
      {"\\\\srv\\shr\\x", nullptr},
      {"\\\\?\\C:\\x", nullptr},
      {"\\\\?\\Volume{1}\\x", nullptr},
      {"", nullptr},
      {".", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    upath joined;
    ustring reason;
    const bool ok = base.append_confined(ustring(r.name), joined, &reason);
    EXPECT_EQ(ok, r.joined != nullptr) << reason.c_str();
    if (r.joined) {
      EXPECT_STREQ(joined.image("\\").c_str(), r.joined);
      EXPECT_TRUE(joined.is_under(base));
    } else {
      // find() gives -1 for text that is not there. A refusal must supply a reason and leave the
      // output path empty.
      EXPECT_NE(reason.find("refused"), -1);
      EXPECT_TRUE(joined.isempty());
    }
  }
  // Elements put together by code are checked too, separators inside them included.
  upath built("a");
  // push_back() accepts backslashes inside an element, so this is one name to the element list but
  // several steps once printed. Below the base, "a\b\..\..\..\c" would lead to "D:\restore\c".
  built.push_back("b\\..\\..\\..\\c");
  upath joined;
  ustring reason;
  EXPECT_FALSE(base.append_confined(built, joined, &reason));
  EXPECT_NE(reason.find("separator"), -1) << reason.c_str();
  // A Unix base and a rooted one: the result lies under the folder all the same.
  EXPECT_TRUE(upath("/srv/store", 1, true).append_confined(ustring("f"), joined));
  EXPECT_STREQ(joined.image("/").c_str(), "/srv/store/f");
  // An empty base confines nothing: the join would be relative to wherever the process stands.
  for (const upath& empty : {upath(), upath(""), upath("", 1, true)}) {
    upath none;
    EXPECT_FALSE(empty.append_confined(ustring("f"), none, &reason));
    EXPECT_NE(reason.find("base folder is empty"), -1) << reason.c_str();
    EXPECT_TRUE(none.isempty());
  }
  // The root alone is a base all the same.
  EXPECT_TRUE(upath("/", 1, true).append_confined(ustring("f"), joined));
  EXPECT_STREQ(joined.image("/").c_str(), "/f");
}

TEST(upath_lists, texts_and_dumps) {
  stringlist texts;
  texts.push_back("C:\\a");
  texts.push_back("b/c");
  upath_list list;
  EXPECT_EQ(upath_list_from_stringlist(list, texts), 2);
  // The texts were read as Windows paths, so "b/c" was split at the slash and prints with a
  // backslash.
  EXPECT_STREQ(upath_list_text(list).c_str(), "'C:\\a' 'b\\c' ");
  EXPECT_STREQ(upath_list_to_stringlist(list).join('|').c_str(), "C:\\a|b\\c");
  line_capture lines;
  upath_map map;
  map[upath("C:\\")] = upath("D:\\x");
  dump_upath_map("map", map);
  upath_list_map lists;
  lists[upath("k")] = list;
  dump_upath_list_map("lists", lists);
  dump_upath_list("list", list);
  // The whole capture is compared, so order, indentation and the absence of extra lines all
  // matter.
  const std::vector<std::string> expected = {
      "map", "   'C:\\' -> 'D:\\x'", "lists", "   'k'", "        C:\\a", "        b\\c", "list", "   C:\\a", "   b\\c"};
  EXPECT_EQ(lines.lines(), expected);
}

TEST(upath_lists, browse_request_match) {
  EXPECT_TRUE(browse_request_path_matches("c:/data", upath("C:\\DATA")));
  EXPECT_FALSE(browse_request_path_matches("c:/data", upath("C:\\other")));
  // Neither side has elements and only separator flags differ, which compare() passes over, yet an
  // empty request must not match the root.
  EXPECT_FALSE(browse_request_path_matches("", upath("\\")));
  EXPECT_TRUE(browse_request_path_matches("", upath("")));
}

}  // namespace
