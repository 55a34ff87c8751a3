// pagealloc: every block ends exactly at the end of its own run of pages in one reserved region, so
// a write past its end touches an inaccessible page; released pages become inaccessible again, so a
// use after release faults too. The region is one anonymous mapping without access; mprotect opens
// and closes the pages of each block.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/debugalloc.h"
#include "base/debugalloc_internal.h"
#include "base/memman.h"

namespace debugalloc {
namespace {

struct page_state {
  char* start = nullptr;       // the region; null until set up
  uint64_t page = 4096;        // the system's page size
  uint32_t* states = nullptr;  // one per page: PAGE_FREE, PAGE_INNER, PAGE_LAST
  int32_t cursor = 0;          // where the next search starts
};
page_state pages;

int native_protection(int32_t protection) {
  switch (protection) {
    case PAGE_READONLY:
      return PROT_READ;
    case PAGE_READWRITE:
      return PROT_READ | PROT_WRITE;
    default:
      return PROT_NONE;
  }
}

void protect(int32_t first, int32_t count, int32_t protection) {
  if (count <= 0) return;
  if (mprotect(pages.start + static_cast<uint64_t>(first) * pages.page, static_cast<uint64_t>(count) * pages.page,
               native_protection(protection)) != 0)
    detail::message(false, "VirtualProtect error %d", protection);
}

// The index of the page that holds the address; -1 without a region or outside it.
int32_t page_index(const void* address) {
  if (!pages.start) return -1;
  auto a = reinterpret_cast<uintptr_t>(address);
  auto s = reinterpret_cast<uintptr_t>(pages.start);
  if (a < s || a - s >= region_pages * pages.page) return -1;
  return static_cast<int32_t>((a - s) / pages.page);
}

// A block's first page holds the address 4 bytes before its user data (the marker word).
int32_t first_page(const void* p) { return page_index(static_cast<const char*>(p) - 4); }

// The pages of the block that begins at first: through its last page, or up to a free page.
int32_t block_pages(int32_t first) {
  int32_t n = 0;
  for (int32_t k = first; k < region_pages && pages.states[k] != PAGE_FREE; ++k) {
    ++n;
    if (pages.states[k] == PAGE_LAST) break;
  }
  return n;
}

// The number of free pages from index on, at most want and not past the region's end.
int32_t free_run(int32_t index, int32_t want) {
  int32_t n = 0;
  while (n < want && index + n < region_pages && pages.states[index + n] == PAGE_FREE) ++n;
  return n;
}

// The first index in [from, to) where a run of needed free pages begins; -1 when there is none.
int32_t search(int32_t from, int32_t to, int32_t needed) {
  for (int32_t k = from; k < to && k + needed <= region_pages;) {
    int32_t n = free_run(k, needed);
    if (n == needed) return k;
    k += n + 1;  // past the page in use
  }
  return -1;
}

}  // namespace

uint64_t pagealloc_page_size() { return pages.page; }

setup_result pagealloc_setup() {
  if (pages.start) return setup_result::ready;
  long size = sysconf(_SC_PAGESIZE);
  pages.page = size > 0 ? static_cast<uint64_t>(size) : 4096;
  void* region =
      mmap(nullptr, region_pages * pages.page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) detail::die(false, "cannot allocate pages");
  if (reinterpret_cast<uintptr_t>(region) % pages.page != 0)
    detail::message(false, "bad pagestart %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(region)));
  pages.start = static_cast<char*>(region);
  detail::message(false, "pagestart=%p pageend=%p", region,
                  static_cast<void*>(pages.start + region_pages * pages.page));
  pages.states = static_cast<uint32_t*>(calloc(region_pages, sizeof(uint32_t)));
  if (!pages.states) detail::die(false, "cannot allocate pagestates");
  pages.cursor = 0;
  protect(0, region_pages, PAGE_NOACCESS);
  return setup_result::ready;
}

void* pagealloc(uint64_t size, bool array) {
  auto usable = static_cast<int32_t>((size + 4 + pages.page - 1) / pages.page);
  int32_t needed = usable + (array ? 1 : 0);
  int32_t first = search(pages.cursor, region_pages, needed);
  if (first < 0) first = search(0, pages.cursor, needed);
  if (first < 0) {
    int32_t used = 0;
    for (int32_t k = 0; k < region_pages; ++k) used += pages.states[k] != PAGE_FREE ? 1 : 0;
    detail::message(false, "No more pages %d", needed);
    detail::die(false, "%d/%d pages allocated", used, region_pages);
  }
  pages.cursor = first + needed;
  protect(first, usable, PAGE_READWRITE);
  for (int32_t k = first; k < first + needed; ++k) pages.states[k] = k + 1 < first + needed ? PAGE_INNER : PAGE_LAST;
  char* end = pages.start + static_cast<uint64_t>(first + usable) * pages.page;
  char* user = end - (size ? size : 1);
  memcpy(user - 4, &memman::MARK_PAGE, 4);
  return user;
}

void pagealloc_free(void* p, bool) {
  // The page is checked before anything is written through the pointer.
  int32_t first = first_page(p);
  if (first < 0) {
    detail::message(false, "pagealloc: invalid page pointer %p", p);
    return;
  }
  *static_cast<char*>(p) = '%';
  int32_t n = block_pages(first);
  for (int32_t k = first; k < first + n; ++k) pages.states[k] = PAGE_FREE;
  protect(first, n, PAGE_NOACCESS);
}

void pagealloc_protect(void* p, int32_t protection, int32_t minimum) {
  int32_t first = first_page(p);
  if (first < 0) {
    detail::message(false, "setreadonly: invalid page pointer %p", p);
    return;
  }
  int32_t n = block_pages(first);
  if (n < minimum) n = minimum;
  if (first + n > region_pages) n = region_pages - first;
  protect(first, n, protection);
}

int32_t pagealloc_page_state(const void* address) {
  int32_t k = page_index(address);
  return k < 0 ? -1 : static_cast<int32_t>(pages.states[k]);
}

}  // namespace debugalloc
