// reparse_buffer: the byte layout of a reparse point's data as the platform's "get reparse point"
// control answers it, read by one portable parser whatever produced the bytes (the file system, this
// machine's reparse provider, a test), and written by the builders the providers use.
//
// Layout (little-endian, fields back to back, at most 16,384 bytes):
//    0  u32 tag
//    4  u16 data length: the bytes after this 8-byte header
//    6  u16 reserved
//   mount-point tag (junctions and volume mount points) and symbolic-link tag:
//    8  u16 substitute name offset    10  u16 substitute name length
//   12  u16 print name offset         14  u16 print name length
//   symbolic-link tag only:
//   16  u32 flags (1: the target is relative to the link's folder)
//   names: UTF-16 from byte 16 (mount point) or 20 (symbolic link); offsets count from there,
//   lengths are in bytes and leave out the terminator that the builders write after each name.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/ustring.h"

namespace reparse_buffer {

constexpr uint32_t kCapacity = 0x4000;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMountPointNames = 16;
constexpr uint32_t kSymlinkNames = 20;
constexpr uint32_t SYMLINK_FLAG_RELATIVE = 1;

struct contents {
  uint32_t tag = 0;
  // Set for the mount-point and symbolic-link tags only.
  ustring substitute_name;
  ustring print_name;
  uint32_t flags = 0;  // symbolic links only
};

// What the first `returned` bytes of a buffer hold. For the mount-point and symbolic-link tags the
// names are read, each checked to lie whole inside the returned bytes (and inside the data length
// the header gives); a name that does not is refused: false, with the reason. Other tags carry
// data only their owners read: just the tag. Fewer than 8 bytes: false.
bool parse(const uint8_t* data, size_t returned, contents& out, ustring* reason = nullptr);

// The buffer of a junction or volume mount point, and of a symbolic link: the substitute name,
// then the print name, each with its terminator. Empty when the names do not fit the 16,384 bytes.
std::vector<uint8_t> make_mount_point(const ustring& substitute_name, const ustring& print_name);
std::vector<uint8_t> make_symlink(const ustring& substitute_name, const ustring& print_name, uint32_t flags);
// The header of any other tag, followed by its data.
std::vector<uint8_t> make_other(uint32_t tag, const std::vector<uint8_t>& data = {});

}  // namespace reparse_buffer
