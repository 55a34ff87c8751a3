// The backup stream the simulated server writes to and reads from virtual devices: one media
// family per device, little-endian, CRC32C throughout.
//
//   family := media header (padded to BLOCKSIZE) , chunk* , trailer (one block)
//   media header: 0 "QKSQLBK1" | 8 version u32 = 1 | 12 header length u32 (CRC included) |
//     16 backup-set uuid[16] | 32 family u32 | 36 families u32 | 40 type u8 'D'/'I'/'L' | 41 0 |
//     42 flags u16 | 44 block size u32 | 48 transfer size T u32 | 52 pages per chunk P u32 |
//     56 chunks C u64 | 64 last chunk size u32 | 68 0 | 72 data chunks u64 | 80 first_lsn |
//     88 last_lsn | 96 checkpoint_lsn | 104 database_backup_lsn | 112 differential_base_lsn (u64s) |
//     120 differential_base_guid | 136 database_guid | 152 family_guid | 168 recovery_fork_guid |
//     184 begins_log_chain u8 | 185 recovery model u8 (1 FULL, 2 BULK_LOGGED, 3 SIMPLE) | 186 0 |
//     188 server version u16 x 4 | 196 0 | 200 backup_start_date i64 (ticks) |
//     208 database, server, machine, user (u16 length + UTF-8 each) | file count u32 |
//     files: file_id u32, type u8, 0 u8, data_space_id u16, size_pages u32, filegroup, logical
//     name, physical name | crc32c u32 of everything before it
//   chunk k (exactly T bytes; the set's last chunk: its recorded size), family k mod N:
//     0 "QKCH" | 4 kind u32 (1 pages, 2 log, 4 catalog) | 8 sequence k u64 | 16 items u32 |
//     20 payload length u32 | 24 payload crc32c | 28..59 0 | 60 crc32c of bytes [0,60) |
//     64 payload, then zeros. Pages: (file_id u32, page_no u32) x items, zeros up to a 512-byte
//     boundary of the chunk, then the page images; log: whole records; catalog: TSV lines.
//     Page chunks come first (the data chunks), then log, then catalog.
//   trailer: 0 "QKSQLEND" | 8 family u32 | 12 0 | 16 chunks in this family u64 | 24 crc32c of the
//     family's chunk header CRCs (u32 each, in order) | 28 0 | 32 backup_finish_date i64 |
//     40 total pages u64 | 48 total log records u64 (family 0 only; else 0) | 56 0 |
//     60 crc32c of bytes [0,60) | zeros to the block size
// Values and pure functions only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guid.h"

namespace sim {

inline constexpr uint32_t kStreamVersion = 1;
inline constexpr size_t kMediaFixedSize = 208;
inline constexpr size_t kMaxMediaHeader = 1 << 20;
inline constexpr size_t kChunkHeaderSize = 64;
inline constexpr size_t kTrailerFields = 64;
inline constexpr size_t kIndexAlign = 512;

enum chunk_kind : uint32_t { chunk_pages = 1, chunk_log = 2, chunk_catalog = 4 };

enum stream_flags : uint16_t {
  flag_copy_only = 1,
  flag_no_truncate = 2,
  flag_norecovery = 4,
  flag_standby = 8,
  flag_file_list = 16,
};

struct stream_file {
  uint32_t file_id = 0;
  uint8_t type = 0;  // 0 ROWS, 1 LOG, 2 FILESTREAM
  uint16_t data_space_id = 0;
  uint32_t size_pages = 0;
  std::string filegroup;
  std::string logical_name;
  std::string physical_name;
};

struct media_header {
  guid set_uuid;
  uint32_t family = 0;
  uint32_t families = 1;
  char type = 'D';
  uint16_t flags = 0;
  uint32_t block_size = 65536;
  uint32_t transfer_size = 1 << 20;
  uint32_t pages_per_chunk = 0;
  uint64_t chunks = 0;
  uint32_t last_chunk_size = 0;
  uint64_t data_chunks = 0;
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
  uint64_t checkpoint_lsn = 0;
  uint64_t database_backup_lsn = 0;
  uint64_t differential_base_lsn = 0;
  guid differential_base_guid;
  guid database_guid;
  guid family_guid;
  guid recovery_fork_guid;
  uint8_t begins_log_chain = 0;
  uint8_t recovery_model = 1;
  uint16_t server_version[4] = {0, 0, 0, 0};
  int64_t backup_start = 0;
  std::string database_name;
  std::string server_name;
  std::string machine_name;
  std::string user_name;
  std::vector<stream_file> files;
};

struct trailer {
  uint32_t family = 0;
  uint64_t chunks = 0;
  uint32_t chunk_crcs = 0;
  int64_t backup_finish = 0;
  uint64_t total_pages = 0;
  uint64_t total_log_records = 0;
};

// The most pages a chunk of transfer size T holds: index and images must fit.
uint32_t pages_per_chunk(uint32_t transfer_size);
// Offset of the first page image in a page chunk of n items.
inline size_t page_data_offset(uint32_t items) {
  return (kChunkHeaderSize + 8ull * items + kIndexAlign - 1) / kIndexAlign * kIndexAlign;
}
inline size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// The header without padding (its CRC last).
std::string encode_media_header(const media_header& h);
// Decodes and checks a header from the first bytes of a family; *length is its unpadded length.
// Returns "" or what is wrong.
std::string decode_media_header(const uint8_t* p, size_t n, media_header* h, size_t* length);

void encode_trailer(const trailer& t, uint8_t* block, size_t block_size);
std::string decode_trailer(const uint8_t* p, trailer* t);

// The chunks of a set that family f carries.
inline uint64_t family_chunks(uint64_t chunks, uint32_t families, uint32_t family) {
  return chunks > family ? (chunks - family + families - 1) / families : 0;
}

}  // namespace sim
