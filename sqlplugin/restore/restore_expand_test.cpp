// The restore's target expansion against stored metadata documents of the new layout (v1.0 and
// v1.1 of testdata/, already loaded for the label number, so no engine runs): the marks of every
// target and their order, the optimised differential restore (and, for a restore to a point in
// time or a mark, what the check and the cut of the chain then make of it), the redirect option
// and the destinations per entry, the files the user redirected, the include and exclude lists,
// and the failures that leave nothing to restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "sqlplugin/restore/restore_test_support.h"
#include "text/zone_guard_test.h"
#include "xml/workorder.h"

namespace restore_test {

class restore_expand : public restore_fixture {
 protected:
  void SetUp() override {
    restore_fixture::SetUp();
    options.labelnum = ustring("41");
    options.Optimize_differential_restore = false;
    stored("41", "sqlmeta_v11.xml");
  }
  void TearDown() override { runstage::reset(); }
  // The document of a label number, as a load from the server would have left it.
  void stored(const char* labelnum, const char* name) {
    driver().local_metadata_container.set(ustring(labelnum), qksql_metadata(fixture(name)));
  }
  void select(std::initializer_list<const char*> targets) {
    for (const char* t : targets) driver().target_list_.push_back(ustring(t));
  }
  std::string expand() { return texts(driver().expand_targets(driver().workorder_message())); }
};

TEST_F(restore_expand, marks_and_order_of_a_restore) {
  struct row {
    const char* name;
    std::vector<const char*> targets;
    bool restoresystem;
    const char* recoveryoperation;
    bool optimize;
    const char* expected;
  } rows[] = {
      {"one database: all but the latest WITH NORECOVERY",
       {"SRV\\INST1/Sales"},
       false,
       "",
       false,
       "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/i-1+norecovery,SRV\\INST1/Sales/d-2+norecovery,"
       "SRV\\INST1/Sales/i-3+latest"},
      {"recovery option norecovery: every one",
       {"SRV\\INST1/Sales"},
       false,
       "norecovery",
       false,
       "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/i-1+norecovery,SRV\\INST1/Sales/d-2+norecovery,"
       "SRV\\INST1/Sales/i-3+norecovery+latest"},
      {"the option's value compares with case", {"SRV2/Hr"}, false, "NoRecovery", false,
       "SRV2/Hr/f-0+norecovery,SRV2/Hr/d-1+latest"},
      {"optimised: the log backup before the differential goes",
       {"SRV\\INST1/Sales"},
       false,
       "",
       true,
       "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/d-2+norecovery,SRV\\INST1/Sales/i-3+latest"},
      {"an instance without restoresystem: its user databases", {"SRV\\INST1"}, false, "", true,
       "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/d-2+norecovery,SRV\\INST1/Sales/i-3+latest"},
      {"system databases first, master in single-user mode",
       {"SRV2", "SRV\\INST1"},
       true,
       "",
       true,
       "SRV\\INST1/master/f-0+latest+system+single,SRV\\INST1/MSDB/f-0+norecovery+system,"
       "SRV\\INST1/MSDB/i-1+latest+system,SRV\\INST1/model/f-0+latest+system,"
       "SRV2/Hr/f-0+norecovery,SRV2/Hr/d-1+latest,"
       "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/d-2+norecovery,SRV\\INST1/Sales/i-3+latest"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    for (const char* t : r.targets) driver().target_list_.push_back(ustring(t));
    options.restoresystem = r.restoresystem;
    options.recoveryoperation = ustring(r.recoveryoperation);
    options.Optimize_differential_restore = r.optimize;
    EXPECT_EQ(expand(), r.expected);
  }
}

TEST_F(restore_expand, every_database_once_in_log_tail_targets) {
  select({"SRV\\INST1/Sales", "SRV2/Hr"});
  options.max_parallel = 2;
  ASSERT_NE(expand(), "");
  EXPECT_EQ(texts(driver().log_tail_targets().get_list()), "SRV\\INST1/Sales+latest,SRV2/Hr+latest");
  // The stored backup ran six streams at once: so may its restore.
  EXPECT_EQ(options.max_parallel, 6);
  // The selection now names the backups.
  EXPECT_EQ(driver().target_list_.join('|').to_std(),
            "SRV\\INST1/Sales/f-0|SRV\\INST1/Sales/i-1|SRV\\INST1/Sales/d-2|SRV\\INST1/Sales/i-3|SRV2/Hr/f-0|SRV2/Hr/d-1");
}

TEST_F(restore_expand, version_1_0_takes_the_new_layout) {
  stored("7", "sqlmeta_v10.xml");
  options.labelnum = ustring("7");
  select({"SRV/Sales"});
  EXPECT_EQ(expand(), "SRV/Sales/f-0+norecovery,SRV/Sales/i-1+latest");
}

TEST_F(restore_expand, include_and_exclude_lists) {
  struct row {
    std::vector<const char*> excludes;
    std::vector<const char*> includes;
    bool implicit_off;
    const char* expected_excludes;
    const char* expected;
  } rows[] = {
      // The implicit exclude is there without a pattern of the user's.
      {{}, {}, false, "*/tempdb", "SRV2/Hr/f-0+norecovery,SRV2/Hr/d-1+latest"},
      {{}, {}, true, "", "SRV2/Hr/f-0+norecovery,SRV2/Hr/d-1+latest"},
      {{"SRV2/Hr/d-*"}, {}, false, "SRV2/Hr/d-*|*/tempdb", "SRV2/Hr/f-0+norecovery"},
      // Matched by both lists: the include wins.
      {{"SRV2/Hr/d-*"}, {"*/d-1"}, false, "SRV2/Hr/d-*|*/tempdb", "SRV2/Hr/f-0+norecovery,SRV2/Hr/d-1+latest"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected_excludes);
    SetUp();
    select({"SRV2/Hr"});
    for (const char* e : r.excludes) driver().exclude_list_.push_back(ustring(e));
    for (const char* i : r.includes) driver().include_list_.push_back(ustring(i));
    options.disableinmplicitexcludes = r.implicit_off;
    EXPECT_EQ(expand(), r.expected);
    EXPECT_EQ(driver().exclude_list_.join('|').to_std(), r.expected_excludes);
  }
}

TEST_F(restore_expand, optimized_differential_restore) {
  struct row {
    std::vector<const char*> in;
    const char* out;
  } rows[] = {
      {{"S/a/f-0", "S/a/i-1", "S/a/d-2", "S/a/i-3"}, "S/a/f-0,S/a/d-2,S/a/i-3"},
      {{"S/a/f-0", "S/a/i-1", "S/a/i-2"}, "S/a/f-0,S/a/i-1,S/a/i-2"},
      {{"S/a/f-0", "S/a/d-1", "S/a/i-2", "S/a/D-3", "S/a/i-4"}, "S/a/f-0,S/a/D-3,S/a/i-4"},
      // The group starts with its last differential (its full backup left out): restored once.
      {{"S/a/d-2", "S/a/i-3"}, "S/a/d-2,S/a/i-3"},
      {{"S/a/d-2"}, "S/a/d-2"},
      {{"S/a/f-0", "S/a/d-1", "S/B/f-0", "S/b/i-1", "S/b/d-2", "S/c/f-0"},
       "S/a/f-0,S/a/d-1,S/B/f-0,S/b/d-2,S/c/f-0"},
      {{}, ""},
  };
  for (const row& r : rows) {
    upath_sql_list in;
    for (const char* t : r.in) in.push_back(target(t));
    SCOPED_TRACE(texts(in));
    EXPECT_EQ(texts(qksql_restore_assist::optimize_differential_restore(in)), r.out);
  }
}

// Sales of S: f-0 at 1000000000 (2001-09-09T01:46:40), then i-1, d-2, i-3, i-4, d-5 and i-6 a
// thousand seconds apart. The mark "early" lies in i-1, "mid" in the log before d-5 (its record
// holds it: no log backup does until i-6), "late" in i-6.
constexpr char kTwoDifferentialChain[] =
    "<sqlmetadata version=\"1.1\"><instance name=\"S\">"
    "<database name=\"Sales\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000006000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/>"
    "<backup_data name=\"i-1\" backup_time=\"1000001000\">"
    "<mark_data mark_name=\"early\" mark_time=\"1000000500\"/></backup_data>"
    "<backup_data name=\"d-2\" backup_time=\"1000002000\"/>"
    "<backup_data name=\"i-3\" backup_time=\"1000003000\"/>"
    "<backup_data name=\"i-4\" backup_time=\"1000004000\"/>"
    "<backup_data name=\"d-5\" backup_time=\"1000005000\">"
    "<mark_data mark_name=\"mid\" mark_time=\"1000004500\"/></backup_data>"
    "<backup_data name=\"i-6\" backup_time=\"1000006000\">"
    "<mark_data mark_name=\"late\" mark_time=\"1000005500\"/></backup_data>"
    "</database></instance></sqlmetadata>";

// A restore to a stop: the expansion, then the point-in-time or mark check and the cut of the
// chain, as the pipeline runs them. The restored backup is the last session's (the mark check
// asks).
class restore_to_a_stop : public restore_expand {
 protected:
  class stop_driver : public restore_driver {
   public:
    using restore_driver::restore_driver;

   protected:
    bool restore_last_full(const upath_sql&, ustring& labelnum, ustring&) override {
      labelnum = ustring("41");
      return true;
    }
  };
  void SetUp() override {
    restore_expand::SetUp();
    driver_ = new stop_driver(&table, &options, sup_test::work_order(ctl_message::type::restore));
    driver().local_metadata_container.set(
        ustring("41"), qksql_metadata(xml_messagep(new xml_message(ustring(kTwoDifferentialChain), false, false))));
    select({"S/Sales"});
    options.Optimize_differential_restore = true;
  }
};

TEST_F(restore_to_a_stop, keeps_the_log_backups_a_stop_before_a_differential_needs) {
  // The chain's backups from f-0 up to i-6 as texts, with their marks from the expansion.
  const std::string f = "S/Sales/f-0+norecovery", i1 = "S/Sales/i-1+norecovery", d2 = "S/Sales/d-2+norecovery",
                    i3 = "S/Sales/i-3+norecovery", i4 = "S/Sales/i-4+norecovery", d5 = "S/Sales/d-5+norecovery",
                    i6 = "S/Sales/i-6+latest";
  const std::string all = f + "," + i1 + "," + d2 + "," + i3 + "," + i4 + "," + d5 + "," + i6;
  const std::string from_d2 = f + "," + d2 + "," + i3 + "," + i4 + "," + d5 + "," + i6;
  const std::string from_d5 = f + "," + d5 + "," + i6;
  struct row {
    const char* name;
    const char* method;  // "" : no stop
    const char* stop;    // the point in time or the mark
    bool primary;
    std::string expanded;
    std::string restored;  // after the check and the cut; "" : not checked
  } rows[] = {
      {"no stop: every backup before the last differential goes", "", "", true, from_d5, ""},
      {"a point after the last differential", "pointintime", "2001-09-09T03:18:20", true, from_d5, from_d5},
      {"a point a second after a differential's end", "pointintime", "2001-09-09T03:10:01", true, from_d5, from_d5},
      // Its time is stored to the second: the differential may have ended after the point.
      {"a point exactly at a differential's end", "pointintime", "2001-09-09T03:10:00", true, from_d2,
       f + "," + d2 + "," + i3 + "," + i4 + ",S/Sales/i-6+latest"},
      {"a point inside a differential's span", "pointintime", "2001-09-09T03:01:40", true, from_d2,
       f + "," + d2 + "," + i3 + "," + i4 + ",S/Sales/i-6+latest"},
      {"a point inside the first differential's span", "pointintime", "2001-09-09T02:11:40", true, all,
       f + "," + i1 + ",S/Sales/i-3"},
      {"a point before the first differential", "pointintime", "2001-09-09T01:55:00", true, all, f + ",S/Sales/i-1"},
      {"a point exactly at the first differential's end", "pointintime", "2001-09-09T02:20:00", true, all,
       f + "," + i1 + ",S/Sales/i-3"},
      {"a mark before the first differential", "markname", "early", true, all, f + ",S/Sales/i-1"},
      {"a mark in the log a differential spans", "markname", "mid", true, from_d2,
       f + "," + d2 + "," + i3 + "," + i4 + ",S/Sales/i-6+latest"},
      {"a mark after the last differential", "markname", "late", true, from_d5, from_d5},
      // A secondary replica restores as its primary tells it, without the check and the cut.
      {"a point on a secondary replica", "pointintime", "2001-09-09T03:01:40", false, from_d5, ""},
  };
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    zone_guard pinned(zone);
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + r.name);
      SetUp();
      options.pitormark = ustring(r.method);
      options.pitormarkstr = ustring(r.stop);
      options.primary = r.primary;
      line_capture lines;
      const upath_sql_list expanded = driver().expand_targets(driver().workorder_message());
      EXPECT_EQ(texts(expanded), r.expanded);
      if (r.restored.empty()) continue;
      target_container list(expanded);
      const bool point = options.pitormark.equals(ustring("pointintime"));
      EXPECT_TRUE(point ? driver().verify_pit(list) : driver().verify_mark(list));
      EXPECT_TRUE(driver().pit_weed_targets(target_container(driver().log_tail_targets().get_list()), list));
      EXPECT_EQ(texts(list.get_list()), r.restored);
      for (const std::string& line : lines.lines()) EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;
    }
  }
}

