// Allocation, release and the modes of the memory manager. Without a mode the entry points are the
// C runtime heap and nothing else; the statistics modes put a header before every block (and, in
// CHECK mode, a trailer after it) and book each block on its tag's record.
#include "base/memman.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/debug.h"
#include "base/debugalloc.h"
#include "base/memman_internal.h"

namespace memman::detail {

constinit state g{};

}  // namespace memman::detail

using namespace memman::detail;

namespace {

// Above this a request cannot be a real block: refusing it keeps size arithmetic from wrapping.
constexpr uint64_t max_plain_size = static_cast<uint64_t>(PTRDIFF_MAX) - 4096;
// The header's size field is 32-bit, so the statistics modes take no larger block.
constexpr uint64_t max_tracked_size = UINT32_MAX - 7;

// The word right before a user pointer names the allocator. For a block of the C runtime heap it
// is the heap's own bookkeeping, which the sanitizers would flag; and some heaps (the sanitizers'
// among them) hand out blocks at the very start of a mapping, where the word before is not mapped.
// Such a block has no marker, so an unmapped word answers 0.
__attribute__((no_sanitize("address", "thread"))) uint32_t marker_before(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  if (a % 4096 == 0) {
    // The word before lies on another page, which may be absent or inaccessible: read it through
    // the kernel, which answers EFAULT instead of faulting.
    int saved = errno;
    uint32_t word = 0;
    iovec local{&word, sizeof word};
    iovec remote{reinterpret_cast<void*>(a - sizeof word), sizeof word};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    int err = errno;
    errno = saved;
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    if (err == EFAULT) return 0;
    // The probe is not permitted here: fall back to reading the word directly.
  }
  // Byte by byte: the blocks of pagealloc end at their page's end, so the word may be unaligned.
  const volatile unsigned char* b = static_cast<const volatile unsigned char*>(p) - 4;
  unsigned char bytes[4] = {b[0], b[1], b[2], b[3]};
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}

bool is_manager_block(uint32_t word) { return (word & memman::MAGIC_MASK) == memman::MAGIC_BASE; }

void report_failure(uint64_t size, int err) {
  if (g.quiet_count.load(std::memory_order_relaxed) > 0) return;
  memman::message("safemalloc malloc returns NULL n=%llu errno=%d", static_cast<unsigned long long>(size), err);
}

void book_alloc(int index, uint64_t size) {
  g.named[REC_TOTAL].alloc(size);
  g.tags[index].alloc(size);
  g.named[REC_HEAP].alloc(size);
  g.named[REC_ALLAREAS].alloc(size);
}

void book_free(int index, uint64_t size) {
  g.named[REC_TOTAL].free(size);
  g.tags[index].free(size);
  g.named[REC_HEAP].free(size);
  g.named[REC_ALLAREAS].free(size);
}

uintptr_t read_trailer(const void* user, uint32_t size) {
  uintptr_t v;
  memcpy(&v, static_cast<const char*>(user) + size, sizeof v);
  return v;
}

void write_trailer(void* user, uint32_t size, uintptr_t v) { memcpy(static_cast<char*>(user) + size, &v, sizeof v); }

// A block with a header, in STATS or CHECK mode. shown receives the size the failure message names.
void* tracked_malloc(uint64_t size, const char* tag, bool array, uint64_t* shown, int* err) {
  if (!tag || !*tag || strcmp(tag, "[]") == 0) {
    tag = debug::thread_tag_slot();
    if (!tag) tag = "UNKNOWN";
  }
  if (size > max_tracked_size) {
    *err = ENOMEM;
    return nullptr;
  }
  uint64_t rounded = (size + 7) & ~uint64_t{7};
  *shown = rounded;
  char* raw = static_cast<char*>(malloc(rounded + g.header_size + g.trailer_size));
  if (!raw) {
    *err = errno;
    return nullptr;
  }
  int index = allocstats::find_or_add(tag, false);
  book_alloc(index, rounded);
  char* user = raw + g.header_size;
  uint32_t magic = memman::MAGIC_BASE + static_cast<uint32_t>(index) + (array ? memman::MAGIC_ARRAY : 0);
  if (g.check_headers) {
    auto* h = reinterpret_cast<check_header*>(raw);
    memset(h, 0, sizeof *h);
    h->size = static_cast<uint32_t>(rounded);
    h->magic = magic;
    h->next = g.live_list;
    g.live_list = h;
    memcpy(h->guard, g.guard, sizeof h->guard);
    h->self = user;
    write_trailer(user, h->size, reinterpret_cast<uintptr_t>(user));
  } else {
    auto* h = reinterpret_cast<stats_header*>(raw);
    h->pad[0] = h->pad[1] = 0;
    h->size = static_cast<uint32_t>(rounded);
    h->magic = magic;
  }
  return user;
}

void check_arrayness(uint32_t magic, bool array) {
  int block = (magic & memman::MAGIC_ARRAY) ? 1 : 0;
  if (block != (array ? 1 : 0)) memman::message("delete has different arrayness %d %d", block, array ? 1 : 0);
}

// Releases a manager block; the caller holds the lock.
void tracked_free(void* p, uint32_t magic, bool array) {
  char* raw = static_cast<char*>(p) - g.header_size;
  int index = static_cast<int>(magic & tag_index_mask);
  if (g.check_headers) {
    auto* h = reinterpret_cast<check_header*>(raw);
    // A header without the guard is not ours to touch (a stray pointer or heavy damage).
    if (g.check && memcmp(h->guard, g.guard, sizeof h->guard) != 0) return;
    if (!g.check && !g.stats) memman::message("late deallocation %p", p);
    if (g.check) {
      uintptr_t foot = read_trailer(p, h->size);
      if (h->self != p || foot != reinterpret_cast<uintptr_t>(p)) {
        fprintf(stderr, "MEMMAN ERROR corrupt memory %p head=%p foot=%p n=%d headcheck=%p footcheck=%p %s\n", p,
                static_cast<void*>(h), static_cast<void*>(static_cast<char*>(p) + h->size), static_cast<int>(h->size),
                h->self, reinterpret_cast<void*>(foot), g.tags[index].name ? g.tags[index].name : "");
        fflush(stderr);
        return;
      }
      // Freed blocks stay allocated with a checksum, so the report can see later writes to them.
      h->self = reinterpret_cast<void*>(memman::FREED);
      write_trailer(p, h->size, memman::FREED);
      h->content_crc = static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(p), h->size));
      book_free(index, h->size);
      check_arrayness(magic, array);
      return;
    }
    book_free(index, h->size);
    check_arrayness(magic, array);
    free(raw);
    return;
  }
  auto* h = reinterpret_cast<stats_header*>(raw);
  if (!g.stats) memman::message("late deallocation %p", p);
  book_free(index, h->size);
  check_arrayness(magic, array);
  free(raw);
}

}  // namespace

