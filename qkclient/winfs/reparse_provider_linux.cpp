// Reparse points on Linux: a symbolic link reads as a symbolic-link reparse point (relative when its
// target is), the root of a mount as a mount point to its volume's GUID path; both are handed out as
// the reparse data buffers the platform would give. Entries are described with statx, which tells a
// mount root (STATX_ATTR_MOUNT_ROOT; on older kernels a folder on another device than its parent).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "text/uwstring.h"
#include "winfs/linux_machine.h"
#include "winfs/reparse_buffer.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/win_errors.h"

#ifndef STATX_ATTR_MOUNT_ROOT
// Older system headers lack this name. Defining it lets the code build there, while lr_mount_root
// asks the running kernel through the attribute mask whether the bit means anything.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

constexpr uint32_t kLrReadOnly = 0x1;
constexpr uint32_t kLrDirectory = 0x10;
constexpr uint32_t kLrNormal = 0x80;
constexpr uint32_t kLrReparse = 0x400;

// What lr_describe finds out about an entry. The tag is nonzero exactly when attributes has
// kLrReparse, and the device numbers are filled for a mount root alone, where GetReparsePoint
// turns them into the volume's name.
struct lr_entry {
  uint32_t attributes = 0;
  uint32_t tag = 0;
  uint32_t major = 0, minor = 0;  // the device of a mount root
};

// The mask tells whether the kernel reports the mount-root bit at all; a clear bit without it
// proves nothing, so the device is then compared with that of "..". With an empty name dirfd is
// the folder itself, and ".." is looked up from there. A parent that cannot be read counts as no
// mount root.
bool lr_mount_root(int dirfd, const std::string& name, const struct statx& sx) {
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const std::string up = name.empty() ? std::string("..") : name + "/..";
  struct stat parent {};
  if (::fstatat(dirfd, up.c_str(), &parent, 0) != 0) return false;
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
}

// The entry at dirfd/name (name "" with dirfd an open entry), links not followed; false with errno.
bool lr_describe(int dirfd, const std::string& name, lr_entry& out) {
  struct statx sx {};
  // AT_EMPTY_PATH makes statx describe dirfd itself, which is how GetReparsePoint asks about a
  // handle that is already open.
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name.c_str(), flags, STATX_TYPE | STATX_MODE, &sx) != 0) return false;
  out = lr_entry();
  if (S_ISLNK(sx.stx_mode)) {
    out.attributes = kLrReparse;
    out.tag = ReparsePoints::IO_REPARSE_TAG_SYMLINK;
    // A link to a folder is a directory link, as the platform makes one.
    struct stat target {};
    // This call follows the link, unlike the statx above, so a dangling link stays without the
    // directory bit. With an empty name there is no path to follow and the bit is left out;
    // GetReparsePoint, which calls that way, looks at the tag alone.
    if (!name.empty() && ::fstatat(dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
      out.attributes |= kLrDirectory;
  } else if (S_ISDIR(sx.stx_mode)) {
    out.attributes = kLrDirectory;
    if (lr_mount_root(dirfd, name, sx)) {
      out.attributes |= kLrReparse;
      out.tag = ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT;
      out.major = sx.stx_dev_major;
      out.minor = sx.stx_dev_minor;
    }
  } else {
    out.attributes = kLrNormal;
  }
  return true;
}

// A symbolic link's buffer: an absolute target by its Windows text, a relative one as it is.
std::vector<uint8_t> lr_symlink_buffer(const std::string& target) {
  if (!target.empty() && target[0] == '/') {
    const ustring print = windows_text_of(target);
    const bool drive = print.bytelength() >= 2 && print.c_str()[1] == ':';
    return reparse_buffer::make_symlink(drive ? ustring("\\??\\") + print : print, print, 0);
  }
  const ustring relative = ustring(target).replace_char('/', '\\');
  return reparse_buffer::make_symlink(relative, relative, reparse_buffer::SYMLINK_FLAG_RELATIVE);
}

// One entry of a volume's reparse index: its name below the volume root and its tag.
struct lr_indexed {
  std::string name;
  uint32_t tag;
};

// The links and mount roots below a volume root, without following links or entering other mounts
// (a mount root is listed, not walked); names in walk order, folders before what they hold.
std::vector<lr_indexed> lr_walk_volume(const std::string& root) {
  std::vector<lr_indexed> out;
  struct stat top {};
  if (::stat(root.c_str(), &top) != 0) return out;
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    const std::string native = folder.empty() ? root : root + (root.back() == '/' ? "" : "/") + folder;
    DIR* dir = ::opendir(native.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir))
      if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    // Sorting makes the order, and with it the reference numbers QueryReparseIndex derives from
    // it, independent of the order in which the file system returns names.
    std::sort(names.begin(), names.end());
    std::vector<std::string> below;
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string relative = folder.empty() ? name : folder + "/" + name;
      if (S_ISLNK(st.st_mode)) {
        out.push_back({relative, ReparsePoints::IO_REPARSE_TAG_SYMLINK});
      } else if (S_ISDIR(st.st_mode)) {
        // A device other than the root's marks another mount. It is listed but not put on the
        // stack, which keeps the walk inside this volume.
        if (st.st_dev != top.st_dev)
          out.push_back({relative, ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT});
        else
          below.push_back(relative);
      }
    }
    ::closedir(dir);
    // Pushed in reverse because the stack gives back the last one first: with folders a and b, b
    // is pushed before a, so a is walked next.
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(*it);
  }
  return out;
}

