// The tagged memory manager: every counted object and most program-owned blocks are allocated
// through safemalloc with a tag naming what they are ("stringbase", "assocelem", ...).
//
// Without a memory mode the manager is the C runtime heap and nothing more: no lock, no header.
// One diagnosis mode may be chosen once at start-up (memman::initialize): STATS books every block on
// a per-tag statistics record, CHECK additionally guards each block with a header and trailer, keeps
// freed blocks with a checksum and lists leaks and corruption in the report "alloc.out"; PAGE, PROT
// and FIXED select the debugging allocators. With a mode on, one process-wide lock serialises all
// allocation. initialize runs before other threads start, shutdown after they have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Allocates size bytes tagged with tag (a literal: the manager keeps the pointer, not a copy).
// Returns null when the block cannot be had; the failure is reported unless a try-allocation runs.
void* safemalloc(uint64_t size, const char* tag, bool array);
// Releases a block of any allocator, or of the C runtime heap; null is ignored.
void safefree(void* p, bool array);
void* saferealloc(void* old, uint64_t oldsize, uint64_t newsize, const char* tag, bool array);

namespace memman {

// Mode flag words of initialize.
enum : uint32_t {
  MODE_LOCK = 0x1,  // implied by any other flag: the manager's lock exists
  MODE_CHECK = 0x2,
  MODE_PAGE = 0x4,
  MODE_STATS = 0x8,
  MODE_PROT = 0x10,
  MODE_FIXED = 0x20,
  MODE_REPEAT = 0x40,
  MODE_STATSREPEAT = 0x48,
};

// Marker words: the 32 bits immediately before every user pointer say which allocator made it.
constexpr uint32_t MAGIC_BASE = 0xb37ec000u;  // + tag index (low 10 bits) + 0x400 for arrays
constexpr uint32_t MAGIC_MASK = 0xfffff800u;
constexpr uint32_t MAGIC_ARRAY = 0x400u;
constexpr uint32_t MARK_PAGE = 0xeeeeeeeeu;
constexpr uint32_t MARK_PROT = 0xbbbbbbbbu;
constexpr uint32_t MARK_FIXED = 0xccccccccu;
constexpr uintptr_t FREED = 0x87654321u;  // self and trailer of a freed CHECK block

void initialize(uint32_t flags, const char* title);
void shutdown();
void allocreport(bool last);
uint64_t set_trigger(const char* tag, bool pool, uint64_t count, uint64_t value);
// Replaces the calling thread's tag for untagged allocations; null and no effect while no mode is on.
const char* set_thread_tag(const char* tag);
// Like safemalloc, but a failure is not reported: the caller handles it.
void* trymalloc(uint64_t size, const char* tag, bool array);
char* strdup(const char* text);
char16_t* strdup(const char16_t* text);
void dumpmemstats(bool keep);
void stack_alloc(int32_t size);
void stack_free(int32_t size);
uint64_t curbytes();
uint64_t maxbytes();
void* checkptr(void* p);

bool active();
// Asks the system to back a block of at least LARGE_BLOCK bytes that will be filled whole (a
// message's text, a received frame) with large pages: one fault per 2 MiB instead of per 4 KiB.
// Smaller blocks and the debugging allocators' blocks are left alone.
constexpr uint64_t LARGE_BLOCK = uint64_t{8} << 20;
void advise_large(void* p, uint64_t size);
bool stats_on();
bool check_on();

// Where the report goes; "alloc.out" in the current folder unless set.
void set_report_path(const char* path);

}  // namespace memman

// Sets a thread tag for the scope and restores the previous one.
class memtag_guard {
 public:
  explicit memtag_guard(const char* tag) : previous_(memman::set_thread_tag(tag)) {}
  ~memtag_guard() { memman::set_thread_tag(previous_); }
  memtag_guard(const memtag_guard&) = delete;
  memtag_guard& operator=(const memtag_guard&) = delete;

 private:
  const char* previous_;
};

// operator new of a tagged class: C++ allocation must not return null.
inline void* qk_tagged_new(std::size_t n, const char* tag, bool array) {
  void* p = safemalloc(n, tag, array);
  if (!p) throw std::bad_alloc();
  return p;
}

// Gives a class its own allocation operators, tagged with its name ("name" and "name[]").
// Every class derived from countptr declares one, so the statistics name the real class.
#define QK_ALLOC_TAG(name)                                                                 \
  static void* operator new(std::size_t n) { return qk_tagged_new(n, name, false); }       \
  static void* operator new[](std::size_t n) { return qk_tagged_new(n, name "[]", true); } \
  static void* operator new(std::size_t, void* where) noexcept { return where; }           \
  static void operator delete(void* p) noexcept { safefree(p, false); }                    \
  static void operator delete[](void* p) noexcept { safefree(p, true); }
