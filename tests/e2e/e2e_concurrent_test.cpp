// Work orders at once on one install, as one client's agent runs them for several databases: each
// qksql process shares the install's bin, etc and var folders, the store and the SQL Server with
// the others. What each backup stores is its own (its metadata document and view files), so every
// backup reported as successful restores, identical to the database it was made of; a merge that
// cannot read its comment files fails its run instead of storing a backup without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "e2e_root.h"

namespace {
// Named apart from the other e2e rows' helpers, which may share its unity batch.
namespace concurrent {

using e2e::root;
namespace fs = std::filesystem;

using e2e::at_once;
using e2e::finished;
using e2e::said;

// What the merges left in the var folder: their folders and any comment file.
std::vector<std::string> comment_files_left(const root& r) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.path("install/var"))) {
    const std::string name = e.path().filename().string();
    if ((e.is_directory() && name != "flags") || name.ends_with(".xml") || name.ends_with(".tmp"))
      left.push_back(e.path().string());
  }
  return left;
}

// Three rounds of three backups at once (three databases, then one database full and log at
// once), then every backup restored under a new name, three at once, and compared with its
// database as it was backed up.
TEST(e2e_concurrent, backups_at_once_each_restore_as_their_own_database) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  struct stored {
    std::string label, database, snapshot;
  };
  std::vector<stored> backups;
  // Sales changes before each round, so that each round's backups of it hold data of their own;
  // the other two do not change.
  for (const char* database : {"HumanResources", "Inventory"}) {
    const child_result snap = r.sim({"snapshot", "--db", std::string("SQLDEMO/") + database, "--out",
                                             r.path(std::string("snapshot_") + database)});
    ASSERT_EQ(snap.exit_byte, 0) << snap.out << snap.err;
  }
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string sales = r.path("snapshot_Sales_" + std::to_string(round));
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"});
    ASSERT_EQ(load.exit_byte, 0) << load.out << load.err;
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", sales});
    ASSERT_EQ(snap.exit_byte, 0) << snap.out << snap.err;

    const auto backup = [](const char* database, const char* level) {
      return std::vector<std::string>{"--op=backup", std::string("--target=SQLDEMO/") + database,
                                      std::string("--brtype=") + level};
    };
    const std::vector<stored> runs[] = {
        {{"", "HumanResources", r.path("snapshot_HumanResources")},
         {"", "Sales", sales},
         {"", "Inventory", r.path("snapshot_Inventory")}},
        {{"", "Sales", sales}, {"", "Sales", sales}},
    };
    const std::vector<std::vector<std::string>> orders[] = {
        {backup("HumanResources", "full"), backup("Sales", "full"), backup("Inventory", "full")},
        {backup("Sales", "full"), backup("Sales", "incremental")},
    };
    for (size_t set = 0; set < 2; ++set) {
      const std::vector<finished> done =
          at_once(r, "backup" + std::to_string(round) + std::to_string(set), orders[set]);
      for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].agent.exit_byte, 0) << said(done[i]);
        EXPECT_NE(done[i].agent.out.find("qksql exited 0 "), std::string::npos) << said(done[i]);
        ASSERT_FALSE(done[i].label.empty()) << said(done[i]);
        backups.push_back(runs[set][i]);
        backups.back().label = done[i].label;
      }
    }
  }
  EXPECT_EQ(e2e::visible_backups(r.store_list()), backups.size());
  EXPECT_TRUE(comment_files_left(r).empty()) << comment_files_left(r)[0];

  for (size_t first = 0; first < backups.size(); first += 3) {
    std::vector<std::vector<std::string>> orders;
    for (size_t i = first; i < std::min(first + 3, backups.size()); ++i)
      orders.push_back({"--op=restore", "--labelnum=" + backups[i].label, "--target=SQLDEMO/" + backups[i].database,
                        "--flag", "newdbname=" + backups[i].database + "_" + backups[i].label});
    const std::vector<finished> done = at_once(r, "restore" + std::to_string(first), orders);
    for (size_t i = 0; i < done.size(); ++i) {
      const stored& b = backups[first + i];
      SCOPED_TRACE(b.database + " backup " + b.label);
      EXPECT_EQ(done[i].agent.exit_byte, 0) << said(done[i]);
      EXPECT_NE(done[i].agent.out.find("qksql exited 0 "), std::string::npos) << said(done[i]);
      const child_result v = r.sim(
          {"verify", "--db", "SQLDEMO/" + b.database + "_" + b.label, "--against", b.snapshot, "--state", "ONLINE"});
      EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    }
  }
  e2e::check_nothing_left(r);
  EXPECT_TRUE(comment_files_left(r).empty()) << comment_files_left(r)[0];
}