// Serves a search from a list completed by FindFirstFile, so later changes in the folder do not
// show. Past the end, next leaves the caller's entry as it was and repeats ERROR_NO_MORE_FILES.
class lr_listing final : public reparse_find {
 public:
  explicit lr_listing(std::vector<find_data> entries) : entries_(std::move(entries)) {}
  uint32_t next(find_data& entry) override {
    if (next_ >= entries_.size()) return win_errors::ERROR_NO_MORE_FILES;
    entry = entries_[next_++];
    return 0;
  }
  uint32_t close() override { return 0; }

 private:
  std::vector<find_data> entries_;
  size_t next_ = 1;  // the first went out with the search's start
};

find_data lr_found(const ustring& name, const lr_entry& e) {
  find_data d;
  d.name = name;
  d.attributes = e.attributes;
  d.reserved0 = (e.attributes & kLrReparse) ? e.tag : 0;
  return d;
}

// Handles come in two kinds. Opened entries are plain file descriptors, whether opened by path or
// by reference; volumes and indexes are numbers from next_object_ that exist in the maps alone.
// CloseHandle tells them apart by looking in the maps. The index calls build on each other:
// OpenVolume, OpenReparseIndex, QueryReparseIndex, then OpenFileById with a reference from a
// record, and QueryFileName or GetReparsePoint on that file. The path calls first turn the path
// into this machine's own through native_of and hand back its error if that fails.
class linux_reparse final : public ReparseProvider {
 public:
  explicit linux_reparse(linux_machine& machine) : machine_(machine) {}

  uint32_t GetFileAttributes(const upath& path, uint32_t& error) override {
    std::string native;
    lr_entry e;
    if (!machine_.native_of(path, native, error)) return INVALID_FILE_ATTRIBUTES;
    const beneath_entry at(native);
    if (at.error() || !lr_describe(at.dir(), at.name(), e)) {
      // Puts a failure to reach the entry into errno, so that it and a failed lr_describe are
      // translated by the same line.
      if (at.error()) errno = at.error();
      error = win_errors::from_errno(errno);
      return INVALID_FILE_ATTRIBUTES;
    }
    error = 0;
    return e.attributes;
  }

