// A restore end to end: a full and a log backup of the simulated SQLDEMO/Sales through the backup
// driver, more work, then a restore to a point in time after the last log backup under a new name
// through the restore driver's walk (expansion, checks, the tail-log backup of Sales, the restore
// of the full, the log and the tail stopping at that point), and the simulator's verdict that the
// new database is byte for byte Sales as it was at that point.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "capture.h"
#include "platform/native_path.h"
#include "sim/simtime.h"
#include "sim/verify.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "xml/workorder.h"

namespace {

class restore_end_to_end_threads : public backup_test::chain_fixture {
 protected:
  void SetUp() override {
    chain_fixture::SetUp();
    if (HasFatalFailure()) return;
    options.status_wrapup_summary_timeout = 6000;
    // The plug-in runs on the server's host: it sees the server's C: drive where the simulated
    // server keeps its files.
    native_path::set_drive(ustring("C:"), ustring(estate->drive_folder("SQLDEMO", "C")));
  }
  void TearDown() override {
    native_path::remove_drive(ustring("C:"));
    chain_fixture::TearDown();
  }

  // The label number of the newest backup view in the store.
  std::string newest_view() const {
    const std::string command = site.setup.bindir + "/qkstore --store=" + site.setup.store + " list";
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
};

TEST_F(restore_end_to_end_threads, a_point_in_time_after_the_last_log_backup_under_a_new_name) {
  line_capture lines;
  ASSERT_EQ(backup("full", 1), "f-0");
  workload();
  ASSERT_EQ(backup("incremental", 2), "i-1");
  workload();
  // The point in time: Sales as it is now, before the work that follows it.
  const sim::instance server = estate->resolve_server("SQLDEMO");
  const sim::snapshot_info at = sim::take_snapshot(server, "Sales", dir() / "at_point");
  workload();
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
  qksql_assistp held(new qksql_restore_assist(&site.table, &options, order));
  site.forwarder().driver.store(held.get());
  held->start();
  held->join();
  site.forwarder().driver.store(nullptr);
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
