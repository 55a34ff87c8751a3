// restore_root: the folders one restore writes below, which DIRELEM's restore side walks.
//
// What a backup holds is outside input (names, link targets, owners), so every element a restore
// makes, opens or changes is reached below the folder its tree starts from, through no symbolic
// link (platform/beneath.h):
// - a restore into another folder has one such folder, that one: every element lies inside it, and
//   any other is refused;
// - a restore to the original place has one for each restored tree: the folder the tree's first
//   element lies in, learned as the elements come (the system's own links above it are followed,
//   as in any path; below it none is).
// The root belongs to the restore: two restores of one process have their own, and the elements of
// one restore share theirs (DIRELEM::set_restore). An element restored without one is a restore of
// its own, a tree that starts at its folder.
//
// restore_reach is one element's place in its restore while it is made or changed: its tree, its
// folder opened by one walk from the tree's folder that follows no link, and the scope in which this
// machine's file calls act there (the walk that checks is the walk that creates). restored_file
// holds the file an element's creation made until the writer of its data takes it.
//
// A restore keeps the folders of the trees it used last open (at most OPEN_TREES of them); another
// is opened again, as any path is, when an element comes to it.
//
// Thread safety: the restore threads of one restore share its root; the trees have a lock. A
// restore_reach belongs to the thread that made it.
#pragma once

#include <sys/stat.h>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "path/upath.h"
#include "platform/beneath.h"
#include "text/ustring.h"

class restore_root : public countptr {
 public:
  QK_ALLOC_TAG("restore_root")

  // A restore to the original place.
  restore_root();
  // A restore into the folder (a path of this machine); valid() is false for one that names no
  // folder here.
  explicit restore_root(const upath& folder);
  ~restore_root() override;

  bool valid() const { return valid_; }
  // The folder of a restore into another folder ("" for a restore to the original place).
  const std::string& folder() const { return folder_; }

  // The tree the path lies in, opened; with learn, a path of a restore to the original place that
  // lies in no tree yet starts one at its folder. Null, with why, when the path is refused.
  std::shared_ptr<const beneath_root> tree_of(const upath& path, bool learn, ustring& why);
  // The path lies below a tree of the restore (nothing is learned or opened): inside the folder of a
  // restore into another folder, in one of the trees known so far of one to the original place.
  bool inside(const upath& path) const;

  static constexpr size_t OPEN_TREES = 16;

 private:
  // The deepest tree that holds the names (its folder's path); "" for none. Under the lock.
  std::string tree_holding(const std::vector<std::string>& names) const;

  bool valid_ = true;
  std::string folder_;
  mutable std::mutex lock_;
  std::set<std::string> trees_;                          // the folders of the trees
  std::list<std::shared_ptr<const beneath_root>> open_;  // the last used first
};

using restore_rootp = refcounter<restore_root>;

// A file a restore made, open for its data until the writer takes its descriptor (closed with the
// last holder otherwise).
class restored_file : public countptr {
 public:
  QK_ALLOC_TAG("restored_file")

  explicit restored_file(int fd) : fd_(fd) {}
  ~restored_file() override;
  restored_file(const restored_file&) = delete;
  restored_file& operator=(const restored_file&) = delete;

  int fd() const { return fd_; }
  // The descriptor, handed over (the caller closes it); -1 once taken.
  int take();

 private:
  int fd_;
};

class restore_reach {
 public:
  // The element at the path in its restore; ok() is false, with why(), when it may not be reached.
  // With learn, a restore to the original place takes the path's folder as a new tree when it lies
  // in none. An element whose object is open already (object: its descriptor, kept open by the
  // caller) is reached through it, with no walk to its folder.
  restore_reach(restore_root& restore, const upath& path, bool learn, int object = -1);
  ~restore_reach();
  restore_reach(const restore_reach&) = delete;
  restore_reach& operator=(const restore_reach&) = delete;

  bool ok() const { return scope_.has_value(); }
  const ustring& why() const { return why_; }
  const std::string& native() const { return native_; }
  // The element's folder (an O_PATH descriptor) and its name there; for the tree's folder itself,
  // or an element reached through its open object, that descriptor and "".
  int folder() const { return folder_fd_ >= 0 ? folder_fd_ : dir_; }
  const char* name() const { return name_.c_str(); }
  // The element's own status (a link not followed); false when nothing stands there.
  bool lstat(struct stat& st) const;
  // Opens the element itself with open(2)'s flags, never through a link; -1 with errno.
  int open(int flags) const;
  beneath_scope& scope() { return *scope_; }

 private:
  std::shared_ptr<const beneath_root> tree_;
  std::string native_;
  std::string rel_;
  std::string name_;
  int dir_ = -1;
  int folder_fd_ = -1;
  ustring why_;
  std::optional<beneath_scope> scope_;
};
