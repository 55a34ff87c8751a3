/*
 * Builds volume records, derives the file-system kind from the name, writes a record as text and
 * defines the slot for the process-wide cache of them.
 */
#include "winfs/volinfo.h"

#include "base/startup.h"
#include "text/format.h"

// The empty record: what the cache answers for a path it does not know.
volinfo::volinfo() = default;

// With flags 0 the kind stays 0 even for a known name: "ntfs" with 0x8 gives 2, "NTFS" with 0
// gives 0.
volinfo::volinfo(const ustring& name, uint32_t flags, const ustring& label)
    : fs_name(name), m_dwSystemFlags(flags), volume_name(label) {
  if (flags == 0) return;
  if (name.equals_nocase("NTFS"))
    fs_kind = KIND_NTFS;
  else if (name.equals_nocase("ReFS"))
    fs_kind = KIND_REFS;
  else if (name.equals_nocase("CSVFS"))
    fs_kind = KIND_CSVFS;
}

ustring volinfo::text() const {
  return format_string("[%s:%#x VolumeName: \"%s\"]", fs_name.c_str(), m_dwSystemFlags, volume_name.c_str());
}

constinit startup_slot<volinfo_cache_table> volinfo_cache([] { return new volinfo_cache_table(32, true); });

namespace {
const startup_slot_row<volinfo_cache> kVolinfoCache(startup_place::volinfo_cache, "volume-information cache");
}  // namespace
