// Recreating reparse points at restore: symbolic links, directory junctions and volume mount
// points, after deciding what becomes of whatever stands at the link's path.
#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "platform/drives.h"
#include "platform/osversion.h"
#include "winfs/mount_point_tables.h"
#include "winfs/ntsecurity.h"
#include "winfs/reparse_buffer.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"

namespace {

// Backup semantics and open-reparse-point: the link object itself, never its target.
constexpr uint32_t kRcLinkObject = 0x2200000;
constexpr uint32_t kRcReadOnly = 0x1;
constexpr uint32_t kRcDirectory = 0x10;
constexpr uint32_t kRcReparsePoint = 0x400;

ustring rc_error_text(uint32_t error) { return platerror(static_cast<int32_t>(error)).describe(); }

ustring rc_attr_text(uint32_t attributes) { return file_attributes_image(static_cast<int32_t>(attributes)); }

// Clears the way for a link; every failure is reported and the creation goes on.
void rc_remove_existing(ReparseProvider& provider, const upath& link, const ustring& shown, uint32_t attributes) {
  // Read-only is cleared first because the platform refuses to delete a file that carries it. The
  // other bits are kept: 0x21 becomes 0x20.
  if (attributes & kRcReadOnly) {
    if (uint32_t e = provider.SetFileAttributes(link, attributes & ~kRcReadOnly))
      output::msg(output::MSG_INFO,
                  "Unable to remove Read Only attribute from existing directory/file when creating Reparse Point, "
                  "'%s'. Returned '%s'.",
                  shown.c_str(), rc_error_text(e).c_str());
  }
  // A link to a directory carries the directory attribute too, so it goes through RemoveDirectory,
  // which takes away the link and leaves its target alone. A folder that still has entries stays
  // with its contents, and the creation that follows meets an occupied path.
  if (attributes & kRcDirectory) {
    if (uint32_t e = provider.RemoveDirectory(link))
      output::msg(output::MSG_INFO,
                  "Unable to delete existing directory when creating Reparse Point, '%s'. Returned '%s'. (Verify "
                  "that the existing directory is empty).",
                  shown.c_str(), rc_error_text(e).c_str());
  } else if (uint32_t e = provider.DeleteFile(link)) {
    output::msg(output::MSG_INFO, "Unable to delete existing file when creating Reparse Point, '%s'. Returned '%s'",
                shown.c_str(), rc_error_text(e).c_str());
  }
}

// The link's print name: the target with a trailing separator, a volume GUID path without its
// "\\?\" prefix.
ustring rc_print_name(const upath& target) {
  // For example "C:\data" gives "C:\data\", and "\\?\Volume{1234}" gives "Volume{1234}\" once its
  // first four characters are cut. The length check keeps the cut inside the text.
  upath t(target);
  t.set_trailing_separator(true);
  ustring text = t.image("\\");
  if (target.isVolumeGuidPath() && text.bytelength() >= 4) text = text.substr(4);
  return text;
}

}  // namespace

std::vector<uint8_t> ReparsePoints::JunctionRequest(const upath& target) {
  const ustring print = rc_print_name(target);
  return reparse_buffer::make_mount_point(ustring("\\??\\") + print, print);
}

