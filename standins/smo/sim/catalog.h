// The instance catalog: the #databases and #files tables (catalog.tsv, tables "catalog",
// "databases", "files"). Values only; instance::update_catalog does the locking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "guid.h"
#include "tsv.h"

namespace sim {

// One database of the instance. database::create sets the identity, owner, recovery model, date
// and compatibility level and leaves the other fields at these defaults.
struct database_row {
  int database_id = 0;
  std::string name;
  guid database_guid;
  guid family_guid;
  // Backup chains are followed per fork: check_chain keeps a separate end of log for each value.
  guid recovery_fork_guid;
  std::string state_desc = "ONLINE";
  bool is_in_standby = false;
  std::string recovery_model = "FULL";
  std::string owner;
  int64_t create_date = 0;
  // A new database gets ten times the server's major version, so major 12 gives 120.
  int compatibility_level = 120;
  std::string user_access = "MULTI_USER";
  bool is_read_only = false;
  int source_database_id = 0;  // snapshots
  bool is_system = false;
  std::string ag_name;
  bool ag_joined = false;
  bool restore_incomplete = false;
};

struct file_row {
  int database_id = 0;
  // database::create gives 1 to the first data file, 2 to the log and 3 upwards to further data
  // files.
  int file_id = 0;
  std::string type = "ROWS";  // ROWS, LOG, FILESTREAM
  // 0 for the log, 1 for PRIMARY, from 2 for other filegroups.
  int data_space_id = 0;
  std::string filegroup;
  std::string logical_name;
  std::string physical_name;  // Windows form
  // Exclusive bound for page numbers: 128 pages means pages 0 to 127.
  uint32_t size_pages = 0;
  std::string state = "ONLINE";
};

struct catalog {
  uint64_t generation = 0;
  std::vector<database_row> databases;
  std::vector<file_row> files;

  const database_row* find(std::string_view name, bool case_sensitive) const;
  database_row* find(std::string_view name, bool case_sensitive);
  const database_row* find_id(int id) const;
  std::vector<file_row> files_of(int database_id) const;
  int next_database_id() const;

  tsv_doc to_doc() const;
  static catalog from_doc(const tsv_doc& doc);
};

}  // namespace sim
