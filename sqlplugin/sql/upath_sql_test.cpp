/*
 * Exercises the parsing, key reading, text images, stream keys, comparison and copying of
 * upath_sql, the path that names an SQL server, a database and a backup key such as "f-3". The
 * table-driven tests build a path from each row's text and compare what its accessors give with
 * the expected columns. Several tests feed an output back in as input, so parsing and printing are
 * held to each other. The tests share no state; each builds its own paths.
 */
#include "sqlplugin/sql/upath_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlplugin/sql/sql_text_test_support.h"

namespace {

using sql_test::s;

// Reads the elements through size() and the indexed text, so a test compares count, order and
// content in a single check.
std::vector<std::string> elems(const upath_sql& p) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < p.size(); ++i) out.push_back(s(p.items().text(i)));
  return out;
}

// Empty parts between separators are dropped, not kept as blanks: "SQL01//i-2" gives two elements,
// which puts "i-2" at index 1. A lone name is taken as the server unless database_only is set;
// then "(local)" goes in front of it.
TEST(upath_sql, parse_table) {
  struct row {
    const char* text;
    bool database_only;
    std::vector<std::string> elements;
  } rows[] = {
      {"SQL01\\PROD/Sales/f-3", false, {"SQL01\\PROD", "Sales", "f-3"}},
      {"SQL01/Sales", false, {"SQL01", "Sales"}},
      {"SQL01", false, {"SQL01"}},
      {"Sales", true, {"(local)", "Sales"}},
      {"/Sales", false, {"Sales"}},
      {"SQL01/Sales/", false, {"SQL01", "Sales"}},
      {"SQL01//i-2", false, {"SQL01", "i-2"}},
      {"", false, {}},
      // A database name holding the separator is refused, not taken as the local instance.
      {"SQL01/a/b/f-1", false, {}},
      {"a/b/c/d/e", false, {}},
      // The storage form of the database element reads back as the name.
      {"SQL01/a&#x2f;b&#x5c;c/f-1", false, {"SQL01", "a/b\\c", "f-1"}},
      {"SQL01/&#x2e;&#x2e;", false, {"SQL01", ".."}},
      {"SQL01/x&y", false, {"SQL01", "x&y"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    upath_sql p(r.text, 3, "/", r.database_only);
    EXPECT_EQ(elems(p), r.elements);
    // Kind and flag bits hold for every row, the refused and the empty text included; only the
    // depth tells a refusal.
    EXPECT_EQ(p.kind(), 4);
    EXPECT_EQ(p.flag_bits(), 0u);
    // A refused text stands for no target: depth 0, which callers test.
    const bool refused = *r.text && r.elements.empty();
    // "SQL01/a/b/f-1" is not empty but expects no elements, so it counts as refused and the depth
    // is 0. The text "" also has no elements, yet it is accepted and keeps the 3 passed in.
    EXPECT_EQ(p.get_depth(), refused ? 0 : 3);
    // The constructor that takes only a text must default to depth 3 and refuse the same rows.
    EXPECT_EQ(upath_sql(ustring(r.text)).get_depth(), refused ? 0 : 3);
  }
  EXPECT_EQ(upath_sql("").get_depth(), 3);
  // Without any text the depth is 0, unlike the path built from an empty text above.
  EXPECT_EQ(upath_sql().get_depth(), 0);
}

// A separator of two characters falls back to "/", so "a/b/f-1" still splits in three. A single
// other character is used as given: "a\b" splits at the backslash.
TEST(upath_sql, a_long_separator_is_replaced_by_slash) {
  upath_sql p("a/b/f-1", 3, "/\\", false);
  EXPECT_EQ(elems(p), (std::vector<std::string>{"a", "b", "f-1"}));
  upath_sql q("a\\b", 3, "\\", false);
  EXPECT_EQ(elems(q), (std::vector<std::string>{"a", "b"}));
}

// The key is split at its dash into kind and number. "i-12" gives "i" and 12, "d-" gives number 0,
// and "full" has no dash and gives -1. Without a key the depth decides: 3 leaves the kind empty
// and the key incomplete, while 0 gives kind "f" and counts as complete.
TEST(upath_sql, keys_table) {
  struct row {
    const char* text;
    int32_t depth;
    const char* kind;
    int32_t number;
    bool complete;
  } rows[] = {
      {"s/db", 3, "", -1, false},   {"s/db", 0, "f", -1, true},         {"s/db/i-12", 3, "i", 12, true},
      {"s/db/d-", 3, "d", 0, true}, {"s/db/full", 3, "full", -1, true}, {"s/db/f-3", 0, "f", 3, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " depth " + std::to_string(r.depth));
    upath_sql p(r.text, r.depth, "/", false);
    EXPECT_EQ(s(p.key_kind()), r.kind);
    EXPECT_EQ(p.key_number(), r.number);
    EXPECT_EQ(p.key_complete(), r.complete);
  }
}

// The instance is what follows the backslash in the server name; it is empty when nothing follows
// or when there is no backslash, as with "(local)".
TEST(upath_sql, instance_and_server_names) {
  EXPECT_EQ(s(upath_sql("HOST\\INST/db", 3, "/", false).instance_name()), "INST");
  EXPECT_EQ(s(upath_sql("HOST\\/db", 3, "/", false).instance_name()), "");
  EXPECT_EQ(s(upath_sql("db", 3, "/", true).instance_name()), "");
  upath_sql p("HOST/db", 3, "/", false);
  // An assigned server name takes over for servername() and instance_name(), but the parsed
  // element 0 stays "HOST". Code that needs the name in use must not read element 0.
  p.set_servername("OTHER\\X");
  EXPECT_EQ(s(p.servername()), "OTHER\\X");
  EXPECT_EQ(s(p.instance_name()), "X");
  EXPECT_EQ(s(p.element0()), "HOST");
}

// The fs column is server and database without the key; with_key appends the key when there is
// one. An ampersand in the server becomes "&amp;", while the database keeps its storage form, so
// "a&#x2f;b" is not escaped a second time.
TEST(upath_sql, images_table) {
  struct row {
    const char* text;
    const char* fs;
    const char* with_key;
  } rows[] = {
      {"SQL01\\PROD/Sales/f-3", "SQL01\\PROD/Sales", "SQL01\\PROD/Sales/f-3"},
      {"A&B/Sales/f-3", "A&amp;B/Sales", "A&amp;B/Sales/f-3"},
      {"SQL01/Sales", "SQL01/Sales", "SQL01/Sales"},
      {"SQL01/O'Brien/d-1", "SQL01/O'Brien", "SQL01/O'Brien/d-1"},
      {"SQL01/a&#x2f;b/i-2", "SQL01/a&#x2f;b", "SQL01/a&#x2f;b/i-2"},
      {"SQL01/&#x2e;&#x2e;/i-2", "SQL01/&#x2e;&#x2e;", "SQL01/&#x2e;&#x2e;/i-2"},
      {"SQL01/a&amp;amp;#x2f;b", "SQL01/a&amp;amp;#x2f;b", "SQL01/a&amp;amp;#x2f;b"},
      {"SQL01/Caf\xc3\xa9", "SQL01/Caf\xc3\xa9", "SQL01/Caf\xc3\xa9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    upath_sql p(r.text, 3, "/", false);
    EXPECT_EQ(s(p.fs_image()), r.fs);
    EXPECT_EQ(s(p.escaped_image_with_key(false)), r.with_key);
    // The storage form and the target's text read back as the same target.
    upath_sql back(p.fs_image());
    // Only the database can be compared here, because fs_image() leaves the key out; the image
    // with the key is checked for both below.
    EXPECT_EQ(s(back.element1()), s(p.element1()));
    const upath_sql named(p.escaped_image_with_key(false), 3, "/", false);
    EXPECT_EQ(s(named.element1()), s(p.element1()));
    EXPECT_EQ(s(named.element2()), s(p.element2()));
  }
  EXPECT_EQ(s(upath_sql().fs_image()), "");
  EXPECT_EQ(s(upath_sql("S/db/f-1", 3, "/", false).image("/")), "S/db/f-1");
}

// The stored name has to work as a single path element, so it may hold no separator of either kind
// and may not be "." or "..".
TEST(upath_sql, database_storage_form_round_trips) {
  // Names such as "&#x2f;" and "&amp;" already look escaped. They must come back letter for
  // letter, and not as the character they seem to stand for.
  const char* names[] = {"a/b", "..", ".", "a\\b", "&#x2f;", "&amp;", "a&b", "plain", "a.b", "&#X2F;x/"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const ustring stored = upath_sql::escape_database(name);
    EXPECT_FALSE(stored.contains_char('/'));
    EXPECT_FALSE(stored.contains_char('\\'));
    EXPECT_FALSE(stored.is_dot_or_dotdot());
    EXPECT_EQ(s(upath_sql::unescape_database(stored)), name);
  }
  // A name that needs no protection is stored as it is, even with a plain ampersand in it.
  EXPECT_EQ(s(upath_sql::escape_database("Sales")), "Sales");
  EXPECT_EQ(s(upath_sql::escape_database("a&b")), "a&b");
}

// Until a stream mark is set, the stream key is the backup key alone, whatever index is asked for.
// With the mark "stream", index 2 gives "f-3.stream2".
TEST(upath_sql, stream_keys) {
  upath_sql p("S/db/f-3", 3, "/", false);
  EXPECT_EQ(s(p.stream_key(2)), "f-3");
  p.num_vd_streams = 4;
  p.stream_mark = "stream";
  EXPECT_EQ(s(p.stream_key(2)), "f-3.stream2");
  // One stream with the mark set still gets its suffix, so the count of 1 does not bring back the
  // bare key.
  p.num_vd_streams = 1;
  EXPECT_EQ(s(p.stream_key(0)), "f-3.stream0");
}

// a and b differ in case in all three elements and are equal; c differs from them in the key
// number alone.
TEST(upath_sql, equality_ignores_case_and_find_gives_the_index) {
  upath_sql a("Host\\Inst/Sales/f-3", 3, "/", false);
  upath_sql b("HOST\\INST/SALES/F-3", 3, "/", false);
  upath_sql c("HOST\\INST/SALES/F-4", 3, "/", false);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  std::vector<upath_sql> list{c, b};
  int32_t index = -1;
  EXPECT_TRUE(upath_sql::find(list, a, index));
  // The index counts from zero: c at 0 does not match, b at 1 does.
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(upath_sql::find({c}, a, index));
}

// The copy must own its file groups and files, since a selection or a new location set in one path
// may not show up in another. The metadata is the exception: both paths hold the same message
// object, so a change made through one is seen through the other.
TEST(upath_sql, copies_are_deep_and_share_the_metadata) {
  upath_sql a("S/db/f-1", 3, "/", false);
  a.file_groups.emplace_back("PRIMARY");
  a.file_groups[0].files.emplace_back("db", upath("C:\\d\\db.mdf", 2), kSqlFileRows);
  a.set_metadata(xml_messagep(new xml_message(ustring("database"))));
  a.set_norecovery(true);
  a.set_workflow_flag3();
  a.is_system = true;
  upath_sql b(a);
  b.file_groups[0].files[0].selected = true;
  b.file_groups[0].files[0].set_new_location("D:\\x.mdf");
  EXPECT_FALSE(a.file_groups[0].files[0].selected);
  EXPECT_TRUE(a.file_groups[0].files[0].get_new_path().isempty());
  xml_messagep ma, mb;
  ASSERT_TRUE(a.get_metadata(ma));
  ASSERT_TRUE(b.get_metadata(mb));
  EXPECT_EQ(ma.get(), mb.get());
  EXPECT_TRUE(b.get_norecovery());
  EXPECT_TRUE(b.get_workflow_flag(3));
  // Flag 2 was not set on the source, so the copy has to carry the flags one by one and not as a
  // single switch.
  EXPECT_FALSE(b.get_workflow_flag(2));
  EXPECT_TRUE(b.is_system);
  EXPECT_FALSE(b.latest_backup);
  EXPECT_EQ(b.get_depth(), 3);
  // Assignment is checked apart from the copy constructor; c takes over the selection made in b,
  // while a still has its file unselected.
  upath_sql c;
  c = b;
  EXPECT_TRUE(c.equals(a));
  EXPECT_TRUE(c.all_files_selected());
  EXPECT_FALSE(a.all_files_selected());
  a.log_files.emplace_back("log", upath("C:\\d\\db.ldf", 2), kSqlFileLog);
  a.file_groups[0].files[0].selected = true;
  // The data file is now selected but the added log file is not, which shows that log files count
  // as well.
  EXPECT_FALSE(a.all_files_selected());
  EXPECT_FALSE(upath_sql().get_metadata(ma));
}

// A general path made from an SQL path keeps kind 4 and can be turned back with the same elements,
// but the depth is lost and reads 0. A path of kind 2 gives no elements at all.
TEST(upath_sql, general_paths_of_kind_4_only) {
  upath_sql a("S/db/f-1", 3, "/", false);
  upath general(a);
  EXPECT_EQ(general.kind(), 4);
  upath_sql back(general);
  EXPECT_EQ(elems(back), (std::vector<std::string>{"S", "db", "f-1"}));
  EXPECT_EQ(back.get_depth(), 0);
  EXPECT_EQ(upath_sql(upath("C:\\x", 2)).size(), 0);
  upath abs = a.absolute();
  EXPECT_EQ(abs.kind(), 4);
  EXPECT_FALSE(abs.root_flag());
  EXPECT_EQ(s(abs.image("/")), "S/db/f-1");
}

}  // namespace
