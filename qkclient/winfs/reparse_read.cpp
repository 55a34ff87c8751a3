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

upath ReparsePoints::ResolveRelativeTarget(const upath& link, const upath& target) {
  // Element by element onto the link's folder, so the result keeps the folder's kind (a path of
  // this machine stays one) and its absoluteness.
  upath result = link.parentdir();
  for (int32_t i = 0; i < target.numelems(); ++i) {
    ustring text;
    int type = 0;
    target.element(i, text, type);
    if (text == ustring(".")) continue;
    if (text == ustring("..")) {
      ustring last;
      int last_type = 0;
      const int32_t n = result.numelems();
      if (n > 0 && result.element(n - 1, last, last_type) && last_type == upath::elem_entry && last != ustring("..")) {
        result.pop_back();
        continue;
      }
    }
    result.push_back(text);
  }
  result.set_trailing_separator(target.ends_with_separator());
  return result;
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

namespace {

// One read of a reparse point: what each step learns.
struct rr_read {
  explicit rr_read(const upath& p) : path(p), shown(p.image("\\")) {}
  const upath& path;
  const ustring shown;
  uint32_t link_attributes = 0;    // of the reparse point itself
  int32_t type = REPARSE_UNKNOWN;  // not yet decided
  reparse_buffer::contents data;   // tag 0 when the data could not be read
  upath absolute;                  // the absolute form of a relative link
};

// The reparse data through the open handle; a point the control does not read may still be a
// cluster shared volume, which its directory entry tells.
void rr_read_data(rr_read& r, ReparseProvider& provider, reparse_handle h, upath& target) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[reparse_buffer::kCapacity]());
  if (!buffer) {
    output::msg(output::MSG_ERROR, "GetReparsePointInfo(): ReparseBuffer.initmem() failed");
    return;
  }
  uint32_t returned = 0;
  const uint32_t error = provider.GetReparsePoint(h, buffer.get(), reparse_buffer::kCapacity, returned);
  if (error == 0) {
    ustring refused;
    if (reparse_buffer::parse(buffer.get(), returned, r.data, &refused)) return;
    // Names that do not lie in the bytes returned are not read: the point counts as unreadable.
    r.data = reparse_buffer::contents();
    debug::printf("GetReparsePointInfo(): reparse data of '%s' refused: %s", r.shown.c_str(), refused.c_str());
    output::msg(output::MSG_WARNING, "Failed to get info for reparse point '%s'", r.shown.c_str());
    return;
  }
  find_data found;
  uint32_t find_error = 0;
  std::unique_ptr<reparse_find> search = provider.FindFirstFile(r.path, found, find_error);
  if (error == win_errors::ERROR_NOT_A_REPARSE_POINT && search && (found.attributes & kRrReparse) &&
      found.reserved0 == ReparsePoints::IO_REPARSE_TAG_CSV) {
    ReparsePoints::trace("GetReparsePointInfo(): '%s' is a Cluster Shared Volume", r.shown.c_str());
    if (rr_csv_target(r.path, target))
      ReparsePoints::trace("GetReparsePointInfo(): '%s' is a CSV with a target guid of '%s'", r.shown.c_str(),
                           target.image("\\").c_str());
    r.type = REPARSE_CLUSTERSHAREDVOL;
  } else {
    debug::printf("GetReparsePointInfo(): DeviceIOControl() Failed to get info for reparse point '%s', err = %s",
                  r.shown.c_str(), platerror(static_cast<int32_t>(error)).describe().c_str());
    output::msg(output::MSG_WARNING, "Failed to get info for reparse point '%s'", r.shown.c_str());
  }
  if (search) search->close();
}

