/*
 * Opens files for private appending and replaces files whole. Both functions do their work on a
 * descriptor and keep the first error in err, so that the cleanup calls cannot change the errno
 * the caller sees.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int open_private_append(const char* path) {
  // Non-blocking for the open only: a FIFO planted at the path must not hold the caller.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  // Checked on the descriptor, not the path, so the file tested is the file returned. The last
  // step sets the flags to O_APPEND alone, which drops O_NONBLOCK for later writes.
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0)
    err = errno;
  else if (fcntl(fd, F_SETFL, O_APPEND) != 0)
    err = errno;
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

int write_private_file(const char* path, const void* data, size_t len) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // 0600, O_EXCL: never an existing file or link
  if (fd < 0) return -1;
  int err = 0;
  const char* p = static_cast<const char*>(data);
  for (size_t left = len; left > 0 && err == 0;) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO; retrying it could loop forever.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, so the new name does not refer to unwritten data.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path) != 0) err = errno;
  if (err == 0) return 0;
  unlink(temp.c_str());
  errno = err;
  return -1;
}
