#include "file/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/memman.h"
#include "base/output.h"
#include "file/filecheck.h"
#include "platform/sysio.h"

namespace {
constexpr char kNoDualAccess[] = "Windows version of filemap does not support dual access\n";
constexpr int32_t kHandleEof = 38;  // ERROR_HANDLE_EOF: the file ends before the mapped length

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }
}  // namespace

void filemap::fail(const char* format, int err) {
  if (is_shortage(err)) shortage_ = true;
  failed_ = true;
  int32_t code = err > 0 ? system_error_from_errno(err) : -err;
  debug::error(format, path_.c_str(), code);
}

filemap::filemap(const ustring& path, int32_t length, int32_t mode, int64_t mtime, bool keep_existing, bool dual_access,
                 bool advice)
    : path_(path), mode_(mode), mtime_(mtime), keep_existing_(keep_existing) {
  size_ = length;
  open(dual_access, advice);
}

filemap::filemap(const ustring& path, item_record& item, int32_t mode, bool keep_existing)
    : path_(path), mode_(mode), keep_existing_(keep_existing) {
  // A read map never changes its file: the item's time is only for a file being written.
  if (mode == WRITE) mtime_ = item.mtime();
  size_ = fileoffset(item.size()).to_int32();
  // The encrypted attribute the item may ask for has no counterpart here. The file the item's
  // creation made is written through its own descriptor.
  open(false, false, mode == WRITE ? item.take_restored_handle() : -1);
  if (!failed_ && fd_ >= 0 && !item_record::no_attributes.load() && !item.set_file_attributes(fd_)) failed_ = true;
}

void filemap::open(bool dual_access, bool advice, int made) {
  FILE_ASSERT(mode_ == WRITE || mtime_ == 0, "mode == write || mtime == 0", "filemap");
  const int32_t length = size_;
  if (dual_access) {
    if (made >= 0) ::close(made);
    debug::error("%s", kNoDualAccess);
    failed_ = true;
    return;
  }
  if (mode_ == WRITE) {
    const int how = O_RDWR | O_CREAT | (keep_existing_ ? 0 : O_TRUNC);
    fd_ = made >= 0 ? sysio::make_unshared(made, how) : sysio::open_unshared(path_, how, 0640);
    if (fd_ < 0) {
      fail("Cannot create file %s (%d)\n", errno);
      return;
    }
    // An empty file is made (or kept) like any other, only without a view.
    if (length <= 0) return;
    struct stat st {};
    int64_t before = keep_existing_ && fstat(fd_, &st) == 0 ? st.st_size : 0;
    if (sysio::ftruncate(fd_, length) != 0) {
      failed_ = true;
      shortage_ = is_shortage(errno);
      return;
    }
    // The blocks are reserved before the view is written: a page of a shared map that finds the
    // disk full would kill the process (SIGBUS) where this fails the one file.
    if (sysio::fallocate(fd_, 0, length) != 0) {
      fail("Cannot map file %s (%d)\n", errno);
      return;
    }
    void* view = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
      fail("Cannot map file %s (%d)\n", errno);
      return;
    }
    bytes_ = static_cast<char*>(view);
    if (keep_existing_ && before == 0) memset(bytes_, 0, static_cast<size_t>(length));
    counted_ = !keep_existing_;
  } else {
    if (length <= 0) return;
    fd_ = sysio::open_unshared(path_, O_RDONLY, 0);
    if (fd_ < 0) {
      int err = errno;
      shortage_ = is_shortage(err);
      failed_ = true;
      output::msg(output::MSG_ERROR, "Cannot open file %s (%d)\n", path_.c_str(), system_error_from_errno(err));
      return;
    }
    // A page of the map past the end of the file would fault on its first access.
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      fail("Cannot map file %s (%d)\n", errno);
      return;
    }
    if (st.st_size < length) {
      fail("Cannot map file %s (%d)\n", -kHandleEof);
      return;
    }
    void* view = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
      fail("Cannot map file %s (%d)\n", errno);
      return;
    }
    bytes_ = static_cast<char*>(view);
    counted_ = true;
  }
  if (counted_) debug::mapped_file_opened(length);
  if (advice) debug::error("Windows version of filemap does not support madvise\n");
}

filemap::~filemap() {
  if (bytes_) {
    if (mode_ == WRITE && msync(bytes_, static_cast<size_t>(size_), MS_SYNC) != 0) failed_ = true;
    if (munmap(bytes_, static_cast<size_t>(size_)) != 0) failed_ = true;
    bytes_ = nullptr;
  }
  if (fd_ >= 0) {
    if (mtime_ != 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_), 0}};
      futimens(fd_, times);
    }
    if (close(fd_) != 0) failed_ = true;
  }
  // Whatever the close did, the view is gone: the statistics always pair.
  if (counted_) debug::mapped_file_closed(size_);
}

bool filemap::commit() { return bytes_ && msync(bytes_, static_cast<size_t>(size_), MS_SYNC) == 0; }

int32_t filemap::readfile() {
  debug::error("%s", kNoDualAccess);
  return -1;
}

int32_t filemap::writefile() {
  debug::error("%s", kNoDualAccess);
  return -1;
}

filefilemap::filefilemap(const file& f) : file_(f) { FILE_ASSERT(false, "false", "filemap"); }