// Settles what stands at the link's path, then hands over to the creator for the type. The result
// tells apart a link that was made or was already right, one made where something else stood, a
// refusal because the path is taken, a failed creation, and a type that is not made here. Without
// okToOverwriteExisting, whatever occupies the path is left as it is.
int32_t ReparsePoints::CreateReparsePoint(int32_t type, const upath& link, const upath& target, const fileref& security,
                                          uint32_t attributes, bool okToOverwriteExisting) {
  const ustring shown = link.image("\\");
  trace("ReparsePoints::CreateReparsePoint(), repType='%s' link='%s' tgtpath='%s' rpAttrs=%s", TypeName(type),
        shown.c_str(), target.image("\\").c_str(), rc_attr_text(attributes).c_str());
  // This comes before the path is looked at, so whatever stands there is kept even when
  // overwriting is allowed.
  if (type == REPARSE_DEDUP) return CREATED;
  ReparseProvider& provider = reparse_provider();
  uint32_t error = 0;
  const uint32_t existing = provider.GetFileAttributes(link, error);
  bool replacing = false;
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if (!okToOverwriteExisting) {
      // Without the reparse attribute the object cannot be the wanted link, so it is refused
      // without reading a target.
      if (!(existing & kRcReparsePoint)) {
        debug::printf(
            "CreateReparsePoint(%s) failed because a dir/file already exists at target location and "
            "okToOverwriteExisting==false",
            shown.c_str());
        return REFUSED_EXISTING;
      }
      upath existing_target;
      const int32_t existing_type = GetReparsePointInfo(link, existing_target);
      // The types need not be equal, they only have to agree on being directory links or not. A
      // file link and a directory link to the same target therefore differ, while two kinds of
      // directory link with equal targets count as the same link.
      if (IsDirectoryLinkType(existing_type) == IsDirectoryLinkType(type) && existing_target == target) {
        trace("CreateReparsePoint(%s) success (required reparse point already existed)", shown.c_str());
        return CREATED;
      }
      debug::printf(
          "CreateReparsePoint(%s) failed because a reparse point already exists at target location and "
          "okToOverwriteExisting==false",
          shown.c_str());
      if (trace_on()) {
        debug::printf("Existing type = %s, Desired Type = %s", TypeName(existing_type), TypeName(type));
        existing_target.dump("existing target");
        target.dump("desired target");
      }
      return REFUSED_EXISTING;
    }
    rc_remove_existing(provider, link, shown, existing);
    // Records that something stood here, whether or not it could be removed. It matters only if
    // the creation below succeeds.
    replacing = true;
  }
  bool ok = false;
  switch (type) {
    case REPARSE_USER_SYMLINK_DIR:
    case REPARSE_SYSTEM_SYMLINK_DIR:
      ok = CreateSymLink(link, target, security, true, attributes);
      break;
    case REPARSE_USER_DIR_JUNCTION:
    case REPARSE_SYSTEM_DIR_JUNCTION:
      ok = CreateDirJunction(link, target, security, attributes);
      break;
    case REPARSE_USER_MOUNT_POINT:
      // A mount point takes neither the security nor the attributes passed in.
      ok = CreateMountPoint(link, target);
      break;
    case REPARSE_USER_SYMLINK_FILE:
      ok = CreateSymLink(link, target, security, false, attributes);
      break;
    default:
      return NOT_A_LINK_TYPE;
  }
  if (!ok) return CREATE_FAILED;
  return replacing ? CREATED_REPLACING : CREATED;
}

// Makes the link first, since attributes and security are applied to the finished object. Failing
// to set the attributes is only logged, but failing to restore the security returns false although
// the link is already in place, so false does not mean that the path is still empty.
bool ReparsePoints::CreateSymLink(const upath& link, const upath& target, const fileref& security, bool isDirectory,
                                  uint32_t attributes) {
  const char letter = isDirectory ? 'D' : 'F';
  const ustring shown = link.image("\\");
  trace("Restoring SymLink(%c) '%s' -> '%s'. repAttrs = '%s'", letter, shown.c_str(), target.image("\\").c_str(),
        rc_attr_text(attributes).c_str());
  ReparseProvider& provider = reparse_provider();
  // Releases before Vista have no symbolic links: the creation fails as the missing function would.
  const uint32_t created = win_os_version_info::is_windows_Vista_or_newer()
                               ? provider.CreateSymbolicLink(link, target, isDirectory)
                               : static_cast<uint32_t>(win_errors::ERROR_NOT_SUPPORTED);
  if (created != 0) {
    output::msg(output::MSG_ERROR, "Failed to create SymLink(%c) '%s', returned '%s'", letter, shown.c_str(),
                rc_error_text(created).c_str());
    return false;
  }
  // The open flags travel in the same word as the attributes: 0x20 is passed as 0x2200020.
  if (uint32_t e = provider.SetFileAttributes(link, attributes | kRcLinkObject))
    debug::printf("Couldn't restore attributes, %s", rc_error_text(e).c_str());
  if (ntsecurity::reset(link, isDirectory, attributes, security, osplatform::kind(), true)) return true;
  output::msg(output::MSG_WARNING, "Could not restore SymLink(%c) attributes for '%s' reason='%s'", letter,
              shown.c_str(), rc_error_text(ntsecurity::last_error()).c_str());
  return false;
}

