#include "dirrec/restore_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/debug.h"
#include "winfs/volumeinfo.h"

namespace {

// Why the walk from the top to the folder below it (rel) failed: the first name on the way that is
// a link, is missing or is no folder. The cause comes first, then the path.
std::string rr_walk_failure(const beneath_root& top, const std::string& rel, int err) {
  std::string at = top.path() == "/" ? std::string() : top.path();
  int dir = ::fcntl(top.fd(), F_DUPFD_CLOEXEC, 0);
  std::string reason;
  size_t start = 0;
  while (dir >= 0 && start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    at += "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      reason = std::string("nothing stands (") + strerror(errno) + ") at '" + at + "'";
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      reason = "a symbolic link stands at '" + at + "'";
      break;
    }
    const int next =
        S_ISDIR(st.st_mode) ? ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (next < 0) {
      reason = "no folder that can be opened stands at '" + at + "'";
      break;
    }
    ::close(dir);
    dir = next;
    start = end + 1;
  }
  if (dir >= 0) ::close(dir);
  // A name that changed between the two walks: the first one's answer.
  if (reason.empty()) reason = std::string("it cannot be opened (") + strerror(err) + "): '" + at + "'";
  return reason;
}

// Why the path's names may not be restored: a NUL byte, which a system call would cut the name at,
// or an empty last name, which would name its folder (the folders above are elements of their own).
// "" when they may.
std::string rr_name_fault(const upath& path) {
  const ustring image = path.image("/");
  if (memchr(image.c_str(), 0, static_cast<size_t>(image.bytelength()))) return "a name holds a NUL byte";
  ustring last;
  int type = 0;
  const int32_t n = path.numelems();
  if (n > 0 && path.element(n - 1, last, type) && type == upath::elem_entry && last.isempty()) return "a name is empty";
  return std::string();
}

}  // namespace

restore_root::restore_root(const upath& top, where_t where) : where_(where), started_(beneath::restore_clock()) {
  std::string native;
  std::vector<std::string> names;
  bool climbed = false;
  if (!rr_name_fault(top).empty() || !top.native(native) || !beneath::split(native, names, climbed)) {
    valid_ = false;
    return;
  }
  top_path_ = beneath::join(names, names.size());
}

restore_root::~restore_root() = default;

std::shared_ptr<const beneath_root> restore_root::top_of(const upath& path, std::string& rel, ustring& why) {
  const auto refuse = [&](const std::string& reason) {
    why = ustring(reason.c_str());
    return std::shared_ptr<const beneath_root>();
  };
  if (!valid_) return refuse("the restore's top names no folder of this machine");
  const std::string fault = rr_name_fault(path);
  if (!fault.empty()) return refuse(fault);
  std::string native;
  if (!path.native(native)) return refuse("it names no file of this machine");
  std::lock_guard<std::mutex> hold(lock_);
  if (!top_) {
    auto top = std::make_shared<const beneath_root>(top_path_);
    if (!top->valid())
      return refuse(std::string("the restore's top cannot be opened (") + strerror(top->error()) + "): '" + top_path_ +
                    "'");
    top_ = top;
  }
  if (!top_->contains(native, &rel)) {
    std::vector<std::string> names;
    bool climbed = false;
    if (!beneath::split(native, names, climbed) || climbed) return refuse("it is not a plain absolute path");
    return refuse(
        std::string(in_place() ? "it lies outside the top of the restore '" : "it lies outside the restore folder '") +
        top_path_ + "'");
  }
  if (!refused_.empty()) {
    // The folder itself or one above it.
    for (size_t cut = 0; cut != std::string::npos;) {
      cut = rel.find('/', cut + 1);
      const std::string folder = rel.substr(0, cut);
      if (refused_.count(folder))
        return refuse("the folder '" +
                      (folder.empty() ? top_path_ : (top_path_ == "/" ? std::string() : top_path_) + "/" + folder) +
                      "' was refused");
    }
  }
  return top_;
}

bool restore_root::inside(const upath& path) const {
  std::string native;
  std::vector<std::string> names;
  bool climbed = false;
  if (!valid_ || !rr_name_fault(path).empty() || !path.native(native) || !beneath::split(native, names, climbed) ||
      climbed)
    return false;
  const std::string joined = beneath::join(names, names.size());
  if (top_path_ == "/") return true;
  return joined == top_path_ ||
         (joined.size() > top_path_.size() && joined.compare(0, top_path_.size(), top_path_) == 0 &&
          joined[top_path_.size()] == '/');
}

void restore_root::refuse(const std::string& rel) {
  std::lock_guard<std::mutex> hold(lock_);
  refused_.insert(rel);
}

bool restore_root::first_visit(const std::string& rel) {
  std::lock_guard<std::mutex> hold(lock_);
  return visited_.insert(rel).second;
}

