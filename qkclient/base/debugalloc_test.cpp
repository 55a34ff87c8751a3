// Block layouts and bookkeeping of the debugging allocators, each in a child process since the
// modes and the allocators' state are process-wide. What a misuse does to a running program is
// tested end to end with the probe program (tests/memman_probe).
#include "base/debugalloc.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <regex>

#include "base/memman.h"
#include "base/memman_internal.h"
#include "base/memman_test_support.h"

using memman_test_support::child_env;

namespace {

uint32_t marker_of(const void* p) {
  uint32_t w;
  memcpy(&w, static_cast<const char*>(p) - 4, 4);
  return w;
}

// Whether one byte can be read, asked of the kernel so that an inaccessible page does not fault.
bool readable(const void* p) {
  char c;
  iovec local{&c, 1};
  iovec remote{const_cast<void*>(p), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

TEST(debugalloc, size_classes) {
  const struct {
    uint64_t n;
    int32_t c;
  } rows[] = {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {16, 4}, {17, 5}, {uint64_t{1} << 31, 31}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(debugalloc::size_class(r.n), r.c);
  }
}

void page_layout_child() {
  child_env env;
  memman::initialize(memman::MODE_PAGE, "debugalloc_test");
  CHILD_CHECK(std::regex_match(env.err(), std::regex("pagestart=0x[0-9a-f]+ pageend=0x[0-9a-f]+\n")));
  CHILD_CHECK(memman::detail::g.page);
  const uint64_t page = debugalloc::pagealloc_page_size();
  auto offset = [&](const void* p) { return reinterpret_cast<uintptr_t>(p) % page; };

  // The data ends at the end of its last page; the marker is the word before it.
  char* a = static_cast<char*>(safemalloc(page - 4, "a", false));
  CHILD_CHECK_EQ(offset(a), 4u);
  CHILD_CHECK_EQ(marker_of(a), memman::MARK_PAGE);
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(a), int32_t{debugalloc::PAGE_LAST});
  CHILD_CHECK(!readable(a + page - 4));  // the byte after the block
  memset(a, 1, page - 4);

  char* b = static_cast<char*>(safemalloc(page - 3, "b", false));  // one byte more: two pages
  CHILD_CHECK_EQ(offset(b), 3u);                                  // the marker starts on the first page
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(b - 4), int32_t{debugalloc::PAGE_INNER});
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(b), int32_t{debugalloc::PAGE_LAST});

  char* z = static_cast<char*>(safemalloc(0, "z", false));  // one usable byte at the page's end
  CHILD_CHECK_EQ(offset(z + 1), 0u);
  CHILD_CHECK_EQ(marker_of(z), memman::MARK_PAGE);

  // An array gets one more page, in use but inaccessible; its release frees both.
  char* arr = static_cast<char*>(safemalloc(100, "arr[]", true));
  char* guard = arr + 100;
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(arr), int32_t{debugalloc::PAGE_INNER});
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(guard), int32_t{debugalloc::PAGE_LAST});
  CHILD_CHECK(readable(arr) && !readable(guard));
  safefree(arr, true);
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(arr), int32_t{debugalloc::PAGE_FREE});
  CHILD_CHECK_EQ(debugalloc::pagealloc_page_state(guard), int32_t{debugalloc::PAGE_FREE});
  CHILD_CHECK(!readable(arr));

  // Read-only protection and back.
  debugalloc::pagealloc_protect(a, debugalloc::PAGE_READONLY, 0);
  CHILD_CHECK(readable(a));
  debugalloc::pagealloc_protect(a, debugalloc::PAGE_READWRITE, 0);
  a[0] = 2;

  // Blocks of 100000 bytes and more come from the heap.
  void* big = safemalloc(100000, "big", false);
  CHILD_CHECK(debugalloc::pagealloc_page_state(big) == -1);
  safefree(big, false);

  // A pointer outside the region is reported and left alone, before anything is written through it.
  env.mark();
  char outside[8] = {};
  debugalloc::pagealloc_free(outside + 4, false);
  CHILD_CHECK(outside[4] == 0);
  char line[64];
  snprintf(line, sizeof line, "pagealloc: invalid page pointer %p\n", static_cast<void*>(outside + 4));
  CHILD_CHECK_EQ(env.err(), std::string(line));

  safefree(a, false);
  safefree(b, false);
  safefree(z, false);
  CHILD_CHECK(!readable(a) && !readable(b));
  memman::shutdown();
  env.pass();
}

TEST(debugalloc, page_blocks_end_at_their_last_page) { IN_CHILD(page_layout_child); }

