// The workorder_finished record as the managed-child spawner writes it into a work order's log,
// through the seam the report layer installs at start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/workorder_report.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "ctl/ctl_reports.h"
#include "ctl/ctl_spawn.h"
#include "ctl/ctl_worklog_test_support.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace workorder_report_spawn_tests {

// The golden line with the state's times put in for {start} and {finish}.
std::string with_times(std::string golden, const ctl_statep& state) {
  const auto put = [&golden](const std::string& mark, datetime when) {
    golden.replace(golden.find(mark), mark.size(), when.to_ustring(true).to_std());
  };
  put("{start}", state->get_start_time());
  put("{finish}", state->get_finish_time());
  return golden;
}

class workorder_report_spawn : public ::testing::Test {
 protected:
  void SetUp() override { install_ctl_reports(); }
  void TearDown() override { ctl_reports::install(nullptr); }

  // Runs the program to its end for the work order W1#2 of the plug-in 3060 "mssql"; answers the
  // work order's log.
  std::vector<std::pair<int, std::string>> run(const upath& program, const char* script) {
    arglist args;
    args.exename("sh");
    args.add_text("-c");
    args.add_value(ustring(script), true);
    auto log = std::make_shared<recorded_log>();
    state->set_workorder_log(log);
    ctl_spawnp spawn(new ctl_spawn(program, args, upath(), state, nullptr, 0));
    spawn->start();
    int32_t code = -1;
    EXPECT_TRUE(spawn->wait_finished(10000, code));
    return log->lines;
  }

  ctl_statep state{
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype("W1", 2), "qktar", ctl_queuep(), ctl_queuep())};
};

TEST_F(workorder_report_spawn, a_child_that_ends_cancelled) {
  // A cancelled engine's exit byte, 13, is the run status 0x2000000d.
  const auto lines = run(upath("/bin/sh", 1), "exit 13");
  ASSERT_EQ(lines.size(), 4u);  // the command line, the warning of the exit status, the record
  EXPECT_EQ(lines[3].first, output::INFO);
  EXPECT_EQ(lines[3].second,
            with_times("<workorder_finished pid=\"mssql\" startUTC=\"{start}\" msgver=\"1\" pidnum=\"3060\" "
                       "finishUTC=\"{finish}\" errorcode=\"536870925\" wid=\"W1#2\" "
                       "errormessage=\"code 536870925: externally cancelled\" errorrealm=\"Plugin 3060-mssql\" />\n",
                       state));
}

TEST_F(workorder_report_spawn, a_program_that_cannot_start) {
  const auto lines = run(upath("/nonexistent/qktar", 1), "true");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].first, output::INFO);
  EXPECT_EQ(lines[2].second,
            with_times("<workorder_finished pid=\"mssql\" startUTC=\"{start}\" msgver=\"1\" pidnum=\"3060\" "
                       "finishUTC=\"{finish}\" errorcode=\"" +
                           std::to_string(ENOENT) +
                           "\" wid=\"W1#2\" errormessage=\"Unable to execute plugin\" errorrealm=\"Tool qkagent\" />\n",
                       state));
}

}  // namespace workorder_report_spawn_tests
