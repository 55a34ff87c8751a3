// restore_root: one restore's top, below which DIRELEM's restore side makes, opens and changes
// every element.
//
// What a backup holds is outside input (names, link targets, owners), so every element a restore
// makes, opens or changes is reached below the restore's top through no symbolic link
// (platform/beneath.h). A restore names its top once, for all of its elements
// (DIRELEM::set_restore):
// - a restore into another folder: that folder; every element lies inside it;
// - a restore to the original place: the deepest folder that holds every element it restores (the
//   backup's selection).
// The top is opened once by its path (the system's own links above it followed, as in any path)
// and held while the restore lives; every folder below it is reached from that descriptor, never by
// its path again. An element outside the top is refused. An element that names no restore is not
// restored at all: there is no restore of its own to fall back on.
//
// The restore also keeps the folders it refused (a folder of another user found at a restored
// folder's name: nothing below it is written), the folders it has looked into for the temporaries
// a killed restore left (beneath::remove_left_temporaries), once each, and the facts of each volume
// (mount) its elements lie on, asked once per mount (volume_of).
//
// restore_reach is one element's place in its restore while it is made or changed: its folder,
// opened by one walk from the top that follows no link, and the scope in which this machine's file
// calls act there (the walk that checks is the walk that creates). restored_file holds the new file
// an element's creation made beside its name until it is whole and takes the name.
//
// Thread safety: the restore threads of one restore share its root, which has a lock. A
// restore_reach belongs to the thread that made it; a restored_file to the element's thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "path/upath.h"
#include "platform/beneath.h"
#include "text/ustring.h"
#include "winfs/volinfo.h"

class restore_root : public countptr {
 public:
  QK_ALLOC_TAG("restore_root")

  enum where_t { INTO_FOLDER, IN_PLACE };

  // A restore whose top is the folder (a path of this machine): into that folder, or to the
  // original place below it. valid() is false for one that names no folder path here; the top is
  // opened when the first element comes (again at the next one while it cannot be opened).
  restore_root(const upath& top, where_t where);
  explicit restore_root(const upath& folder) : restore_root(folder, INTO_FOLDER) {}
  ~restore_root() override;

  bool valid() const { return valid_; }
  bool in_place() const { return where_ == IN_PLACE; }
  // The top's path ("/" or without a trailing '/'; "" when not valid).
  const std::string& top() const { return top_path_; }

  // The opened top below which the path lies, and the path's part below it (rel, "" for the top
  // itself). Null, with why (the cause, then the path it concerns), when the path is refused: it
  // names no file here, holds an empty name or a NUL byte, lies outside the top or below a folder
  // the restore refused, or the top cannot be opened.
  std::shared_ptr<const beneath_root> top_of(const upath& path, std::string& rel, ustring& why);
  // The path lies below the top (nothing is opened).
  bool inside(const upath& path) const;
  // The folder (its part below the top) is refused: nothing at or below it is restored.
  void refuse(const std::string& rel);
  // True the first time it is asked for a folder (its part below the top).
  bool first_visit(const std::string& rel);
  // When the restore began (beneath::restore_clock): temporaries made before are left over.
  const struct timespec& started() const { return started_; }
  // The facts of the volume that holds what the descriptor opens (an element's object, reached
  // through no link), whose path is the path given, or with beside a folder or new file in the
  // path's folder (the folder a new element is made in, the file made beside its name): what
  // VolumeInfo::getVolInfo answers for that path (a restore target), asked for the first element
  // on each mount the restore meets and answered for the others from the restore's own table, by
  // the mount the descriptor lies on (its device where the kernel names no mount). A folder below
  // the top that is another mount is another volume. Without a descriptor (-1), or for a link,
  // VolumeInfo is asked.
  volinfo volume_of(int fd, const upath& path, bool beside = false);

 private:
  bool valid_ = true;
  where_t where_;
  struct timespec started_;
  std::string top_path_;
  mutable std::mutex lock_;
  std::shared_ptr<const beneath_root> top_;  // once opened, never again
  std::set<std::string> refused_;
  std::unordered_set<std::string> visited_;
  // A mount (true, its id, its device), or a device where the kernel names no mount (false, 0, it).
  using volume_key = std::tuple<bool, uint64_t, uint64_t>;
  std::map<volume_key, volinfo> volumes_;
};

using restore_rootp = refcounter<restore_root>;

// The new file a restore made for an element, beside its name: open for its data until the writer
// takes its descriptor, and given the name once whole (put_in_place). A file that never takes its
// name is removed with the last holder, and the name keeps what stood there.
class restored_file : public countptr {
 public:
  QK_ALLOC_TAG("restored_file")

  // fd: the new file (its lock held); folder: the descriptor of the folder it was made in, name its
  // name there and temporary the name it was made under. Both descriptors belong to the object.
  restored_file(int fd, int folder, const std::string& name, const std::string& temporary);
  ~restored_file() override;
  restored_file(const restored_file&) = delete;
  restored_file& operator=(const restored_file&) = delete;

  // The restore's own descriptor of the new file (-1 once it took its name).
  int fd() const { return own_; }
  // A descriptor for the writer of the data, handed over once (the caller closes it); -1 after.
  int take();
  // The descriptor opens the new file (the restore's own, the one handed over, or another of it).
  bool is(int fd) const;
  // The attributes were set on it: it may take its name.
  void set_attributes_given() { attributes_given_ = true; }
  bool attributes_given() const { return attributes_given_; }
  bool named() const { return named_; }
  // Renames the new file over its name; false with why (the cause) when it may not (a folder
  // stands at the name, or the new file is gone).
  bool put_in_place(std::string& why);

 private:
  int taken_;
  int handed_ = -1;
  int own_;
  int folder_;
  std::string name_;
  std::string temporary_;
  bool attributes_given_ = false;
  bool named_ = false;
};

class restore_reach {
 public:
  // The element at the path in its restore; ok() is false, with why() (the cause, then the path),
  // when it may not be reached. An element whose object is open already (object: its descriptor,
  // kept open by the caller) is reached through it, with no walk to its folder.
  restore_reach(restore_root& restore, const upath& path, int object = -1);
  ~restore_reach();
  restore_reach(const restore_reach&) = delete;
  restore_reach& operator=(const restore_reach&) = delete;

  bool ok() const { return scope_.has_value(); }
  const ustring& why() const { return why_; }
  const std::string& native() const { return native_; }
  // The element's part below the top ("" for the top itself), and its folder's.
  const std::string& rel() const { return rel_; }
  std::string folder_rel() const;
  // The element's folder (an O_PATH descriptor) and its name there; for the top itself, or an
  // element reached through its open object, that descriptor and "".
  int folder() const { return folder_fd_ >= 0 ? folder_fd_ : dir_; }
  // The folder's descriptor for the caller to keep (and close): the reach's own, handed over (it
  // stays the reach's folder while the reach lives), or a new one of the top.
  int take_folder();
  const char* name() const { return name_.c_str(); }
  // The element's own status (a link not followed); false when nothing stands there.
  bool lstat(struct stat& st) const;
  // Opens the element itself with open(2)'s flags, never through a link; -1 with errno.
  int open(int flags) const;
  beneath_scope& scope() { return *scope_; }

 private:
  std::shared_ptr<const beneath_root> top_;
  std::string native_;
  std::string rel_;
  std::string name_;
  int dir_ = -1;
  int folder_fd_ = -1;
  bool owns_folder_ = true;
  ustring why_;
  std::optional<beneath_scope> scope_;
};
