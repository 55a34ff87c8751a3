// Listings of directory elements: a file that holds elements one after another in a compact form
// (DIRELEM::dolayout appends one, DIRELEM::initialize reads one back), and the readers of single
// fields of an entry at an offset, which build no element. Integers little-endian, no alignment.
//
//   current form (38-byte header):
//     0  20 bytes hash     20  u16 entry size (to the end of the last record, at most 65000)
//     22 u8 record count   23  u8 0xFE, or 0xFF for an element marked so (state bit 3)
//     24 u32 mtime         28  u8 base_attr     29  u8 name length n (at most 255)
//     30 i64 size          38  n bytes of name, then the extended block, then the records
//   older form (30-byte header, no records):
//     0  20 bytes hash     20  u32 mtime (its high byte below 0xFE keeps the forms apart)
//     24 u32 size, or 0xFFFFFFFF when an i64 size follows the header
//     28 u8 base_attr      29  u8 name length n     [30 i64 size]   name, extended block
//   extended block (base_attr has 0x80):
//     u8 kind, length L (u8 when at most 254, else 0xFF and u32), then L bytes: the 12-byte Unix
//     block, the kind's block (kind 2: the 16-byte Unix extension block; kinds 3 and 4: u32
//     Windows attributes and u8 designator), then the security data
//   record (current form): u16 data length m, u8 kind, m bytes. A name longer than 255 bytes
//     comes whole (at most 4095 bytes) as a last record of kind 27.
//
// The readers are bounded by the listing's bytes: an offset or a field past the end answers -1,
// false or 0 as each says. Single-threaded like the listing they read.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "dirrec/direlem.h"
#include "file/fileref.h"

constexpr int32_t direlem_header_size = 38;
constexpr int32_t direlem_old_header_size = 30;
constexpr int32_t direlem_max_entry_size = 65000;

// Walks the entries of a listing from current to end with an empty Windows parent. A stream
// record of another version is passed over by its length; a damaged entry ends the walk.
struct listing_cursor {
  fileref source;
  int64_t end = 0;
  int64_t current = 0;

  // The next element; false at the end or at an entry that cannot be read.
  bool next(DIRELEM& element);
};

// The entry's size; hash_count is 1 plus its number of dependency hashes. -1 past the listing.
int32_t get_direlem_size(const fileref& listing, int64_t offset, int32_t& hash_count);
// The size the entry's header announces (current form) or its parts add up to (older form); -1
// when the header is not there.
int32_t direlem_entry_size(const fileref& listing, int64_t offset);
// The offset of a current-form entry's first record; -1 for an older-form entry, one without
// records, or one whose first record would lie beyond its size.
int32_t direlem_first_record(const fileref& listing, int64_t offset);
// The number of hashes of a first record of kind 5; 0 otherwise.
int32_t direlem_dephash_count(const fileref& listing, int64_t offset);
// Hash number `number` of the entry (0 its own) into out; false when the listing does not hold it.
bool direlem_hash_at(const fileref& listing, int64_t offset, int32_t number, hashcode& out);
// A 32-bit key of the entry: hash bytes 16 to 19, or the CRC-32 of its header and name when the
// hash is null.
uint32_t direlem_entry_key(const fileref& listing, int64_t offset);
// Replaces the entry's size in place; answers new - old.
int64_t direlem_set_size(const fileref& listing, int64_t offset, int64_t size, bool current_form);
// Sets the 0xFF mark of byte 23 in place.
void direlem_mark_ff(const fileref& listing, int64_t offset);
// Sets the internal bit of base_attr in place.
void direlem_mark_internal(const fileref& listing, int64_t offset);
