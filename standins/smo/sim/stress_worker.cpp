// One process of the consistency test: four threads of workloads, database creation and
// readers on a shared estate. Prints what it did, one "key value" line each, for the test to
// compare with what the estate holds afterwards.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "database.h"
#include "estate.h"
#include "sim_error.h"
#include "verify.h"
#include "workload.h"

namespace {

std::atomic<int> marks{0}, created{0}, sales_txns{0}, problems{0}, failures{0};
std::mutex print_mu;

void report(const std::string& text) {
  std::lock_guard<std::mutex> hold(print_mu);
  std::fprintf(stderr, "%s\n", text.c_str());
}

void thread_body(const std::string& root, int worker, int thread, int rounds) {
  sim::estate e(root);
  sim::instance inst = e.resolve_server("SQLDEMO");
  std::mt19937 rng(static_cast<unsigned>(worker * 100 + thread));
  for (int i = 0; i < rounds; ++i) {
    try {
      switch (thread) {
        case 0: {  // marked and plain workloads on the shared FULL database
          sim::workload_options o;
          o.txns = 1 + rng() % 5;
          if (rng() % 3 == 0) {
            o.mark = "W" + std::to_string(worker) + "_" + std::to_string(i);
            ++marks;
          }
          sim::run_workload(inst, "Sales", o);
          sales_txns += static_cast<int>(o.txns);
          break;
        }
        case 1: {  // catalog changes: a new database now and then, written at once
          if (i % 4 == 0) {
            sim::database_spec spec;
            spec.name = "W" + std::to_string(worker) + "_" + std::to_string(i);
            spec.files.push_back({spec.name, "ROWS", "PRIMARY", 1, ""});
            spec.files.push_back({spec.name + "_log", "LOG", "", 1, ""});
            sim::database::create(inst, spec, sim::sim_clock(e).next());
            ++created;
            sim::run_workload(inst, spec.name, {});
          } else {
            sim::workload_options o;
            o.txns = 2;
            sim::run_workload(inst, "Inventory", o);
          }
          break;
        }
        case 2: {  // readers: the catalog, checks of every database, snapshots
          auto cat = inst.read_catalog();
          const auto& dbs = cat->databases;
          const auto& d = dbs[rng() % dbs.size()];
          auto found = sim::verify_database(inst, d.name, {});
          for (const auto& p : found) report("problem " + p);
          problems += static_cast<int>(found.size());
          if (i % 5 == 0) {
            sim::take_snapshot(inst, "Sales", root + "/snap_" + std::to_string(worker) + "_" + std::to_string(i));
          }
          break;
        }
        default: {  // the SIMPLE database: checkpoints truncate and compact its log
          sim::workload_options o;
          o.txns = 1 + rng() % 4;
          sim::run_workload(inst, "HumanResources", o);
          break;
        }
      }
    } catch (const std::exception& ex) {
      report(std::string("failure ") + ex.what());
      ++failures;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: standin_sim_stress_worker ROOT WORKER ROUNDS\n");
    return 2;
  }
  const std::string root = argv[1];
  const int worker = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(thread_body, root, worker, t, rounds);
  for (auto& t : threads) t.join();
  std::printf("marks %d\ncreated %d\nsales_txns %d\nproblems %d\nfailures %d\n", marks.load(), created.load(),
              sales_txns.load(), problems.load(), failures.load());
  return failures.load() == 0 && problems.load() == 0 ? 0 : 1;
}
