#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int open_private_append(const char* path) {
  // Non-blocking for the open only: a FIFO planted at the path must not hold the caller.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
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
