// The traversal and restore-content rules of reparse points and the volume comparisons the
// one-file-system rule needs.
#include "base/debug.h"
#include "base/output.h"
#include "winfs/reparse_points.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"

// Checks run from the most general refusal to the most specific, and the order decides which
// message the user sees. Deduplicated and single-instance files pass first, whatever the depth or
// options. Then come the depth limit, the dereference option for user symbolic links, and the
// one-file-system rule for the link kinds still standing. Refusals send both a user message and a
// trace line.
bool ShouldTraverseReparsePoint(const upath& path, int32_t type, const upath& target, int32_t depth) {
  if (type == REPARSE_DEDUP || type == REPARSE_SIS) return true;
  const ustring shown = path.image("\\");
  // Depth counts from 0, so a limit of 1 admits a junction at depth 0 and stops one at depth 1.
  if (depth >= ReparsePoints::reparseLimit()) {
    output::msg(output::MSG_INFO, "Reparse Point Traversal limit reached -- not traversing '%s'", shown.c_str());
    ReparsePoints::trace("ShouldTraverseReparsePoint(%s): Reparse Point Traversal limit reached -- not traversing",
                         shown.c_str());
    return false;
  }
  const bool symlink = type == REPARSE_USER_SYMLINK_DIR || type == REPARSE_USER_SYMLINK_FILE;
  if (symlink && !ReparsePoints::dereference()) {
    output::msg(output::MSG_INFO, "Not traversing '%s' since it's a '%s' and 'dereference' flag not specified",
                shown.c_str(), ReparsePoints::TypeName(type));
    ReparsePoints::trace(
        "ShouldTraverseReparsePoint(%s) Not traversing since it's a '%s' and 'dereference' flag not specified",
        shown.c_str(), ReparsePoints::TypeName(type));
    return false;
  }
  if (symlink || type == REPARSE_USER_DIR_JUNCTION || type == REPARSE_USER_MOUNT_POINT) {
    if (!ReparsePoints::oneFileSystem()) {
      ReparsePoints::trace("ShouldTraverseReparsePoint(%s): Traversing ('--one-file-system' not specified)",
                           shown.c_str());
      return true;
    }
    // A directory link is judged from its parent, since its own path may already lead to the
    // volume behind it: C:\mnt\d, with D: mounted there, must count as lying on C:.
    const upath base = ReparsePoints::IsDirectoryLinkType(type) ? path.parentdir() : path;
    if (PathsOnSameVolume(base, target)) {
      ReparsePoints::trace("ShouldTraverseReparsePoint(%s): Traversing since target is on same volume", shown.c_str());
      return true;
    }
    output::msg(output::MSG_INFO, "Not traversing '%s' due to 'one-file-system' flag", shown.c_str());
    ReparsePoints::trace("ShouldTraverseReparsePoint(%s) Not traversing due to 'one-file-system' flag", shown.c_str());
    return false;
  }
  // What is left, such as system links, DFS and unknown types, is refused under any options.
  output::msg(output::MSG_INFO, "Not traversing '%s' since it's of type '%s'", shown.c_str(),
              ReparsePoints::TypeName(type));
  ReparsePoints::trace("ShouldTraverseReparsePoint(%s) Not traversing since it's of type '%s'", shown.c_str(),
                       ReparsePoints::TypeName(type));
  return false;
}

bool ShouldRestoreContentsOfReparsePoint(const upath& path) {
  const bool restore = ReparsePoints::restoreMode() != ReparsePoints::RESTORE_LINKS_ONLY;
  ReparsePoints::trace("ShouldRestoreContentsOfReparsePoint(%s): Returning '%c'", path.image("\\").c_str(),
                       restore ? 'T' : 'F');
  return restore;
}

// Compares volume names rather than drive letters, so a volume mounted in a folder equals the same
// volume under its letter.
bool PathsOnSameVolume(const upath& a, const upath& b) {
  ReparsePoints::trace("PathsOnSameVolume(%s, %s) called", a.image("\\").c_str(), b.image("\\").c_str());
  // A relative target counts as being on the same volume without being resolved, and the provider
  // is not asked.
  if (!b.isabsolute()) return true;
  VolumeProvider& provider = volume_provider();
  ustring root_a, root_b, name_a, name_b;
  // Zero means success, and the chain stops at the first failing call, so the names are compared
  // only when both are known.
  const bool named = provider.GetVolumePathName(a, 260, root_a) == 0 &&
                     provider.GetVolumePathName(b, 260, root_b) == 0 &&
                     provider.GetVolumeNameForVolumeMountPoint(upath(root_a), 200, name_a) == 0 &&
                     provider.GetVolumeNameForVolumeMountPoint(upath(root_b), 200, name_b) == 0;
  // A failed look-up counts as the same volume, so the one-file-system rule refuses only a proven
  // difference.
  const bool same = !named || name_a.equals_nocase(name_b);
  ReparsePoints::trace("PathsOnSameVolume() Paths %s on same volume", same ? "ARE" : "ARE NOT");
  return same;
}

// Only the first path is taken from its parent, as it stands for the link itself. The tests show
// compare answering true for equal names.
bool ReparsePoints::PathsOnSameMountedVolume(const upath& a, const upath& b) {
  return unique_volume_name(a.parentdir().getMountPath()).compare(unique_volume_name(b.getMountPath()));
}
