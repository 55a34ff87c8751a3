// arena: memory for a group of objects made together on one thread and let go together, such as
// the elements, attribute entries and values of a parsed XML tree. Memory comes in blocks taken from
// the allocator as the group grows and is given back only when the arena goes; taking a piece is a
// pointer bump.
//
// Lifetime: the arena is counted (refcounter<arena>). Whatever must outlive the code that fills it
// holds a reference: a counted piece (allocate_counted) holds one from its placing until
// release_counted, so an object placed that way keeps the memory under it however long some other
// holder keeps the object. Between start_filling and end_filling the pieces' references are
// counted without atomic operations and added at the end in one step; a piece released meanwhile
// is still counted right.
//
// A thread that lets many pieces go at once (the teardown of a tree) may hold a release_batch
// meanwhile: the releases of one arena made on that thread are then added up and taken from the
// count in one step when the batch ends. Releases are only delayed, so the arena never goes early.
//
// Thread safety: allocate, the counted pieces' placing and the filling belong to the one thread
// that fills the arena; owns, and the references, may be used from any thread once it is filled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/countptr.h"
#include "base/memman.h"

class arena {
 public:
  QK_ALLOC_TAG("arena")

  // Every piece is aligned for any object.
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t counted_header = kAlign;

  // first_block: the bytes of the first block (later blocks are at least twice the one before).
  explicit arena(size_t first_block);
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;
  ~arena();

  // The references (refcounter's interface): the last release destroys the arena. While the arena
  // is filled, the filler's references are counted as its pieces are.
  void addref() noexcept {
    if (filling_)
      ++pending_;
    else
      count_.fetch_add(1, std::memory_order_relaxed);
  }
  void addfirstref() noexcept { addref(); }
  void delref() noexcept;
  int64_t refcount() const noexcept { return count_.load(std::memory_order_relaxed); }

  // n bytes; throws std::bad_alloc when no block can be had.
  void* allocate(size_t n) {
    n = (n + kAlign - 1) / kAlign * kAlign;
    if (static_cast<size_t>(end_ - at_) < n) return grow(n);
    void* p = at_;
    at_ += n;
    return p;
  }
  // Whether p lies in a piece of this arena.
  bool owns(const void* p) const;
  // n bytes that hold a reference on the arena until release_counted. counted_header bytes before
  // the piece name the arena; a piece from the allocator has a null there (see heap_counted).
  void* allocate_counted(size_t n) {
    char* p = static_cast<char*>(allocate(counted_header + n));
    *reinterpret_cast<arena**>(p) = this;
    addref();
    return p + counted_header;
  }
  // The same layout from the allocator, with the tag: for classes whose objects may be placed in
  // an arena or not.
  static void* heap_counted(size_t n, const char* tag);
  // Releases a piece of allocate_counted or heap_counted.
  static void release_counted(void* p) noexcept;

  // The filler's bracket around placing many counted pieces (see above); the filler holds a
  // reference throughout.
  void start_filling() noexcept;
  void end_filling() noexcept;

  // The bytes of every block.
  size_t reserved() const { return reserved_; }

  // Takes over one reference on the object, given back when the arena goes: for objects that
  // pieces of the arena point at without holding a reference of their own. For the filler.
  void keep(countptr* object);

  // Delays this thread's releases of the first arena released while it is held (see above).
  // Batches do not nest: one made while another is held on the thread does nothing.
  class release_batch {
   public:
    release_batch() noexcept;
    ~release_batch();
    release_batch(const release_batch&) = delete;
    release_batch& operator=(const release_batch&) = delete;

   private:
    bool opened_;
  };

 private:
  struct block {
    block* next;
    size_t size;  // bytes after the header
  };
  static constexpr size_t kBlockHeader = (sizeof(block) + kAlign - 1) / kAlign * kAlign;
  // Held while filling, so that releases of pieces not yet counted never reach 0.
  static constexpr int64_t kFillingBias = int64_t{1} << 40;

  void* grow(size_t n);

  std::atomic<int64_t> count_{0};
  int64_t pending_ = 0;
  bool filling_ = false;
  struct kept {
    countptr* object;
    kept* next;
  };
  block* blocks_ = nullptr;
  kept* kept_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_;
  size_t reserved_ = 0;
};
