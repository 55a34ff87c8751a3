// Reparse points, mount paths and the restore shape checks of upath, with the optional cache of
// reparse-point answers. The cache is shared by all threads under its one lock; its enabled flag
// and the cross-volume switch are atomics read without the lock.
#include <atomic>
#include <map>
#include <mutex>

#include "base/debug.h"
#include "base/xflag.h"
#include "path/path_services.h"
#include "path/upath.h"
#include "path/upath_base.h"
#include "text/format.h"

namespace {

// Orders keys without regard to case, so "K:\A" and "k:\a" share one cache entry.
struct nocase_less {
  bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
};

// The reparse cache: "\\" images of paths (trailing separator cleared) whose element count is a
// multiple of 4, mapped to the rpIndex found for them (-1: none); at most 101 entries.
struct reparse_cache {
  static constexpr size_t kLimit = 101;
  std::mutex lock;
  std::map<ustring, int32_t, nocase_less> entries;
  std::atomic<bool> enabled{false};
};

reparse_cache& cache() {
  // Allocated once and not deleted, so the lock and the map stay usable while other static objects
  // are destroyed at exit.
  static auto* c = new reparse_cache;
  return *c;
}

// While this is off, getMountPath() skips the reparse-point walk and goes straight to its root
// fallback.
std::atomic<bool> g_cross_volume{true};

// True means an answer is known, and that answer may be -1 for "no reparse point". On a miss
// rpIndex is left alone. The caller clears the trailing separator first, because the stored keys
// have none.
bool cache_lookup(const upath& path, int32_t& rpIndex) {
  if (path.numelems() % 4 != 0) return false;
  const ustring key = path.image("\\");
  reparse_cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return false;
  rpIndex = it->second;
  return true;
}

// Mode 1 files the answer under the parent folder, any other mode under the path itself. False
// means that nothing was stored.
bool cache_store(const upath& path, int mode, int32_t value) {
  upath w = mode == 1 ? path.parentdir() : path;
  if (w.numelems() % 4 != 0) return false;
  w.set_trailing_separator(false);
  const ustring key = w.image("\\");
  reparse_cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  // A full cache refuses every store, even for a key it already holds. Nothing is evicted; only
  // clear_reparse_cache() makes room.
  if (c.entries.size() >= reparse_cache::kLimit) return false;
  c.entries[key] = value;
  return true;
}

void cache_dump(const char* title) {
  reparse_cache& c = cache();
  // The lock is not recursive and is held while the lines are printed, so no caller may hold it.
  // trace_store() runs after cache_store() has released it.
  std::lock_guard<std::mutex> hold(c.lock);
  debug::printf("%s, size=%s", title, std::to_string(c.entries.size()).c_str());
  for (const auto& [key, value] : c.entries) debug::printf("  %s -> %i", key.c_str(), value);
}

// After a store, the trace line and the dump under it.
void trace_store(bool at_end, const upath& path) {
  if (!xflag_bit(30, kPathTraceReparse)) return;
  const ustring shown = path.image("\\");
  const ustring line = at_end
                           ? format_string_std("--- hasReparsePoint cache updated at end with '%s' ---", shown.c_str())
                           : format_string_std("--- hasReparsePoint cache updated with '%s' ---", shown.c_str());
  debug::printf("%s", line.c_str());
  cache_dump(line.c_str());
}

// The target of a reparse point, preferring its second path when it has one.
upath reparse_target(const upath& point) {
  upath target, second;
  uint32_t tag = 0;
  path_services::GetReparsePointInfo(point, target, tag, second);
  return second.isempty() ? target : second;
}

}  // namespace

