// Accounts and file security on Linux (see security_provider.h for the mapping).
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/dacl_perms.h"
#include "standins/win/security_standin.h"
#include "winfs/linux_machine.h"
#include "winfs/security_descriptor.h"
#include "winfs/security_provider.h"
#include "winfs/win_errors.h"

namespace sd = security_descriptor;

namespace {

constexpr uint32_t kLsReadOnly = 0x1;
constexpr uint32_t kLsDirectory = 0x10;
constexpr uint32_t kLsNormal = 0x80;
constexpr uint32_t kLsReparse = 0x400;

// The rights of one read, write or execute bit, as the platform's generic file rights map them.
constexpr uint32_t kLsFileRead = 0x120089;
constexpr uint32_t kLsFileWrite = 0x120116;
constexpr uint32_t kLsFileExecute = 0x1200A0;

// The groups of a user, its primary group first; false when the user is unknown.
bool ls_groups_of(const char* user, gid_t primary, std::vector<gid_t>& out) {
  int n = 32;
  out.assign(static_cast<size_t>(n), 0);
  while (getgrouplist(user, primary, out.data(), &n) < 0) {
    if (n <= static_cast<int>(out.size())) return false;
    out.assign(static_cast<size_t>(n), 0);
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

std::string ls_group_name(gid_t gid) {
  group gr, *found = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return gr.gr_name;
  return std::string();
}

// The bits of the mode's class at `shift` (6 owner, 3 group, 0 other) as an access mask.
uint32_t ls_mask_of_bits(mode_t mode, int shift) {
  uint32_t mask = 0;
  if (mode & (S_IROTH << shift)) mask |= kLsFileRead;
  if (mode & (S_IWOTH << shift)) mask |= kLsFileWrite;
  if (mode & (S_IXOTH << shift)) mask |= kLsFileExecute;
  return mask;
}

// A new file at the name in the folder, made exclusively and never through a link; -1 with errno.
int ls_create(int dir, const char* name, mode_t mode) {
  return ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// A new file beside the names of the folder, under a temporary name (beneath::temporary_name),
// locked while its maker lives; -1 with errno.
int ls_create_beside(int dir, mode_t mode, std::string& name) {
  for (int i = 0; i < 16; ++i) {
    name = beneath::temporary_name();
    const int fd = ls_create(dir, name.c_str(), mode);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

class linux_security final : public SecurityProvider {
 public:
  bool exports(const char* entry_point) override { return strcmp(entry_point, "GetLargePageMinimum") == 0; }

  uint32_t LookupAccountSid(const qkaSID& sid, ustring& name, ustring& domain, uint32_t& use) override {
    std::string n, d;
    if (sid.isempty() || !security_standin::lookup_account_sid(sid.bytes(), n, d, use))
      return win_errors::ERROR_NONE_MAPPED;
    name = ustring(n);
    domain = ustring(d);
    return 0;
  }

  uint32_t GetGroupSids(const qkaSID& user, std::vector<qkaSID>& groups) override {
    bool is_group = false;
    uint32_t uid = 0;
    passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (!sd::unix_id_of(user, is_group, uid) || is_group || getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 ||
        !found)
      return win_errors::ERROR_NONE_MAPPED;
    std::vector<gid_t> gids;
    if (!ls_groups_of(pw.pw_name, pw.pw_gid, gids)) return win_errors::ERROR_NONE_MAPPED;
    groups.clear();
    groups.push_back(sd::everyone_sid());
    for (gid_t g : gids) groups.push_back(sd::unix_group_sid(g));
    if (is_admin(uid)) groups.push_back(sd::administrators_sid());
    return 0;
  }

  uint32_t GetLocalGroups(const ustring& user, stringlist& groups) override {
    passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return 2221;  // NERR_UserNotFound
    std::vector<gid_t> gids;
    if (!ls_groups_of(pw.pw_name, pw.pw_gid, gids)) return 2221;
    groups.clear();
    for (gid_t g : gids) {
      const std::string name = ls_group_name(g);
      if (!name.empty()) groups.push_back(ustring(name));
    }
    if (is_admin(pw.pw_uid)) groups.push_back(ustring("Administrators"));
    return 0;
  }

  uint32_t CheckTokenMembership(const qkaSID& group, bool& member) override {
    std::vector<gid_t> gids(static_cast<size_t>(NGROUPS_MAX));
    const int n = getgroups(static_cast<int>(gids.size()), gids.data());
    gids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    gids.push_back(getegid());
    bool is_group = false;
    uint32_t id = 0;
    if (group == sd::administrators_sid())
      member = is_admin(geteuid());
    else if (group == sd::everyone_sid())
      member = true;
    else if (sd::unix_id_of(group, is_group, id))
      member = is_group ? std::find(gids.begin(), gids.end(), static_cast<gid_t>(id)) != gids.end() : id == geteuid();
    else
      member = false;
    return 0;
  }

  uint32_t GetDnsDomainName(const ustring&, ustring&) override { return win_errors::ERROR_NO_SUCH_DOMAIN; }

  uint32_t GetComputerDnsName(ustring& name) override {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return win_errors::from_errno(errno);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found && found->ai_canonname)
      name = ustring(found->ai_canonname);
    else
      name = ustring(host);
    if (found) freeaddrinfo(found);
    return 0;
  }

  double seconds() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 1000.0;
  }

  uint32_t GetFileAttributes(const upath& path, uint32_t& attributes) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    attributes = 0;
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      attributes =
          kLsReparse | (::fstatat(at.dir(), at.name(), &target, 0) == 0 && S_ISDIR(target.st_mode) ? kLsDirectory : 0);
    } else if (S_ISDIR(st.st_mode)) {
      attributes = kLsDirectory;
    } else if (!(st.st_mode & S_IWUSR)) {
      attributes = kLsReadOnly;
    } else {
      attributes = kLsNormal;
    }
    return 0;
  }

  uint32_t SetFileAttributes(const upath& path, uint32_t attributes) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return 0;  // only a file keeps the read-only bit here
    const mode_t mode = (attributes & kLsReadOnly) ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    if ((mode & 07777) != (st.st_mode & 07777) && at.chmod(mode & 07777) != 0) return win_errors::from_errno(errno);
    return 0;
  }

  uint32_t CreateDirectory(const upath& path) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    if (at.error()) return win_errors::from_errno(at.error());
    // The caller's default: its owner and group may enter, nobody else, whatever the umask.
    if (::mkdirat(at.dir(), at.name(), 0750) == 0) return 0;
    return errno == EEXIST ? win_errors::ERROR_ALREADY_EXISTS : win_errors::from_errno(errno);
  }

