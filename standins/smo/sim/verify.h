// Snapshots and checks of a database, for tests that prove a restore reproduced a state.
//
// take_snapshot copies the data files (by file id) under the shared database lock and records
// the last transaction's LSN, the TXN digest and a clock time. verify_database checks a
// database on its own (page checksums and bodies, page 0, used pages, the log, and, when the
// log still reaches back to creation, that replaying it gives exactly the pages on disk), then
// optionally against a snapshot (byte-identical data files, same end LSN and digest), its state
// and its last restore history row. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estate.h"

namespace sim {

struct snapshot_info {
  std::string server;
  std::string database;
  uint64_t end_lsn = 0;  // LSN of the last transaction
  std::string txn_digest;
  uint64_t txn_count = 0;
  int64_t time = 0;
};

snapshot_info take_snapshot(const instance& inst, const std::string& database_name, const std::string& out_dir);
snapshot_info read_snapshot(const std::string& dir);

struct verify_options {
  std::string against;  // snapshot folder, "" for none
  std::string state;    // ONLINE, RESTORING, STANDBY...; "" for any
  std::optional<std::string> stop_at;
  std::optional<std::string> stop_at_mark_name;
  std::optional<std::string> stop_before;
};

// The problems found, each naming the file, page or field; empty when all holds.
std::vector<std::string> verify_database(const instance& inst, const std::string& database_name,
                                         const verify_options& o);

}  // namespace sim
