/*
 * Holds the lookup tables, type tests and process-wide settings that the other reparse-point rules
 * build on. A raw tag is turned into a type first, and the type is then tested for being a link, a
 * directory link or a link that a restore recreates. That last test also depends on the current
 * restore mode. The settings live in separate atomics, written together by one setter and read
 * through one getter each, so the setter has to run before work starts if readers are to see a
 * consistent set.
 */
#include "winfs/reparse_points.h"

#include <atomic>
#include <cstdarg>
#include <iterator>

#include "base/debug.h"
#include "base/xflag.h"

namespace {

// Indexed by the reparse type, 0 to 12.
constexpr const char* kReparseTypeNames[] = {
    "REPARSE_USER_SYMLINK_DIR",
    "REPARSE_USER_DIR_JUNCTION",
    "REPARSE_SYSTEM_DIR_JUNCTION",
    "REPARSE_NONE",
    "REPARSE_USER_MOUNT_POINT",
    "REPARSE_USER_SYMLINK_FILE",
    "REPARSE_SYSTEM_SYMLINK_DIR",
    "REPARSE_DEDUP",
    "REPARSE_DFS",
    "REPARSE_SIS",
    "REPARSE_CLUSTERSHAREDVOL",
    "REPARSE_UNKNOWN_MSFT",
    "REPARSE_NON_MSFT",
};
// Thirteen names for types 0 to 12. A type added without a name stops the build, but only the
// count is checked, so the order must be kept by hand.
static_assert(std::size(kReparseTypeNames) == REPARSE_NON_MSFT + 1);

struct reparse_tag_name {
  uint32_t tag;
  const char* name;
};
constexpr reparse_tag_name kReparseTagNames[] = {
    {ReparsePoints::TAG_ARCHIVE, "EnterpriseArchive ?"},
    {ReparsePoints::IO_REPARSE_TAG_HSM2, "IO_REPARSE_TAG_HSM2"},
    {ReparsePoints::IO_REPARSE_TAG_SIS, "IO_REPARSE_TAG_SIS"},
    {ReparsePoints::IO_REPARSE_TAG_WIM, "IO_REPARSE_TAG_WIM"},
    {ReparsePoints::IO_REPARSE_TAG_CSV, "IO_REPARSE_TAG_CSV"},
    {ReparsePoints::IO_REPARSE_TAG_DFS, "IO_REPARSE_TAG_DFS"},
    {ReparsePoints::IO_REPARSE_TAG_DFSR, "IO_REPARSE_TAG_DFSR"},
    {ReparsePoints::IO_REPARSE_TAG_DEDUP, "IO_REPARSE_TAG_DEDUP"},
    {ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "IO_REPARSE_TAG_MOUNT_POINT"},
    {ReparsePoints::IO_REPARSE_TAG_SYMLINK, "IO_REPARSE_TAG_SYMLINK"},
    {ReparsePoints::IO_REPARSE_TAG_HSM, "IO_REPARSE_TAG_HSM"},
};

// The settings: written by SetRestoreOptions, read by the traversal, restore and cache rules on
// any thread.
std::atomic<int32_t> rp_restore_mode{ReparsePoints::RESTORE_LINKS_AND_TARGETS};
std::atomic<int32_t> rp_reparse_limit{1};
std::atomic<bool> rp_dereference_links{false};
std::atomic<bool> rp_one_file_system{false};
std::atomic<bool> rp_detect_hard_links{false};
std::atomic<bool> rp_cache_reparse_info{false};

}  // namespace

// The range check keeps negative values and 13, REPARSE_UNKNOWN, from indexing past the table.
const char* ReparsePoints::TypeName(int32_t type) {
  if (type < 0 || type > REPARSE_NON_MSFT) return "REPARSE_UNKNOWN";
  return kReparseTypeNames[type];
}

// A linear search that never returns null, so the result can go straight into a format string.
const char* ReparsePoints::TagName(uint32_t tag) {
  for (const reparse_tag_name& row : kReparseTagNames)
    if (row.tag == tag) return row.name;
  return "IO_REPARSE_TAG_ILLEGAL";
}

