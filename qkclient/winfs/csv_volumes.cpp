// Cluster shared volumes: the run-time binding of the cluster resource utilities and the map of the
// cluster-shared-volume folders under the cluster storage folder to their volumes.
#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "winfs/mount_point_tables.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"
#include "winfs/wservice.h"

namespace {

constexpr uint32_t kCsvAttrReparse = 0x400;
constexpr uint32_t kCsvMountPointTag = 0xA0000003;

}  // namespace

// Loads the library and checks for the two functions needed by name. On success the library stays
// loaded for the caller's queries; if either function is missing it is released again, so a false
// result leaves nothing loaded by this call.
bool init_csv_functions() {
  if (windows_version_code() < 18) return false;
  VolumeProvider& provider = volume_provider();
  if (provider.load_cluster_library() != 0) {
    output::msg(output::MSG_INFO, "Failed initialize ResUtils DLL for CSV APIs");
    return false;
  }
  debug::printf("Initialized ResUtils DLL for CSV APIs");
  if (provider.cluster_exports("ClusterGetVolumePathName") &&
      provider.cluster_exports("ClusterGetVolumeNameForVolumeMountPoint"))
    return true;
  const uint32_t error = provider.release_cluster_library();
  output::msg(output::MSG_ERROR, "<12599>Failed lo initialize ResUtils DLL for CSV APIs, errorcode %d",
              static_cast<int32_t>(error));
  return false;
}

upath_map VolumeInfo::get_csv_mntpts(bool trailing) {
  upath_map map;
  ustring root;
  // The service check also fills root, the folder searched below, so it has to run before root is
  // used. Both reasons for leaving here are ordinary ones and give an empty map without a message.
  if (windows_version_code() <= 17 || !wservice::is_csv_service_installed(root)) return map;
  if (!init_csv_functions()) {
    output::msg(output::MSG_ERROR, "<12601>Can not load CSV Dll to build CSV mount points list");
    return map;
  }
  find_data entry;
  uint32_t error = 0;
  csv_find_handle search(reparse_provider().FindFirstFile(upath(root + "\\*"), entry, error));
  if (!search.get()) return map;
  VolumeProvider& provider = volume_provider();
  do {
    // Skips the two directory links and entries without the reparse attribute. In a do-while loop,
    // continue jumps to the condition, so the search still moves on to the next entry.
    if (entry.name == ustring(".") || entry.name == ustring("..") || !(entry.attributes & kCsvAttrReparse) ||
        !(entry.reserved0 & kCsvMountPointTag))
      continue;
    const ustring full = root + "\\" + entry.name;
    upath folder(full);
    ustring name;
    const uint32_t status = provider.ClusterGetVolumeNameForVolumeMountPoint(folder, 120, name);
    if (status == 0) {
      upath volume(name);
      // Both sides get the same form before the folder becomes a key, so a lookup must use the
      // trailing setting the map was built with.
      folder.set_trailing_separator(trailing);
      volume.set_trailing_separator(trailing);
      debug::printf("VolumeInfo::get_csv_mntpts adding %s -> %s to map", folder.image("\\").c_str(),
                    volume.image("\\").c_str());
      map[folder] = volume;
    } else if (status == win_errors::ERROR_CSV_VOLUME_NOT_LOCAL) {
      debug::printf("VolumeInfo::get_csv_mntpts: CSV volume %s is not locally mounted", full.c_str());
    } else {
      debug::printf("VolumeInfo::get_csv_mntpts: Could not get GUID for CSV volume path for %s - %s", full.c_str(),
                    platerror(static_cast<int32_t>(status)).describe().c_str());
    }
  } while (search.get()->next(entry) == 0);
  return map;
}

void register_csv_mount_points() {
  for (const auto& [folder, volume] : VolumeInfo::get_csv_mntpts(false)) {
    // Keys are stored in lower case and without a trailing separator, so a lookup has to bring its
    // path to that form; the volume keeps its case.
    const ustring key = folder.image("\\").lower();
    win_mount_points_mapping().store(key, volume.image("\\"));
    win_fs_path_map().store(key, volume.image("\\"));
  }
}
