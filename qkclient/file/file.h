// file: a handle on an operating-system file descriptor with the behaviour of the POSIX calls;
// copies share one fileimpl, which closes the descriptor when the last copy goes. This is the part
// the block kinds use (open, the positioned read, the known length, the description); run-time
// failures throw unix_exception with errno, and a call on a file that is not open is reported and
// throws EBADF.
//
// Thread safety: a fileimpl may be shared by several file objects and threads; positioned reads
// hold its lock across the transfer and the repositioning.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "text/ustring.h"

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

  // Closes an open descriptor first; false when the open fails (errno left set).
  virtual bool open(const ustring& path, int32_t flags);
  virtual bool isopen() const;
  virtual int64_t maxoff() const;
  virtual ustring name() const;
  // Reads up to size bytes at the offset; the descriptor is left at the offset. Answers the count.
  virtual int32_t pread(int32_t size, int64_t offset, void* buffer);
  virtual void close();
  virtual ustring describe() const;

 private:
  fileimpl* impl() const;

  refcounter<fileimpl> winimpl;
};
