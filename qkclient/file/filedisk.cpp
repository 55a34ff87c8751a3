/*
 * Carries out the block operations as positioned reads and writes on one descriptor. The
 * constructors obtain the descriptor and the logical size, mostly through doopen, and record a
 * failure in failed_ instead of throwing. Later reads and writes go mainly through read_range and
 * write_range, which throw on errors and move position_, the offset readfilenext continues from.
 * Only the appending methods change size64_ after construction, and they do so once their writes
 * have succeeded. For a whole-file writer, commit and the destructor both set the file's length
 * from size64_, or to 0 once write_failed_ is set.
 */
#include "file/filedisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/hashcode.h"
#include "base/output.h"
#include "base/threaddata.h"
#include "base/xflag.h"
#include "file/filecheck.h"
#include "file/fileref.h"
#include "file/sysfile.h"
#include "platform/sysio.h"
#include "text/format.h"

namespace {
// Largest single transfer when hashing, zeroing or copying; hashdata and append keep a buffer of
// this size on the stack.
constexpr int32_t kDiskPiece = 16384;
// The short or failed write's error number, as callers of the block classify it.
constexpr int kWriteFailed = 12;
// FILE_ASSERT returns after its report, so dataat needs an address to give a caller that goes on;
// it is this one byte, shared by all blocks.
char disk_dummy_byte;
}  // namespace

// Size -1 makes doopen take the size from the file itself, and flags 0 ask for neither writing nor
// creation.
filedisk::filedisk(const ustring& path) : path_(path) { doopen(-1, 0); }

filedisk::filedisk(const ustring& path, int64_t size, bool whole_file)
    : path_(path), whole_file_(whole_file), mode_(1) {
  doopen(size, whole_file ? sysfile::WRITE | sysfile::CREATE | sysfile::EMPTY : sysfile::WRITE | sysfile::CREATE);
  debug::printf("filedisk::filedisk set size=%lld", static_cast<long long>(size64_));
}

filedisk::filedisk(const ustring& path, item_record& item, int32_t mode, bool keep)
    : path_(path), mode_(mode), mtime_(item.mtime()) {
  int32_t flags = 0;
  if (mode == 1) {
    flags = keep ? sysfile::WRITE | sysfile::CREATE : sysfile::WRITE | sysfile::CREATE | sysfile::EMPTY;
    if (item.encrypted()) flags |= sysfile::ENCRYPTED;
  }
  // The file the item's creation made is written through its own descriptor; any other is opened.
  const int32_t made = mode == 1 ? item.take_restored_handle() : -1;
  if (made >= 0) {
    // This path bypasses doopen, so failed_ and the size must be set here. O_TRUNC is passed just
    // when the flags hold EMPTY; a kept file passes 0.
    handle_ = sysio::make_unshared(made, (flags & sysfile::EMPTY) ? O_TRUNC : 0);
    failed_ = handle_ < 0;
    size64_ = item.size();
  } else {
    doopen(item.size(), flags);
  }
  if (failed_) return;
  const bool defer_length = xflag_bit(27, 0x1000);
  // Setting the length needs write access: a read open keeps the file as it is.
  if (mode == 1 && (keep || !defer_length)) {
    if (sysio::ftruncate(handle_, size64_) != 0) {
      // Saved first, because the logging calls may change errno.
      int err = errno;
      debug::printf("filedisk::filedisk cannot make %s %lld bytes long: %s", path_.c_str(),
                    static_cast<long long>(size64_), ustrerror_text(err).c_str());
      failed_ = true;
    }
    // The sequential position stays at the end when the flag asks for it, as after a seek there.
    if (defer_length) position_ = size64_;
  }
  if (!item_record::no_security.load() && !item.set_file_attributes(handle_)) failed_ = true;
}

