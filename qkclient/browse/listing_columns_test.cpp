// The column tables and their lookups, against the rows the listing formats are written with.
#include "browse/listing_columns.h"

#include <gtest/gtest.h>

#include <string>

namespace listing_columns_tests {

namespace {

using c = listing_column;
using f = listing_format;

// A table as "column:xmltag[:int][:hidden]" rows joined by blanks.
std::string table_text(int32_t format) {
  // An empty table leaves this text empty. The second name is left out of the text, so a change to
  // alt_name alone passes the table comparison and is caught only by the test of second names.
  std::string out;
  for (const view_column& row : column_table(format)) {
    // The blank goes in front of every row but the first, so the text has no trailing blank that
    // would break the exact comparison.
    if (!out.empty()) out += ' ';
    out += std::to_string(row.column) + ":" + row.xmltag;
    // The order of the two suffixes is part of the expected text: the row of database with column
    // 0, both integer and hidden, reads "0:inode:int:hidden".
    if (row.is_int) out += ":int";
    if (!row.shown) out += ":hidden";
  }
  return out;
}

// Comparing whole texts pins the row order as well as the contents, so swapping two rows of a
// table fails even when every lookup still gives the same result.
TEST(listing_columns, every_table_as_written) {
  const struct {
    int32_t format;
    const char* rows;
  } tables[] = {
      {f::linuxfilesystem, "1:name 2:date 3:size:int 4:type 5:user 6:group 7:perm 0:inode:hidden"},
      {f::windowsfilesystem, "1:name 2:date 3:size:int 4:type 5:user 6:group 7:perm"},
      {f::database, "1:name 2:date 12:count:int 0:inode:int:hidden"},
      {f::mossvss, "1:name 4:type 2:date 3:size:int 47:component_name"},
      {f::exchvssfed, "1:name 4:type 5:user"},
      {f::exchdb, "1:name"},
      {f::exchmbx, "1:name 13:count:int 3:size:int"},
      {f::exchitem, "8:name 10:from 9:to 2:date 4:type 3:size:int 13:count"},
      {f::sql, "1:name 2:date 3:size:int 4:type 5:user"},
      {f::typed_item, "1:name 4:type"},
      {f::db_time_item, "1:name 4:type 3:size:int 38:dbid:int 39:oldtime 40:newtime"},
      {f::ndmpitem, "1:name 3:size:int 4:fstype"},
      {f::exchdbinfo, "1:name 3:size:int"},
      {f::hyperv_vm_backup, "1:name 14:guid"},
      {f::hyperv_vm_restore, "1:name 14:guid 15:os 16:fqdn 45:recordid:hidden"},
      {f::csv_vm_backup, "1:name 18:resource_name 14:guid 17:owner"},
      {f::csv_vm_restore, "1:name 18:resource_name 19:vm_name 14:guid 15:os 16:fqdn 17:owner 45:recordid:hidden"},
      {f::hyperv_vhd, "1:name 3:size 45:recordid:hidden"},
      {f::vhd_info, "1:name 20:vhd 21:Status 23:Controller 19:vmname:hidden"},
      {f::partition_info, "1:name 22:volume 14:guid:hidden 19:vmname:hidden"},
      {f::dir_info, "1:name 2:date 3:size:int 14:guid:hidden 19:vmname:hidden"},
      {f::sqlitem, "41:name 4:type 42:filegroup 43:path 44:filename"},
      {f::sap_database, "24:name 27:version 29:role 31:active 30:openmode"},
      {f::sap_tablespace, "32:tsid:int 25:name 34:contents 21:status"},
      {f::sap_datafile, "33:dfid:int 26:name 21:status 35:enabled 36:crdate 37:chdate 28:size:int"},
      {f::vm_item, "1:name 4:type 19:vm_name 14:guid"},
      {f::sized_item, "1:name 3:size:int"},
      {f::hyperv_cli_vm_backup, "1:name"},
      {f::csv_cli_vm_backup, "1:name 18:resource_name 17:owner"},
      {f::win_file_server, "1:name 17:owner 4:type"},
      {f::win_file_share, "1:name 43:path 48:description"},
      {f::win_file_or_folder, "1:name 4:type 3:size"},
      {f::qkvss_writerlist, "1:name"},
  };
  // The loop below checks only the formats listed here, so a dropped row would pass unnoticed
  // without this count. A format added before end_of_enum needs a row, a count of 34, and 35 in
  // place of 34 among the values without a table.
  ASSERT_EQ(std::size(tables), 33u);
  for (const auto& t : tables) {
    // Adds the format number to a failure, since the compared texts alone don't say which format
    // they belong to.
    SCOPED_TRACE(t.format);
    EXPECT_EQ(table_text(t.format), t.rows);
  }
  // The values sit just outside both ends of 1 to 33, and further off. The cast of fnone gives the
  // braced list a single element type, which the range loop needs to deduce it.
  for (int32_t none : {int32_t{f::fnone}, -1, 34, 1000}) EXPECT_TRUE(column_table(none).empty()) << none;
}

// Some second names are the ordinary names of other columns, such as "type" for database_id, so
// they can't serve as a key for finding a column.
TEST(listing_columns, second_names_where_a_table_gives_one) {
  const struct {
    int32_t format, column;
    const char* alt;
  } rows[] = {{f::linuxfilesystem, c::permissions, "protection"},
              {f::database, c::count, "size"},
              {f::typed_item, c::type, "date"},
              {f::db_time_item, c::database_id, "type"},
              {f::db_time_item, c::new_time, "permissions"},
              {f::sqlitem, c::filegroup, "group"},
              {f::sqlitem, c::path, "user"},
              {f::sqlitem, c::file_name, "permissions"},
              {f::sql, c::size, "size"}};
  for (const auto& r : rows) {
    // Without this flag a column missing from the table would run no comparison at all and the
    // case would pass.
    bool found = false;
    for (const view_column& row : column_table(r.format))
      if (row.column == r.column) {
        // Compares characters, not pointers, and a null second name counts as a mismatch. The loop
        // goes on after a match, so a repeated column would have to carry the same name in each
        // row.
        EXPECT_STREQ(row.alt_name, r.alt) << r.format << "/" << r.column;
        found = true;
      }
    EXPECT_TRUE(found) << r.format << "/" << r.column;
  }
}

TEST(listing_columns, attribute_of_a_column_in_a_format) {
  // Column 0 is looked up like any other: it gives "inode" where a table has such a row and
  // nothing for sql. The save-as cases include format -7, so that column must be answered before
  // the format's table matters.
  const struct {
    int32_t format, column;
    const char* attribute;
  } rows[] = {
      {f::sqlitem, c::filegroup, "filegroup"},
      {f::sqlitem, c::name, ""},  // the name column of sqlitem is Logical Name
      {f::sqlitem, c::logical_name, "name"},
      {f::sql, c::size, "size"},
      {f::fnone, c::saveas, "saveas"},
      {f::sql, c::saveas, "saveas"},
      {-7, c::saveas, "saveas"},
      {f::fnone, c::name, ""},
      {f::linuxfilesystem, c::none, "inode"},
      {f::database, c::none, "inode"},
      {f::sql, c::none, ""},
      {34, c::name, ""},
      {f::sql, -1, ""},
      {f::vhd_info, c::status, "Status"},
      {f::sap_tablespace, c::status, "status"},
      {f::vhd_info, c::vm_name, "vmname"},  // hidden rows still map their column
      {f::sql, c::id, ""},                  // ID is in no table
      {f::sql, c::end_of_enum, ""},
  };
  // The comparison is case-sensitive, which keeps "Status" of vhd_info apart from "status" of
  // sap_tablespace, though both are column 21.
  for (const auto& r : rows)
    EXPECT_STREQ(column_attribute(r.format, r.column).c_str(), r.attribute) << r.format << "/" << r.column;
}

// The round trip over columns 1 to 48 also proves the titles distinct without regard to case: if
// two were equal, the search would return the lower column for the higher one.
TEST(listing_columns, titles_and_the_column_a_title_names) {
  EXPECT_STREQ(column_title(c::none).c_str(), "Column");
  EXPECT_STREQ(column_title(c::end_of_enum).c_str(), "Column");
  EXPECT_STREQ(column_title(-5).c_str(), "Column");
  EXPECT_STREQ(column_title(c::recordid).c_str(), "recordid");
  EXPECT_STREQ(column_title(c::saveas).c_str(), "Saveas");
  EXPECT_STREQ(column_title(c::description).c_str(), "Description");
  EXPECT_STREQ(column_title(c::size_bytes).c_str(), "Size (bytes)");
  // Every title names its own column back.
  for (int32_t column = 1; column < c::end_of_enum; ++column)
    EXPECT_EQ(column_by_title(column_title(column)), column) << column;

  // A title must match as a whole, so "Sizes" finds nothing and "Size (bytes)" gives column 28,
  // not 3. Enumerator names don't count: "none" gives 0 because no title matches it.
  const struct {
    const char* text;
    int32_t column;
  } rows[] = {{"size", c::size},
              {"ITEM COUNT", c::item_count},
              {"Size (bytes)", c::size_bytes},
              {"Column", c::none},
              {"column", c::none},
              {"none", c::none},
              {"Sizes", c::none},
              {"", c::none},
              {"logical name", c::logical_name}};
  for (const auto& r : rows) EXPECT_EQ(column_by_title(r.text), r.column) << r.text;
}

}  // namespace

}  // namespace listing_columns_tests
