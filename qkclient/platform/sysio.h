// The file calls of the file layer, behind one table of function pointers, so tests can force
// short reads and writes, a full disk or an I/O error without preloading anything. Paths are UTF-8
// and go through native_path; descriptors are opened close-on-exec. Every call answers as the
// system call does (-1 and errno on failure). The table is read atomically; tests install theirs
// before the calls they drive and put the system's back afterwards.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

#include "text/ustring.h"

namespace sysio {

struct table {
  int (*open)(const ustring& path, int flags, int mode);
  ssize_t (*pread)(int fd, void* buffer, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t n, off_t offset);
  // Moves a file; never replaces an existing target (EEXIST).
  int (*rename)(const ustring& from, const ustring& to);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*statfs)(const ustring& path, struct statfs* out);
  // Reserves the disk blocks of a range (posix_fallocate), so writes into it cannot find the disk full.
  int (*fallocate)(int fd, off_t offset, off_t length);
};

// The table in force.
const table& calls();
// The system's own calls.
const table& system_calls();
// Installs a table (the caller keeps it alive); null puts the system's calls back.
void install(const table* t);

// The calls of the table in force.
inline int open(const ustring& path, int flags, int mode) { return calls().open(path, flags, mode); }
inline ssize_t pread(int fd, void* b, size_t n, off_t off) { return calls().pread(fd, b, n, off); }
inline ssize_t pwrite(int fd, const void* b, size_t n, off_t off) { return calls().pwrite(fd, b, n, off); }
inline int rename(const ustring& from, const ustring& to) { return calls().rename(from, to); }
inline int fsync(int fd) { return calls().fsync(fd); }
inline int ftruncate(int fd, off_t length) { return calls().ftruncate(fd, length); }
inline int statfs(const ustring& path, struct statfs* out) { return calls().statfs(path, out); }
inline int fallocate(int fd, off_t offset, off_t length) { return calls().fallocate(fd, offset, length); }

// Opens a file that no other opener may share while it is open (the sharing of a write open): an
// exclusive lock of the open file is taken before anything else happens to the file, so a second
// such open, in this process or another, fails with EBUSY and never empties the holder's file
// (O_TRUNC is applied only once the lock is held). The lock is advisory: it binds the openers of
// this system, which all open through here, and goes with the descriptor.
int open_unshared(const ustring& path, int flags, int mode);
// The same for a file open already (a descriptor made elsewhere, such as a restore's new file): the
// lock, then O_TRUNC of flags. The descriptor, or -1 with errno (it is closed then).
int make_unshared(int fd, int flags);

// Writes all n bytes to a descriptor (a pipe, a socket or a file at its offset), going on after
// short writes and interrupted calls; false with errno set when a write fails or writes nothing.
bool write_all(int fd, const void* buffer, size_t n);

// Renames native paths without replacing an existing target: renameat2 with RENAME_NOREPLACE, or a
// hard link and an unlink where the file system lacks the flag. 0 or an errno value.
int rename_noreplace_native(const char* from, const char* to);

}  // namespace sysio
