// A database's chain made by four backup work orders in a row (full, log, differential, log), each
// through the backup driver with its scheduler, the database tasks on the simulated server and
// the engine stand-in, and its merge: each level choice finds the previous merge in the store's
// history, numbers its backup after the stored ones, and the simulated server finds the chain in
// its msdb history unbroken.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "sim/chain.h"
#include "sim/vdi_bridge.h"
#include "sim/workload.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/task_settings.h"
#include "vdi/server.h"

namespace {

// The driver of one backup work order, its merge step reachable.
class chain_driver : public backup_test::driver {
 public:
  using backup_test::driver::driver;
  using qksql_workflow_assist::create_snapview;
};

class backup_chain_threads : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    runstage::reset();
    ::setenv("TZ", "UTC", 1);
    tzset();
    make("default");
    vdi::testing::reset();
    sim::install_vdi_resolver();
    sql_options().primary = true;
    ASSERT_EQ(site.open(dir() / "engine", options), "");
    options.ntorsqlauth = "ntauthentication";
    options.sqltimeoutsecs = 30;
    options.forcefull = false;  // a chain that cannot be continued fails the test instead of a full
    options.skip_or_prom_sdm = "skip_with_error";
    options.primary = true;
    options.max_parallel = 1;
    options.vditransfertimeoutsecs = 60;
    options.sqlstepissuedsecs = 60;
    options.history_optimization = true;
    options.search_interval = "week";
    qksql_task_factory::install(&tasks);
  }
  void TearDown() override {
    qksql_task_factory::install(nullptr);
    task_options() = task_settings();
    runstage::reset();
    estate_test::TearDown();
  }

  // One backup work order of Sales at the level, to its merge: the key its level choice gave. The
  // merged backup holds the new partial and the stored ones it builds on (entries).
  std::string backup(const char* level, uint64_t entries) {
    options.brtype = level;
    options.export_task_settings(task_options());
    qksql_assistp held(new chain_driver(&site.table, &options, sup_test::work_order(ctl_mtype::snapup)));
    chain_driver& driver = *static_cast<chain_driver*>(held.get());
    site.forwarder().driver.store(&driver);
    target_container list(upath_sql_list{upath_sql(ustring("SQLDEMO/Sales"), 2, ustring("/"), false)}, true, false);
    stringlist refs_after_full, refs;
    qksql_assist::subworkorder_table built;
    EXPECT_TRUE(driver.task_scheduler_process(list, refs_after_full, refs, built));
    EXPECT_EQ(built.size(), 1u);
    std::string key = built.empty() ? std::string() : built[0].second.element2().to_std();
    // The merge reads the wrap-ups the supervisor stores as the engines end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (driver.summaries().count() < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver.create_snapview(true, refs_after_full, refs);
    EXPECT_EQ(driver.snapview_targets_count(), entries) << level;
    EXPECT_EQ(driver.skip_db_error_count(), 0) << level;
    EXPECT_EQ(driver.cancelled_or_aborted_targets_count(), 0u) << level;
    site.forwarder().driver.store(nullptr);
    return key;
  }
  void workload() {
    sim::workload_options w;
    w.txns = 5;
    sim::run_workload(estate->resolve_server("SQLDEMO"), "Sales", w);
  }

  qksql_config_flags options;
  backup_test::engine_driver_site site;
  qksql_database_task_factory tasks;
};

TEST_F(backup_chain_threads, full_log_differential_log_make_one_unbroken_chain) {
  line_capture log;
  EXPECT_EQ(backup("full", 1), "f-0");
  workload();
  EXPECT_EQ(backup("incremental", 2), "i-1");
  workload();
  EXPECT_EQ(backup("differential", 3), "d-2");
  workload();
  EXPECT_EQ(backup("incremental", 4), "i-3");
  EXPECT_FALSE(log.contains("<7420>"));
  EXPECT_FALSE(log.contains("<40418>"));

  const sim::chain_report chain = sim::check_chain(estate->resolve_server("SQLDEMO"), "Sales");
  EXPECT_TRUE(chain.breaks.empty()) << chain.breaks.front();
  std::string lines;
  for (const std::string& line : chain.lines) lines += line + "\n";
  ASSERT_EQ(chain.lines.size(), 4u) << lines;
  // The full, the log, the differential and the log, in that order.
  const char* kinds[] = {" D ", " L ", " I ", " L "};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(chain.lines[i].find(kinds[i]), std::string::npos) << lines;
}

}  // namespace
