// The volume mappings of Windows paths: the process-wide table from a source path (a volume root
// or mount path) to a target path, and the translation of a path through it. The table and the
// reparse check switch carry no lock (see upath_win.h).

#include <string>

#include "base/debug.h"
#include "path/path_services.h"
#include "path/upath_win.h"
#include "platform/native_path.h"

namespace {

// While the table is empty, translate_path returns before it looks at the switch, so its starting
// value matters only once a mapping is stored.
struct mapping_state {
  upath_win::mapping_table table;
  bool check_reparse_points = true;
};

// Made on first use and not deleted, so static initialisers and destructors elsewhere can reach it
// whatever their order.
mapping_state& mappings() {
  static auto* s = new mapping_state;
  return *s;
}

// The file layer's read opens follow the mappings through this: the text as a Windows path, as a
// file-system call takes it (translated, short form).
bool translate_for_open(const char* text, std::string& out) {
  // With an empty table nothing is parsed, and a text such as "/var/f.txt" is not read as a
  // Windows path.
  if (mappings().table.empty() || !native_path::is_windows_form(text)) return false;
  out = upath_win(ustring(text)).patha("CreateFile", true, false).to_std();
  return true;
}

}  // namespace

// Searches the table from the lookup path upwards, one parent at a time, and joins the rest of the
// full path to the first target found. With "E:\" mapped to "F:\snap", "E:\dir\file" has three
// elements and the lookup path one, so the rest is "dir\file" and the result "F:\snap\dir\file".
// When nothing matches, the caller gets the unchanged copy, not the absolute path or the reparse
// target.
upath upath_win::translate_path(bool& translated) const {
  translated = false;
  const upath self(*this);
  // Leaves before the trace, make_absolute and the reparse check, so a process without mappings
  // pays for none of them.
  if (mappings().table.empty()) return self;
  const ustring shown = image("\\", false);
  path_trace(kPathTraceMappings, "upath_win::translate_path translating '%s'", shown.c_str());
  upath full(make_absolute());
  upath lookup;
  if (mappings().check_reparse_points) DoTransPathPrepWork(full, lookup);
  // The mount path is that of the full path as DoTransPathPrepWork left it, so it may already be
  // on the reparse target's volume.
  if (lookup.isempty()) lookup = full.getMountPath();
  debug::assertfailed(lookup.numelems() > 0, "mtPath.numelems() > 0", "upath_win", __LINE__);
  for (;;) {
    path_trace(kPathTraceMappings, "   upath_win::translate_path looking for translation for '%s'",
               lookup.image("\\").c_str());
    upath target;
    if (lookup_volume_mapping(lookup, target)) {
      const upath rest = full.subpath(lookup.numelems(), full.numelems(), true);
      if (rest.numelems() > 0) target.append_elements(rest);
      // The separator follows the path being translated, not the stored target: "e:\dir\" gives
      // "F:\snap\dir\".
      target.set_trailing_separator((flags & endsWithDirsep) != 0);
      path_trace(kPathTraceMappings, "   upath_win::translate_path translated %s -> %s", shown.c_str(),
                 target.image("\\").c_str());
      translated = true;
      return target;
    }
    path_trace(kPathTraceMappings, "   upath_win::translate_path WARN mtpath lookup failed (%s)",
               lookup.image("\\").c_str());
    if (lookup.numelems() < 2) break;
    lookup = lookup.parentdir();
    // The separator is part of the key ("E:" does not find "E:\"), so without it a parent would
    // miss the sources that set_volume_mappings stores.
    lookup.set_trailing_separator(true);
  }
  path_trace(kPathTraceMappings, "upath_win::translate_path no translation for Path '%s'", shown.c_str());
  return self;
}

