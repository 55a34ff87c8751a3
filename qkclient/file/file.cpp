/*
 * Wraps a POSIX descriptor together with its name, open flags and a recorded highest offset,
 * maxoff, all held in one fileimpl. open and create first close what was open, then fill that
 * state through open_into; reads, writes and the other operations that need a descriptor get it
 * from open_impl, which throws EBADF when there is none. A failed open or create returns false,
 * while failed reads and writes throw unix_exception. Reads and positioned writes hold the impl's
 * lock because they also move the descriptor's position. maxoff is kept current by writes,
 * appends, seeks and truncation and is not read again from the system.
 */
#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "file/fileref.h"
#include "file/filestats_table.h"
#include "file/filesys.h"
#include "platform/sysio.h"
#include "platform/uwrapper.h"
#include "text/format.h"

namespace {

// The low two bits are an access mode, not independent flags, so they are compared as a value; one
// that is neither WRONLY nor RDWR opens read-only. Bits not listed here are dropped.
int posix_flags(int32_t flags) {
  int out = (flags & 3) == file::WRONLY ? O_WRONLY : (flags & 3) == file::RDWR ? O_RDWR : O_RDONLY;
  if (flags & file::APPEND) out |= O_APPEND;
  if (flags & file::CREAT) out |= O_CREAT;
  if (flags & file::TRUNC) out |= O_TRUNC;
  if (flags & file::EXCL) out |= O_EXCL;
  return out;
}

// Shared by the descriptor and path variants of stat, so both narrow the fields alike. blksize and
// blocks are not set and keep what the caller's filestat held.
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

ustring block_range::image() const {
  return format_string_std("[blk=%llu len=%llu]", static_cast<unsigned long long>(blk),
                           static_cast<unsigned long long>(len));
}

ustring filestat::image() const {
  return format_string_std(
      "[dev=%llx ino=%llu mode=%o nlink=%lld uid=%d gid=%d rdev=%lld size=%llu blksize=%llu blocks=%llu atime=%lld "
      "mtime=%lld ctime=%lld]",
      static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino), mode, static_cast<long long>(nlink),
      uid, gid, static_cast<long long>(rdev), static_cast<unsigned long long>(size),
      static_cast<unsigned long long>(blksize), static_cast<unsigned long long>(blocks), static_cast<long long>(atime),
      static_cast<long long>(mtime), static_cast<long long>(ctime));
}

// The statistics entry goes before the descriptor is closed: once closed, the number may be handed
// to another open in the process, and a late removal could hit that file's entry.
fileimpl::~fileimpl() {
  if (descriptor >= 0) {
    filestats::file_closed(descriptor);
    ::close(descriptor);
  }
}

void fileimpl::fstat(filestat& out) {
  if (descriptor < 0) {
    debug::printf("fileimpl::fstat not open %s", name.c_str());
    FILE_ASSERT(false, "false", "file");
    return;
  }
  struct stat st;
  // A failing system call throws, unlike the closed case above, which returns with out unfilled if
  // the assertion lets it continue.
  if (::fstat(descriptor, &st) != 0) throw unix_exception(errno);
  fill_stat(out, st);
}

file::file() : winimpl(new fileimpl) {}

fileimpl* file::impl() const { return winimpl.get(); }

// Gate for operations that need a descriptor. The throw stands after the assertion so that a
// closed file is refused even when the assertion returns.
fileimpl* file::open_impl() const {
  fileimpl* f = impl();
  if (f->descriptor < 0) [[unlikely]] {
    FILE_ASSERT(false, "isopen()", "file");
    throw unix_exception(EBADF);
  }
  return f;
}

namespace {
// One operation's entry in the file statistics, timed only while some open file has a block.
class op_stats {
 public:
  // Whether to count is decided once, here: done must not use start_ if counting began only after
  // construction, since the clock was never read.
  op_stats(int32_t descriptor, filestats::fstats::op which)
      : descriptor_(descriptor), which_(which), on_(filestats::counting()) {
    if (on_) start_ = filestats::clock::now();
  }
  // Called by hand after success rather than from a destructor, so an operation that throws leaves
  // no entry.
  void done(int64_t amount) const {
    if (on_) filestats::add(descriptor_, which_, static_cast<double>(amount), start_);
  }

 private:
  int32_t descriptor_;
  filestats::fstats::op which_;
  bool on_;
  filestats::clock::time_point start_{};
};

// Leaves f untouched when the open fails; callers close f beforehand, so it then stays closed. A
// failing fstat does not fail the open, it only makes maxoff start at 0.
bool open_into(fileimpl* f, const ustring& path, int32_t flags, int32_t mode) {
  int fd = sysio::open(path, posix_flags(flags), mode);
  if (fd < 0) return false;
  struct stat st;
  f->maxoff = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  f->descriptor = fd;
  f->open_flags = flags;
  f->appending = (flags & file::APPEND) != 0;
  f->name = path;
  filestats::file_opened(fd, path);
  return true;
}
}  // namespace

