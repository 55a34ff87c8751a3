// Two processes of four threads each run workloads, create databases and read on one estate;
// afterwards the catalog is consistent and every page is exactly what the log says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "clock.h"
#include "database.h"
#include "estate.h"
#include "journal.h"
#include "msdb.h"
#include "sample.h"
#include "sim_test_support.h"
#include "verify.h"

namespace sim {
namespace {

std::map<std::string, int> parse_counts(const std::string& out) {
  std::map<std::string, int> counts;
  std::istringstream in(out);
  std::string key;
  int value;
  while (in >> key >> value) counts[key] += value;
  return counts;
}

TEST(consistency, two_processes_of_four_threads_leave_an_exact_estate) {
  sim_test::temp_dir dir;
  init_estate({dir.path(), "", "SQLDEMO"});
  estate e(dir.path());
  instance inst = e.resolve_server("SQLDEMO");
  sim_test::make_database(inst, "Sales", "FULL", 2);
  sim_test::make_database(inst, "HumanResources", "SIMPLE", 2);
  sim_test::make_database(inst, "Inventory", "BULK_LOGGED", 2);

  // Both workers run at once; their standard output is read after they end.
  std::vector<std::string> outputs(2);
  std::vector<pid_t> pids;
  std::vector<int> pipes;
  for (int w = 0; w < 2; ++w) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string id = std::to_string(w);
      ::execl(QKSQL_SIM_STRESS_WORKER, QKSQL_SIM_STRESS_WORKER, dir.path().c_str(), id.c_str(), "40",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pids.push_back(pid);
    pipes.push_back(fds[0]);
  }
  for (int w = 0; w < 2; ++w) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipes[static_cast<size_t>(w)], buf, sizeof buf)) > 0)
      outputs[static_cast<size_t>(w)].append(buf, static_cast<size_t>(n));
    ::close(pipes[static_cast<size_t>(w)]);
  }
  std::map<std::string, int> total;
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    ::waitpid(pids[static_cast<size_t>(w)], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "worker " << w << ": " << outputs[static_cast<size_t>(w)];
    for (const auto& [k, v] : parse_counts(outputs[static_cast<size_t>(w)])) total[k] += v;
  }
  EXPECT_EQ(0, total["failures"]);
  EXPECT_EQ(0, total["problems"]);

  // The catalog: unique ids and names, files and state for every database.
  auto cat = inst.read_catalog();
  EXPECT_EQ(7u + static_cast<size_t>(total["created"]), cat->databases.size());
  std::set<int> ids;
  std::set<std::string> names;
  for (const auto& d : cat->databases) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(ids.insert(d.database_id).second);
    EXPECT_TRUE(names.insert(d.name).second);
    EXPECT_TRUE(exists(inst.db_dir(d.database_id) + "/state.conf"));
    for (const auto& f : cat->files_of(d.database_id)) EXPECT_TRUE(exists(e.native_path("SQLDEMO", f.physical_name)));
    // Exact pages: for FULL and BULK_LOGGED the whole log is replayed against the files.
    EXPECT_EQ(std::vector<std::string>{}, verify_database(inst, d.name, {}));
  }
  database sales(inst, inst.find_database("Sales"), database::access::shared);
  EXPECT_EQ(static_cast<uint64_t>(total["sales_txns"]), sales.state().txn_count);
  tsv_table marks = msdb(inst).read("logmarkhistory");
  EXPECT_EQ(static_cast<size_t>(total["marks"]), marks.rows.size());
  std::set<std::string> mark_lsns;
  for (size_t i = 0; i < marks.rows.size(); ++i) EXPECT_TRUE(mark_lsns.insert(marks.at(i, "lsn")).second);
  for (const auto& l : journal_read(dir.path(), 0)) EXPECT_NE("recovery", l.kind) << l.text;
}

}  // namespace
}  // namespace sim
