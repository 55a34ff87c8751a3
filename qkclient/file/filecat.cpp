/*
 * Presents a list of blocks as one sequence of bytes by translating each offset into a piece and
 * an offset inside it. append builds the list and gives each piece its start; find maps an offset
 * back to its piece, and the ranged operations, getslice, dataat and directlen build on it.
 * Whole-block operations simply visit the pieces in order. The lookups depend on pieces being
 * contiguous and keeping the size they had when appended.
 */
#include "file/filecat.h"

#include <algorithm>

#include "base/debug.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "text/format.h"

namespace {

char g_filecat_dummy = 0;

}  // namespace

// The capacity is a hint that saves reallocations; a negative one counts as 0, and append can
// still grow the list past it.
filecat::filecat(int32_t capacity) { pieces_.reserve(capacity > 0 ? static_cast<size_t>(capacity) : 0); }

ustring filecat::describe() const {
  ustring text = format_string_std("filecat(offset=%s, size=%d data=[", offset64().image().c_str(), size_);
  std::string out = text.to_std();
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (i) out += ',';
    out += pieces_[i].block.describe().to_std();
  }
  out += ']';
  return ustring(out);
}

void filecat::graphlabel(ustring& out) const {
  out = format_string_std("cat %d %d", size_, static_cast<int32_t>(pieces_.size()));
}

void filecat::graphcolor(ustring& out) const { out = "red"; }

const char* filecat::constdata() const {
  FILE_ASSERT(false, "false", "filecat");
  return nullptr;
}

char* filecat::data() {
  FILE_ASSERT(false, "false", "filecat");
  return nullptr;
}

void filecat::hashdata(lowhashimpl* hash) {
  // Feeding the pieces in list order gives the same hash input as the joined bytes would.
  for (piece& p : pieces_) p.block.hashdata(hash);
}

void filecat::getall(void* dst) {
  // Each piece fills its own part of dst, which therefore needs room for size_ bytes.
  for (piece& p : pieces_) p.block.getall(static_cast<char*>(dst) + p.start);
}

void filecat::setall(const void* src) {
  for (piece& p : pieces_) p.block.setall(static_cast<const char*>(src) + p.start);
}

void filecat::zeroall() {
  for (piece& p : pieces_) p.block.zeroall();
}

// Each piece covers its start up to, but not including, the next start. With pieces of 3, 5 and 2
// bytes the starts are 0, 3 and 8, so offset 7 is in piece 1 and offset 10 is in none.
int32_t filecat::find(int64_t offset) const {
  size_t lo = 0;
  size_t hi = pieces_.size();
  while (lo != hi) {
    size_t mid = (lo + hi) / 2;
    const piece& p = pieces_[mid];
    if (offset < p.start)
      hi = mid;
    else if (offset < static_cast<int64_t>(p.start) + p.block.size())
      return static_cast<int32_t>(mid);
    else
      lo = mid + 1;
  }
  FILE_ASSERT(false, "false", "filecat");
  return -1;
}

// Clips the range against each piece from the first one touched. With pieces of 3, 5 and 2 bytes,
// offset 2 and n 7 take 1 byte from the first, the whole second and 1 byte from the third, landing
// at buffer positions 0, 1 and 6.
void filecat::range_op(ranged op, int32_t offset, int32_t n, char* buffer) {
  // An empty range returns before the bounds check, so it is accepted at any offset.
  if (n == 0) return;
  int64_t end = static_cast<int64_t>(offset) + n;
  FILE_REFUSE(offset >= 0 && n > 0 && end <= size_, "offset + size <= size()", "filecat");
  int32_t k = find(offset);
  FILE_REFUSE(k >= 0, "false", "filecat");
  int64_t done = 0;
  for (size_t i = static_cast<size_t>(k); i < pieces_.size() && done < n; ++i) {
    piece& p = pieces_[i];
    int32_t psize = p.block.size();
    int64_t from = std::max<int64_t>(offset, p.start);
    int64_t to = std::min<int64_t>(end, static_cast<int64_t>(p.start) + psize);
    auto inside = static_cast<int32_t>(from - p.start);
    auto length = static_cast<int32_t>(to - from);
    // Zeroing passes no buffer, so the position is computed just when there is one.
    char* at = buffer ? buffer + done : nullptr;
    // A piece that is covered completely gets its whole-block operation and no prepareslice call.
    if (inside == 0 && length == psize) {
      if (op == ranged::get) p.block.getall(at);
      if (op == ranged::set) p.block.setall(at);
      if (op == ranged::zero) p.block.zeroall();
    } else {
      // The part of the piece in the range, as the piece's slice of it would reach it.
      p.block->prepareslice(inside, length);
      if (op == ranged::get) p.block.getdata(inside, length, at);
      if (op == ranged::set) p.block.setdata(inside, length, at);
      if (op == ranged::zero) p.block.zerodata(inside, length);
    }
    done += length;
  }
}

