// Volume names and GUID paths: the run-time binding of the volume functions, the cached volume GUID
// of a path, and the look-ups of a volume's unique name, mount paths, device path and display name.
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"
#include "winfs/winfs_state.h"
#include "winfs/wservice.h"

namespace {

// The volume functions: looked up while the version code is above `above`; those marked needed
// must all be there for version codes 10 and above.
struct vn_function {
  const char* name;
  int32_t above;
  bool needed;
};
// With version code 9 just the first two rows are looked up; code 10 adds those above 9, and
// GetVolumePathNamesForVolumeNameW needs 11.
constexpr vn_function kVolumeFunctionTable[] = {
    {"GetDiskFreeSpaceExW", 2, true},
    {"QueryDosDeviceW", 2, false},
    {"FindFirstVolumeMountPointW", 9, true},
    {"FindNextVolumeMountPointW", 9, true},
    {"GetVolumeNameForVolumeMountPointW", 9, true},
    {"GetVolumePathNameW", 9, false},
    {"FindVolumeMountPointClose", 9, true},
    {"FindFirstVolumeW", 9, false},
    {"FindNextVolumeW", 9, false},
    {"FindVolumeClose", 9, false},
    {"SetVolumeMountPointW", 9, true},
    {"DeleteVolumeMountPointW", 9, true},
    {"GetVolumePathNamesForVolumeNameW", 10, false},
};

struct vn_binding {
  std::mutex lock;
  bool bound = false;             // a success is kept
  // Kept after an incomplete attempt too, so the next one asks just for the names still missing.
  std::set<std::string> present;  // the entry points found so far
};

vn_binding& volume_binding() {
  static auto* b = new vn_binding;
  return *b;
}

// A bound entry point.
bool vn_bound(const char* name) {
  vn_binding& b = volume_binding();
  std::lock_guard<std::mutex> hold(b.lock);
  return b.bound && b.present.count(name) != 0;
}

// The volume GUID paths already found, by path; at most 100.
constexpr size_t kGuidCacheLimit = 100;
winfs_state::locked_table<upath_map>& guid_cache() {
  static auto* c = new winfs_state::locked_table<upath_map>;
  return *c;
}

ustring vn_error_text(uint32_t error) { return platerror(static_cast<int32_t>(error)).describe(); }

upath vn_with_separator(const upath& path) {
  upath copy = path;
  copy.set_trailing_separator(true);
  return copy;
}

}  // namespace

// The inner block frees the binding's lock before the cache's is taken, so the two are never held
// together here.
void winfs_state::forget_volume_names() {
  {
    vn_binding& b = volume_binding();
    std::lock_guard<std::mutex> hold(b.lock);
    b.bound = false;
    b.present.clear();
  }
  auto& c = guid_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.entries.clear();
}

// The lock is held throughout, so a second thread waits for the outcome instead of loading the
// library alongside. Failure leaves `bound` false and the next call tries again.
bool init_volume_functions() {
  vn_binding& b = volume_binding();
  std::lock_guard<std::mutex> hold(b.lock);
  if (b.bound) return true;
  VolumeProvider& provider = volume_provider();
  if (!provider.load_volume_library()) return false;
  const int32_t code = windows_version_code();
  for (const vn_function& f : kVolumeFunctionTable)
    if (code > f.above && !b.present.count(f.name) && provider.exports(f.name)) b.present.insert(f.name);
  bool complete = true;
  // Below 10 nothing is demanded, so a true answer does not mean that a given function is there:
  // the callers here still ask vn_bound().
  if (code >= 10)
    for (const vn_function& f : kVolumeFunctionTable)
      if (f.needed && !b.present.count(f.name)) complete = false;
  b.bound = complete;
  return complete;
}

