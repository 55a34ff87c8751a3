// The reparse points of a volume, read from its reparse index without walking the tree, and those
// under a backup target, local links followed to a depth.
#include <algorithm>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "text/uwstring.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/volumeinfo.h"

namespace {

// Room for the longest name the native interface counts (65,534 bytes) after its length word.
constexpr uint32_t kRiNameCapacity = 4 + 65534;

// Put together byte by byte, so neither the pointer's alignment nor the machine's byte order
// matters: 03 00 00 A0 reads as 0xA0000003. Each byte is widened to unsigned before shifting, as a
// top byte of 0x80 or more would overflow a signed int.
uint32_t ri_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The NT name of a volume path whose text (no trailing separator) is given.
ustring ri_nt_name(const upath& volume, const ustring& text) {
  const std::string t = text.to_std();
  if (volume.isVolumeGuidPath() && t.size() > 4) return ustring("\\??\\") + ustring(t.substr(4));
  if (volume.hasLongPrefix() && t.size() > 4) return ustring("\\DosDevices\\") + ustring(t.substr(4));
  return ustring("\\DosDevices\\") + text;
}

// The entry's name from its FILE_NAME_INFORMATION; false for a length the buffer cannot hold.
bool ri_name(const std::vector<uint8_t>& buffer, ustring& name) {
  // The first four bytes give the name's length in bytes, so the buffer must hold at least four. A
  // length of 65,534 just fits the 65,538 bytes the caller provides; an odd length cannot be whole
  // UTF-16 units and is refused.
  const uint32_t bytes = ri_u32(buffer.data());
  if (bytes % 2 != 0 || bytes > buffer.size() - 4) return false;
  std::u16string wide(bytes / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(buffer[4 + 2 * i] | (buffer[5 + 2 * i] << 8));
  name = wide.empty() ? ustring() : ustring(-2, wide.c_str());
  return true;
}

}  // namespace

// At least three elements are needed, so the recycle bin folder itself does not count, only what
// lies below it. Lower-casing makes the spelling "$Recycle.Bin" match as well.
bool ReparsePoints::IsInRecycleBin(const upath& path) {
  return path.numelems() >= 3 && path.element(1).lower() == ustring("$recycle.bin");
}

ustring ReparsePoints::GuidText(const uguid& guid) { return guid.image().upper(); }

// Walks the index record by record: open the file by its reference, ask for its name, rebuild the
// path, read the target and keep accepted links. An entry that cannot be opened or named is logged
// and skipped. The failed flag is set only when the volume or its index cannot be opened; a volume
// without reparse points gives an empty map and no failure.
reparse_target_map EnumReparsePointsIndexFile(const upath& volume, bool& failed,
                                              const std::vector<int32_t>& acceptedTypes) {
  failed = false;
  reparse_target_map found;
  debug::printf("Enumerating reparse points on '%s'", volume.image("\\").c_str());
  ustring text = volume.image("\\");
  // ri_nt_name expects text without a trailing separator: "C:\" is cut to "C:".
  while (text.bytelength() > 0 && text.c_str()[text.bytelength() - 1] == '\\')
    text = text.substr(0, text.bytelength() - 1);
  const ustring nt_name = ri_nt_name(volume, text);
  ReparseProvider& provider = reparse_provider();
  reparse_handle volume_handle = kNoHandle, index = kNoHandle;
  if (uint32_t status = provider.OpenVolume(nt_name, volume_handle)) {
    debug::printf("Call to open the Reparse Index File's root directory file (%s) failed with status=%#X",
                  nt_name.c_str(), status);
    failed = true;
    return found;
  }
  // The volume handle stays open until the loop is over, because OpenFileById below needs it for
  // each entry.
  if (provider.OpenReparseIndex(volume_handle, index) != 0) {
    debug::printf("Volume '%s' does not have a 'Reparse Index File'", text.c_str());
    provider.CloseHandle(volume_handle);
    failed = true;
    return found;
  }
  std::vector<uint8_t> name_buffer(kRiNameCapacity);
  int processed = 0;
  for (;;) {
    // Bytes 0 to 7 hold the file reference and bytes 8 to 11 the tag; the last four are not read.
    uint8_t record[16] = {};
    const uint32_t status = provider.QueryReparseIndex(index, record);
    if (status == STATUS_NO_MORE_FILES) break;
    if (status == STATUS_NO_SUCH_FILE) {
      debug::printf("Did not find any reparse points on volume '%s'", text.c_str());
      break;
    }
    if (status != 0) {
      debug::printf("Unable to iterate the Reparse Index File - failed with status=%#X for volume '%s'", status,
                    text.c_str());
      break;
    }
    // The low half comes first: the halves 0x00000024 and 0x00050000 make 0x0005000000000024.
    const uint64_t reference =
        static_cast<uint64_t>(ri_u32(record)) | (static_cast<uint64_t>(ri_u32(record + 4)) << 32);
    const uint32_t tag = ri_u32(record + 8);
    reparse_handle file = kNoHandle;
    if (uint32_t e = provider.OpenFileById(volume_handle, reference, file)) {
      debug::printf("ZwOpenFile() failed to open a reparse point file (name unknown) on volume '%s', status=%#X",
                    text.c_str(), e);
      // No file handle was opened here, so there is none to close. The exits further down must
      // close it.
      continue;
    }
    // The buffer is shared by all entries, so it is cleared to keep a longer earlier name from
    // showing through.
    std::fill(name_buffer.begin(), name_buffer.end(), 0);
    ustring name;
    const uint32_t named = provider.QueryFileName(file, name_buffer.data(), kRiNameCapacity);
    // Two failures share this branch: the query's own status, or a length that ri_name refuses,
    // which is logged as a buffer overflow because the query itself reported success.
    if (named != 0 || !ri_name(name_buffer, name)) {
      debug::printf("ZwQueryInformationFile() failed to obtain reparse point filename on volume '%s', status=%#X",
                    text.c_str(), named != 0 ? named : STATUS_BUFFER_OVERFLOW);
      provider.CloseHandle(file);
      continue;
    }
    // The volume's path with the name's elements: a path of the volume's own kind.
    upath path = volume;
    // A name that starts with a separator splits into an empty first element, which is skipped so
    // that the path gets no empty part.
    const stringlist elements = name.split('\\');
    for (int32_t i = 0; i < elements.size(); ++i)
      if (!elements[static_cast<uint64_t>(i)].isempty()) path.push_back(elements[static_cast<uint64_t>(i)]);
    path.set_trailing_separator(false);
    // Counts each entry whose name was read, including those ignored below, so the total logged at
    // the end can exceed the size of the map.
    ++processed;
    if ((tag & ReparsePoints::TAG_MAKER_BIT) && !ReparsePoints::IsInRecycleBin(path)) {
      upath target, absolute;
      uint32_t attributes = 0;
      const int32_t type = ReparsePoints::GetReparsePointInfo(path, target, &attributes, &absolute, file);
      // The absolute form is preferred when there is one. A target that is still relative after
      // this is dropped by the isabsolute test, since it could not be matched to a volume later.
      upath resolved = absolute.isempty() ? target : absolute;
      // An empty list of types accepts all of them.
      const bool accepted =
          acceptedTypes.empty() || std::find(acceptedTypes.begin(), acceptedTypes.end(), type) != acceptedTypes.end();
      if (ReparsePoints::IsLinkType(type) && accepted && resolved.isabsolute()) {
        const bool directory = ReparsePoints::IsDirectoryLinkType(type);
        // Directory links and their targets end with a separator and file links do not, so the
        // map's keys have one form for each kind.
        path.set_trailing_separator(directory);
        resolved.set_trailing_separator(directory);
        found[path] = ReparseTarget(type, resolved);
        if (path.is_under(resolved))
          output::msg(output::MSG_WARNING,
                      "Qktar has detected a circular Reparse Point (%s) that points back to a parent directory (%s). "
                      "This may cause undesirable results, such as Open File Errors.",
                      path.image("\\").c_str(), resolved.image("\\").c_str());
      }
    } else {
      debug::printf(
          "EnumReparsePointsIndexFile() Ignored non-Microsoft reparse point '%s', type=%#X, or Reparse Point in "
          "RecycleBin",
          path.image("\\").c_str(), tag);
    }
    provider.CloseHandle(file);
  }
  provider.CloseHandle(index);
  provider.CloseHandle(volume_handle);
  debug::printf("Processed %d Reparse Points on %s", processed, text.c_str());
  return found;
}

// Reads the volume's points once, then sorts those under the target into local and remote ones.
// The result is true on every path, so a caller learns from the failed flag that the index was
// missing.
bool ReparsePoints::GetReparsePointsUnderTarget(const upath& target, const std::vector<int32_t>& acceptedTypes,
                                                int32_t depth, bool& failed, reparse_target_map& remote,
                                                reparse_target_map& local) {
  debug::assertfailed(target.isabsolute() || target.isempty(), "buTarget.is_absolute() || buTarget.isempty()",
                      "reparse_points", __LINE__);
  // The mount path is what gets enumerated; the unique volume name is what link targets are
  // compared with, so different paths to one volume still match.
  const upath mount = target.getMountPath();
  const upath volume = unique_volume_name(target);
  reparse_target_map all = EnumReparsePointsIndexFile(mount, failed, acceptedTypes);
  if (failed) {
    // No index: the mount folders of the machine's volume tables under the mount path stand in.
    const upath base = mount.isVolumeGuidPath() ? upath(volume_display_name(mount), 2) : mount;
    const stringlist folders = volume_path_table_keys();
    for (int32_t i = 0; i < folders.size(); ++i) {
      upath folder(folders[static_cast<uint64_t>(i)], 2);
      // Ends the folder with a separator, like the directory keys that the index gives.
      folder.set_trailing_separator(true);
      if (folder.is_under(base)) all[folder] = ReparseTarget(REPARSE_USER_MOUNT_POINT, unique_volume_name(folder));
    }
  }
  if (trace_on())
    DumpReparseTargetMap(all, ustring("ReparsePoints::GetReparsePointsUnderTarget reparse points on '") +
                                  mount.image("\\") + "' that match desired type(s)");
  // The empty prefix makes the first level use the paths as they are. With a depth of 0 both
  // result maps are left as they came in.
  if (depth != 0) CollectReparsePointsUnderTarget(volume, all, upath(), depth, target, remote, local);
  if (trace_on()) {
    DumpReparseTargetMap(local, ustring("LOCAL reparse points under '") + target.image("\\"));
    DumpReparseTargetMap(remote, ustring("REMOTE reparse points under '") + target.image("\\"));
  }
  return true;
}

// Calls itself for each directory link it follows, with the link's target as the new target and
// the link's key as the prefix. The map of all points is only read, so no level goes back to the
// disk. With depth 2 the links below one followed link are listed but not followed themselves.
void ReparsePoints::CollectReparsePointsUnderTarget(const upath& volume, const reparse_target_map& all,
                                                    const upath& prefix, int32_t depth, const upath& target,
                                                    reparse_target_map& remote, reparse_target_map& local) {
  for (const auto& [path, point] : all) {
    if (!path.is_under(target)) continue;
    upath key = path;
    // Renames a point to the path by which it is reached. If "C:\src\link\" leads to "C:\data\",
    // the point "C:\data\sub\x" gets the key "C:\src\link\sub\x": the target's elements are
    // replaced by the prefix and the rest is appended.
    if (!prefix.isempty()) {
      key = prefix;
      for (int32_t i = target.numelems(); i < path.numelems(); ++i) key.push_back(path.element(i));
      key.set_trailing_separator(path.ends_with_separator());
    }
    // The volume is the one of the first target and is passed down unchanged, so local means the
    // same at each level.
    if (unique_volume_name(point.absolute_target()) == volume) {
      local[key] = point;
      // Down to depth 1 only: a loop of links inside the target ends there (a depth below 1 follows
      // none).
      if (IsDirectoryLinkType(point.type()) && depth > 1)
        CollectReparsePointsUnderTarget(volume, all, key, depth - 1, point.absolute_target(), remote, local);
    } else {
      // Links to another volume are recorded but not followed, as the map holds the points of one
      // volume.
      remote[key] = point;
    }
  }
}

void ReparsePoints::DumpReparseTargetMap(const reparse_target_map& map, const ustring& title) {
  debug::printf("%s", title.c_str());
  size_t shown = 0;
  for (const auto& [path, point] : map) {
    // The first 500 entries are written in full; the 501st is replaced by the "more" line and ends
    // the loop.
    if (shown++ == 500) {
      debug::printf("  ...more...");
      break;
    }
    debug::printf("  %s [%s] -> %s", path.image("\\").c_str(), TypeName(point.type()),
                  point.absolute_target().image("\\").c_str());
  }
}