TEST_F(restore_expand, redirect_values) {
  struct row {
    std::vector<const char*> redirect;
    bool expanded;
    std::vector<const char*> messages;
    std::vector<const char*> absent;
  } rows[] = {
      {{"D:\\data\\sales.mdf=X:\\new\\sales.mdf", "SRV\\INST1/Sales/sales_log=Y:\\logs\\s.ldf"}, true, {}, {"<14312>"}},
      // Two "=" (or none at all in an empty value) are reported and left out.
      {{"D:\\data\\sales.mdf=X:\\a=b", ""},
       true,
       {"<14311>qksql_restore_assist::expand_targets - Invalid value 'D:\\data\\sales.mdf=X:\\a=b' spcifed in "
        "'redirect' flag.",
        "<14311>qksql_restore_assist::expand_targets - Invalid value '' spcifed in 'redirect' flag."},
       {"<14312>"}},
      // A source alone maps its file to no path: it must still be a file of the backup.
      {{"D:\\data\\sales_arch.ndf"}, true, {}, {"<14312>"}},
      {{"Q:\\elsewhere\\other.mdf=X:\\o.mdf", "SRV\\INST1/Sales/nothing"},
       false,
       {"<14312>Initializing File groups - File 'Q:\\elsewhere\\other.mdf' not found in selected backup.",
        "<14312>Initializing File groups - File 'SRV\\INST1/Sales/nothing' not found in selected backup.",
        "<15780>Initializing File groups has not finished successfully, because some files were not found or some "
        "are misspelled."},
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.redirect.empty() ? "" : r.redirect[0]);
    SetUp();
    select({"SRV\\INST1/Sales"});
    stringlist values;
    for (const char* v : r.redirect) values.push_back(ustring(v));
    options.redirect = values;
    line_capture lines;
    const upath_sql_list out = driver().expand_targets(driver().workorder_message());
    EXPECT_EQ(!out.empty(), r.expanded);
    for (const char* m : r.messages) EXPECT_TRUE(lines.contains(m)) << m;
    for (const char* m : r.absent) EXPECT_FALSE(lines.contains(m)) << m;
    // Without a destination per entry the option keeps its values.
    EXPECT_EQ(options.redirect.join('|').to_std(), values.join('|').to_std());
  }
}