void page_search_child() {
  child_env env;
  debugalloc::pagealloc_setup();
  // Fill the region with one-page blocks; the cursor is then at its end.
  std::vector<char*> blocks;
  for (int k = 0; k < debugalloc::region_pages; ++k)
    blocks.push_back(static_cast<char*>(debugalloc::pagealloc(8, false)));
  CHILD_CHECK(debugalloc::pagealloc_page_state(blocks.front()) == debugalloc::PAGE_LAST);
  // Freeing the first block lets the search wrap to page 0.
  debugalloc::pagealloc_free(blocks[0], false);
  debugalloc::pagealloc_free(blocks[2], false);
  char* again = static_cast<char*>(debugalloc::pagealloc(8, false));
  CHILD_CHECK(again == blocks[0]);
  // The next search starts after it: page 1 is in use, page 2 is free.
  char* next = static_cast<char*>(debugalloc::pagealloc(8, false));
  CHILD_CHECK(next == blocks[2]);
  env.mark();
  debugalloc::pagealloc(8, false);  // no free page left: the process ends
  env.pass();
}

TEST(debugalloc, page_search_wraps_then_exhaustion_ends_the_process) {
  EXPECT_EXIT(page_search_child(), ::testing::ExitedWithCode(1), "");
}

void prot_child() {
  child_env env;
  memman::initialize(memman::MODE_PROT, "debugalloc_test");
  CHILD_CHECK(env.err().empty());
  uint64_t base = debugalloc::protalloc_bytes_in_use();  // the manager's lock
  auto* p = static_cast<unsigned char*>(safemalloc(5, "five", false));
  CHILD_CHECK_EQ(marker_of(p), memman::MARK_PROT);
  CHILD_CHECK_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  CHILD_CHECK_EQ(debugalloc::protalloc_bytes_in_use() - base, 8u);
  memset(p, 7, 5);
  CHILD_CHECK(debugalloc::protalloc_check(p) == p);
  CHILD_CHECK(env.err().empty());

  // Release poisons the whole chunk and keeps it; the next block of the class reuses it.
  safefree(p, false);
  CHILD_CHECK_EQ(debugalloc::protalloc_bytes_in_use(), base);
  for (int k = 0; k < 8; ++k) CHILD_CHECK_EQ(int{p[k]}, 0xdb);
  debugalloc::protalloc_check(p);
  CHILD_CHECK(
      std::regex_match(env.err(), std::regex("self mismatch in check ip=0x[0-9a-f]+ self=\\(nil\\) class=five\n")));
  env.mark();
  auto* q = static_cast<unsigned char*>(safemalloc(6, "six", false));
  CHILD_CHECK(q == p);
  CHILD_CHECK(env.err().empty());

  // A byte written after release shows at the periodic check: here every third allocation.
  safefree(q, false);
  q[3] = 0;
  debugalloc::protalloc_set_check_interval(2);
  void* others[3];
  others[0] = safemalloc(100, "other", false);
  others[1] = safemalloc(100, "other", false);
  CHILD_CHECK(env.err().empty());
  others[2] = safemalloc(100, "other", false);
  char expected[128];
  snprintf(expected, sizeof expected, "corrupt free cell %p class=six size=8 wp=%p\n", static_cast<void*>(q),
           static_cast<void*>(q + 4));
  CHILD_CHECK_EQ(env.err(), std::string(expected));
  for (void* o : others) safefree(o, false);
  memman::shutdown();
  env.pass();
}

TEST(debugalloc, prot_poisons_keeps_and_checks_released_blocks) { IN_CHILD(prot_child); }

void fixed_child() {
  child_env env;
  memman::initialize(memman::MODE_FIXED, "debugalloc_test");
  CHILD_CHECK(env.err().empty());
  void* p = safemalloc(3, "three", false);
  CHILD_CHECK_EQ(marker_of(p), memman::MARK_FIXED);
  safefree(p, false);
  void* q = safemalloc(4, "four", false);  // the same class, so the same cell
  CHILD_CHECK(q == p);
  void* r = safemalloc(5, "five", false);  // the next class
  CHILD_CHECK(r != p);
  for (void* c : {q, r}) CHILD_CHECK_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);

  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  debugalloc::fixedalloc_print(f);
  fclose(f);
  // The manager's lock, q and r; the area holds the lock's cell and two more.
  std::string line = text;
  free(text);
  CHILD_CHECK(std::regex_match(line, std::regex("fixedalloc calls=3 bytes=\\d+ total=\\d+\n")));
  safefree(q, false);
  safefree(r, false);
  memman::shutdown();
  env.pass();
}

TEST(debugalloc, fixed_cells_are_recycled_by_class) { IN_CHILD(fixed_child); }

}  // namespace