bool file::open(const ustring& path, int32_t flags) {
  close();
  return open_into(impl(), path, flags, 0660);
}

bool file::create(const ustring& path, int32_t flags, int32_t mode) {
  close();
  if (open_into(impl(), path, flags | CREAT, mode)) return true;
  // Saved because the logging may change errno, and put back so that the caller sees the reason
  // for the failed open.
  int err = errno;
  debug::printf("fileimpl::create %s, errno=%d %s", path.c_str(), err, ustrerror_text(err).c_str());
  errno = err;
  return false;
}

bool file::isopen() const { return impl()->descriptor >= 0; }

bool file::isreadonly() const { return (impl()->open_flags & 3) == 0; }

void file::fstat(filestat& out) const { impl()->fstat(out); }

namespace {
// The mask 0xF000 keeps the file type of the mode and drops the permission bits: a regular file
// with mode 0x81B0 (octal 100660) gives 0x8000.
uint32_t type_bits(const file& f) {
  filestat st;
  f.fstat(st);
  return st.mode & 0xF000;
}
}  // namespace

bool file::ischardev() const { return type_bits(*this) == 0x2000; }
bool file::isdir() const { return type_bits(*this) == 0x4000; }
bool file::isreg() const { return type_bits(*this) == 0x8000; }

int64_t file::maxoff() const { return impl()->maxoff; }

int32_t file::nlink() const {
  filestat st;
  fstat(st);
  return st.nlink;
}

int64_t file::mtime() const {
  filestat st;
  fstat(st);
  return st.mtime;
}

uint32_t file::mode() const {
  filestat st;
  fstat(st);
  return st.mode;
}

ustring file::name() const { return impl()->name; }

void file::stat(const ustring& path, filestat& out) {
  struct stat raw;
  if (uwrapper::stat(path, &raw, sizeof raw) != 0) throw unix_exception(errno);
  fill_stat(out, raw);
}

// Reads at offset and returns the count, which may be less than size at the end of the file; that
// is no error. A size of 0 or less asks for 0 bytes. Afterwards the position is offset, not offset
// plus the count, so a following read() starts at the same bytes again.
int32_t file::pread(int32_t size, int64_t offset, void* buffer) {
  fileimpl* f = open_impl();
  op_stats timed(f->descriptor, filestats::fstats::READ);
  // Held over both the transfer and the seek, so that a read() in another thread cannot fetch a
  // position that is about to change.
  std::lock_guard<std::mutex> hold(f->lock);
  ssize_t n = sysio::pread(f->descriptor, buffer, static_cast<size_t>(size > 0 ? size : 0), offset);
  if (n < 0) throw unix_exception(errno);
  timed.done(n);
  // The descriptor's position is the offset afterwards, as after a seek, read and seek back.
  if (::lseek(f->descriptor, offset, SEEK_SET) < 0) throw unix_exception(errno);
  return static_cast<int32_t>(n);
}

namespace {
// The bytes of a block to read into: its own when contiguous and large enough, else a new block.
char* target_of(fileref& into, int32_t size) {
  if (size <= 0) size = 0;
  // A block that is already large enough keeps its size, so after a short read, or in a larger
  // block, only the returned count tells how many bytes are new.
  if (!(into.hasdirectdata() && into.size() >= size && into.data())) into.alloc(size);
  return into.data();
}
}  // namespace

int32_t file::read_at(int32_t size, int64_t offset, fileref& into) {
  // Checked before target_of, so a closed file throws without the caller's block having been
  // reallocated.
  open_impl();
  return pread(size, offset, target_of(into, size));
}

// Sequential read made of a positioned read and an explicit seek. From position 100, a request for
// 50 bytes that yields 30 leaves the position at 130; at the end of the file it returns 0 and the
// position stays.
int32_t file::read(int32_t size, void* buffer) {
  fileimpl* f = open_impl();
  std::lock_guard<std::mutex> hold(f->lock);
  op_stats timed(f->descriptor, filestats::fstats::READ);
  off_t at = ::lseek(f->descriptor, 0, SEEK_CUR);
  if (at < 0) throw unix_exception(errno);
  ssize_t n = sysio::pread(f->descriptor, buffer, static_cast<size_t>(size > 0 ? size : 0), at);
  if (n < 0) throw unix_exception(errno);
  timed.done(n);
  if (::lseek(f->descriptor, at + n, SEEK_SET) < 0) throw unix_exception(errno);
  return static_cast<int32_t>(n);
}

