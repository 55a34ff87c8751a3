// Restore targets from a stored metadata document: selections, system databases, file selection,
// redirects and relocation names, and the flat name lists of older documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/sql_text_test_support.h"

namespace {

using sql_test::s;

// Goes through c_str(), so the document ends at the first NUL character in the text. Every test
// parses its own object this way, so nothing one expansion does to a document reaches another
// test.
qksql_metadata stored_parse(const std::string& text) {
  return qksql_metadata(xml_messagep(new xml_message(ustring(text.c_str()), false, false)));
}

// Sales: a chain f-0, i-1, i-2 (the data files in two groups); msdb: a system database; Hr: two
// records of one key, as a verify run may meet them.
const char kStored[] =
    "<sqlmetadata version=\"1.1\">"
    "<instance name=\"H\\I\">"
    "<database name=\"Sales\" is_system=\"false\">"
    "<backup_data name=\"f-0\" stream_mark=\"sm\" num_vd_streams=\"3\">"
    "<file_group name=\"PRIMARY\"><file logical_name=\"s\" physical_path=\"D:\\d\\s.mdf\" file_type=\"Rows Data\"/>"
    "<file logical_name=\"S\" physical_path=\"D:\\d\\dup.mdf\" file_type=\"Rows Data\"/></file_group>"
    "<file_group name=\"Archive\"><file logical_name=\"s2\" physical_path=\"D:\\d\\s2.ndf\" file_type=\"Rows Data\"/>"
    "</file_group>"
    "<file logical_name=\"s_log\" physical_path=\"L:\\l\\s_log.ldf\" file_type=\"Log\"/>"
    "</backup_data>"
    "<backup_data name=\"i-1\"><mark_data mark_time=\"1\" mark_name=\"m\"/></backup_data>"
    "<backup_data name=\"i-2\"/>"
    "</database>"
    "<database name=\"msdb\" is_system=\"TRUE\"><backup_data name=\"f-0\"/></database>"
    "</instance>"
    "<instance name=\"O\"><database name=\"Hr\"><backup_data name=\"f-0\"/><backup_data name=\"F-0\"/></database>"
    "</instance>"
    "</sqlmetadata>";

// Folds a target list into one string, so a single comparison checks the order, the spelling and
// both flags. The suffixes come in a fixed order: the only msdb record reads
// H\I/msdb/f-0+last+system. An empty list gives an empty string.
std::string target_texts(const upath_sql_list& targets) {
  std::string out;
  for (const auto& t : targets) {
    if (!out.empty()) out += ",";
    out += s(t.escaped_image_with_key(false));
    if (t.latest_backup) out += "+last";
    if (t.is_system) out += "+system";
  }
  return out;
}

stringlist selection_of(std::initializer_list<const char*> items) {
  stringlist out;
  for (const char* item : items) out.push_back(ustring(item));
  return out;
}

// The rows pin these rules: an empty selection means the whole document, system databases stay out
// unless restoresystem or validate is set, and targets follow the order of the selection and keep
// its spelling (selecting "o" gives o/Hr/f-0). Keys are compared without case, so F-0 is dropped
// as a repeat of f-0 except under validate. Neither Hr record carries the last mark in any row.
TEST(sql_restore_targets, selections_expand_to_one_target_per_record) {
  struct row {
    const char* name;
    stringlist selection;
    bool restoresystem;
    bool validate;
    std::string targets;
    int32_t missing;
  } rows[] = {
      {"everything", {}, false, false, "H\\I/Sales/f-0,H\\I/Sales/i-1,H\\I/Sales/i-2+last,O/Hr/f-0", 0},
      {"with system databases",
       {},
       true,
       false,
       "H\\I/Sales/f-0,H\\I/Sales/i-1,H\\I/Sales/i-2+last,H\\I/msdb/f-0+last+system,O/Hr/f-0",
       0},
      {"verify keeps repeats and system databases", selection_of({"O", "H\\I/msdb"}), false, true,
       "O/Hr/f-0,O/Hr/F-0,H\\I/msdb/f-0+last+system", 0},
      {"one instance", selection_of({"o"}), false, false, "o/Hr/f-0", 0},
      {"one database", selection_of({"H\\I/SALES"}), false, false, "H\\I/SALES/f-0,H\\I/SALES/i-1,H\\I/SALES/i-2+last",
       0},
      // Targets stop at the first missing database; every missing one is counted.
      {"missing databases", selection_of({"H\\I/Sales", "X/Gone", "O/Hr", "Y/Gone"}), false, false,
       "H\\I/Sales/f-0,H\\I/Sales/i-1,H\\I/Sales/i-2+last", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh document for each row keeps the rows independent of their order.
    qksql_metadata doc = stored_parse(kStored);
    sql_settings settings;
    settings.validate = r.validate;
    // The number shows up in the message as "Backup 12"; with no label set the message says "The
    // backup" instead, as the next test expects.
    settings.labelnum = "12";
    upath_sql_list targets;
    // A copy, because expand_targets rewrites the list it is given; the row itself stays as
    // written.
    stringlist selection = r.selection, used;
    line_capture lines;
    const sql_expand_result result = doc.expand_targets(targets, selection, r.restoresystem, {}, used, settings);
    EXPECT_EQ(target_texts(targets), r.targets);
    EXPECT_EQ(result.missing_databases, r.missing);
    // One missing database is enough to make the whole result not ok, even though the targets
    // found before it are still returned.
    EXPECT_EQ(result.ok(), r.missing == 0);
    EXPECT_EQ(lines.contains("Could not retrieve SQL metadata for the given database."), r.missing > 0);
    // The cause comes first: the backup, the database it lacks, and what it holds.
    if (r.missing > 0) {
      const std::vector<std::string> all = lines.lines();
      // A cause that was never logged leaves this at end(), and end() is not less than any later
      // position, so the order check below fails for a missing cause as well as for a late one.
      const auto cause = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find("Backup 12 holds no database X/Gone; it holds H\\I/Sales, H\\I/msdb, O/Hr.") != std::string::npos;
      });
      const auto part = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find("Could not retrieve SQL metadata") != std::string::npos;
      });
      // Compares positions in the captured lines. That the second message exists at all is
      // established by the contains check above.
      EXPECT_LT(cause, part);
    }
    // After the call the selection holds one text per target, not the items asked for. In the
    // missing row four items go in and the three Sales records come out.
    std::string selected;
    for (const auto& t : targets) selected += s(t.escaped_image_with_key(false)) + ",";
    // The built string ends in a comma after each target, while join puts commas only between
    // items; the extra comma evens this out and is left off when there are no targets.
    EXPECT_EQ(s(selection.join(',')) + (targets.empty() ? "" : ","), selected);
  }
}

