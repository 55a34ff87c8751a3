#include "winfs/volinfo.h"

#include "base/startup.h"

// The empty record: what the cache answers for a path it does not know.
volinfo::volinfo() = default;

constinit startup_slot<volinfo_cache_table> volinfo_cache([] { return new volinfo_cache_table(32, true); });

namespace {
const startup_slot_row<volinfo_cache> kVolinfoCache(startup_place::volinfo_cache, "volume-information cache");
}  // namespace
