/*
 * Carries a link between the disk, the element's records and a restore. On backup
 * RecordReparsePointInDirelem reads the link at a path and has SaveReparsePointDataToDirelem store
 * it. On restore GetReparsePointDataFromDirelem hands the stored data to CreateReparsePoint, which
 * makes the link, and to HandleReparsePoint, which also settles what becomes of the target. A
 * restore_reach built from the element's restore checks the way to a path before a target folder
 * is made or an old link deleted here. Single-instance links go through backup_sislink and
 * restore_sislink, which share the process-wide sis_manager.
 */
#include "dirrec/direlem_reparse.h"

#include <sys/stat.h>

#include <optional>

#include "base/debug.h"
#include "base/hashcode.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/dirrec_format.h"
#include "dirrec/dirrec_pack_links.h"
#include "dirrec/path_probes.h"
#include "dirrec/restore_root.h"
#include "file/fileref.h"
#include "platform/beneath.h"
#include "platform/drives.h"
#include "platform/osversion.h"
#include "winfs/ntsecurity.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/sis_manager.h"
#include "winfs/volinfo.h"
#include "winfs/volumeinfo.h"

namespace {

// Same value as Win32's FILE_SUPPORTS_REPARSE_POINTS, tested as one bit of a volume's file-system
// flags.
constexpr uint32_t kDrSupportsReparse = 0x80;

ustring dr_attr_text(uint32_t attributes) { return file_attributes_image(static_cast<int32_t>(attributes)); }

// A relative target is taken from the link's folder, "." and ".." resolved.
upath dr_resolved_target(const DIRELEM& element, const upath& target) {
  if (target.isabsolute()) return target;
  // With the link at C:\a\link a target ..\b becomes C:\b; without this step the text could not be
  // compared with the folders of a restore.
  return ReparsePoints::ResolveRelativeTarget(element.get_path(), target);
}

}  // namespace

bool direlem_reparse::SaveReparsePointDataToDirelem(DIRELEM& element, const upath& target, int32_t type,
                                                    uint32_t targetAttributes) {
  ReparsePoints::trace("ReparsePoints::SaveReparsePointDataToDirelem(%s) target='%s', type=%s, targAttrs='%s'",
                       element.get_path().image("\\").c_str(), target.image("\\").c_str(),
                       ReparsePoints::TypeName(type), dr_attr_text(targetAttributes).c_str());
  return dirrec_pack::reparse_data(&element, DIRREC_REPARSE).set(type, target, targetAttributes);
}

bool direlem_reparse::GetReparsePointDataFromDirelem(const DIRELEM& element, upath& target, int32_t& type,
                                                     uint32_t* targetAttributes) {
  DIRELEM* e = const_cast<DIRELEM*>(&element);
  const ustring shown = element.get_path().image("\\");
  type = REPARSE_NONE;
  if (targetAttributes) *targetAttributes = 0;
  uint32_t attributes = 0;
  // The getters write to this local, so type still says REPARSE_NONE on the false return, whatever
  // a getter that failed may have put here. Only the kind-46 getter is given attributes.
  int32_t found = REPARSE_NONE;
  if (!dirrec_pack::reparse_data(e, DIRREC_REPARSE).get(target, found, attributes)) {
    ReparsePoints::trace(
        "ReparsePoints::GetReparsePointDataFromDirelem(%s) has no reparse record of kind 46; trying kind 18",
        shown.c_str());
    if (!dirrec_pack::reparse_data_v1(e, DIRREC_REPARSE_V1).get(target, found)) {
      ReparsePoints::trace(
          "ReparsePoints::GetReparsePointDataFromDirelem(%s) has no reparse record of kind 18 either; trying the "
          "single-instance-storage record",
          shown.c_str());
      ustring tag, second, file_name;
      fileref link_data;
      if (!dirrec_pack::wss_sislink(e, DIRREC_SISLINK).get_sis_data(tag, second, file_name, link_data)) {
        debug::printf(
            "ReparsePoints::GetReparsePointDataFromDirelem(%s) is a reparse point but didn't have a matching DIRREC",
            shown.c_str());
        return false;
      }
      found = REPARSE_SIS;
    }
  }
  type = found;
  if (targetAttributes) *targetAttributes = attributes;
  ReparsePoints::trace(
      "ReparsePoints::GetReparsePointDataFromDirelem(%s) returning target='%s', type=%s, "
      "targAttrs='%s'",
      shown.c_str(), target.image("\\").c_str(), ReparsePoints::TypeName(type), dr_attr_text(attributes).c_str());
  return true;
}