// A backup of many databases names the first few it holds, and how many more.
TEST(sql_restore_targets, a_missing_database_names_a_few_of_the_many_held) {
  std::string stored = "<sqlmetadata version=\"1.1\"><instance name=\"H\">";
  // Ten databases, d0 to d9. The message names the first eight, d0 to d7, and counts the rest: 10
  // - 8 = 2 more.
  for (int i = 0; i < 10; ++i) stored += "<database name=\"d" + std::to_string(i) + "\"><backup_data name=\"f-0\"/></database>";
  stored += "</instance></sqlmetadata>";
  qksql_metadata doc = stored_parse(stored);
  upath_sql_list targets;
  stringlist selection = selection_of({"H/gone"}), used;
  line_capture lines;
  EXPECT_EQ(doc.expand_targets(targets, selection, false, {}, used, sql_settings()).missing_databases, 1);
  EXPECT_TRUE(lines.contains("The backup holds no database H/gone; it holds H/d0, H/d1, H/d2, H/d3, H/d4, H/d5, H/d6, "
                             "H/d7 and 2 more."));
}

// The separator between the parts of a target is also legal inside a database name, so the image
// must escape it. Without that, database "a/b" with record f-0 would read as four parts, or as
// something inside database "a".
TEST(sql_restore_targets, a_database_whose_name_holds_a_slash_is_one_target) {
  // "a/b" beside "a": each database keeps its own records, under its own name.
  const char stored[] =
      "<sqlmetadata version=\"1.1\"><instance name=\"H\">"
      "<database name=\"a\"><backup_data name=\"f-0\"/></database>"
      "<database name=\"a/b\"><backup_data name=\"f-0\"/><backup_data name=\"i-1\"/></database>"
      "<database name=\"c\"><backup_data name=\"f/0\"/><backup_data/></database>"
      "</instance></sqlmetadata>";
  // Database "c" has two records that cannot form a target, one with a slash in its key and one
  // without a name, hence 2 refused in the first two rows. They are left out while the records of
  // the other databases still come through.
  struct row {
    const char* name;
    stringlist selection;
    std::string targets;
    std::string databases;
    int32_t refused;
    const char* line;
  } rows[] = {
      {"everything", {}, "H/a/f-0+last,H/a&#x2f;b/f-0,H/a&#x2f;b/i-1+last", "a,a/b,a/b", 2,
       "The backup record 'f/0' of database 'H/c' has no backup key a restore target can take"},
      {"the instance", selection_of({"H"}), "H/a/f-0+last,H/a&#x2f;b/f-0,H/a&#x2f;b/i-1+last", "a,a/b,a/b", 2,
       "The backup record '' of database 'H/c' has no backup key"},
      {"the database by its stored form", selection_of({"H/a&#x2f;b"}), "H/a&#x2f;b/f-0,H/a&#x2f;b/i-1+last",
       "a/b,a/b", 0, ""},
      {"a selection of too many pieces", selection_of({"H/a/b/c"}), "", "", 1,
       "The selected item 'H/a/b/c' names no SQL Server instance, database or database file"},
  };
  for (const auto& r : rows) {
    // The last row has four parts, one more than instance, database and file, so the item itself
    // is refused and no target results.
    SCOPED_TRACE(r.name);
    qksql_metadata doc = stored_parse(stored);
    upath_sql_list targets;
    stringlist selection = r.selection, used;
    line_capture lines;
    const sql_expand_result result = doc.expand_targets(targets, selection, false, {}, used, sql_settings());
    EXPECT_EQ(target_texts(targets), r.targets);
    std::string databases;
    // element1 gives the database name with its slash restored, whereas the image compared above
    // keeps it escaped. A database appears once per record, so "a/b" is listed twice.
    for (const auto& t : targets) databases += (databases.empty() ? "" : ",") + s(t.element1());
    EXPECT_EQ(databases, r.databases);
    EXPECT_EQ(result.refused_targets, r.refused);
    // A refused record or item is counted apart from a missing database, yet either one makes the
    // result not ok.
    EXPECT_EQ(result.missing_databases, 0);
    EXPECT_EQ(result.ok(), r.refused == 0);
    // An empty line in the row means no message is checked. On failure the captured lines are
    // printed.
    if (*r.line) EXPECT_TRUE(lines.contains(r.line)) << ::testing::PrintToString(lines.lines());
    // The texts handed back name the same targets when parsed again.
    for (int32_t i = 0; i < selection.size(); ++i)
      EXPECT_TRUE(upath_sql(selection[i], 3, "/", false).equals(targets[static_cast<size_t>(i)])) << s(selection[i]);
  }
}

