// The debugging allocators the memory modes PAGE, PROT and FIXED select: guard pages, guarded and
// poisoned recycled blocks, and power-of-two cells in one area. Each marks its blocks with its own
// 32-bit word right before the user data (memman::MARK_PAGE, MARK_PROT, MARK_FIXED). They are
// called only under the memory manager's lock.
#pragma once

#include <cstdint>

namespace debugalloc {

enum class setup_result { ready, unavailable, failed };

setup_result pagealloc_setup();
void* pagealloc(uint64_t size, bool array);
void pagealloc_free(void* p, bool array);

setup_result protalloc_setup();
void* protalloc(uint64_t size, const char* tag);
void protalloc_free(void* p);
// Checks a protalloc block's guards and reports damage.
void protalloc_check(void* p);

// failed: the area could not be had.
setup_result fixedalloc_setup();
void* fixedalloc(uint64_t size);
void fixedalloc_free(void* p);

}  // namespace debugalloc
