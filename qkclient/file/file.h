// file: a handle on an operating-system file descriptor with the behaviour of the POSIX calls;
// copies share one fileimpl, which closes the descriptor when the last copy goes. Run-time failures
// throw unix_exception with errno (short writes EIO), and a call on a file that is not open is
// reported and throws EBADF. The calls go through the sysio table, so tests can inject faults.
//
// Thread safety: a fileimpl may be shared by several file objects and threads; positioned reads and
// writes, and appends without the append mode, hold its lock across the transfer and the
// repositioning; lseek, ftruncate, commit and the stat operations take no lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "text/ustring.h"

class fileref;

// A range of blocks of a file: the first block and the count. Text form "[blk=%s len=%s]".
struct block_range {
  uint64_t blk = 0;
  uint64_t len = 0;
  ustring image() const;
};

// The stat record of a descriptor or a path.
struct filestat {
  uint32_t dev = 0;
  uint16_t ino = 0;
  uint32_t mode = 0;  // type bits 0xF000: 0x8000 regular file, 0x4000 directory, 0x2000 character device
  int32_t nlink = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  uint32_t rdev = 0;
  int64_t size = 0;
  int32_t blksize = 0;
  int32_t blocks = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;

  // "[dev=%I64x ino=%I64u mode=%o nlink=%I64d ...]"
  ustring image() const;
};

class fileimpl : public countptr {
 public:
  QK_ALLOC_TAG("fileimpl")
  ~fileimpl() override;

  // Fills the record from the open descriptor; not open: reported, the record untouched.
  void fstat(filestat& out);

  int32_t descriptor = -1;  // -1: not open
  int32_t open_flags = 0;   // the C run-time open flags the file was opened with
  ustring name;
  int64_t maxoff = 0;  // the largest offset known: the size at opening
  bool appending = false;
  std::mutex lock;
};

class file {
 public:
  // The C run-time open flags.
  enum : int32_t { RDONLY = 0, WRONLY = 1, RDWR = 2, APPEND = 0x8, CREAT = 0x100, TRUNC = 0x200, EXCL = 0x400 };

  file();
  file(const file& other) = default;
  file& operator=(const file& other) = default;
  virtual ~file() = default;

  // Closes an open descriptor first; opens with permission mode 0660. False when the open fails
  // (errno left set).
  virtual bool open(const ustring& path, int32_t flags);
  // open with CREAT added and the given mode; a failure is traced and answered false.
  virtual bool create(const ustring& path, int32_t flags, int32_t mode);
  virtual bool isopen() const;
  virtual bool isreadonly() const;
  virtual bool ischardev() const;
  virtual bool isdir() const;
  virtual bool isreg() const;
  virtual int64_t maxoff() const;
  virtual int32_t nlink() const;
  virtual int64_t mtime() const;
  virtual uint32_t mode() const;
  virtual ustring name() const;
  virtual void fstat(filestat& out) const;

  // Reads up to size bytes at the offset; the descriptor is left at the offset. Answers the count.
  virtual int32_t pread(int32_t size, int64_t offset, void* buffer);
  // The same into a block: its own bytes when it is contiguous and large enough, else a new
  // memory block of size bytes that replaces what the handle held.
  virtual int32_t read_at(int32_t size, int64_t offset, fileref& into);
  // Reads at the current position, which moves past the bytes read.
  virtual int32_t read(int32_t size, void* buffer);
  virtual int32_t read(int32_t size, fileref& into);
  // Writes all length bytes at the offset (the descriptor is left at the offset): a failed call
  // throws its errno, a short one EIO. Answers length.
  virtual int32_t pwrite(const void* buffer, int32_t length, int64_t offset);
  virtual int32_t pwrite(const fileref& src, int64_t offset);
  // Writes at the end of the file (one write of the append mode when the file was opened with it).
  virtual int32_t append(const void* buffer, int32_t length);
  virtual int32_t append(const fileref& src);
  // Moves the position; answers its low 32 bits (maxoff keeps the full value).
  virtual int32_t lseek(int64_t offset, int whence);
  // Sets the size; a length above 2147483647 is reported and refused (EFBIG), the file unchanged.
  virtual void ftruncate(int64_t length);
  // A file of length bytes read as zeros, every 4096-byte block written (first 255, then 0).
  virtual void preallocate(int64_t length);
  // Moves the file (filesys::mv) and takes the new path as its name.
  virtual void rename(const ustring& newpath);
  virtual void close();
  // Flushes the file's data to the disk; a failure throws.
  virtual int32_t commit();
  virtual void advise();
  // Files of this system are sparse already: true for an open file.
  virtual bool sparse();
  // Posts the allocated bytes of the file against its size as an information message.
  virtual void sparsestats();
  virtual ustring describe() const;

  // The stat record of a path; failure throws unix_exception.
  static void stat(const ustring& path, filestat& out);

 private:
  fileimpl* impl() const;
  // The implementation of an open file; a closed one is reported and throws EBADF.
  fileimpl* open_impl() const;
  int32_t write_at(fileimpl* f, const void* buffer, int32_t length, int64_t offset);

  refcounter<fileimpl> winimpl;
};
