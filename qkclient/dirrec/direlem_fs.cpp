#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/direlem_reparse.h"
#include "dirrec/direlem_switches.h"
#include "dirrec/path_probes.h"
#include "path/path_services.h"
#include "text/datetime.h"
#include "winfs/mount_point_tables.h"
#include "winfs/ntsecurity.h"
#include "winfs/reparse_points.h"
#include "winfs/volumeinfo.h"

namespace {

// The Unix seconds and nanoseconds of a statx time as 100-nanosecond ticks since 1601.
uint64_t statx_ticks(const struct statx_timestamp& t) {
  return static_cast<uint64_t>(t.tv_sec + datetime::UNIX_EPOCH_SECONDS) * datetime::TICKS_PER_SECOND + t.tv_nsec / 100;
}

// The entry itself, a link not followed; false with errno set.
bool fs_statx(const upath& path, struct statx& out) {
  std::string native;
  if (!path.native(native)) {
    errno = ENOENT;
    return false;
  }
  return statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &out) == 0;
}

// The Windows attribute word of an entry on this machine: directory, read-only when its owner may
// not write, a reparse point for a symbolic link; a plain file is "normal".
uint32_t fs_attributes(const struct statx& s) {
  uint32_t a = 0;
  if (S_ISDIR(s.stx_mode)) a |= DIRELEM::FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(s.stx_mode)) a |= DIRELEM::FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISDIR(s.stx_mode) && (s.stx_mode & S_IWUSR) == 0) a |= DIRELEM::FILE_ATTRIBUTE_READONLY;
  return a == 0 ? 0x80 : a;
}

}  // namespace

DIRELEM::DIRELEM(const upath& path) { initialize(path); }

bool DIRELEM::initialize(const upath& p) {
  if (tracing()) debug::printf("DIRELEM::initialize(%s)", p.image("\\").c_str());
  path_ = p;
  const int32_t n = p.numelems();
  ustring first;
  int first_type = 0;
  if (n > 0) p.element(0, first, first_type);
  if (p.isroot() && n <= 1) {
    file_name_ = "/";
  } else if (n == 1 && first_type == upath::elem_unc_server) {
    file_name_ = first;
    base_attr_ |= ATTR_DIRECTORY | ATTR_EXTENDED;
    elem_flags_ |= EF_WINATTR_TAKEN;
    designator_ = 1;
    set_root_form(ROOT_SERVER);
    kind_ = KIND_WINDOWS;
  } else {
    file_name_ = p.stripdir();
  }
  elem_flags_ &= static_cast<uint8_t>(~EF_MAPI);
  const bool ok = initialize();
  set_bits(state_flags_, SF_INIT_FAILED, !ok);
  if (n >= 2 && first_type == upath::elem_wwp && first == ustring("?")) {
    path_ = p.subpath(1, n - 1);
    ustring t = path_.image("\\").lower();
    while (t.bytelength() > 0 && t.c_str()[0] == '\\') t = t.substr(1);
    if (strncmp(t.c_str(), "volume", 6) == 0)
      set_root_form(ROOT_VOLUME);
    else if (strncmp(t.c_str(), "globalroot", 10) == 0)
      set_root_form(ROOT_DEVICE);
  }
  return ok;
}

