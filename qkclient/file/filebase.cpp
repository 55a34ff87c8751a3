// The default operations of filebase and the slice factories.
#include "file/filebase.h"

#include <cstring>

#include "base/debug.h"
#include "file/filebuffer.h"
#include "file/filecheck.h"
#include "file/fileref.h"
#include "file/fileslice.h"
#include "file/iovector.h"

filebase::~filebase() = default;

// Reports the object, then asserts. The assertion may return, so callers still answer a failure
// value of their own, such as -1 or false.
void filebase::unsupported(const char* what) const {
  debug::error("filebase::%s error desc=%s size=%d", what, describe().c_str(), size());
  FILE_ASSERT(false, "false", "filebase");
}

int32_t filebase::size() const { return size_; }

// Widens the 32-bit size; a type that can grow beyond int32_t has to override this.
fileoffset filebase::size64() const { return size(); }

fileoffset filebase::offset64() const { return 0; }

fileoffset filebase::absoffset64() const { return 0; }

// Feeds the content through the virtual hashdata, so a type decides only how its bytes are
// delivered. The hash object is released by hand on both paths, because hashdata may throw.
hashcode filebase::lowhash() {
  hashcode out;
  lowhashimpl* h = lowhashimpl::create();
  try {
    hashdata(h);
    h->value(out);
  } catch (...) {
    h->release();
    throw;
  }
  h->release();
  return out;
}

// Computes the hash afresh from the present content. A mismatch is asserted and also answered as
// false, so a caller gets the result even when the assertion returns.
bool filebase::verifyhash(const hashcode& expected) {
  hashcode cur = lowhash();
  bool same = memcmp(cur.data(), expected.data(), hashcode::SIZE) == 0;
  FILE_ASSERT(same, "memcmp(&cur, &res, sizeof(hashcode))==0", "filebase");
  return same;
}

// Serves types that implement only the 32-bit getdata; the offset is converted to int32_t on the
// way.
void filebase::getdata64(fileoffset offset, int32_t n, void* dst) { getdata(offset.to_int32(), n, dst); }

void filebase::setfile64(fileoffset offset, const fileref& src) {
  // A null source leaves the target as it is.
  if (src.isfilenull()) return;
  if (src.hasdirectdata()) {
    setdata64(offset, src.size(), src.constdata());
    return;
  }
  // A source without contiguous bytes is copied out first.
  tagged_buffer copy(static_cast<uint64_t>(src.size()), "filebasedata");
  src.getall(copy.get());
  setdata64(offset, src.size(), copy.get());
}

void filebase::setdata64(fileoffset offset, int32_t n, const void* src) { setdata(offset.to_int32(), n, src); }

// Turning the signal off is accepted silently; only turning it on is an error for a type that does
// not handle it.
void filebase::signalNtfsSourceToNonNtfsTarget(bool on) {
  if (!on) return;
  debug::error("filebase::signalNtfsSourceToNonNtfsTarget=%d", on ? 1 : 0);
  FILE_ASSERT(false, "false", "filebase");
}

void filebase::signalMacOSXSourceToNonMacOSXTarget(bool on) {
  if (!on) return;
  debug::error("filebase::signalMacOSXSourceToNonMacOSXTarget=%d", on ? 1 : 0);
  FILE_ASSERT(false, "false", "filebase");
}

// Counts the contiguous bytes from the offset to the end: with size 10, offset 3 gives 7. A
// negative offset, one at or past the end, or an object without direct data gives 0.
int32_t filebase::directlen(int32_t offset) {
  int32_t n = size();
  return hasdirectdata() && offset >= 0 && offset < n ? n - offset : 0;
}

fileoffset filebase::nulloffset() const { return null_fileoffset; }

bool filebase::iszero() { return false; }

bool filebase::isfilezero() const { return false; }

bool filebase::getsource(fileref& parent, int32_t& offset) { return false; }

bool filebase::isfilenull() const { return false; }

fileref filebase::getslice(int32_t offset, int32_t n) {
  // The whole range is the object itself, so no slice is put around it.
  if (offset == 0 && n == size()) return fileref(this);
  // Must come before the slice is built, so that a type overriding the hook can get the range
  // ready.
  prepareslice(offset, n);
  fileref slice;
  slice.attach(new fileslice32(fileref(this), offset, n));
  return slice;
}

fileref filebase::getsliceat(fileoffset offset, fileoffset n) { return getslice64(offset, n); }

fileref filebase::getslice64(fileoffset offset, fileoffset n) {
  if (offset == 0 && n == size64()) return fileref(this);
  return make_slice64(fileref(this), offset, n);
}

// Unlike getslice, this makes a slice even for the whole range. The offset picks the type: up to
// 0x7FFFFFFE fits fileslice32, while 0x7FFFFFFF and above take fileslice64.
fileref filebase::make_slice(const fileref& src, fileoffset offset, int32_t n) {
  src->prepareslice(static_cast<int32_t>(offset), n);
  fileref slice;
  if (offset > 0x7FFFFFFE)
    slice.attach(new fileslice64(src, offset, n));
  else
    slice.attach(new fileslice32(src, offset.to_int32(), n));
  return slice;
}

fileref filebase::make_slice64(const fileref& src, fileoffset offset, fileoffset n) {
  src->prepareslice(static_cast<int32_t>(offset), static_cast<int32_t>(n));
  fileref slice;
  // Either value can force the wide type: offset 0 with a length of 3 GiB needs fileslice6464
  // although the offset is small.
  if (offset > 0x7FFFFFFE || n > 0x7FFFFFFE)
    slice.attach(new fileslice6464(src, offset, n));
  else
    slice.attach(new fileslice32(src, offset.to_int32(), static_cast<int32_t>(n)));
  return slice;
}

