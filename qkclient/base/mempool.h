// mempool: hands out fixed-size elements through the memory manager under one tag, and counts
// those not yet returned. Every element's first word points to the pool's owner (mempoolowner), so
// an element can be returned knowing only the element. The pool keeps no free list.
// Thread safety: alloc and free may run on any thread; the count is atomic.
#pragma once

#include <atomic>
#include <cstdint>

class mempoolowner;

class mempool {
 public:
  // name is the allocation tag of the elements (a literal); a caller may ask for up to elemsize
  // bytes, and every element takes allocsize bytes.
  mempool(const char* name, mempoolowner* owner, int32_t elemsize, int32_t allocsize)
      : name_(name), owner_(owner), elemsize_(elemsize), allocsize_(allocsize) {}
  mempool(const mempool&) = delete;
  mempool& operator=(const mempool&) = delete;

  // An element with the owner in its first word; a size above elemsize fails the assertion and
  // throws. Null, not counted, when the memory manager has no block.
  void* alloc(int32_t size);
  // Returns an element to its pool; null is ignored.
  void free(void* element);
  // Returns an element to the pool its first word leads to.
  static void free_element(void* element);

  const char* name() const { return name_; }
  int32_t elemsize() const { return elemsize_; }
  int32_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const char* name_;
  mempoolowner* owner_;
  int32_t elemsize_;
  int32_t allocsize_;
  std::atomic<int32_t> count_{0};
};

// The part by which a class holds a pool; its address is what the elements point to.
class mempoolowner {
 public:
  mempoolowner(const char* name, int32_t elemsize, int32_t allocsize) : pool(name, this, elemsize, allocsize) {}
  mempoolowner(const mempoolowner&) = delete;
  mempoolowner& operator=(const mempoolowner&) = delete;

  mempool pool;
};
