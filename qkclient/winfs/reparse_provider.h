// ReparseProvider: the machine's file calls that reparse points are read through, in the shape of
// the platform's: the attribute query, opening a reparse point itself, the "get reparse point"
// control that answers its data as a reparse data buffer (reparse_buffer.h), the directory search
// whose entries carry their reparse tag, and the calls a restore recreates links with. The portable code (reparse_points.h) parses the
// buffer and classifies it, whatever provider made it: this machine's (reparse_provider_linux.cpp)
// makes symbolic links and mount roots into the buffers the platform would give for them; the fake
// of winfs_fakes.h answers any tag and any error.
//
// Thread safety: providers may be called from any thread; a handle or a search belongs to the thread
// that opened it. Installing follows volume_provider.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "path/upath.h"
#include "text/ustring.h"

// One entry of a directory search (the platform's find data).
struct find_data {
  ustring name;
  uint32_t attributes = 0;
  // The reparse tag of an entry with the reparse-point attribute, else 0.
  uint32_t reserved0 = 0;
};

// A running directory search (FindNextFileW, FindClose).
class reparse_find {
 public:
  virtual ~reparse_find() = default;
  // The next entry; ERROR_NO_MORE_FILES after the last.
  virtual uint32_t next(find_data& entry) = 0;
  // Ends the search: 0, or the error of a failed close.
  virtual uint32_t close() = 0;
};

// An open reparse point; kNoHandle for none.
using reparse_handle = int64_t;
constexpr reparse_handle kNoHandle = -1;

class ReparseProvider {
 public:
  virtual ~ReparseProvider() = default;

  // GetFileAttributesW: the attribute word of the path's own entry (a link's, not its target's):
  // 0x10 directory, 0x400 reparse point, 0x4 system, 0x80 for none; INVALID_FILE_ATTRIBUTES with
  // the error set when it cannot be read.
  virtual uint32_t GetFileAttributes(const upath& path, uint32_t& error) = 0;
  // GetFileAttributesExW: the size of the path's own entry.
  virtual uint32_t GetFileSize(const upath& path, uint64_t& size) = 0;
  // CreateFileW with the backup and open-reparse-point flags: the reparse point itself, not its
  // target. share_delete: the delete share mode is asked for too.
  virtual uint32_t OpenReparsePoint(const upath& path, bool share_delete, reparse_handle& handle) = 0;
  virtual void CloseHandle(reparse_handle handle) = 0;
  // FSCTL_GET_REPARSE_POINT: the reparse data buffer into at most `capacity` bytes and the count
  // returned; ERROR_NOT_A_REPARSE_POINT for an entry that is none.
  virtual uint32_t GetReparsePoint(reparse_handle handle, uint8_t* buffer, uint32_t capacity, uint32_t& returned) = 0;
  // FindFirstFileW: the search for a path whose last element is "*" lists its folder, "." and ".."
  // first; for any other path it finds that one entry. Null, with the error, when nothing is found.
  virtual std::unique_ptr<reparse_find> FindFirstFile(const upath& pattern, find_data& first, uint32_t& error) = 0;

  // The calls that recreate reparse points at restore; each answers 0 or the error.
  // CreateDirectoryW: ERROR_ALREADY_EXISTS when something stands at the path.
  virtual uint32_t CreateDirectory(const upath& path) = 0;
  // RemoveDirectoryW (an empty folder, or a directory link itself) and DeleteFileW (a file, or a
  // file link itself); neither follows a link.
  virtual uint32_t RemoveDirectory(const upath& path) = 0;
  virtual uint32_t DeleteFile(const upath& path) = 0;
  // SetFileAttributesW on the path's own entry.
  virtual uint32_t SetFileAttributes(const upath& path, uint32_t attributes) = 0;
  // CreateSymbolicLinkW: the link names the target as given (a relative target stays relative).
  virtual uint32_t CreateSymbolicLink(const upath& link, const upath& target, bool directory) = 0;
  // FSCTL_SET_REPARSE_POINT on the folder at the link path with a reparse data buffer
  // (reparse_buffer.h), as the open-reparse-point handle of that folder would take it.
  virtual uint32_t SetReparsePoint(const upath& link, const std::vector<uint8_t>& request) = 0;
};

enum : uint32_t { INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF };

ReparseProvider& reparse_provider();
void install_reparse_provider(ReparseProvider* provider);
ReparseProvider& linux_reparse_provider();
