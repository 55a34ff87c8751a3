// data_regions: the typed regions of a stream, described by their end offsets, and their stored
// form (integers little-endian, nothing after the last region):
//
//   0  i32  count of regions (0 or more)
//   4 + 9i  u8   kind of region i (the low byte of the kind; read back zero-extended)
//   5 + 9i  i64  end offset of region i
//
// A region starts where the one before it ends, the first at 0. Plain functions: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "file/fileref.h"

struct data_region {
  int32_t kind;
  int64_t end;
};
using endoffsets_t = std::vector<data_region>;

namespace data_regions {

// A filemem of 4 + 9 * count bytes holding the stored form.
fileref flatten(const endoffsets_t& regions);
// Reads a stored form into regions; false, with a user-log error and regions untouched, for a
// block that is short, announces a negative count or is not exactly 4 + 9 * count bytes long.
bool inflate(const fileref& block, endoffsets_t& regions);
// The length of the first region of the kind (the last one when from_end), 0 when none has it.
int64_t region_length(const endoffsets_t& regions, int32_t kind, bool from_end);
// The start and end offsets of the first region of the kind (the last one when from_end); false,
// outputs untouched, when no region has it.
bool find_region(const endoffsets_t& regions, int32_t kind, bool from_end, uint64_t& start, uint64_t& end);
// The range from 0 to the start of the last region of kind 2, when there are regions of kind 2 with
// different end offsets; false otherwise.
bool leading_range(const endoffsets_t& regions, uint64_t& start, uint64_t& end);

}  // namespace data_regions