void* safemalloc(uint64_t size, const char* tag, bool array) {
  if (!g.active) {
    if (size > max_plain_size) {
      report_failure(size, ENOMEM);
      return nullptr;
    }
    void* p = malloc(size);
    if (!p && size != 0) report_failure(size, errno);
    return p;
  }
  lock_hold hold;
  void* p = nullptr;
  int err = 0;
  uint64_t shown = size;
  if (g.stats || g.check) {
    p = tracked_malloc(size, tag, array, &shown, &err);
  } else if (g.page && size < page_limit) {
    p = debugalloc::pagealloc(size, array);
  } else if (g.prot) {
    p = debugalloc::protalloc(size, tag);
  } else if (g.fixed) {
    p = debugalloc::fixedalloc(size);
  } else if (size <= max_plain_size) {
    p = malloc(size);
    if (!p) err = errno;
  } else {
    err = ENOMEM;
  }
  if (!p && size != 0) report_failure(shown, err);
  return p;
}

void safefree(void* p, bool array) {
  if (!p) return;
  if (!g.active) {
    free(p);
    return;
  }
  lock_hold hold;
  uint32_t word = marker_before(p);
  if (is_manager_block(word)) {
    tracked_free(p, word, array);
  } else if (word == memman::MARK_PAGE) {
    debugalloc::pagealloc_free(p, array);
  } else if (word == memman::MARK_PROT) {
    debugalloc::protalloc_free(p);
  } else if (word == memman::MARK_FIXED || debugalloc::fixedalloc_owns(p)) {
    debugalloc::fixedalloc_free(p);
  } else if (debugalloc::pagealloc_page_state(p) >= 0) {
    // A block of the page region whose marker is damaged: never the C runtime heap's.
    debugalloc::pagealloc_free(p, array);
  } else {
    free(p);
  }
}

