// ReparsePoints: the vocabulary every reparse-point rule shares: the reparse types a reparse point
// is classified into and their names, the names of the Windows reparse tags, the type a tag alone
// decides, the two sets of link types, and the six process-wide settings that steer traversal,
// restore and caching. Every operation is static; the class has no instances.
//
// Thread safety: the names and tests are pure. The settings are set together by SetRestoreOptions,
// once before work starts, and read from any thread afterwards; each is an atomic of its own.
#pragma once

#include <cstdint>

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

  // The reparse trace: xflag word 30, bit 0x8.
  static bool trace_on();
};