// Tags without a case of their own are split by the top bit: IO_REPARSE_TAG_HSM, 0xC0000004, has
// it and gives REPARSE_UNKNOWN_MSFT, while TAG_ARCHIVE, 0x10, does not and gives REPARSE_NON_MSFT.
int32_t ReparsePoints::TypeOfTag(uint32_t tag) {
  switch (tag) {
    case IO_REPARSE_TAG_SIS:
      return REPARSE_SIS;
    case IO_REPARSE_TAG_CSV:
      return REPARSE_CLUSTERSHAREDVOL;
    case IO_REPARSE_TAG_DFS:
    case IO_REPARSE_TAG_DFSR:
      return REPARSE_DFS;
    case IO_REPARSE_TAG_DEDUP:
      return REPARSE_DEDUP;
    case IO_REPARSE_TAG_MOUNT_POINT:
    case IO_REPARSE_TAG_SYMLINK:
      // Junction, mount point and the three symbolic-link types need the reparse data and the
      // attributes of the link object.
      return REPARSE_UNKNOWN;
    default:
      return (tag & TAG_MAKER_BIT) != 0 ? REPARSE_UNKNOWN_MSFT : REPARSE_NON_MSFT;
  }
}

bool ReparsePoints::IsLinkType(int32_t type) { return IsDirectoryLinkType(type) || type == REPARSE_USER_SYMLINK_FILE; }

// The file link, type 5, is left out here and added by IsLinkType, so a new directory link type
// needs a case only in this switch to count in both.
bool ReparsePoints::IsDirectoryLinkType(int32_t type) {
  switch (type) {
    case REPARSE_USER_SYMLINK_DIR:
    case REPARSE_USER_DIR_JUNCTION:
    case REPARSE_SYSTEM_DIR_JUNCTION:
    case REPARSE_USER_MOUNT_POINT:
    case REPARSE_SYSTEM_SYMLINK_DIR:
      return true;
    default:
      return false;
  }
}

bool ReparsePoints::IsRestorableLinkType(int32_t type) {
  // Read once, so both comparisons see the same mode even if another thread changes it in between.
  const int32_t mode = restoreMode();
  return IsLinkType(type) && (mode == RESTORE_LINKS_AND_TARGETS || mode == RESTORE_LINKS_ONLY);
}

void ReparsePoints::SetRestoreOptions(uint32_t restoreMode, uint32_t reparseLimit, bool dereference, bool oneFileSystem,
                                      bool detectHardLinks, bool cacheReparseInfo) {
  // Traced before anything is stored, so the line shows the mode asked for, even one that is then
  // ignored.
  if (trace_on())
    debug::printf("ReparsePoints::SetRestoreOptions() to %d, %d, %d %d", static_cast<int32_t>(restoreMode),
                  static_cast<int32_t>(reparseLimit), dereference ? 1 : 0, oneFileSystem ? 1 : 0);
  // Relaxed stores give no order between the settings; a thread reading during this call can see
  // some new values and some old ones.
  rp_reparse_limit.store(static_cast<int32_t>(reparseLimit), std::memory_order_relaxed);
  rp_dereference_links.store(dereference, std::memory_order_relaxed);
  rp_one_file_system.store(oneFileSystem, std::memory_order_relaxed);
  rp_cache_reparse_info.store(cacheReparseInfo, std::memory_order_relaxed);
  // The value is unsigned, so this one test admits just 0, 1 and 2; a 3 leaves the earlier mode in
  // force while the other five settings still change.
  if (restoreMode <= RESTORE_CONTENTS_IN_PLACE)
    rp_restore_mode.store(static_cast<int32_t>(restoreMode), std::memory_order_relaxed);
  // The xflag bit is sampled here, so changing it later has no effect until the next call.
  rp_detect_hard_links.store(detectHardLinks || xflag_bit(18, 0x100000), std::memory_order_relaxed);
}

int32_t ReparsePoints::restoreMode() { return rp_restore_mode.load(std::memory_order_relaxed); }
int32_t ReparsePoints::reparseLimit() { return rp_reparse_limit.load(std::memory_order_relaxed); }
bool ReparsePoints::dereference() { return rp_dereference_links.load(std::memory_order_relaxed); }
bool ReparsePoints::oneFileSystem() { return rp_one_file_system.load(std::memory_order_relaxed); }
bool ReparsePoints::detectHardLinks() { return rp_detect_hard_links.load(std::memory_order_relaxed); }
bool ReparsePoints::cacheReparseInfo() { return rp_cache_reparse_info.load(std::memory_order_relaxed); }

bool ReparsePoints::trace_on() { return xflag_bit(30, 0x8); }

void ReparsePoints::trace(const char* fmt, ...) {
  // Returns before any formatting, but the caller has already evaluated the arguments, so costly
  // ones deserve their own trace_on test.
  if (!trace_on()) return;
  va_list args;
  va_start(args, fmt);
  debug::vprintf(fmt, args);
  va_end(args);
}
