#include "dirrec/path_probes.h"

#include "path/path_services.h"
#include "winfs/mount_point_tables.h"

namespace {

// The path with its trailing separator: a drive's root, or the root of the volume mounted at a folder.
upath probed_with_separator(const upath& path) {
  upath copy = path;
  copy.set_trailing_separator(true);
  return copy;
}

}  // namespace

bool upath_exists(const upath& path) {
  if (path.isempty()) return false;
  if (path_services::GetFileAttributes(path) != path_services::INVALID_FILE_ATTRIBUTES) return true;
  // A mount folder whose own entry cannot be read answers for the root of the volume mounted there.
  if (win_mount_points_mapping().lookup(path.image("\\")).isempty()) return false;
  return path_services::GetFileAttributes(probed_with_separator(path)) != path_services::INVALID_FILE_ATTRIBUTES;
}

bool upath_isfile(const upath& path) {
  if (path.isempty()) return false;
  const uint32_t attributes = path_services::GetFileAttributes(path);
  if (attributes != path_services::INVALID_FILE_ATTRIBUTES && !(attributes & path_services::FILE_ATTRIBUTE_DIRECTORY))
    return true;
  uint32_t found = 0;
  return path_probes::find_entry(path, found) && !(found & path_services::FILE_ATTRIBUTE_DIRECTORY);
}

bool upath_isdir(const upath& path) {
  // The empty path is no folder, though with a separator it would read as the root.
  if (path.isempty()) return false;
  uint32_t attributes = path_services::GetFileAttributes(path);
  if (attributes != path_services::INVALID_FILE_ATTRIBUTES && (attributes & path_services::FILE_ATTRIBUTE_DIRECTORY))
    return true;
  if (attributes == path_services::INVALID_FILE_ATTRIBUTES && !path.ends_with_separator()) {
    // A drive given as "C:" names its root with the separator.
    attributes = path_services::GetFileAttributes(probed_with_separator(path));
    if (attributes != path_services::INVALID_FILE_ATTRIBUTES && (attributes & path_services::FILE_ATTRIBUTE_DIRECTORY))
      return true;
  }
  uint32_t found = 0;
  return path_probes::find_entry(path, found) && (found & path_services::FILE_ATTRIBUTE_DIRECTORY);
}
