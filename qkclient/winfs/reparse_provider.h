// ReparseProvider: the machine's file calls that reparse points are read through, in the shape of
// the platform's: the attribute query, opening a reparse point itself, the "get reparse point"
// control that answers its data as a reparse data buffer (reparse_buffer.h), the directory search
// whose entries carry their reparse tag, and the calls a restore recreates links with. The portable code
// (reparse_points.h) parses the buffer and classifies it, whatever provider made it: this machine's
// (reparse_provider_linux.cpp) makes symbolic links and mount roots into the buffers the platform would give for them;
// the fake of winfs_fakes.h answers any tag and any error.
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

  // A volume's reparse index as the native file interface reads it; each call answers an NT status
  // (0 for success). OpenVolume opens the volume by its NT name ("\??\Volume{...}" or
  // "\DosDevices\C:"); OpenReparseIndex its index "$Extend\$Reparse:$R:$INDEX_ALLOCATION" relative
  // to the volume; QueryReparseIndex gives the next entry as a 16-byte FILE_REPARSE_POINT_INFORMATION
  // record (u64 file reference, u32 tag, 4 bytes of padding), STATUS_NO_MORE_FILES after the last
  // and STATUS_NO_SUCH_FILE for an empty index; OpenFileById opens an entry by its reference,
  // as a reparse point (GetReparsePoint reads through the handle); QueryFileName writes its
  // FILE_NAME_INFORMATION (u32 length in bytes, the UTF-16 name from the volume root, "\" first)
  // into at most `capacity` bytes, STATUS_BUFFER_OVERFLOW when it does not fit.
  virtual uint32_t OpenVolume(const ustring& nt_name, reparse_handle& volume) = 0;
  virtual uint32_t OpenReparseIndex(reparse_handle volume, reparse_handle& index) = 0;
  virtual uint32_t QueryReparseIndex(reparse_handle index, uint8_t (&record)[16]) = 0;
  virtual uint32_t OpenFileById(reparse_handle volume, uint64_t file_reference, reparse_handle& file) = 0;
  virtual uint32_t QueryFileName(reparse_handle file, uint8_t* buffer, uint32_t capacity) = 0;
};

// The NT statuses of the index calls.
enum : uint32_t {
  STATUS_NO_MORE_FILES = 0x80000006,
  STATUS_BUFFER_OVERFLOW = 0x80000005,
  STATUS_NO_SUCH_FILE = 0xC000000F,
  STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
  STATUS_INVALID_HANDLE = 0xC0000008,
  STATUS_NOT_SUPPORTED = 0xC00000BB,
};

enum : uint32_t { INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF };

ReparseProvider& reparse_provider();
void install_reparse_provider(ReparseProvider* provider);
ReparseProvider& linux_reparse_provider();
