// The path services on this machine: attributes from lstat, symbolic links as reparse points,
// folders on another device than their parent as mount points, volume GUID paths from device
// numbers, full path names from the current folder.
#include "path/path_services.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/output.h"
#include "platform/native_path.h"
#include "text/format.h"

namespace path_services {
namespace {

// The native path of a path; false (errno ENOENT) when it has none.
bool native_of(const upath& path, std::string& out) {
  if (path.native(out)) return true;
  errno = ENOENT;
  return false;
}

// A folder on another device than the folder above it.
bool is_mount_point(const std::string& folder, const struct stat& st) {
  struct stat up;
  if (::stat((folder + "/..").c_str(), &up) != 0) return false;
  return up.st_dev != st.st_dev;
}

// The Windows form of a native path: its drive form when it lies in a mapped folder, else the
// native text itself (a rooted path of the Windows kind).
upath windows_form(const std::string& native) {
  std::string windows;
  if (!native_path::to_windows(native.c_str(), windows)) windows = native;
  return upath(ustring(windows), 2);
}

upath volume_guid_path(dev_t device) {
  const ustring text = format_string("\\\\?\\Volume{%08x-0000-0000-0000-%012llx}\\", major(device),
                                     static_cast<unsigned long long>(minor(device)));
  return upath(text, 2);
}

uint32_t posix_GetFileAttributes(const upath& path) {
  std::string native;
  struct stat st;
  if (!native_of(path, native) || ::lstat(native.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  uint32_t attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (is_mount_point(native, st)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

int32_t posix_GetReparsePointInfo(const upath& path, upath& target, uint32_t& tag, upath& second) {
  second = upath();
  tag = 0;
  std::string native;
  struct stat st;
  if (!native_of(path, native) || ::lstat(native.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(native.c_str(), link.data(), link.size());
    if (n < 0) return -1;
    link.resize(static_cast<size_t>(n));
    tag = IO_REPARSE_TAG_SYMLINK;
    if (!link.empty() && link[0] == '/') {
      target = windows_form(link);
    } else {
      // A relative link: its relative form, and the absolute form beside the link.
      target = upath(ustring(link), 2);
      second = path.parentdir().append(target).normalize();
    }
    struct stat to;
    return ::stat(native.c_str(), &to) == 0 && S_ISDIR(to.st_mode) ? REPARSE_USR_SYMLINK_DIR : REPARSE_USR_SYMLINK_FILE;
  }
  if (S_ISDIR(st.st_mode) && is_mount_point(native, st)) {
    tag = IO_REPARSE_TAG_MOUNT_POINT;
    target = volume_guid_path(st.st_dev);
    target.set_trailing_separator(false);
    return REPARSE_USR_MOUNT_POINT;
  }
  return REPARSE_NONE;
}

bool posix_getVolumeGuid(const upath& path, upath& guid) {
  std::string native;
  if (!native_of(path, native)) return false;
  // As the volume-path query, a path that does not exist lies on the volume of the deepest folder
  // above it that does.
  struct stat st;
  while (::stat(native.c_str(), &st) != 0) {
    const size_t cut = native.find_last_of('/');
    if (cut == std::string::npos || native == "/") return false;
    native = cut == 0 ? "/" : native.substr(0, cut);
  }
  guid = volume_guid_path(st.st_dev);
  return true;
}

int32_t posix_volume_fs_kind(const upath& /*path*/) { return 0; }

ustring posix_getfullpathname(const upath& path) {
  std::string folder(PATH_MAX, '\0');
  if (!::getcwd(folder.data(), folder.size())) {
    output::msg(output::MSG_WARNING, "<6777>Cannot translate path '%s' to full path, proceeding with original path",
                path.image("\\").c_str());
    return path.image("\\");
  }
  folder.resize(strlen(folder.c_str()));
  // Joined as text, "." and ".." resolved, links not followed (as the system's full-path query).
  upath full = windows_form(folder).append(path).normalize();
  full.set_trailing_separator(path.ends_with_separator());
  return full.image("\\");
}

}  // namespace

const table posix_table = {posix_GetFileAttributes, posix_GetReparsePointInfo, posix_getVolumeGuid,
                           posix_volume_fs_kind, posix_getfullpathname};

}  // namespace path_services
