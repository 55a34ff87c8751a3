// A scratch buffer from the tagged allocator for the file layer's chunked copies and hashes,
// freed when it goes out of scope. A failed allocation is reported by the allocator and thrown as
// std::bad_alloc. One owner, one thread.
#pragma once

#include <cstdint>
#include <new>

#include "base/memman.h"

class tagged_buffer {
 public:
  tagged_buffer(uint64_t n, const char* tag) : p_(static_cast<char*>(safemalloc(n ? n : 1, tag, true))) {
    if (!p_) throw std::bad_alloc();
  }
  ~tagged_buffer() { safefree(p_, true); }
  tagged_buffer(const tagged_buffer&) = delete;
  tagged_buffer& operator=(const tagged_buffer&) = delete;

  char* get() const { return p_; }

 private:
  char* p_;
};

// The chunk of the chunked transfers and hashes.
constexpr int32_t FILE_CHUNK = 16384;
