// The data-file page model: 8 KiB pages. Page 0 is the file header (magic "QKFH", family GUID,
// file id, type, filegroup id, logical name, creation LSN; no path and no database name, so a
// restore under a new name or folder is byte-identical). Every other page has a 96-byte header
// (magic "QKPG", file id, page number, page LSN, seed, CRC32C) and a body generated from
// (file id, page number, seed) as text-like rows that compress about 3:1. Pure functions.
//
//   data page: 0 "QKPG" | 4 file_id u32 | 8 page_no u32 | 12 0 | 16 lsn u64 | 24 seed u64 |
//              32 crc32c of bytes [0,32) and [36,8192) | 36..95 zero | 96 body
//   page 0:    0 "QKFH" | 4 version u32 = 1 | 8 family_guid[16] | 24 file_id u32 | 28 type u8 |
//              32 data_space_id u32 | 36 creation_lsn u64 | 44 logical name (u16 length, UTF-8) |
//              zero | 8188 crc32c of bytes [0,8188)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "guid.h"

namespace sim {

inline constexpr size_t kPageSize = 8192;
inline constexpr size_t kPageHeaderSize = 96;

enum class file_type : uint8_t { rows = 0, log = 1, filestream = 2 };

struct file_header {
  guid family_guid;
  uint32_t file_id = 0;
  file_type type = file_type::rows;
  uint32_t data_space_id = 0;
  uint64_t creation_lsn = 0;
  std::string logical_name;
};

void make_file_header(uint8_t* page, const file_header& h);
bool read_file_header(const uint8_t* page, file_header* h);

void make_data_page(uint8_t* page, uint32_t file_id, uint32_t page_no, uint64_t lsn, uint64_t seed);

struct page_facts {
  uint32_t file_id = 0;
  uint32_t page_no = 0;
  uint64_t lsn = 0;
  uint64_t seed = 0;
};
// Reads the header and checks magic, CRC and (when regenerate) that the body is what the seed
// makes. Empty string when sound, else what is wrong.
std::string check_data_page(const uint8_t* page, page_facts* facts, bool regenerate);
bool page_is_zero(const uint8_t* page);
// Whether all n bytes at p are zero.
bool bytes_are_zero(const void* p, size_t n);

// The CRC32C of a data page as stored in its header.
uint32_t data_page_crc(const uint8_t* page);

}  // namespace sim
