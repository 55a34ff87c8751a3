// VolumeProvider: the machine's volume services as the volume code calls them, in the shape of the
// platform's volume functions (GetVolumePathNameW, GetVolumeNameForVolumeMountPointW, ...) and of
// the cluster resource utilities, so that the portable code follows its rules call by call and a
// test can answer every call (the fake of winfs_fakes.h). This machine's provider
// (volume_provider_linux.cpp) reads the mount table, statfs/statvfs and the by-uuid and by-label
// links; see linux_machine.h for how Linux mounts become volumes.
//
// Paths are Windows paths of the path layer; answers are the platform's texts ("\\" separators),
// which the callers parse as their rules say. Each call answers 0 or the platform's error code
// (win_errors.h). `capacity` is the caller's buffer in UTF-16 units with the terminator: an answer
// that does not fit gives ERROR_FILENAME_EXCED_RANGE, a list ERROR_MORE_DATA with the units needed.
//
// Thread safety: providers may be called from any thread. The installed provider is an atomic
// pointer; installing one drops every cache the volume and reparse code built from the old one, and
// is meant for start-up and tests, while no other thread asks.
#pragma once

#include <cstdint>

#include "path/upath.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// What GetVolumeInformationW tells of a volume.
struct volume_information {
  ustring fs_name;
  uint32_t flags = 0;  // the file-system flag word (volinfo.h)
  ustring label;
  uint32_t serial = 0;
  uint32_t max_component_length = 0;
};

class VolumeProvider {
 public:
  virtual ~VolumeProvider() = default;

  // ---- The system library of the volume functions, bound at run time.
  // Loads it from the system folder; false when it cannot be loaded.
  virtual bool load_volume_library() = 0;
  // Whether the loaded library has the entry point ("GetVolumePathNameW", ...).
  virtual bool exports(const char* entry_point) = 0;

  // ---- Volume functions.
  // GetVolumePathNameW: the root of the volume that holds the path (a drive root, a mount folder or
  // a volume GUID path) with its trailing separator.
  virtual uint32_t GetVolumePathName(const upath& path, uint32_t capacity, ustring& volume_path) = 0;
  // GetVolumeNameForVolumeMountPointW: "\\?\Volume{...}\" of the volume mounted at a volume root
  // (or of a volume GUID path itself); ERROR_NOT_A_REPARSE_POINT for a folder that is none.
  virtual uint32_t GetVolumeNameForVolumeMountPoint(const upath& root, uint32_t capacity, ustring& volume) = 0;
  // GetVolumePathNamesForVolumeNameW: the drive roots and mount folders of a volume GUID path.
  virtual uint32_t GetVolumePathNamesForVolumeName(const ustring& volume, uint32_t capacity, stringlist& names,
                                                   uint32_t& needed) = 0;
  // GetVolumeInformationW of a volume root; the empty path asks for the current folder's volume.
  virtual uint32_t GetVolumeInformation(const upath& root, volume_information& info) = 0;
  // QueryDosDeviceW: the device name behind a volume name ("Volume{...}", without "\\?\").
  virtual uint32_t QueryDosDevice(const ustring& name, uint32_t capacity, ustring& device) = 0;
  virtual uint32_t SetVolumeMountPoint(const upath& mount_point, const ustring& volume) = 0;
  virtual uint32_t DeleteVolumeMountPoint(const upath& mount_point) = 0;
  // FindFirstVolumeW and FindNextVolumeW: the volume GUID paths of the machine.
  virtual uint32_t FindVolumes(stringlist& volumes) = 0;
  // GetDriveTypeW of a volume root: the DRIVE_ numbers of platform/drives.h.
  virtual int32_t GetDriveType(const upath& root) = 0;
  // GetDiskFreeSpaceExW of a volume root: its capacity and free bytes.
  virtual uint32_t GetDiskFreeSpace(const upath& root, uint64_t& total, uint64_t& free) = 0;
  // FindFirst/NextVolumeMountPointW: the folders of a volume root where other volumes are mounted,
  // relative to the root, each with a trailing separator; an error when no search starts.
  virtual uint32_t FindVolumeMountPoints(const upath& root, stringlist& folders) = 0;

  // ---- The cluster resource utilities ("ResUtils.dll"), bound at run time.
  // 0 when the library loads, else the error code.
  virtual uint32_t load_cluster_library() = 0;
  virtual bool cluster_exports(const char* entry_point) = 0;
  // Releases the library; answers the last error the release leaves.
  virtual uint32_t release_cluster_library() = 0;
  // ClusterGetVolumePathName: the name of a cluster shared volume's path.
  virtual uint32_t ClusterGetVolumePathName(const upath& path, uint32_t capacity, ustring& name) = 0;
  // ClusterGetVolumeNameForVolumeMountPoint: the volume GUID path of a cluster-shared-volume folder.
  virtual uint32_t ClusterGetVolumeNameForVolumeMountPoint(const upath& folder, uint32_t capacity, ustring& volume) = 0;
};

// The installed provider; this machine's until another is installed.
VolumeProvider& volume_provider();
// Installs a provider (null: this machine's again) and drops what was learnt from the old one.
void install_volume_provider(VolumeProvider* provider);
VolumeProvider& linux_volume_provider();

// Whether a text and its terminator fit a buffer of `capacity` UTF-16 units.
bool fits_units(const ustring& text, uint32_t capacity);
// The units a double-terminated list of texts takes.
uint32_t list_units(const stringlist& texts);