// On a miss the platform gives the root of the volume holding the path, then that root's GUID
// path. Failure sets errno and leaves `guid` as it was. The lock is free during the platform
// calls, so two threads missing the same path may both ask and both store the answer.
bool VolumeInfo::getVolumeGuid(const upath& path, upath& guid) {
  auto& cache = guid_cache();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end()) {
      guid = it->second;
      return true;
    }
  }
  const ustring shown = path.image("\\");
  if (trace_on()) debug::printf("getVolumeGuid cache miss on '%s'", shown.c_str());
  VolumeProvider& provider = volume_provider();
  ustring volume_path, name;
  if (uint32_t error = provider.GetVolumePathName(path, 32768, volume_path)) {
    debug::printf("getVolumeGuid GetVolumePathName(%s) failed - %s", shown.c_str(), vn_error_text(error).c_str());
    errno = errno_from_system_error(static_cast<int32_t>(error));
    return false;
  }
  if (uint32_t error = provider.GetVolumeNameForVolumeMountPoint(upath(volume_path), 100, name)) {
    debug::printf("getVolumeGuid GetVolumeNameForVolumeMountPoint(%s) failed - %s", volume_path.c_str(),
                  vn_error_text(error).c_str());
    errno = errno_from_system_error(static_cast<int32_t>(error));
    return false;
  }
  guid = upath(name);
  debug::printf("getVolumeGuid volGuid of '%s' is '%s'", shown.c_str(), guid.image("\\").c_str());
  std::lock_guard<std::mutex> hold(cache.lock);
  // A full cache drops nothing and takes nothing new: the first 100 paths stay until
  // forget_volume_names(), later ones are asked for each time.
  if (cache.entries.size() < kGuidCacheLimit) {
    cache.entries[path] = guid;
    if (trace_on()) {
      debug::printf("getVolumeGuid cache updated");
      for (const auto& [key, value] : cache.entries)
        debug::printf("  %s -> %s", key.image("\\").c_str(), value.image("\\").c_str());
    }
  }
  return true;
}

bool volumeinfo::IsVolume(const upath& path) {
  if (windows_version_code() <= 9 || !init_volume_functions() || !vn_bound("GetVolumeNameForVolumeMountPointW"))
    return false;
  // The platform function takes a root only with its trailing separator, so D: is asked as D:\.
  const upath root = vn_with_separator(path);
  ustring name;
  if (uint32_t error = volume_provider().GetVolumeNameForVolumeMountPoint(root, 260, name)) {
    debug::printf("volumeinfo::IsVolume(): GetVolumeNameForVolumeMountPoint(%s) failed with %s",
                  root.image("\\").c_str(), vn_error_text(error).c_str());
    return false;
  }
  return true;
}

// Answers the path as given when the version is too old, the binding fails or a platform call
// does; no error is reported.
upath unique_volume_name(const upath& path) {
  const int32_t code = windows_version_code();
  if (code <= 9 || !init_volume_functions()) return path;
  // Version codes 10 to 20 look among the cluster shared volumes first, with both texts lowered so
  // that case does not matter. The map is asked for without separators, so this answer ends
  // without one, as in \\?\Volume{v1}.
  if (code < 21) {
    const ustring text = path.image("\\").lower();
    for (const auto& [folder, volume] : VolumeInfo::get_csv_mntpts(false))
      if (text.contains(folder.image("\\").lower())) return volume;
  }
  if (vn_bound("GetVolumePathNameW") && vn_bound("GetVolumeNameForVolumeMountPointW")) {
    VolumeProvider& provider = volume_provider();
    ustring volume_path, name, unique;
    // Each call is fed by the one before, and the first error ends the chain: the volume root, its
    // GUID path, then the name of that GUID path, which is the answer. C:\mnt\d\data leads to
    // \\?\Volume{d}\.
    if (provider.GetVolumePathName(vn_with_separator(path), 260, volume_path) == 0 &&
        provider.GetVolumeNameForVolumeMountPoint(upath(volume_path), 260, name) == 0 &&
        provider.GetVolumeNameForVolumeMountPoint(upath(name), 260, unique) == 0)
      return upath(unique);
  }
  return path;
}

ustring unique_volume_name_text(const ustring& text) { return unique_volume_name(upath(text)).image("\\"); }

