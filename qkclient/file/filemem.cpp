/*
 * Implements blocks held as one contiguous run of bytes, with size_ as the valid length. The
 * shared base copies, clears and tests that run under the block's lock; the derived types differ
 * in whether they own a fixed allocation, borrow the caller's bytes or own a buffer that grows.
 * Growing may move the buffer, so a pointer into it is good only until the next growth. A separate
 * scratch buffer settles for a smaller size when memory is short.
 */
#include "file/filemem.h"

#include <climits>
#include <cstring>
#include <new>

#include "base/debug.h"
#include "base/memman.h"
#include "file/filecheck.h"
#include "file/fileref.h"
#include "text/format.h"

// ---- filembase ----

void filembase::hashdata(lowhashimpl* hash) {
  lock_scope hold(this);
  hash->add(bytes_, size_);
}

void filembase::getall(void* dst) {
  lock_scope hold(this);
  // An empty block may have no buffer, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (size_ > 0) memcpy(dst, bytes_, static_cast<size_t>(size_));
}

void filembase::setall(const void* src) {
  lock_scope hold(this);
  if (size_ > 0) memcpy(bytes_, src, static_cast<size_t>(size_));
}

void filembase::zeroall() {
  lock_scope hold(this);
  if (size_ > 0) memset(bytes_, 0, static_cast<size_t>(size_));
}

// The range is not checked here: offset + n has to lie within size_.
void filembase::getdata(int32_t offset, int32_t n, void* dst) {
  lock_scope hold(this);
  if (n > 0) memcpy(dst, bytes_ + offset, static_cast<size_t>(n));
}

void filembase::setdata(int32_t offset, int32_t n, const void* src) {
  lock_scope hold(this);
  if (n > 0) memcpy(bytes_ + offset, src, static_cast<size_t>(n));
}

void filembase::zerodata(int32_t offset, int32_t n) {
  lock_scope hold(this);
  if (n > 0) memset(bytes_ + offset, 0, static_cast<size_t>(n));
}

bool filembase::iszero() {
  lock_scope hold(this);
  return allzero(bytes_, size_);
}

// ---- filemem ----

void filemem::allocate(int64_t n) {
  FILE_REFUSE(n >= 0 && n <= 2147483647, "size <= 2147483647", "filemem");
  size_ = static_cast<int32_t>(n);
  if (n == 0) return;
  bytes_ = static_cast<char*>(safemalloc(static_cast<uint64_t>(n), "filememdata", true));
  if (!bytes_) throw std::bad_alloc();
  memman::advise_large(bytes_, static_cast<uint64_t>(n));
}

filemem::filemem(int32_t n) { allocate(n); }

// Null text gives an empty block, and the terminator is not stored: "abc" makes 3 bytes.
filemem::filemem(const char* text) {
  size_t n = text ? strlen(text) : 0;
  FILE_REFUSE(n <= 2147483647u, "strlen(data) <= 2147483647", "filemem");
  allocate(static_cast<int64_t>(n));
  if (n) memcpy(bytes_, text, n);
}

filemem::filemem(const void* p, int64_t n) {
  FILE_REFUSE(n <= 2147483647, "len <= 2147483647", "filemem");
  allocate(n);
  if (n > 0) memcpy(bytes_, p, static_cast<size_t>(n));
}

filemem::filemem(const fileref& src) {
  allocate(src.size());
  if (size_ > 0) src.getall(bytes_);
}

filemem::filemem(int32_t n, large_buffer) {
  FILE_REFUSE(n >= 0, "size <= 2147483647", "filemem");
  size_ = n;
  // Unlike in allocate, a failed allocation does not throw: bytes_ is null while size_ keeps n, so
  // the caller has to test for it.
  if (n > 0) bytes_ = static_cast<char*>(memman::trymalloc(static_cast<uint64_t>(n), "filememdata", true));
  memman::advise_large(bytes_, static_cast<uint64_t>(n));
}

filemem::~filemem() { safefree(bytes_, true); }

ustring filemem::describe() const { return format_string_std("filemem(%d)", size_); }

void filemem::graphlabel(ustring& out) const { out = format_string_std("mem %d", size_); }

void filemem::graphcolor(ustring& out) const { out = "cyan"; }

// ---- filememview ----

filememview::filememview(const void* p, int32_t n) {
  // Nothing is copied: the caller's bytes must outlive the view, and a write through it lands in
  // them.
  bytes_ = static_cast<char*>(const_cast<void*>(p));
  size_ = n;
}

filememview::filememview(const char* text) {
  size_t i = text ? strlen(text) : 0;
  FILE_REFUSE(i <= 2147483647u, "i <= 2147483647", "filememview");
  bytes_ = const_cast<char*>(text);
  size_ = static_cast<int32_t>(i);
}

ustring filememview::describe() const { return "filememview"; }

