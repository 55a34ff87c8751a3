// Workloads: the only writers of user data. Each transaction picks pages with a deterministic
// generator (database seed, transaction id), writes them, appends its TXN record and sets the
// differential bits; a call ends with a checkpoint. Any thread (the database lock orders them).
#pragma once

#include <cstdint>
#include <string>

#include "clock.h"
#include "estate.h"

namespace sim {

struct workload_options {
  uint32_t txns = 10;
  uint32_t max_pages = 8;   // pages per transaction, 1..max
  std::string mark;         // on the first transaction of the call
  std::string description;  // of the mark
  std::string user;         // default: the database owner
};

struct workload_result {
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
  uint64_t mark_lsn = 0;
  int64_t first_time = 0;
  int64_t last_time = 0;
  uint64_t pages_written = 0;
};

workload_result run_workload(const instance& inst, const std::string& database_name, const workload_options& o);

}  // namespace sim
