/*
 * Checks the file records in memory, without a simulated server: the trip through XML elements,
 * the independence of copies, the collecting of files by group and selection, and the building of
 * groups from parallel lists. Several tests reuse a record, vector or flag on purpose, so that a
 * value left by one call shows whether the next one resets it or appends to it.
 */
#include "sqlplugin/sql/sql_file.h"

#include <gtest/gtest.h>

#include "sqlplugin/sql/sql_text_test_support.h"

namespace {

using sql_test::s;

sql_file file(const char* name, const char* path, const char* type = kSqlFileRows) {
  return sql_file(name, upath(path, 2), type);
}

TEST(sql_file, xml_forms) {
  sql_file f = file("Sales", "C:\\Data\\Sales.mdf");
  f.set_new_location("D:\\New\\Sales.mdf");
  f.selected = true;
  xml_messagep written = f.write_xml();
  EXPECT_EQ(s(written->tag), "file");
  EXPECT_EQ(written->keys().size(), 3u);  // no trace of the new location or the selection
  EXPECT_EQ(s(written->get_unescaped("logical_name")), "Sales");
  EXPECT_EQ(s(written->get_unescaped("physical_path")), "C:\\Data\\Sales.mdf");
  EXPECT_EQ(s(written->get_unescaped("file_type")), "Rows Data");
  sql_file_group g("PRIMARY");
  // The ampersand is special in XML, so this name comes back whole only if writing and reading
  // agree on the escaping.
  g.files.push_back(file("A&B", "C:\\a.mdf"));
  g.files.push_back(file("log", "C:\\l.ldf", kSqlFileLog));
  xml_messagep element = g.write_xml();
  sql_file_group back;
  back.read_xml(*element);
  EXPECT_EQ(s(back.name), "PRIMARY");
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(s(back.files[0].logical_name), "A&B");
  EXPECT_EQ(s(back.files[1].physical_path.image("\\")), "C:\\l.ldf");
  EXPECT_EQ(s(back.files[1].file_type), "Log");

  xml_message upper(ustring("FILE"));
  upper.set("logical_name", "x");
  sql_file r;
  r.read_xml(upper);
  EXPECT_EQ(s(r.logical_name), "x");
  xml_message other(ustring("mark_data"));
  other.set("logical_name", "x");
  // The record still holds "x" from the element before, so the empty fields below prove the reset
  // on a foreign tag.
  r.read_xml(other);
  EXPECT_TRUE(r.logical_name.isempty());
  EXPECT_TRUE(r.physical_path.isempty());
}

TEST(sql_file, copies_are_independent) {
  sql_file a = file("a", "C:\\a.mdf");
  sql_file b = a;
  b.set_new_location("E:\\b.mdf");
  EXPECT_TRUE(a.get_new_path().isempty());
  EXPECT_EQ(s(b.get_new_path().image("\\")), "E:\\b.mdf");
}

TEST(sql_file, collecting_files) {
  std::vector<sql_file_group> groups(2);
  groups[0].name = "PRIMARY";
  groups[0].files = {file("p1", "C:\\1"), file("p2", "C:\\2"), file("p3", "C:\\3")};
  groups[1].name = "ARCHIVE";
  groups[1].files = {file("a1", "C:\\4")};
  groups[0].files[1].selected = true;

  std::vector<sql_file> out;
  // Begins as false, so the true expected below must come from the call.
  bool all = false;
  collect_files(groups, false, "", out, all);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(all);
  // collect_files appends, so without this the four files from the first call would still be
  // counted.
  out.clear();
  collect_files(groups, true, "PRIMARY", out, all);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(s(out[0].logical_name), "p2");
  EXPECT_FALSE(all);
  out.clear();
  collect_files(groups, true, "NONE", out, all);
  EXPECT_TRUE(out.empty());
  // No group matched, so no file was left out, and the flag stays true although nothing was
  // collected.
  EXPECT_TRUE(all);
  out.clear();
  collect_files(groups, false, "primary", out, all);  // group names compare with case
  EXPECT_TRUE(out.empty());

  std::vector<sql_file> selected;
  collect_selected(groups[0].files, selected, all);
  EXPECT_EQ(selected.size(), 1u);
  EXPECT_FALSE(all);
  // The flag is false from the call before; an empty input must turn it back to true. The vector
  // isn't cleared, as only the flag is checked.
  collect_selected({}, selected, all);
  EXPECT_TRUE(all);

  stringlist names, paths;
  list_names_and_paths(groups, names, paths);
  EXPECT_EQ(s(names.join(',')), "p1,p2,p3,a1");
  EXPECT_EQ(s(paths.join(',')), "C:\\1,C:\\2,C:\\3,C:\\4");
}

TEST(sql_file, groups_from_lists) {
  stringlist names, paths;
  names.push_back("a");
  names.push_back("b");
  paths.push_back("C:\\a");
  sql_file_group g("G");
  // Two names against one path: the call refuses, and the group must not hold even the first pair.
  EXPECT_FALSE(add_files_from_lists(g, names, paths, false));
  EXPECT_TRUE(g.files.empty());
  paths.push_back("C:\\b");
  std::vector<sql_file_group> groups;
  EXPECT_TRUE(add_group_from_lists(groups, names, paths, "LOGS", true));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(s(groups[0].files[1].file_type), "Log");
  EXPECT_TRUE(add_files_from_lists(g, names, paths, false));
  EXPECT_EQ(s(g.files[0].file_type), "Rows Data");

  // The parent holds one group of two log files and one file of its own. A count of 1 from
  // read_files shows that it doesn't descend into the group, which would give 3.
  xml_message db(ustring("database"));
  db.add_child(groups[0].write_xml());
  db.add_child(file("x", "C:\\x").write_xml());
  EXPECT_EQ(read_file_groups(db).size(), 1u);
  EXPECT_EQ(read_files(db).size(), 1u);
}

}  // namespace
