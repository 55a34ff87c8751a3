// volinfo: what the volume under a path can hold, as a plain value record (the value kind of the
// volume-information cache). Copied member by member; no lock of its own. The process-wide cache
// is a locked table made by the start-up list and destroyed at exit.
#pragma once

#include <cstdint>

#include "base/startup_slot.h"
#include "base/tassoc.h"
#include "text/ustring.h"

struct volinfo {
  enum : int32_t { KIND_OTHER = 0, KIND_NTFS = 2, KIND_REFS = 3, KIND_CSVFS = 4 };

  volinfo();
  // A volume's record; the kind follows from the name (any letter case) when the flags are not 0.
  volinfo(const ustring& name, uint32_t flags, const ustring& label);

  // "[%s:%#x VolumeName: \"%s\"]" of the file system's name, the flags and the volume name.
  ustring text() const;
  // The file-system flags.
  bool case_sensitive_search() const { return (m_dwSystemFlags & 0x1) != 0; }
  bool case_preserved_names() const { return (m_dwSystemFlags & 0x2) != 0; }
  bool unicode_on_disk() const { return (m_dwSystemFlags & 0x4) != 0; }
  bool persistent_acls() const { return (m_dwSystemFlags & 0x8) != 0; }
  bool disk_quotas() const { return (m_dwSystemFlags & 0x20) != 0; }
  bool compressed_volume() const { return (m_dwSystemFlags & 0x8000) != 0; }
  bool read_only_volume() const { return (m_dwSystemFlags & 0x80000) != 0; }
  bool hard_links() const { return (m_dwSystemFlags & 0x400000) != 0; }

  ustring fs_name;               // the file system's name, e.g. "NTFS"; empty when nothing is known
  uint32_t m_dwSystemFlags = 0;  // the file-system flag word; 0 when nothing is known
  int32_t fs_kind = 0;           // 2 NTFS, 3 ReFS, 4 CSVFS, 0 any other or nothing known
  ustring volume_name;           // the volume label, possibly empty
};

// The volume information already asked for, by path text: 32 buckets, with its table lock.
using volinfo_cache_table = tassoc<ustring, volinfo>;
extern startup_slot<volinfo_cache_table> volinfo_cache;
