// The log record store: the .ldf at the log file's physical path. A header page, then records
// back to back from the first active one:
//
//   header (8192 bytes): 0 "QKSIMLDF" | 8 version u32 = 1 | 12 start VLF u32 | 16 database_guid[16]
//                        | 32 recovery_fork_guid[16] | 48 first active byte u64 | 8188 crc32c of [0,8188)
//   record: [u32 len][u8 type][u64 lsn][i64 ticks][payload][u32 crc32c of the bytes before it]
//           len counts the whole record
//
// Payloads: CHECKPOINT digest[32] txn_count u64 n u32 (file_id u32, used_pages u32)*n;
// TXN txn_id u64, mark, description, user (u16 length + UTF-8 each), n u32,
// (file_id u32, page_no u32, seed u64)*n; FILE_GROW file_id u32, from u32, to u32 (pages
// [from,to) formatted with seed 0); FORK new fork guid[16], fork point LSN u64.
// A log_file object is used under its database's lock by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "guid.h"

namespace sim {

inline constexpr size_t kLogHeaderSize = 8192;
inline constexpr size_t kRecordOverhead = 25;
inline constexpr size_t kMaxRecordSize = 32768;  // a record always fits one backup chunk
inline constexpr size_t kMaxTxnWrites = 1000;

enum class record_type : uint8_t { checkpoint = 1, txn = 2, file_grow = 3, fork = 4 };
const char* record_type_name(record_type t);

using digest = std::array<uint8_t, 32>;
std::string digest_text(const digest& d);
bool parse_digest(const std::string& text, digest* d);
// The TXN digest after one more transaction: SHA-256 of the previous digest and the record bytes.
digest chain_digest(const digest& previous, const uint8_t* record, size_t n);

struct page_write {
  uint32_t file_id = 0;
  uint32_t page_no = 0;
  uint64_t seed = 0;
};

struct txn_body {
  uint64_t txn_id = 0;
  std::string mark;
  std::string description;
  std::string user;
  std::vector<page_write> writes;
};

struct checkpoint_body {
  digest txn_digest{};
  uint64_t txn_count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> used;  // (file_id, used pages)
};

struct file_grow_body {
  uint32_t file_id = 0;
  uint32_t from = 0;
  uint32_t to = 0;
};

struct fork_body {
  guid fork;
  uint64_t fork_lsn = 0;
};

struct log_record {
  record_type type = record_type::txn;
  uint64_t lsn = 0;
  int64_t ticks = 0;
  std::string payload;

  std::string encode() const;
};

std::string encode_txn(const txn_body& t);
std::string encode_checkpoint(const checkpoint_body& c);
std::string encode_file_grow(const file_grow_body& g);
std::string encode_fork(const fork_body& f);
bool decode_txn(const std::string& payload, txn_body* t);
bool decode_checkpoint(const std::string& payload, checkpoint_body* c);
bool decode_file_grow(const std::string& payload, file_grow_body* g);
bool decode_fork(const std::string& payload, fork_body* f);

enum class decode_status { ok, torn, corrupt };
// Decodes the record at p (avail bytes there). torn: the bytes end inside it; corrupt: bad
// length, type or CRC.
decode_status decode_record(const uint8_t* p, size_t avail, log_record* r, size_t* length);

struct log_header {
  uint32_t start_vlf = 0;
  guid database_guid;
  guid fork_guid;
  uint64_t first_active = kLogHeaderSize;  // physical offset of the first active record
};

class log_file {
 public:
  static void create(const std::string& path, const log_header& h);
  explicit log_file(const std::string& path);
  const log_header& header() const { return header_; }
  void write_header(const log_header& h);
  uint64_t size() const;
  // Writes a record at physical offset at (the end).
  void write_at(uint64_t at, const std::string& bytes);
  void truncate(uint64_t size);
  // Visits records in [from, to); stops early when visit returns false. A torn or corrupt
  // record ends the walk and is reported through *bad_at (else set to to).
  void scan(uint64_t from, uint64_t to,
            const std::function<bool(const log_record&, uint64_t at, size_t len, const uint8_t* raw)>& visit,
            uint64_t* bad_at = nullptr, decode_status* why = nullptr) const;
  // Drops records before first_active when they exceed half of the file: rewrites the file as
  // header + active records (temp + rename). Returns the bytes removed (0 when not compacted).
  uint64_t compact(uint64_t end);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  fd_holder fd_;
  log_header header_;
};

}  // namespace sim