void filememview::graphlabel(ustring& out) const { out = format_string_std("memview %d", size_); }

void filememview::graphcolor(ustring& out) const { out = "cyan"; }

// ---- filelist ----

filelist::filelist(int32_t capacity) : capacity_(capacity > 0 ? capacity : 0x8000) {
  bytes_ = static_cast<char*>(safemalloc(static_cast<uint64_t>(capacity_), "filelistdata", true));
  if (!bytes_) throw std::bad_alloc();
  memman::advise_large(bytes_, static_cast<uint64_t>(capacity_));
}

filelist::~filelist() { safefree(bytes_, true); }

ustring filelist::describe() const { return format_string_std("filelist(%d of %d)", size_, capacity_); }

// Adds n to size_ and leaves the new bytes for the caller to fill; callers hold the block's lock.
// With size 100, capacity 128 and n 60, 160 bytes are needed and 240 allocated.
void filelist::grow(int32_t n) {
  int64_t want = static_cast<int64_t>(size_) + n;
  if (n < 0 || want > INT32_MAX) {
    debug::error("filelist::grow %s by %d bytes passes 2147483647 bytes", describe().c_str(), n);
    FILE_REFUSE(false, "size <= 2147483647", "filelist");
  }
  if (want <= capacity_) {
    size_ = static_cast<int32_t>(want);
    return;
  }
  // 1.5 times the needed size, held to the largest size a block can have.
  int64_t room = want + want / 2;
  // The held value still covers want, which is at most INT32_MAX: 1600000000 would ask for
  // 2400000000 and gets 2147483647.
  if (room > INT32_MAX) room = INT32_MAX;
  // The new buffer is obtained before anything changes, so a failure leaves the list intact.
  auto* moved = static_cast<char*>(safemalloc(static_cast<uint64_t>(room), "filelistdata", true));
  if (!moved) throw std::bad_alloc();
  memman::advise_large(moved, static_cast<uint64_t>(room));
  memcpy(moved, bytes_, static_cast<size_t>(capacity_));
  safefree(bytes_, true);
  bytes_ = moved;
  capacity_ = static_cast<int32_t>(room);
  size_ = static_cast<int32_t>(want);
}

void filelist::setdata(int32_t offset, int32_t n, const void* src) {
  lock_scope hold(this);
  int64_t end = static_cast<int64_t>(offset) + n;
  // Only the part past the end is added: size 10, offset 8 and n 4 grow it by 2.
  if (end > size_) grow(static_cast<int32_t>(end - size_));
  if (n > 0) memcpy(bytes_ + offset, src, static_cast<size_t>(n));
}

void filelist::append(const fileref& src) {
  if (src.isnull()) return;
  int32_t n = src.size();
  if (n <= 0) return;
  lock_scope hold(this);
  // The old end has to be saved, since grow moves size_.
  int32_t at = size_;
  grow(n);
  // After grow, size_ covers both halves, so getall on the list itself would copy too much: a
  // 5-byte list would write 10 bytes from offset 5. n still holds the old size.
  if (src.get() == this)
    memmove(bytes_ + at, bytes_, static_cast<size_t>(n));  // the list appended to itself
  else
    src.getall(bytes_ + at);
}

void filelist::appendbuf(const void* p, int32_t n) {
  lock_scope hold(this);
  int32_t at = size_;
  grow(n);
  if (p && bytes_ && n > 0) memcpy(bytes_ + at, p, static_cast<size_t>(n));
}

void filelist::appendint32(int32_t value) {
  lock_scope hold(this);
  int32_t at = size_;
  grow(4);
  // Stored lowest byte first on any machine: 0x01020304 becomes 04 03 02 01.
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(v >> (8 * i));
}

void filelist::appendbyte(uint8_t value) {
  lock_scope hold(this);
  int32_t at = size_;
  grow(1);
  bytes_[at] = static_cast<char>(value);
}

// ---- cpbuffer ----

cpbuffer::cpbuffer() {
  // Tries 65536, 32768, 16384, 8192 and 4096 bytes in turn; length records which one succeeded.
  for (uint32_t want = 65536; want >= 4096; want /= 2) {
    buffer = static_cast<char*>(memman::trymalloc(want, "cpdata", true));
    if (buffer) {
      length = want;
      return;
    }
  }
  debug::fatal("cpbuffer::cpbuffer cannot allocate buffer desiredlen=%u", 65536u);
}

cpbuffer::~cpbuffer() { safefree(buffer, true); }

bool cpbuffer::iszero(int32_t zlen) const {
  // A count past the buffer is reported and answered false; zero or less is true without reading.
  if (zlen > 0 && static_cast<uint32_t>(zlen) > length) {
    debug::assertfailed(false, "zlen <= len", "filesys", __LINE__);
    return false;
  }
  return zlen <= 0 || filebase::allzero(buffer, zlen);
}
