// The volume functions on Linux: volumes are mounted devices and mapped drives (linux_machine.h),
// their file systems are described from the mount table, statvfs and an extended-attribute probe.
// Volume mount points cannot be set or removed here (mounting needs privileges and a device), and
// there are no cluster resource utilities.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/drives.h"
#include "platform/native_path.h"
#include "winfs/linux_machine.h"
#include "winfs/volume_provider.h"
#include "winfs/win_errors.h"

namespace {

// What a file system can hold, as the platform's flag word says it (volinfo.h).
constexpr uint32_t kCaseful = 0x1 | 0x2 | 0x4;
// As the "<7324>" message in volumeinfo.cpp reads these bits, 0x40 is sparse files, 0x80 reparse
// points and 0x400000 hard links; 0x8 and 0x40000 below are access lists and data streams.
constexpr uint32_t kLinksAndSparse = 0x40 | 0x80 | 0x400000;
constexpr uint32_t kAccessLists = 0x8;
constexpr uint32_t kNamedStreams = 0x40000;
constexpr uint32_t kReadOnly = 0x80000;

// One row of the table that lv_flags searches by file system name; flags holds what the type
// supports before mount options and the probe add to it.
struct lv_fs_row {
  const char* type;
  uint32_t flags;
  bool access_lists;  // POSIX access lists unless mounted with "noacl"
};
// Names are compared whole and case-sensitively with the mount table's type. A type with no row
// keeps the starting values of lv_flags: names in full case, links and sparse files, but no access
// lists.
constexpr lv_fs_row kFileSystems[] = {
    {"ext2", kCaseful | kLinksAndSparse, true},
    {"ext3", kCaseful | kLinksAndSparse, true},
    {"ext4", kCaseful | kLinksAndSparse, true},
    {"xfs", kCaseful | kLinksAndSparse, true},
    {"btrfs", kCaseful | kLinksAndSparse, true},
    {"tmpfs", kCaseful | kLinksAndSparse, true},
    {"f2fs", kCaseful | kLinksAndSparse, true},
    {"zfs", kCaseful | kLinksAndSparse, true},
    {"jfs", kCaseful | kLinksAndSparse, true},
    {"ocfs2", kCaseful | kLinksAndSparse, true},
    {"vfat", 0x2 | 0x4, false},
    {"msdos", 0x4, false},
    {"exfat", 0x2 | 0x4, false},
    {"iso9660", 0x4, false},
    {"udf", 0x4, false},
};

// File systems of the kernel's own that hold no files of a volume.
constexpr const char* kPseudoFileSystems[] = {
    "proc",        "sysfs",      "cgroup",   "cgroup2",    "devpts",    "mqueue",    "debugfs",
    "tracefs",     "securityfs", "pstore",   "bpf",        "configfs",  "fusectl",   "autofs",
    "binfmt_misc", "nsfs",       "efivarfs", "rpc_pipefs", "selinuxfs", "hugetlbfs", "devtmpfs"};

// The names exports() says yes to. SetVolumeMountPointW and DeleteVolumeMountPointW are listed
// too, although the calls themselves answer ERROR_NOT_SUPPORTED.
constexpr const char* kVolumeFunctions[] = {"GetDiskFreeSpaceExW",
                                            "QueryDosDeviceW",
                                            "FindFirstVolumeMountPointW",
                                            "FindNextVolumeMountPointW",
                                            "GetVolumeNameForVolumeMountPointW",
                                            "GetVolumePathNameW",
                                            "FindVolumeMountPointClose",
                                            "FindFirstVolumeW",
                                            "FindNextVolumeW",
                                            "FindVolumeClose",
                                            "SetVolumeMountPointW",
                                            "DeleteVolumeMountPointW",
                                            "GetVolumePathNamesForVolumeNameW"};

// Compares whole comma-separated items, so a longer option that merely contains the name does not
// match. For "rw,noacl" and "noacl" the first pass compares "rw", the second starts at 3 and
// matches.
bool lv_has_option(const std::string& options, const char* name) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    if (options.compare(start, end - start, name) == 0) return true;
    // After the last item end equals the size, so this step moves start past it and ends the loop;
    // an empty list gets one pass over an empty item.
    start = end + 1;
  }
  return false;
}

