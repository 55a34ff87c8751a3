// This build has no debugging allocators: setup says so and the memory manager leaves them off,
// so no block ever carries their marker words.
#include "base/debugalloc.h"

#include <cstdlib>

namespace debugalloc {

setup_result pagealloc_setup() { return setup_result::unavailable; }
void* pagealloc(uint64_t, bool) { return nullptr; }
// Unreachable while setup fails: every block of this build came from the C runtime heap.
void pagealloc_free(void* p, bool) { std::free(p); }

setup_result protalloc_setup() { return setup_result::unavailable; }
void* protalloc(uint64_t, const char*) { return nullptr; }
void protalloc_free(void* p) { std::free(p); }
void protalloc_check(void*) {}

setup_result fixedalloc_setup() { return setup_result::unavailable; }
void* fixedalloc(uint64_t) { return nullptr; }
void fixedalloc_free(void* p) { std::free(p); }

}  // namespace debugalloc