bool direlem_reparse::DelReparsePointDataFromDirelem(DIRELEM& element) {
  ReparsePoints::trace("ReparsePoints::DelReparsePointDataFromDirelem(%s)", element.get_path().image("\\").c_str());
  return element.remove_record(DIRREC_REPARSE);
}

int32_t direlem_reparse::RecordReparsePointInDirelem(const upath& path, DIRELEM& element) {
  upath target;
  uint32_t target_attributes = 0;
  const int32_t type = ReparsePoints::GetReparsePointInfo(path, target, &target_attributes);
  // Leaves before the first write to the element, so a plain file or folder can be passed in
  // without a test by the caller.
  if (type == REPARSE_NONE) return REPARSE_NONE;
  element.set_reparse_point_flag(true);
  uint32_t error = 0;
  const uint32_t own = reparse_provider().GetFileAttributes(path, error);
  // These are the link's own attributes; those of its target go into the record. The reparse bit
  // is added here so that the element shows it whatever the provider answers. When the query
  // fails, the attributes already in the element stay.
  if (own != INVALID_FILE_ATTRIBUTES) element.set_windows_attributes(own | DIRELEM::FILE_ATTRIBUTE_REPARSE_POINT);
  element.set_reparse_kind(type);
  SaveReparsePointDataToDirelem(element, target, type, target_attributes);
  return type;
}

bool direlem_reparse::CreateReparsePoint(DIRELEM& element, bool okToOverwriteExisting, bool& flag_a, bool& flag_b,
                                         bool& refused, upath& target) {
  flag_a = flag_b = refused = false;
  if (!element.is_reparse_point()) return false;
  const upath path = element.get_path();
  if (!(VolumeInfo::getVolInfo(path, false).m_dwSystemFlags & kDrSupportsReparse)) return false;
  ReparsePoints::trace("ReparsePoints::CreateReparsePoint() called for reparse point (%s).", path.image("\\").c_str());
  int32_t type = REPARSE_NONE;
  if (!GetReparsePointDataFromDirelem(element, target, type)) return false;
  // Made at its place in the element's restore (the caller's, or one walked here), through no link.
  std::optional<restore_reach> reach;
  // An open scope means the caller has already seen to the place. Otherwise the walk is done here,
  // and reach is declared outside this block so that it lasts until the link has been made.
  if (!beneath_scope::current()) {
    if (!element.restore()) {
      output::msg(output::MSG_ERROR, "Not restoring the link (no restore is named for the element): '%s'",
                  path.image("\\").c_str());
      return false;
    }
    reach.emplace(*element.restore(), path);
    if (!reach->ok()) {
      output::msg(output::MSG_ERROR, "Not restoring the link (%s): '%s'", reach->why().c_str(),
                  path.image("\\").c_str());
      return false;
    }
  }
  fileref security;
  element.get_security(security);
  // The target goes in as recorded, not through dr_resolved_target, so a relative link stays
  // relative.
  const int32_t code =
      ReparsePoints::CreateReparsePoint(type, path, target, security, element.get_winattr(), okToOverwriteExisting);
  // Sets an occupied path apart from other failures, which also return false but leave refused
  // false.
  if (code == ReparsePoints::REFUSED_EXISTING) refused = true;
  return code == ReparsePoints::CREATED || code == ReparsePoints::CREATED_REPLACING;
}

