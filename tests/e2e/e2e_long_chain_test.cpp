// A backup chain as long as users keep between two full backups, end to end: one full backup of
// SQLDEMO/Sales, then ten rounds of a differential and three log backups (ten differentials, thirty
// log backups). Before each backup the simulator copies the database aside at a point between two
// batches of transactions, so that every backup holds a point in time of its own. Every backup is
// stored as the first one was (a visible backup, exit 0), and the database restores to each point
// under a new name, identical to its copy (`qksql-sim verify --stop-at`): a point inside each log
// backup, and a point inside each differential's span, which the log backup after it covers (a
// differential holds no log). The chain is made once; each row restores the four points of one
// round at once.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_root.h"

namespace {
// Named apart from the other e2e rows' helpers, which may share its unity batch.
namespace long_chain {

using e2e::root;

constexpr int kRounds = 10;
constexpr int kLogsPerRound = 3;

// A point in time of the chain: the copy of Sales taken there, its time as the simulator gave it
// ("yyyy-mm-dd hh:mm:ss"), and the backup a restore to it names.
struct point {
  std::string name, copy, stop_at, label;
};

struct chain {
  root r;
  std::string error;
  std::vector<std::vector<point>> rounds;  // each: the differential's point, then the log backups'
  size_t backups = 0;                      // visible backups made

  chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    if (backup("full").empty()) return;
    for (int round = 1; round <= kRounds && error.empty(); ++round) {
      std::vector<point> points;
      points.push_back(take_point("d" + std::to_string(round)));
      if (backup("differential").empty()) return;
      for (int i = 1; i <= kLogsPerRound && error.empty(); ++i) {
        points.push_back(take_point("l" + std::to_string((round - 1) * kLogsPerRound + i)));
        points.back().label = backup("incremental");
      }
      // The differential's point lies in the span of the log backup that follows it.
      points[0].label = points[1].label;
      rounds.push_back(points);
    }
  }

  // Transactions, the copy of Sales at the point, then more transactions: the point lies strictly
  // inside the next backup's span.
  point take_point(const std::string& name) {
    point p{name, r.path("copy_" + name), "", ""};
    if (!work(2)) return p;
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", p.copy});
    static const std::regex time_line("(^|\n)time\t(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)");
    std::smatch m;
    if (snap.exit_byte != 0 || !std::regex_search(snap.out, m, time_line)) {
      error = "snapshot " + name + ": " + snap.out + snap.err;
      return p;
    }
    p.stop_at = m[2];
    work(1);
    return p;
  }

  bool work(int txns) {
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
    if (load.exit_byte != 0) error = "workload: " + load.out + load.err;
    return load.exit_byte == 0;
  }

  // A backup of Sales at the level, strictly checked: exit 0, a final summary that says so and
  // names the backup, and qksql's own exit 0. Its label.
  std::string backup(const char* level) {
    if (!error.empty()) return std::string();
    const e2e::finished made = e2e::backup_of(r, "SQLDEMO/Sales", level, error);
    if (error.empty() && (made.agent.out.find("qksql exited 0 ") == std::string::npos ||
                          made.agent.out.find("final summary errorcode=0 exitcode=20 ") == std::string::npos))
      error = std::string(level) + " backup: " + e2e::said(made);
    if (!error.empty()) {
      error = "backup " + std::to_string(backups + 1) + ", " + error;
      return std::string();
    }
    ++backups;
    return made.label;
  }
};

class e2e_long_chain : public e2e::chain_suite<chain, ::testing::TestWithParam<int>> {};

TEST_P(e2e_long_chain, each_point_of_a_round_restores) {
  ASSERT_TRUE(chain_ && chain_->error.empty()) << (chain_ ? chain_->error : "");
  root& r = chain_->r;
  // Every backup of the chain is a visible backup of its own.
  EXPECT_EQ(e2e::visible_backups(r.store_list()), chain_->backups);
  ASSERT_EQ(chain_->backups, static_cast<size_t>(1 + kRounds * (1 + kLogsPerRound)));

  const std::vector<point>& points = chain_->rounds[static_cast<size_t>(GetParam())];
  std::vector<std::vector<std::string>> restores;
  // With the options' defaults: a point before the differential of its backup's chain is reached
  // through the log backups that differential makes superfluous for later points, and the
  // restore keeps them.
  for (const point& p : points) {
    std::string at = p.stop_at;
    at[10] = 'T';
    restores.push_back({"--op=restore", "--labelnum=" + p.label, "--target=SQLDEMO/Sales", "--flag",
                        "newdbname=Sales_" + p.name, "--flag", "pitormark=pointintime", "--flag",
                        "pitormarkstr=" + at});
  }
  const std::vector<e2e::finished> done = e2e::at_once(r, "restore_round" + std::to_string(GetParam() + 1), restores);
  for (size_t i = 0; i < points.size(); ++i) {
    const point& p = points[i];
    SCOPED_TRACE("point " + p.name + " at " + p.stop_at + " from backup " + p.label);
    EXPECT_EQ(done[i].agent.exit_byte, 0) << e2e::said(done[i]);
    EXPECT_NE(done[i].agent.out.find("qksql exited 0 "), std::string::npos) << e2e::said(done[i]);
    EXPECT_NE(done[i].agent.out.find("final summary "), std::string::npos) << e2e::said(done[i]);
    e2e::summary_says_the_exit(done[i].agent.out, 0, e2e::said(done[i]));
    const child_result v = r.sim({"verify", "--db", "SQLDEMO/Sales_" + p.name, "--against", p.copy, "--state", "ONLINE",
                                  "--stop-at", p.stop_at});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
  }
  // Restores add no backup.
  EXPECT_EQ(e2e::visible_backups(r.store_list()), chain_->backups);
  e2e::check_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(rounds, e2e_long_chain, ::testing::Range(0, kRounds),
                         [](const ::testing::TestParamInfo<int>& i) { return "round_" + std::to_string(i.param + 1); });

}  // namespace long_chain
}  // namespace
