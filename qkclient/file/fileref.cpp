// The handle's reference rules, factories and forwarding operations.
#include "file/fileref.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "base/debug.h"
#include "base/output.h"
#include "file/filebuffer.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "file/fileslice.h"
#include "platform/uwrapper.h"

namespace {

// One writable byte shared by the whole process, handed out by dataat on an empty handle. Its
// value means nothing, and a caller may touch no more than this one byte.
char g_fileref_dummy = 0;

}  // namespace

// ---- Reference rules ----

fileref::fileref(filebase* src) : fbase_(src) {
  FILE_REFUSE(src != nullptr, "src != 0", "fileref");
  // A count of 1 here would mean that no other handle held the block, which is the case attach is
  // for.
  int32_t refcount = src->addref();
  FILE_ASSERT(refcount > 1, "refcount > 1", "fileref");
}

fileref& fileref::operator=(const fileref& src) {
  if (this == &src || fbase_ == src.fbase_) return *this;
  // The new block is counted before the old one is dropped, since dropping the old one may destroy
  // it and whatever it holds.
  int32_t refcount = src.fbase_ ? src.fbase_->addref() : 0;
  // An empty source trips this assertion too; release() is the way to empty a handle without a
  // report.
  FILE_ASSERT(src.fbase_ && refcount > 1, "src.fbase && refcount > 1", "fileref");
  filebase* old = fbase_;
  fbase_ = src.fbase_;
  if (old) {
    int32_t left = old->delref();
    FILE_ASSERT(left >= 0, "refcount >= 0", "fileref");
  }
  return *this;
}

fileref& fileref::operator=(fileref&& src) noexcept {
  if (this != &src) {
    // Both handles have their final values before the old block is dropped. If both held the same
    // block, its count simply falls by one, from 2 to 1 for instance, and this handle keeps it.
    filebase* old = std::exchange(fbase_, std::exchange(src.fbase_, nullptr));
    if (old) old->delref();
  }
  return *this;
}

void fileref::attach(filebase* fresh) {
  // Attaching the held block again must stop here, because addfirstref would no longer bring the
  // count to exactly 1.
  if (fresh == fbase_) return;
  if (fresh) {
    int32_t refcount = fresh->addfirstref();
    FILE_ASSERT(refcount == 1, "refcount == 1", "fileref");
  }
  filebase* old = fbase_;
  fbase_ = fresh;
  if (old) old->delref();
}

// ---- Factories ----

void fileref::alloc(int32_t n) { attach(new filemem(n)); }

void fileref::alloc_large(int32_t n) { attach(new filemem(n, filemem::large_buffer{})); }

void fileref::from_bytes(const void* p, int32_t n) { attach(new filemem(p, n)); }

void fileref::from_ustring(const ustring& text) { attach(new filemem(text.c_str(), text.bytelength())); }

void fileref::from_cstring(const char* text) {
  if (!text) {
    release();
    return;
  }
  try {
    // The terminator counts: "abc" gives 4 bytes here but 3 through from_text.
    attach(new filemem(text, static_cast<int64_t>(strlen(text)) + 1));
  } catch (const std::bad_alloc&) {
    // Without memory the handle ends up empty instead of keeping its former block, so callers must
    // test it. The exchange lets only the first failure in the process print the message,
    // whichever thread meets it.
    release();
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) output::msg(output::ERROR, "Could not allocate memory for string temporary");
  }
}

void fileref::from_text(const char* text) { attach(new filemem(text)); }

void fileref::copy_of(const fileref& src) { attach(new filemem(src)); }

void fileref::slice32(const fileref& src, int32_t offset, int32_t n) {
  FILE_REFUSE(src.isset(), "src != 0", "fileref");
  src->prepareslice(offset, n);
  attach(new fileslice32(src, offset, n));
}

// The window is only a temporary view used to fill the list, so the result can grow and be written
// without touching src. The list starts with a capacity of n, or 32768 when n is 0.
void fileref::slice_copy(const fileref& src, int32_t offset, int32_t n) {
  fileref window;
  window.slice32(src, offset, n);
  auto* list = new filelist(n);
  attach(list);
  list->append(window);
}

// ---- Forwarding ----

