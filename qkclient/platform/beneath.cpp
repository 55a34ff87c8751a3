#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace {

// Whether openat2 may be tried: cleared for good once the kernel answers that it has no such call.
std::atomic<bool> g_bn_openat2{true};
std::atomic<bool> g_bn_openat2_wanted{true};

// A race with a rename elsewhere in the tree makes openat2 answer EAGAIN; it is asked again a few
// times before the walk of one openat per name takes over.
constexpr int kBnOpenat2Tries = 8;

thread_local beneath_scope* t_bn_scope = nullptr;

// The names of rel; false for an empty name, ".", ".." or a leading '/'.
bool bn_names(std::string_view rel, std::vector<std::string>& names) {
  names.clear();
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    names.emplace_back(name);
    start = end + 1;
  }
  return true;
}

// A failed open of an entry that is a link reads as ELOOP whichever way it was asked.
void bn_link_reads_as_loop(int dir, const char* name) {
  struct stat st {};
  if (errno == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
}

int bn_walk(int dirfd, const std::vector<std::string>& names, int flags, mode_t mode) {
  int at = dirfd;
  int owned = -1;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      bn_link_reads_as_loop(at, names[i].c_str());
      const int kept = errno;
      if (owned >= 0) ::close(owned);
      errno = kept;
      return -1;
    }
    if (owned >= 0) ::close(owned);
    owned = at = next;
  }
  const int fd = ::openat(at, names.back().c_str(), flags, mode);
  if (fd < 0) bn_link_reads_as_loop(at, names.back().c_str());
  const int kept = errno;
  if (owned >= 0) ::close(owned);
  errno = kept;
  return fd;
}

// openat2 below dirfd without links; -2 when the kernel lacks it, it kept racing or a name was no
// folder (the walk is taken then).
int bn_openat2(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (!g_bn_openat2.load(std::memory_order_relaxed) || !g_bn_openat2_wanted.load(std::memory_order_relaxed)) return -2;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int i = 0; i < kBnOpenat2Tries; ++i) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) {
      g_bn_openat2.store(false, std::memory_order_relaxed);
      return -2;
    }
    // ENOTDIR may be a link at a name opened as a folder: the walk tells it apart (ELOOP). A path
    // too long for one call is walked name by name.
    if (errno == ENOTDIR || errno == ENAMETOOLONG) return -2;
    if (errno != EAGAIN) return -1;
  }
  return -2;
}

constexpr char kBnTemporary[] = ".qkrestore-";
constexpr size_t kBnTemporaryDigits = 16;

// The folder at the path, opened one name at a time from "/" with every link followed, as the path
// itself would be: for a path too long for one call.
int bn_open_by_names(const std::vector<std::string>& names) {
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; at >= 0 && i < names.size(); ++i) {
    const int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int kept = errno;
    ::close(at);
    errno = kept;
    at = next;
  }
  return at;
}

std::string bn_normal(std::string_view native) {
  std::vector<std::string> names;
  bool climbed = false;
  if (!beneath::split(native, names, climbed)) return std::string(native);
  return beneath::join(names, names.size());
}

}  // namespace

namespace beneath {

bool split(std::string_view native, std::vector<std::string>& names, bool& climbed) {
  names.clear();
  climbed = false;
  if (native.empty() || native[0] != '/') return false;
  size_t start = 1;
  while (start <= native.size()) {
    size_t end = native.find('/', start);
    if (end == std::string_view::npos) end = native.size();
    const std::string_view name = native.substr(start, end - start);
    if (name == "..") {
      climbed = true;
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.emplace_back(name);
    }
    start = end + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    out.push_back('/');
    out += names[i];
  }
  return out.empty() ? std::string("/") : out;
}

int open(int dirfd, std::string_view rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) return ::openat(dirfd, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC));
  std::vector<std::string> names;
  if (!bn_names(rel, names)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = bn_openat2(dirfd, std::string(rel), flags, mode);
  if (fd != -2) return fd;
  return bn_walk(dirfd, names, flags, mode);
}

void use_openat2(bool on) { g_bn_openat2_wanted.store(on, std::memory_order_relaxed); }

std::string temporary_name() {
  // Unique, not secret: the file is made exclusively and through no link, another name tried when
  // one is taken. The generator is seeded once per thread.
  thread_local std::mt19937_64 next{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                    static_cast<uint64_t>(::getpid())};
  char text[sizeof kBnTemporary + kBnTemporaryDigits + 1];
  snprintf(text, sizeof text, "%s%016llx", kBnTemporary, static_cast<unsigned long long>(next()));
  return text;
}