void* saferealloc(void* old, uint64_t oldsize, uint64_t newsize, const char* tag, bool array) {
  if (!g.active) {
    if (newsize > max_plain_size) {
      report_failure(newsize, ENOMEM);
      return nullptr;
    }
    // realloc to 0 bytes may free the block and answer null, which reads as a failure that
    // left the old block valid.
    // Only compared and printed after the call; volatile keeps the compiler from seeing a use of old.
    const volatile uintptr_t old_address = reinterpret_cast<uintptr_t>(old);
    void* p = realloc(old, newsize ? newsize : 1);
    if (!p) {
      report_failure(newsize, errno);
      return nullptr;
    }
    if (newsize > 32 && oldsize >= newsize && old_address != 0 && reinterpret_cast<uintptr_t>(p) != old_address) {
      memman::message("bad saferealloc assumption oldsize=%llu newsize=%llu oldptr=%p newptr=%p",
                      static_cast<unsigned long long>(oldsize), static_cast<unsigned long long>(newsize),
                      reinterpret_cast<void*>(old_address), p);
    }
    return p;
  }
  if (newsize <= oldsize) return old;
  lock_hold hold;
  void* p = safemalloc(newsize, tag, array);
  if (!p) return nullptr;  // the old block stays valid and unchanged
  if (old) {
    memcpy(p, old, oldsize);
    safefree(old, array);
  }
  return p;
}

namespace memman {

void initialize(uint32_t flags, const char* title) {
  const char* t = title ? title : "";
  char* copy = static_cast<char*>(malloc(strlen(t) + 1));
  if (copy) strcpy(copy, t);
  free(g.title);
  g.title = copy;
  if (flags) flags |= MODE_LOCK;
  // One mode word is chosen at a time; should both statistics modes be asked for, CHECK (which
  // includes the statistics) decides the header kind, so headers are never read as the wrong kind.
  if (flags & MODE_CHECK) {
    detail::memman_guard_bytes(g.guard);
    g.active = g.check = true;
    g.check_headers = true;
    g.header_size = sizeof(check_header);
    g.trailer_size = sizeof(void*);
  } else if (flags & MODE_STATS) {
    g.active = g.stats = true;
    g.check_headers = false;
    g.header_size = sizeof(stats_header);
    g.trailer_size = 0;
  }
  if (flags & MODE_PAGE) {
    g.active = true;
    if (debugalloc::pagealloc_setup() == debugalloc::setup_result::ready) {
      g.page = true;
    } else {
      fprintf(stderr, "memory mode %s is not available in this build\n", "PAGE");
    }
  }
  if (flags & MODE_PROT) {
    g.active = true;
    if (debugalloc::protalloc_setup() == debugalloc::setup_result::ready) {
      g.prot = true;
    } else {
      fprintf(stderr, "memory mode %s is not available in this build\n", "PROT");
    }
  }
  if (flags & MODE_FIXED) {
    g.active = true;
    switch (debugalloc::fixedalloc_setup()) {
      case debugalloc::setup_result::ready:
        g.fixed = true;
        break;
      case debugalloc::setup_result::unavailable:
        fprintf(stderr, "memory mode %s is not available in this build\n", "FIXED");
        break;
      case debugalloc::setup_result::failed:
        fprintf(stderr, "fixedalloc cannot create space\n");
        fflush(stderr);
        exit(1);
    }
  }
  fflush(stderr);
  if ((flags & MODE_LOCK) && !g.lock) {
    void* block = safemalloc(sizeof(std::recursive_mutex), "mtex", false);
    if (block) g.lock = new (block) std::recursive_mutex;
  }
  if (flags & MODE_REPEAT) g.repeat = true;
}

void shutdown() {
  if (debug::instance()) debug::destroy();
  if (std::recursive_mutex* lock = g.lock) {
    g.lock = nullptr;
    lock->~recursive_mutex();
    safefree(lock, false);
  }
  allocreport(true);
  g.check = false;
  g.stats = false;
  g.page = false;
}

const char* set_thread_tag(const char* tag) {
  if (!g.active) return nullptr;
  const char*& slot = debug::thread_tag_slot();
  const char* previous = slot;
  slot = tag;
  return previous;
}

uint64_t set_trigger(const char* tag, bool pool, uint64_t count, uint64_t value) {
  lock_hold hold;
  int index = allocstats::find_or_add(tag, pool);
  uint64_t previous = g.tags[index].triggervalue;
  g.tags[index].set_trigger(count, value);
  return previous;
}

void* trymalloc(uint64_t size, const char* tag, bool array) {
  g.quiet_count.fetch_add(1, std::memory_order_relaxed);
  void* p = safemalloc(size, tag, array);
  g.quiet_count.fetch_sub(1, std::memory_order_relaxed);
  return p;
}

char* strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(safemalloc(n, "strdup", true));
  if (copy) memcpy(copy, text, n);
  return copy;
}

