// protalloc and fixedalloc, and the message writer of all three debugging allocators. Their raw
// blocks come from the C runtime heap; pagealloc's pages are in debugalloc_page_posix.cpp.
#include "base/debugalloc.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/debugalloc_internal.h"
#include "base/hashcode.h"
#include "base/memman.h"

namespace debugalloc {
namespace detail {
namespace {

// Texts waiting for the error report; more than fit are on the standard error stream only.
constexpr int pending_limit = 8;
constexpr size_t text_size = 256;
char pending[pending_limit][text_size];
int pending_count = 0;

void vwrite(bool report, const char* fmt, va_list args) {
  char text[text_size];
  vsnprintf(text, sizeof text, fmt, args);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  if (report && debug::instance() && pending_count < pending_limit) memcpy(pending[pending_count++], text, text_size);
}

}  // namespace

void message(bool report, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vwrite(report, fmt, args);
  va_end(args);
}

void flush_reports() {
  if (pending_count == 0) return;
  // The report may allocate and so come back here: take the texts out first.
  char texts[pending_limit][text_size];
  int n = pending_count;
  memcpy(texts, pending, sizeof texts);
  pending_count = 0;
  for (int k = 0; k < n; ++k) debug::error_report("%s", texts[k]);
}

void die(bool report, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vwrite(report, fmt, args);
  va_end(args);
  flush_reports();
  _exit(1);
}

}  // namespace detail

using detail::flush_reports;
using detail::message;

int32_t size_class(uint64_t n) {
  if (n < 4) return 2;
  return 64 - __builtin_clzll(n - 1);
}

// ---- protalloc ----
//
// A block: its header, then the user data of the class's full chunk size. The guard record (a digest
// of a fixed text, then the marker word) is the header's last 24 bytes, so MARK_PROT is the word
// right before the user data. Released blocks stay, poisoned with 0xdb, on their class's free list,
// whose cells come from pages of 128 and are recycled.

namespace {

constexpr int32_t class_count = 32;
constexpr uint8_t poison = 0xdb;
constexpr uint32_t poison_word = 0xdbdbdbdbu;
constexpr int32_t cells_per_page = 128;

struct prot_header {
  uint32_t size;      // the chunk size
  const char* owner;  // the tag of the current or last owner
  prot_header* self;  // the header itself while in use; null once released
  unsigned char guard[24];
};
static_assert(sizeof(prot_header) == 48 && offsetof(prot_header, guard) == 24);

struct cons_cell {
  uint32_t chunk;
  cons_cell* next;
  void* block;  // the released block's user data
  const char* owner;
};

struct prot_state {
  bool ready = false;
  unsigned char guard[24] = {};
  cons_cell** heads = nullptr;  // class_count list heads, in a page of their own
  cons_cell* spare = nullptr;   // recycled cells
  int32_t calls = 0;            // allocations since the last full check
  int32_t interval = 10000;
  uint64_t bytes = 0;
};
prot_state prot;

prot_header* header_of(void* p) { return reinterpret_cast<prot_header*>(static_cast<char*>(p) - sizeof(prot_header)); }
const char* shown(const char* tag) { return tag ? tag : ""; }

// Compared a word at a time from the last to the first: damage right before the data shows first.
bool guard_matches(const unsigned char* g) {
  for (int k = 20; k >= 0; k -= 4)
    if (memcmp(g + k, prot.guard + k, 4) != 0) return false;
  return true;
}

void* raw_block(size_t size, size_t alignment) {
  void* p = alignment ? aligned_alloc(alignment, size) : malloc(size);
  if (!p) message(true, "alloc failed %d", static_cast<int>(size));
  return p;
}

cons_cell* take_cell() {
  if (!prot.spare) {
    auto* page = static_cast<cons_cell*>(raw_block(cells_per_page * sizeof(cons_cell), 4096));
    if (!page) detail::die(true, "getconscell error");
    for (int k = 0; k < cells_per_page; ++k) {
      page[k].next = prot.spare;
      prot.spare = &page[k];
    }
  }
  cons_cell* cell = prot.spare;
  prot.spare = cell->next;
  return cell;
}

void check_free_cell(const cons_cell* cell) {
  if (cell->chunk % 4 != 0) message(true, "bad chunksize %d", static_cast<int>(cell->chunk));
  const auto* words = static_cast<const unsigned char*>(cell->block);
  for (uint32_t at = 0; at + 4 <= cell->chunk; at += 4) {
    uint32_t w;
    memcpy(&w, words + at, 4);
    if (w != poison_word) {
      message(true, "corrupt free cell %p class=%s size=%d wp=%p", cell->block, shown(cell->owner),
              static_cast<int>(cell->chunk), static_cast<const void*>(words + at + 4));
      return;
    }
  }
}

void check_all_cells() {
  for (int32_t c = 0; c < class_count; ++c)
    for (const cons_cell* cell = prot.heads[c]; cell; cell = cell->next) check_free_cell(cell);
}

}  // namespace

setup_result protalloc_setup() {
  if (prot.ready) return setup_result::ready;
  static const char text[] = "qkclient protalloc guard";
  hashcode h;
  lowhash::hash_buffer(h, text, sizeof text - 1);
  memcpy(prot.guard, h.data(), hashcode::SIZE);
  memcpy(prot.guard + 20, &memman::MARK_PROT, 4);
  prot.heads = static_cast<cons_cell**>(raw_block(4096, 4096));
  if (!prot.heads) detail::die(false, "cannot allocate protalloc lists");
  memset(prot.heads, 0, 4096);
  prot.ready = true;
  return setup_result::ready;
}

void* protalloc(uint64_t size, const char* tag) {
  if (++prot.calls > prot.interval) {
    check_all_cells();
    prot.calls = 0;
  }
  int32_t c = size_class(size);
  if (c >= class_count) {
    flush_reports();
    return nullptr;  // no class holds it: the manager reports the failure
  }
  uint32_t chunk = uint32_t{1} << c;
  void* user = nullptr;
  if (cons_cell* cell = prot.heads[c]) {
    check_free_cell(cell);
    if (cell->chunk != chunk)
      message(true, "chunksize mismatch in alloc chunksize=%d n=%d", static_cast<int>(cell->chunk),
              static_cast<int>(chunk));
    prot_header* h = header_of(cell->block);
    if (h->self)
      message(true, "self mismatch in alloc ip=%p self=%p class=%s", static_cast<void*>(h), static_cast<void*>(h->self),
              shown(h->owner));
    h->self = h;
    h->owner = tag;
    prot.heads[c] = cell->next;
    cell->next = prot.spare;
    prot.spare = cell;
    user = cell->block;  // still poisoned
  } else if (auto* h = static_cast<prot_header*>(raw_block(sizeof(prot_header) + chunk, 0))) {
    h->size = chunk;
    h->owner = tag;
    h->self = h;
    memcpy(h->guard, prot.guard, sizeof h->guard);
    user = h + 1;
  }
  if (user) prot.bytes += chunk;
  flush_reports();
  return user;
}

void protalloc_free(void* p) {
  prot_header* h = header_of(p);
  if (!guard_matches(h->guard)) detail::die(true, "protmagic error");
  if (h->self != h) {
    // A second release or a damaged owner record: the block is left as it is.
    message(true, "self mismatch in free ip=%p self=%p class=%s", static_cast<void*>(h), static_cast<void*>(h->self),
            shown(h->owner));
    flush_reports();
    return;
  }
  prot.bytes -= h->size;
  h->self = nullptr;
  memset(p, poison, h->size);
  cons_cell* cell = take_cell();
  cell->chunk = h->size;
  cell->block = p;
  cell->owner = h->owner;
  int32_t c = size_class(h->size);
  cell->next = prot.heads[c];
  prot.heads[c] = cell;
  flush_reports();
}

void* protalloc_check(void* p) {
  prot_header* h = header_of(p);
  if (guard_matches(h->guard) && h->self != h)
    message(true, "self mismatch in check ip=%p self=%p class=%s", static_cast<void*>(h), static_cast<void*>(h->self),
            shown(h->owner));
  flush_reports();
  return p;
}

void protalloc_check_all() {
  if (!prot.ready) return;
  check_all_cells();
  flush_reports();
}

void protalloc_set_check_interval(int32_t interval) {
  prot.interval = interval;
  prot.calls = 0;
}

uint64_t protalloc_bytes_in_use() { return prot.bytes; }

// ---- fixedalloc ----
//
// A cell: a 32-bit requested size, padding, and a pointer-sized slot whose last 32 bits hold
// MARK_FIXED while the cell is in use and which links the free list of its class while it is free;
// then the chunk of the class. Cells are carved at a bump pointer and kept 16-byte aligned.

namespace {

constexpr uint64_t area_size = uint64_t{128} << 20;
constexpr size_t cell_header = 16;
constexpr size_t marker_at = 12;  // the slot's last 32 bits
constexpr size_t link_at = 8;

struct fixed_state {
  char* area = nullptr;
  char* bump = nullptr;
  char* heads[class_count] = {};
  int64_t cells = 0;
  int64_t bytes = 0;
  bool exiting = false;
};
fixed_state fixed;

uint32_t read32(const char* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

}  // namespace

setup_result fixedalloc_setup() {
  if (fixed.area) return setup_result::ready;
  fixed.area = static_cast<char*>(aligned_alloc(16, area_size));
  if (!fixed.area) return setup_result::failed;
  fixed.bump = fixed.area;
  return setup_result::ready;
}

void* fixedalloc(uint64_t size) {
  int32_t c = size_class(size);
  if (c >= class_count) return nullptr;  // no class holds it: the manager reports the failure
  char* cell = fixed.heads[c];
  if (cell) {
    memcpy(&fixed.heads[c], cell + link_at, sizeof(char*));
  } else {
    uint64_t need = (cell_header + (uint64_t{1} << c) + 15) & ~uint64_t{15};
    if (need > area_size - static_cast<uint64_t>(fixed.bump - fixed.area)) {
      fprintf(stderr, "fixedalloc out of space\n");
      fflush(stderr);
      // The exit handlers may allocate and come back here.
      if (fixed.exiting) _exit(1);
      fixed.exiting = true;
      exit(1);
    }
    cell = fixed.bump;
    fixed.bump += need;
  }
  ++fixed.cells;
  fixed.bytes += static_cast<int64_t>(size);
  auto requested = static_cast<uint32_t>(size);
  memcpy(cell, &requested, 4);
  memset(cell + 4, 0, 4);
  memcpy(cell + marker_at, &memman::MARK_FIXED, 4);
  return cell + cell_header;
}

void fixedalloc_free(void* p) {
  char* cell = static_cast<char*>(p) - cell_header;
  if (read32(cell + marker_at) != memman::MARK_FIXED) {
    // Released twice, or not a cell: it stays where it is.
    fprintf(stderr, "fixedalloc magic error\n");
    fflush(stderr);
    return;
  }
  uint32_t size = read32(cell);
  --fixed.cells;
  fixed.bytes -= size;
  int32_t c = size_class(size);
  memcpy(cell + link_at, &fixed.heads[c], sizeof(char*));  // the link replaces the marker
  fixed.heads[c] = cell;
}

bool fixedalloc_owns(const void* p) {
  const char* c = static_cast<const char*>(p);
  return fixed.area && c >= fixed.area && c < fixed.area + area_size;
}

void fixedalloc_print(FILE* stream) {
  fprintf(stream, "fixedalloc calls=%d bytes=%d total=%d\n", static_cast<int>(fixed.cells),
          static_cast<int>(fixed.bytes), static_cast<int>(fixed.bump - fixed.area));
}

}  // namespace debugalloc