void filecat::getdata(int32_t offset, int32_t n, void* dst) {
  range_op(ranged::get, offset, n, static_cast<char*>(dst));
}

void filecat::setdata(int32_t offset, int32_t n, const void* src) {
  // The const can be dropped because the set branch hands the buffer to setall and setdata, which
  // take it as const.
  range_op(ranged::set, offset, n, static_cast<char*>(const_cast<void*>(src)));
}

void filecat::zerodata(int32_t offset, int32_t n) { range_op(ranged::zero, offset, n, nullptr); }

// The pointer is good for the piece that holds the offset, not for the whole concatenation;
// directlen tells how many bytes can be used from it.
char* filecat::dataat(int32_t offset) {
  int32_t k = find(offset);
  // An offset outside the list yields the address of a shared dummy byte instead of null.
  if (k < 0) return &g_filecat_dummy;
  piece& p = pieces_[static_cast<size_t>(k)];
  return p.block.dataat(offset - p.start);
}

int32_t filecat::directlen(int32_t offset) {
  int32_t k = find(offset);
  if (k < 0) return 0;
  piece& p = pieces_[static_cast<size_t>(k)];
  return p.block.directlen(offset - p.start);
}

fileref filecat::getslice(int32_t offset, int32_t n) {
  if (n == 0) return fileref();
  int64_t end = static_cast<int64_t>(offset) + n;
  FILE_REFUSE(offset >= 0 && n > 0 && end <= size_, "offset + size <= size()", "filecat");
  int32_t first = find(offset);
  // Looks up the last byte, not the end: the end may be the first byte of the next piece or lie
  // past the list.
  int32_t last = find(end - 1);
  FILE_REFUSE(first >= 0 && last >= 0, "false", "filecat");
  const piece& a = pieces_[static_cast<size_t>(first)];
  // A range within one piece needs no new concatenation.
  if (first == last) return a.block.getslice(offset - a.start, n);
  const piece& z = pieces_[static_cast<size_t>(last)];
  auto* cat = new filecat(last - first + 1);
  fileref result;
  // The handle takes the new block before the appends, which can fail.
  result.attach(cat);
  // The first piece gives its tail and the last its head. For offset 2 and n 7 over pieces of 3, 5
  // and 2 bytes that is 1 byte, the whole middle piece, and 9 - 8 = 1 byte.
  cat->append(a.block.getslice(offset - a.start, a.start + a.block.size() - offset));
  for (int32_t i = first + 1; i < last; ++i) cat->append(pieces_[static_cast<size_t>(i)].block);
  cat->append(z.block.getslice(0, static_cast<int32_t>(end - z.start)));
  return result;
}

void filecat::append(const fileref& src) {
  if (src.isnull() || src.size() == 0) return;
  // The count is taken once before the loop, so appending a concatenation to itself doubles it and
  // ends.
  int32_t children = src.numchildren();
  if (children > 0) {
    // A concatenation is appended piece by piece, so the list stays one level deep.
    for (int32_t i = 0; i < children; ++i) append(src.getchild(i));
    return;
  }
  int64_t grown = static_cast<int64_t>(size_) + src.size();
  // Offsets and size_ are int32, so growth past that range is refused before the list changes.
  FILE_REFUSE(grown <= 2147483647, "size <= 2147483647", "filecat");
  // The old size is the new piece's start, so size_ may change only after the push; a push that
  // throws leaves both as they were.
  pieces_.push_back(piece{src, size_});
  size_ = static_cast<int32_t>(grown);
}

void filecat::appendbuf(const void* p, int32_t n) {
  if (n == 0) return;
  fileref copy;
  copy.attach(new filemem(p, n));
  append(copy);
}

int32_t filecat::numchildren() {
  FILE_ASSERT(pieces_.size() <= 2147483647u, "vect.size() <= 2147483647", "filecat");
  return static_cast<int32_t>(pieces_.size());
}

int32_t filecat::npieces() {
  int32_t n = 0;
  for (piece& p : pieces_) n += p.block.npieces();
  // Asks each piece for its own count, so the result can differ from numchildren.
  return n;
}

fileref filecat::getchild(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= pieces_.size()) return fileref();
  return pieces_[static_cast<size_t>(index)].block;
}

void filecat::gatheriov(iovector& vector) {
  for (piece& p : pieces_) p.block->gatheriov(vector);
}

bool filecat::alldirect() {
  for (piece& p : pieces_)
    if (p.block.size() > 0 && !p.block->alldirect()) return false;
  // An empty list also answers true.
  return true;
}
