// direlem_reparse: what a directory element carries of a reparse point and how a restore brings
// one back. A backed-up link keeps its type, target and target attributes in a reparse record of
// the element (kind 46; kinds 18 and 29 of older backups and of single-instance-storage links are
// read too); a restore recreates the link (ReparsePoints::CreateReparsePoint of winfs) and decides
// what becomes of its target by the restore mode. Single-instance-storage links keep their
// common-store file and security descriptor in a kind-29 record and are told to the process-wide
// sis_manager (winfs/sis_manager.h).
//
// The reparse-point operations of the file-system layer that need a directory element live here,
// one layer above it; the names are those of the layer's ReparsePoints.
//
// Thread safety: an element belongs to its caller; the operations keep no state of their own.
#pragma once

#include <cstdint>

#include "dirrec/direlem.h"
#include "path/upath.h"

class direlem_reparse {
 public:
  direlem_reparse() = delete;

  // Stores the type, the target and its attributes as the element's kind-46 record, replacing one
  // of that kind. False only when the target text is too long for the record (nothing stored).
  static bool SaveReparsePointDataToDirelem(DIRELEM& element, const upath& target, int32_t type,
                                            uint32_t targetAttributes);
  // Newest record first: kind 46 (type, target, attributes), kind 18 (type, target; attributes 0),
  // kind 29 (type REPARSE_SIS, the target untouched). False, with type REPARSE_NONE, when none is
  // there.
  static bool GetReparsePointDataFromDirelem(const DIRELEM& element, upath& target, int32_t& type,
                                             uint32_t* targetAttributes = nullptr);
  // Removes the kind-46 record (the older forms stay); whether there was one.
  static bool DelReparsePointDataFromDirelem(DIRELEM& element);
  // Reads the reparse point at the path into the element: flag, attribute bit, reparse kind, the
  // path's own attributes and the kind-46 record. A path that is none answers REPARSE_NONE and
  // leaves the element as it was.
  static int32_t RecordReparsePointInDirelem(const upath& path, DIRELEM& element);

  // Recreates the element's link at its path when its volume supports reparse points, as it was
  // (absolute or relative: no later write of the restore goes through it), at its place in the
  // element's restore (reached through no link). The first two out flags are always cleared;
  // `refused` is set when something stands at the path and okToOverwriteExisting is false. True
  // when the link stands afterwards.
  static bool CreateReparsePoint(DIRELEM& element, bool okToOverwriteExisting, bool& flag_a, bool& flag_b,
                                 bool& refused, upath& target);

  // Single-instance-storage links. Backup: the element gets the SIS record (tag name, the link's
  // volume text, its common-store file's GUID, the link's security descriptor); false without a
  // running sis_manager. Restore: the element gets its security data back from the record and the
  // manager learns of the link (on a volume with a common store) or of the common-store file to
  // restore plainly (without one); with deleteExisting a file at the link path is deleted first.
  // False unless the element is a SIS link with its record (one without becomes REPARSE_UNKNOWN),
  // or while xflag word 22 has bit 0x40000 (the feature is off: a warning, the element untouched).
  static bool backup_sislink(DIRELEM& element);
  static bool restore_sislink(DIRELEM& element, bool deleteExisting);
  // The text of the element path's leading elements up to its first name: "C:", "\\?\Volume{...}".
  static ustring sis_volume_text(const DIRELEM& element);

  // The restore step of an element that is a reparse point: recreates the link (unless a suppress
  // flag is set, and a file link only in restore modes 0 and 1), then by the restore mode makes
  // sure a directory link's target folder exists (0), restores nothing behind the link (1: false),
  // or turns the element into its target (2: path, attributes, no reparse flag). False too when the
  // backup holds nothing behind a link whose target was to be restored. A target folder is made
  // only inside a tree of the element's restore (through no link), and an element whose target
  // lies outside every tree is restored in the link's own place (mode 2).
  static bool HandleReparsePoint(DIRELEM& element, bool permissions, bool suppressA, bool suppressB, int32_t mode,
                                 bool setShortName, uint8_t passA, uint8_t passB);
};