int32_t file::read(int32_t size, fileref& into) {
  open_impl();
  return read(size, target_of(into, size));
}

// Common path of the positioned writes. It either writes all length bytes or throws, and leaves
// the position at offset, as pread does. The caller has already checked that the file is open and
// the length positive.
int32_t file::write_at(fileimpl* f, const void* buffer, int32_t length, int64_t offset) {
  op_stats timed(f->descriptor, filestats::fstats::WRITE);
  ssize_t n;
  {
    std::lock_guard<std::mutex> hold(f->lock);
    n = sysio::pwrite(f->descriptor, buffer, static_cast<size_t>(length), offset);
    if (n >= 0 && ::lseek(f->descriptor, offset, SEEK_SET) < 0) throw unix_exception(errno);
  }
  if (n < 0) {
    // Copied before the diagnostics, whose own calls may overwrite errno; the exception must carry
    // the write's error.
    int err = errno;
    debug::printf("fileimpl::write error openflags=0x%x", f->open_flags);
    filestat st;
    // The inode details are only for the log: a failure to get them must not replace the write
    // error thrown below.
    try {
      f->fstat(st);
    } catch (const unix_exception&) {
    }
    debug::printf("fileimpl::write error inode info %s", st.image().c_str());
    throw unix_exception(err);
  }
  // A short write counts as an I/O error. The bytes that did go out stay in the file, but maxoff
  // is not raised for them.
  if (n != length) {
    int err = errno;
    debug::printf("fileimpl::write throw unix_exception EIO len=%u res=%u offset=%llu errno=%d (%s)",
                  static_cast<unsigned>(length), static_cast<unsigned>(n), static_cast<unsigned long long>(offset), err,
                  ustrerror_text(err).c_str());
    throw unix_exception(EIO);
  }
  // Only a write past the recorded end moves it: with maxoff 1000, 100 bytes at 200 leave 1000,
  // while 100 bytes at 950 give 1050.
  f->maxoff = std::max<int64_t>(f->maxoff, offset + length);
  timed.done(length);
  return length;
}

int32_t file::pwrite(const void* buffer, int32_t length, int64_t offset) {
  fileimpl* f = open_impl();
  if (length <= 0) return 0;
  return write_at(f, buffer, length, offset);
}

int32_t file::pwrite(const fileref& src, int64_t offset) {
  fileimpl* f = open_impl();
  if (src.isnull()) return 0;
  if (src.hasdirectdata()) return write_at(f, src.constdata(), src.size(), offset);
  // Other kinds are copied out in pieces of 16384 bytes.
  constexpr int32_t kPiece = 16384;
  char piece[kPiece];
  int32_t total = src.size(), done = 0;
  // 40000 bytes go out as 16384, 16384 and 7232. Each piece takes the lock by itself, so other
  // operations can come in between, and a failure in a later piece leaves the earlier ones
  // written.
  while (done < total) {
    int32_t n = std::min(kPiece, total - done);
    src.getdata(done, n, piece);
    done += write_at(f, piece, n, offset + done);
  }
  return done;
}

int32_t file::append(const void* buffer, int32_t length) {
  fileimpl* f = open_impl();
  if (length <= 0) return 0;
  op_stats timed(f->descriptor, filestats::fstats::APPEND);
  ssize_t n;
  if (f->appending) {
    // The append mode places every write at the end, whatever the offset.
    n = sysio::pwrite(f->descriptor, buffer, static_cast<size_t>(length), 0);
  } else {
    // Finding the end and writing there must be one step for the users of this impl; otherwise two
    // appends could both see the same end and overwrite each other.
    std::lock_guard<std::mutex> hold(f->lock);
    off_t end = ::lseek(f->descriptor, 0, SEEK_END);
    if (end < 0) throw unix_exception(errno);
    n = sysio::pwrite(f->descriptor, buffer, static_cast<size_t>(length), end);
    if (n > 0) ::lseek(f->descriptor, end + n, SEEK_SET);
  }
  // Taken before any logging, for the same reason as in write_at; it also serves the log line of a
  // short write.
  int err = errno;
  if (n < 0) {
    debug::printf("fileimpl::append throw unix_exception errno=%d (%s)", err, ustrerror_text(err).c_str());
    throw unix_exception(err);
  }
  if (n != length) {
    debug::printf("fileimpl::append throw unix_exception EIO len=%u res=%u errno=%d (%s)",
                  static_cast<unsigned>(length), static_cast<unsigned>(n), err, ustrerror_text(err).c_str());
    throw unix_exception(EIO);
  }
  f->maxoff += length;
  timed.done(n);
  return static_cast<int32_t>(n);
}

