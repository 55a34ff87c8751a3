// ReparsePoints: the service for reparse points (symbolic links, junctions, volume mount points and
// the reparse points of other file-system features). The vocabulary every reparse-point rule
// shares: the reparse types and their names, the names of the Windows reparse tags, the type a tag
// alone decides, the two sets of link types and the six process-wide settings. Reading a reparse
// point: GetReparsePointInfo classifies one path and finds its target through the installed
// ReparseProvider (reparse_provider.h), whose data it always parses as the platform's buffer
// (reparse_buffer.h). The traversal and restore-content rules decide whether a backup walks
// through a reparse point and whether a restore restores what lies behind it. Every operation is
// static; the class has no instances.
//
// Diagnostics: a "reparse trace" line is a debug line written only while xflag word 30 has bit 0x8.
//
// Thread safety: the names and tests are pure. The settings are set together by SetRestoreOptions,
// once before work starts, and read from any thread afterwards; each is an atomic of its own. The
// reparse-information cache and the cluster-shared-volume target map have a lock each; every call
// may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/qk_printf.h"
#include "file/fileref.h"
#include "path/upath.h"
#include "platform/uguid.h"
#include "text/stringlist.h"
#include "winfs/reparse_provider.h"

// How a reparse point is handled. Stored in a directory element's one-byte reparse kind, in the
// 16-bit type field of the reparse record and in the 32-bit field of its older form.
enum ReparseType : int32_t {
  REPARSE_USER_SYMLINK_DIR = 0,     // symbolic link to a directory, link without the system attribute
  REPARSE_USER_DIR_JUNCTION = 1,    // directory junction (mount-point tag) to a path
  REPARSE_SYSTEM_DIR_JUNCTION = 2,  // directory junction whose link carries the system attribute
  REPARSE_NONE = 3,                 // no reparse point, or nothing found
  REPARSE_USER_MOUNT_POINT = 4,     // mount-point tag at a path the volume tables list as a mount point
  REPARSE_USER_SYMLINK_FILE = 5,    // symbolic link whose link object is not a directory
  REPARSE_SYSTEM_SYMLINK_DIR = 6,   // directory symbolic link whose link carries the system attribute
  REPARSE_DEDUP = 7,
  REPARSE_DFS = 8,
  REPARSE_SIS = 9,
  REPARSE_CLUSTERSHAREDVOL = 10,
  REPARSE_UNKNOWN_MSFT = 11,  // any other tag of the system's maker
  REPARSE_NON_MSFT = 12,      // a tag of another vendor
  REPARSE_UNKNOWN = 13,       // not classified: the tag alone does not decide, or the classification failed
};

// A reparse point's type and its absolute target.
class ReparseTarget {
 public:
  ReparseTarget() = default;
  // The target must be absolute (an assertion of the source "reparse_points").
  ReparseTarget(int32_t type, const upath& absolute_target);

  int32_t type() const { return type_; }
  const upath& absolute_target() const { return absolute_target_; }

 private:
  int32_t type_ = 3;
  upath absolute_target_;
};

// What GetReparsePointInfo found: the type and absolute target, the target as the reparse point
// names it (relative for a relative link) and the target's attributes (0 when they could not be
// read).
class ReparseInfo : public ReparseTarget {
 public:
  ReparseInfo() = default;
  // With an empty absolute target the specified one must be absolute, else the absolute one.
  ReparseInfo(int32_t type, const upath& absolute_target, const upath& specified_target, uint32_t target_attributes);

  // The type; copies out the specified target, the attributes and the absolute target.
  int32_t get(upath& specified_target, uint32_t& target_attributes, upath& absolute_target) const;

 private:
  upath specified_target_;
  uint32_t target_attributes_ = 0;
};

using reparse_info_map = std::map<upath, ReparseInfo>;
// Path of a reparse point → its type and absolute target; paths of directory link types carry the
// trailing-separator flag.
using reparse_target_map = std::map<upath, ReparseTarget>;

