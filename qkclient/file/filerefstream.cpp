#include "file/filerefstream.h"

#include <cstring>

#include "file/filecheck.h"
#include "file/filemem.h"
#include "file/fileslice.h"

namespace {

// The position and size checks of both views, and the reader's end of the block.
void check_range(int64_t position, int64_t n) {
  FILE_REFUSE(position <= 2147483647, "offset <= 2147483647", "filerefstream");
  FILE_REFUSE(n >= 0 && n <= 2147483647, "size <= 2147483647", "filerefstream");
  FILE_REFUSE(position + n <= 2147483647, "offset <= 2147483647", "filerefstream");
}

}  // namespace

filerefreader::filerefreader(const fileref& source) {
  if (source.isset()) block_.slice32(source, 0, source.size());
}

int32_t filerefreader::read(void* buffer, int32_t n) {
  check_range(position_, n);
  FILE_REFUSE(position_ + n <= block_.size(), "offset + size <= block.size()", "filerefstream");
  if (n > 0) block_.getdata(static_cast<int32_t>(position_), n, buffer);
  position_ += n;
  return n;
}

int32_t filerefreader::read_int32() {
  unsigned char raw[4] = {};
  read(raw, 4);
  return static_cast<int32_t>(static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                              static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24);
}

void filerefreader::read_fixed(void* dst, int32_t width) { read(dst, width); }

filerefwriter::filerefwriter(int32_t capacity) {
  FILE_REFUSE(capacity >= 0, "size <= 2147483647", "filerefstream");
  block_.attach(new filelist(capacity));
}

void filerefwriter::write(const void* buffer, int32_t n) {
  check_range(position_, n);
  if (n > 0) block_.setdata(static_cast<int32_t>(position_), n, buffer);
  position_ += n;
}

void filerefwriter::write_int32(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  unsigned char raw[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  write(raw, 4);
}

void filerefwriter::write_fixed(const void* src, int32_t width) { write(src, width); }
