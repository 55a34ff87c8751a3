/*
 * Out-of-line half of the list: add_grown moves it to a larger block, erase fills the gap from the
 * end, and drop resets it once release finds a block.
 */
#include "base/assoc_list.h"

#include <cstring>
#include <new>

#include "base/arena.h"
#include "base/memman.h"

// Capacity runs 4, 8, 16. The fields change only once the new block is in hand, so a failed
// allocation leaves them as they were.
bool assoc_list::add_grown(uint32_t hash, void* element, arena* memory) {
  if (capacity_ >= kMost) return false;
  const uint32_t capacity = capacity_ ? 2 * capacity_ : kFirst;
  void* block = nullptr;
  try {
    block = memory ? memory->allocate(block_bytes(capacity)) : safemalloc(block_bytes(capacity), "assoclist[]", true);
  } catch (const std::bad_alloc&) {
  }
  if (!block) return false;
  void** elements = static_cast<void**>(block);
  uint32_t* hashes = reinterpret_cast<uint32_t*>(elements + capacity);
  if (used_) {
    memcpy(elements, elements_, used_ * sizeof(void*));
    memcpy(hashes, hashes_, used_ * sizeof(uint32_t));
  }
  // borrowed_ still describes the old block here, so it is tested before the next line overwrites
  // it.
  if (!borrowed_) safefree(elements_, true);
  borrowed_ = memory != nullptr;
  elements_ = elements;
  hashes_ = hashes;
  capacity_ = capacity;
  elements_[used_] = element;
  hashes_[used_] = hash;
  ++used_;
  return true;
}

void assoc_list::erase(const void* element) {
  for (uint32_t i = 0; i < used_; ++i) {
    if (elements_[i] != element) continue;
    // Decremented first, so used_ indexes the last element.
    --used_;
    elements_[i] = elements_[used_];
    hashes_[i] = hashes_[used_];
    if (used_ == 0) release();
    return;
  }
}

void assoc_list::drop() {
  if (!borrowed_) safefree(elements_, true);
  borrowed_ = false;
  elements_ = nullptr;
  hashes_ = nullptr;
  capacity_ = 0;
  used_ = 0;
}
