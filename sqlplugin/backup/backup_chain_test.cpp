// A database's chain made by four backup work orders in a row (full, log, differential, log), each
// through the backup driver with its scheduler, the database tasks on the simulated server and
// the engine stand-in, and its merge: each level choice finds the previous merge in the store's
// history, numbers its backup after the stored ones, and the simulated server finds the chain in
// its msdb history unbroken.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "sim/chain.h"
#include "sqlplugin/backup/backup_test_support.h"

namespace {

class backup_chain_threads : public backup_test::chain_fixture {};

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
