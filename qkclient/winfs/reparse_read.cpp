// Reading and classifying a reparse point: its data through the installed provider, parsed as the
// platform's buffer, classified by tag, names and the link's own attributes; the optional cache of
// answers and the map of cluster-shared-volume folders; the size at the end of a chain of links.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/drives.h"
#include "platform/osversion.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_buffer.h"
#include "winfs/reparse_points.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"
#include "winfs/winfs_state.h"

namespace {

constexpr uint32_t kRrSystem = 0x4;
constexpr uint32_t kRrDirectory = 0x10;
constexpr uint32_t kRrReparse = 0x400;
constexpr size_t kReparseCacheLimit = 100;
// Links followed for the size at the end of a chain, as the system's own limit on symbolic links.
constexpr int kLinkDepthLimit = 40;

winfs_state::locked_table<reparse_info_map>& reparse_info_cache() {
  static auto* c = new winfs_state::locked_table<reparse_info_map>;
  return *c;
}

// The "cache size exceeded" line is written once per process.
std::atomic<bool> g_reparse_cache_full_traced{false};

// The cluster-shared-volume folders (with their trailing separators) and their volumes.
winfs_state::locked_table<upath_map>& csv_targets() {
  static auto* m = new winfs_state::locked_table<upath_map>;
  return *m;
}

// The cache is consulted and filled only while its limit is 100.
size_t rr_cache_limit() { return ReparsePoints::cacheReparseInfo() && !xflag_bit(31, 0x200) ? kReparseCacheLimit : 0; }

ustring rr_attr_text(uint32_t attributes) { return file_attributes_image(static_cast<int32_t>(attributes)); }

// The mapped volume of a cluster-shared-volume folder (looked up with its trailing separator).
bool rr_csv_target(const upath& path, upath& target) {
  upath key = path;
  key.set_trailing_separator(true);
  auto& m = csv_targets();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.entries.find(key);
  if (it == m.entries.end()) return false;
  target = it->second;
  return true;
}

// The platform opens a reparse point for deletion too on the NT family.
bool rr_share_delete() {
  try {
    return win_os_version_info::get()->kind() >= 7;
  } catch (...) {
    return true;
  }
}

uint64_t rr_target_size(const upath& path, int depth) {
  if (depth >= kLinkDepthLimit) {
    debug::warn("ReparsePoints::GetReparseTargetFileSize(%s) stops after following %d links", path.image("\\").c_str(),
                kLinkDepthLimit);
    return 0;
  }
  upath target, absolute;
  const int32_t type = ReparsePoints::GetReparsePointInfo(path, target, nullptr, &absolute);
  if (ReparsePoints::IsLinkType(type)) return rr_target_size(absolute.isempty() ? target : absolute, depth + 1);
  uint64_t size = 0;
  if (reparse_provider().GetFileSize(path, size) == 0)
    ReparsePoints::trace("ReparsePoints()::GetReparseTargetFileSize(%s) calculated new filesize=%ld",
                         path.image("\\").c_str(), static_cast<long>(size));
  return size;
}

}  // namespace

void winfs_state::forget_reparse_reads() {
  {
    auto& c = reparse_info_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.entries.clear();
  }
  auto& m = csv_targets();
  std::lock_guard<std::mutex> hold(m.lock);
  m.entries.clear();
}

ReparseTarget::ReparseTarget(int32_t type, const upath& absolute_target)
    : type_(type), absolute_target_(absolute_target) {
  debug::assertfailed(absolute_target.isabsolute(), "inAbsTarget.is_absolute()", "reparse_points", __LINE__);
}

ReparseInfo::ReparseInfo(int32_t type, const upath& absolute_target, const upath& specified_target,
                         uint32_t target_attributes)
    : ReparseTarget(type, absolute_target.isempty() ? specified_target : absolute_target),
      specified_target_(specified_target),
      target_attributes_(target_attributes) {
  if (absolute_target.isempty())
    debug::assertfailed(specified_target.isabsolute(), "inSpecTarget.is_absolute()", "reparse_points", __LINE__);
}

int32_t ReparseInfo::get(upath& specified_target, uint32_t& target_attributes, upath& absolute_target) const {
  specified_target = specified_target_;
  target_attributes = target_attributes_;
  absolute_target = this->absolute_target();
  return type();
}

