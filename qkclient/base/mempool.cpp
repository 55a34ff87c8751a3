/*
 * Makes every element a separate memory manager block of the pool's fixed size, whatever size was
 * asked for, and finds the way back through the owner pointer stored at its start.
 */
#include "base/mempool.h"

#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/memman.h"

void* mempool::alloc(int32_t size) {
  bool ok = size == 0 || size <= elemsize_;
  debug::assertfailed(ok, "chksize == 0 || chksize <= elemsize", "mempool", __LINE__);
  // The caller would write past the element.
  if (!ok) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  void* element = safemalloc(static_cast<uint64_t>(allocsize_), name_, false);
  if (!element) return nullptr;
  count_.fetch_add(1, std::memory_order_relaxed);
  memcpy(element, &owner_, sizeof owner_);
  return element;
}

void mempool::free(void* element) {
  if (!element) return;
  count_.fetch_sub(1, std::memory_order_relaxed);
  safefree(element, false);
}

void mempool::free_element(void* element) {
  if (!element) return;
  mempoolowner* owner;
  // The owner pointer must still be intact here, so users of an element must not overwrite its
  // first word.
  memcpy(&owner, element, sizeof owner);
  owner->pool.free(element);
}