void filebase::append(const fileref& src) {
  debug::error("filebase::append fil error desc=%s size=%d", describe().c_str(), size());
  FILE_ASSERT(false, "false", "filebase");
}

// Stores the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01. The
// conversion to unsigned keeps the shifts well defined for negative values, so -2 becomes FE FF FF
// FF.
void filebase::appendint32(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  appendbuf(bytes, 4);
}

// appendint32 and appendbyte both end here, so a type that overrides this one method supports all
// three.
void filebase::appendbuf(const void* p, int32_t n) {
  debug::error("filebase::append buf error desc=%s size=%d length=%d", describe().c_str(), size(), n);
  FILE_ASSERT(false, "false", "filebase");
}

void filebase::appendbyte(uint8_t value) { appendbuf(&value, 1); }

int32_t filebase::readfile() {
  unsupported("readfile");
  return -1;
}

// Answers 0 bytes without a report, whereas readfile reports and answers -1.
int32_t filebase::readfilenext(int32_t n, void* dst) { return 0; }

int32_t filebase::writefile() {
  unsupported("writefile");
  return -1;
}

int32_t filebase::writefilenext(const fileref& src) {
  unsupported("writefilenext");
  return -1;
}

bool filebase::getdatarange(int64_t& begin, int64_t& end) {
  unsupported("getdatarange");
  return false;
}

void filebase::hook() {}

int32_t filebase::numchildren() { return 0; }

// An object without children counts as one piece, or none when it is empty.
int32_t filebase::npieces() { return size() != 0 ? 1 : 0; }

fileref filebase::getchild(int32_t index) {
  unsupported("getchild");
  return fileref();
}

bool filebase::inmemory(bool load, bool map, int32_t reserved, uint32_t length) {
  debug::error("filebase::inmemory error desc=%s size=%d len=%u", describe().c_str(), size(), length);
  FILE_ASSERT(false, "false", "filebase");
  return false;
}

void filebase::gatheriov(iovector& vector) {
  (void)size();
  (void)data();
  FILE_ASSERT(false, "false", "iovector");
}

bool filebase::alldirect() { return hasdirectdata(); }

void filebase::xorrange(int32_t offset, const void* src, int32_t bytes) {
  // The sum is taken in 64 bits, so a large offset cannot wrap past the check: 2147483647 + 1
  // stays 2147483648 and exceeds any int32_t size.
  FILE_REFUSE(offset >= 0 && bytes >= 0 && static_cast<int64_t>(size()) >= static_cast<int64_t>(offset) + bytes,
              "size() >= (offset + bytes)", "filebase");
  // Comes before the pointer check, so an empty range is accepted even where there is no data.
  if (bytes == 0) return;
  char* p = data();
  FILE_REFUSE(p != nullptr && src != nullptr, "data() != 0", "filebase");
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = reinterpret_cast<unsigned char*>(p) + offset;
  // Applying the same source twice restores the old bytes.
  for (int32_t i = 0; i < bytes; ++i) d[i] ^= s[i];
}

void filebase::xorfile(const fileref& src) {
  FILE_REFUSE(src.size() == size(), "src->size() == this->size()", "filebase");
  // XOR with zeros changes nothing, so a zero source that holds no bytes needs no work. Any other
  // source must have direct data, as the next check demands.
  if (!src.hasdirectdata() && src.iszero()) return;
  FILE_REFUSE(src.hasdirectdata(), "src->hasdirectdata()", "filebase");
  xorrange(0, src.constdata(), size());
}

bool filebase::failed(int32_t severity) { return false; }

bool filebase::condition() { return false; }

bool filebase::shortage() { return false; }

bool filebase::commit() {
  unsupported("commit");
  return false;
}

// Empty by default; getslice, make_slice and make_slice64 call it on the source before they build
// a slice.
void filebase::prepareslice(int32_t offset, int32_t n) {}

int64_t filebase::auxcount() { return 0; }

int64_t filebase::auxvalue() { return 0; }

bool filebase::auxflaga() { return false; }

bool filebase::isfiledisk() const { return false; }

// Answers the same null offset as nulloffset, meaning that no position was found.
fileoffset filebase::seek64(fileoffset offset) { return null_fileoffset; }

bool filebase::auxflagb() { return false; }

bool filebase::auxflagc() { return false; }

void filebase::auxhook() {}

bool filebase::auxflagd() { return false; }

// Hashes n bytes through one buffer of FILE_CHUNK bytes, so memory use does not grow with n. For n
// = 2 * FILE_CHUNK + 5 it makes two full steps and one of 5. Reading through getdata64 means the
// source need not be contiguous; n of 0 or less adds nothing to the hash.
void filebase::hash_range(filebase* from, lowhashimpl* hash, fileoffset offset, int64_t n) {
  if (n <= 0) return;
  tagged_buffer chunk(FILE_CHUNK, "fileslicedata");
  int64_t done = 0;
  while (done < n) {
    auto step = static_cast<int32_t>(n - done > FILE_CHUNK ? FILE_CHUNK : n - done);
    // The remainder is compared as a 64-bit value and limited to FILE_CHUNK before it is narrowed,
    // so a range above 2 GiB still gives a correct step.
    from->getdata64(offset + done, step, chunk.get());
    hash->add(chunk.get(), step);
    done += step;
  }
}