  uint32_t GetFileSize(const upath& path, uint64_t& size) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(path, native, error)) return error;
    struct stat st {};
    if (beneath_entry(native).lstat(st) != 0) return win_errors::from_errno(errno);
    size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  // Opens whatever stands at the path, reparse point or not; GetReparsePoint is the call that
  // refuses a plain entry. The handle is the descriptor itself, and the caller gives it back
  // through CloseHandle.
  uint32_t OpenReparsePoint(const upath& path, bool /*share_delete*/, reparse_handle& handle) override {
    std::string native;
    uint32_t error = 0;
    handle = kNoHandle;
    if (!machine_.native_of(path, native, error)) return error;
    const int fd = beneath_entry(native).open_path();
    if (fd < 0) return win_errors::from_errno(errno);
    handle = fd;
    return 0;
  }

  uint32_t GetReparsePoint(reparse_handle handle, uint8_t* buffer, uint32_t capacity, uint32_t& returned) override {
    returned = 0;
    if (handle < 0) return win_errors::ERROR_INVALID_HANDLE;
    const int fd = static_cast<int>(handle);
    lr_entry e;
    if (!lr_describe(fd, std::string(), e)) return win_errors::from_errno(errno);
    std::vector<uint8_t> data;
    if (e.tag == ReparsePoints::IO_REPARSE_TAG_SYMLINK) {
      std::string target(PATH_MAX, '\0');
      // The empty name reads the link that the descriptor refers to. readlinkat writes no
      // terminating zero, so the string is cut to the count returned.
      const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
      if (n < 0) return win_errors::from_errno(errno);
      target.resize(static_cast<size_t>(n));
      data = lr_symlink_buffer(target);
    } else if (e.tag == ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT) {
      const ustring volume = machine_.volume_name(e.major, e.minor);
      data = reparse_buffer::make_mount_point(ustring("\\??\\") + volume.substr(4), ustring());
    } else {
      return win_errors::ERROR_NOT_A_REPARSE_POINT;
    }
    // Nothing is copied unless the whole buffer fits, and returned stays 0 on each failure.
    if (data.empty() || data.size() > capacity) return win_errors::ERROR_INSUFFICIENT_BUFFER;
    memcpy(buffer, data.data(), data.size());
    returned = static_cast<uint32_t>(data.size());
    return 0;
  }

  std::unique_ptr<reparse_find> FindFirstFile(const upath& pattern, find_data& first, uint32_t& error) override {
    std::vector<find_data> entries;
    const bool listing = pattern.numelems() > 0 && pattern.stripdir() == ustring("*");
    std::string native;
    // A listing resolves the folder above the "*"; otherwise the entry itself is resolved.
    if (!machine_.native_of(listing ? pattern.parentdir() : pattern, native, error)) return nullptr;
    lr_entry e;
    if (!listing) {
      const beneath_entry at(native);
      if (at.error() || !lr_describe(at.dir(), at.name(), e)) {
        if (at.error()) errno = at.error();
        error = errno == ENOENT ? win_errors::ERROR_FILE_NOT_FOUND : win_errors::from_errno(errno);
        return nullptr;
      }
      entries.push_back(lr_found(pattern.stripdir(), e));
    } else {
      DIR* dir = ::opendir(native.c_str());
      if (!dir) {
        // A missing folder is ERROR_PATH_NOT_FOUND, while a missing single entry above is
        // ERROR_FILE_NOT_FOUND, so a caller can tell which part of the path failed.
        error = errno == ENOENT ? win_errors::ERROR_PATH_NOT_FOUND : win_errors::from_errno(errno);
        return nullptr;
      }
      // "." and ".." first, then the names in byte order.
      if (lr_describe(AT_FDCWD, native, e)) entries.push_back(lr_found(".", e));
      if (lr_describe(AT_FDCWD, native + "/..", e)) entries.push_back(lr_found("..", e));
      std::vector<std::string> names;
      while (const dirent* d = ::readdir(dir))
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
      std::sort(names.begin(), names.end());
      // An entry that cannot be described, for instance one removed since readdir named it, is
      // left out and does not end the search.
      for (const std::string& name : names)
        if (lr_describe(::dirfd(dir), name, e)) entries.push_back(lr_found(ustring(name), e));
      ::closedir(dir);
    }
    if (entries.empty()) {
      error = win_errors::ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    error = 0;
    // The first entry is copied out before the list moves into the search, which starts at
    // position 1. A search for a single entry therefore ends at its first next call.
    first = entries.front();
    return std::make_unique<lr_listing>(std::move(entries));
  }

  uint32_t CreateDirectory(const upath& path) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(path, native, error)) return error;
    const beneath_entry at(native);
    if (at.error()) return win_errors::from_errno(at.error());
    // The mode is cut further by the process's umask; at most the owner has full access, the group
    // can read and enter, and others have none.
    if (::mkdirat(at.dir(), at.name(), 0750) == 0) return 0;
    return errno == EEXIST ? win_errors::ERROR_ALREADY_EXISTS : win_errors::from_errno(errno);
  }

  uint32_t RemoveDirectory(const upath& path) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(path, native, error)) return error;
    // A directory link is removed as the link it is, never its target's folder.
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    // unlinkat with AT_REMOVEDIR refuses a symbolic link, so a link needs the plain form.
    // Everything else keeps AT_REMOVEDIR, which makes the kernel refuse a plain file or a folder
    // that still holds something.
    const int r = ::unlinkat(at.dir(), at.name(), S_ISLNK(st.st_mode) ? 0 : AT_REMOVEDIR);
    return r == 0 ? 0 : lr_error(errno);
  }

  uint32_t DeleteFile(const upath& path) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(path, native, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    // Refused here so that a folder gets the platform's access-denied answer whatever errno
    // unlinkat would choose.
    if (S_ISDIR(st.st_mode)) return win_errors::ERROR_ACCESS_DENIED;
    return ::unlinkat(at.dir(), at.name(), 0) == 0 ? 0 : lr_error(errno);
  }

  uint32_t SetFileAttributes(const upath& path, uint32_t attributes) override {
    std::string native;
    uint32_t error = 0;
    if (!machine_.native_of(path, native, error)) return error;
    // Only a plain file keeps the read-only bit (its owner's write permission); a link's own mode
    // means nothing here, and a chmod would reach its target.
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return 0;
    // For example, mode 0644 becomes 0444 with the read-only bit, and 0444 becomes 0644 without
    // it. The other permission bits stay, and chmod is skipped when nothing would change.
    const mode_t mode = (attributes & kLrReadOnly) ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    if ((mode & 07777) != (st.st_mode & 07777) && at.chmod(mode & 07777) != 0) return win_errors::from_errno(errno);
    return 0;
  }

  // The directory argument is unused because a link here has no kind of its own; lr_describe works
  // it out from the target each time the link is read.
  uint32_t CreateSymbolicLink(const upath& link, const upath& target, bool /*directory*/) override {
    std::string native, to;
    uint32_t error = 0;
    if (!machine_.native_of(link, native, error)) return error;
    if (!link_text_of(target, to, error)) return error;
    const beneath_entry at(native);
    if (at.error()) return win_errors::from_errno(at.error());
    return ::symlinkat(to.c_str(), at.dir(), at.name()) == 0 ? 0 : lr_error(errno);
  }

  // A junction becomes a directory link in place of the empty folder made for it; a volume mount
  // point needs a mount, which this machine leaves to its administrator.
  uint32_t SetReparsePoint(const upath& link, const std::vector<uint8_t>& request) override {
    reparse_buffer::contents c;
    if (!reparse_buffer::parse(request.data(), request.size(), c) || c.tag != ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT)
      return win_errors::ERROR_INVALID_PARAMETER;
    if (c.print_name.lower().to_std().rfind("volume{", 0) == 0) return win_errors::ERROR_NOT_SUPPORTED;
    const upath target(c.print_name, 2);
    std::string native, to;
    uint32_t error = 0;
    if (!machine_.native_of(link, native, error)) return error;
    if (!link_text_of(target, to, error)) return error;
    const beneath_entry at(native);
    struct stat st {};
    if (at.lstat(st) != 0) return win_errors::from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return win_errors::ERROR_NOT_A_REPARSE_POINT;
    // A folder with contents fails here with ERROR_DIR_NOT_EMPTY and keeps them.
    if (::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) != 0) return lr_error(errno);
    if (::symlinkat(to.c_str(), at.dir(), at.name()) == 0) return 0;
    // Saved first, because mkdirat may overwrite errno and the caller should get the reason the
    // link failed.
    const int failed = errno;
    ::mkdirat(at.dir(), at.name(), st.st_mode & 07777);  // the folder back as it stood
    return lr_error(failed);
  }

  // The reparse index of a volume: its links and mount roots, found by one walk of the volume that
  // neither follows links nor crosses into other mounts, taken when the index is opened.
  uint32_t OpenVolume(const ustring& nt_name, reparse_handle& volume) override {
    volume = kNoHandle;
    const std::string name = nt_name.to_std();
    upath root;
    if (name.rfind("\\??\\", 0) == 0)
      root = upath(ustring("\\\\?\\") + ustring(name.substr(4)), 2);
    else if (name.rfind("\\DosDevices\\", 0) == 0)
      root = upath(ustring(name.size() > 12 ? name.substr(12) : std::string("\\")), 2);
    else
      return STATUS_OBJECT_NAME_NOT_FOUND;
    root.set_trailing_separator(true);
    std::string native;
    uint32_t error = 0;
    struct stat st {};
    if (!machine_.native_of(root, native, error) || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    std::lock_guard<std::mutex> hold(lock_);
    volume = next_object_++;
    volumes_[volume].root = native;
    return 0;
  }

  // Walks the volume without holding the lock, since a large volume takes long and other calls
  // would wait. CloseHandle may remove the volume meanwhile, so it is looked up a second time
  // before the result is stored.
  uint32_t OpenReparseIndex(reparse_handle volume, reparse_handle& index) override {
    index = kNoHandle;
    std::string root;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = volumes_.find(volume);
      if (it == volumes_.end()) return STATUS_INVALID_HANDLE;
      root = it->second.root;
    }
    std::vector<lr_indexed> found = lr_walk_volume(root);
    std::lock_guard<std::mutex> hold(lock_);
    auto it = volumes_.find(volume);
    if (it == volumes_.end()) return STATUS_INVALID_HANDLE;
    // The entries belong to the volume, not to the index. Opening another index on the same volume
    // replaces them, and references are then counted in the new list.
    it->second.entries = std::move(found);
    index = next_object_++;
    indexes_[index] = {volume, 0};
    return 0;
  }

  uint32_t QueryReparseIndex(reparse_handle index, uint8_t (&record)[16]) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = indexes_.find(index);
    if (it == indexes_.end()) return STATUS_INVALID_HANDLE;
    const std::vector<lr_indexed>& entries = volumes_[it->second.first].entries;
    if (entries.empty()) return STATUS_NO_SUCH_FILE;
    if (it->second.second >= entries.size()) return STATUS_NO_MORE_FILES;
    const size_t n = it->second.second++;
    // References start at 1, which leaves 0 free for OpenFileById to refuse. The third entry has n
    // = 2 and reference 3, so its record begins with the byte 3; a symlink tag 0xA000000C follows
    // from byte 8 as 0C 00 00 A0, and the last four bytes stay 0.
    const uint64_t reference = n + 1;
    memset(record, 0, sizeof record);
    for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(reference >> (8 * i));
    for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(entries[n].tag >> (8 * i));
    return 0;
  }

  // Takes a reference from QueryReparseIndex back to its entry. Before an index has been opened
  // the volume has no entries, so every reference is refused.
  uint32_t OpenFileById(reparse_handle volume, uint64_t file_reference, reparse_handle& file) override {
    file = kNoHandle;
    std::string native, name;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = volumes_.find(volume);
      if (it == volumes_.end()) return STATUS_INVALID_HANDLE;
      if (file_reference == 0 || file_reference > it->second.entries.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
      name = it->second.entries[file_reference - 1].name;
      native = it->second.root + (it->second.root.back() == '/' ? "" : "/") + name;
    }
    // O_PATH with O_NOFOLLOW yields a descriptor for a link itself, which GetReparsePoint needs in
    // order to read it. A failed open, such as an entry removed since the walk, is reported as a
    // missing name.
    const int fd = ::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::lock_guard<std::mutex> hold(lock_);
    names_[fd] = name;
    file = fd;
    return 0;
  }

  // Answers for files opened by OpenFileById, whose names are remembered in names_; a handle from
  // OpenReparsePoint has no entry there. The stored name dir/link is returned as \dir\link.
  uint32_t QueryFileName(reparse_handle file, uint8_t* buffer, uint32_t capacity) override {
    std::string name;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = names_.find(file);
      if (it == names_.end()) return STATUS_INVALID_HANDLE;
      name = "\\" + it->second;
    }
    for (char& c : name)
      if (c == '/') c = '\\';
    const uwstring wide(-2, ustring(name));
    const uint64_t bytes = 2 * static_cast<uint64_t>(wide.length());
    // The test for 4 comes first because capacity is unsigned and capacity - 4 would wrap. A name
    // of 4 units takes 8 bytes and needs a capacity of 12; if it does not fit, nothing is written.
    if (capacity < 4 || bytes > capacity - 4) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(bytes >> (8 * i));
    const char16_t* units = wide.c_str();
    for (int64_t i = 0; i < wide.length(); ++i) {
      buffer[4 + 2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
      buffer[5 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
    }
    return 0;
  }

  void CloseHandle(reparse_handle handle) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Forgotten before the descriptor is closed: once closed, its number can be given to a file
      // opened on another thread, and a later erase would drop that file's name.
      names_.erase(handle);
      // Volumes and indexes have no descriptor behind them, so removing the map entry is the whole
      // close.
      if (indexes_.erase(handle) || volumes_.erase(handle)) return;
    }
    if (handle >= 0) ::close(static_cast<int>(handle));
  }

 private:
  struct lr_volume {
    std::string root;
    std::vector<lr_indexed> entries;
  };

  // Picks out the two errors that creating and removing entries must report in their own terms and
  // leaves the rest to the general translation.
  static uint32_t lr_error(int err) {
    if (err == EEXIST) return win_errors::ERROR_ALREADY_EXISTS;
    return err == ENOTEMPTY ? win_errors::ERROR_DIR_NOT_EMPTY : win_errors::from_errno(err);
  }

  // The text a link on this machine holds for a target: an absolute one as this machine's path, a
  // relative one with "/" separators.
  bool link_text_of(const upath& target, std::string& out, uint32_t& error) {
    error = 0;
    if (target.isabsolute() || target.hasDrive()) return machine_.native_of(target, out, error);
    out = target.image("/").to_std();
    if (out.empty()) error = win_errors::ERROR_INVALID_PARAMETER;
    return !out.empty();
  }

  // Held by reference, so the machine must outlive the provider.
  linux_machine& machine_;
  // Guards the three maps and next_object_. It is released around the volume walk and the opening
  // of files.
  std::mutex lock_;
  std::map<reparse_handle, lr_volume> volumes_;
  std::map<reparse_handle, std::pair<reparse_handle, size_t>> indexes_;  // volume, next entry
  std::map<reparse_handle, std::string> names_;                          // files opened by reference
  // Descriptors are of type int, so numbers from 2 to the 40th upwards cannot collide with one in
  // the shared handle type.
  reparse_handle next_object_ = reparse_handle(1) << 40;                 // beyond every descriptor
};

}  // namespace

// Makes a separate provider over the machine given, with its own handles and maps; a volume or
// index handle from one provider means nothing to another.
std::unique_ptr<ReparseProvider> make_linux_reparse_provider(linux_machine& machine) {
  return std::make_unique<linux_reparse>(machine);
}

// Built on first use, which the language makes safe across threads, and not deleted, so it remains
// usable while other static objects are destroyed at exit.
ReparseProvider& linux_reparse_provider() {
  static auto* provider = new linux_reparse(linux_machine::instance());
  return *provider;
}
