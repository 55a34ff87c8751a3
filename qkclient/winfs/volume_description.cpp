// The full description of a volume and its XML element, the machine's volume list and the mount
// tables built from it.
#include <map>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/drives.h"
#include "text/format.h"
#include "winfs/mount_point_tables.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/wservice.h"
#include "xml/xml_message.h"

namespace {

// Gates the unique name and the mount folders, both when the constructor queries them and when
// toXml writes them; the two places must keep the same condition.
constexpr uint32_t kVdReparsePoints = 0x80;

// The file-system names asked so far, by lower-cased path text.
std::mutex vd_lock;
// Entries are never removed, so an answer lasts as long as the process, including the empty name
// of a volume that could not be read.
std::map<std::string, ustring> vd_fs_names;

ustring vd_without_trailing(ustring text) {
  while (text.bytelength() > 0 && text.c_str()[text.bytelength() - 1] == '\\')
    text = text.substr(0, text.bytelength() - 1);
  return text;
}

// Type 0 has no case of its own and comes out as "Unknown (0)", which is also what a volume that
// was never queried shows.
ustring vd_drive_type_name(uint32_t type) {
  switch (type) {
    case 1:
      return "Invalid";
    case 2:
      return "Removable";
    case 3:
      return "Local Fixed Disk";
    case 4:
      return "Network Connection";
    case 5:
      return "CDROM";
    case 6:
      return "RamDisk";
    default:
      return format_string("Unknown (%d)", static_cast<int>(type));
  }
}

// The flag attributes in the document's order.
struct vd_flag {
  const char* name;
  uint32_t bit;
};
// toXml writes one "true" or "false" attribute for each row, so a flag bit without a row never
// reaches the element.
constexpr vd_flag kVdFlags[] = {
    {"CasePreserved", 0x2},
    {"CaseSensitive", 0x1},
    {"UnicodeFilenames", 0x4},
    {"AccessControlled", 0x8},
    {"FileCompressionSupported", 0x10},
    {"IsCompressed", 0x8000},
    {"StreamsSupported", 0x40000},
    {"ReadOnly", 0x80000},
    {"FileEncryptionSupported", 0x20000},
    {"ObjectIdsSupported", 0x10000},
    {"ReparsePointsSupported", 0x80},
    {"SparseFilesSupported", 0x40},
    {"QuotasSupported", 0x20},
};

}  // namespace

// Fills the record in stages and returns at the first basic query that yields nothing, leaving the
// later fields at their initial values. The drive type can therefore be known while the rest is
// not. The provider's calls return 0 on success.
VolumeInfo::VolumeInfo(const upath& p) : path(p) {
  upath q(p);
  // Only the copy gets the separator; the path member keeps the caller's form. The text made from
  // the copy thus ends in a separator, and folder names can be appended to it directly.
  q.set_trailing_separator(true);
  const ustring shown = q.image("\\");
  if (isExcluded(q)) {
    if (trace_on())
      debug::printf("VolumeInfo::VolumeInfo not querying system for volume information on '%s'", shown.c_str());
    return;
  }
  VolumeProvider& provider = volume_provider();
  drive_type = static_cast<uint32_t>(provider.GetDriveType(q));
  if (drive_type == static_cast<uint32_t>(DRIVE_NO_ROOT_DIR)) return;
  // An empty removable or optical drive answers with an error here, never with a dialog: this
  // machine shows none, so the platform's error mode needs no change.
  volume_information info;
  if (provider.GetVolumeInformation(q, info) != 0) return;
  serial = info.serial;
  max_component_length = info.max_component_length;
  m_dwSystemFlags = info.flags;
  label_path = upath(info.label, 2);
  fs_name = info.fs_name;
  const int32_t version = windows_version_code();
  uint64_t total = 0, free = 0;
  if (version > 2 && init_volume_functions()) {
    if (provider.GetDiskFreeSpace(q, total, free) == 0) {
      total_bytes = static_cast<int64_t>(total);
      free_bytes = static_cast<int64_t>(free);
    }
    if ((m_dwSystemFlags & kVdReparsePoints) && version > 9) {
      ustring name;
      if (provider.GetVolumeNameForVolumeMountPoint(q, 2048, name) == 0) {
        // On these versions the returned name is itself looked up and the second answer replaces
        // it; if that fails, the first name is kept and a message is written.
        if (version <= 15) {
          ustring again;
          if (provider.GetVolumeNameForVolumeMountPoint(upath(name, 2), 2048, again) == 0)
            name = again;
          else
            output::msg(output::MSG_INFO, "Unable to get unique volume GUID for '%s'", name.c_str());
        }
        unique_name = upath(name, 2);
        debug::printf("VolumeInfo::VolumeInfo: Unique Volume GUID for '%s' is '%s'", shown.c_str(), name.c_str());
      }
      stringlist folders;
      if (provider.FindVolumeMountPoints(q, folders) == 0) {
        for (const ustring& folder : folders) {
          ustring mounted;
          if (provider.GetVolumeNameForVolumeMountPoint(upath(shown + folder, 2), 2048, mounted) != 0) continue;
          ++mount_point_count;
          // Stored in pairs, the folder at an even index and its volume's name at the next odd
          // one; toXml relies on this.
          mount_points.push_back(folder);
          mount_points.push_back(mounted);
        }
      } else if (version >= 18 && version <= 20) {
        ustring storage;
        if (wservice::is_csv_service_installed(storage) && !storage.isempty() &&
            p.image("\\").lower().contains(storage.lower())) {
          const ustring found = win_fs_path_map().lookup(p.image("\\"));
          // build_mount_point_tables stores the map's values without their trailing backslash, so
          // one is put back here.
          unique_name = upath(found + "\\", 2);
          debug::printf("VolumeInfo: Setting unique name %s for CSV volume path %s", unique_name.image("\\").c_str(),
                        p.image("\\").c_str());
        }
      }
    }
  } else if (provider.GetDiskFreeSpace(q, total, free) == 0) {
    total_bytes = static_cast<int64_t>(total);
    free_bytes = static_cast<int64_t>(free);
  }
}

