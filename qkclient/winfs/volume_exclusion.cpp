// The volumes excluded from querying: one process-wide set of volume names (paths ending in a
// separator) that only grows, under its own lock. It also answers the drive list's exclusion test.
#include <mutex>
#include <set>
#include <string>

#include "base/debug.h"
#include "platform/drives.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"
#include "winfs/winfs_state.h"

namespace {

winfs_state::locked_table<std::set<upath>>& excluded_volumes() {
  static auto* s = new winfs_state::locked_table<std::set<upath>>;
  return *s;
}

// Adds a path (with its trailing separator); false when it was there already.
bool ve_add(const upath& path) {
  auto& s = excluded_volumes();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.entries.insert(path).second;
}

bool ve_root_excluded(const ustring& root) { return VolumeInfo::isExcluded(upath(root)); }

// A GUID path's mount paths; the buffer grows while the platform asks for more.
void ve_add_mount_paths(const ustring& volume) {
  uint32_t capacity = 512;
  for (int attempt = 0; attempt < 8; ++attempt) {
    stringlist names;
    uint32_t needed = 0;
    const uint32_t error = volume_provider().GetVolumePathNamesForVolumeName(volume, capacity, names, needed);
    if (error == win_errors::ERROR_MORE_DATA && needed > capacity) {
      capacity = needed;
      continue;
    }
    if (error != 0) return;
    for (const ustring& name : names) {
      upath path(name);
      path.set_trailing_separator(true);
      debug::printf("VolumeInfo::setExcludeVols got drive='%s'", path.image("\\").c_str());
      ve_add(path);
    }
    return;
  }
}

}  // namespace

void winfs_state::forget_exclusions() {
  auto& s = excluded_volumes();
  std::lock_guard<std::mutex> hold(s.lock);
  s.entries.clear();
}

bool VolumeInfo::isExcluded(const upath& mount_path) {
  upath key = mount_path;
  key.set_trailing_separator(true);
  auto& s = excluded_volumes();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.entries.count(key) != 0;
}

void VolumeInfo::setExcludeVols(const stringlist& list) {
  // From now on the drive list leaves the excluded volumes out as well.
  winInfo::set_excluded_volumes(&ve_root_excluded);
  int32_t index = -1;
  for (const ustring& entry : list) {
    ++index;
    if (entry.isempty()) continue;
    upath path(entry);
    path.set_trailing_separator(true);
    if (isExcluded(path)) continue;
    if (trace_on()) debug::printf("VolumeInfo::setExcludeVols exlist[%d]='%s'", index, path.image("\\").c_str());
    ve_add(path);
    ustring name;
    if (volume_provider().GetVolumeNameForVolumeMountPoint(path, 50, name) != 0) {
      debug::printf("VolumeInfo::setExcludeVols failed to convert path '%s' to volume GUID path", entry.c_str());
      continue;
    }
    upath volume(name);
    volume.set_trailing_separator(true);
    debug::printf("VolumeInfo::setExcludeVols successfully converted path to '%s'", volume.image("\\").c_str());
    ve_add(volume);
    ve_add_mount_paths(name);
  }
  auto& s = excluded_volumes();
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    count = s.entries.size();
  }
  if (count > 0)
    debug::printf("VolumeInfo::setExcludeVols got %s volumes to exclude from querying", std::to_string(count).c_str());
}