TEST_F(restore_expand, redirected_files_reach_the_targets) {
  select({"SRV\\INST1/Sales"});
  options.redirect = stringlist();
  options.redirect.push_back(ustring("D:\\data\\sales.mdf=X:\\new\\sales.mdf"));
  const upath_sql_list out = driver().expand_targets(driver().workorder_message());
  ASSERT_EQ(out.size(), 4u);
  ASSERT_FALSE(out[0].file_groups.empty());
  EXPECT_EQ(out[0].file_groups[0].files[0].new_location.image(ustring("\\")).to_std(), "X:\\new\\sales.mdf");
}

// A destination per target-list entry: the entry's file goes to its destination folder, and the
// redirect option says so for the restore's sub-work orders.
class restore_destinations : public restore_expand {
 protected:
  // The work order's target list: one file entry per (name, saveas, filename, path).
  void entries(const std::vector<std::vector<const char*>>& rows) {
    xml_messagep list(new xml_message(ustring("targetlist")));
    for (const auto& r : rows) {
      xml_messagep entry(new xml_message(ustring("path")));
      entry->set(ustring("name"), ustring(r[0]));
      entry->set(ustring("saveas"), ustring(r[1]));
      entry->set(ustring("filename"), ustring(r[2]));
      entry->set(ustring("path"), ustring(r[3]));
      list->add_child(entry);
      driver().target_list_.push_back(ustring(r[0]));
    }
    driver().workorder_message()->element()->add_child(list);
    options.restore_destination = 3;
  }
};