class ReparsePoints {
 public:
  // The Windows reparse tags that have a name. A tag with its most significant bit set belongs to
  // the system's maker.
  enum : uint32_t {
    TAG_ARCHIVE = 0x00000010,  // an archiving product's tag, named "EnterpriseArchive ?"
    IO_REPARSE_TAG_HSM2 = 0x80000006,
    IO_REPARSE_TAG_SIS = 0x80000007,
    IO_REPARSE_TAG_WIM = 0x80000008,
    IO_REPARSE_TAG_CSV = 0x80000009,
    IO_REPARSE_TAG_DFS = 0x8000000A,
    IO_REPARSE_TAG_DFSR = 0x80000012,
    IO_REPARSE_TAG_DEDUP = 0x80000013,
    IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003,
    IO_REPARSE_TAG_SYMLINK = 0xA000000C,
    IO_REPARSE_TAG_HSM = 0xC0000004,
    TAG_MAKER_BIT = 0x80000000,
  };
  // restoreMode values.
  enum : int32_t {
    RESTORE_LINKS_AND_TARGETS = 0,  // recreate links and restore their contents and targets
    RESTORE_LINKS_ONLY = 1,
    RESTORE_CONTENTS_IN_PLACE = 2,  // the contents in place of the links, which are not recreated
  };

  ReparsePoints() = delete;

  // "REPARSE_USER_SYMLINK_DIR" ... "REPARSE_NON_MSFT" for 0 to 12; "REPARSE_UNKNOWN" for any other
  // value, 13 included.
  static const char* TypeName(int32_t type);
  // "IO_REPARSE_TAG_..." of a named tag; "IO_REPARSE_TAG_ILLEGAL" for any other.
  static const char* TagName(uint32_t tag);
  // The type the tag alone decides: REPARSE_UNKNOWN for the mount-point and symbolic-link
  // tags, whose type needs the reparse data and the link's attributes.
  static int32_t TypeOfTag(uint32_t tag);
  // Links point at a target path, are stored with it and can be recreated: 0, 1, 2, 4, 5 and 6.
  static bool IsLinkType(int32_t type);
  // Link types whose link object is a directory: every link type but 5.
  static bool IsDirectoryLinkType(int32_t type);
  // A link type that a restore recreates (restoreMode 0 or 1).
  static bool IsRestorableLinkType(int32_t type);

  // Sets the six settings. A restore mode other than 0, 1 or 2 leaves the mode as it was; the
  // hard-link flag is also set while xflag word 18 has bit 0x100000. Traced with the reparse trace.
  static void SetRestoreOptions(uint32_t restoreMode, uint32_t reparseLimit, bool dereference, bool oneFileSystem,
                                bool detectHardLinks, bool cacheReparseInfo);

  // The settings; until SetRestoreOptions runs: 0, 1, false, false, false, false.
  static int32_t restoreMode();
  // A reparse point at depth d is traversed at backup only while d is below the limit.
  static int32_t reparseLimit();
  // A backup follows symbolic links (types 0 and 5).
  static bool dereference();
  // A backup follows junctions and mount points only to the same volume.
  static bool oneFileSystem();
  // A directory element's initialisation looks for hard links.
  static bool detectHardLinks();
  // GetReparsePointInfo keeps its cache of results.
  static bool cacheReparseInfo();

  // The reparse trace: xflag word 30, bit 0x8; trace writes one of its lines.
  static bool trace_on();
  static void trace(const char* fmt, ...) QK_PRINTF(1, 2);

  // ---- Reading and classifying a reparse point.
  // The type of the reparse point at path (REPARSE_NONE for a path that is none) and its target: a
  // junction's or mount point's target path, a link's target as the link names it; absoluteTarget
  // gets the absolute form of a relative link (on a cache hit always the absolute target), and
  // targetAttributes the target's attribute word (0 for a mount point or a target that cannot be
  // read). With a handle open on the reparse point itself the read neither opens nor closes one.
  // Junction, directory-link and mount-point answers are cached (at most 100) while the setting
  // cacheReparseInfo is on and xflag word 31 has no bit 0x200. Nothing makes the read fail: an
  // unreadable reparse point is reported and answers REPARSE_NON_MSFT.
  static int32_t GetReparsePointInfo(const upath& path, upath& target, uint32_t* targetAttributes = nullptr,
                                     upath* absoluteTarget = nullptr, reparse_handle handle = kNoHandle);
  // The absolute form of a link's relative target: the link's folder with the target's elements,
  // "." dropped and ".." taking the folder before it (never a drive or root). Of the folder's kind.
  static upath ResolveRelativeTarget(const upath& link, const upath& target);
  // The size of the file a chain of links ends in (0 when it cannot be read, or after 40 links).
  static uint64_t GetReparseTargetFileSize(const upath& path);
  // Rebuilds the map of cluster-shared-volume mount folders that an unopenable path is looked up in.
  static void build_win_reparse_point_maps();
  // One path name of each local fixed volume.
  static stringlist GetLocalFixedVolumes();
  // The path's attributes carry system, reparse point and directory (also when they cannot be read).
  static bool IsSystemDirectoryReparsePoint(const upath& path);
  // "  %s [%s] targ='%s', targAttrs='%s'" for at most count entries, then "  ...more..." when some remain.
  static void DumpReparseInfoCache(const reparse_info_map& map, size_t count);

