// The debugging allocators the memory modes PAGE, PROT and FIXED select, so that memory faults show
// themselves: pagealloc ends every block at the end of its own pages, which become inaccessible on
// release (an overrun or a use after release faults at once); protalloc guards every block with a
// record in front of it and poisons released blocks, which it keeps for reuse by blocks of the same
// size class and verifies at reuse and periodically; fixedalloc carves power-of-two cells from one
// fixed area. Each marks its blocks with its own 32-bit word right before the user data
// (memman::MARK_PAGE, MARK_PROT, MARK_FIXED), which is how safefree tells them apart.
//
// Messages go to the standard error stream and, where noted, to the error report of the diagnostics
// object. Exhaustion and a damaged protalloc guard end the process with exit code 1.
//
// Thread safety: none of their own. Every call comes from the memory manager under its lock; the
// diagnosis calls (protect, page state, checks, print) must hold that lock too or run while the
// process has one thread.
#pragma once

#include <cstdint>
#include <cstdio>

namespace debugalloc {

enum class setup_result { ready, unavailable, failed };

// The size class of a request: 2 below 4 bytes, otherwise the number of significant bits of n - 1;
// a class c holds chunks of 2^c bytes. Classes end at 31.
int32_t size_class(uint64_t n);

// ---- pagealloc (PAGE) ----
// A region of region_pages pages, inaccessible until a block takes them.
constexpr int32_t region_pages = 16384;
// Page states.
enum : int32_t { PAGE_FREE = 0, PAGE_INNER = 1, PAGE_LAST = 2 };
// Page protections as the page calls take them.
enum : int32_t { PAGE_NOACCESS = 1, PAGE_READONLY = 2, PAGE_READWRITE = 4 };

// Reserves the region; "cannot allocate pages" ends the process.
setup_result pagealloc_setup();
// A block of size bytes (below 100000) ending at the end of its last usable page; an array gets one
// more page that stays inaccessible. Ends the process when no run of free pages is left.
void* pagealloc(uint64_t size, bool array);
void pagealloc_free(void* p, bool array);
// Gives the block's pages (at least minimum of them) the protection.
void pagealloc_protect(void* p, int32_t protection, int32_t minimum);
// The state of the page holding the address; -1 outside the region or without one.
int32_t pagealloc_page_state(const void* address);
// The allocator's page size (the system's).
uint64_t pagealloc_page_size();

// ---- protalloc (PROT) ----
setup_result protalloc_setup();
void* protalloc(uint64_t size, const char* tag);
void protalloc_free(void* p);
// Reports a block whose guard is intact but whose owner record says it was released; returns p.
void* protalloc_check(void* p);
// Checks the poison of every released block.
void protalloc_check_all();
// The full check runs on every interval+1-th allocation, counted from now (10000 at set-up).
void protalloc_set_check_interval(int32_t interval);
// Sum of the chunk sizes of the blocks in use.
uint64_t protalloc_bytes_in_use();

// ---- fixedalloc (FIXED) ----
// failed: the area could not be had.
setup_result fixedalloc_setup();
void* fixedalloc(uint64_t size);
void fixedalloc_free(void* p);
// Whether the address lies in the area (a cell released twice has lost its marker, but is still not
// the C runtime heap's).
bool fixedalloc_owns(const void* p);
// "fixedalloc calls=%d bytes=%d total=%d": cells in use, bytes in use, bytes of the area used.
void fixedalloc_print(FILE* stream);

}  // namespace debugalloc
