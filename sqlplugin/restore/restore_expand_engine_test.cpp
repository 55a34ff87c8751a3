// The restore's target expansion against backups in the engine stand-in's store, through the
// engine runs the program makes: a label looked up to its label number, the stored metadata
// document loaded, and a backup of the old layout browsed through the browse engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/runstage.h"
#include "sqlplugin/backup/workflow_test_support.h"
#include "sqlplugin/restore/restore_test_support.h"

namespace restore_test {

// A user database of four backups and master, made by an older plug-in: its metadata document
// (version 0.9) keeps the files as flat lists.
const char kOldLayoutSeed[] = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-15 21:00:00">
    <stream fullname="SQLSIM/sales/f-0" size="64" fill="1"/>
    <stream fullname="SQLSIM/sales/i-1" size="64" fill="2"/>
    <stream fullname="SQLSIM/sales/d-2" size="64" fill="3"/>
    <stream fullname="SQLSIM/sales/i-3" size="64" fill="4"/>
    <stream fullname="SQLSIM/master/f-0" size="64" fill="5"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="old-layout" ctime="2026-11-15 21:00:00">
    <file ref="p1" fullname="SQLSIM/sales/f-0"/>
    <file ref="p1" fullname="SQLSIM/sales/i-1"/>
    <file ref="p1" fullname="SQLSIM/sales/d-2"/>
    <file ref="p1" fullname="SQLSIM/sales/i-3"/>
    <file ref="p1" fullname="SQLSIM/master/f-0"/>
    <comment name="sqlmeta.xml" file="old_sqlmeta.xml"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-14 10:00:00">
    <stream fullname="SRV&amp;#x5c;INST1/Sales/f-0" size="64" fill="6"/>
  </backup>
  <backup ref="v2" account="ACME/sql" kind="view" label="weekly" ctime="2026-12-14 10:00:00">
    <file ref="p2" fullname="SRV&amp;#x5c;INST1/Sales/f-0"/>
    <comment name="sqlmeta.xml" file="new_sqlmeta.xml"/>
  </backup>
</seed>)";

const char kOldLayoutDocument[] = R"(<?xml version="1.0"?>
<sqlmetadata version="0.9">
  <instance name="SQLSIM">
    <database name="sales" is_system="false" data_logname="sales" data_physname="D:\data\sales.mdf" log_logname="sales_log" log_physname="L:\logs\sales_log.ldf"/>
    <database name="master" is_system="true" data_logname="master" data_physname="C:\sql\master.mdf" log_logname="mastlog" log_physname="C:\sql\mastlog.ldf"/>
  </instance>
</sqlmetadata>
)";

class restore_expand_engine_threads : public workflow_test::engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    scratch.write("old_sqlmeta.xml", kOldLayoutDocument);
    scratch.write("new_sqlmeta.xml", read_test_file(testdata("sqlmeta_v11.xml").string()));
    ASSERT_EQ(seed(kOldLayoutSeed), "");
    options.Optimize_differential_restore = false;
    // A listing the engine answers late on a loaded machine is still an answer (an empty one
    // would leave nothing to restore), and an engine that ends late after the cancel still ended
    // cleanly (one ended by force fails the browse): 60 and 30 s at the tests' time scale (10).
    options.snapupbrowsetimeoutsecs = 600;
    options.aftercanceldelaysecs = 300;
  }
  void TearDown() override {
    engine_fixture::TearDown();
    runstage::reset();
  }
  // A restore driver for the backup labelled label (the work order's flag, and the option it set).
  void restore_of(const char* label) {
    options.label = ustring(label);
    options.labelnum = ustring();
    const ctl_messagep order = work_order(ctl_message::type::restore, "");
    order->element()->find_child(ustring("directives"))->add_child(workflow_test::flag_element("label", label));
    driver_ = std::make_unique<restore_driver>(site->table(), &options, order);
  }
  // The expansion of a restore of the backup labelled label, the targets selected.
  std::string expand(const char* label, std::initializer_list<const char*> targets = {}) {
    restore_of(label);
    for (const char* t : targets) driver_->target_list_.push_back(ustring(t));
    return texts(driver_->expand_targets(driver_->workorder_message()));
  }
  std::unique_ptr<restore_driver> driver_;
};