char16_t* strdup(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  ++n;
  auto* copy = static_cast<char16_t*>(safemalloc(n * sizeof(char16_t), "strdup", true));
  if (copy) memcpy(copy, text, n * sizeof(char16_t));
  return copy;
}

void stack_alloc(int32_t size) {
  if (!g.active) return;
  lock_hold hold;
  g.named[REC_STACK].alloc(static_cast<uint64_t>(static_cast<int64_t>(size)));
  g.named[REC_ALLAREAS].alloc(static_cast<uint64_t>(static_cast<int64_t>(size)));
}

void stack_free(int32_t size) {
  if (!g.active) return;
  lock_hold hold;
  g.named[REC_STACK].free(static_cast<uint64_t>(static_cast<int64_t>(size)));
  g.named[REC_ALLAREAS].free(static_cast<uint64_t>(static_cast<int64_t>(size)));
}

uint64_t curbytes() {
  if (!g.stats && !g.check) return 0;
  lock_hold hold;
  return static_cast<uint64_t>(g.named[REC_TOTAL].curbyte);
}

uint64_t maxbytes() {
  if (!g.stats && !g.check) return 0;
  lock_hold hold;
  return g.named[REC_TOTAL].maxbyte;
}

void* checkptr(void* p) {
  if (!p || !g.active) return p;
  lock_hold hold;
  uint32_t word = marker_before(p);
  if (word == MARK_PROT) {
    debugalloc::protalloc_check(p);
  } else if (g.check && is_manager_block(word)) {
    auto* h = reinterpret_cast<check_header*>(static_cast<char*>(p) - g.header_size);
    if (memcmp(h->guard, g.guard, sizeof h->guard) == 0) {
      ++g.checkptr_count;
      if (h->self != p) message("bad pointer header %p magic=%x count=%d", p, h->magic, g.checkptr_count);
      if (read_trailer(p, h->size) != reinterpret_cast<uintptr_t>(p)) message("bad pointer header %p", p);
    }
  }
  return p;
}

bool active() { return g.active; }

void advise_large(void* p, uint64_t size) {
#ifdef MADV_HUGEPAGE
  // The debugging allocators lay out their own pages: they are left as they are.
  if (!p || size < LARGE_BLOCK || g.active) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
  // Advice only: a system without large pages refuses it, and the block works all the same.
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)size;
#endif
}

bool stats_on() { return g.stats; }
bool check_on() { return g.check; }

void set_report_path(const char* path) {
  lock_hold hold;
  char* copy = nullptr;
  if (path) {
    copy = static_cast<char*>(malloc(strlen(path) + 1));
    if (copy) strcpy(copy, path);
  }
  free(g.report_path);
  g.report_path = copy;
}

}  // namespace memman
