/*
 * Reads and writes the packed fields of a record's data, each side moving a position forward
 * through a block of fixed size. On the reading side every access passes through claim, which
 * turns a short block into a lasting failure the caller can test once at the end. On the writing
 * side each field gets its space from room, which refuses an overrun by throwing.
 */
#include "dirrec/dirrec_format.h"

#include "file/filecheck.h"

// ---- dirrec_field_reader

bool dirrec_field_reader::claim(int64_t n) {
  // Comparing with what is left avoids an overflow for a huge n. With 10 bytes and position 8, u32
  // fails and the position stays at 8; a following u16 fails too, although two bytes remain.
  if (!ok_ || n < 0 || n > size_ - position_) {
    ok_ = false;
    return false;
  }
  return true;
}

bool dirrec_field_reader::fixed(void* out, int64_t n) {
  if (!claim(n)) return false;
  if (n > 0) data_.getdata(static_cast<int32_t>(position_), static_cast<int32_t>(n), out);
  position_ += n;
  return true;
}

bool dirrec_field_reader::u16(uint16_t& v) {
  unsigned char b[2];
  // On failure the caller's variable keeps its earlier value.
  if (!fixed(b, 2)) return false;
  v = dirrec_le::get16(b);
  return true;
}

bool dirrec_field_reader::u32(uint32_t& v) {
  unsigned char b[4];
  if (!fixed(b, 4)) return false;
  v = dirrec_le::get32(b);
  return true;
}

bool dirrec_field_reader::u64(uint64_t& v) {
  unsigned char b[8];
  if (!fixed(b, 8)) return false;
  v = dirrec_le::get64(b);
  return true;
}

bool dirrec_field_reader::text(int64_t n, ustring& out) {
  if (!claim(n)) return false;
  ustring s;
  if (n > 0) data_.read_into_ustring(static_cast<int32_t>(position_), static_cast<int32_t>(n), s);
  out = s;
  position_ += n;
  return true;
}

bool dirrec_field_reader::slice(int64_t n, fileref& out) {
  if (!claim(n)) return false;
  out = n > 0 ? data_.getslice(static_cast<int32_t>(position_), static_cast<int32_t>(n)) : fileref();
  position_ += n;
  return true;
}

bool dirrec_field_reader::skip(int64_t n) {
  if (!claim(n)) return false;
  position_ += n;
  return true;
}

// ---- dirrec_field_writer

dirrec_field_writer::dirrec_field_writer(int32_t n) : size_(n) {
  block_.alloc(n);
  block_.zeroall();
}

unsigned char* dirrec_field_writer::room(int32_t n) {
  FILE_REFUSE(n >= 0 && n <= size_ - position_, "position + n <= size", "dirrec_pack");
  unsigned char* at = reinterpret_cast<unsigned char*>(block_.data()) + position_;
  // The position moves before the bytes are copied, so the caller must fill the returned space at
  // once.
  position_ += n;
  return at;
}

dirrec_field_writer& dirrec_field_writer::put(const void* p, int32_t n) {
  unsigned char* at = room(n);
  if (n > 0) memcpy(at, p, static_cast<size_t>(n));
  return *this;
}

dirrec_field_writer& dirrec_field_writer::u16(uint16_t v) {
  dirrec_le::put16(room(2), v);
  return *this;
}

dirrec_field_writer& dirrec_field_writer::u32(uint32_t v) {
  dirrec_le::put32(room(4), v);
  return *this;
}

dirrec_field_writer& dirrec_field_writer::u64(uint64_t v) {
  dirrec_le::put64(room(8), v);
  return *this;
}

dirrec_field_writer& dirrec_field_writer::block(const fileref& f) {
  const int32_t n = f.size();
  unsigned char* at = room(n);
  if (n > 0) f.getall(at);
  return *this;
}

// Nothing checks that the block was filled: fields not written stay zero at its end.
fileref dirrec_field_writer::take() { return std::move(block_); }