bool direlem_reparse::HandleReparsePoint(DIRELEM& element, bool permissions, bool suppressA, bool suppressB,
                                         int32_t mode, bool setShortName, uint8_t passA, uint8_t passB) {
  // Taken now because the contents-in-place mode may change the element's path below, and later
  // messages still have to name the link.
  const ustring shown = element.get_path().image("\\");
  ReparsePoints::trace("restbase::HandleReparsePoint reparse point: %s, repType=%s", shown.c_str(),
                       ReparsePoints::TypeName(element.get_reparse_kind()));
  upath target;
  int32_t type = REPARSE_NONE;
  uint32_t target_attributes = 0;
  // Without a usable record, or with a type outside the range handled here, the element is left to
  // the caller as if it were no link: true lets its contents be restored.
  if (!GetReparsePointDataFromDirelem(element, target, type, &target_attributes) || type < 0 || type == REPARSE_NONE ||
      type > REPARSE_SYSTEM_SYMLINK_DIR)
    return true;
  // Only REPARSE_USER_SYMLINK_FILE has to ask IsRestorableLinkType; the other types in range are
  // recreated whatever it would say.
  const bool recreate = type != REPARSE_USER_SYMLINK_FILE || ReparsePoints::IsRestorableLinkType(type);
  if (recreate && !suppressA && !suppressB) {
    bool encrypted = false, in_use = false, done = false;
    // The result and the three out flags are not looked at: the steps below run whether or not the
    // link was made. The mode parameter matters only here; those steps go by
    // ReparsePoints::restoreMode().
    element.createforrestore(permissions, false, setShortName, encrypted, in_use, done, passA != 0, passB, mode == 1);
  }
  // Asked only after the link has been recreated, so a restore of links alone still gets its
  // links.
  if (!ShouldRestoreContentsOfReparsePoint(element.get_path())) {
    ReparsePoints::trace("restbase::HandleReparsePoint Not restoring contents/target of reparse point '%s'",
                         shown.c_str());
    return false;
  }
  const int32_t restore_mode = ReparsePoints::restoreMode();
  if (restore_mode == ReparsePoints::RESTORE_LINKS_AND_TARGETS && ReparsePoints::IsDirectoryLinkType(type)) {
    if (element.get_hash() == empty_hashcode) {
      ReparsePoints::trace(
          "restdirpart::HandleReparsePoint not creating target folder '%s' because it wasn't traversed during backup",
          target.image("\\").c_str());
    } else {
      const upath folder = dr_resolved_target(element, target);
      const ustring folder_text = folder.image("\\");
      // Made only where the restore writes: below its top, never through a link.
      std::optional<restore_reach> reach;
      if (element.restore()) reach.emplace(*element.restore(), folder);
      struct stat st {};
      if (!reach || !reach->ok()) {
        output::msg(output::MSG_WARNING, "Not creating the target folder of a link (%s): '%s' of '%s'",
                    reach ? reach->why().c_str() : "no restore is named for the element", folder_text.c_str(),
                    shown.c_str());
      } else if (reach->lstat(st) && S_ISDIR(st.st_mode)) {
        ReparsePoints::trace("restbase::HandleReparsePoint '%s' already exists - skipping creation",
                             folder_text.c_str());
      } else if (folder.isCreatableForRestore()) {
        // Under this bit the folder is made with an empty short name; the same switch silences the
        // element's short-name records.
        const ustring short_name = xflag_bit(15, 0x200) ? ustring() : element.get_short_name();
        ReparsePoints::trace("restbase::HandleReparsePoint Calling ntsecurity::createdirectory('%s')",
                             folder_text.c_str());
        bool encrypted = false, existed = false, short_name_exists = false;
        if (ntsecurity::createdirectory(folder, true, target_attributes, short_name, osplatform::kind(), encrypted,
                                        existed, short_name_exists, false)) {
          uint32_t error = 0;
          const uint32_t now = reparse_provider().GetFileAttributes(folder, error);
          ReparsePoints::trace("restbase::HandleReparsePoint target directory created with targAttrs='%s'",
                               dr_attr_text(now == INVALID_FILE_ATTRIBUTES ? 0 : now).c_str());
        } else {
          output::msg(output::MSG_ERROR, "Unable to create target directory (%s) of a reparse point directory (%s).",
                      folder_text.c_str(), shown.c_str());
        }
      } else {
        ReparsePoints::trace("restbase::HandleReparsePoint '%s' is not createble - skipping creation",
                             folder_text.c_str());
      }
    }
  } else if (restore_mode == ReparsePoints::RESTORE_CONTENTS_IN_PLACE) {
    target = dr_resolved_target(element, target);
    if (element.restore() && element.restore()->inside(target)) {
      element.set_path(target);
    } else {
      // What lay behind the link stays where the restore writes: in the link's own place.
      output::msg(output::MSG_WARNING,
                  "Restoring the contents of '%s' in its own place: its target '%s' lies outside the folder the "
                  "restore writes into",
                  shown.c_str(), target.image("\\").c_str());
    }
    // Done whether the target lies inside or outside the restore's folders: the element now stands
    // for its target and no longer counts as a link. The attributes are 0 when the data came from
    // a kind-18 or kind-29 record.
    element.set_windows_attributes(target_attributes);
    element.set_reparse_point_flag(false);
  }
  // Checked after either mode branch, also when the folder step above made nothing. A null hash
  // ends the restore only for a location on hash media; on other media the element goes on without
  // one.
  if (element.hash_is_null() && element.get_location().is_hash_media()) {
    output::msg(output::MSG_WARNING,
                "Unable to restore SymLink's target because during backup either (a) the --dereference flag wasn't "
                "specified or (b) the reparse-limit was reached. SymLink=%s, target=%s",
                shown.c_str(), target.image("\\").c_str());
    return false;
  }
  return true;
}

