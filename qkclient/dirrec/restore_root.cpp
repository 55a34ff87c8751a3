#include "dirrec/restore_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Why the walk from a tree's folder to the folder below it (rel) failed: the first name on the way
// that is a link, is missing or is no folder.
std::string rr_walk_failure(const beneath_root& tree, const std::string& rel, int err) {
  std::string at = tree.path() == "/" ? std::string() : tree.path();
  int dir = ::fcntl(tree.fd(), F_DUPFD_CLOEXEC, 0);
  std::string reason;
  size_t start = 0;
  while (dir >= 0 && start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    at += "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      reason = "'" + at + "' is missing (" + strerror(errno) + ")";
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      reason = "'" + at + "' is a symbolic link";
      break;
    }
    const int next =
        S_ISDIR(st.st_mode) ? ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (next < 0) {
      reason = "'" + at + "' is not a folder that can be opened";
      break;
    }
    ::close(dir);
    dir = next;
    start = end + 1;
  }
  if (dir >= 0) ::close(dir);
  // A name that changed between the two walks: the first one's answer.
  if (reason.empty()) reason = "'" + at + "' cannot be opened (" + strerror(err) + ")";
  return reason;
}

}  // namespace

restore_root::restore_root() = default;

restore_root::restore_root(const upath& folder) {
  std::string native;
  std::vector<std::string> names;
  bool climbed = false;
  if (!folder.native(native) || !beneath::split(native, names, climbed)) {
    valid_ = false;
    return;
  }
  folder_ = beneath::join(names, names.size());
  trees_.insert(folder_);
}

restore_root::~restore_root() = default;

std::string restore_root::tree_holding(const std::vector<std::string>& names) const {
  for (size_t n = names.size() + 1; n-- > 0;) {
    const std::string folder = beneath::join(names, n);
    if (trees_.count(folder)) return folder;
  }
  return std::string();
}

std::shared_ptr<const beneath_root> restore_root::tree_of(const upath& path, bool learn, ustring& why) {
  const auto refuse = [&](const std::string& reason) {
    why = ustring(reason.c_str());
    return std::shared_ptr<const beneath_root>();
  };
  if (!valid_) return refuse("the restore folder names no folder of this machine");
  std::string native;
  std::vector<std::string> names;
  bool climbed = false;
  if (!path.native(native)) return refuse("it names no folder of this machine");
  if (!beneath::split(native, names, climbed) || climbed) return refuse("it is not a plain absolute path");
  std::lock_guard<std::mutex> hold(lock_);
  std::string folder = tree_holding(names);
  if (folder.empty()) {
    if (!folder_.empty()) return refuse("it lies outside the restore folder '" + folder_ + "'");
    if (!learn) return refuse("it lies outside the folders the restore writes into");
    // A path in no tree yet starts one at its folder (at itself for the root folder).
    folder = beneath::join(names, names.empty() ? 0 : names.size() - 1);
  }
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if ((*it)->path() != folder) continue;
    open_.splice(open_.begin(), open_, it);
    return open_.front();
  }
  auto tree = std::make_shared<const beneath_root>(folder);
  if (!tree->valid()) {
    const char* which = folder == folder_      ? "the restore folder '"
                        : trees_.count(folder) ? "the folder the restore writes into, '"
                                               : "the folder it is restored into, '";
    return refuse(which + folder + "', cannot be opened (" + strerror(tree->error()) + ")");
  }
  trees_.insert(folder);
  open_.push_front(tree);
  if (open_.size() > OPEN_TREES) open_.pop_back();
  return tree;
}

bool restore_root::inside(const upath& path) const {
  std::string native;
  std::vector<std::string> names;
  bool climbed = false;
  if (!valid_ || !path.native(native) || !beneath::split(native, names, climbed) || climbed) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return !tree_holding(names).empty();
}

restore_reach::restore_reach(restore_root& restore, const upath& path, bool learn, int object) {
  tree_ = restore.tree_of(path, learn, why_);
  if (!tree_) return;
  path.native(native_);
  tree_->contains(native_, &rel_);
  if (object >= 0) {
    dir_ = object;
    scope_.emplace(*tree_);
    scope_->set_object(native_, object);
    return;
  }
  if (rel_.empty()) {
    // The tree's own folder, opened as any path is: reached through its descriptor.
    dir_ = tree_->fd();
    scope_.emplace(*tree_);
    return;
  }
  const size_t cut = rel_.rfind('/');
  name_ = cut == std::string::npos ? rel_ : rel_.substr(cut + 1);
  std::string folder = tree_->path();
  if (cut == std::string::npos) {
    dir_ = tree_->fd();
  } else {
    const std::string up = rel_.substr(0, cut);
    folder_fd_ = beneath::open(tree_->fd(), up, O_PATH | O_DIRECTORY);
    if (folder_fd_ < 0) {
      why_ = ustring(rr_walk_failure(*tree_, up, errno).c_str());
      return;
    }
    folder = (folder == "/" ? std::string() : folder) + "/" + up;
  }
  scope_.emplace(*tree_);
  scope_->set_folder(folder, this->folder());
}

restore_reach::~restore_reach() {
  scope_.reset();
  if (folder_fd_ >= 0) ::close(folder_fd_);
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

restored_file::~restored_file() {
  if (fd_ >= 0) ::close(fd_);
}

int restored_file::take() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}