filedisk::~filedisk() {
  if (handle_ >= 0) {
    if (whole_file_) {
      // A whole-file writer whose write failed must not leave a file that looks complete.
      if (sysio::ftruncate(handle_, write_failed_ ? 0 : size64_) != 0)
        debug::printf("filedisk %s: cannot set the file's length errno=%d", path_.c_str(), errno);
    }
    // The time is set after ftruncate, which would otherwise replace it with the current time, and
    // before doclose, while the descriptor is still open. UTIME_OMIT leaves the access time as it
    // was.
    if (mtime_ != 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_), 0}};
      futimens(handle_, times);
    }
  }
  doclose();
}

void filedisk::doopen(int64_t size, int32_t flags) {
  FILE_ASSERT(handle_ == -1, "fdesc == -1", "filedisk");
  handle_ = sysfile::open(path_, flags);
  if (handle_ < 0) {
    debug::printf("filedisk::doopen, fdesc == -1 after open attempt");
    failed_ = true;
  }
  // A measured size falls back to 0 when the open or fstat fails, but a size given by the caller
  // is kept even then. A failed block can therefore still report a non-zero size.
  if (size == -1) {
    struct stat st;
    size64_ = handle_ >= 0 && fstat(handle_, &st) == 0 ? st.st_size : 0;
  } else {
    size64_ = size;
  }
}

void filedisk::doclose() {
  if (handle_ < 0) return;
  if (sysfile::close(handle_) != 0) {
    debug::error("filedisk::doclose, sysfile::close returned error %d", -1);
    failed_ = true;
  }
  // Reset even when the close failed, so a second call cannot close a descriptor number that has
  // since been given to another file.
  handle_ = -1;
}

ustring filedisk::describe() const { return format_string_std("filedisk(%.0f bytes)", static_cast<double>(size64_)); }

int32_t filedisk::size() const { return fileoffset(size64_).to_int32(); }

fileoffset filedisk::size64() const { return size64_; }

const char* filedisk::constdata() const {
  FILE_ASSERT(false, "false", "filedisk");
  return nullptr;
}

char* filedisk::data() {
  FILE_ASSERT(false, "false", "filedisk");
  return nullptr;
}

char* filedisk::dataat(int32_t) {
  FILE_ASSERT(false, "false", "filedisk");
  return &disk_dummy_byte;
}

void filedisk::read_range(int64_t offset, int32_t n, void* dst) {
  if (n <= 0) return;
  int32_t got = sysfile::read(handle_, dst, n, offset);
  if (got < 0) {
    int err = errno;
    // A block that never opened reports EBADF, whatever errno an earlier call left behind.
    if (handle_ < 0) err = EBADF;
    debug::printf("filedisk::getdata, sysfile::read returned %d, error %d %s", got, err, ustrerror_text(err).c_str());
    throw unix_exception(err);
  }
  // Past the end of the file the block reads as zeros.
  if (got < n) memset(static_cast<char*>(dst) + got, 0, static_cast<size_t>(n - got));
  // Counts only the bytes the file had: 6 bytes asked at offset 7 of a 10-byte file give 3 bytes
  // and 3 zeros, and the position becomes 10, not 13.
  position_ = offset + got;
}

void filedisk::write_range(int64_t offset, int32_t n, const void* src, const char* what) {
  if (n <= 0) return;
  int32_t wrote = sysfile::write(handle_, src, n, offset);
  if (wrote != n) {
    // Nothing clears this flag again, so after one short or failed write each later commit returns
    // false, even if other writes succeed.
    write_failed_ = true;
    debug::printf("filedisk::%s failed requested %d, but wrote %d", what, n, wrote);
    throw unix_exception(kWriteFailed);
  }
  position_ = offset + n;
}

