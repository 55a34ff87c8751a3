// The sequential views of a block: filerefreader reads a block field by field from offset 0 on,
// filerefwriter writes fields into a growing filelist that the caller takes when done. The string
// type reads and writes its data-block form through them.
//
// The reader never reads past its block: a read that would is reported and refused with
// server_exception, so a truncated stream ends its reader instead of yielding bytes that are not
// there. Positions stay at or below 2147483647. One owner, one thread.
#pragma once

#include <cstdint>

#include "file/fileref.h"

class filerefreader {
 public:
  // A view of the whole source (a fileslice32 of it); an empty source gives an empty view.
  explicit filerefreader(const fileref& source);

  // n bytes at the position into the buffer; the position moves on by n. Answers n (a read past
  // the block throws).
  int32_t read(void* buffer, int32_t n);
  int32_t read_int32();
  // Reads of a fixed width (2, 4, 8 or 18 bytes).
  void read2(void* dst) { read_fixed(dst, 2); }
  void read4(void* dst) { read_fixed(dst, 4); }
  void read8(void* dst) { read_fixed(dst, 8); }
  void read18(void* dst) { read_fixed(dst, 18); }

  int64_t position() const { return position_; }
  const fileref& block() const { return block_; }

 private:
  void read_fixed(void* dst, int32_t width);

  fileref block_;
  int64_t position_ = 0;
};

class filerefwriter {
 public:
  // A new filelist with the initial capacity (0 means 32768).
  explicit filerefwriter(int32_t capacity);

  // n bytes from the buffer at the position, growing the list; the position moves on by n.
  void write(const void* buffer, int32_t n);
  // The four bytes, least significant first.
  void write_int32(int32_t value);
  void write2(const void* src) { write_fixed(src, 2); }
  void write4(const void* src) { write_fixed(src, 4); }
  void write8(const void* src) { write_fixed(src, 8); }
  void write18(const void* src) { write_fixed(src, 18); }

  int64_t position() const { return position_; }
  // The bytes written so far.
  const fileref& block() const { return block_; }

 private:
  void write_fixed(const void* src, int32_t width);

  fileref block_;
  int64_t position_ = 0;
};
