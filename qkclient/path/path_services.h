// path_services: what the path layer asks the file system about paths: a path's attributes, what a
// reparse point points at, the volume GUID path of the volume under a path, the file-system kind
// of that volume and the full path name of a relative path. These are the Windows file-system
// services (winfs/, which sits above this layer); it installs its own table when it exists. Until
// then this machine's stand-in answers (path_services_posix.cpp): a symbolic link is a reparse
// point, a folder on another device than its parent is a mount point, and a volume's GUID path
// is made from its device number. Every system call goes through upath::native, so a Windows path
// reaches its mapped folder and an unmapped drive fails naming the drive.
//
// Thread safety: the installed table is an atomic pointer; the stand-in keeps no state, so every
// call may run on any thread.
#pragma once

#include <cstdint>

#include "path/upath.h"

namespace path_services {

// Attribute bits as the Windows attribute query reports them.
enum : uint32_t {
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
  INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF,
};

// The kinds of reparse point GetReparsePointInfo answers (negative on failure).
enum : int32_t {
  REPARSE_USR_SYMLINK_DIR = 0,
  REPARSE_USR_DIR_JUNCTION = 1,
  REPARSE_SYS_DIR_JUNCTION = 2,
  REPARSE_NONE = 3,
  REPARSE_USR_MOUNT_POINT = 4,
  REPARSE_USR_SYMLINK_FILE = 5,
  REPARSE_SYS_SYMLINK_DIR = 6,
};

// Reparse tags.
enum : uint32_t { IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003, IO_REPARSE_TAG_SYMLINK = 0xA000000C };

// File-system kinds of a volume (0: any other, or nothing known).
enum : int32_t { FS_NTFS = 2, FS_REFS = 3, FS_CSVFS = 4 };

struct table {
  // The attributes of a path (the link itself, not its target), or INVALID_FILE_ATTRIBUTES with
  // the last error set.
  uint32_t (*GetFileAttributes)(const upath& path);
  // Reads the reparse point at path: its target (a volume GUID path for a mount point), its tag,
  // and a second target that callers prefer when it is not empty (the absolute form of a
  // relative link; emptied on every call). Answers the kind, REPARSE_NONE for a path that is no
  // reparse point, negative when the path cannot be read.
  int32_t (*GetReparsePointInfo)(const upath& path, upath& target, uint32_t& tag, upath& second);
  // The volume GUID path ("\\?\Volume{...}\", with its trailing separator) of the volume the path
  // lies on; false with the last error set when it cannot be had.
  bool (*getVolumeGuid)(const upath& path, upath& guid);
  // The file-system kind of the volume under a path.
  int32_t (*volume_fs_kind)(const upath& path);
  // The full path name of a relative path from the current folder, or the path's "\\" image
  // (after a warning) when it cannot be had.
  ustring (*getfullpathname)(const upath& path);
};

// Installs the services' table (null: the stand-in again).
void install(const table* services);

uint32_t GetFileAttributes(const upath& path);
int32_t GetReparsePointInfo(const upath& path, upath& target, uint32_t& tag, upath& second);
bool getVolumeGuid(const upath& path, upath& guid);
int32_t volume_fs_kind(const upath& path);
ustring getfullpathname(const upath& path);

// The text of the last system error, as the platform error describes it.
ustring last_error_text();

// This machine's stand-in.
extern const table posix_table;

}  // namespace path_services