// A junction: its substitute name without the "\??\" of the object manager; a volume GUID name as
// the long-form path of that volume.
void rr_junction(rr_read& r, upath& target) {
  ustring name = r.data.substitute_name;
  if (name.find("\\??\\") == 0) name = name.substr(4);
  if (name.find("Volume{") == 0) {
    target = upath(ustring("\\\\?\\") + name);
    target.set_trailing_separator(false);
  } else {
    target = upath(name);
  }
  const char* kind = "UsrDirJunct";
  r.type = REPARSE_USER_DIR_JUNCTION;
  if (ReparsePoints::IsSystemDirectoryReparsePoint(r.path)) {
    kind = "SysDirJunct";
    r.type = REPARSE_SYSTEM_DIR_JUNCTION;
  }
  ReparsePoints::trace("GetReparsePointInfo(): '%s' is a %s to '%s'", r.shown.c_str(), kind,
                       target.image("\\").c_str());
}

// A symbolic link: its print name; a relative one also made absolute beside the link; the link's
// own attributes tell a file link and a system directory link.
void rr_symlink(rr_read& r, upath& target) {
  const ustring& name = r.data.print_name;
  target = upath(name);
  if (r.data.flags & reparse_buffer::SYMLINK_FLAG_RELATIVE) {
    r.absolute = ReparsePoints::ResolveRelativeTarget(r.path, target);
    ReparsePoints::trace(
        "GetReparsePointInfo(): Relative SymLink at '%s' has relative form '%s' and absolute form '%s'",
        r.shown.c_str(), target.image("\\").c_str(), r.absolute.image("\\").c_str());
  } else {
    const int32_t drive = target.elem_index(upath::elem_drive);
    const bool prefixed_drive = drive == 0 || (drive == 1 && target.elem_index(upath::elem_wwp) == 0);
    if (prefixed_drive && name.find("\\\\?\\") == 0) target = upath(name.substr(4));
  }
  const char* kind = "UsrSymLinkDir";
  r.type = REPARSE_USER_SYMLINK_DIR;
  if (!(r.link_attributes & kRrDirectory)) {
    kind = "SymLinkFile";
    r.type = REPARSE_USER_SYMLINK_FILE;
  } else if (r.link_attributes & kRrSystem) {
    kind = "SysSymLinkDir";
    r.type = REPARSE_SYSTEM_SYMLINK_DIR;
  }
  ReparsePoints::trace("GetReparsePointInfo(): '%s' is a %s to '%s'", r.shown.c_str(), kind,
                       target.image("\\").c_str());
}

// The type of a reparse point whose data was read (or not: tag 0).
void rr_classify(rr_read& r, upath& target) {
  const uint32_t tag = r.data.tag;
  if (tag == ReparsePoints::IO_REPARSE_TAG_DEDUP) {
    ReparsePoints::trace("GetReparsePointInfo(): '%s' is a DEDUP Reparse Point", r.shown.c_str());
    target = r.path;
    r.type = REPARSE_DEDUP;
    return;
  }
  if (tag == ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT) {
    const ustring volume = win_mount_points_mapping().lookup(r.shown);
    if (!volume.isempty()) {
      ReparsePoints::trace("GetReparsePointInfo(): '%s' is a Mount Point to '%s'", r.shown.c_str(), volume.c_str());
      target = upath(volume);
      r.type = REPARSE_USER_MOUNT_POINT;
      return;
    }
  }
  struct named_kind {
    uint32_t tag;
    int32_t type;
    const char* text;
  };
  static constexpr named_kind kByTag[] = {
      {ReparsePoints::IO_REPARSE_TAG_SIS, REPARSE_SIS, "SIS Reparse Point"},
      {ReparsePoints::IO_REPARSE_TAG_CSV, REPARSE_CLUSTERSHAREDVOL, "Cluster Storage Reparse Point"},
      {ReparsePoints::IO_REPARSE_TAG_DFS, REPARSE_DFS, "DFS Reparse Point"},
  };
  for (const named_kind& k : kByTag) {
    if (k.tag != tag) continue;
    ReparsePoints::trace("GetReparsePointInfo(): '%s' is a %s", r.shown.c_str(), k.text);
    r.type = k.type;
    return;
  }
  if (tag == ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT) {
    rr_junction(r, target);
  } else if (tag == ReparsePoints::IO_REPARSE_TAG_SYMLINK) {
    rr_symlink(r, target);
  } else if (tag & ReparsePoints::TAG_MAKER_BIT) {
    debug::printf("GetReparsePointInfo(): Unknown IO_REPARSE_ type=%s (%#X) found for reparse point '%s'",
                  ReparsePoints::TagName(tag), tag, r.shown.c_str());
    r.type = REPARSE_UNKNOWN_MSFT;
  } else {
    debug::printf("GetReparsePointInfo(): NON Microsoft Reparse Point (%s) (%#X) found for reparse point '%s'",
                  ReparsePoints::TagName(tag), tag, r.shown.c_str());
    r.type = REPARSE_NON_MSFT;
  }
}

