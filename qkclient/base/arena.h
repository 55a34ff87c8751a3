// arena: memory for a group of objects made together on one thread and let go together, such as
// the elements, attribute entries and values of a parsed XML tree. Memory comes in blocks taken from
// the allocator as the group grows and is given back only when the arena goes; taking a piece is a
// pointer bump.
//
// Lifetime: the arena is counted. Whatever must outlive the code that fills it holds a reference:
// a counted piece (allocate_counted) holds one from its placing until release_counted, so an object
// placed that way keeps the memory under it however long some other holder keeps the object.
//
// Thread safety: allocate and the counted pieces' placing belong to the one thread that fills the
// arena; owns, and the references, may be used from any thread once the arena is filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/countptr.h"

class arena : public countptr {
 public:
  QK_ALLOC_TAG("arena")

  // Every piece is aligned for any object.
  static constexpr size_t kAlign = alignof(std::max_align_t);

  // first_block: the bytes of the first block (later blocks are at least as large as it).
  explicit arena(size_t first_block);
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;
  ~arena() override;

  // n bytes; throws std::bad_alloc when no block can be had.
  void* allocate(size_t n);
  // Whether p lies in a piece of this arena.
  bool owns(const void* p) const;
  // n bytes that hold a reference on the arena until release_counted. counted_header bytes before
  // the piece name the arena; a piece from the allocator with a null there (see heap_counted)
  // is released to the allocator instead.
  void* allocate_counted(size_t n);
  // The same layout from the allocator, with the tag: for classes whose objects may be placed in
  // an arena or not.
  static void* heap_counted(size_t n, const char* tag);
  // Releases a piece of allocate_counted or heap_counted.
  static void release_counted(void* p) noexcept;
  static constexpr size_t counted_header = kAlign;

  // The bytes of every block.
  size_t reserved() const { return reserved_; }

 private:
  struct block {
    block* next;
    size_t size;  // bytes after the header
  };
  static constexpr size_t kBlockHeader = (sizeof(block) + kAlign - 1) / kAlign * kAlign;

  void* grow(size_t n);

  block* blocks_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_;
  size_t reserved_ = 0;
};