int32_t file::append(const fileref& src) {
  open_impl();
  if (src.isnull() || src.hasdirectdata()) return append(src.constdata(), src.size());
  // Gathered into one block so that the data goes out in a single write; in pieces, another append
  // could land in the middle.
  fileref flat;
  flat.copy_of(src);
  FILE_REFUSE(flat.hasdirectdata(), "tdata.contiguous()", "file");
  return append(flat.constdata(), flat.size());
}

// Moving beyond the recorded end raises maxoff although nothing is written. The result holds just
// the low 32 bits of the position.
int32_t file::lseek(int64_t offset, int whence) {
  fileimpl* f = open_impl();
  off_t at = ::lseek(f->descriptor, offset, whence);
  if (at < 0) throw unix_exception(errno);
  f->maxoff = std::max<int64_t>(f->maxoff, at);
  return static_cast<int32_t>(static_cast<uint32_t>(at));
}

void file::ftruncate(int64_t length) {
  fileimpl* f = open_impl();
  // Lengths are limited to what a signed 32-bit integer holds: 2147483647 passes, one more throws
  // EFBIG, and so does a negative length.
  if (length > 2147483647LL || length < 0) {
    FILE_ASSERT(false, "len <= 2147483647L", "file");
    throw unix_exception(EFBIG);
  }
  if (sysio::ftruncate(f->descriptor, length) != 0) throw unix_exception(errno);
  f->maxoff = length;
}

// Empties the file, then touches one byte in every 4096 and the very last one, so that each such
// stretch is written to. For a length of 10000 the offsets are 4095, 8191 and 9999.
void file::preallocate(int64_t length) {
  fileimpl* f = open_impl();
  ftruncate(0);
  if (length <= 0) return;
  // The zero pass must come second: it overwrites the 255 bytes, so the finished file reads as
  // zeros throughout.
  for (uint8_t value : {uint8_t{255}, uint8_t{0}}) {
    for (int64_t at = 4095; at < length - 1; at += 4096) write_at(f, &value, 1, at);
    write_at(f, &value, 1, length - 1);
  }
}

void file::rename(const ustring& newpath) {
  fileimpl* f = impl();
  filesys::mv(f->name, newpath);
  // Changed only after the move, so an exception from mv leaves the old name in place. An open
  // descriptor is unaffected, as it refers to the file and not to its path.
  f->name = newpath;
}

// May be called repeatedly; a closed file just has its fields reset again. name, open_flags and
// maxoff survive, which lets describe and rename work on a file that is closed.
void file::close() {
  fileimpl* f = impl();
  if (f->descriptor >= 0) {
    filestats::file_closed(f->descriptor);
    ::close(f->descriptor);
  }
  f->descriptor = -1;
  f->appending = false;
}

int32_t file::commit() {
  fileimpl* f = open_impl();
  if (sysio::fsync(f->descriptor) != 0) throw unix_exception(errno);
  return 0;
}

void file::advise() {
  open_impl();
  // A numbered message of no catalogue entry: number 0.
  debug::print_text(debug::LINE_SERVLOG | debug::LINE_STAMPED, "<0000> fileimpl::advise not supported");
  throw unix_exception(ENOTSUP);
}

// Tells merely whether the file is open; the file system is not asked.
bool file::sparse() {
  fileimpl* f = impl();
  if (f->descriptor < 0) {
    debug::printf("fileimpl::sparse() %s not open", f->name.c_str());
    return false;
  }
  return true;
}

void file::sparsestats() {
  fileimpl* f = impl();
  if (f->descriptor < 0) {
    debug::printf("fileimpl::sparsestats() %s not open", f->name.c_str());
    return;
  }
  // The allocated ranges are the data regions between the holes.
  int64_t total = 0;
  off_t at = 0;
  // Each round jumps to the next data, then to the hole that ends it. With data at 0 to 4096 and
  // 8192 to 12288 and maxoff 12288, the total is 8192. SEEK_DATA fails when only a hole remains,
  // which ends the walk.
  while (at < f->maxoff) {
    off_t data = ::lseek(f->descriptor, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(f->descriptor, data, SEEK_HOLE);
    if (hole < 0) hole = f->maxoff;
    // Cut off at maxoff, so data beyond the recorded end is not counted.
    total += std::min<int64_t>(hole, f->maxoff) - data;
    at = hole;
  }
  output::msg(output::MSG_INFO, "Sparse I/O statistics: %s total allocations: %lld, file size: %lld\n", f->name.c_str(),
              static_cast<long long>(total), static_cast<long long>(f->maxoff));
}

// Meant to give a text in any state: a closed file shows fd=0 and is looked up by its remembered
// name, and a failing stat puts the exception's text into the result instead of throwing.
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
