/*
 * Supplies the system's side of the file-call table and the helpers built on it. Callers reach
 * whichever table is current through one atomic pointer, and the path calls turn UTF-8 names into
 * native ones first. Helpers that return an errno value are converted to -1 and errno at the
 * table's edge.
 */
#include "platform/sysio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/native_path.h"
#include "platform/uwrapper.h"

namespace sysio {
namespace {

// A path that cannot be mapped is logged and then looks to the caller like a missing file.
bool native_of(const ustring& path, std::string& out) {
  std::string why;
  if (native_path::map(path.c_str(), out, &why)) return true;
  debug::error("sysio %s", why.c_str());
  errno = ENOENT;
  return false;
}

int sys_open(const ustring& path, int flags, int mode) { return uwrapper::open(path, flags, mode); }

ssize_t sys_pread(int fd, void* b, size_t n, off_t off) {
  ssize_t r;
  do r = ::pread(fd, b, n, off);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sys_pwrite(int fd, const void* b, size_t n, off_t off) {
  ssize_t r;
  do r = ::pwrite(fd, b, n, off);
  while (r < 0 && errno == EINTR);
  return r;
}

int sys_rename(const ustring& from, const ustring& to) {
  std::string a, b;
  if (!native_of(from, a) || !native_of(to, b)) return -1;
  int err = rename_noreplace_native(a.c_str(), b.c_str());
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int sys_fsync(int fd) { return ::fsync(fd); }
int sys_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
// posix_fallocate returns its error instead of setting errno, so it is moved there.
int sys_fallocate(int fd, off_t offset, off_t length) {
  int err = ::posix_fallocate(fd, offset, length);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int sys_statfs(const ustring& path, struct statfs* out) {
  std::string p;
  return native_of(path, p) ? ::statfs(p.c_str(), out) : -1;
}

// The entries are matched by position and must follow the field order of table.
const table kSystem = {sys_open,  sys_pread,     sys_pwrite, sys_rename,
                       sys_fsync, sys_ftruncate, sys_statfs, sys_fallocate};
std::atomic<const table*> current{&kSystem};

}  // namespace

const table& calls() { return *current.load(std::memory_order_acquire); }
const table& system_calls() { return kSystem; }
// Release here pairs with acquire in calls(), so a reader sees the table's contents as they were
// before it was installed.
void install(const table* t) { current.store(t ? t : &kSystem, std::memory_order_release); }

int open_unshared(const ustring& path, int flags, int mode) {
  const int fd = open(path, flags & ~O_TRUNC, mode);
  return fd < 0 ? -1 : make_unshared(fd, flags);
}

int make_unshared(int fd, int flags) {
  // The error arrives as an argument because close may overwrite errno.
  auto refuse = [fd](int err) {
    ::close(fd);
    errno = err;
    return -1;
  };
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return refuse(errno == EWOULDBLOCK ? EBUSY : errno);
  // This is the table's ftruncate, so an installed table can make it fail.
  if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) return refuse(errno);
  return fd;
}

int rename_noreplace_native(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without the flag: a hard link refuses an existing target just the same.
  if (link(from, to) != 0) return errno;
  if (unlink(from) != 0) {
    int err = errno;
    // Removes the new link, so a failed move leaves the file under its old name.
    unlink(to);
    return err;
  }
  return 0;
}

bool write_all(int fd, const void* buffer, size_t n) {
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Writing nothing sets no errno, and retrying could loop forever, so it becomes EIO.
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace sysio
