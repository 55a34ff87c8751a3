/*
 * Keeps recently used pages of a source block in memory and serves ranged reads and writes from
 * them. getdata and setdata go through through_pages, which takes the lock and cuts the range at
 * page borders, and lookup, which finds or loads each page. Writes stay in the page until it is
 * evicted or the cache is destroyed, so the source can lag behind until then. Contiguous and
 * whole-block access is reported as a failed assertion.
 */
#include <atomic>
#include <cstring>

#include "base/debug.h"
#include "base/memman.h"
#include "file/filecheck.h"
#include "file/filemap.h"

namespace {
// The last-use stamps of all caches come from one counter.
std::atomic<uint32_t> cache_use_counter{0};
char cache_dummy_byte;
}  // namespace

filecache::filecache(const fileref& source) : source_(source) {
  size_ = source.size();
  // A last page shorter than 4096 bytes would be read and written past the source's end.
  FILE_REFUSE((size_ & (kPage - 1)) == 0, "(fsize & (bufsize - 1)) == 0", "filecache");
  for (page& p : pages_) p.buffer = static_cast<char*>(safemalloc(kPage, "filecachebuf", true));
}

filecache::~filecache() {
  for (page& p : pages_) {
    // Modified pages that were never evicted reach the source here.
    if (p.dirty && p.buffer) source_.setdata(p.offset, kPage, p.buffer);
    safefree(p.buffer, true);
  }
  debug::printf("filecache hits=%d misses=%d", hits_, misses_);
}

// Offset 5000 belongs to the page at 4096, at byte 904. A miss reuses the page with the lowest
// stamp. Call with cache_lock_ held, and use the returned pointer before the next lookup, which
// may refill the same buffer.
char* filecache::lookup(int32_t offset, int32_t n, bool dirty) {
  int32_t at = offset & ~(kPage - 1);
  page* hit = nullptr;
  page* victim = &pages_[0];
  for (page& p : pages_) {
    if (p.offset == at) {
      hit = &p;
      break;
    }
    if (p.stamp < victim->stamp) victim = &p;
  }
  if (hit) {
    ++hits_;
  } else {
    ++misses_;
    // The old content must be written back before the buffer is overwritten; dirty is cleared
    // after that succeeds.
    if (victim->dirty) source_.setdata(victim->offset, kPage, victim->buffer);
    victim->dirty = false;
    // While the read runs the page matches no offset, so a read that throws cannot leave
    // half-loaded bytes to be found as a hit.
    victim->offset = -1;
    source_.getdata(at, kPage, victim->buffer);
    victim->offset = at;
    hit = victim;
  }
  FILE_REFUSE((offset & (kPage - 1)) + n <= kPage, "off + size <= bufsize", "filecache");
  if (dirty) hit->dirty = true;
  hit->stamp = ++cache_use_counter;
  return hit->buffer + (offset & (kPage - 1));
}

template <class Copy>
void filecache::through_pages(int32_t offset, int32_t n, bool dirty, Copy copy) {
  // The sum is taken in 64 bits so that a large offset plus n cannot wrap around and pass.
  FILE_REFUSE(offset >= 0 && n >= 0 && static_cast<int64_t>(offset) + n <= size_, "offset + n <= size", "filecache");
  std::lock_guard<std::mutex> hold(cache_lock_);
  int32_t done = 0;
  while (n > 0) {
    int32_t in_page = offset & (kPage - 1);
    // 200 bytes from offset 4000 become 96 from the first page and 104 from the next.
    int32_t part = in_page + n <= kPage ? n : kPage - in_page;
    copy(lookup(offset, part, dirty), done, part);
    offset += part;
    done += part;
    n -= part;
  }
}

void filecache::getdata(int32_t offset, int32_t n, void* dst) {
  auto* out = static_cast<char*>(dst);
  through_pages(offset, n, false, [out](char* p, int32_t done, int32_t part) { memcpy(out + done, p, part); });
}

void filecache::setdata(int32_t offset, int32_t n, const void* src) {
  const auto* in = static_cast<const char*>(src);
  // Even a write covering a whole page loads that page from the source first, as lookup does not
  // distinguish the two.
  through_pages(offset, n, true, [in](char* p, int32_t done, int32_t part) { memcpy(p, in + done, part); });
}

const char* filecache::constdata() const {
  FILE_ASSERT(false, "false", "filecache");
  return nullptr;
}
char* filecache::data() {
  FILE_ASSERT(false, "false", "filecache");
  return nullptr;
}
char* filecache::dataat(int32_t) {
  FILE_ASSERT(false, "false", "filecache");
  return &cache_dummy_byte;
}
void filecache::hashdata(lowhashimpl*) { FILE_ASSERT(false, "false", "filecache"); }
void filecache::getall(void*) { FILE_ASSERT(false, "false", "filecache"); }
void filecache::setall(const void*) { FILE_ASSERT(false, "false", "filecache"); }
void filecache::zeroall() { FILE_ASSERT(false, "false", "filecache"); }
void filecache::zerodata(int32_t, int32_t) { FILE_ASSERT(false, "false", "filecache"); }
