#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/direlem_reparse.h"
#include "dirrec/direlem_switches.h"
#include "dirrec/mail_folder.h"
#include "dirrec/restore_root.h"
#include "platform/osversion.h"
#include "platform/privileges.h"
#include "text/datetime.h"
#include "winfs/ntsecurity.h"
#include "winfs/reparse_points.h"
#include "winfs/security_descriptor.h"
#include "winfs/security_provider.h"
#include "winfs/win_errors.h"

namespace {

// 100-nanosecond ticks since 1601 as a time of the file system.
struct timespec ticks_to_timespec(uint64_t ticks) {
  const int64_t since_1601 = static_cast<int64_t>(ticks / datetime::TICKS_PER_SECOND);
  struct timespec t {};
  t.tv_sec = since_1601 - datetime::UNIX_EPOCH_SECONDS;
  t.tv_nsec = static_cast<long>((ticks % datetime::TICKS_PER_SECOND) * 100);
  return t;
}

struct timespec seconds_to_timespec(int64_t seconds) {
  struct timespec t {};
  t.tv_sec = seconds;
  return t;
}

// The last error of a failed step: the security unit's when it set one, else errno's.
uint32_t restore_error() {
  const uint32_t e = ntsecurity::last_error();
  return e ? e : static_cast<uint32_t>(system_error_from_errno(errno));
}

// What stands at a name, for the line that refuses it.
const char* dr_what_stands(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something other than a file";
}

// "user 'name' (uid N)", or "uid N" for an owner without an account.
std::string dr_owner_text(uid_t uid) {
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return std::string("user '") + pw.pw_name + "' (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

restore_root* DIRELEM::restore() const { return restore_.get(); }

ustring DIRELEM::restore_shown() const {
  // A path of this machine as its system calls take it; a NUL byte, which they would read as the
  // end, as "\0".
  const ustring image = path_.image("/");
  std::string native;
  if (!memchr(image.c_str(), 0, static_cast<size_t>(image.bytelength())) && path_.native(native))
    return ustring(native);
  std::string out;
  for (int32_t i = 0; i < image.bytelength(); ++i) {
    if (image.c_str()[i] == '\0')
      out += "\\0";
    else
      out.push_back(image.c_str()[i]);
  }
  return ustring(out);
}

bool DIRELEM::no_restore(const char* call) const {
  if (restore_) return false;
  output::msg(output::MSG_ERROR, "Not restoring (no restore is named for the element): '%s'", restore_shown().c_str());
  report_error(call, true, win_errors::ERROR_ACCESS_DENIED);
  return true;
}

bool DIRELEM::name_refused(const char* call) const {
  // An empty name would name the element's folder (a NUL byte is refused by the walk).
  if (!file_name_.isempty()) return false;
  output::msg(output::MSG_ERROR, "Not restoring (a name is empty): '%s'", restore_shown().c_str());
  report_error(call, true, win_errors::ERROR_INVALID_NAME);
  return true;
}

bool DIRELEM::saved_owner(uid_t& uid) const {
  if (is_unix_kind() && (base_attr_ & ATTR_EXTENDED)) {
    uid = impl_.unixreg.st_uid;
    return true;
  }
  if (impl_.security.size() <= 0) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(impl_.security.size()));
  impl_.security.getall(bytes.data());
  security_descriptor::view v;
  bool is_group = false;
  uint32_t id = 0;
  if (!security_descriptor::parse(bytes.data(), bytes.size(), v) || !v.owner ||
      !security_descriptor::unix_id_of(qkaSID(v.owner), is_group, id) || is_group)
    return false;
  uid = static_cast<uid_t>(id);
  return true;
}

bool DIRELEM::take_found_folder(restore_reach& reach, const struct stat& found) {
  // Written into only when it is the restoring user's, root's or the owner's the backup holds for
  // it: another user could otherwise read or replace what goes in while the restore runs.
  const uid_t self = geteuid();
  uid_t saved = 0;
  const bool has_saved = saved_owner(saved);
  if (found.st_uid != self && found.st_uid != 0 && !(has_saved && found.st_uid == saved)) {
    output::msg(output::MSG_ERROR,
                "Not restoring the folder (it belongs to %s, neither the restoring user nor its saved owner): '%s'",
                dr_owner_text(found.st_uid).c_str(), restore_shown().c_str());
    restore_->refuse(reach.rel());
    report_error("createforrestore:createdirectory", true, win_errors::ERROR_ACCESS_DENIED);
    return false;
  }
  // Closed to others for the time of the restore; its saved owner and mode come with its
  // attributes at the end.
  if (!(found.st_mode & 077)) return true;
  const int fd = reach.open(O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  const bool closed = fd >= 0 && fchmod(fd, found.st_mode & 07700) == 0;
  const int err = errno;
  if (fd >= 0) close(fd);
  if (closed) return true;
  if ((found.st_mode & 022) && !(found.st_mode & S_ISVTX)) {
    output::msg(output::MSG_ERROR,
                "Not restoring the folder (others may write in it, and it cannot be closed to them: %s): '%s'",
                strerror(err), restore_shown().c_str());
    restore_->refuse(reach.rel());
    report_error("createforrestore:createdirectory", true, static_cast<uint32_t>(system_error_from_errno(err)));
    return false;
  }
  debug::printf("DIRELEM::createforrestore: the folder '%s' stays open to others (%s)", restore_shown().c_str(),
                strerror(err));
  return true;
}

int DIRELEM::take_restored_handle() { return made_ ? made_->take() : -1; }

bool DIRELEM::put_in_place() {
  if (no_restore("put_in_place: no restore")) return false;
  if (is_directory() || (is_reparse_point() && !made_)) return true;
  std::string why;
  if (!made_)
    why = "no new file was made for it";
  else if (!made_->named() && !made_->attributes_given())
    why = "its attributes were not set";
  else if (made_->put_in_place(why))
    return true;
  output::msg(output::MSG_ERROR, "Not putting the restored file in place (%s): '%s'", why.c_str(),
              restore_shown().c_str());
  report_error("put_in_place", true, win_errors::ERROR_ACCESS_DENIED);
  return false;
}

bool DIRELEM::createforrestore(bool permissions, bool tostdout, bool setshortname, bool& encrypted_on_plain_volume,
                               bool& in_use, bool& done, bool reset_existing, int32_t access_mode,
                               bool reparse_option) {
  const bool has_security = impl_.security.size() > 0;
  if (tracing())
    debug::printf(
        "direlem::createforrestore(\"%s\", bPermissions=%d, ignore_existing=%d, setshortname=%d, "
        "impl->security=%d) ignoreacls=%d",
        path_text().c_str(), permissions ? 1 : 0, 0, setshortname ? 1 : 0, has_security ? 1 : 0,
        direlem_settings::ignoreacls ? 1 : 0);
  uint32_t attrs = (kind_ == KIND_NTFS ? impl_.winattr : base_attr_) & ~FILE_ATTRIBUTE_READONLY;
  if (xflag_bit(21, 0x10)) attrs &= ~FILE_ATTRIBUTE_ENCRYPTED;
  const ustring short_name = setshortname ? get_short_name() : ustring();
  const bool with_security = permissions && kind_ == KIND_NTFS && has_security && !direlem_settings::ignoreacls;
  const int32_t platform = osplatform::kind();
  bool short_name_exists = false;
  bool ok = false;
  ntsecurity::set_last_error(0);
  made_.clear();
  // Every call belongs to a restore its caller named: there is none of the element's own.
  if (no_restore("createforrestore: no restore")) return false;
  // Mail folders live in the mail store, roots are not made: every other element is made only at
  // its place in its restore, reached from the restore's top through no link.
  const bool designator = is_directory() && !is_mail_item() && (is_designator() || is_unc_share_root());
  std::optional<restore_reach> reach;
  if (!(is_directory() && is_mail_item()) && !designator) {
    if (name_refused("createforrestore: empty name")) return false;
    reach.emplace(*restore_, path_);
    if (!reach->ok()) {
      output::msg(output::MSG_ERROR, "Not restoring (%s): '%s'", reach->why().c_str(), restore_shown().c_str());
      report_error("createforrestore:confined", true, win_errors::ERROR_ACCESS_DENIED);
      return false;
    }
  }
  // A link the current restore mode recreates; any other reparse point is restored as what it holds.
  upath link_target;
  int32_t link_type = REPARSE_NONE;
  const bool link = reach && is_reparse_point() &&
                    direlem_reparse::GetReparsePointDataFromDirelem(*this, link_target, link_type) &&
                    ReparsePoints::IsRestorableLinkType(link_type);
  bool link_made = false;
  if (link) {
    // Made as it was, absolute or relative: no later write of the restore goes through it.
    link_made = direlem_reparse::CreateReparsePoint(*this, reparse_option, encrypted_on_plain_volume, in_use, done,
                                                    link_target);
    if (!link_made)
      debug::printf("DIRELEM::createforrestore() encountered error while trying to create a %s reparse point",
                    is_directory() ? "directory" : "file");
    else if (permissions)
      restore_link_owner(*reach);
  }
  struct stat existing {};
  const bool exists = reach && reach->lstat(existing);
  if (!is_directory() && link) {
    ok = link_made;
  } else if (!is_directory() && exists && !S_ISREG(existing.st_mode)) {
    // Only a plain file at the name is replaced: a folder, a link, a FIFO or a device stays, and
    // is named.
    output::msg(output::MSG_ERROR, "Not restoring the file (%s stands at its name): '%s'",
                dr_what_stands(existing.st_mode), restore_shown().c_str());
    report_error("createforrestore:createfile", true, win_errors::ERROR_ACCESS_DENIED);
    ok = false;
  } else if (!is_directory()) {
    // A new file made beside its name, the restoring user's alone, and kept open for its data: it
    // takes the name (put_in_place) once its data and attributes are whole, so whoever holds the
    // old file open, or names it by another hard link, keeps its content, and a restore that fails
    // or is killed leaves the old file as it was. The temporaries a killed restore left in the
    // folder go first (once per folder and restore; those made since the restore began belong to
    // living restores).
    if (restore_->first_visit(reach->folder_rel())) {
      if (const int removed = beneath::remove_left_temporaries(reach->folder(), restore_->started()))
        debug::printf("DIRELEM::createforrestore: %d file(s) a killed restore left removed beside '%s'", removed,
                      restore_shown().c_str());
    }
    // Made in the folder the walk reached: on its volume.
    const volinfo volume = restore_->volume_of(reach->folder(), path_, true);
    ok = ntsecurity::createfile(path_, with_security, attrs, short_name, platform, encrypted_on_plain_volume, in_use,
                                short_name_exists, &volume);
    if (ok) {
      const std::string temporary = reach->scope().made_name();
      const int fd = reach->scope().take_made();
      if (fd >= 0) {
        const std::string name = reach->name();
        made_ = new restored_file(fd, reach->take_folder(), name, temporary);
      }
    }
    if (!ok && restore_error() != 0) report_error("createforrestore:createfile", true, restore_error());
  } else if (link_made) {
    // The link stands for the folder; what it points at is restored as the target's own (a link to
    // a folder not made yet is no folder to check or make here).
    ok = true;
  } else if (is_mail_item()) {
    ok = mail_folders().open_or_create(path_);
  } else if (!designator && path_.isCreatableForRestore()) {
    if (exists && S_ISLNK(existing.st_mode)) {
      // A link where a folder is restored would take everything restored into the folder elsewhere.
      output::msg(output::MSG_ERROR, "Not restoring the folder (a symbolic link stands in its place): '%s'",
                  restore_shown().c_str());
      report_error("createforrestore:createdirectory", true, win_errors::ERROR_ALREADY_EXISTS);
      ok = false;
    } else if (exists && S_ISDIR(existing.st_mode)) {
      done = true;
      ok = take_found_folder(*reach, existing);
      if (ok && !(reset_existing && with_security) && !check_restore_access(path_, access_mode == 1)) {
        set_restore_access_granted(false);
        ok = false;
      }
    } else {
      const volinfo volume = restore_->volume_of(reach->folder(), path_, true);
      ok = ntsecurity::createdirectory(path_, with_security, attrs, short_name, platform, encrypted_on_plain_volume,
                                       done, short_name_exists, reset_existing, &volume);
      if (!ok && restore_error() != 0) report_error("createforrestore:createdirectory", true, restore_error());
    }
  } else {
    output::msg(output::INFO, "Not creating drive/volume/server designator '%s'", path_text().c_str());
    done = true;
    ok = true;
  }
  if (setshortname && short_name_exists)
    output::msg(output::WARNING, "Short (8.3) name \"%s\" already exists when creating \"%s\"", short_name.c_str(),
                path_text().c_str());
  if (!ok) {
    const int kept = errno;
    debug::printf(
        "createforrestore(perms=%d, tostdout=%d, ignoreexisting=%d), securityremoved=%d, wasopen=%d failed %s",
        permissions ? 1 : 0, tostdout ? 1 : 0, 0, encrypted_on_plain_volume ? 1 : 0, in_use ? 1 : 0,
        path_text().c_str());
    errno = kept;
  }
  return ok;
}

bool DIRELEM::set_file_attributes(int fd) {
  if (tracing())
    debug::printf("direlem::set_file_attributes(\"%s\", setperms=%d, attr=0x%x)", path_text().c_str(), 1, base_attr_);
  if (no_restore("set_file_attributes: no restore")) return false;
  if (!is_designator() && name_refused("set_file_attributes: empty name")) return false;
  if (kind_ == KIND_MAIL || is_mail_item()) {
    if (made_) made_->set_attributes_given();
    return true;
  }
  // The object at its place in the restore: through the descriptor the caller or the creation
  // holds, else opened here through no link; every call below acts on it through its descriptor.
  // The new file a creation made is it while it has not taken its name.
  const bool made_file = made_ && !made_->named() && made_->fd() >= 0;
  if (fd < 0 && made_file) fd = made_->fd();
  const bool on_made = made_file && made_->is(fd);
  restore_reach reach(*restore_, path_, fd);
  if (!reach.ok()) {
    output::msg(output::MSG_ERROR, "Not setting the attributes (%s): '%s'", reach.why().c_str(),
                restore_shown().c_str());
    report_error("set_file_attributes: confined", true, win_errors::ERROR_ACCESS_DENIED);
    return xflag_bit(6, 0x2000);
  }
  privilegeholder restore_privilege(privilegeholder::RESTORE);
  privilegeholder backup_privilege(privilegeholder::BACKUP);
  bool ok = true;
  int own = -1;
  if (fd < 0) {
    // The restored object itself, never what a link put in its place points at.
    own = reach.open(O_RDONLY | O_NONBLOCK);
    if (own < 0)
      report_error("set_file_attributes: Opening file to set attributes after restore", true,
                   static_cast<uint32_t>(system_error_from_errno(errno)));
    fd = own;
  }
  if (fd >= 0) reach.scope().set_object(reach.native(), fd);
  if (fd >= 0) {
    // Access and modification times; the file system keeps no creation time to set.
    struct timespec times[2] = {{0, UTIME_OMIT}, seconds_to_timespec(base_mtime_)};
    uint64_t mtime = 0, ctime = 0, atime = 0;
    int64_t ctime32 = 0, atime32 = 0;
    uint32_t third = 0;
    if (!xflag_bit(15, 0x200) && get_ext64_times(mtime, ctime, atime)) {
      if (tracing())
        debug::printf("DIRELEM::set_file_attributes is using 64bit times for %s (ctime=%s, mtime=%s, atime=%s)",
                      path_text().c_str(), datetime::from_ticks(ctime).str().c_str(),
                      datetime::from_ticks(mtime).str().c_str(), datetime::from_ticks(atime).str().c_str());
      times[1] = ticks_to_timespec(mtime);
      if (atime != 0) times[0] = ticks_to_timespec(atime);
    } else if (!xflag_bit(15, 0x200) && get_ext_times(ctime32, atime32, third)) {
      if (tracing())
        debug::printf("DIRELEM::set_file_attributes is using 32bit times for %s (ctime=%lld, atime=%lld)",
                      path_text().c_str(), static_cast<long long>(ctime32), static_cast<long long>(atime32));
      if (atime32 != 0) times[0] = seconds_to_timespec(atime32);
    }
    if (futimens(fd, times) != 0) {
      report_error("set_file_attributes: SetFileTime", false, static_cast<uint32_t>(system_error_from_errno(errno)));
      ok = false;
    }
  }

  const bool isdir = is_directory();
  const int32_t platform = osplatform::kind();
  // A Unix element's owner, group and mode are its Unix block, set exactly below; its descriptor,
  // which holds no set-id or sticky bit, is not set first.
  const bool unix_mode = is_unix_kind() && (base_attr_ & ATTR_EXTENDED) && !direlem_settings::ignoreacls;
  // The volume of the object itself (a folder may be another mount; the new file lies beside its
  // name); asked by its path when it could not be opened.
  const auto volume = [&] { return restore_->volume_of(fd, path_, on_made); };
  if (!volume_keeps_access_lists()) {
    const volinfo on = volume();
    ok = ntsecurity::reset(path_, isdir, base_attr_, fileref(), platform, false, &on);
    if (!ok && restore_error() != 0) report_error("set_file_attributes: non-NTFS reset", true, restore_error());
  } else if (reparse_kind_ == REPARSE_SIS) {
    // A single-instance-storage link takes its saved descriptor whole; a failure is reported and
    // does not fail the file.
    privilegeholder owner(privilegeholder::TAKE_OWNERSHIP);
    const int32_t size = impl_.security.size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1, 0);
    if (size > 0) impl_.security.getall(bytes.data());
    if (const uint32_t e = security_provider().SetFileSecurity(path_, 0xF, bytes.data(), static_cast<size_t>(size)))
      output::msg(output::MSG_WARNING, "File security reset returned: %s",
                  platerror(static_cast<int32_t>(e)).describe().c_str());
  } else {
    const bool setsecurity = impl_.security.size() > 0 && !direlem_settings::ignoreacls && !unix_mode;
    const volinfo on = volume();
    ok = ntsecurity::reset(path_, isdir, impl_.winattr, impl_.security, platform, setsecurity, &on);
    if (!ok && ntsecurity::last_error() == win_errors::ERROR_ACCESS_DENIED) {
      privilegeholder owner(privilegeholder::TAKE_OWNERSHIP);
      if (owner.held() && ntsecurity::take_ownership(path_)) {
        debug::printf("Seized ownership of %s", path_text().c_str());
        ok = ntsecurity::reset(path_, isdir, impl_.winattr, impl_.security, platform, setsecurity, &on);
      } else {
        ntsecurity::set_last_error(win_errors::ERROR_ACCESS_DENIED);
        ok = false;
      }
    }
    if (!ok && restore_error() != 0) report_error("set_file_attributes: NTFS reset", true, restore_error());
  }
  if (fd >= 0 && unix_mode && !restore_owner_and_mode(fd)) ok = false;
  if (own >= 0) close(own);
  const bool r = ok || xflag_bit(6, 0x2000);
  // The new file is whole once its attributes are: it may take its name.
  if (on_made && r) made_->set_attributes_given();
  if (ok) return true;
  debug::printf("set_file_attributes(%d, %d) fullpath:%s, success:%d, acl_success:%d returns %d", 1, base_attr_,
                path_text().c_str(), 0, 1, r ? 1 : 0);
  return r;
}

bool DIRELEM::restore_owner_and_mode(int fd) const {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    report_error("set_file_attributes: stat", true, static_cast<uint32_t>(system_error_from_errno(errno)));
    return false;
  }
  const uid_t uid = impl_.unixreg.st_uid;
  const gid_t gid = impl_.unixreg.st_gid;
  bool owner_set = st.st_uid == uid, group_set = st.st_gid == gid;
  bool ok = true;
  // The owner before the mode: a change of owner takes the set-id bits away, and they are given
  // back below only to the owner and group they were saved with.
  if (!owner_set || !group_set) {
    if (fchown(fd, owner_set ? static_cast<uid_t>(-1) : uid, group_set ? static_cast<gid_t>(-1) : gid) == 0) {
      owner_set = group_set = true;
    } else if (errno == EPERM) {
      // Not the restoring user's to give: the group alone where it may be given.
      if (!group_set && fchown(fd, static_cast<uid_t>(-1), gid) == 0) group_set = true;
      debug::printf("DIRELEM::set_file_attributes: '%s' keeps owner %u and group %u (saved %u and %u)",
                    path_text().c_str(), static_cast<unsigned>(owner_set ? uid : st.st_uid),
                    static_cast<unsigned>(group_set ? gid : st.st_gid), static_cast<unsigned>(uid),
                    static_cast<unsigned>(gid));
    } else {
      report_error("set_file_attributes: chown", true, static_cast<uint32_t>(system_error_from_errno(errno)));
      ok = false;
    }
  }
  mode_t mode = impl_.unixreg.st_mode & 07777;
  if (!owner_set) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!group_set) mode &= ~static_cast<mode_t>(S_ISGID);
  if (fchmod(fd, mode) != 0) {
    report_error("set_file_attributes: chmod", true, static_cast<uint32_t>(system_error_from_errno(errno)));
    ok = false;
  }
  return ok;
}

void DIRELEM::restore_link_owner(const restore_reach& reach) const {
  if (!is_unix_kind() || !(base_attr_ & ATTR_EXTENDED) || direlem_settings::ignoreacls) return;
  struct stat st {};
  if (!reach.lstat(st) || !S_ISLNK(st.st_mode)) return;
  const uid_t uid = impl_.unixreg.st_uid;
  const gid_t gid = impl_.unixreg.st_gid;
  if ((st.st_uid != uid || st.st_gid != gid) &&
      fchownat(reach.folder(), reach.name(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    debug::printf("DIRELEM::createforrestore: the link '%s' keeps its owner (%s)", path_text().c_str(),
                  strerror(errno));
}
