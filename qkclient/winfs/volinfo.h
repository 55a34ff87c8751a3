// volinfo: what the volume under a path can hold, as a plain value record (the value kind of the
// volume-information cache). Copied member by member; no lock of its own. The process-wide cache
// is a locked table made by the start-up list and destroyed at exit.
#pragma once

#include <cstdint>

#include "base/startup_slot.h"
#include "base/tassoc.h"
#include "text/ustring.h"

struct volinfo {
  volinfo();

  ustring fs_name;               // the file system's name, e.g. "NTFS"; empty when nothing is known
  uint32_t m_dwSystemFlags = 0;  // the file-system flag word; 0 when nothing is known
  int32_t fs_kind = 0;           // 2 NTFS, 3 ReFS, 4 CSVFS, 0 any other or nothing known
  ustring volume_name;           // the volume label, possibly empty
};

// The volume information already asked for, by path text: 32 buckets, with its table lock.
using volinfo_cache_table = tassoc<ustring, volinfo>;
extern startup_slot<volinfo_cache_table> volinfo_cache;
