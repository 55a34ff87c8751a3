// One database of an instance: its data files (8 KiB pages), its log record store and its
// state (dbs/<id>/state.conf: LSN allocator, checkpoint, TXN digest, used pages, the
// differential map, chain and restore-sequence fields).
//
// A database object holds the database lock for its lifetime: shared for readers (backups,
// snapshots, checks), exclusive for writers (workloads, restores, creation). Opening it
// exclusively first redoes what a killed writer left in the log after the last checkpoint; a
// shared open of such a database does the same under a short exclusive lock first. Use one
// object on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "estate.h"
#include "logfile.h"

namespace sim {

struct db_state {
  uint32_t start_vlf = 20;
  uint64_t seed = 0;  // workload seed
  uint64_t next_txn_id = 1;
  uint64_t txn_count = 0;
  digest txn_digest{};
  uint64_t last_txn_lsn = 0;
  int64_t last_txn_time = 0;
  uint64_t checkpoint_lsn = 0;
  uint64_t active_lsn = 0;   // oldest LSN the log keeps
  uint64_t last_lsn = 0;     // LSN of the last record
  uint64_t next_offset = 0;  // logical offset of the next record
  uint64_t log_end = kLogHeaderSize;
  // Chain and restore-sequence fields (0 / empty = NULL).
  uint64_t last_log_backup_lsn = 0;
  uint64_t log_chain_start = 0;
  uint64_t diff_base_lsn = 0;
  guid diff_base_guid;
  uint64_t fork_lsn = 0;
  uint64_t redo_lsn = 0;
  uint64_t restored_base_lsn = 0;
  std::string pending_stop;
  std::map<uint32_t, uint32_t> used;              // file_id -> used pages (page 0 included)
  std::map<uint32_t, std::vector<uint64_t>> dcm;  // file_id -> bit per page changed since the base

  void mark_changed(uint32_t file_id, uint32_t page);
  bool changed(uint32_t file_id, uint32_t page) const;
  tsv_doc to_doc(int database_id) const;
  static db_state from_doc(const tsv_doc& doc);
};

struct file_spec {
  std::string logical_name;
  std::string type = "ROWS";
  std::string filegroup = "PRIMARY";
  uint32_t size_mb = 1;
  std::string physical_name;  // empty: <data folder>\<database>[_<n>].mdf/.ndf/_log.ldf
};

struct database_spec {
  std::string name;
  std::string recovery_model = "FULL";
  std::string owner;
  bool is_system = false;
  uint32_t start_vlf = 0;  // 0: the instance's lsn_start_vlf
  std::vector<file_spec> files;
};

class database {
 public:
  enum class access { shared, exclusive };
  database(const instance& inst, const database_row& row, access a);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Creates the catalog entry, the files and the state; returns the new row. Refuses a name in
  // use and existing files at the physical paths.
  static database_row create(const instance& inst, const database_spec& spec, int64_t create_time);

  const instance& inst() const { return inst_; }
  const database_row& row() const { return row_; }
  const std::vector<file_row>& files() const { return files_; }
  db_state& state() { return state_; }
  const db_state& state() const { return state_; }
  void save_state();
  std::string native_path(const file_row& f) const;
  const file_row& file(uint32_t file_id) const;
  log_file& log() { return *log_; }

  // Appends a record; returns its LSN.
  uint64_t append(record_type type, int64_t ticks, const std::string& payload);
  // Appends a record read from a backup at its own LSN (restores), without applying it.
  void append_raw(const log_record& r, const uint8_t* raw, size_t len);
  // Opens every data file now, so read_pages and write_pages may then run on several threads.
  void open_files();
  // Commits a transaction: log record, pages, differential bits, digest, mark history.
  uint64_t commit(txn_body& txn, int64_t ticks);
  // Rewrites a TXN's pages from their seeds (redo) and accounts for it (digest, bits; with
  // record_marks a marked TXN gets its logmarkhistory row unless it has one).
  void apply_txn(const log_record& r, const txn_body& t, const uint8_t* raw, size_t len, bool record_marks = true);
  void apply_file_grow(const log_record& r, const file_grow_body& g);
  // A checkpoint record; with SIMPLE recovery the log is truncated to it. Saves the state.
  uint64_t checkpoint(int64_t ticks);
  // Moves the log's active start to the record at lsn (compacting the file when worth it).
  void truncate_log(uint64_t lsn);

  void read_pages(uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out);
  void write_pages(uint32_t file_id, uint32_t first, uint32_t count, const uint8_t* data);

 private:
  // For creation: the files are not in the catalog yet.
  database(const instance& inst, const database_row& row, const std::vector<file_row>& files);
  void open_state();
  void recover();
  bool needs_recovery() const;
  int data_fd(uint32_t file_id);

  instance inst_;
  database_row row_;
  std::vector<file_row> files_;
  std::string dir_;
  file_lock lock_;
  db_state state_;
  std::unique_ptr<log_file> log_;
  std::map<uint32_t, fd_holder> fds_;
};

}  // namespace sim
