// Counts the benchmark program's calls of malloc (every operator new and every C allocation goes
// through it), for the "allocs" counters. Include it in one source of a program only: it defines
// malloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void* __libc_malloc(size_t);

inline std::atomic<int64_t> g_mallocs{0};

extern "C" void* malloc(size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