VolumeInfo::~VolumeInfo() = default;

ustring VolumeInfo::label_text() const { return label_path.image("\\"); }

void VolumeInfo::toXml(xml_messagep element) const {
  element->set_text(path.image("\\"));
  element->set("Type", vd_drive_type_name(drive_type));
  element->set("SerialNumber", format_string("%x", serial));
  element->set("MaxFilenameChars", format_string("%d", static_cast<int>(max_component_length)));
  element->set("VolumeLabel", label_text());
  element->set("FileSystem", fs_name);
  for (const vd_flag& f : kVdFlags) element->set(f.name, (m_dwSystemFlags & f.bit) ? "true" : "false");
  // Printed through a double with no decimals, which gives plain digits without an exponent; whole
  // numbers are exact up to 2 to the power 53.
  element->set("Capacity", format_string("%.0f", static_cast<double>(total_bytes)));
  element->set("CapacityRemaining", format_string("%.0f", static_cast<double>(free_bytes)));
  // The constructor asks for these under the same condition, so missing attributes mean "not
  // asked", while an empty UniqueVolName means that no name was obtained.
  if (!(m_dwSystemFlags & kVdReparsePoints) || windows_version_code() <= 9) return;
  element->set("UniqueVolName", unique_name.image("\\"));
  element->set("MountPointCount", format_string("%d", static_cast<int>(mount_point_count)));
  if (mount_point_count == 0) return;
  xml_messagep list(new xml_message(ustring("MountList")));
  for (int32_t i = 0; i + 1 < mount_points.size(); i += 2) {
    xml_messagep point(new xml_message(ustring("MountPoint")));
    point->set_text(mount_points[static_cast<uint64_t>(i)]);
    point->set("UniqueVolName", mount_points[static_cast<uint64_t>(i) + 1]);
    list->add_child(point);
  }
  element->add_child(list);
}

ustring file_system_of_volume(const ustring& path_text) {
  const std::string key = path_text.lower().to_std();
  {
    std::lock_guard<std::mutex> hold(vd_lock);
    auto it = vd_fs_names.find(key);
    if (it != vd_fs_names.end()) return it->second;
  }
  const ustring name = VolumeInfo(upath(path_text, 2)).fs_name;
  std::lock_guard<std::mutex> hold(vd_lock);
  return vd_fs_names.emplace(key, name).first->second;
}

// An empty list can mean an old version, volume functions that could not be set up, a failed
// search or no volumes; the caller cannot tell which.
stringlist volumes_on_machine() {
  stringlist out;
  if (windows_version_code() <= 9 || !init_volume_functions()) return out;
  stringlist volumes;
  if (volume_provider().FindVolumes(volumes) != 0) return out;
  for (const ustring& name : volumes) {
    if (name.isempty()) continue;
    const ustring label = VolumeInfo(upath(name, 2)).label_text();
    // The label is lower-cased before the comparison, so the literal must stay in lower case.
    if (label.lower() == ustring("velmora virtual disk")) {
      output::msg(output::MSG_INFO, "Not adding \"%s\" to the volumes list", label.c_str());
      continue;
    }
    out.push_back(name);
  }
  return out;
}

void build_mount_point_tables() {
  const stringlist volumes = volumes_on_machine();
  volumes.dump("List of volumes on this machine by GUID");
  for (const ustring& guid : volumes) {
    const upath volume(guid, 2);
    debug::printf("'%s' is located on '%s'", guid.c_str(), volume_device_path(volume).image("\\").c_str());
    const ustring value = vd_without_trailing(guid);
    for (const ustring& name : VolumeInfo::GetVolumePathNamesForVolume(volume)) {
      const ustring key = vd_without_trailing(name).lower();
      if (name.bytelength() > 3) win_mount_points_mapping().store(key, value);
      win_fs_path_map().store(key, value);
    }
  }
  dump_win_mount_points_mapping();
  dump_win_fs_path_map();
}