// Turns an empty folder into a junction: build the request, make the folder, apply attributes and
// security, check that the folder opens, then set the reparse data. A failure after the folder is
// made leaves it behind as a plain folder.
bool CreateDirJunction(const upath& link, const upath& target, const fileref& security, uint32_t attributes) {
  const ustring shown = link.image("\\");
  // The request is sized from the names; a target too long for any junction leaves nothing behind.
  const std::vector<uint8_t> request = ReparsePoints::JunctionRequest(target);
  if (request.empty()) {
    output::msg(output::MSG_WARNING, "Unable to set reparse point [%s]. Failed with: %s", shown.c_str(),
                "the target path is too long for a directory junction");
    return false;
  }
  ReparseProvider& provider = reparse_provider();
  const uint32_t made = provider.CreateDirectory(link);
  // A folder that already exists is used as it stands.
  if (made != 0 && made != win_errors::ERROR_ALREADY_EXISTS) {
    debug::printf("CreateDirJunction()'s  CreateDirectory(%s) failed: '%s'", shown.c_str(),
                  rc_error_text(made).c_str());
    return false;
  }
  // Neither result is looked at, unlike in CreateSymLink: the junction is still made when its
  // attributes or security cannot be applied.
  provider.SetFileAttributes(link, attributes | kRcLinkObject);
  ntsecurity::reset(link, true, attributes | kRcLinkObject, security, osplatform::kind(), true);
  reparse_handle handle = kNoHandle;
  // The open is just a check. The handle is closed at once, and SetReparsePoint below works from
  // the path.
  if (uint32_t e = provider.OpenReparsePoint(link, false, handle)) {
    output::msg(output::MSG_WARNING, "Unable to create Directory Junction, CreateFile(%s) failed: %d", shown.c_str(),
                static_cast<int>(e));
    return false;
  }
  provider.CloseHandle(handle);
  // Rebuilt for the trace line alone; the names that get written are those already in the request.
  const ustring print = rc_print_name(target);
  ReparsePoints::trace("Setting Directory Junction, target:'%s', displayName:'%s'", (ustring("\\??\\") + print).c_str(),
                       print.c_str());
  if (uint32_t e = provider.SetReparsePoint(link, request)) {
    output::msg(output::MSG_WARNING, "Unable to set reparse point [%s]. Failed with: %s", shown.c_str(),
                rc_error_text(e).c_str());
    return false;
  }
  return true;
}

// Gives back false with the folder left in place when the volume cannot be mounted on it.
bool CreateMountPoint(const upath& mount_path, const upath& volume) {
  const uint32_t made = reparse_provider().CreateDirectory(mount_path);
  if (made != 0 && made != win_errors::ERROR_ALREADY_EXISTS) {
    debug::printf("CreateMountPoint() unable to create empty directory; can't create Mount Point");
    return false;
  }
  // The platform's mount call wants a trailing backslash on both the folder and the volume name,
  // so copies are adjusted and the caller's paths stay unchanged.
  upath folder(mount_path), name(volume);
  folder.set_trailing_separator(true);
  name.set_trailing_separator(true);
  debug::printf("Creating Mount Point from '%s' to '%s'", mount_path.image("\\").c_str(), volume.image("\\").c_str());
  uint32_t error = 0;
  if (!set_volume_mount_point(folder, name.image("\\"), &error)) {
    debug::printf("CreateMountPoint() Unable to create Mount Point (%s) - %s", folder.image("\\").c_str(),
                  rc_error_text(error).c_str());
    return false;
  }
  // Entered only after the mount succeeded, so the table does not name a mount that failed. The
  // key is lower-cased and taken from the path as it was passed in: "C:\Mnt\E" is stored as
  // "c:\mnt\e", with the value "\\?\Volume{e}\".
  win_mount_points_mapping().store(mount_path.image("\\").lower(), name.image("\\"));
  return true;
}