// Takes a path anywhere on the volume, since unique_volume_name() finds the GUID path first. An
// old version, a missing function, an empty path and a platform error all give the empty list.
stringlist VolumeInfo::GetVolumePathNamesForVolume(const upath& path) {
  stringlist result;
  if (windows_version_code() <= 10 || !init_volume_functions() || !vn_bound("GetVolumePathNamesForVolumeNameW") ||
      path.isempty())
    return result;
  const ustring unique = unique_volume_name(path).image("\\");
  stringlist names;
  uint32_t needed = 0;
  if (uint32_t error = volume_provider().GetVolumePathNamesForVolumeName(unique, 5200, names, needed)) {
    debug::printf("VolumeInfo::GetVolumePathNamesForVolume(%s) returned %s", unique.c_str(),
                  vn_error_text(error).c_str());
    return result;
  }
  for (const ustring& name : names)
    if (!name.isempty()) result.push_back(name);
  return result;
}

upath volume_device_path(const upath& path) {
  if (windows_version_code() < 10 || !init_volume_functions() || !vn_bound("QueryDosDeviceW") || path.isempty())
    return path;
  ustring text = path.elem_index(upath::elem_drive) == -1 ? path.image("\\") : unique_volume_name(path).image("\\");
  text = text.trim_trailing('\\');
  const ustring lower = text.lower();
  const ustring globalroot = "\\\\?\\globalroot";
  // Cuts the prefix from `text`, not from `lower`, so that the device name keeps its case.
  if (lower.find(globalroot) == 0) return upath(text.substr(static_cast<uint64_t>(globalroot.bytelength())));
  if (lower.find("\\\\?\\volume") == 0) {
    ustring device;
    if (volume_provider().QueryDosDevice(text.substr(4), 260, device) == 0) return upath(device);
  }
  return path;
}

ustring volume_display_name(const upath& path) {
  const ustring shown = path.image("\\");
  ustring storage;
  // is_csv_service_installed() fills `storage`, so the containment test must come after it; the
  // cluster functions are loaded only for a path that passes.
  if (windows_version_code() >= 18 && wservice::is_csv_service_installed(storage) && shown.contains(storage) &&
      init_csv_functions()) {
    ustring name;
    if (volume_provider().ClusterGetVolumePathName(path, 260, name) != 0) {
      output::msg(output::MSG_ERROR, "<12600>Could not get volume path name for CSV path %s", shown.c_str());
      // A failed cluster call ends here with an empty name; the mount paths are not tried.
      return ustring();
    }
    debug::printf("Display name for CSV volume %s is: %s", shown.c_str(), name.c_str());
    return name;
  }
  const stringlist names = VolumeInfo::GetVolumePathNamesForVolume(path);
  if (names.isempty()) return shown;
  ustring shortest = names[0];
  for (const ustring& name : names)
    if (name.charlength() < shortest.charlength()) shortest = name;
  return shortest;
}

ustring volume_display_name_of_text(const ustring& text) { return volume_display_name(upath(text)); }

// `error` may be null. A missing function is told before an empty argument, which leaves the
// starting ERROR_INVALID_PARAMETER in place; the platform is asked in neither case.
bool set_volume_mount_point(const upath& mount_point, const ustring& volume_name, uint32_t* error) {
  uint32_t e = win_errors::ERROR_INVALID_PARAMETER;
  if (!init_volume_functions() || !vn_bound("SetVolumeMountPointW"))
    e = win_errors::ERROR_PROC_NOT_FOUND;
  else if (!mount_point.isempty() && !volume_name.isempty())
    e = volume_provider().SetVolumeMountPoint(mount_point, volume_name);
  if (error) *error = e;
  return e == 0;
}

bool delete_volume_mount_point(const upath& mount_point) {
  if (!init_volume_functions() || !vn_bound("DeleteVolumeMountPointW") || mount_point.isempty()) return false;
  return volume_provider().DeleteVolumeMountPoint(mount_point) == 0;
}
