// The stored form of a region list from outside bytes (directory-record packs, stored streams).
#include <cstdint>
#include <cstring>
#include <string>

#include "file/data_regions.h"
#include "fuzz_support.h"

int fuzz_data_regions(const uint8_t* data, size_t size) {
  fuzz_setup();
  fileref block;
  block.from_bytes(data, static_cast<int32_t>(size));
  endoffsets_t regions = {{1, 2}};
  if (!data_regions::inflate(block, regions)) {
    // A refused list leaves the regions as they were.
    FUZZ_CHECK(regions.size() == 1 && regions[0].kind == 1 && regions[0].end == 2);
    return 0;
  }
  FUZZ_CHECK(size == 4 + 9 * regions.size());
  // An accepted list writes back to the same bytes.
  fileref back = data_regions::flatten(regions);
  FUZZ_CHECK(back.size() == static_cast<int32_t>(size));
  FUZZ_CHECK(size == 0 || memcmp(back.constdata(), data, size) == 0);
  for (const data_region& r : regions) {
    FUZZ_CHECK(r.kind >= 0 && r.kind <= 255);
    (void)data_regions::region_length(regions, r.kind, r.end % 2 == 0);
  }
  return 0;
}