// Walks from the whole path towards the root and stops at the deepest reparse point, setting
// rpIndex to its element index. For "T:\link\sub\file" it asks about indexes 3, 2 and 1 and
// answers 1. Index 0, the drive, is not asked about. When nothing is found rpIndex is not a
// result: it keeps the caller's value, or becomes -1 on a cache hit.
bool upath::hasReparsePoint(int32_t& rpIndex) const {
  const int32_t count = m_impl->size();
  // A final "*" is a pattern and not a file name, so the walk starts at its folder.
  const upath p = count >= 1 && stripdir().equals_nocase("*") ? parentdir() : *this;
  const ustring shown = p.image("\\");
  path_trace(kPathTraceReparse, "upath::hasReparsePoint called for %s", shown.c_str());
  if (!isabsolute())
    debug::printf("upath::hasReparsePoint() called on a relative path '%s'. You may not get the expected result.",
                  shown.c_str());
  // Read once, so a switch made by another thread does not change the rules in the middle of this
  // walk.
  const bool cached = cache().enabled.load();
  int32_t n = p.numelems() - 1;
  // 0 until some prefix answers, then fixed by the deepest one that does: 2 for a folder, 1 for
  // anything else. Only walks in state 2 are cached.
  int state = 0;
  bool found = false;
  while (n > 0 && !found) {
    upath prefix = p.subpath(0, n);
    prefix.set_trailing_separator(false);
    // A prefix's answer holds for the longer path too: the deeper elements were asked already and
    // are no reparse points, and indexes count from the front.
    if (cached && cache_lookup(prefix, rpIndex)) {
      path_trace(kPathTraceReparse, "upath::hasReparsePoint cache hit at %s, rpIndex=%d", prefix.image("\\").c_str(),
                 rpIndex);
      if (state == 2 && cache_store(p, 2, rpIndex)) trace_store(false, p);
      return rpIndex != -1;
    }
    if (cached && prefix.numelems() % 4 == 0)
      path_trace(kPathTraceReparse,
                 "upath::hasReparsePoint NOTE cache miss for '%s', which met the criteria for being cached",
                 prefix.image("\\").c_str());
    const uint32_t attributes = path_services::GetFileAttributes(prefix);
    if (attributes != path_services::INVALID_FILE_ATTRIBUTES) {
      if (attributes & path_services::FILE_ATTRIBUTE_REPARSE_POINT) {
        rpIndex = n;
        found = true;
      }
      if (state == 0) state = (attributes & path_services::FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
    } else {
      path_trace(kPathTraceReparse, "upath::hasReparsePoint's GetFileAttributes failed for %s",
                 prefix.image("\\").c_str());
    }
    --n;
  }
  // The answer is filed under the whole path, "none" as -1. Missing names at the end do not
  // prevent this, as long as the first existing folder above them set state 2.
  if (cached && state == 2 && cache_store(p, 2, found ? rpIndex : -1)) trace_store(true, p);
  return found;
}

// Finds where the volume holding the end of the path was entered. It steps back from one reparse
// point to the next, comparing volume GUIDs, until the volume changes. For "T:\mnt\x\y" with mnt
// leading to another volume, the drive's GUID differs from that of mnt, so the answer is
// "T:\mnt\".
upath upath::getMountPath() const {
  upath mount;
  int32_t rpIndex = 0;
  const upath full = absolute();
  const ustring full_shown = full.image("\\");
  if (g_cross_volume.load() && full.hasReparsePoint(rpIndex)) {
    int32_t n = rpIndex;
    const upath first = full.subpath(0, n);
    path_trace(kPathTraceReparse, "upath::getMountPath(%s) first reparse point (walking backwards) is '%s'",
               full_shown.c_str(), first.image("\\").c_str());
    upath target = reparse_target(first);
    // The index of the mount candidate; it moves towards the root each time an earlier stop proves
    // to be on the same volume.
    int32_t last = n;
    upath guid;
    if (path_services::getVolumeGuid(target, guid)) {
      path_trace(kPathTraceReparse, "upath::getMountPath fullpath(%s) has target Volume{GUID} of '%s'",
                 full_shown.c_str(), guid.image("\\").c_str());
      n = n - 1;
      rpIndex = n;
      while (n >= 0) {
        upath chopped = full.subpath(0, n);
        // hasReparsePoint() may leave rpIndex unset or -1, so its result is tested first, and
        // index 0 counts as the drive.
        if (chopped.hasReparsePoint(rpIndex) && rpIndex >= 1) {
          n = rpIndex;
          chopped = full.subpath(0, n);
          path_trace(kPathTraceReparse, "upath::getMountPath(%s) next reparse point (walking backwards) is '%s'",
                     full_shown.c_str(), chopped.image("\\").c_str());
          target = reparse_target(chopped);
        } else {
          chopped = full.subpath(0, 0);
          path_trace(kPathTraceReparse, "upath::getMountPath(%s) at drive letter, %s", full_shown.c_str(),
                     chopped.image("\\").c_str());
          target = chopped;
        }
        upath other;
        if (!path_services::getVolumeGuid(target, other)) break;
        path_trace(kPathTraceReparse, "upath::getMountPath choppedpath(%s) has GUID '%s'", chopped.image("\\").c_str(),
                   other.image("\\").c_str());
        if (guid.compare(other)) {
          // Same volume, so the crossing lies further up. If this holds down to the drive, n
          // reaches -1 and mount stays empty.
          last = n;
          n = n - 1;
          rpIndex = n;
          continue;
        }
        mount = full.subpath(0, last);
        const uint32_t attributes = path_services::GetFileAttributes(mount);
        mount.set_trailing_separator(attributes != path_services::INVALID_FILE_ATTRIBUTES &&
                                     (attributes & path_services::FILE_ATTRIBUTE_DIRECTORY));
        break;
      }
    } else {
      debug::printf("upath::getMountPath GetVolumeNameForVolumeMountPoint(%s) failed - %s", image("\\").c_str(),
                    path_services::last_error_text().c_str());
    }
  }
  // Reached without a crossing: switch off, no reparse point, one volume throughout, or a failed
  // GUID lookup. The answer is then the root part before the first entry, "T:\" or "\\srv\shr\".
  if (mount.isempty()) {
    mount = full.elem_index(elem_entry) == -1 ? full : full.subpath(elem_entry, true, false);
    mount.set_trailing_separator(true);
  }
  path_trace(kPathTraceReparse, "upath::getMountPath(%s) returning '%s'", image("\\").c_str(),
             mount.image("\\").c_str());
  return mount;
}

// Judges by shape alone, without touching the disk. A UNC path needs server and share, a
// GLOBALROOT path needs an element after the device, and a volume GUID path needs the volume name
// after "?".
bool upath::isResolvablePath() const {
  bool resolvable = true;
  if (isUNC() && numelems() < 2)
    resolvable = false;
  else if (isGlobalRootPath() && numelems() < 5)
    resolvable = false;
  else if (isVolumeGuidPath())
    resolvable = numelems() > 1;
  path_trace(kPathTraceReparse, "upath::isResolvablePath() '%s' %s resolvable path", image("\\").c_str(),
             resolvable ? "IS A" : "IS NOT A");
  return resolvable;
}

// Stricter than isResolvablePath(): there must be something below the root to create.
// "\\server\share" has 2 elements and fails, while "\\server\share\x" has 3 and passes.
bool upath::isCreatableForRestore() const {
  const int32_t n = numelems();
  bool creatable = true;
  if (n == 1 && elem_index(elem_drive) != -1)
    creatable = false;
  else if (n == 1 && element(0).equals_nocase("?"))
    creatable = false;
  else if (isGlobalRootPath() && n < 5)
    creatable = false;
  else if (isUNC() && n < 3)
    creatable = false;
  else if (isVolumeGuidPath())
    creatable = n > 2;
  path_trace(kPathTraceReparse, "upath::isCreatableForRestore() '%s' %s creatable for restore", image("\\").c_str(),
             creatable ? "IS" : "IS NOT");
  return creatable;
}

// Only the flag changes. Entries survive switching off and are used again after switching on, so
// links changed in between call for clear_reparse_cache().
void upath::setReparseCacheEnabled(bool on) {
  debug::printf("upath::setReparseCacheEnabled(%c)", on ? 'T' : 'F');
  cache().enabled.store(on);
}

void upath::SetNeedToCheckForCrossVolReparsePoints(bool on) {
  debug::printf("upath::SetNeedToCheckForCrossVolReparsePoints(%c)", on ? 'T' : 'F');
  g_cross_volume.store(on);
}

void upath::dump_reparse_cache(const ustring& title) { cache_dump(title.c_str()); }

void upath::clear_reparse_cache() {
  reparse_cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.entries.clear();
}