TEST(sql_restore_targets, records_carry_their_files_selection_and_stream_layout) {
  qksql_metadata doc = stored_parse(kStored);
  sql_settings settings;
  upath_sql_list targets;
  // The second item names one file of the database already selected, in other letter case. It must
  // mark that file and add no targets of its own.
  stringlist selection = selection_of({"H\\I/Sales", "h\\i/sales/S2"}), used;
  doc.expand_targets(targets, selection, false, {}, used, settings);
  // Three records of Sales, not six: both items lead to the same database.
  ASSERT_EQ(targets.size(), 3u);
  // A reference into the vector, good only until targets is cleared further down.
  const upath_sql& full = targets[0];
  EXPECT_EQ(s(full.stream_mark), "sm");
  EXPECT_EQ(full.num_vd_streams, 3);
  EXPECT_EQ(targets[1].num_vd_streams, 0);  // absent: 0
  ASSERT_EQ(full.file_groups.size(), 2u);
  ASSERT_EQ(full.file_groups[0].files.size(), 1u);  // "S" repeats "s" and is passed over
  // With a single file chosen, the others stay unselected: s2 in Archive is marked, s in PRIMARY
  // is not.
  EXPECT_FALSE(full.file_groups[0].files[0].selected);
  EXPECT_TRUE(full.file_groups[1].files[0].selected);
  EXPECT_TRUE(full.file_restore);
  EXPECT_TRUE(full.workflow_flag_6);  // nothing of PRIMARY selected
  ASSERT_EQ(full.log_files.size(), 1u);
  EXPECT_EQ(s(full.log_files[0].file_type), "Log");
  // Record i-1 stores no files, so there is nothing in it for the file selection to mark.
  EXPECT_FALSE(targets[1].file_restore);

  // A whole group chosen through the setting selects its files; PRIMARY among them clears flag 6.
  settings.restore_filegroup_list = selection_of({"H\\I/Sales/primary"});
  // From here on the reference "full" is dangling, so the checks below index into targets again.
  targets.clear();
  // The first call replaced the selection with target texts, so it has to be set again before the
  // second one.
  selection = selection_of({"H\\I/Sales"});
  doc.expand_targets(targets, selection, false, {}, used, settings);
  EXPECT_TRUE(targets[0].file_groups[0].files[0].selected);
  EXPECT_TRUE(targets[0].file_restore);
  EXPECT_FALSE(targets[0].workflow_flag_6);
}