char* fileref::dataat(int32_t offset) {
  if (fbase_) return fbase_->dataat(offset);
  FILE_ASSERT(false, "false", "fileref");
  return &g_fileref_dummy;
}

const char* fileref::dataat(int32_t offset) const {
  if (fbase_) return fbase_->dataat(offset);
  FILE_ASSERT(false, "false", "fileref");
  return &g_fileref_dummy;
}

ustring fileref::describe() const { return fbase_ ? fbase_->describe() : ustring("<null>"); }

// Appending to an empty handle is reported, unlike setdata or zerodata, which do nothing there
// without a report.
void fileref::append(const fileref& src) const {
  if (fbase_)
    fbase_->append(src);
  else
    FILE_ASSERT(false, "false", "fileref");
}

void fileref::append_string(const ustring& text) const { appendbuf(text.c_str(), text.bytelength()); }

void fileref::append(const char* text) const { appendbuf(text, text ? static_cast<int32_t>(strlen(text)) : 0); }

void fileref::appendbuf(const void* p, int32_t n) const {
  if (fbase_)
    fbase_->appendbuf(p, n);
  else
    FILE_ASSERT(false, "false", "fileref");
}

void fileref::appendint32(int32_t value) const {
  if (fbase_)
    fbase_->appendint32(value);
  else
    FILE_ASSERT(false, "false", "fileref");
}

void fileref::appendbyte(uint8_t value) const {
  if (fbase_)
    fbase_->appendbyte(value);
  else
    FILE_ASSERT(false, "false", "fileref");
}

fileref fileref::getslice(int32_t offset, int32_t n) const {
  if (fbase_) return fbase_->getslice(offset, n);
  FILE_ASSERT(false, "false", "fileref");
  return fileref();
}

fileref fileref::getsliceat(fileoffset offset, fileoffset n) const {
  if (fbase_) return fbase_->getsliceat(offset, n);
  FILE_ASSERT(false, "false", "fileref");
  return fileref();
}

fileref fileref::getslice64(fileoffset offset, fileoffset n) const {
  if (fbase_) return fbase_->getslice64(offset, n);
  FILE_ASSERT(false, "false", "fileref");
  return fileref();
}

fileref fileref::getchild(int32_t index) const { return fbase_ ? fbase_->getchild(index) : fileref(); }

hashcode fileref::lowhash() const { return fbase_ ? fbase_->lowhash() : hashcode(); }

// ---- Other operations ----

void fileref::setdata_at(int32_t offset, const fileref& data) const {
  // Summed in 64 bits, so an offset of 2147483647 plus 1 byte is seen as past the end instead of
  // wrapping to a negative number.
  int64_t end = static_cast<int64_t>(offset) + data.size();
  FILE_REFUSE(offset >= 0 && end <= size(), "offset + data.size() <= size()", "fileref");
  if (data.size() == 0) return;
  if (data.hasdirectdata()) {
    setdata(offset, data.size(), data.constdata());
  } else if (hasdirectdata()) {
    // The source has no contiguous bytes to point at, so it writes itself straight into the
    // destination's buffer. The range check above is what keeps getall inside that buffer.
    data.getall(fbase_->dataat(offset));
  } else {
    // With neither side contiguous there is no pointer to copy from or to; a caller can flatten
    // one side first.
    FILE_REFUSE(false, "false", "fileref");
  }
}

void fileref::read_into_ustring(int32_t offset, int32_t n, ustring& out) const {
  out = ustring();
  if (n <= 0) return;
  char* p = out.getbuffer(n);
  if (p) getdata(offset, n, p);
}

ustring fileref::to_ustring() const {
  ustring out;
  read_into_ustring(0, size(), out);
  return out;
}

std::vector<char> fileref::to_vector() const {
  std::vector<char> out(static_cast<size_t>(size() > 0 ? size() : 0));
  if (!out.empty()) getall(out.data());
  return out;
}

void fileref::flatten() {
  if (!fbase_ || fbase_->hasdirectdata()) return;
  // The second handle holds the old block until the copy has replaced it. Other handles on that
  // block keep the original, so later writes through this handle no longer reach them.
  fileref source(*this);
  copy_of(source);
}

