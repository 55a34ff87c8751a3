// A database's round trip through the whole data path: the T-SQL command thread runs the BACKUP
// statement on a virtual device set, each device's transfer feeds the standard input of a child
// process that keeps its stream in a store folder, and a RESTORE under a new name reads the
// streams back from the standard output of one child per device. The simulator's verify then
// compares the restored files with a snapshot of the original.
//
// The child stands in for the engine's stream runs: a plain program with the device's pipe as its
// standard input (backup) or output (restore) and a store file on its other stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "sim/vdi_bridge.h"
#include "sim/verify.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "vdi/server.h"

namespace {

constexpr uint32_t kRoundTripWait = 30000;

class vdi_roundtrip : public sql_test::estate_test, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    vdi::testing::reset();
    sim::install_vdi_resolver();
    options.primary = true;  // a full backup of the chain, not a copy-only one
  }
  void TearDown() override {
    runstage::reset();
    estate_test::TearDown();
  }

  std::string stream_file(int device) const { return dir() / ("store/stream_" + std::to_string(device) + ".dat"); }

  // Runs one BACKUP or RESTORE through a set of n devices, one engine stream per device; answers
  // the bytes each device moved.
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
    std::vector<std::thread> transfers;
    for (int32_t id = 0; id < n; ++id) {
      transfers.emplace_back([&, id] {
        engine_stream engine(stream_file(id), backup, kRoundTripWait);
        ASSERT_TRUE(engine.started()) << id;
        sql_vd& vd = *set.device(id);
        ASSERT_TRUE(vd.open_device(kRoundTripWait)) << id;
        EXPECT_EQ(vd.get_mode(), backup ? sql_vd::MODE_BACKUP : sql_vd::MODE_RESTORE);
        EXPECT_TRUE(vd.performTransfer(engine.pipe(), kRoundTripWait)) << id;
        EXPECT_EQ(engine.finish(), EXIT_OK) << id;
        moved[static_cast<size_t>(id)] = vd.get_bytes_transferred();
      });
    }
    for (auto& t : transfers) t.join();
    command.join();
    EXPECT_TRUE(command.connected());
    EXPECT_TRUE(command.succeeded());
    return moved;
  }

  sql_settings options;
};

// Backed up through the devices into the engine's streams and restored from them under a new
// name, the database is identical to the original, file by file.
TEST_P(vdi_roundtrip, a_database_goes_through_the_engine_and_comes_back_identical) {
  const int n = GetParam();
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  sim::take_snapshot(demo, "Sales", dir() / "snap");
  std::filesystem::create_directories(dir() / "store");

  const std::vector<uint64_t> out = transfer(SQLCMD_BACKUP, sql_test::sales_target("f-1"), "SQLDEMO_Sales_out", n);
  ASSERT_EQ(out.size(), static_cast<size_t>(n));
  for (int id = 0; id < n; ++id) {
    EXPECT_GT(out[static_cast<size_t>(id)], 0u) << id;
    EXPECT_EQ(std::filesystem::file_size(stream_file(id)), out[static_cast<size_t>(id)]) << id;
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

}  // namespace
