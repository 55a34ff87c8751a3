// Drives on Linux: the letters of the drive mapping, their types from the file system (statfs) of
// the mapped folder, their sizes from statvfs.
#include "platform/drives.h"

#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "platform/native_path.h"
#include "text/format.h"

namespace {

// Null until set_excluded_volumes stores a test, and null excludes nothing. Relaxed order
// publishes only the pointer, so whatever data a test relies on must be ready before other threads
// list drives.
std::atomic<winInfo::volume_exclusion> g_excluded{nullptr};

// The letter is kept as given: 'C' gives "C:\" and 'c' gives "c:\".
ustring root_of(char letter) { return ustring(std::string(1, letter) + ":\\"); }

struct volume_size {
  uint64_t total = 0;
  uint64_t free = 0;       // all free blocks
  uint64_t available = 0;  // free blocks the caller may use
};

// The sizes of the volume under a path (Windows form or native); false, with errno, when unknown.
bool size_of(const ustring& path, volume_size& out) {
  std::string native, why;
  if (!native_path::map(path.c_str(), native, &why)) {
    // The mapping explains its failure in a string, not in errno. Setting errno here keeps the
    // promise of size_of, since gettotalbytes prints it through strerror.
    errno = ENOENT;
    return false;
  }
  struct statvfs v {};
  if (statvfs(native.c_str(), &v) != 0) return false;
  // Block counts are in units of f_frsize, and the cast makes the product 64 bits wide: 1000
  // blocks of 4096 bytes give 4096000.
  out.total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  out.free = static_cast<uint64_t>(v.f_bfree) * v.f_frsize;
  out.available = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  return true;
}

// The type is checked first, so a letter that is not a fixed drive never reaches statvfs and
// leaves out untouched.
bool fixed_drive_size(char letter, volume_size& out) {
  return winInfo::drive_type(letter) == DRIVE_FIXED && size_of(root_of(letter), out);
}

}  // namespace

// ---- Drive letters ----

int32_t winInfo::drive_type(char letter) {
  std::string folder;
  if (!native_path::drive_folder(letter, folder)) return DRIVE_NO_ROOT_DIR;
  return folder_drive_type(folder);
}

int32_t winInfo::folder_drive_type(const std::string& folder) {
  struct statfs fs {};
  // Any statfs failure, not just a missing folder, reads as no drive.
  if (statfs(folder.c_str(), &fs) != 0) return DRIVE_NO_ROOT_DIR;
  // The width and sign of f_type differ between platforms. Comparing as 32 unsigned bits keeps
  // magic numbers with the top bit set, such as 0xFF534D42 for CIFS, from being missed through
  // sign extension.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
      return DRIVE_REMOTE;
    case ISOFS_SUPER_MAGIC:
    case UDF_SUPER_MAGIC:
      return DRIVE_CDROM;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return DRIVE_RAMDISK;
    // A file system not listed above counts as fixed, so a further network file system needs its
    // own case. No case yields DRIVE_REMOVABLE.
    default:
      return DRIVE_FIXED;
  }
}

void winInfo::set_excluded_volumes(volume_exclusion test) { g_excluded.store(test, std::memory_order_relaxed); }

stringlist winInfo::get_local_drives(bool removable_and_cdrom, bool network) {
  stringlist roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    int32_t type = drive_type(letter);
    // RAM disks and letters without a folder match none of these terms, whatever the flags.
    bool wanted = type == DRIVE_FIXED || (removable_and_cdrom && (type == DRIVE_REMOVABLE || type == DRIVE_CDROM)) ||
                  (network && type == DRIVE_REMOTE);
    if (!wanted) continue;
    ustring root = root_of(letter);
    // Loaded once, so the pointer that is checked is also the one called, even if the test is
    // replaced in between.
    volume_exclusion excluded = g_excluded.load(std::memory_order_relaxed);
    if (excluded && excluded(root)) {
      debug::printf("winInfo::get_local_drives excluding drive %s due to --no-query-vols flag", root.c_str());
      continue;
    }
    std::string folder;
    native_path::drive_folder(letter, folder);
    // Listing a folder needs read permission and entering it needs search permission. Only EACCES
    // drops the drive; after any other failure it stays in the list.
    if (access(folder.c_str(), R_OK | X_OK) != 0 && errno == EACCES) {
      output::msg(output::WARNING, "Local volume \"%s\" not accessible, not adding it to local volumes list",
                  root.c_str());
      continue;
    }
    roots.push_back(root);
  }
  return roots;
}

