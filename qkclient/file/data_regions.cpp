/*
 * Converts lists of typed regions to and from a packed little-endian byte form, and answers range
 * questions about them. flatten and inflate mirror each other and move integers byte by byte, so
 * the host's byte order doesn't matter. The queries rest on find_region, which derives a region's
 * start from the end of its predecessor; the order of the list is therefore part of its meaning.
 */
#include "file/data_regions.h"

#include <cstring>

#include "base/output.h"
#include "file/filemem.h"

namespace {

constexpr int64_t REGION_BYTES = 9;

}  // namespace

fileref data_regions::flatten(const endoffsets_t& regions) {
  auto count = static_cast<int64_t>(regions.size());
  fileref out;
  out.alloc(static_cast<int32_t>(4 + REGION_BYTES * count));
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  auto c = static_cast<uint32_t>(count);
  // Shifting puts the low byte first: a count of 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(c >> (8 * i));
  for (int64_t i = 0; i < count; ++i) {
    unsigned char* at = p + 4 + REGION_BYTES * i;
    const data_region& r = regions[static_cast<size_t>(i)];
    at[0] = static_cast<unsigned char>(r.kind);
    auto end = static_cast<uint64_t>(r.end);
    for (int b = 0; b < 8; ++b) at[1 + b] = static_cast<unsigned char>(end >> (8 * b));
  }
  return out;
}

bool data_regions::inflate(const fileref& block, endoffsets_t& regions) {
  int32_t size = block.size();
  if (size < 4) {
    output::msg(output::ERROR, "data_regions::inflate called with insufficient data");
    return false;
  }
  unsigned char raw[4];
  block.getdata(0, 4, raw);
  auto count = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                                    static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24);
  if (count < 0) {
    output::msg(output::ERROR, "data_regions::inflate called with data indicating a negative count");
    return false;
  }
  // 64-bit: a count near 2^31 must not wrap into a size that passes.
  if (static_cast<int64_t>(count) * REGION_BYTES + 4 != size) {
    output::msg(output::ERROR, "data_regions::inflate called with wrong sized data buffer");
    return false;
  }
  // The loop below indexes raw bytes, so they must be contiguous; block is const, hence the
  // flattening goes through a second fileref.
  fileref flat(block);
  flat.flatten();
  const auto* p = reinterpret_cast<const unsigned char*>(flat.constdata());
  // Cleared only after the size checks have passed, so a refused block leaves the caller's list as
  // it was.
  regions.clear();
  regions.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const unsigned char* at = p + 4 + REGION_BYTES * i;
    uint64_t end = 0;
    for (int b = 0; b < 8; ++b) end |= static_cast<uint64_t>(at[1 + b]) << (8 * b);
    regions.push_back(data_region{at[0], static_cast<int64_t>(end)});
  }
  return true;
}

int64_t data_regions::region_length(const endoffsets_t& regions, int32_t kind, bool from_end) {
  uint64_t start = 0, end = 0;
  // End offsets come from stored data: the difference wraps instead of overflowing.
  return find_region(regions, kind, from_end, start, end) ? static_cast<int64_t>(end - start) : 0;
}

bool data_regions::find_region(const endoffsets_t& regions, int32_t kind, bool from_end, uint64_t& start,
                               uint64_t& end) {
  const size_t n = regions.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = from_end ? n - 1 - k : k;
    if (regions[i].kind != kind) continue;
    // The predecessor counts whatever its kind: in {1,100},{2,250},{1,300} the last region of kind
    // 1 starts at 250.
    start = i == 0 ? 0 : static_cast<uint64_t>(regions[i - 1].end);
    end = static_cast<uint64_t>(regions[i].end);
    return true;
  }
  return false;
}

bool data_regions::leading_range(const endoffsets_t& regions, uint64_t& start, uint64_t& end) {
  uint64_t first_start = 0, first_end = 0, last_start = 0, last_end = 0;
  if (!find_region(regions, 2, false, first_start, first_end)) return false;
  // The result can be ignored: the forward search has just found a region of kind 2, so the
  // backward one finds one too.
  find_region(regions, 2, true, last_start, last_end);
  if (first_end == last_end) return false;
  start = 0;
  end = last_start;
  return true;
}