bool DIRELEM::initialize() {
  if (tracing()) debug::printf("DIRELEM::initialize() called for '%s'", path_text().c_str());
  const bool mail = is_mail_item();
  if (((base_attr_ & ATTR_DOT_NAME) || path_.isempty()) && !mail) return false;
  if (!mail && !path_.isempty()) {
    const bool root = (path_.elem_index(upath::elem_drive) >= 0 || path_.elem_index(upath::elem_volume) >= 0) &&
                      path_.elem_index(upath::elem_entry) < 0;
    if (root) {
      designator_ = 1;
      if (!path_.ends_with_separator()) {
        upath probe = path_;
        probe.set_trailing_separator(true);
        if (!upath_exists(probe)) {
          const int err = errno;
          const ustring text = path_text();
          const int kind = win_fs_path_map().lookup(text).isempty() ? output::WARNING : output::ERROR;
          if (err == ENOENT || err == ENOTDIR) {
            output::msg(kind, "Volume path \"%s\" not found -- No files from this volume will be saved", text.c_str());
            debug::printf(
                "DIRELEM::initialize: Volume path \"%s\" not found -- No files from this volume will be saved",
                text.c_str());
          } else if (err == EACCES || err == EPERM) {
            output::msg(output::WARNING, "Volume path \"%s\" not accessible -- No files from this volume will be saved",
                        text.c_str());
          } else {
            const ustring why = platerror(system_error_from_errno(err)).describe();
            output::msg(kind, "Error \"%s\" accessing volume path \"%s\" -- No files from this volume will be saved",
                        why.c_str(), text.c_str());
            debug::printf(
                "DIRELEM::initialize: Error \"%s\" accessing volume path \"%s\" -- No files from this volume "
                "will be saved",
                why.c_str(), text.c_str());
          }
        }
      }
    }
  }
  if (!mail && path_.kind() == 2 && path_.numelems() == 0 && path_.isroot()) {
    // The bare root "\\" of a Windows path names no volume: a folder with file time 0 (as Unix
    // seconds) and no size.
    elem_flags_ &= static_cast<uint8_t>(~(EF_ARCHIVE | EF_REPARSE));
    base_attr_ = static_cast<uint8_t>((base_attr_ & (ATTR_UNIX_TYPE3 | ATTR_INTERNAL | ATTR_DOT_NAME | ATTR_EXTENDED)) |
                                      ATTR_DIRECTORY);
    impl_.winattr = FILE_ATTRIBUTE_DIRECTORY;
    elem_flags_ |= EF_WINATTR_TAKEN;
    base_mtime_ = -datetime::UNIX_EPOCH_SECONDS;
    size_ = nominalsize_ = 0;
    return true;
  }
  if (mail) {
    if (!windows_attributes_taken()) {
      base_attr_ = 0;
      elem_flags_ |= EF_WINATTR_TAKEN;
    }
  } else if (!windows_attributes_taken() && !read_file_attributes()) {
    return false;
  }
  // An entry of this machine's file systems is a Unix element (kind 2 once it has several links)
  // unless its volume makes it an NTFS one; a kind-0 element would keep no mode in listings.
  if (!mail && kind_ == KIND_NONE) kind_ = KIND_UNIX;
  if (!(volume_bits_ & VB_LINKCOUNT_READ) && !mail && ReparsePoints::detectHardLinks()) init_ntfs_hardlink();
  if (!mail && path_.isResolvablePath()) {
    const volinfo v = VolumeInfo::getVolInfo(path_, true);
    if (v.fs_kind == volinfo::KIND_NTFS || v.fs_kind == volinfo::KIND_REFS || v.fs_kind == volinfo::KIND_CSVFS) {
      kind_ = KIND_NTFS;
      volume_fs_ = static_cast<uint8_t>(v.fs_kind - 1);
    }
    set_volume_facts((v.m_dwSystemFlags & 0x40000) != 0, v.persistent_acls());
  }
  const bool keeps_security = is_directory() || (kind_ == KIND_NTFS && (impl_.winattr & FILE_ATTRIBUTE_ENCRYPTED));
  // A Unix element keeps the owner, group and mode its entry has (read with its attributes), set-id
  // and sticky bits included; the descriptor's mapping knows neither those bits nor an owner
  // without an account.
  const bool unix_entry = !mail && is_unix_kind();
  if (!mail && !direlem_settings::ignoreacls && volume_keeps_access_lists()) {
    ntsecurity security;
    if (security.init(path_, is_read_only())) {
      base_attr_ |= ATTR_EXTENDED;
      if (keeps_security) impl_.security = security.descriptor;
      if (!unix_entry) {
        const uint16_t mode = designator_ ? 0x1FF : static_cast<uint16_t>(security.mode);
        impl_.unixreg.st_mode = impl_.unixreg.mode2 = mode;
        impl_.unixreg.st_uid = static_cast<uint32_t>(security.uid);
        impl_.unixreg.st_gid = static_cast<uint32_t>(security.gid);
      }
      return true;
    }
    if (keeps_security)
      output::msg(output::WARNING, "Unable to get security information for '%s', probably due to inadequate rights.",
                  path_text().c_str());
  }
  base_attr_ |= ATTR_EXTENDED;
  if (mail) kind_ = KIND_MAIL;
  if (!unix_entry) {
    impl_.unixreg.st_mode = impl_.unixreg.mode2 = 0x1FF;
    impl_.unixreg.st_uid = impl_.unixreg.st_gid = 0;
  }
  impl_.winattr = 0;
  return true;
}