namespace {

// The bytes of a handle for comparison: its own when contiguous, else a copy in scratch.
const char* comparable_bytes(const fileref& f, tagged_buffer*& scratch) {
  if (f.hasdirectdata()) return f.constdata();
  // The caller owns scratch and deletes it; it stays null when no copy was needed.
  scratch = new tagged_buffer(static_cast<uint64_t>(f.size()), "filerefeq");
  f.getall(scratch->get());
  return scratch->get();
}

// memcmp of two sides of n bytes, either of which may need a copy.
int compare_bytes(const fileref& a, const fileref& b, int32_t n) {
  if (n <= 0) return 0;
  tagged_buffer* sa = nullptr;
  tagged_buffer* sb = nullptr;
  int r;
  // Either side may throw while it is copied, possibly after the other side's buffer was made.
  // Both pointers start null, so deleting them is right whichever was reached.
  try {
    r = memcmp(comparable_bytes(a, sa), comparable_bytes(b, sb), static_cast<size_t>(n));
  } catch (...) {
    delete sa;
    delete sb;
    throw;
  }
  delete sa;
  delete sb;
  return r;
}

}  // namespace

bool operator==(const fileref& a, const fileref& b) {
  int32_t n = a.size();
  if (n != b.size()) return false;
  // Two handles on one block are equal without reading it; two empty handles end here as well.
  if (a.fbase_ == b.fbase_) return true;
  return compare_bytes(a, b, n) == 0;
}

bool operator<(const fileref& a, const fileref& b) {
  int32_t nb = b.size();
  if (nb == 0) return false;
  int32_t na = a.size();
  // Size decides before content, so "z" sorts before "aa".
  if (na == 0 || na < nb) return true;
  if (na > nb) return false;
  return compare_bytes(a, b, na) < 0;
}

fileref& fileref::operator^=(const fileref& src) {
  if (!fbase_) return *this;
  if (fbase_->size() != src.size()) {
    debug::error("fileref::operator^=, fbase size %d, src size %d", fbase_->size(), src.size());
    FILE_REFUSE(false, "fbase->size() == src.size()", "fileref");
  }
  // A block that already has direct data is changed in place, and its other handles see the
  // result; otherwise only this handle's new copy changes.
  flatten();
  // Flattening a second handle leaves the caller's src as it was.
  fileref flat(src);
  flat.flatten();
  fbase_->xorfile(flat);
  return *this;
}

void fileref::worddump(int32_t length, int32_t offset) const {
  int32_t total = size();
  if (offset < 0) offset = 0;
  if (offset > total) offset = total;
  // Comparing with total - offset avoids a sum that could overflow. With 10 bytes, offset 4 and
  // length 0, the length becomes 6: one word and a rest of 2 bytes.
  if (length <= 0 || length > total - offset) length = total - offset;
  if (length <= 0) return;
  tagged_buffer bytes(static_cast<uint64_t>(length), "filebasedata");
  getdata(offset, length, bytes.get());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.get());
  std::string line;
  int words = 0;
  char word[32];
  int32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint32_t w;
    memcpy(&w, b + i, 4);
    // Words are read in the machine's byte order and padded to four digits only: on a
    // little-endian machine the bytes 01 00 00 00 print as 0001.
    snprintf(word, sizeof word, "%04x", w);
    if (!line.empty()) line += ' ';
    line += word;
    if (++words == 16) {
      debug::printf("%s", line.c_str());
      line.clear();
      words = 0;
    }
  }
  int32_t rest = length - i;
  // The rest is printed without padding, a 16-bit value first and then any odd byte: 01 02 03
  // prints as 2013 on a little-endian machine, from 0x0201 and 3.
  if (rest > 0) {
    if (rest == 1) {
      snprintf(word, sizeof word, "%hhx", b[i]);
    } else {
      uint16_t h;
      memcpy(&h, b + i, 2);
      if (rest == 2)
        snprintf(word, sizeof word, "%hx", h);
      else
        snprintf(word, sizeof word, "%hx%hhx", h, b[i + 2]);
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) debug::printf("%s", line.c_str());
}

bool fileref::probe_path(const ustring& path) {
  int fd = uwrapper::open(path, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void fileref::destroy_range(fileref* first, fileref* last) {
  // The handles are emptied but not destructed, so their own destructors may still run later and
  // find nothing to release.
  for (; first != last; ++first) first->release();
}
