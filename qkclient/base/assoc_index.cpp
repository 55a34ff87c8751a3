#include "base/assoc_index.h"

#include "base/memman.h"

// The smallest capacity (at least kMinCapacity) that holds n elements within 7/8 of its slots.
uint32_t assoc_index::capacity_for(uint32_t n) {
  uint64_t capacity = static_cast<uint64_t>(n) * 8 / 7;
  while (capacity - capacity / 8 < n) ++capacity;
  if (capacity < kMinCapacity) return kMinCapacity;
  return capacity > kMaxCapacity ? kMaxCapacity : static_cast<uint32_t>(capacity);
}

bool assoc_index::start(uint32_t n) {
  release();
  return rebuild(capacity_for(n));
}

void assoc_index::drop() {
  safefree(slots_, true);
  slots_ = nullptr;
  ctrl_ = nullptr;
  capacity_ = 0;
  used_ = 0;
  deleted_ = 0;
}

// Moves every element into a new block of the given capacity (an empty one when the index had
// none). On failure the index is released.
bool assoc_index::rebuild(uint32_t new_capacity) {
  void* block = safemalloc(block_bytes(new_capacity), "associndex[]", true);
  if (!block) {
    release();
    return false;
  }
  void** old_slots = slots_;
  unsigned char* old_ctrl = ctrl_;
  const uint32_t old_capacity = capacity_;
  slots_ = static_cast<void**>(block);
  ctrl_ = reinterpret_cast<unsigned char*>(slots_ + new_capacity);
  memset(ctrl_, kEmpty, new_capacity + kGroup);
  capacity_ = new_capacity;
  used_ = 0;
  deleted_ = 0;
  for (uint32_t i = 0; i < old_capacity; ++i)
    if (old_ctrl[i] < 0x80) {
      void* e;
      memcpy(&e, old_slots + i, sizeof e);
      place(read_(e), e);
    }
  safefree(old_slots, true);
  return true;
}

bool assoc_index::reserve_one() {
  if (!active()) return false;
  if (used_ + deleted_ + 1 <= capacity_ - capacity_ / 8) return true;
  // Mostly live elements: grow by half. Else clear out the deleted slots at the same size.
  if (used_ + 1 <= capacity_ / 2) return rebuild(capacity_);
  if (capacity_ >= kMaxCapacity) {
    release();
    return false;
  }
  return rebuild(capacity_for(used_ + 1 + used_ / 2));
}

void assoc_index::place(uint32_t hash, void* element) {
  uint32_t pos = start_of(hash);
  for (;;) {
    if (const uint64_t free = free_slots(group_at(pos))) {
      const uint32_t i = slot_at(pos, free);
      if (ctrl_[i] == kDeleted) --deleted_;
      set_ctrl(i, static_cast<unsigned char>(hash & 0x7F));
      set_slot(i, element);
      ++used_;
      return;
    }
    pos = slot_after(pos, kGroup);
  }
}

void assoc_index::insert(uint32_t hash, void* element) { place(hash, element); }

void assoc_index::erase(uint32_t hash, const void* element) {
  if (!slots_) return;
  const uint64_t tag = hash & 0x7F;
  uint32_t pos = start_of(hash);
  for (uint32_t seen = 0; seen < capacity_; seen += kGroup) {
    const uint64_t group = group_at(pos);
    for (uint64_t m = matching(group, tag); m; m &= m - 1) {
      const uint32_t i = slot_at(pos, m);
      if (slot(i) != element) continue;
      set_ctrl(i, kDeleted);
      --used_;
      ++deleted_;
      // Shrink once the live elements fill less than 1/16 of a larger index.
      if (capacity_ > kMinCapacity && used_ < capacity_ / 16) rebuild(capacity_for(2 * used_));
      return;
    }
    if (empties(group)) return;
    pos = slot_after(pos, kGroup);
  }
}