ustring direlem_reparse::sis_volume_text(const DIRELEM& element) {
  const upath path = element.get_path();
  upath volume;
  for (int32_t i = 0; i < path.numelems(); ++i) {
    ustring text;
    int type = 0;
    path.element(i, text, type);
    if (type == upath::elem_entry) break;
    volume.push_back(text, type);
  }
  ustring text = volume.image("\\");
  while (text.bytelength() > 0 && text.c_str()[text.bytelength() - 1] == '\\')
    text = text.substr(0, text.bytelength() - 1);
  return text;
}

bool direlem_reparse::backup_sislink(DIRELEM& element) {
  const ustring shown = element.get_path().image("\\");
  ReparsePoints::trace("ReparsePoints::backup_sislink (%s)", shown.c_str());
  wss_sis_manager* manager = sis_manager();
  if (!manager) {
    debug::printf("ReparsePoints::backup_sislink sis_manager not initialized");
    return false;
  }
  const ustring volume = sis_volume_text(element);
  manager->init_vol(volume);
  uguid id;
  if (!link_common_store_id(shown, id)) return false;
  ReparsePoints::trace("SIS Reparse Point '%s' links to '%s:\\SIS Common Store\\%s'.sis", shown.c_str(), volume.c_str(),
                       ReparsePoints::GuidText(id).c_str());
  ntsecurity security;
  security.init(element.get_path(), element.is_read_only());
  // Written last: both false returns above leave the element as it was.
  dirrec_pack::wss_sislink(&element, DIRREC_SISLINK)
      .set_sis_data("IO_REPARSE_TAG_SIS", volume, id, security.descriptor.size(), security.descriptor);
  return true;
}

bool direlem_reparse::restore_sislink(DIRELEM& element, bool deleteExisting) {
  const upath path = element.get_path();
  const ustring shown = path.image("\\");
  ReparsePoints::trace("ReparsePoints::restore_sislink (%s)", shown.c_str());
  if (element.get_reparse_kind() != REPARSE_SIS) return false;
  if (xflag_bit(22, 0x40000)) {
    output::msg(output::MSG_WARNING,
                "SIS link detected, but Velmora's Single Instance Storage feature is currently disabled - not "
                "restoring this file.");
    return false;
  }
  ustring tag, second, file_name;
  fileref link_data;
  if (!dirrec_pack::wss_sislink(&element, DIRREC_SISLINK).get_sis_data(tag, second, file_name, link_data)) {
    // The kind is changed so that a later call ends at the first test without looking for the
    // record again.
    element.set_reparse_kind(REPARSE_UNKNOWN);
    return false;
  }
  // Comes before the tag test, so the element gets its descriptor back also with another tag or
  // without a sis_manager; such a call still returns true.
  element.set_security(link_data);
  if (tag == ustring("IO_REPARSE_TAG_SIS")) {
    if (wss_sis_manager* manager = sis_manager()) {
      const ustring volume = sis_volume_text(element);
      if (manager->sis_enabled(volume)) {
        manager->restored_links.push_back(shown);
        // A second call for the same path adds to the list again but overwrites the name here,
        // since this container is keyed by the link's path text.
        manager->link_sis_names[shown.to_std()] = second;
      } else {
        wss_sis_manager::set_pending_plain_restore(file_name, second);
      }
    }
    if (deleteExisting) {
      // The file at the link's place in the restore, never one a link there leads to.
      std::optional<restore_reach> reach;
      if (element.restore())
        reach.emplace(*element.restore(), path);
      else
        output::msg(output::MSG_ERROR, "Not deleting the pre-existing link (no restore is named for the element): '%s'",
                    shown.c_str());
      // Only a file is deleted; a folder at the path stays. Whatever happens in this step, the
      // function still returns true.
      if (reach && reach->ok() && upath_isfile(path)) {
        ReparsePoints::trace("ReparsePoints::restore_sislink Deleting pre-existing SIS link %s", shown.c_str());
        reparse_provider().DeleteFile(path);
      }
    }
  }
  return true;
}