void filedisk::hashdata(lowhashimpl* hash) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  activity_scope mark('r');
  char piece[kDiskPiece];
  int64_t offset = 0;
  // Runs until a read returns 0 bytes, which is the end of the file on disk; size64_ is not
  // consulted and position_ does not move.
  for (;;) {
    int32_t got = sysfile::read(handle_, piece, kDiskPiece, offset);
    if (got < 0) {
      int err = handle_ < 0 ? EBADF : errno;
      ustring at = fileoffset(offset).image();
      if (output::exists())
        output::msg(output::MSG_ERROR, "Cannot read file %s offset %s", path_.c_str(), at.c_str());
      else
        debug::error("error reading file in filedisk binhash %s: %s", path_.c_str(), at.c_str());
      // A hash of part of the file must not pass for the file's hash.
      throw unix_exception(err);
    }
    if (got == 0) break;
    hash->add(piece, got);
    offset += got;
  }
}

void filedisk::getall(void* dst) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  activity_scope mark('r');
  read_range(0, size(), dst);
}

void filedisk::setall(const void* src) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  write_range(0, size(), src, "setdata");
}

void filedisk::zeroall() { zerodata(0, size()); }

void filedisk::getdata(int32_t offset, int32_t n, void* dst) { getdata64(fileoffset(offset), n, dst); }

void filedisk::setdata(int32_t offset, int32_t n, const void* src) { setdata64(fileoffset(offset), n, src); }

void filedisk::zerodata(int32_t offset, int32_t n) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  static const char zeros[kDiskPiece] = {};
  for (int32_t done = 0; done < n;) {
    int32_t piece = std::min(kDiskPiece, n - done);
    // The offset is widened before the addition, so the sum cannot overflow 32 bits. For n 40000
    // the pieces are 16384, 16384 and 7232 bytes; an n of 0 or less writes nothing.
    write_range(static_cast<int64_t>(offset) + done, piece, zeros, "zerodata");
    done += piece;
  }
}

void filedisk::getdata64(fileoffset offset, int32_t n, void* dst) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  activity_scope mark('r');
  read_range(offset, n, dst);
}

void filedisk::setdata64(fileoffset offset, int32_t n, const void* src) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  write_range(offset, n, src, "setslice64");
}

void filedisk::append(const fileref& src) {
  if (src.isnull()) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Fixed before the loop, and size64_ grows only after it, so the copy ends even when src is this
  // block itself. Its getdata64 then takes lock_ again on the same thread, which the recursive
  // mutex allows.
  int64_t total = src.size64();
  if (src.hasdirectdata()) {
    write_range(size64_, src.size(), src.constdata(), "setslice64");
  } else {
    char piece[kDiskPiece];
    for (int64_t k = 0; k < total;) {
      auto n = static_cast<int32_t>(std::min<int64_t>(kDiskPiece, total - k));
      src.getdata64(k, n, piece);
      write_range(size64_ + k, n, piece, "setslice64");
      k += n;
    }
  }
  size64_ += total;
}

void filedisk::appendbuf(const void* p, int32_t n) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  write_range(size64_, n, p, "setslice64");
  size64_ += n > 0 ? n : 0;
}

int32_t filedisk::readfilenext(int32_t n, void* dst) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  activity_scope mark('R');
  if (n <= 0) return 0;
  int32_t got = sysfile::read(handle_, dst, n, position_);
  // A read error here looks like the end of the file: it returns 0, fills dst with zeros and
  // leaves the position alone.
  if (got < 0) got = 0;
  if (got < n) memset(static_cast<char*>(dst) + got, 0, static_cast<size_t>(n - got));
  position_ += got;
  return got;
}

bool filedisk::failed(int32_t) { return failed_; }

bool filedisk::commit() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (handle_ < 0) return false;
  // The length is set before fsync so that the flush covers it. After a failed write the file is
  // cut to 0 and commit still returns false.
  if (whole_file_ && sysio::ftruncate(handle_, write_failed_ ? 0 : size64_) != 0) return false;
  return !write_failed_ && sysio::fsync(handle_) == 0;
}

fileoffset filedisk::seek64(fileoffset offset) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // On failure position_ keeps its old value, so sequential reads go on from where they were.
  if (handle_ < 0 || !sysfile::seek(handle_, offset)) return nulloffset();
  position_ = offset;
  return offset;
}
