// A restore end to end: a full and a log backup of the simulated SQLDEMO/Sales through the backup
// driver, more work, then a restore to a point in time after the last log backup under a new name
// through the restore driver's walk (expansion, checks, the tail-log backup of Sales, the restore
// of the full, the log and the tail stopping at that point), and the simulator's verdict that the
// new database is byte for byte Sales as it was at that point.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "platform/native_path.h"
#include "sim/clock.h"
#include "sim/simtime.h"
#include "sim/vdi_bridge.h"
#include "sim/verify.h"
#include "sim/workload.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/task_settings.h"
#include "vdi/server.h"
#include "xml/workorder.h"

namespace {

// The driver of one backup work order, its merge step reachable.
class backup_driver : public backup_test::driver {
 public:
  using backup_test::driver::driver;
  using qksql_workflow_assist::create_snapview;
};

class restore_end_to_end_threads : public sql_test::estate_test {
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
    engine_setup setup;
    ASSERT_EQ(make_engine_install(dir() / "engine", QKTAR_PROGRAM, 60000, setup), "");
    store = setup.store;
    bindir = setup.bindir;
    options.bindir = ustring(setup.bindir.c_str());
    options.vardir = ustring(setup.vardir.c_str());
    options.sysdir = ustring(setup.sysdir.c_str());
    options.account = ustring(setup.account.c_str());
    options.id = ustring(setup.id.c_str());
    options.password = ustring(setup.password.c_str());
    options.server = ustring("backup.example");
    options.hfsport = 2323;
    options.ntorsqlauth = "ntauthentication";
    options.sqltimeoutsecs = 30;
    options.forcefull = false;
    options.skip_or_prom_sdm = "skip_with_error";
    options.primary = true;
    options.max_parallel = 1;
    // The waits are long enough for a loaded machine also when this binary's tests run them 100
    // times faster (QK_TIME_SCALE).
    options.subprocesstimeoutsecs = kTestEngineStartWaitSecs;
    options.callbackporttimeoutsecs = 3000;
    options.aftercanceldelaysecs = 100;
    options.vditransfertimeoutsecs = 6000;
    options.sqlstepissuedsecs = 6000;
    options.history_optimization = true;
    options.search_interval = "week";
    options.status_wrapup_summary_timeout = 6000;
    ASSERT_TRUE(ctl_keys::load(ctl_keys::keyfile_path(options.sysdir)));
    ::setenv("QKTAR_STORE", store.c_str(), 1);
    sup = new backup_test::driver_sup(&sup_options, &table);
    table.set_sup(sup);
    sup->start();
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
    listener->start();
    ASSERT_GT(table.get_listen_port(30000), 0);
    qksql_task_factory::install(&tasks);
    // The plug-in runs on the server's host: it sees the server's C: drive where the simulated
    // server keeps its files.
    native_path::set_drive(ustring("C:"), ustring(estate->drive_folder("SQLDEMO", "C")));
  }
  void TearDown() override {
    native_path::remove_drive(ustring("C:"));
    qksql_task_factory::install(nullptr);
    driver_sup().driver.store(nullptr);
    if (ctl_queuep q = table.get_sup_recvq()) q->terminate(false);
    sup->join();
    ctl_keys::clear();
    ::unsetenv("QKTAR_STORE");
    task_options() = task_settings();
    runstage::reset();
    estate_test::TearDown();
  }

  backup_test::driver_sup& driver_sup() { return *static_cast<backup_test::driver_sup*>(sup.get()); }