// Joins the parts with backslashes to allow comparison with a Windows path as written.
std::string new_location_of(const sql_file& f) { return s(f.new_location.image(ustring("\\"))); }

// A redirect can be keyed by a file's stored physical path or by instance/database/logical name;
// one of each is used here. A file without a key, such as s2, keeps an empty new location.
TEST(sql_restore_targets, redirects_record_the_key_that_matched) {
  qksql_metadata doc = stored_parse(kStored);
  sql_settings settings;
  sql_redirect_map redirect;
  redirect["D:\\d\\s.mdf"] = upath(ustring("R:\\one\\s.mdf"), 2);
  redirect["H\\I/Sales/s_log"] = upath(ustring("R:\\two\\log.ldf"), 2);
  redirect["unused"] = upath(ustring("R:\\x"), 2);
  upath_sql_list targets;
  stringlist selection = selection_of({"H\\I/Sales"}), used;
  doc.expand_targets(targets, selection, false, redirect, used, settings);
  EXPECT_EQ(new_location_of(targets[0].file_groups[0].files[0]), "R:\\one\\s.mdf");
  EXPECT_EQ(new_location_of(targets[0].log_files[0]), "R:\\two\\log.ldf");
  EXPECT_TRUE(targets[0].file_groups[1].files[0].new_location.isempty());
  // Only keys that matched a file are reported, in the form they have in the map, so "unused" is
  // absent and a caller can tell which redirects had no effect.
  EXPECT_EQ(s(used.join(',')), "D:\\d\\s.mdf,H\\I/Sales/s_log");
}

