// beneath: entries reached below a folder held open, through no symbolic link.
//
// A restore writes below its top (the folder a restore into another place writes into, or the
// deepest folder holding everything a restore to the original place restores). The top is opened
// once, as any path is, the system's own links above it followed; every entry below it is reached
// only from its descriptor, with no link followed at any name: the kernel's openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where it has it and the path fits one call, else an
// openat with O_NOFOLLOW at each name. A link the backup made, a link planted where a restored
// folder goes, or a folder swapped for a link while the restore runs therefore never takes a write
// elsewhere: the walk fails with ELOOP instead.
//
// A thread that restores an element states its tree for the calls it makes (beneath_scope). While
// the scope stands, this machine's file providers reach a native path through beneath_entry: the
// object being restored through its own descriptor, an entry of the element's folder at the
// descriptor that the element's walk opened (the walk that checks is the walk that creates), any
// other path inside the tree by a new walk from the tree's folder, and a path outside the tree not
// at all (EACCES). Outside a scope a path is reached as it is named (at its folder, so that a name
// made beside it is made there).
//
// Thread safety: a beneath_root is read-only once open and may be shared by threads; a scope
// belongs to the thread that made it (scopes nest).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace beneath {

// The names of an absolute native path, "." dropped and ".." taking the name before it (never above
// "/"); climbed tells whether a ".." was met. False for a relative path.
bool split(std::string_view native, std::vector<std::string>& names, bool& climbed);
// "/a/b" of names; "/" of none.
std::string join(const std::vector<std::string>& names, size_t count);

// Opens the entry at rel (names joined by '/', neither "." nor ".."; empty: the folder itself)
// below the folder dirfd, following no link at any name; flags and mode as open(2)'s, O_CLOEXEC
// and O_NOFOLLOW added (with O_PATH a link at the last name is opened as the link). -1 with errno:
// ELOOP for a link on the way, ENOTDIR, ENOENT, EINVAL for a "." or ".." name.
int open(int dirfd, std::string_view rel, int flags, mode_t mode = 0);
// For tests: whether open may use openat2 (the walk of one openat per name is taken otherwise).
void use_openat2(bool on);

// A restore makes each file under a temporary name beside its name, and renames it over the name
// once the file is whole. The temporary is locked (flock) by the restore that made it while it
// lives, so a temporary that a killed restore left is told apart from one being written.
// A new temporary name: ".qkrestore-" and 16 hex digits.
std::string temporary_name();
// The name is one that temporary_name() makes.
bool is_temporary(std::string_view name);
// The time a restore begins, as file times are kept (the coarse real-time clock): a temporary made
// since then belongs to a living restore, locked or not yet.
struct timespec restore_clock();
// Removes the temporaries in the folder (an O_PATH or open descriptor) that a restore left before
// made_before and that no living restore holds locked: those of the restoring user (any user's,
// for root). Answers how many were removed.
int remove_left_temporaries(int dirfd, const struct timespec& made_before);

}  // namespace beneath

// A folder held open, below which nothing is reached through a link.
class beneath_root {
 public:
  // Opens the folder (links in its own path followed; a path too long for one call is opened name
  // by name); valid() is false, with error() the errno, when it cannot be opened as a folder.
  explicit beneath_root(const std::string& native);
  ~beneath_root();
  beneath_root(const beneath_root&) = delete;
  beneath_root& operator=(const beneath_root&) = delete;

  bool valid() const { return fd_ >= 0; }
  int error() const { return error_; }
  // The folder's path ("/" or without a trailing '/') and its descriptor (O_PATH).
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The path lies in the folder or is the folder ("." and ".." resolved first; a path that climbs
  // with ".." is refused): rel is its part below the folder ("" for the folder itself).
  bool contains(std::string_view native, std::string* rel = nullptr) const;

 private:
  std::string path_;
  std::vector<std::string> names_;
  int fd_ = -1;
  int error_ = 0;
};

// The tree a thread's file calls act in while it restores one element.
class beneath_scope {
 public:
  explicit beneath_scope(const beneath_root& root);
  ~beneath_scope();
  beneath_scope(const beneath_scope&) = delete;
  beneath_scope& operator=(const beneath_scope&) = delete;

  // The innermost scope of the calling thread; null outside every scope.
  static beneath_scope* current();

  const beneath_root& root() const { return root_; }
  // The element's folder as its walk opened it (the caller keeps the descriptor open).
  void set_folder(const std::string& native, int fd);
  // The object being restored: calls on its path act on this descriptor (kept open by the caller).
  void set_object(const std::string& native, int fd);
  // A file made by a call of the scope stays open as the scope's object (the scope owns the
  // descriptor until it is taken or the scope ends); temporary is the name it was made under in the
  // path's folder ("" when it was made at the path's own name).
  void keep_made(const std::string& native, int fd, const std::string& temporary = std::string());
  // The file made in the scope, handed over to the caller (who closes it); -1 when none was made.
  int take_made();
  // The temporary name of the file made in the scope ("" for none).
  const std::string& made_name() const { return made_name_; }

 private:
  friend class beneath_entry;
  const beneath_root& root_;
  beneath_scope* outer_ = nullptr;
  std::string folder_;
  int folder_fd_ = -1;
  std::string object_;
  int object_fd_ = -1;
  int made_fd_ = -1;
  std::string made_name_;
};

// Where one file call reaches a native path (see the header comment).
class beneath_entry {
 public:
  explicit beneath_entry(const std::string& native);
  ~beneath_entry();
  beneath_entry(const beneath_entry&) = delete;
  beneath_entry& operator=(const beneath_entry&) = delete;

  // 0, or the errno that keeps the path from being reached (EACCES outside the scope's tree,
  // ELOOP for a link on the way).
  int error() const { return error_; }
  // The folder descriptor and the name that *at calls take: outside a scope, the path's folder
  // opened as named (links followed) and its last name; the object's descriptor and "" for the
  // scope's object or the tree's own folder, which calls reach with empty_path().
  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }
  // AT_EMPTY_PATH when the name is empty, for the *at calls that take it; else 0.
  int empty_path() const { return name_.empty() ? AT_EMPTY_PATH : 0; }
  // The object's descriptor when the path is the scope's object (or the tree's own folder); -1
  // otherwise.
  int object() const { return object_; }
  // The entry's own status (a link not followed; the object's through its descriptor).
  int lstat(struct stat& st) const;
  // A new O_PATH descriptor of the entry itself (a link is not followed), or -1 with errno.
  int open_path() const;
  // Sets the mode of a plain file or folder (never of a link's target); -1 with errno.
  int chmod(mode_t mode) const;

 private:
  int error_ = 0;
  int dir_ = -1;
  int own_dir_ = -1;
  int object_ = -1;
  std::string name_;
};