TEST_F(restore_destinations, rewrite_the_redirect_option) {
  entries({{"SRV\\INST1/Sales/sales", "X:\\restore", "sales.mdf", "D:\\data"},
           {"SRV\\INST1/Sales/sales_log", "Y:\\logs", "sales_log.ldf", "L:\\logs"},
           {"SRV\\INST1/Sales", "", "", ""}});
  options.redirect.push_back(ustring("D:\\data\\sales_arch.ndf=Z:\\arch.ndf"));
  options.redirect.push_back(ustring("SRV\\INST1/Sales/sales_log"));  // a source alone is not carried on
  options.app_instance = ustring("SRV\\OTHER");
  const upath_sql_list out = driver().expand_targets(driver().workorder_message());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(options.redirect.join('|').to_std(),
            "D:\\data\\sales_arch.ndf=Z:\\arch.ndf|SRV\\INST1/Sales/sales=X:\\restore\\sales.mdf|"
            "SRV\\INST1/Sales/sales_log=Y:\\logs\\sales_log.ldf");
  EXPECT_EQ(options.target.to_std(), "SRV\\OTHER");
  const sql_file& data = out[0].file_groups[0].files[0];
  EXPECT_EQ(data.new_location.image(ustring("\\")).to_std(), "X:\\restore\\sales.mdf");
  EXPECT_EQ(out[0].log_files[0].new_location.image(ustring("\\")).to_std(), "Y:\\logs\\sales_log.ldf");
}