// Restores to one new name at once, in pairs: of two backups (in both orders) and of one backup
// twice. The server lets one connection restore a database at a time (another that tries is
// refused with Msg 3101, or by the plug-in once the name exists), so of each pair one run succeeds
// and the database holds what it restored; the other fails, and its exit code and final summary
// say so alike.
TEST(e2e_concurrent, of_two_restores_to_one_name_at_once_one_succeeds_and_holds_its_backup) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  // Two full backups of Sales, each with a copy of the database as it was backed up.
  std::string labels[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
    const std::vector<finished> done =
        at_once(r, "full" + std::to_string(i), {{"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}});
    ASSERT_EQ(done[0].agent.exit_byte, 0) << said(done[0]);
    ASSERT_FALSE(done[0].label.empty()) << said(done[0]);
    labels[i] = done[0].label;
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path("full" + std::to_string(i))});
    ASSERT_EQ(snap.exit_byte, 0) << snap.out << snap.err;
  }
  const std::pair<int, int> pairs[] = {{0, 1}, {1, 0}, {0, 0}, {1, 1}, {0, 1}, {1, 0}};
  for (size_t p = 0; p < std::size(pairs); ++p) {
    const std::string name = "Sales_pair" + std::to_string(p);
    SCOPED_TRACE(name);
    const int backups[] = {pairs[p].first, pairs[p].second};
    std::vector<std::vector<std::string>> orders;
    for (int b : backups)
      orders.push_back(
          {"--op=restore", "--labelnum=" + labels[b], "--target=SQLDEMO/Sales", "--flag", "newdbname=" + name});
    const std::vector<finished> done = at_once(r, "restore" + std::to_string(p), orders);
    std::vector<size_t> succeeded;
    for (size_t i = 0; i < done.size(); ++i) {
      const int byte = e2e::plugin_byte_of(done[i].agent.out);
      EXPECT_NE(done[i].agent.out.find("final summary "), std::string::npos) << said(done[i]);
      EXPECT_EQ(done[i].agent.exit_byte, byte) << said(done[i]);
      e2e::summary_says_the_exit(done[i].agent.out, byte, said(done[i]));
      if (byte == 0)
        succeeded.push_back(i);
      else
        EXPECT_EQ(byte, 7) << said(done[i]);
    }
    ASSERT_EQ(succeeded.size(), 1u) << said(done[0]) << "\n----\n" << said(done[1]);
    const child_result v = r.sim({"verify", "--db", "SQLDEMO/" + name, "--against",
                                  r.path("full" + std::to_string(backups[succeeded[0]])), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err << said(done[succeeded[0]]);
  }
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 2u);
  e2e::check_nothing_left(r);
}

// A merge whose comment file is gone when the engine reads it (another work order's clean-up took
// it, as once happened to files under fixed names) stores no backup, and the run fails.
TEST(e2e_concurrent, a_merge_without_its_view_file_fails_the_run) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  // The merge's engine starts once the comment files are written: this one takes the plug-in view
  // away before it runs.
  const std::string engine = r.path("install/bin/qktar");
  fs::remove(engine);
  e2e::write_private(engine, "#!/bin/bash\nrm -f '" + r.path("install/var") + "'/*/view-plugin.xml '" +
                                 r.path("install/var") + "'/view-plugin.xml\nexec '" + QKTAR_PROGRAM + "' \"$@\"\n");
  chmod(engine.c_str(), 0700);
  const std::vector<finished> done = at_once(r, "backup", {{"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}});
  EXPECT_EQ(done[0].agent.exit_byte, 7) << said(done[0]);
  EXPECT_NE(done[0].agent.out.find("qksql exited 7 "), std::string::npos) << said(done[0]);
  EXPECT_NE(done[0].plugin.find("<14296>: Unable to successfully process snapview workorder."), std::string::npos)
      << said(done[0]);
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u);
  e2e::check_nothing_left(r);
  EXPECT_TRUE(comment_files_left(r).empty()) << comment_files_left(r)[0];
}

}  // namespace concurrent
}  // namespace
