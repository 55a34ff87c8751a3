// assoc_list: the lookup form of a small hashed table: its element pointers side by side with a
// cheap 32-bit hash of each element's key, searched from end to end. For a few entries this beats
// hashing the whole key well enough for the open-addressing index (base/assoc_index.h): a probe
// costs its cheap hash and one comparison of 32 bits per element, and only elements whose hash
// agrees are judged by the table.
//
// Memory: 12 bytes per slot, in one block that doubles from 4 slots up to kMost.
//
// Thread safety: none of its own; the owning table calls it under its table lock.
#pragma once

#include <cstddef>
#include <cstdint>

class arena;

class assoc_list {
 public:
  // The most elements a list holds.
  static constexpr uint32_t kMost = 16;

  assoc_list() = default;
  ~assoc_list() { release(); }
  assoc_list(const assoc_list&) = delete;
  assoc_list& operator=(const assoc_list&) = delete;

  bool active() const { return elements_ != nullptr; }
  uint32_t size() const { return used_; }
  // The bytes it holds.
  size_t bytes() const { return block_bytes(capacity_); }

  // Adds an element that is not yet listed. False when the list is full (kMost elements) or the
  // memory for one more cannot be had; the list is then unchanged. A list that grows takes its
  // block from memory when given (given back with the arena, not by the list).
  bool add(uint32_t hash, void* element, arena* memory = nullptr) {
    if (used_ == capacity_) return add_grown(hash, element, memory);
    elements_[used_] = element;
    hashes_[used_] = hash;
    ++used_;
    return true;
  }
  // Removes a listed element (the last one takes its place; the memory goes with the last
  // element); unknown elements are ignored.
  void erase(const void* element);
  // Drops every element and the memory.
  void release() {
    if (elements_) drop();
  }

  // The first element listed under the hash for which accept(element) is true; null when none.
  template <class Accept>
  void* find(uint32_t hash, Accept&& accept) const {
    for (uint32_t i = 0; i < used_; ++i)
      if (hashes_[i] == hash && accept(elements_[i])) return elements_[i];
    return nullptr;
  }

 private:
  static constexpr uint32_t kFirst = 4;
  // release for a list that holds its block.
  void drop();
  // add for a full list: grows it first.
  bool add_grown(uint32_t hash, void* element, arena* memory);
  static size_t block_bytes(uint32_t capacity) { return capacity * (sizeof(void*) + sizeof(uint32_t)); }

  void** elements_ = nullptr;  // capacity pointers, then capacity hashes, in one block
  uint32_t* hashes_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t used_ = 0;
  bool borrowed_ = false;  // the block belongs to an arena
};
