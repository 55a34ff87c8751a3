// A database's round trip through the whole data path: the T-SQL command thread runs the BACKUP
// statement on a virtual device set, each device's transfer feeds the standard input of an engine
// run that keeps its stream as a backup in the store, and a RESTORE under a new name reads the
// streams back from the standard output of one engine run per device. The simulator's verify then
// compares the restored files with a snapshot of the original.
//
// The engine runs are the engine stand-in's, driven by the engine pipe controller over the control
// channel as the database task drives them: a sub-work order per stream, progress and wrap-up to
// the supervisor, the exit code and the wrap-up's error code checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "sim/vdi_bridge.h"
#include "sim/verify.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "vdi/server.h"

namespace {

constexpr uint32_t kRoundTripWait = 30000;
const std::string kEngine = QKTAR_PROGRAM;

class vdi_roundtrip : public sql_test::estate_test, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    vdi::testing::reset();
    sim::install_vdi_resolver();
    options.primary = true;  // a full backup of the chain, not a copy-only one

    // The engines' install: a key file, a var folder, and a store with the account they store for.
    engine_setup setup;
    ASSERT_EQ(make_engine_install(dir() / "engine", kEngine, kRoundTripWait, setup), "");
    setup.start_wait_secs = kTestEngineStartWaitSecs;
    site = std::make_unique<engine_site>(setup);
    ASSERT_TRUE(site->ready()) << site->error();
  }
  void TearDown() override {
    site.reset();
    ctl_keys::clear();
    ::unsetenv("QKTAR_STORE");
    runstage::reset();
    estate_test::TearDown();
  }

  // Runs one BACKUP or RESTORE through a set of n devices, one engine run per device; answers the
  // bytes each device moved. A backup keeps in labels the backup each stream became; a restore
  // reads each stream from there.
  std::vector<uint64_t> transfer(int32_t type, const upath_sql& target, const std::string& set_name, int n) {
    sqlvdi set("", set_name, n);
    EXPECT_TRUE(set.is_ready());
    if (!set.is_ready()) return {};
    stringlist devices;
    for (int32_t id = 0; id < n; ++id) devices.push_back(set.device(id)->get_name());
    sqlcommand command(true, "SQLDEMO", "", "", 15);
    EXPECT_TRUE(command.prepare(type, options, target, devices, ""));
    command.start();
    EXPECT_EQ(command.step_issued(kRoundTripWait), 0);

    const bool backup = type == SQLCMD_BACKUP;
    std::vector<uint64_t> moved(static_cast<size_t>(n));
    labels.resize(static_cast<size_t>(n));
    std::vector<std::thread> transfers;
    for (int32_t id = 0; id < n; ++id) {
      transfers.emplace_back([&, id] {
        const size_t i = static_cast<size_t>(id);
        engine_stream engine(*site, set_name, id, engine_stream::stream_name("SQLDEMO", "Sales", "f-1", id), backup,
                             labels[i]);
        ASSERT_TRUE(engine.started()) << id << ": " << engine.error();
        sql_vd& vd = *set.device(id);
        ASSERT_TRUE(vd.open_device(kRoundTripWait)) << id;
        EXPECT_EQ(vd.get_mode(), backup ? sql_vd::MODE_BACKUP : sql_vd::MODE_RESTORE);
        const bool ok = vd.performTransfer(engine.pipe(), kRoundTripWait);
        EXPECT_TRUE(ok) << id;
        EXPECT_EQ(engine.finish(ok), "") << id;
        moved[i] = vd.get_bytes_transferred();
        // What the engine stored or sent is what the device moved, in the backup the stream became.
        EXPECT_EQ(engine.bytes(), moved[i]) << id;
        // A backup records the label its stream was stored under; a restore reads that one back.
        if (backup)
          labels[i] = engine.labelnum();
        else
          EXPECT_EQ(engine.labelnum(), labels[i]) << id;
      });
    }
    for (auto& t : transfers) t.join();
    command.join();
    EXPECT_TRUE(command.connected());
    EXPECT_TRUE(command.succeeded());
    return moved;
  }

  sql_settings options;
  std::unique_ptr<engine_site> site;
  std::vector<uint64_t> labels;  // the backup of each stream
};

// Backed up through the devices into the engine's streams and restored from them under a new
// name, the database is identical to the original, file by file.
TEST_P(vdi_roundtrip, a_database_goes_through_the_engine_and_comes_back_identical) {
  const int n = GetParam();
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  sim::take_snapshot(demo, "Sales", dir() / "snap");

  const std::vector<uint64_t> out = transfer(SQLCMD_BACKUP, sql_test::sales_target("f-1"), "SQLDEMO_Sales_out", n);
  ASSERT_EQ(out.size(), static_cast<size_t>(n));
  for (int id = 0; id < n; ++id) {
    EXPECT_GT(out[static_cast<size_t>(id)], 0u) << id;
    EXPECT_GT(labels[static_cast<size_t>(id)], 0u) << id;
  }

  options.newdbname = "Sales_copy";
  upath_sql target = sql_test::sales_target("f-1");
  target.file_groups[0].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy.mdf");
  target.file_groups[1].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_Archive.ndf");
  target.log_files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_log.ldf");
  EXPECT_EQ(transfer(SQLCMD_RESTORE, target, "SQLDEMO_Sales_in", n), out);

  sim::verify_options check;
  check.against = dir() / "snap";
  check.state = "ONLINE";
  EXPECT_EQ(sim::verify_database(demo, "Sales_copy", check), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(streams, vdi_roundtrip, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_devices"; });

using vdi_roundtrip_refused = vdi_roundtrip;

// An engine that refuses the account ends before it reads the stream: the device's writes fail,
// the statement fails, the stream names the engine's exit code, and the store keeps nothing.
TEST_F(vdi_roundtrip_refused, an_engine_that_refuses_the_account_fails_the_stream_and_stores_nothing) {
  engine_setup setup = site->setup();
  setup.password = "not the password";
  site.reset();
  site = std::make_unique<engine_site>(setup);
  ASSERT_TRUE(site->ready()) << site->error();

  sqlvdi set("", "SQLDEMO_Sales_refused", 1);
  ASSERT_TRUE(set.is_ready());
  stringlist devices;
  devices.push_back(set.device(0)->get_name());
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(command.prepare(SQLCMD_BACKUP, options, sql_test::sales_target("f-1"), devices, ""));
  command.start();
  EXPECT_EQ(command.step_issued(kRoundTripWait), 0);
  {
    engine_stream engine(*site, "SQLDEMO_Sales_refused", 0, "SQLDEMO/Sales/f-1", true);
    ASSERT_TRUE(engine.started()) << engine.error();
    sql_vd& vd = *set.device(0);
    ASSERT_TRUE(vd.open_device(kRoundTripWait));
    // The database is larger than the pipe: the writes meet the engine's end.
    const bool ok = vd.performTransfer(engine.pipe(), kRoundTripWait);
    EXPECT_FALSE(ok);
    const std::string failure = engine.finish(ok);
    EXPECT_NE(failure.find("3006-SQLDEMO_Sales_refused#1 ended with 0x20000001"), std::string::npos) << failure;
  }
  command.join();
  EXPECT_FALSE(command.succeeded());
  size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(setup.store))
    stored += e.path().parent_path().filename() == "backups";
  EXPECT_EQ(stored, 0u);
}

}  // namespace
