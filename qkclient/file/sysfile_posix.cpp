#include "file/sysfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/debug.h"
#include "base/exceptions.h"
#include "platform/native_path.h"
#include "platform/sysio.h"

namespace sysfile {

int32_t open(const ustring& path, int32_t flags) {
  int how = O_RDONLY;
  if (flags & WRITE) {
    how = O_RDWR;
    if (flags & CREATE) how |= O_CREAT;
    if (flags & EMPTY) how |= O_TRUNC;
  }
  // A write open shares the file with nobody; a read open lets others read and write, and reads
  // the file the volume mappings redirect the path to.
  int fd = -1;
  if (flags & WRITE)
    fd = sysio::open_unshared(path, how, 0640);
  else if (flags & UNTRANSLATED)
    fd = sysio::open(path, how, 0640);
  else
    fd = sysio::open(ustring(native_path::translate_volume(path.c_str())), how, 0640);
  if (fd < 0) {
    int err = errno;
    platerror why(system_error_from_errno(err));
    debug::printf("sysfile::open(): CreateFile() on '%s' returned %s", path.c_str(), why.describe().c_str());
    errno = err;
    return -1;
  }
  return fd;
}

int32_t close(int32_t handle) { return handle >= 0 && ::close(handle) == 0 ? 0 : -1; }

int32_t read(int32_t handle, void* dst, int32_t n, int64_t offset) {
  auto* p = static_cast<char*>(dst);
  int32_t done = 0;
  while (done < n) {
    ssize_t r = sysio::pread(handle, p + done, static_cast<size_t>(n - done), offset + done);
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

bool seek(int32_t handle, int64_t offset) { return ::lseek(handle, offset, SEEK_SET) >= 0; }

int32_t write(int32_t handle, const void* src, int32_t n, int64_t offset) {
  constexpr int32_t kCall = 1048576;
  auto* p = static_cast<const char*>(src);
  int32_t done = 0;
  while (done < n) {
    int32_t piece = std::min(kCall, n - done);
    ssize_t r = sysio::pwrite(handle, p + done, static_cast<size_t>(piece), offset + done);
    if (r <= 0) {
      // A call that writes nothing would never advance: it fails like an error.
      int err = r < 0 ? errno : EIO;
      int32_t code = system_error_from_errno(err);
      debug::printf("WriteFile error %d [%s]", code, ustrerror_text(err).c_str());
      errno = err;
      return -1;
    }
    done += static_cast<int32_t>(r);
  }
  return done;
}

}  // namespace sysfile
