// The memory manager's own state and block layouts, shared by its source files and read by its
// tests. Everything here is guarded by the manager's lock while a mode is on; the mode flags are
// written only by initialize and shutdown, which run while the process has a single thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/memman.h"
#include "base/qk_printf.h"

namespace memman {

// The manager's messages on the standard error stream, prefixed with the local time and the
// process id. Only the first message_limit messages of the process are written.
void message(const char* fmt, ...) QK_PRINTF(1, 2);
// The same line, not counted against the limit (the trigger line).
void message_unlimited(const char* fmt, ...) QK_PRINTF(1, 2);

namespace detail {

constexpr int message_limit = 101;
constexpr int tag_table_size = 1024;
constexpr uint32_t tag_index_mask = 0x3ff;
constexpr uint64_t page_limit = 100000;  // pagealloc serves blocks below this size

// One statistics record: a tag's (or a named total's) bookings.
struct allocstats {
  const char* name;  // the tag itself, not a copy: tags live as long as the process
  bool ispool;
  double newbyte;
  double frebyte;
  uint64_t maxbyte;
  int64_t curbyte;
  double newcall;
  double frecall;
  double maxcall;
  uint64_t maxsize;
  uint64_t remainingtriggers;
  uint64_t triggervalue;

  void alloc(uint64_t size);
  void free(uint64_t size);
  void set_trigger(uint64_t count, uint64_t value);
  // The index of the (tag, pool) record in the tag table, entered when new; 0 when the table is full.
  static int find_or_add(const char* tag, bool pool);
};

enum named_record : int { REC_HEAP, REC_POOL, REC_MAPPOOL, REC_MAP, REC_STACK, REC_ALLAREAS, REC_TOTAL, REC_COUNT };
extern const char* const named_labels[REC_COUNT];

// Headers keep the user data 16-byte aligned (the C runtime heap's alignment, which C++ objects
// may rely on); the padding sits at the start so that magic is the last word before the data.
struct alignas(16) stats_header {
  uint32_t pad[2];
  uint32_t size;
  uint32_t magic;
};
static_assert(sizeof(stats_header) == 16 && offsetof(stats_header, magic) == 12);

struct alignas(16) check_header {
  unsigned char pad[12];
  uint32_t size;
  void* self;          // the user data while allocated, FREED once released
  check_header* next;  // the next older block of live_list
  uint32_t pad2;
  uint32_t content_crc;
  unsigned char guard[20];
  uint32_t magic;
};
static_assert(sizeof(check_header) == 64 && offsetof(check_header, magic) == 60);

struct state {
  bool active;
  bool check;
  bool stats;
  bool page;
  bool prot;
  bool fixed;
  bool repeat;
  bool check_headers;  // the header kind of manager blocks; stays after shutdown
  size_t header_size;
  size_t trailer_size;
  std::recursive_mutex* lock;
  char* title;
  char* report_path;
  check_header* live_list;
  unsigned char guard[20];
  std::atomic<int32_t> quiet_count;
  std::atomic<int32_t> message_count;
  int32_t checkptr_count;
  allocstats named[REC_COUNT];
  allocstats tags[tag_table_size];
};
extern state g;

// Holds the manager's lock for a scope when it exists.
class lock_hold {
 public:
  lock_hold() : lock_(g.lock) {
    if (lock_) lock_->lock();
  }
  ~lock_hold() {
    if (lock_) lock_->unlock();
  }
  lock_hold(const lock_hold&) = delete;
  lock_hold& operator=(const lock_hold&) = delete;

 private:
  std::recursive_mutex* lock_;
};

// The local time in the message writer's form "%04d/%02d/%02d-%02d:%02d:%02d.%05d".
void format_stamp(char* out, size_t n);
// One row of the report table; label names a named record (null for a tag's record).
void write_row(FILE* f, const allocstats& r, const char* label);
// A record by name for tests and tools: a named record ("HEAP", "TOTAL", ...) when pool is false
// and the name is one of those, else the tag's record; null when absent.
const allocstats* find_record(const char* name, bool pool);

// The 20-byte guard value copied into every CHECK header.
void memman_guard_bytes(unsigned char out[20]);

}  // namespace detail
}  // namespace memman