TEST_F(restore_expand_engine_threads, label_to_its_label_number) {
  EXPECT_EQ(expand("weekly", {"SRV\\INST1/Sales"}),
            "SRV\\INST1/Sales/f-0+norecovery,SRV\\INST1/Sales/i-1+norecovery,SRV\\INST1/Sales/d-2+norecovery,"
            "SRV\\INST1/Sales/i-3+latest")
      << ::testing::PrintToString(lines.lines());
  const std::string labelnum = options.labelnum.to_std();
  EXPECT_NE(labelnum, "");
  EXPECT_TRUE(lines.contains("<16262>Setting up labelnum: (" + labelnum + ") for given label: (weekly)"));

  EXPECT_EQ(expand("no-such-label", {"SRV\\INST1/Sales"}), "");
  EXPECT_TRUE(lines.contains("<16261>Unable to browse snapup"));
}

// A backup of this plug-in whose stored document the engine does not give (it fails, or its answer
// is no document) is not expanded as an older plug-in's from its browse, which would shrink the
// chain to its full backup: nothing is restored.
TEST_F(restore_expand_engine_threads, a_document_the_engine_does_not_give_restores_nothing) {
  for (const char* fault : {"P1 exit:5 always", "P1 bad-xml always"}) {
    SCOPED_TRACE(fault);
    faults(fault);
    lines.clear();
    EXPECT_EQ(expand("weekly", {"SRV\\INST1/Sales"}), "");
    EXPECT_TRUE(lines.contains("<11978>Unable to load metadata from snapup."));
    // No listing of the backup was asked for.
    for (const std::string& line : lines.lines()) EXPECT_FALSE(line.ends_with("::browse_snapup")) << line;
  }
}

TEST_F(restore_expand_engine_threads, old_layout_from_the_browse_tree) {
  // Without targets: every user database the backup holds, its backups after their dependencies.
  EXPECT_EQ(expand("old-layout"),
            "SQLSIM/sales/f-0+norecovery,SQLSIM/sales/i-1+norecovery,SQLSIM/sales/d-2+norecovery,SQLSIM/sales/i-3");
  EXPECT_EQ(texts(driver_->log_tail_targets().get_list()), "SQLSIM/sales+latest");

  // System databases with restoresystem, master first and alone; a backup named by its key takes
  // the backups before it.
  options.restoresystem = true;
  EXPECT_EQ(expand("old-layout", {"SQLSIM/master", "SQLSIM/sales/d-2"}),
            "SQLSIM/master/f-0+system+single,SQLSIM/sales/f-0+norecovery,SQLSIM/sales/i-1+norecovery,"
            "SQLSIM/sales/d-2");
}

TEST_F(restore_expand_engine_threads, old_layout_files_and_a_failed_browse) {
  options.Optimize_differential_restore = true;
  options.recoveryoperation = ustring("norecovery");
  restore_of("old-layout");
  const upath_sql_list targets = driver_->expand_targets(driver_->workorder_message());
  EXPECT_EQ(texts(targets), "SQLSIM/sales/f-0+norecovery,SQLSIM/sales/d-2+norecovery,SQLSIM/sales/i-3+norecovery");
  ASSERT_EQ(targets.size(), 3u);
  ASSERT_EQ(targets[2].file_groups.size(), 1u);
  EXPECT_EQ(targets[2].file_groups[0].files[0].physical_path.image(ustring("\\")).to_std(), "D:\\data\\sales.mdf");
  ASSERT_EQ(targets[2].log_files.size(), 1u);

  // A browse engine that does not end cleanly leaves nothing to restore. It answers nothing: the
  // listing's wait is short (1 s scaled).
  faults("H reject-ticket always");
  options.snapupbrowsetimeoutsecs = 10;
  EXPECT_EQ(expand("old-layout"), "");
  EXPECT_TRUE(lines.contains("<7430>Unable to browse the content of the snapup"));
}

}  // namespace restore_test
