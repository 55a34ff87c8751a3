// linux_machine: how this machine's mounts look as Windows volumes, for the two Linux providers.
//
// - A volume is a mounted device (the major:minor of the mount table). Its volume GUID path is
//   "\\?\Volume{<uuid>}\" when the device has a file-system UUID (a /dev/disk/by-uuid link that
//   resolves to a block device whose sys entry names that major:minor), else
//   "\\?\Volume{<major, 8 hex digits>-0000-0000-0000-<minor, 12 hex digits>}\". Its label is the
//   name of its /dev/disk/by-label link.
// - A volume is reached at each of its mount points and, as a drive, at the root of every mapped
//   drive whose folder lies on it; the root of a path's volume is the deepest of the two that
//   holds the path (symbolic links in the path followed). A folder that lies in a mapped drive has
//   its drive form ("T:\mnt"), any other its native text with backslashes ("\dev\shm").
// - The mount table is /proc/self/mountinfo, read once and again only when the kernel reports a
//   change on it (poll(2) with POLLPRI), not on every call.
//
// Thread safety: the table is swapped under the object's lock and read through a shared pointer;
// every call may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "path/upath.h"
#include "text/ustring.h"

struct mount_entry {
  std::string mount_point;  // unescaped
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  std::string fstype;
  std::string source;
  std::string options;        // the mount's own options
  std::string super_options;  // the file system's options
};

// One line of /proc/self/mountinfo ("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root
// rw,errors=continue"), with the octal escapes of its paths undone. False for a line that does not
// have that shape.
bool parse_mountinfo_line(std::string_view line, mount_entry& out);

class mount_table {
 public:
  // Every line that parses, in the table's order.
  static mount_table parse(std::string_view text);

  const std::vector<mount_entry>& entries() const { return entries_; }
  // The mount at a folder: the last one there, which hides those under it; null when none.
  const mount_entry* at(std::string_view folder) const;
  // The mount whose point is the longest prefix (element by element) of a real path.
  const mount_entry* holding(std::string_view real_path) const;
  // The first mount of a device.
  const mount_entry* of_device(uint32_t major, uint32_t minor) const;

 private:
  std::vector<mount_entry> entries_;
};

class linux_machine {
 public:
  struct roots {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string dev_disk = "/dev/disk";          // by-uuid and by-label
    std::string sys_block = "/sys/class/block";  // <device>/dev holds "major:minor"
  };
  linux_machine();
  explicit linux_machine(roots r);
  ~linux_machine();
  linux_machine(const linux_machine&) = delete;
  linux_machine& operator=(const linux_machine&) = delete;

  // The process's machine with the real roots.
  static linux_machine& instance();

  // The mount table, read again when it has changed since the last call.
  std::shared_ptr<const mount_table> mounts();

  // "\\?\Volume{...}\" of a device, and its label ("" when it has none).
  ustring volume_name(uint32_t major, uint32_t minor) const;
  ustring volume_label(uint32_t major, uint32_t minor) const;
  // The device of a volume GUID path ("\\?\Volume{...}\" or "Volume{...}"): a mounted device or the
  // device of a mapped drive's folder. False when no such volume is here.
  bool device_of_volume(const ustring& volume, uint32_t& major, uint32_t& minor);

  // The native path of a Windows path: drives and shares through the drive mapping, a volume GUID
  // path under its volume's first mount point. False with the error when it has none.
  bool native_of(const upath& path, std::string& native, uint32_t& error);
  // The root of the volume that holds a native path (see above), and its device.
  std::string volume_root(const std::string& native, uint32_t& major, uint32_t& minor, uint32_t& error);

 private:
  // The device whose by-<kind> link is named; "" when none.
  std::string link_name(const char* kind, uint32_t major, uint32_t minor) const;
  void read_table();

  roots roots_;
  std::mutex lock_;  // guards fd_ and table_
  int fd_ = -1;
  std::shared_ptr<const mount_table> table_;
  // The names found for devices (major << 32 | minor), dropped when the table is read again; taken
  // after lock_ when both are held.
  mutable std::mutex names_lock_;
  mutable std::map<uint64_t, ustring> names_;
};

// The Windows text of a native path: its drive form inside a mapped drive, else its native text
// with backslashes.
ustring windows_text_of(const std::string& native);
// The real path of a native path: links resolved in the part that exists, the rest kept as given.
std::string real_path_of(const std::string& native);

class VolumeProvider;
class ReparseProvider;
// Providers over a machine of one's own (tests give it scratch roots); the machine outlives them.
std::unique_ptr<VolumeProvider> make_linux_volume_provider(linux_machine& machine);
std::unique_ptr<ReparseProvider> make_linux_reparse_provider(linux_machine& machine);