// Asks the mapping alone and not the file system, so a letter whose folder is missing still counts
// as taken.
ustring first_free_drive_letter() {
  std::string folder;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (!native_path::drive_folder(letter, folder)) return root_of(letter);
  return ustring();
}

ustring drive_type_image(int32_t type) {
  static const char* const names[] = {"Invalid", "Removable", "Local Fixed Disk", "Network Connection",
                                      "CDROM",   "RamDisk"};
  // Type 1 is entry 0, so 3 gives names[2], "Local Fixed Disk". The range check keeps 0, negative
  // numbers and 7 upwards away from the array.
  if (type >= 1 && type <= 6) return ustring(names[type - 1]);
  return format_string("Unknown (%d)", type);
}

// ---- Sizes ----

uint64_t file_system_info::getfreebytes(const ustring& path) {
  debug::printf("file_system_info::getfreebytes(%s) windows", path.c_str());
  volume_size size;
  // Uses the blocks open to the caller, whereas drive_free_bytes counts all free blocks, so the
  // two can differ for one volume.
  return size_of(path, size) ? size.available : UINT64_MAX;
}

uint64_t file_system_info::gettotalbytes(const ustring& path) {
  debug::printf("file_system_info::gettotalbytes: for windows, path %s", path.c_str());
  // statvfs answers for any path on the volume, a file as well as a folder, so the mount path is
  // never needed.
  volume_size size;
  bool ok = size_of(path, size);
  // Saved before the formatting and trace calls below, which may change errno. On failure the
  // trace shows size 0 while the caller gets all ones.
  int err = ok ? 0 : errno;
  debug::printf("file_system_info::gettotalbytes: ret=%d size=%s error=%s", ok ? 1 : 0,
                format_string("%llu", static_cast<unsigned long long>(size.total)).c_str(), strerror(err));
  return ok ? size.total : UINT64_MAX;
}

int64_t drive_free_bytes(char letter) {
  volume_size size;
  return fixed_drive_size(letter, size) ? static_cast<int64_t>(size.free) : -1;
}

int64_t fixed_drives_used_bytes() {
  int64_t used = 0;
  volume_size size;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (fixed_drive_size(letter, size)) used += static_cast<int64_t>(size.total - size.free);
  return used;
}

void trace_fixed_drives() {
  // One variable serves all letters: a successful call rewrites its three fields, and a failed one
  // skips the letter before they are read.
  volume_size size;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!fixed_drive_size(letter, size)) continue;
    ustring root = root_of(letter);
    debug::printf("%s Disk Total Bytes %llu", root.c_str(), static_cast<unsigned long long>(size.total));
    debug::printf("%s Disk Free Bytes %llu", root.c_str(), static_cast<unsigned long long>(size.free));
    debug::printf("%s Disk Used Bytes %llu", root.c_str(), static_cast<unsigned long long>(size.total - size.free));
  }
}

// ---- File attributes ----

ustring file_attributes_image(int32_t attributes) {
  // Must come before the bit tests, because -1 has every bit set and would print as all attributes
  // present.
  if (attributes == -1) return ustring("INVALID");
  struct piece {
    uint32_t bit;  // 0: always written
    const char* text;
  };
  // The order is the output order, and the text lengths add up to the fixed 19 characters. A
  // changed piece shifts every column after it.
  static const piece pieces[] = {
      {0, "("},   {0x400, "Rp"}, {0x200, "Sp"}, {0x10, "D"}, {0x4000, "Enc"}, {0, ")"},      {0x20, "A"},    {0, " "},
      {0x4, "S"}, {0x2, "H"},    {0x1, "R"},    {0, " "},    {0x2000, "I"},   {0x8000, "V"}, {0x20000, "X"},
  };
  std::string text;
  auto bits = static_cast<uint32_t>(attributes);
  for (const piece& p : pieces) {
    // For 0x21 only "A" (0x20) and "R" (0x1) match. The other attribute pieces become blanks of
    // their own length, giving "(        )A   R    ".
    if (p.bit == 0 || (bits & p.bit))
      text += p.text;
    else
      text.append(strlen(p.text), ' ');
  }
  return ustring(text);
}