bool ReparsePoints::IsSystemDirectoryReparsePoint(const upath& path) {
  uint32_t error = 0;
  const uint32_t attributes = reparse_provider().GetFileAttributes(path, error);
  const uint32_t wanted = kRrSystem | kRrReparse | kRrDirectory;
  return (attributes & wanted) == wanted;
}

int32_t ReparsePoints::GetReparsePointInfo(const upath& path, upath& target, uint32_t* targetAttributes,
                                           upath* absoluteTarget, reparse_handle handle) {
  if (targetAttributes) *targetAttributes = 0;
  if (absoluteTarget) *absoluteTarget = upath();
  const bool caching = rr_cache_limit() == kReparseCacheLimit;
  if (caching) {
    auto& c = reparse_info_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.entries.find(path);
    if (it != c.entries.end()) {
      uint32_t attributes = 0;
      upath absolute;
      const int32_t type = it->second.get(target, attributes, absolute);
      if (targetAttributes) *targetAttributes = attributes;
      if (absoluteTarget) *absoluteTarget = absolute;
      return type;
    }
  }

  ReparseProvider& provider = reparse_provider();
  const ustring shown = path.image("\\");
  uint32_t error = 0;
  const uint32_t link_attributes = provider.GetFileAttributes(path, error);
  if (link_attributes == INVALID_FILE_ATTRIBUTES || !(link_attributes & kRrReparse)) {
    ReparsePoints::trace("GetReparsePointInfo() called on a non-reparse-point %s", shown.c_str());
    return REPARSE_NONE;
  }

  reparse_handle h = handle;
  bool opened = false;
  if (h == kNoHandle) {
    error = provider.OpenReparsePoint(path, rr_share_delete(), h);
    if (error == 0) {
      opened = true;
    } else {
      ReparsePoints::trace("GetReparsePointInfo() CreateFile(%s) failed -- trying csvs", shown.c_str());
      if (rr_csv_target(path, target)) {
        ReparsePoints::trace("GetReparsePointInfo(): '%s' is a CSV with a target guid of '%s'", shown.c_str(),
                             target.image("\\").c_str());
        return REPARSE_CLUSTERSHAREDVOL;
      }
      h = kNoHandle;
    }
  }

  int32_t type = REPARSE_UNKNOWN;  // still open
  reparse_buffer::contents data;
  if (h == kNoHandle) {
    debug::printf("GetReparsePointInfo(): CreateFile couldn't open '%s' - Skipping. Error = %s", shown.c_str(),
                  platerror(static_cast<int32_t>(error)).describe().c_str());
    output::msg(output::MSG_WARNING, "Couldn't open '%s' - Skipping", shown.c_str());
  } else {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[reparse_buffer::kCapacity]());
    if (!buffer) {
      output::msg(output::MSG_ERROR, "GetReparsePointInfo(): ReparseBuffer.initmem() failed");
    } else {
      uint32_t returned = 0;
      error = provider.GetReparsePoint(h, buffer.get(), reparse_buffer::kCapacity, returned);
      ustring refused;
      if (error == 0 && !reparse_buffer::parse(buffer.get(), returned, data, &refused)) {
        // Names that do not lie in the bytes returned are not read: the point counts as unreadable.
        data = reparse_buffer::contents();
        debug::printf("GetReparsePointInfo(): reparse data of '%s' refused: %s", shown.c_str(), refused.c_str());
        output::msg(output::MSG_WARNING, "Failed to get info for reparse point '%s'", shown.c_str());
      } else if (error != 0) {
        find_data found;
        uint32_t find_error = 0;
        std::unique_ptr<reparse_find> search = provider.FindFirstFile(path, found, find_error);
        if (error == win_errors::ERROR_NOT_A_REPARSE_POINT && search && (found.attributes & kRrReparse) &&
            found.reserved0 == IO_REPARSE_TAG_CSV) {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a Cluster Shared Volume", shown.c_str());
          if (rr_csv_target(path, target))
            ReparsePoints::trace("GetReparsePointInfo(): '%s' is a CSV with a target guid of '%s'", shown.c_str(),
                                 target.image("\\").c_str());
          type = REPARSE_CLUSTERSHAREDVOL;
        } else {
          debug::printf("GetReparsePointInfo(): DeviceIOControl() Failed to get info for reparse point '%s', err = %s",
                        shown.c_str(), platerror(static_cast<int32_t>(error)).describe().c_str());
          output::msg(output::MSG_WARNING, "Failed to get info for reparse point '%s'", shown.c_str());
        }
        if (search) search->close();
      }
    }
    if (opened) provider.CloseHandle(h);
  }

  const uint32_t tag = data.tag;
  upath absolute;  // the absolute form of a relative link
  if (type == REPARSE_UNKNOWN && tag == IO_REPARSE_TAG_DEDUP) {
    ReparsePoints::trace("GetReparsePointInfo(): '%s' is a DEDUP Reparse Point", shown.c_str());
    target = path;
    type = REPARSE_DEDUP;
  }
  if (type == REPARSE_UNKNOWN && tag == IO_REPARSE_TAG_MOUNT_POINT) {
    const ustring volume = win_mount_points_mapping().lookup(shown);
    if (!volume.isempty()) {
      ReparsePoints::trace("GetReparsePointInfo(): '%s' is a Mount Point to '%s'", shown.c_str(), volume.c_str());
      target = upath(volume);
      type = REPARSE_USER_MOUNT_POINT;
    }
  }
  if (type == REPARSE_UNKNOWN) {
    switch (tag) {
      case IO_REPARSE_TAG_SIS:
        ReparsePoints::trace("GetReparsePointInfo(): '%s' is a SIS Reparse Point", shown.c_str());
        type = REPARSE_SIS;
        break;
      case IO_REPARSE_TAG_CSV:
        ReparsePoints::trace("GetReparsePointInfo(): '%s' is a Cluster Storage Reparse Point", shown.c_str());
        type = REPARSE_CLUSTERSHAREDVOL;
        break;
      case IO_REPARSE_TAG_DFS:
        ReparsePoints::trace("GetReparsePointInfo(): '%s' is a DFS Reparse Point", shown.c_str());
        type = REPARSE_DFS;
        break;
      case IO_REPARSE_TAG_MOUNT_POINT: {
        ustring name = data.substitute_name;
        if (name.find("\\??\\") == 0) name = name.substr(4);
        if (name.find("Volume{") == 0) {
          target = upath(ustring("\\\\?\\") + name);
          target.set_trailing_separator(false);
        } else {
          target = upath(name);
        }
        if (IsSystemDirectoryReparsePoint(path)) {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a SysDirJunct to '%s'", shown.c_str(),
                               target.image("\\").c_str());
          type = REPARSE_SYSTEM_DIR_JUNCTION;
        } else {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a UsrDirJunct to '%s'", shown.c_str(),
                               target.image("\\").c_str());
          type = REPARSE_USER_DIR_JUNCTION;
        }
        break;
      }
      case IO_REPARSE_TAG_SYMLINK: {
        const ustring& name = data.print_name;
        target = upath(name);
        if (data.flags & reparse_buffer::SYMLINK_FLAG_RELATIVE) {
          absolute = path.parentdir().append(target).normalize();
          ReparsePoints::trace(
              "GetReparsePointInfo(): Relative SymLink at '%s' has relative form '%s' and absolute form '%s'",
              shown.c_str(), target.image("\\").c_str(), absolute.image("\\").c_str());
        } else {
          const int32_t drive = target.elem_index(upath::elem_drive);
          const bool prefixed_drive = drive == 0 || (drive == 1 && target.elem_index(upath::elem_wwp) == 0);
          if (prefixed_drive && name.find("\\\\?\\") == 0) target = upath(name.substr(4));
        }
        if (!(link_attributes & kRrDirectory)) {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a SymLinkFile to '%s'", shown.c_str(),
                               target.image("\\").c_str());
          type = REPARSE_USER_SYMLINK_FILE;
        } else if (link_attributes & kRrSystem) {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a SysSymLinkDir to '%s'", shown.c_str(),
                               target.image("\\").c_str());
          type = REPARSE_SYSTEM_SYMLINK_DIR;
        } else {
          ReparsePoints::trace("GetReparsePointInfo(): '%s' is a UsrSymLinkDir to '%s'", shown.c_str(),
                               target.image("\\").c_str());
          type = REPARSE_USER_SYMLINK_DIR;
        }
        break;
      }
      default:
        if (tag & TAG_MAKER_BIT) {
          debug::printf("GetReparsePointInfo(): Unknown IO_REPARSE_ type=%s (%#X) found for reparse point '%s'",
                        TagName(tag), tag, shown.c_str());
          type = REPARSE_UNKNOWN_MSFT;
        } else {
          debug::printf("GetReparsePointInfo(): NON Microsoft Reparse Point (%s) (%#X) found for reparse point '%s'",
                        TagName(tag), tag, shown.c_str());
          type = REPARSE_NON_MSFT;
        }
    }
  }

  if (absoluteTarget && !absolute.isempty()) *absoluteTarget = absolute;
  const upath& resolved = absolute.isempty() ? target : absolute;
  uint32_t target_attributes = 0;
  if (type != REPARSE_USER_MOUNT_POINT) {
    target_attributes = provider.GetFileAttributes(resolved, error);
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
      target_attributes = 0;
      debug::printf("GetReparsePointInfo() '%s' does not have a resolveable target", resolved.image("\\").c_str());
    }
  }
  ReparsePoints::trace("GetReparsePointInfo(%s): 'RpAttrs='%s', targAttrs='%s'", shown.c_str(),
                       rr_attr_text(link_attributes).c_str(), rr_attr_text(target_attributes).c_str());
  if (targetAttributes) *targetAttributes = target_attributes;

  const bool cacheable =
      type == REPARSE_USER_MOUNT_POINT ||
      (target_attributes != 0 && (type == REPARSE_USER_SYMLINK_DIR || type == REPARSE_USER_DIR_JUNCTION ||
                                  type == REPARSE_SYSTEM_DIR_JUNCTION || type == REPARSE_SYSTEM_SYMLINK_DIR));
  // Only absolute targets make a cache record; any other answer is given but not kept.
  if (caching && cacheable && resolved.isabsolute()) {
    auto& c = reparse_info_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.entries.size() < kReparseCacheLimit)
      c.entries[path] = ReparseInfo(type, resolved, target, target_attributes);
    else if (trace_on() && !g_reparse_cache_full_traced.exchange(true))
      debug::printf("GetReparsePointInfo() WARN cache size exceeded");
  }
  return type;
}