  uint32_t CreateFile(const upath& path, uint32_t disposition, protection security, bool& existed) override {
    std::string native;
    uint32_t error = 0;
    existed = false;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    if (at.error()) return win_errors::from_errno(at.error());
    // Only the public form lets others in, as far as a null DACL does; a file made for a restore
    // stays its owner's own while its data is written (its mode comes with its attributes).
    const mode_t mode = security == PUBLIC_SECURITY ? 0664 : 0600;
    // Only a plain file at the name is replaced; a link there is not written through, and a folder
    // or any other object stays.
    struct stat st {};
    const bool found = ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) return win_errors::from_errno(errno);
    if (found && disposition != CREATE_ALWAYS) return win_errors::ERROR_FILE_EXISTS;
    if (found && !S_ISREG(st.st_mode)) return win_errors::ERROR_ACCESS_DENIED;
    beneath_scope* scope = beneath_scope::current();
    if (scope) {
      // A restore's file is made beside its name and kept open for its data: it takes the name only
      // once it is whole (the restore renames it then), so a restore that fails or is killed leaves
      // the file that stood there as it was.
      std::string beside;
      const int fd = ls_create_beside(at.dir(), mode, beside);
      if (fd < 0) return win_errors::from_errno(errno);
      existed = found;
      scope->keep_made(native, fd, beside);
      return 0;
    }
    int fd = found ? -1 : ls_create(at.dir(), at.name(), mode);
    if (found || (fd < 0 && errno == EEXIST && disposition == CREATE_ALWAYS)) {
      // What stands at the name is replaced by a new file, never written in place: the new file is
      // made beside the name and renamed over it, so a file that another user holds open (or that
      // another hard link names) keeps its content.
      std::string beside;
      fd = ls_create_beside(at.dir(), mode, beside);
      if (fd < 0) return win_errors::from_errno(errno);
      if (::renameat(at.dir(), beside.c_str(), at.dir(), at.name()) != 0) {
        const int failed = errno;
        ::unlinkat(at.dir(), beside.c_str(), 0);
        ::close(fd);
        return failed == EISDIR ? win_errors::ERROR_ACCESS_DENIED : win_errors::from_errno(failed);
      }
      existed = true;
    }
    if (fd < 0) {
      if (errno == EEXIST) return win_errors::ERROR_FILE_EXISTS;
      // A link in the place of the file is not written through.
      return errno == ELOOP ? win_errors::ERROR_ACCESS_DENIED : win_errors::from_errno(errno);
    }
    ::close(fd);
    return 0;
  }

  uint32_t DeleteFile(const upath& path) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    if (at.error()) return win_errors::from_errno(at.error());
    return ::unlinkat(at.dir(), at.name(), 0) == 0 ? 0 : win_errors::from_errno(errno);
  }

  uint32_t GetFileSecurity(const upath& path, uint32_t information, std::vector<uint8_t>& descriptor) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    const qkaSID owner = sd::unix_user_sid(st.st_uid), group = sd::unix_group_sid(st.st_gid);
    std::vector<uint8_t> dacl;
    if (information & DACL_SECURITY_INFORMATION)
      dacl = sd::build_acl({{sd::ACCESS_ALLOWED, 0, ls_mask_of_bits(st.st_mode, 6), owner},
                            {sd::ACCESS_ALLOWED, 0, ls_mask_of_bits(st.st_mode, 3), group},
                            {sd::ACCESS_ALLOWED, 0, ls_mask_of_bits(st.st_mode, 0), sd::everyone_sid()}});
    descriptor = sd::build(0, information & OWNER_SECURITY_INFORMATION ? owner : qkaSID(),
                           information & GROUP_SECURITY_INFORMATION ? group : qkaSID(),
                           (information & DACL_SECURITY_INFORMATION) != 0, dacl);
    return 0;
  }

  uint32_t SetFileSecurity(const upath& path, uint32_t information, const uint8_t* descriptor, size_t size) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    sd::view v;
    if (!sd::parse(descriptor, size, v)) return win_errors::ERROR_INVALID_PARAMETER;
    const int fd = beneath_entry(native).open_path();
    if (fd < 0) return win_errors::from_errno(errno);
    const uint32_t result = apply(fd, information, v);
    ::close(fd);
    return result;
  }

  uint32_t CheckWriteAccess(const upath& path, bool& granted) override {
    std::string native;
    uint32_t error = 0;
    if (!linux_machine::instance().native_of(path, native, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    const int wanted = R_OK | W_OK | (S_ISDIR(st.st_mode) ? X_OK : 0);
    granted = !S_ISLNK(st.st_mode) &&
              ::faccessat(at.dir(), at.name(), wanted, AT_EACCESS | AT_SYMLINK_NOFOLLOW | at.empty_path()) == 0;
    return 0;
  }

  uint32_t SetCompression(const upath& path, bool) override {
    uint32_t attributes = 0;
    const uint32_t error = GetFileAttributes(path, attributes);
    return error ? error : win_errors::ERROR_NOT_SUPPORTED;
  }

  uint32_t SetSparse(const upath& path) override {
    uint32_t attributes = 0;
    return GetFileAttributes(path, attributes);
  }

  uint32_t SetEncryption(const upath&, bool) override { return win_errors::ERROR_INVALID_FUNCTION; }
  uint32_t SetFileShortName(const upath&, const ustring&) override { return win_errors::ERROR_INVALID_FUNCTION; }

  uint32_t GetModuleFileName(ustring& path) override {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return win_errors::from_errno(errno);
    path = ustring(std::string(buf.data(), static_cast<size_t>(n)));
    return 0;
  }

  uint64_t GetLargePageMinimum() override {
    FILE* f = fopen("/proc/meminfo", "re");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Hugepagesize: %llu kB", &kib) == 1) break;
    fclose(f);
    return kib * 1024;
  }

 private:
  // The administrator of this machine is root.
  static bool is_admin(uid_t uid) { return uid == 0; }

  // An entry's mask with its generic rights as a file's specific ones, as the platform stores a
  // descriptor set on a file (and a backup then reads it).
  static uint32_t specific_rights(uint32_t mask) {
    if (mask & 0x80000000u) mask |= kLsFileRead;
    if (mask & 0x40000000u) mask |= kLsFileWrite;
    if (mask & 0x20000000u) mask |= kLsFileExecute;
    if (mask & 0x10000000u) mask |= kLsFileRead | kLsFileWrite | kLsFileExecute;
    return mask;
  }

  // The mode a DACL gives the owner, the group and everybody else, mapped as a backup maps a captured
  // DACL back (ntsecurity::dacl_to_mode): the other class is "Everyone", an unset group takes its
  // bits, an unset owner the group's; deny entries second, one of an account without a class
  // narrowing the classes it may stand behind. Accounts are told apart by their identifiers.
  static bool mode_of_dacl(const sd::acl_view& dacl, const qkaSID& owner, const qkaSID& group, mode_t& mode) {
    sd::acl_information info;
    if (!sd::get_acl_information(dacl, info)) return false;
    const auto name_of = [](const qkaSID& sid) { return sid == sd::everyone_sid() ? ustring("Everyone") : sid.image(); };
    perm_triple rows(name_of(owner), name_of(group), false);
    const auto named = [](const ustring& name) {
      return [name](const perm_class& row) { return row.account.equals_nocase(name); };
    };
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) rows.complete();
      for (uint32_t i = 0; i < info.count; ++i) {
        sd::ace e;
        if (!sd::get_ace(dacl, i, e) || !e.sid || (e.flags & sd::INHERIT_ONLY)) continue;
        const bool allow = e.type == sd::ACCESS_ALLOWED || e.type == sd::ACCESS_ALLOWED_OBJECT;
        const bool deny = e.type == sd::ACCESS_DENIED || e.type == sd::ACCESS_DENIED_OBJECT;
        if ((pass == 0 && !allow) || (pass == 1 && !deny)) continue;
        const qkaSID sid(e.sid);
        const ustring name = name_of(sid);
        const uint32_t mask = specific_rights(e.mask);
        if (allow) {
          rows.apply_allowed(mask, named(name));
          continue;
        }
        if (rows.apply_denied(mask, named(name))) continue;
        // A user account (as the look-up names it; an identifier without an account is none) may be
        // the owner: it narrows Everyone and the group only.
        std::string account, domain;
        uint32_t use = 0;
        const bool user = security_standin::lookup_account_sid(sid.bytes(), account, domain, use) && use == 1;
        rows.apply_denied(mask, named(ustring("Everyone")));
        if (!user) rows.apply_denied(mask, named(rows.owner.account));
        rows.apply_denied(mask, named(rows.group.account));
      }
    }
    mode = static_cast<mode_t>(rows.unix_mode());
    return true;
  }

  // A DACL that lets Everyone read, write and execute (as the public descriptor does) and denies
  // nothing gives every account everything a null DACL gives.
  static bool everyone_may_do_all(const sd::acl_view& dacl) {
    sd::acl_information info;
    if (!sd::get_acl_information(dacl, info)) return false;
    constexpr uint32_t all = kLsFileRead | kLsFileWrite | kLsFileExecute;
    bool everyone = false;
    for (uint32_t i = 0; i < info.count; ++i) {
      sd::ace e;
      if (!sd::get_ace(dacl, i, e) || !e.sid || (e.flags & sd::INHERIT_ONLY)) continue;
      if (e.type == sd::ACCESS_DENIED || e.type == sd::ACCESS_DENIED_OBJECT) return false;
      const bool allow = e.type == sd::ACCESS_ALLOWED || e.type == sd::ACCESS_ALLOWED_OBJECT;
      if (allow && qkaSID(e.sid) == sd::everyone_sid() && (specific_rights(e.mask) & all) == all) everyone = true;
    }
    return everyone;
  }

  // The owner, group and mode a descriptor's parts give, on an open entry.
  static uint32_t apply(int fd, uint32_t information, const sd::view& v) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return win_errors::from_errno(errno);
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool is_group = false;
    uint32_t id = 0;
    if ((information & OWNER_SECURITY_INFORMATION) && v.owner && sd::unix_id_of(qkaSID(v.owner), is_group, id) &&
        !is_group && id != st.st_uid)
      uid = id;
    if ((information & GROUP_SECURITY_INFORMATION) && v.group && sd::unix_id_of(qkaSID(v.group), is_group, id) &&
        is_group && id != st.st_gid)
      gid = id;
    if (S_ISLNK(st.st_mode)) {
      // A symbolic link itself has an owner and a group but no mode of its own.
      if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
          ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return win_errors::from_errno(errno);
      return 0;
    }
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
      if (::chown(at.c_str(), uid, gid) != 0) return win_errors::from_errno(errno);
      // A new owner does not inherit the old one's set-id bits (the system cleared them).
      if (::fstat(fd, &st) != 0) return win_errors::from_errno(errno);
    }
    if (!(information & DACL_SECURITY_INFORMATION) || !(v.control & sd::SE_DACL_PRESENT)) return 0;
    const uid_t owner = uid != static_cast<uid_t>(-1) ? uid : st.st_uid;
    const gid_t owning_group = gid != static_cast<gid_t>(-1) ? gid : st.st_gid;
    mode_t mode = 0;
    if (!v.dacl.bytes || everyone_may_do_all(v.dacl)) {
      // The null DACL lets everyone do anything, and so does a DACL that lets Everyone read, write
      // and execute and denies nothing (the public descriptor): read and write as a backup reads it
      // back, a folder's traversal, but never writing for the world.
      mode = S_ISDIR(st.st_mode) ? 0775 : 0664;
    } else if (!mode_of_dacl(v.dacl, sd::unix_user_sid(owner), sd::unix_group_sid(owning_group), mode)) {
      return win_errors::ERROR_INVALID_PARAMETER;
    }
    // A descriptor gives no set-user-id or set-group-id bit: a file keeps none that it had (a
    // restore gives them only with a Unix element's saved owner); a folder keeps its set-group-id
    // and sticky bits, which say how the names in it are made and removed.
    mode |= S_ISDIR(st.st_mode) ? (st.st_mode & (S_ISGID | S_ISVTX)) : 0;
    if ((st.st_mode & 07777) != mode && ::chmod(at.c_str(), mode) != 0) return win_errors::from_errno(errno);
    return 0;
  }
};

}  // namespace

SecurityProvider& linux_security_provider() {
  static auto* provider = new linux_security;
  return *provider;
}