// Keeps a directory link's or a mount point's answer while the cache has room.
void rr_remember(const rr_read& r, const upath& target, const upath& resolved, uint32_t target_attributes) {
  const bool directory_link = r.type == REPARSE_USER_SYMLINK_DIR || r.type == REPARSE_USER_DIR_JUNCTION ||
                              r.type == REPARSE_SYSTEM_DIR_JUNCTION || r.type == REPARSE_SYSTEM_SYMLINK_DIR;
  // Only absolute targets make a cache record; any other answer is given but not kept.
  if (!(r.type == REPARSE_USER_MOUNT_POINT || (directory_link && target_attributes != 0)) || !resolved.isabsolute())
    return;
  auto& c = reparse_info_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.entries.size() < kReparseCacheLimit)
    c.entries[r.path] = ReparseInfo(r.type, resolved, target, target_attributes);
  else if (ReparsePoints::trace_on() && !g_reparse_cache_full_traced.exchange(true))
    debug::printf("GetReparsePointInfo() WARN cache size exceeded");
}

}  // namespace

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
  rr_read r(path);
  uint32_t error = 0;
  r.link_attributes = provider.GetFileAttributes(path, error);
  if (r.link_attributes == INVALID_FILE_ATTRIBUTES || !(r.link_attributes & kRrReparse)) {
    trace("GetReparsePointInfo() called on a non-reparse-point %s", r.shown.c_str());
    return REPARSE_NONE;
  }

  reparse_handle h = handle;
  if (h == kNoHandle && (error = provider.OpenReparsePoint(path, rr_share_delete(), h)) != 0) {
    trace("GetReparsePointInfo() CreateFile(%s) failed -- trying csvs", r.shown.c_str());
    if (rr_csv_target(path, target)) {
      trace("GetReparsePointInfo(): '%s' is a CSV with a target guid of '%s'", r.shown.c_str(),
            target.image("\\").c_str());
      return REPARSE_CLUSTERSHAREDVOL;
    }
    debug::printf("GetReparsePointInfo(): CreateFile couldn't open '%s' - Skipping. Error = %s", r.shown.c_str(),
                  platerror(static_cast<int32_t>(error)).describe().c_str());
    output::msg(output::MSG_WARNING, "Couldn't open '%s' - Skipping", r.shown.c_str());
  } else {
    rr_read_data(r, provider, h, target);
    if (handle == kNoHandle) provider.CloseHandle(h);
  }
  if (r.type == REPARSE_UNKNOWN) rr_classify(r, target);

  if (absoluteTarget && !r.absolute.isempty()) *absoluteTarget = r.absolute;
  const upath& resolved = r.absolute.isempty() ? target : r.absolute;
  uint32_t target_attributes = 0;
  if (r.type != REPARSE_USER_MOUNT_POINT) {
    target_attributes = provider.GetFileAttributes(resolved, error);
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
      target_attributes = 0;
      debug::printf("GetReparsePointInfo() '%s' does not have a resolveable target", resolved.image("\\").c_str());
    }
  }
  trace("GetReparsePointInfo(%s): 'RpAttrs='%s', targAttrs='%s'", r.shown.c_str(),
        rr_attr_text(r.link_attributes).c_str(), rr_attr_text(target_attributes).c_str());
  if (targetAttributes) *targetAttributes = target_attributes;
  if (caching) rr_remember(r, target, resolved, target_attributes);
  return r.type;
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