// Builds the flag word in layers: the type's row, then access lists, named streams and read-only.
// A writable ext4 mount without "noacl" gives 0x4000CF, and 0x4400CF once the attribute probe
// succeeds.
uint32_t lv_flags(const mount_entry& mount, const std::string& native, const struct statvfs& v) {
  uint32_t flags = kCaseful | kLinksAndSparse;
  bool access_lists = false;
  for (const lv_fs_row& row : kFileSystems) {
    if (mount.fstype != row.type) continue;
    flags = row.flags;
    access_lists = row.access_lists;
  }
  // The option may stand among the options of this mount or those of the file system as a whole,
  // so both lists have to be free of it.
  if (access_lists && !lv_has_option(mount.options, "noacl") && !lv_has_option(mount.super_options, "noacl"))
    flags |= kAccessLists;
  // Named streams are kept as user extended attributes where the file system has them: asking for
  // one that is not there answers "no data" rather than "not supported".
  if (::getxattr(native.c_str(), "user.qk_probe", nullptr, 0) >= 0 || errno == ENODATA) flags |= kNamedStreams;
  // Taken from statvfs on the path itself rather than from the table's option text.
  if (v.f_flag & ST_RDONLY) flags |= kReadOnly;
  return flags;
}

// Adds a backslash only where one is missing, so "T:\" stays as it is and an empty text becomes a
// single backslash. The look-ups compare and store names in this form.
ustring lv_with_separator(const ustring& text) {
  const int32_t n = text.bytelength();
  return n > 0 && text.c_str()[n - 1] == '\\' ? text : text + "\\";
}

bool lv_pseudo(const std::string& type) {
  for (const char* p : kPseudoFileSystems)
    if (type == p) return true;
  return false;
}

// Apart from GetDriveType, the volume queries answer 0 or a Windows error code and write their
// results only once nothing can fail any more; GetVolumePathNamesForVolumeName also reports the
// needed size on failure. Paths go through the machine to a native path or a device number pair,
// which is then matched against the mount table.
class linux_volumes final : public VolumeProvider {
 public:
  explicit linux_volumes(linux_machine& machine) : machine_(machine) {}

  bool load_volume_library() override { return true; }
  bool exports(const char* entry_point) override {
    for (const char* name : kVolumeFunctions)
      if (strcmp(name, entry_point) == 0) return true;
    return false;
  }

  uint32_t GetVolumePathName(const upath& path, uint32_t capacity, ustring& volume_path) override {
    ustring text;
    // A GUID path already names its volume, so it is turned into device numbers and back into the
    // machine's own spelling of the name, without touching the file system.
    if (path.isVolumeGuidPath()) {
      uint32_t major = 0, minor = 0;
      if (!machine_.device_of_volume(path.element(1), major, minor)) return win_errors::ERROR_PATH_NOT_FOUND;
      text = machine_.volume_name(major, minor);
    } else {
      std::string native;
      uint32_t error = 0, major = 0, minor = 0;
      if (!machine_.native_of(path, native, error)) return error;
      const std::string root = machine_.volume_root(native, major, minor, error);
      // volume_root reports failure through error and not through its result, so this must be
      // tested before root is used.
      if (error) return error;
      text = lv_with_separator(windows_text_of(root));
    }
    // Checked before the assignment, so a caller with too small a capacity keeps its old text.
    if (!fits_units(text, capacity)) return win_errors::ERROR_FILENAME_EXCED_RANGE;
    volume_path = text;
    return 0;
  }

  uint32_t GetVolumeNameForVolumeMountPoint(const upath& root, uint32_t capacity, ustring& volume) override {
    uint32_t major = 0, minor = 0, error = 0;
    if (root.isVolumeGuidPath()) {
      if (!machine_.device_of_volume(root.element(1), major, minor)) return win_errors::ERROR_FILE_NOT_FOUND;
    } else {
      std::string native;
      if (!machine_.native_of(root, native, error)) return error;
      char resolved[PATH_MAX];
      // Links are resolved first because the root is compared as text below: a link to a mount
      // point then counts as that mount point. A path that does not exist fails here with its
      // errno translated.
      if (!::realpath(native.c_str(), resolved)) return win_errors::from_errno(errno);
      // Only a volume's root names a volume: a mount point or a mapped drive's folder.
      if (machine_.volume_root(resolved, major, minor, error) != resolved || error)
        return win_errors::ERROR_NOT_A_REPARSE_POINT;
    }
    const ustring text = machine_.volume_name(major, minor);
    if (!fits_units(text, capacity)) return win_errors::ERROR_FILENAME_EXCED_RANGE;
    volume = text;
    return 0;
  }