TEST_F(restore_destinations, a_file_name_that_leaves_its_folder_is_refused) {
  entries({{"SRV\\INST1/Sales/sales", "X:\\restore", "..\\..\\Windows\\x.mdf", "D:\\data"}});
  line_capture lines;
  EXPECT_EQ(expand(), "");
  EXPECT_TRUE(lines.contains("cannot be restored to 'X:\\restore'"));
}

// An old-layout backup restores to one place: two destinations, or a destination and an
// alternate database location, are refused before its contents are browsed.
TEST_F(restore_destinations, old_layout_takes_one_location) {
  stored("9", "sqlmeta_v09.xml");
  options.labelnum = ustring("9");
  {
    SCOPED_TRACE("two destinations");
    entries({{"SRV/Sales/sales", "X:\\one", "sales.mdf", "D:\\data"},
             {"SRV/Sales/sales_log", "Y:\\two", "sales_log.ldf", "L:\\logs"}});
    line_capture lines;
    EXPECT_EQ(expand(), "");
    EXPECT_TRUE(lines.contains("<15777>Only one destination path should be specified."));
  }
  {
    SCOPED_TRACE("a destination and dblocation");
    SetUp();
    stored("9", "sqlmeta_v09.xml");
    options.labelnum = ustring("9");
    entries({{"SRV/Sales/sales", "X:\\one", "sales.mdf", "D:\\data"}});
    options.dblocation = ustring("Z:\\db");
    line_capture lines;
    EXPECT_EQ(expand(), "");
    EXPECT_TRUE(lines.contains("<15779>Only one alternate location should be specified - Alternate database location "
                               "set to: 'Z:\\db' and Destination set to 'X:\\one'."));
  }
}

TEST_F(restore_expand, failures_leave_nothing_to_restore) {
  {
    SCOPED_TRACE("a database the backup lacks");
    select({"SRV2/Hr", "SRV2/Missing"});
    line_capture lines;
    EXPECT_EQ(expand(), "");
    EXPECT_TRUE(lines.contains("Could not retrieve SQL metadata for the given database."));
  }
  {
    SCOPED_TRACE("cancelled before the start");
    SetUp();
    select({"SRV2/Hr"});
    RunStage::current().set_exit(EXIT_ABORT, "test cancel", false);
    EXPECT_EQ(expand(), "");
    runstage::reset();
  }
}

}  // namespace restore_test