bool is_temporary(std::string_view name) {
  const std::string_view prefix(kBnTemporary);
  if (name.size() != prefix.size() + kBnTemporaryDigits || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct timespec restore_clock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

int remove_left_temporaries(int dirfd, const struct timespec& made_before) {
  const int listed = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* folder = ::fdopendir(listed);
  if (!folder) {
    ::close(listed);
    return 0;
  }
  const uid_t self = ::geteuid();
  int removed = 0;
  while (const struct dirent* entry = ::readdir(folder)) {
    if (!is_temporary(entry->d_name)) continue;
    // A regular file of the restoring user, made before the restore began (one made since may not be
    // locked yet), that no restore holds locked: one a killed restore left.
    const int fd = ::openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool before = ::fstat(fd, &st) == 0 &&
                        (st.st_ctim.tv_sec < made_before.tv_sec ||
                         (st.st_ctim.tv_sec == made_before.tv_sec && st.st_ctim.tv_nsec < made_before.tv_nsec));
    if (before && S_ISREG(st.st_mode) && (self == 0 || st.st_uid == self) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      // Still the same file at the name when it goes.
      if (::fstatat(dirfd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
          now.st_dev == st.st_dev && ::unlinkat(dirfd, entry->d_name, 0) == 0)
        ++removed;
    }
    ::close(fd);
  }
  ::closedir(folder);
  return removed;
}

}  // namespace beneath

// ---- beneath_root

beneath_root::beneath_root(const std::string& native) {
  bool climbed = false;
  if (!beneath::split(native, names_, climbed)) {
    error_ = EINVAL;
    return;
  }
  path_ = beneath::join(names_, names_.size());
  fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENAMETOOLONG) fd_ = bn_open_by_names(names_);
  if (fd_ < 0) error_ = errno;
}

beneath_root::~beneath_root() {
  if (fd_ >= 0) ::close(fd_);
}

bool beneath_root::contains(std::string_view native, std::string* rel) const {
  std::vector<std::string> names;
  bool climbed = false;
  if (path_.empty() || !beneath::split(native, names, climbed) || climbed || names.size() < names_.size()) return false;
  for (size_t i = 0; i < names_.size(); ++i)
    if (names[i] != names_[i]) return false;
  if (rel) {
    rel->clear();
    for (size_t i = names_.size(); i < names.size(); ++i) {
      if (!rel->empty()) rel->push_back('/');
      *rel += names[i];
    }
  }
  return true;
}

// ---- beneath_scope

beneath_scope::beneath_scope(const beneath_root& root) : root_(root), outer_(t_bn_scope) { t_bn_scope = this; }

beneath_scope::~beneath_scope() {
  t_bn_scope = outer_;
  if (made_fd_ >= 0) ::close(made_fd_);
}

beneath_scope* beneath_scope::current() { return t_bn_scope; }

void beneath_scope::set_folder(const std::string& native, int fd) {
  folder_ = fd >= 0 ? bn_normal(native) : std::string();
  folder_fd_ = fd;
}

void beneath_scope::set_object(const std::string& native, int fd) {
  object_ = fd >= 0 ? bn_normal(native) : std::string();
  object_fd_ = fd;
}

void beneath_scope::keep_made(const std::string& native, int fd, const std::string& temporary) {
  if (made_fd_ >= 0) ::close(made_fd_);
  made_fd_ = fd;
  made_name_ = temporary;
  set_object(native, fd);
}

int beneath_scope::take_made() {
  const int fd = made_fd_;
  made_fd_ = -1;
  if (fd >= 0 && object_fd_ == fd) set_object(std::string(), -1);
  return fd;
}

// ---- beneath_entry

beneath_entry::beneath_entry(const std::string& native) : dir_(AT_FDCWD), name_(native) {
  const beneath_scope* scope = beneath_scope::current();
  std::string rel;
  if (scope && !scope->root_.contains(native, &rel)) {
    error_ = EACCES;
    return;
  }
  // The tree's own folder: its descriptor (opened as any path is), as an object.
  if (scope && rel.empty()) {
    object_ = dir_ = scope->root_.fd();
    name_.clear();
    return;
  }
  // Outside a scope the path is reached as any path is: at its folder as named, so a call that
  // makes a name beside it makes it there.
  if (!scope) {
    const size_t cut = native.rfind('/');
    if (cut == std::string::npos) return;
    const std::string name = native.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return;
    own_dir_ = ::open(cut == 0 ? "/" : native.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (own_dir_ < 0) {
      error_ = errno;
      return;
    }
    dir_ = own_dir_;
    name_ = name;
    return;
  }
  const beneath_root& root = scope->root_;
  const std::string full = root.path() == "/" ? "/" + rel : root.path() + "/" + rel;
  if (!scope->object_.empty() && full == scope->object_) {
    // The object itself: *at calls take its descriptor with an empty name.
    object_ = dir_ = scope->object_fd_;
    name_.clear();
    return;
  }
  const size_t cut = rel.rfind('/');
  name_ = cut == std::string::npos ? rel : rel.substr(cut + 1);
  const std::string folder = full.substr(0, full.size() - name_.size() - 1);
  if (!scope->folder_.empty() && (folder.empty() ? std::string("/") : folder) == scope->folder_) {
    dir_ = scope->folder_fd_;
  } else if (cut == std::string::npos) {
    dir_ = root.fd();
  } else {
    own_dir_ = beneath::open(root.fd(), std::string_view(rel).substr(0, cut), O_PATH | O_DIRECTORY);
    if (own_dir_ < 0) {
      error_ = errno;
      return;
    }
    dir_ = own_dir_;
  }
}

beneath_entry::~beneath_entry() {
  if (own_dir_ >= 0) ::close(own_dir_);
}

int beneath_entry::lstat(struct stat& st) const {
  if (error_) {
    errno = error_;
    return -1;
  }
  if (object_ >= 0) return ::fstat(object_, &st);
  return ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int beneath_entry::open_path() const {
  if (error_) {
    errno = error_;
    return -1;
  }
  if (object_ >= 0) return ::fcntl(object_, F_DUPFD_CLOEXEC, 0);
  return ::openat(dir_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int beneath_entry::chmod(mode_t mode) const {
  if (object_ >= 0 && !error_) return ::fchmod(object_, mode);
  const int fd = open_path();
  if (fd < 0) return -1;
  struct stat st {};
  int r = ::fstat(fd, &st);
  if (r == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    r = -1;
  }
  // The descriptor's own entry in /proc names the object itself, whatever its name leads to now.
  if (r == 0) r = ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
  const int kept = errno;
  ::close(fd);
  errno = kept;
  return r;
}