uint64_t ReparsePoints::GetReparseTargetFileSize(const upath& path) { return rr_target_size(path, 0); }

stringlist ReparsePoints::GetLocalFixedVolumes() {
  stringlist fixed;
  VolumeProvider& provider = volume_provider();
  stringlist volumes;
  provider.FindVolumes(volumes);
  for (const ustring& volume : volumes) {
    const stringlist names = VolumeInfo::GetVolumePathNamesForVolume(upath(volume));
    if (names.isempty()) {
      output::msg(output::MSG_INFO, "Volume \"%s\" is not acessible via a path name.", volume.c_str());
      continue;
    }
    bool known = false;
    for (const ustring& name : names) known = known || fixed.contains(name);
    if (!known && provider.GetDriveType(upath(names[0])) == DRIVE_FIXED) fixed.push_back(names[0]);
  }
  return fixed;
}

void ReparsePoints::build_win_reparse_point_maps() {
  ReparsePoints::trace("ReparsePoints::build_win_reparse_point_maps building reparse point maps is starting");
  const stringlist fixed = GetLocalFixedVolumes();
  if (trace_on()) fixed.dump("localFixedVolumes");
  upath_map map = VolumeInfo::get_csv_mntpts(true);
  dump_upath_map("ReparsePoints-aware CSVs", map);
  {
    auto& m = csv_targets();
    std::lock_guard<std::mutex> hold(m.lock);
    m.entries = std::move(map);
  }
  ReparsePoints::trace("ReparsePoints::build_win_reparse_point_maps building reparse point maps is complete; ");
}

void ReparsePoints::DumpReparseInfoCache(const reparse_info_map& map, size_t count) {
  size_t shown = 0;
  for (const auto& [path, info] : map) {
    if (shown == count) {
      debug::printf("  ...more...");
      return;
    }
    upath specified, absolute;
    uint32_t attributes = 0;
    const int32_t type = info.get(specified, attributes, absolute);
    debug::printf("  %s [%s] targ='%s', targAttrs='%s'", path.image("\\").c_str(), TypeName(type),
                  absolute.image("\\").c_str(), rr_attr_text(attributes).c_str());
    ++shown;
  }
}