volinfo restore_root::volume_of(int fd, const upath& path, bool beside) {
  // A status call on the descriptor names its mount; VolumeInfo would find the mount path by a
  // status call or two on every folder above the path.
  struct statx sx {};
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0 ||
      S_ISLNK(sx.stx_mode))
    return VolumeInfo::getVolInfo(path, false);
  // The mount; where the kernel names none, the device (two mounts of one file system are then one).
  const bool mount = (sx.stx_mask & STATX_MNT_ID) != 0;
  const volume_key key{mount, mount ? sx.stx_mnt_id : 0, makedev(sx.stx_dev_major, sx.stx_dev_minor)};
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = volumes_.find(key);
    if (found != volumes_.end()) return found->second;
  }
  // Asked outside the lock (VolumeInfo has its own, and answers one mount once however many ask),
  // by the path of the folder when the object is not what the path names yet: its name may still
  // hold what another mount put there.
  const volinfo record = VolumeInfo::getVolInfo(beside ? path.parentdir() : path, false);
  std::lock_guard<std::mutex> hold(lock_);
  return volumes_.emplace(key, record).first->second;
}

// ---- restored_file

restored_file::restored_file(int fd, int folder, const std::string& name, const std::string& temporary)
    : taken_(fd),
      own_(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1),
      folder_(folder),
      name_(name),
      temporary_(temporary) {}

restored_file::~restored_file() {
  if (taken_ >= 0) ::close(taken_);
  // Never whole: the new file goes, and the name keeps what stood there.
  if (!named_ && own_ >= 0 && folder_ >= 0 && !temporary_.empty()) {
    debug::printf("restored_file: the new file for '%s' never took its name and is removed", name_.c_str());
    struct stat mine {
    }, there{};
    if (::fstat(own_, &mine) == 0 && ::fstatat(folder_, temporary_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
      ::unlinkat(folder_, temporary_.c_str(), 0);
  }
  if (own_ >= 0) ::close(own_);
  if (folder_ >= 0) ::close(folder_);
}

int restored_file::take() {
  const int fd = taken_;
  taken_ = -1;
  handed_ = fd;
  return fd;
}

bool restored_file::is(int fd) const {
  if (fd < 0 || own_ < 0) return false;
  if (fd == own_ || fd == handed_) return true;
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::fstat(own_, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool restored_file::put_in_place(std::string& why) {
  if (named_) return true;
  if (own_ < 0 || folder_ < 0 || temporary_.empty()) {
    why = "no new file was made for it";
    return false;
  }
  // The rename itself refuses a folder at the name; anything else there is replaced, never followed.
  if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    const int err = errno;
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
      why = "a folder stands at its name";
    else if (err == ENOENT)
      why = "its new file '" + temporary_ + "' was removed";
    else
      why = std::string("its new file cannot take the name (") + strerror(err) + ")";
    return false;
  }
  named_ = true;
  ::close(own_);
  ::close(folder_);
  own_ = folder_ = -1;
  return true;
}

// ---- restore_reach

restore_reach::restore_reach(restore_root& restore, const upath& path, int object) {
  top_ = restore.top_of(path, rel_, why_);
  if (!top_) return;
  path.native(native_);
  if (object >= 0) {
    dir_ = object;
    scope_.emplace(*top_);
    scope_->set_object(native_, object);
    return;
  }
  if (rel_.empty()) {
    // The top itself, opened as any path is: reached through its descriptor.
    dir_ = top_->fd();
    scope_.emplace(*top_);
    return;
  }
  const size_t cut = rel_.rfind('/');
  name_ = cut == std::string::npos ? rel_ : rel_.substr(cut + 1);
  std::string folder = top_->path();
  if (cut == std::string::npos) {
    dir_ = top_->fd();
  } else {
    const std::string up = rel_.substr(0, cut);
    folder_fd_ = beneath::open(top_->fd(), up, O_PATH | O_DIRECTORY);
    if (folder_fd_ < 0) {
      why_ = ustring(rr_walk_failure(*top_, up, errno).c_str());
      return;
    }
    folder = (folder == "/" ? std::string() : folder) + "/" + up;
  }
  scope_.emplace(*top_);
  scope_->set_folder(folder, this->folder());
}

restore_reach::~restore_reach() {
  scope_.reset();
  if (folder_fd_ >= 0 && owns_folder_) ::close(folder_fd_);
}

int restore_reach::take_folder() {
  if (folder_fd_ < 0 || !owns_folder_) return ::fcntl(folder(), F_DUPFD_CLOEXEC, 0);
  // Still the reach's folder until the reach ends; the caller's to close.
  owns_folder_ = false;
  return folder_fd_;
}

std::string restore_reach::folder_rel() const {
  const size_t cut = rel_.rfind('/');
  return cut == std::string::npos ? std::string() : rel_.substr(0, cut);
}

bool restore_reach::lstat(struct stat& st) const {
  if (!ok()) return false;
  if (name_.empty()) return ::fstat(dir_, &st) == 0;
  return ::fstatat(folder(), name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int restore_reach::open(int flags) const {
  if (!ok()) {
    errno = EACCES;
    return -1;
  }
  if (rel_.empty()) return ::openat(dir_, ".", flags | O_CLOEXEC);
  return ::openat(folder(), name(), flags | O_NOFOLLOW | O_CLOEXEC);
}
