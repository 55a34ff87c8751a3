// The machine's drives as the product reports them: drive letters with their root paths ("C:\"),
// types, sizes and free space, and the fixed-width text of a file's attribute bits. The drive
// letters in use are those of the drive mapping (platform/native_path.h); a drive's type comes
// from the file system of its folder.
// Thread safety: any thread; the mapping has its own lock. The excluded-volume test is set at
// start-up.
#pragma once

#include <cstdint>
#include <string>

#include "base/assoc.h"
#include "base/memman.h"
#include "base/tassoc.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// Drive types, numbered as the system call that tells them.
enum : int32_t {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
  DRIVE_RAMDISK = 6
};

struct winInfo {
  // The roots of the local drives; fixed drives always, removable and CD-ROM drives, and network
  // drives, when asked for. Excluded volumes and drives that deny access are left out.
  static stringlist get_local_drives(bool removable_and_cdrom, bool network);
  // The type of a drive letter: DRIVE_NO_ROOT_DIR for a letter without a drive or whose folder is
  // missing.
  static int32_t drive_type(char letter);
  // The type of the volume that holds a native folder, from its file system.
  static int32_t folder_drive_type(const std::string& folder);
  // Whether a volume root is excluded from volume queries ("no-query-vols"); the volume services set
  // the test, and without one nothing is excluded.
  using volume_exclusion = bool (*)(const ustring& root);
  static void set_excluded_volumes(volume_exclusion test);
};

class file_system_info {
 public:
  QK_ALLOC_TAG("file_system_info")

  enum class mount_status : int32_t { unknown = 0, mounted = 1, not_mounted = 2 };

  // Bytes free for the caller on the volume of the path (a Windows-form path through the drive
  // mapping, or a native one); all ones when it cannot be told.
  static uint64_t getfreebytes(const ustring& path);
  // Total bytes of the volume of the path; all ones when it cannot be told.
  static uint64_t gettotalbytes(const ustring& path);

  int32_t mode = 0;
  assoc tables[3];
  tassoc<ustring, mount_status> mounts;
};

// Total free bytes of a fixed drive; -1 for any other drive or when the size cannot be told.
int64_t drive_free_bytes(char letter);
// The sum over the fixed drives of total minus free bytes (drives whose size cannot be told add 0).
int64_t fixed_drives_used_bytes();
// Three developer-trace lines per fixed drive: its total, free and used bytes.
void trace_fixed_drives();
// The root of the first letter from A to Z without a drive; empty when all 26 are in use.
ustring first_free_drive_letter();
// "Invalid", "Removable", "Local Fixed Disk", "Network Connection", "CDROM", "RamDisk" for 1 to 6;
// "Unknown (%d)" for any other number.
ustring drive_type_image(int32_t type);
// 19 characters: "(" reparse, sparse, directory, encrypted ")" archive " " system, hidden,
// read-only " " not indexed, integrity, no scrub; each piece its letters when the bit is set, as many
// blanks when not. -1 gives "INVALID".
ustring file_attributes_image(int32_t attributes);
