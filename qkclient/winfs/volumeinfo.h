// VolumeInfo and the volume look-ups: which volume a path lies on and what its file system can hold
// (getVolInfo, cached per mount path and side), its volume GUID path (getVolumeGuid, cached for the
// path layer's mount-path walk), its other names (unique name, mount paths, device path, display
// name), the volumes excluded from querying, and the cluster shared volumes. Every answer comes
// from the installed VolumeProvider (volume_provider.h) and degrades to a neutral one (an empty
// record, false, an empty list, a copy of the path) when the platform cannot tell.
//
// Diagnostics: traces go to the debug log when tracing is on; the "volume trace" ones also need
// bit 0x400 of xflag word 18. User-log lines are numbered as their rules say.
//
// Thread safety: every call may run on any thread. The volume-information cache is the locked
// table of volinfo.h; the GUID cache, the function binding and the excluded volumes have a lock
// each; a volume-information miss is asked of the platform by one thread at a time, so each mount
// path and side is asked once.
#pragma once

#include <cstdint>

#include "path/upath.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "winfs/volinfo.h"
#include "xml/xml_message.h"

// A VolumeInfo object is the full description of one volume, gathered from the platform when it is
// built (never cached): drive type, label, serial number, file system and flags, capacity and free
// space, the volume's unique GUID path and the volumes mounted in its folders. It writes itself as
// an XML element (toXml). The static members are the volume look-ups.
class VolumeInfo : public volinfo {
 public:
  // Describes the volume at the path (taken as ending in a separator). Never fails: what cannot be
  // learnt stays empty or 0; an excluded volume is not asked at all.
  explicit VolumeInfo(const upath& path);
  virtual ~VolumeInfo();

  // The label with "\\" separators.
  ustring label_text() const;
  // The element's text becomes the path and its attributes the description; a "MountList" child
  // lists the mounted folders (volumes with reparse points, on releases above NT 4).
  void toXml(xml_messagep element) const;

  upath path;
  upath label_path;
  upath unique_name;
  uint32_t serial = 0;
  uint32_t max_component_length = 0;
  uint32_t drive_type = 0;  // DRIVE_UNKNOWN ... DRIVE_RAMDISK (platform/drives.h)
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  uint64_t mount_point_count = 0;
  stringlist mount_points;  // per mounted folder: its name below this volume's root, then its volume
  // ---- Volume information.
  // What the volume under the path can hold, for a backup source (true) or a restore target: asked
  // of the platform once per mount path and side, then answered from the cache. Logs "<7324>" on
  // every miss and "<40008>" when the platform cannot answer (a Warning on a share).
  static volinfo getVolInfo(const upath& path, bool source);
  // Empties the cache: the next query of every volume asks the platform again.
  static void clearVolInfoCache();

  // ---- Names and GUID paths.
  // The volume GUID path of the volume that holds the path; false, guid untouched and the thread's
  // error set, when it cannot be found. At most 100 answers are cached (never refreshed).
  static bool getVolumeGuid(const upath& path, upath& guid);
  // Every drive root and mount folder of the path's volume, in the platform's order.
  static stringlist GetVolumePathNamesForVolume(const upath& path);

  // ---- Exclusion.
  // Adds the volumes named by any path on them (the path, the volume's GUID path and each of its
  // mount paths); the set only grows. Also answers the drive list's exclusion test.
  static void setExcludeVols(const stringlist& list);
  // Whether a mount path (taken as ending in a separator) names an excluded volume.
  static bool isExcluded(const upath& mount_path);

  // ---- Cluster shared volumes.
  // Each cluster-shared-volume folder under the cluster storage folder mapped to the GUID path of
  // its volume, both with or without their trailing separators; built afresh on every call, empty
  // on a machine without cluster shared volumes.
  static upath_map get_csv_mntpts(bool trailing);

  // ---- Cluster disks (cluster_disks.cpp).
  // The cluster drives ("D:\\") that will not be available for a local backup: disks another node
  // owns or that are offline; with all_cluster_disks, every online disk. A drive the local volume
  // list names stays available.
  static stringlist GetClusterVolumesList(bool all_cluster_disks, const stringlist& local_volumes);
  // The drive roots of one storage resource's partitions that the local list does not name.
  static stringlist GetDriveLettersForClusterDisk(int64_t resource, const stringlist& local_volumes);

  // The volume trace: xflag word 18, bit 0x400.
  static bool trace_on();
};

// The file-system name of the volume at the Windows path text: asked once per text (any case).
ustring file_system_of_volume(const ustring& path_text);
// The GUID paths of the machine's volumes, without the product's own virtual disks.
stringlist volumes_on_machine();
// Fills "win_mount_points_mapping" (mount folders) and "win_fs_path_map" (every path name) from the
// machine's volumes; adds and overwrites, never removes.
void build_mount_point_tables();

// Drops from the targets (in place, order kept) those whose volume carries the label, in any
// letter case; an empty label or list changes nothing, an empty target is dropped.
void exclude_targets_by_volume_label(const ustring& label, stringlist& targets);

// The operating-system version code (win_os_version_info's kind); 0 when it cannot be told.
int32_t windows_version_code();

// ---- Volume names and GUID paths.
// Binds the volume functions the version code allows; true when those this program needs are
// there. A success is kept, a failure tried again by the next call.
bool init_volume_functions();
namespace volumeinfo {
// The path (taken as ending in a separator) is a volume root or a mount folder.
bool IsVolume(const upath& path);
}  // namespace volumeinfo
// The unique volume GUID path of the path's volume, or a copy of the path when it cannot be found.
upath unique_volume_name(const upath& path);
ustring unique_volume_name_text(const ustring& text);
// The device name of a volume (a shadow copy's GLOBALROOT name without asking the platform), or a
// copy of the path.
upath volume_device_path(const upath& path);
// The name a person knows the volume by: its shortest mount path (a drive letter before a mount
// folder), a cluster shared volume's cluster name, or the path's own text.
ustring volume_display_name(const upath& path);
ustring volume_display_name_of_text(const ustring& text);
// Mounts a volume at a folder, or removes the mount; false when the function is not bound, an
// argument is empty or the platform refuses.
bool set_volume_mount_point(const upath& mount_point, const ustring& volume_name, uint32_t* error = nullptr);
bool delete_volume_mount_point(const upath& mount_point);

// ---- Cluster shared volumes.
// Binds the cluster resource utilities (version code 18 and above); false when they are missing.
bool init_csv_functions();
// Stores every cluster-shared-volume folder (lower-cased) and its volume GUID path, without
// trailing separators, in both mount-point tables.
void register_csv_mount_points();
