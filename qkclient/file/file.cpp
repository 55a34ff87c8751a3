#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/debug.h"
#include "base/exceptions.h"
#include "file/filecheck.h"
#include "platform/uwrapper.h"
#include "text/format.h"

namespace {

int posix_flags(int32_t flags) {
  int out = (flags & 3) == file::WRONLY ? O_WRONLY : (flags & 3) == file::RDWR ? O_RDWR : O_RDONLY;
  if (flags & file::APPEND) out |= O_APPEND;
  if (flags & file::CREAT) out |= O_CREAT;
  if (flags & file::TRUNC) out |= O_TRUNC;
  if (flags & file::EXCL) out |= O_EXCL;
  return out;
}

void fill_stat(filestat& out, const struct stat& st) {
  out.dev = static_cast<uint32_t>(st.st_dev);
  out.ino = static_cast<uint16_t>(st.st_ino);
  out.mode = st.st_mode;
  out.nlink = static_cast<int32_t>(st.st_nlink);
  out.uid = static_cast<int32_t>(st.st_uid);
  out.gid = static_cast<int32_t>(st.st_gid);
  out.rdev = static_cast<uint32_t>(st.st_rdev);
  out.size = st.st_size;
  out.atime = st.st_atime;
  out.mtime = st.st_mtime;
  out.ctime = st.st_ctime;
}

}  // namespace

ustring filestat::image() const {
  return format_string_std(
      "[dev=%llx ino=%llu mode=%o nlink=%lld uid=%d gid=%d rdev=%lld size=%llu blksize=%llu blocks=%llu atime=%lld "
      "mtime=%lld ctime=%lld]",
      static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino), mode, static_cast<long long>(nlink),
      uid, gid, static_cast<long long>(rdev), static_cast<unsigned long long>(size),
      static_cast<unsigned long long>(blksize), static_cast<unsigned long long>(blocks), static_cast<long long>(atime),
      static_cast<long long>(mtime), static_cast<long long>(ctime));
}

fileimpl::~fileimpl() {
  if (descriptor >= 0) ::close(descriptor);
}

void fileimpl::fstat(filestat& out) {
  if (descriptor < 0) {
    debug::printf("fileimpl::fstat not open %s", name.c_str());
    FILE_ASSERT(false, "false", "file");
    return;
  }
  struct stat st;
  if (::fstat(descriptor, &st) != 0) throw unix_exception(errno);
  fill_stat(out, st);
}

file::file() : winimpl(new fileimpl) {}

fileimpl* file::impl() const { return winimpl.get(); }

bool file::open(const ustring& path, int32_t flags) {
  close();
  int fd = uwrapper::open(path, posix_flags(flags), 0660);
  if (fd < 0) return false;
  fileimpl* f = impl();
  struct stat st;
  f->maxoff = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  f->descriptor = fd;
  f->open_flags = flags;
  f->appending = (flags & APPEND) != 0;
  f->name = path;
  return true;
}

bool file::isopen() const { return impl()->descriptor >= 0; }

int64_t file::maxoff() const { return impl()->maxoff; }

ustring file::name() const { return impl()->name; }

int32_t file::pread(int32_t size, int64_t offset, void* buffer) {
  fileimpl* f = impl();
  if (f->descriptor < 0) {
    FILE_ASSERT(false, "isopen()", "file");
    throw unix_exception(EBADF);
  }
  std::lock_guard<std::mutex> hold(f->lock);
  ssize_t n;
  do {
    n = ::pread(f->descriptor, buffer, static_cast<size_t>(size > 0 ? size : 0), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw unix_exception(errno);
  // The descriptor's position is the offset afterwards, as after a seek, read and seek back.
  if (::lseek(f->descriptor, offset, SEEK_SET) < 0) throw unix_exception(errno);
  return static_cast<int32_t>(n);
}

void file::close() {
  fileimpl* f = impl();
  if (f->descriptor >= 0) ::close(f->descriptor);
  f->descriptor = -1;
  f->appending = false;
}

ustring file::describe() const {
  fileimpl* f = impl();
  int fd = f->descriptor >= 0 ? f->descriptor : 0;
  auto maxoff = static_cast<unsigned long long>(f->maxoff);
  if (f->descriptor < 0 && f->name.isempty())
    return format_string_std("[<no file name> fd=%d flags=%d maxoff=%llu appending=%d]", fd, f->open_flags, maxoff,
                             f->appending ? 1 : 0);
  try {
    filestat st;
    if (f->descriptor >= 0) {
      f->fstat(st);
    } else {
      struct stat raw;
      if (uwrapper::stat(f->name, &raw, sizeof raw) != 0) throw unix_exception(errno);
      fill_stat(st, raw);
    }
    return format_string_std("[%s fd=%d flags=%d maxoff=%llu appending=%d stat=%s]", f->name.c_str(), fd, f->open_flags,
                             maxoff, f->appending ? 1 : 0, st.image().c_str());
  } catch (const unix_exception& e) {
    return format_string_std("[%s fd=%d flags=%d maxoff=%llu appending=%d exception=%s]", f->name.c_str(), fd,
                             f->open_flags, maxoff, f->appending ? 1 : 0, e.text().c_str());
  }
}