// The folder comes from the redirect if there is one, else from dblocation, or from loglocation
// for a log under "difflocat", else from the stored path. The name is the logical name, or
// newdbname with _data_ or _log_ and the index, plus the stored extension. So X, index 1 and
// D:\d\s.mdf give D:\d\X_data_1.mdf. A redirect without a new name is kept whole, even when
// dblocation is set.
TEST(sql_restore_targets, relocation_names) {
  struct row {
    const char* name;
    const char* newdbname;
    const char* dblocation;
    const char* altlog;
    const char* loglocation;
    const char* target;
    const char* logical;
    const char* physical;
    const char* redirected;
    bool is_log;
    int32_t index;
    // An empty string means no relocation was asked for: the returned path is empty, but that does
    // not count as refused.
    std::string expected;  // "refused" when the name is refused
  } rows[] = {
      {"nothing asked", "", "", "", "", "", "s", "D:\\d\\s.mdf", "", false, 0, ""},
      {"folder only, data", "", "E:\\db", "", "", "", "s", "D:\\d\\s.mdf", "", false, 0, "E:\\db\\s.mdf"},
      {"folder only, log", "", "E:\\db", "", "", "", "s_log", "L:\\l\\s_log.ldf", "", true, 0, "E:\\db\\s_log.ldf"},
      {"log folder of its own", "", "E:\\db", "difflocat", "F:\\log", "", "s_log", "L:\\l\\s.ldf", "", true, 0,
       "F:\\log\\s_log.ldf"},
      {"same folder for logs", "", "E:\\db", "samelocat", "F:\\log", "", "s_log", "L:\\l\\s.ldf", "", true, 0,
       "E:\\db\\s_log.ldf"},
      {"new name, data", "X", "", "", "", "", "s", "D:\\d\\s.mdf", "", false, 1, "D:\\d\\X_data_1.mdf"},
      {"new name, log", "X", "", "", "", "", "s_log", "L:\\l\\s.ldf", "", true, 0, "L:\\l\\X_log_0.ldf"},
      {"no dot: the whole name is the extension", "X", "", "", "", "", "r", "D:\\d\\raw", "", false, 0,
       "D:\\d\\X_data_0.raw"},
      {"redirected target only", "", "", "", "", "B/Other", "s", "D:\\d\\s.mdf", "", false, 0, "D:\\d\\s.mdf"},
      {"redirect renamed", "X", "", "", "", "", "s", "D:\\d\\s.mdf", "R:\\r\\old.mdf", false, 0, "R:\\r\\X_data_0.mdf"},
      {"redirect kept", "", "E:\\db", "", "", "", "s", "D:\\d\\s.mdf", "R:\\r\\old.mdf", false, 0, "R:\\r\\old.mdf"},
      // Names from the document or the option stay one element in the folder.
      {"stored traversal", "", "E:\\db", "", "", "", "..\\..\\x", "D:\\d\\s.mdf", "", false, 0, "E:\\db\\.._.._x.mdf"},
      {"option with separators", "a/b:c", "E:\\db", "", "", "", "s", "D:\\d\\s.mdf", "", false, 0,
       "E:\\db\\a_b_c_data_0.mdf"},
      {"a dot-dot name", "", "E:\\db", "", "", "", ".", "D:\\d\\f.", "", false, 0, "refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sql_settings settings;
    settings.newdbname = r.newdbname;
    settings.dblocation = r.dblocation;
    settings.altlog = r.altlog;
    settings.loglocation = r.loglocation;
    settings.target = r.target;
    sql_file file(ustring(r.logical), upath(ustring(r.physical), 2), ustring(r.is_log ? kSqlFileLog : kSqlFileRows));
    // Set only when the row has a redirect, since an existing new location changes which folder
    // and name are used.
    if (*r.redirected) file.set_new_location(ustring(r.redirected));
    bool refused = false;
    line_capture lines;
    const upath moved = build_relocation_names(settings, r.index, file, r.is_log, refused);
    // The logical name "." followed by the bare dot that ends "f." would make "..", the parent
    // folder. Such a name cannot be repaired by replacing separators, so it is refused with an
    // empty path and a message.
    if (r.expected == "refused") {
      EXPECT_TRUE(refused);
      EXPECT_TRUE(moved.isempty());
      EXPECT_TRUE(lines.contains("is not a file name in folder 'E:\\db'; the file is not relocated."));
    } else {
      EXPECT_FALSE(refused);
      EXPECT_EQ(s(moved.image(ustring("\\"))), r.expected);
    }
  }
}

// Runs the naming rules through expand_targets, with hostile names coming from the document rather
// than from a table.
TEST(sql_restore_targets, a_stored_name_cannot_leave_the_chosen_folder) {
  qksql_metadata doc = stored_parse(
      "<sqlmetadata version=\"1.1\"><instance name=\"H\"><database name=\"A\"><backup_data name=\"f-0\">"
      "<file_group name=\"PRIMARY\"><file logical_name=\"..\\..\\x\" physical_path=\"D:\\d\\a.mdf\"/>"
      "<file logical_name=\".\" physical_path=\"D:\\d\\b.\"/></file_group>"
      "<file logical_name=\"a_log\" physical_path=\"D:\\d\\a.ldf\"/>"
      "</backup_data></database></instance></sqlmetadata>");
  sql_settings settings;
  // With no new database name the stored logical names become the file names, which is the case
  // under test.
  settings.newdbname = "";
  settings.dblocation = "E:\\db";
  upath_sql_list targets;
  stringlist selection, used;
  const sql_expand_result result = doc.expand_targets(targets, selection, false, {}, used, settings);
  ASSERT_EQ(targets.size(), 1u);
  const auto& files = targets[0].file_groups[0].files;
  // Each backslash in the logical name turns into an underscore, so "..\..\x" becomes the single
  // element ".._.._x" and the dots lose their meaning as parent folders.
  EXPECT_EQ(new_location_of(files[0]), "E:\\db\\.._.._x.mdf");
  EXPECT_TRUE(files[0].new_location.is_under(upath(ustring("E:\\db"), 2)));
  EXPECT_TRUE(files[1].new_location.isempty());
  // Only the file named "." is refused. Its target and the other files are still returned, so
  // callers have to look at ok() and not just at the targets.
  EXPECT_EQ(result.refused_names, 1);
  EXPECT_FALSE(result.ok());
  // A refused data file does not stop the log from being relocated, and with no altlog set it goes
  // to the dblocation folder.
  EXPECT_EQ(new_location_of(targets[0].log_files[0]), "E:\\db\\a_log.ldf");
}

// Older documents hold names and paths as lists split by "|" and paired by position: a with a.mdf,
// b with b.ndf. The order of the attributes does not matter.
TEST(sql_restore_targets, old_documents_give_their_flat_name_lists) {
  qksql_metadata doc = stored_parse(
      "<sqlmetadata><instance name=\"H\">"
      "<database data_physname=\"D:\\d\\a.mdf|D:\\d\\b.ndf\" name=\"A\" data_logname=\"a|b\" "
      "log_physname=\"L:\\a.ldf\" log_logname=\"a_log\"/>"
      "<database name=\"B\" data_logname=\"a|b\" data_physname=\"D:\\d\\a.mdf\" log_logname=\"l\" "
      "log_physname=\"L:\\l.ldf\"/>"
      "</instance></sqlmetadata>");
  sql_settings settings;
  settings.newdbname = "N";
  // The targets are built by hand here; init_filegroups does not create any, it fills in the files
  // of those it is given.
  upath_sql_list targets = {upath_sql(ustring("H/A/f-0"), 3, ustring("/"), false)};
  EXPECT_TRUE(doc.init_filegroups(targets, settings));
  ASSERT_EQ(targets[0].file_groups.size(), 1u);
  const auto& group = targets[0].file_groups[0];
  // The flat lists carry no group names, so all data files land in one group called PRIMARY.
  EXPECT_EQ(s(group.name), "PRIMARY");
  ASSERT_EQ(group.files.size(), 2u);
  EXPECT_EQ(s(group.files[1].logical_name), "b");
  EXPECT_EQ(new_location_of(group.files[0]), "D:\\d\\N_data_0.mdf");
  // The index is the position in the data list, and each file keeps its own extension. Logs count
  // from 0 separately, which gives N_log_0.ldf below.
  EXPECT_EQ(new_location_of(group.files[1]), "D:\\d\\N_data_1.ndf");
  ASSERT_EQ(targets[0].log_files.size(), 1u);
  EXPECT_EQ(new_location_of(targets[0].log_files[0]), "L:\\N_log_0.ldf");

  // Two data names and one data path: no files, and the error at the end; a missing database too.
  upath_sql_list bad = {upath_sql(ustring("H/B/f-0"), 3, ustring("/"), false),
                        upath_sql(ustring("H/Gone/f-0"), 3, ustring("/"), false)};
  line_capture lines;
  EXPECT_FALSE(doc.init_filegroups(bad, settings));
  // Two names against one path cannot be paired with certainty, so no file is taken at all, not
  // even the first pair.
  EXPECT_TRUE(bad[0].file_groups.empty());
  EXPECT_TRUE(lines.contains("Data logical name list (2) does not match data physical name list (1)"));
  EXPECT_TRUE(lines.contains("Missing logical/physical name of data data/log."));
  // A document with another root element fails too, although these targets were filled
  // successfully before.
  EXPECT_FALSE(stored_parse("<other/>").init_filegroups(targets, settings));
}

}  // namespace