  // Waits until the driver holds n wrap-up summaries (the engines' ends reach the supervisor on
  // its own thread).
  static void await_summaries(qksql_assist& driver, int32_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (driver.summaries().count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One backup work order of Sales at the level, to its merge: the key its level choice gave.
  std::string backup(const char* level) {
    options.brtype = level;
    options.export_task_settings(task_options());
    qksql_assistp held(new backup_driver(&table, &options, sup_test::work_order(ctl_mtype::snapup)));
    backup_driver& driver = *static_cast<backup_driver*>(held.get());
    driver_sup().driver.store(&driver);
    target_container list(upath_sql_list{upath_sql(ustring("SQLDEMO/Sales"), 2, ustring("/"), false)}, true, false);
    stringlist refs_after_full, refs;
    qksql_assist::subworkorder_table built;
    EXPECT_TRUE(driver.task_scheduler_process(list, refs_after_full, refs, built));
    std::string key = built.empty() ? std::string() : built[0].second.element2().to_std();
    await_summaries(driver, 1);
    driver.create_snapview(true, refs_after_full, refs);
    EXPECT_GT(driver.snapview_targets_count(), 0u) << level;
    driver_sup().driver.store(nullptr);
    return key;
  }

  // The label number of the newest backup view in the store.
  std::string newest_view() const {
    const std::string command = bindir + "/qkstore --store=" + store + " list";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "";
    std::string newest;
    char line[1024];
    while (fgets(line, sizeof line, out)) {
      char account[256], kind[64];
      unsigned long long labelnum = 0;
      if (sscanf(line, "%255s %llu %63s", account, &labelnum, kind) == 3 && std::string(kind) == "view")
        newest = std::to_string(labelnum);
    }
    ::pclose(out);
    return newest;
  }

  void workload(uint32_t txns) {
    sim::workload_options w;
    w.txns = txns;
    sim::run_workload(estate->resolve_server("SQLDEMO"), "Sales", w);
  }

  std::string store;
  std::string bindir;
  qksql_config_flags options;
  client_config_flags sup_options;
  ctl_table table;
  ctl_supp sup;
  ctl_listenp listener;
  qksql_database_task_factory tasks;
};

TEST_F(restore_end_to_end_threads, a_point_in_time_after_the_last_log_backup_under_a_new_name) {
  line_capture lines;
  ASSERT_EQ(backup("full"), "f-0");
  workload(5);
  ASSERT_EQ(backup("incremental"), "i-1");
  workload(5);
  // The point in time: Sales as it is now, before the work that follows it.
  const sim::instance server = estate->resolve_server("SQLDEMO");
  const sim::snapshot_info at = sim::take_snapshot(server, "Sales", dir() / "at_point");
  workload(5);
  const std::string labelnum = newest_view();
  ASSERT_FALSE(labelnum.empty());

  // The restore work order: Sales from the newest backup, to the point, as Sales_pit, with the
  // tail of Sales's log backed up first.
  options.labelnum = ustring(labelnum.c_str());
  options.logtail = true;
  options.pitormark = "pointintime";
  options.recoverypoint = "atmark";
  options.pitormarkstr = ustring(sim::ticks_text(at.time).substr(0, 19).c_str()).replace_all(" ", "T");
  options.newdbname = "Sales_pit";
  // The account's client ("ACME/sql") is this machine: the restore stays on this client.
  options.hostname = "sql";
  // As the program's start does once the flags are read; the helper libraries of the simulated
  // server lie in a folder of their own here, not beside the engine.
  options.export_sql_settings(sql_options());
  sql_options().bindir = QKSQLSMO_DIR;
  ctl_messagep order = sup_test::work_order(ctl_mtype::restore);
  {
    workorder lists(order->element());
    lists.add_elem(ustring("SQLDEMO/Sales"));
    lists.add_agent_directive(ustring("labelnum"), options.labelnum, 0, ustring());
    lists.merge_into_message(order->element());
  }
  qksql_assistp held(new qksql_restore_assist(&table, &options, order));
  driver_sup().driver.store(held.get());
  held->start();
  held->join();
  driver_sup().driver.store(nullptr);
  EXPECT_EQ(held->skip_db_error_count(), 0);
  EXPECT_EQ(held->cancelled_or_aborted_targets_count(), 0u);

  sim::verify_options check;
  check.against = dir() / "at_point";
  check.state = "ONLINE";
  const std::vector<std::string> problems = sim::verify_database(server, "Sales_pit", check);
  std::string text;
  for (const std::string& p : problems) text += p + "\n";
  EXPECT_TRUE(problems.empty()) << text;
}

}  // namespace