// Works on the reparse point at element rpIndex and leaves both arguments alone when there is none
// or its kind is outside the accepted range. lookup is set only for a junction to a ReFS root and
// for a mount point that leads to a volume GUID path; otherwise the caller falls back to the mount
// path.
void upath_win::DoTransPathPrepWork(upath& fullpath, upath& lookup) {
  int32_t rpIndex = 0;
  if (!fullpath.hasReparsePoint(rpIndex)) return;
  const upath point = fullpath.subpath(0, rpIndex, false);
  upath target, second;
  uint32_t tag = 0;
  const int32_t kind = path_services::GetReparsePointInfo(point, target, tag, second);
  if (kind < 0 || kind == path_services::REPARSE_NONE || kind > path_services::REPARSE_SYS_SYMLINK_DIR) return;
  // Here the full path keeps its junction, and the search starts at its parent folder instead of
  // at the target.
  if (kind == path_services::REPARSE_USR_DIR_JUNCTION && target.numelems() == 1 &&
      path_services::volume_fs_kind(target) == path_services::FS_REFS) {
    lookup = fullpath.parentdir();
    lookup.set_trailing_separator(true);
    path_trace(kPathTraceMappings,
               "upath_win::DoTransPathPrepWork detected DirJunct-to-ReFS-root, using lookup path: %s with mtPath: %s",
               fullpath.image("\\").c_str(), lookup.image("\\").c_str());
    return;
  }
  // Has to be taken before fullpath is overwritten by the target.
  const upath below = fullpath.subpath(rpIndex + 1, fullpath.numelems() + 1, false);
  fullpath = second.isempty() ? target : second;
  // Set before the names below the mount point are appended, so the lookup path is the volume
  // alone.
  if (kind == path_services::REPARSE_USR_MOUNT_POINT && fullpath.isVolumeGuidPath()) {
    lookup = fullpath;
    lookup.set_trailing_separator(true);
  }
  fullpath.append_elements(below);
  path_trace(kPathTraceMappings, "upath_win::DoTransPathPrepWork detected reparse-point, using lookup path: %s",
             fullpath.image("\\").c_str());
}

// Adds to the table without clearing it; a later text with the same source replaces the earlier
// target.
void upath_win::set_volume_mappings(const stringlist& pathmap) {
  pathmap.dump("upath_win::set_volume_mappings pathmap");
  for (const ustring& entry : pathmap) {
    const stringlist pieces = entry.split('=');
    if (pieces.size() != 2) continue;
    upath source(pieces[0], KIND_WIN);
    upath target(pieces[1], KIND_WIN);
    // The prefix makes the parser see device names instead of plain entries. A target already
    // written with "\\?\" has "?" as element 0 and is left as it is.
    if (target.element(0).equals_nocase("GLOBALROOT"))
      target = upath(ustring("\\\\?\\") + target.image("\\"), KIND_WIN);
    source.set_trailing_separator(true);
    if (source.numelems() >= 1) add_volume_mapping(source, target);
  }
  dump_volume_mappings("upath_win volume mappings after pathmap applied");
}

// The source is stored as given: a caller that leaves out the trailing separator gets a key that
// the parent walk in translate_path, which adds one, does not find.
void upath_win::add_volume_mapping(const upath& source, const upath& target) {
  if (target.numelems() == 0) return;
  mappings().table[source] = target;
  native_path::set_volume_translator(&translate_for_open);
  path_trace(kPathTraceMappings, "upath_win::add_volume_mapping '%s' -> '%s'", source.image("\\").c_str(),
             target.image("\\").c_str());
}

// The parameter hides the function mappings() in this body; the process-wide table is reached
// through add_volume_mapping.
void upath_win::add_volume_mappings(const mapping_table& mappings) {
  for (const auto& [source, target] : mappings)
    if (source.numelems() > 0) add_volume_mapping(source, target);
}

void upath_win::set_volume_mapping(const upath& source, const upath& target) {
  mappings().table[source] = target;
  native_path::set_volume_translator(&translate_for_open);
}

bool upath_win::lookup_volume_mapping(const upath& source, upath& target) {
  const mapping_table& table = mappings().table;
  auto it = table.find(source);
  if (it == table.end()) {
    target = upath();
    return false;
  }
  target = it->second;
  return true;
}

// The translator stays installed, but translate_for_open returns false while the table is empty.
void upath_win::clear_volume_mappings() { mappings().table.clear(); }

void upath_win::dump_volume_mappings(const ustring& title) {
  debug::printf("%s", title.c_str());
  for (const auto& [source, target] : mappings().table)
    debug::printf("    '%s' -> '%s'", source.image("\\").c_str(), target.image("\\").c_str());
}

// When off, translate_path skips DoTransPathPrepWork and searches from the mount path of the
// unresolved path.
void upath_win::SetNeedToCheckForReparsePoints(bool on) {
  debug::printf("upath_win::SetNeedToCheckForReparsePoints(%c)", on ? 'T' : 'F');
  mappings().check_reparse_points = on;
}
