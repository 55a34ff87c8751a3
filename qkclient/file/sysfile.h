// sysfile: the thin layer of file-handle functions under the disk file: open a file by name with
// a set of open flags, close, positioned read and write, positioning. Handles are descriptors;
// reads and writes go through the sysio table (fault injection in tests). No state; any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

namespace sysfile {

// Open flags. None of the bits 0x1FFFFFFF: read an existing file.
enum : int32_t {
  WRITE = 0x2,                // read and write access
  CREATE = 0x100,             // with WRITE: create the file when it does not exist
  EMPTY = 0x200,              // with WRITE: empty an existing file
  ENCRYPTED = 0x20000000,     // with WRITE: the encrypted attribute (nothing on this platform)
  UNTRANSLATED = 0x40000000,  // a read open that does not follow the volume mappings
};

// A descriptor (close-on-exec), or -1 after the trace "sysfile::open(): CreateFile() on '%s'
// returned %s". New files are made 0640. A write open shares the file with no other opener (a second
// one fails with EBUSY, the sharing violation); a read open shares it with everyone. A read open
// without UNTRANSLATED follows the volume mappings (native_path::translate_volume: a mapped
// volume's file is read from the volume it is mapped to); a write open never does.
int32_t open(const ustring& path, int32_t flags);
// 0, or -1.
int32_t close(int32_t handle);
// Reads up to n bytes at the offset, stopping early only at the end of the file: the count, or -1
// (errno set).
int32_t read(int32_t handle, void* dst, int32_t n, int64_t offset);
bool seek(int32_t handle, int64_t offset);
// Writes n bytes at the offset in calls of at most 1 MiB: n, or -1 after the trace
// "WriteFile error %d [%s]" (a call that writes nothing fails too, errno EIO).
int32_t write(int32_t handle, const void* src, int32_t n, int64_t offset);

}  // namespace sysfile
