/*
 * Answers the path layer's questions through a table of five functions that forward to the reparse
 * provider, ReparsePoints, VolumeInfo or the path layer's own full-name function. On the way a
 * failed attribute query becomes an errno value and a reparse type becomes a tag. The table takes
 * effect once install_winfs_path_services hands its address to the path layer.
 */
#include "winfs/winfs_path_services.h"

#include <cerrno>

#include "base/exceptions.h"
#include "path/path_services.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/volumeinfo.h"

namespace {

// The tag a reparse type is read from.
uint32_t ps_tag_of(int32_t type) {
  switch (type) {
    case REPARSE_USER_SYMLINK_DIR:
    case REPARSE_USER_SYMLINK_FILE:
    case REPARSE_SYSTEM_SYMLINK_DIR:
      return ReparsePoints::IO_REPARSE_TAG_SYMLINK;
    case REPARSE_USER_DIR_JUNCTION:
    case REPARSE_SYSTEM_DIR_JUNCTION:
    case REPARSE_USER_MOUNT_POINT:
      return ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT;
    case REPARSE_DEDUP:
      return ReparsePoints::IO_REPARSE_TAG_DEDUP;
    case REPARSE_DFS:
      return ReparsePoints::IO_REPARSE_TAG_DFS;
    case REPARSE_SIS:
      return ReparsePoints::IO_REPARSE_TAG_SIS;
    case REPARSE_CLUSTERSHAREDVOL:
      return ReparsePoints::IO_REPARSE_TAG_CSV;
    default:
      return 0;
  }
}

// errno is set only when the query fails, so it means something only after
// INVALID_FILE_ATTRIBUTES.
uint32_t ps_attributes(const upath& path) {
  uint32_t error = 0;
  const uint32_t attributes = reparse_provider().GetFileAttributes(path, error);
  if (attributes == INVALID_FILE_ATTRIBUTES) errno = errno_from_system_error(static_cast<int32_t>(error));
  return attributes;
}

// The tag is derived from the returned type, so a type without a case in ps_tag_of gives tag 0.
int32_t ps_reparse_point(const upath& path, upath& target, uint32_t& tag, upath& second) {
  const int32_t type = ReparsePoints::GetReparsePointInfo(path, target, nullptr, &second);
  tag = ps_tag_of(type);
  return type;
}

int32_t ps_volume_fs_kind(const upath& path) { return VolumeInfo::getVolInfo(path, false).fs_kind; }

// The full path name of a relative path: the path layer's own answer.
ustring ps_full_path(const upath& path) { return path_services::posix_table.getfullpathname(path); }

// The entries are positional and must keep the member order of path_services::table. Static
// storage keeps the installed pointer valid.
constexpr path_services::table winfs_table = {ps_attributes, ps_reparse_point, VolumeInfo::getVolumeGuid,
                                              ps_volume_fs_kind, ps_full_path};

}  // namespace

void install_winfs_path_services() { path_services::install(&winfs_table); }