bool DIRELEM::read_file_attributes() {
  struct statx s {};
  if (!fs_statx(path_, s)) {
    if (!path_.ends_with_separator()) {
      upath again = path_;
      again.set_trailing_separator(true);
      const upath kept = path_;
      path_ = again;
      const bool ok = fs_statx(path_, s);
      path_ = kept;
      if (!ok) return false;
    } else {
      return false;
    }
  }
  set_windows_attributes(fs_attributes(s));
  // The entry's own owner, group and mode (its type, set-id and sticky bits with the permissions).
  impl_.unixreg.st_mode = impl_.unixreg.mode2 = static_cast<uint16_t>(s.stx_mode);
  impl_.unixreg.st_uid = s.stx_uid;
  impl_.unixreg.st_gid = s.stx_gid;
  // A link keeps its type, target and the target's attributes, for its restore.
  if (S_ISLNK(s.stx_mode)) direlem_reparse::RecordReparsePointInDirelem(path_, *this);
  base_mtime_ = s.stx_mtime.tv_sec;
  size_ = nominalsize_ = static_cast<int64_t>(s.stx_size);
  // The creation time: the birth time where the file system keeps one, else the modification time.
  const uint64_t mtime = statx_ticks(s.stx_mtime);
  const uint64_t created = (s.stx_mask & STATX_BTIME) ? statx_ticks(s.stx_btime) : mtime;
  set_ext64_times(mtime, created, statx_ticks(s.stx_atime));
  return true;
}

bool DIRELEM::init_ntfs_hardlink() {
  if (path_.isempty() || is_directory()) return true;
  volume_bits_ |= VB_LINKCOUNT_READ;
  struct statx s {};
  if (!fs_statx(path_, s)) {
    const uint32_t code = static_cast<uint32_t>(system_error_from_errno(errno));
    if (code != 0) report_error("init_ntfs_hardlink: Open file for hardlink information failed", false, code);
    return false;
  }
  if (s.stx_nlink > 1) {
    // The file index is only unique on its device: the device goes with it (low 32 bits, as a stat
    // record's).
    impl_.unixsp.dev = static_cast<uint32_t>(makedev(s.stx_dev_major, s.stx_dev_minor));
    impl_.unixsp.nlink = s.stx_nlink;
    impl_.unixsp.ino = static_cast<uint32_t>(s.stx_ino);
    impl_.unixsp.rdev = static_cast<uint32_t>(s.stx_ino >> 32);
    if (kind_ == KIND_NONE || kind_ == KIND_UNIX) kind_ = KIND_UNIX_LINKED;
    debug::printf("DIRELEM::init_ntfs_hardlink '%s' is hardlinked", path_text().c_str());
  }
  return true;
}

uint32_t DIRELEM::report_error(const char* message, bool as_warning, uint32_t code) const {
  const ustring text = platerror(static_cast<int32_t>(code)).describe();
  if (as_warning)
    debug::warn("direlem error:%s \"%s\", LastError=%d (%s)", message, path_text().c_str(), static_cast<int32_t>(code),
                text.c_str());
  else
    debug::printf("direlem error:%s \"%s\", LastError=%d (%s)", message, path_text().c_str(),
                  static_cast<int32_t>(code), text.c_str());
  errno = errno_from_system_error(static_cast<int32_t>(code));
  return code;
}

bool DIRELEM::reset_archive_bit() { return true; }
