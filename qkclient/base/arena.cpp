/*
 * Hands out pieces from a chain of blocks and decides when the whole chain is freed. Handles and
 * counted pieces share one count, and whichever release brings it to 0 deletes the arena. delref
 * takes one off that count at once, or notes it in this thread's open batch for the batch's
 * destructor to subtract.
 */
#include "base/arena.h"

#include <algorithm>
#include <new>

namespace {

// This thread's open batch: the arena it delays releases of (null until one is released) and the
// releases delayed.
struct open_batch {
  bool open = false;
  arena* owner = nullptr;
  int64_t delayed = 0;
};
thread_local open_batch batch;

}  // namespace

arena::arena(size_t first_block) : next_block_(std::max<size_t>(first_block, 4096)) {}

arena::~arena() {
  // The list nodes lie in the blocks themselves, so this walk must finish before any block is
  // freed.
  for (kept* k = kept_; k; k = k->next) k->object->delref();
  for (block* b = blocks_; b;) {
    block* next = b->next;
    safefree(b, true);
    b = next;
  }
}

// The rest of the current block is left unused. With next_block_ at 4096, a piece of 5008 bytes
// gets a block of exactly 5008, and the next is planned at 10016.
void* arena::grow(size_t n) {
  const size_t size = std::max(next_block_, n);
  auto* b = static_cast<block*>(safemalloc(kBlockHeader + size, "arena[]", true));
  if (!b) throw std::bad_alloc();
  b->next = blocks_;
  b->size = size;
  blocks_ = b;
  reserved_ += size;
  // Each block doubles the last, so a group of any size takes few blocks.
  next_block_ = size * 2;
  char* start = reinterpret_cast<char*>(b) + kBlockHeader;
  at_ = start + n;
  end_ = start + size;
  // Pieces are taken in order, so large pages cost at most the one being filled.
  memman::advise_large(start, size);
  return start;
}

void arena::keep(countptr* object) { kept_ = new (allocate(sizeof(kept))) kept{object, kept_}; }

bool arena::owns(const void* p) const {
  const char* q = static_cast<const char*>(p);
  for (const block* b = blocks_; b; b = b->next) {
    const char* start = reinterpret_cast<const char*>(b) + kBlockHeader;
    if (q >= start && q < start + b->size) return true;
  }
  return false;
}

void* arena::heap_counted(size_t n, const char* tag) {
  char* p = static_cast<char*>(qk_tagged_new(counted_header + n, tag, false));
  *reinterpret_cast<arena**>(p) = nullptr;
  return p + counted_header;
}

void arena::release_counted(void* p) noexcept {
  if (!p) return;
  char* header = static_cast<char*>(p) - counted_header;
  arena* owner = *reinterpret_cast<arena**>(header);
  if (owner)
    owner->delref();
  else
    safefree(header, false);
}

void arena::delref() noexcept {
  open_batch& b = batch;
  // A release made while filling goes straight to the count, where the bias absorbs it.
  if (b.open && !filling_ && (b.owner == this || !b.owner)) {
    b.owner = this;
    ++b.delayed;
    return;
  }
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

arena::release_batch::release_batch() noexcept : opened_(!batch.open) { batch.open = true; }

arena::release_batch::~release_batch() {
  if (!opened_) return;
  open_batch& b = batch;
  arena* owner = b.owner;
  const int64_t delayed = b.delayed;
  // Closed before the delete, so that releases made by the arena's destructor are not noted in a
  // batch that has already been settled.
  b = open_batch();
  if (owner && owner->count_.fetch_sub(delayed, std::memory_order_acq_rel) == delayed) delete owner;
}

void arena::start_filling() noexcept {
  if (filling_) return;
  filling_ = true;
  count_.fetch_add(kFillingBias, std::memory_order_relaxed);
}

void arena::end_filling() noexcept {
  if (!filling_) return;
  filling_ = false;
  // With one handle, two pieces placed and one dropped, the count stands at 1 + bias - 1; adding 2
  // - bias leaves 2.
  count_.fetch_add(pending_ - kFillingBias, std::memory_order_acq_rel);
  pending_ = 0;
}
