/*
 * Narrows 64-bit offsets to smaller types and divides them, throwing server_exception instead of
 * returning a truncated value. A failed condition is reported before the throw.
 */
#include "file/fileoffset.h"

#include "base/debug.h"
#include "base/exceptions.h"
#include "file/filecheck.h"
#include "text/format.h"

void file_check::refuse(const char* text, const char* src, int line) {
  debug::assertfailed(false, text, src, line);
  throw server_exception(MSG_ERR_INVALID_PARAMETERS);
}

uint32_t fileoffset::to32() const {
  if (offset > 0xFFFFFFFFLL) [[unlikely]] {
    debug::assertfailed(false, "offset <= 0xFFFFFFFF", "fileoffset", __LINE__);
    debug::error("fileoffset problem");
    throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  }
  return static_cast<uint32_t>(offset);
}

uint16_t fileoffset::to16() const {
  FILE_REFUSE(offset <= 0xFFFF, "offset <= 0xFFFF", "fileoffset");
  return static_cast<uint16_t>(offset);
}

int32_t fileoffset::to_int32() const {
  uint32_t low = to32();
  // The sign is tested on the full offset because to32 checks only the upper bound: -4294967295
  // has low 32 bits of 1 and would pass as 1.
  FILE_REFUSE(offset >= 0 && low <= 0x7FFFFFFFu, "offset <= 2147483647", "fileoffset");
  return static_cast<int32_t>(low);
}

int64_t fileoffset::divide(int64_t value) const {
  FILE_REFUSE(value > 0, "value > 0", "fileoffset");
  return offset / value;
}

int64_t fileoffset::divide(const fileoffset& other) const {
  FILE_REFUSE(other.offset > 0, "other.offset > 0", "fileoffset");
  return offset / other.offset;
}

ustring fileoffset::image() const { return int64_to_ustring(offset); }