  // ---- Recreating reparse points at restore (reparse_create.cpp).
  // Codes of CreateReparsePoint.
  enum : int32_t {
    CREATED = 0,            // where nothing stood; or the same link stood already; or a deduplication point
    CREATED_REPLACING = 1,  // after what stood at the path was removed (or its removal tried)
    REFUSED_EXISTING = 2,   // something stands at the path and overwriting is not allowed
    CREATE_FAILED = 3,
    NOT_A_LINK_TYPE = 6,  // the type cannot be recreated
  };
  // Recreates a link of a type at the link path to the target, with the link object's security
  // descriptor and Windows attributes. Without okToOverwriteExisting, whatever stands at the path
  // stays (the same kind of link to the same target counts as created); with it, it is removed
  // first (a folder only when empty).
  static int32_t CreateReparsePoint(int32_t type, const upath& link, const upath& target, const fileref& security,
                                    uint32_t attributes, bool okToOverwriteExisting);
  // A symbolic link to a folder or a file; failures reach the user log.
  static bool CreateSymLink(const upath& link, const upath& target, const fileref& security, bool isDirectory,
                            uint32_t attributes);
  // The request that makes a folder a junction to the target: a reparse data buffer of the
  // mount-point tag with the substitute name "\??\<print name>" and the print name, the target's
  // text with a trailing separator ("\\?\" dropped from a volume GUID path). Sized from the names;
  // empty when they do not fit the platform's 16,384 bytes of reparse data.
  static std::vector<uint8_t> JunctionRequest(const upath& target);

  // ---- The reparse points of a volume and of a backup target (reparse_index.cpp).
  // The path has at least 3 elements and its first name below the root is "$RECYCLE.BIN" (any case).
  static bool IsInRecycleBin(const upath& path);
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
  static ustring GuidText(const uguid& guid);
  // Fills the two maps with the reparse points under the target (absolute or empty): local ones,
  // whose targets lie on the target's volume, and remote ones. Local directory links are followed
  // until depth 1, each found point keyed by the path the walk will meet it under. failed: the
  // volume's reparse index could not be opened, and its mount folders were taken instead.
  static bool GetReparsePointsUnderTarget(const upath& target, const std::vector<int32_t>& acceptedTypes, int32_t depth,
                                          bool& failed, reparse_target_map& remote, reparse_target_map& local);
  static void CollectReparsePointsUnderTarget(const upath& volume, const reparse_target_map& all, const upath& prefix,
                                              int32_t depth, const upath& target, reparse_target_map& remote,
                                              reparse_target_map& local);
  // "%s" (the title), then "  %s [%s] -> %s" for at most 500 entries and "  ...more..." after them.
  static void DumpReparseTargetMap(const reparse_target_map& map, const ustring& title);

  // ---- Volumes of reparse points.
  // The volume of a's parent folder and the volume of b have the same unique volume name.
  static bool PathsOnSameMountedVolume(const upath& a, const upath& b);
};

// The link-type reparse points of a volume, read from its reparse index, of the accepted types
// (empty: every link type). failed: the volume or its index could not be opened.
reparse_target_map EnumReparsePointsIndexFile(const upath& volume, bool& failed,
                                              const std::vector<int32_t>& acceptedTypes);

// A junction at the link path to the target folder: the folder is made (or taken when it stands)
// and given the junction. A target too long for a junction is refused before anything is made.
bool CreateDirJunction(const upath& link, const upath& target, const fileref& security, uint32_t attributes);
// A volume (its GUID path) mounted at a folder, made when missing; recorded in
// "win_mount_points_mapping" under the folder's lower-cased text.
bool CreateMountPoint(const upath& mount_path, const upath& volume);

// ---- Traversal and restore-content rules.
// Whether a backup walks into the reparse point at path (of a type, to a target) at a depth (the
// reparse points already traversed on the way, 0 for the first). Every refusal is an Info line.
bool ShouldTraverseReparsePoint(const upath& path, int32_t type, const upath& target, int32_t depth);
// Whether a restore restores what lies behind a reparse point: restoreMode 0 or 2.
bool ShouldRestoreContentsOfReparsePoint(const upath& path);
// False only when both paths' volumes can be named and the names differ; true for a relative b.
bool PathsOnSameVolume(const upath& a, const upath& b);
