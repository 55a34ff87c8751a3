// The restore's work per database: the targets of an old-layout backup from its browse tree, the
// backups each target needs first, and the one log_tail_targets entry of each database, with
// the old-layout (v0.9) and new-layout (v1.1) fixture documents of testdata/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/restore/restore_test_support.h"

namespace restore_test {

class restore_depends : public restore_fixture {
 protected:
  std::vector<xml_messagep> browse_tree() { return fixture("browse_v09.xml")->children; }
  std::string depends(const char* text, bool expect_ok = true) {
    upath_sql_list out = {target("stale/entry/f-0")};
    EXPECT_EQ(driver().get_restore_depends(target(text), instances, out), expect_ok) << text;
    return texts(out);
  }
  std::vector<xml_messagep> instances;
};

TEST_F(restore_depends, browse_tree_targets) {
  load("sqlmeta_v09.xml");
  ASSERT_TRUE(driver().old_layout());
  struct row {
    const char* path;
    bool restoresystem;
    bool validate;
    const char* expected;
  } rows[] = {
      {"", false, false,
       "SRV/Sales/f-0,SRV/Sales/i-1.s0,SRV/Sales/d-2,SRV/Sales/i-3,SRV/Sales/i-4,SRV/Stock/f-0,SRV/Legacy,"
       "SRV2/Sales/f-0"},
      // master by the document's is_system, msdb by the listing's mark, Stock's i-1 by its own.
      {"", true, false,
       "SRV/Sales/f-0,SRV/Sales/i-1.s0,SRV/Sales/d-2,SRV/Sales/i-3,SRV/Sales/i-4,SRV/Stock/f-0,SRV/Stock/i-1+system,"
       "SRV/master/f-0+system,SRV/msdb/f-0+system,SRV/Legacy,SRV2/Sales/f-0"},
      {"srv2", false, false, "SRV2/Sales/f-0"},
      {"SRV/stock", false, false, "SRV/Stock/f-0"},
      {"SRV/Legacy", false, false, "SRV/Legacy"},
      {"SRV/none", true, false, ""},
      {"", true, true, ""},  // a validation adds nothing
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    options.validate = r.validate;
    upath_sql_list out;
    driver().add_targets(browse_tree(), upath_sql(ustring(r.path)), r.restoresystem, out);
    EXPECT_EQ(texts(out), r.expected);
  }
}

TEST_F(restore_depends, browse_tree_names_stay_one_element) {
  load("sqlmeta_v09.xml");
  const xml_messagep tree(new xml_message(
      ustring("<l><dir name=\"SRV\"><dir name=\"a/b\"><file name=\"f-0\"/></dir></dir></l>"), false, false));
  upath_sql_list out;
  driver().add_targets(tree->children, upath_sql(), false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].element1().to_std(), "a/b");
  EXPECT_EQ(out[0].element2().to_std(), "f-0");
}

TEST_F(restore_depends, old_layout_chain) {
  load("sqlmeta_v09.xml");
  instances = browse_tree();
  // Every earlier backup, in entry order, keys without their suffix; the master target's
  // dependencies take the document's system mark.
  EXPECT_EQ(depends("SRV/Sales/i-3"), "SRV/Sales/f-0,SRV/Sales/i-1,SRV/Sales/d-2");
  EXPECT_EQ(depends("srv/sales/F-0"), "");
  EXPECT_EQ(depends("SRV/Stock/i-1"), "SRV/Stock/f-0");
  EXPECT_EQ(depends("SRV/master/i-1"), "SRV/master/f-0+system");
  // Five backups: i-3 is not the latest; one entry per database, marked latest by its last backup.
  EXPECT_EQ(texts(driver().log_tail_targets().get_list()), "SRV/Sales,SRV/Stock+latest,SRV/master");
  EXPECT_EQ(depends("SRV/Sales/i-4"), "SRV/Sales/f-0,SRV/Sales/i-1,SRV/Sales/d-2,SRV/Sales/i-3");
  EXPECT_EQ(texts(driver().log_tail_targets().get_list()), "SRV/Sales+latest,SRV/Stock+latest,SRV/master");
  // A database the instance does not hold: no dependencies, nothing recorded.
  EXPECT_EQ(depends("SRV/Nowhere/i-1"), "");
  EXPECT_EQ(driver().log_tail_targets().size(), 3);
}

TEST_F(restore_depends, missing_instance_is_an_error) {
  for (const char* document : {"sqlmeta_v09.xml", "sqlmeta_v11.xml"}) {
    SCOPED_TRACE(document);
    load(document);
    instances = browse_tree();
    line_capture lines;
    EXPECT_EQ(depends("ELSEWHERE/Sales/i-1", false), "");
    EXPECT_TRUE(lines.contains("<7432>Instance ELSEWHERE not found in snapup.")) << testing::PrintToString(lines.lines());
    EXPECT_EQ(driver().log_tail_targets().size(), 0);
  }
}

TEST_F(restore_depends, new_layout_records_the_database_only) {
  load("sqlmeta_v11.xml");
  ASSERT_FALSE(driver().old_layout());
  instances = {driver().metadata_.root()};
  upath_sql latest = target("SRV\\INST1/Sales/i-3");
  latest.set_servername(ustring("AGLISTENER"));
  latest.file_restore = true;
  latest.workflow_flag_6 = true;
  latest.file_groups.emplace_back(ustring("ARCHIVE"));
  upath_sql_list out = {target("stale/entry/f-0")};
  ASSERT_TRUE(driver().get_restore_depends(target("SRV\\INST1/Sales/f-0"), instances, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(driver().get_restore_depends(latest, instances, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(depends("SRV\\INST1/Sales/d-2"), "");
  // The first target made the entry (its marks, the server name); the latest gave it its files.
  const upath_sql_list recorded = driver().log_tail_targets().get_list();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(texts(recorded), "SRV\\INST1/Sales+latest");
  EXPECT_EQ(recorded[0].servername().to_std(), "SRV\\INST1");
  ASSERT_EQ(recorded[0].file_groups.size(), 1u);
  EXPECT_EQ(recorded[0].file_groups[0].name.to_std(), "ARCHIVE");

  // A database the document lacks.
  line_capture lines;
  EXPECT_EQ(depends("SRV2/Sales/f-0", false), "");
  EXPECT_TRUE(lines.contains("<7432>Instance SRV2 not found in snapup."));
}

TEST_F(restore_depends, log_tail_entry_takes_the_first_targets_marks) {
  load("sqlmeta_v11.xml");
  upath_sql first = target("SRV2/Hr/f-0");
  first.set_servername(ustring("AGLISTENER"));
  first.file_restore = true;
  upath_sql_list out;
  ASSERT_TRUE(driver().get_restore_depends(first, instances, out));
  ASSERT_TRUE(driver().get_restore_depends(target("SRV2/Hr/d-1"), instances, out));
  const upath_sql_list recorded = driver().log_tail_targets().get_list();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(texts(recorded), "SRV2/Hr+latest+files");
  EXPECT_EQ(recorded[0].servername().to_std(), "AGLISTENER");
}

}  // namespace restore_test