  uint32_t GetVolumePathNamesForVolumeName(const ustring& volume, uint32_t capacity, stringlist& names,
                                           uint32_t& needed) override {
    uint32_t major = 0, minor = 0;
    if (!machine_.device_of_volume(volume, major, minor)) return win_errors::ERROR_FILE_NOT_FOUND;
    stringlist found;
    // Drive letters are gathered before mount folders, which fixes the order of the answer.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string folder;
      struct stat st {};
      // A letter belongs to the volume when its folder lies on the same device; the folder need
      // not be the root of the mount.
      if (native_path::drive_folder(letter, folder) && ::stat(folder.c_str(), &st) == 0 &&
          ::major(st.st_dev) == major && ::minor(st.st_dev) == minor)
        found.push_back(ustring(std::string(1, letter) + ":\\"));
    }
    const std::shared_ptr<const mount_table> table = machine_.mounts();
    for (const mount_entry& e : table->entries()) {
      if (e.major != major || e.minor != minor) continue;
      const ustring text = lv_with_separator(windows_text_of(e.mount_point));
      // One device can be mounted at several places, and a mount point may translate to a text
      // already found as a drive root, so repeats are dropped.
      if (!found.contains(text)) found.push_back(text);
    }
    // Set before the capacity test, so a caller that gets ERROR_MORE_DATA knows how much to offer
    // on the next call; names is left alone in that case.
    needed = list_units(found);
    if (needed > capacity) return win_errors::ERROR_MORE_DATA;
    names = found;
    return 0;
  }

  uint32_t GetVolumeInformation(const upath& root, volume_information& info) override {
    // An empty root means the current directory; native_of is then skipped and "." is used as it
    // stands.
    std::string native = ".";
    uint32_t error = 0;
    if (!root.isempty() && !machine_.native_of(root, native, error)) return error;
    struct statvfs v {};
    if (::statvfs(native.c_str(), &v) != 0) return win_errors::from_errno(errno);
    // holding() hands back a plain pointer, so the table is kept in a local for as long as mount
    // is used.
    const std::shared_ptr<const mount_table> table = machine_.mounts();
    const mount_entry* mount = table->holding(real_path_of(native));
    if (!mount) return win_errors::ERROR_PATH_NOT_FOUND;
    info.fs_name = ustring(mount->fstype);
    info.flags = lv_flags(*mount, native, v);
    info.label = machine_.volume_label(mount->major, mount->minor);
    // The cast keeps the low 32 bits where the file system identifier is wider.
    info.serial = static_cast<uint32_t>(v.f_fsid);
    info.max_component_length = static_cast<uint32_t>(v.f_namemax);
    return 0;
  }

  uint32_t GetDiskFreeSpace(const upath& root, uint64_t& total, uint64_t& free) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(root, native, error)) return error;
    struct statvfs v {};
    if (::statvfs(native.c_str(), &v) != 0) return win_errors::from_errno(errno);
    // Block counts are in units of f_frsize, not f_bsize. Widening comes before the multiplication
    // so large volumes do not overflow: 262144 blocks of 4096 give 1073741824 bytes.
    total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    // f_bfree also counts blocks reserved for privileged users, so this can exceed what an
    // ordinary user may write.
    free = static_cast<uint64_t>(v.f_bfree) * v.f_frsize;
    return 0;
  }

  // The mounts of real file systems in folders below the root's own mount, as the table lists them.
  uint32_t FindVolumeMountPoints(const upath& root, stringlist& folders) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(root, native, error)) return error;
    const std::shared_ptr<const mount_table> table = machine_.mounts();
    const mount_entry* own = table->holding(real_path_of(native));
    if (!own) return win_errors::ERROR_PATH_NOT_FOUND;
    std::string base = own->mount_point;
    // The closing slash keeps "/mnt" from matching "/mnt2", and makes the root's own mount point
    // shorter than base, so the size test below skips it.
    if (base.back() != '/') base += '/';
    for (const mount_entry& e : table->entries()) {
      if (lv_pseudo(e.fstype) || e.mount_point.size() <= base.size() ||
          e.mount_point.compare(0, base.size(), base) != 0)
        continue;
      // With base "/mnt/", a mount at "/mnt/a/b" becomes "a\b\", relative to the root's mount and
      // ending in a separator.
      std::string relative = e.mount_point.substr(base.size());
      for (char& c : relative)
        if (c == '/') c = '\\';
      const ustring folder(relative + "\\");
      if (!folders.contains(folder)) folders.push_back(folder);
    }
    // Folders are appended to the caller's list, and the emptiness test looks at that whole list.
    return folders.isempty() ? static_cast<uint32_t>(win_errors::ERROR_NO_MORE_FILES) : 0u;
  }

  uint32_t QueryDosDevice(const ustring& name, uint32_t capacity, ustring& device) override {
    uint32_t major = 0, minor = 0;
    if (!machine_.device_of_volume(name, major, minor)) return win_errors::ERROR_FILE_NOT_FOUND;
    const std::shared_ptr<const mount_table> table = machine_.mounts();
    const mount_entry* mount = table->of_device(major, minor);
    if (!mount) return win_errors::ERROR_FILE_NOT_FOUND;
    std::string text = mount->source;
    // A source that is a path keeps its shape with the slashes turned, "/dev/sda1" becoming
    // "\dev\sda1"; other sources get a prefix, "tmpfs" becoming "\Device\tmpfs".
    if (!text.empty() && text[0] == '/') {
      for (char& c : text)
        if (c == '/') c = '\\';
    } else {
      text = "\\Device\\" + text;
    }
    if (!fits_units(ustring(text), capacity)) return win_errors::ERROR_INSUFFICIENT_BUFFER;
    device = ustring(text);
    return 0;
  }

  uint32_t SetVolumeMountPoint(const upath&, const ustring&) override { return win_errors::ERROR_NOT_SUPPORTED; }
  uint32_t DeleteVolumeMountPoint(const upath&) override { return win_errors::ERROR_NOT_SUPPORTED; }

  uint32_t FindVolumes(stringlist& volumes) override {
    const std::shared_ptr<const mount_table> table = machine_.mounts();
    for (const mount_entry& e : table->entries()) {
      if (lv_pseudo(e.fstype)) continue;
      const ustring name = machine_.volume_name(e.major, e.minor);
      // Several mounts of one device share a volume name, which is listed once, at the place of
      // its first mount.
      if (!volumes.contains(name)) volumes.push_back(name);
    }
    return 0;
  }

  int32_t GetDriveType(const upath& root) override {
    std::string native;
    uint32_t error = 0;
    // The result is a drive type, so the error code has no way out and a path that cannot be
    // translated counts as having no root.
    if (!machine_.native_of(root, native, error)) return DRIVE_NO_ROOT_DIR;
    return winInfo::folder_drive_type(native);
  }

  // The cluster calls agree with one another: loading fails, no entry point is exported, and a
  // direct call answers ERROR_PROC_NOT_FOUND.
  uint32_t load_cluster_library() override { return win_errors::ERROR_MOD_NOT_FOUND; }
  bool cluster_exports(const char*) override { return false; }
  uint32_t release_cluster_library() override { return 0; }
  uint32_t ClusterGetVolumePathName(const upath&, uint32_t, ustring&) override {
    return win_errors::ERROR_PROC_NOT_FOUND;
  }
  uint32_t ClusterGetVolumeNameForVolumeMountPoint(const upath&, uint32_t, ustring&) override {
    return win_errors::ERROR_PROC_NOT_FOUND;
  }

 private:
  // Not owned; the machine has to outlive the provider.
  linux_machine& machine_;
};

}  // namespace

// Each call builds a separate provider that the caller owns, for a machine of the caller's
// choosing.
std::unique_ptr<VolumeProvider> make_linux_volume_provider(linux_machine& machine) {
  return std::make_unique<linux_volumes>(machine);
}

// Built on the first call, which the language makes thread-safe, and never deleted, so it remains
// usable while other statics are destroyed.
VolumeProvider& linux_volume_provider() {
  static auto* provider = new linux_volumes(linux_machine::instance());
  return *provider;
}
