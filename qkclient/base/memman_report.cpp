// The memory manager's statistics records, its messages and the allocation report "alloc.out".
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/memman_internal.h"
#include "base/private_file.h"

namespace memman {

namespace detail {

// The order must follow enum named_record, since allocreport pairs each label with g.named by
// index and find_record returns the entry at the matching index.
const char* const named_labels[REC_COUNT] = {"HEAP", "POOL", "MAPPOOL", "MAP", "STACK", "ALLAREAS", "TOTAL"};

// Books one allocation. curbyte is raised first because the peak and the trigger test both work on
// the total that includes this block.
void allocstats::alloc(uint64_t size) {
  curbyte += static_cast<int64_t>(size);
  newbyte += static_cast<double>(size);
  if (static_cast<uint64_t>(curbyte) > maxbyte) maxbyte = static_cast<uint64_t>(curbyte);
  if (size > maxsize) maxsize = size;
  newcall += 1;
  if (newcall - frecall > maxcall) maxcall = newcall - frecall;
  // The trigger fires on the total in use, not on the size of one request. With count 2 and value
  // 1000, a booking of 200 on top of 900 gives 1100, so a line is written and one trigger remains;
  // at count 0 nothing more is logged.
  if (remainingtriggers != 0 && static_cast<uint64_t>(curbyte) > triggervalue) {
    --remainingtriggers;
    message_unlimited("allocstats::alloc DB:%p allocated %zu, remainingtriggers:%zu inusebytes:%zu > triggervalue:%zu",
                      static_cast<void*>(debug::instance()), static_cast<size_t>(size),
                      static_cast<size_t>(remainingtriggers), static_cast<size_t>(curbyte),
                      static_cast<size_t>(triggervalue));
  }
}

// The peaks (maxbyte, maxsize, maxcall) stay as they are, so a record keeps its high-water marks
// after its blocks are gone.
void allocstats::free(uint64_t size) {
  curbyte -= static_cast<int64_t>(size);
  frebyte += static_cast<double>(size);
  frecall += 1;
}

void allocstats::set_trigger(uint64_t count, uint64_t value) {
  fprintf(stderr, "allocstats::set_trigger %p %s ispool:%d inusebytes:%zu count:%zu val:%zu\n",
          static_cast<void*>(this), name ? name : "", ispool ? 1 : 0, static_cast<size_t>(curbyte),
          static_cast<size_t>(count), static_cast<size_t>(value));
  fflush(stderr);
  remainingtriggers = count;
  triggervalue = value;
}

// Open addressing with linear probing. Entries are never removed, so the first empty slot proves
// the tag is absent. Names are compared by content, so equal literals at different addresses share
// a record; pool belongs to the key but not to the hash, so both kinds of one name start probing
// at the same slot.
int allocstats::find_or_add(const char* tag, bool pool) {
  size_t len = strlen(tag);
  uint64_t h = len;
  for (size_t k = 0; k < len; ++k)
    h = (h * 2) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(tag[k])));
  // The mask works as a modulo because the table size is a power of two. For "ab", h goes 2, 101,
  // 168, so probing starts at slot 168.
  int i = static_cast<int>(h & (tag_table_size - 1));
  for (int probes = 0; probes < tag_table_size; ++probes) {
    allocstats& r = g.tags[i];
    if (!r.name) {
      r.name = tag;
      r.ispool = pool;
      return i;
    }
    if (strcmp(r.name, tag) == 0 && r.ispool == pool) return i;
    i = (i + 1) & (tag_table_size - 1);
  }
  fputs("Cannot enter allocstats!\n", stderr);
  fflush(stderr);
  return 0;
}

void format_stamp(char* out, size_t n) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t secs = now.tv_sec;
  // Milliseconds scaled to fill five digits: 123456789 ns becomes 123, then 12300.
  int fraction = static_cast<int>(now.tv_nsec / 1000000) * 100;  // a millisecond clock
  tm t{};
  if (!localtime_r(&secs, &t)) {
    secs = 0;
    fraction = 0;
    localtime_r(&secs, &t);
  }
  snprintf(out, n, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, fraction);
}

void write_row(FILE* f, const allocstats& r, const char* label) {
  const char* text = (r.name && *r.name) ? r.name : (label ? label : "ERROR");
  fprintf(f, "%-30s", text);
  // A name of 30 or more characters would push the columns out of line, so the numbers continue on
  // a second row behind a padded "^".
  if (strlen(text) >= 30) fprintf(f, "...\n%-30s", "^");
  fputs(r.ispool ? "P" : "-", f);
  fprintf(f, " %13.0f %13.0f %11llu", r.newbyte, r.frebyte, static_cast<unsigned long long>(r.maxbyte));
  fprintf(f, " %11llu", static_cast<unsigned long long>(r.curbyte));
  fprintf(f, " %11.0f %11.0f %11.0f", r.newcall, r.frecall, r.maxcall);
  fprintf(f, " %11.0f", r.newcall - r.frecall);
  fprintf(f, " %11.2f", r.newcall != 0 ? r.newbyte / r.newcall : 0.0);
  fprintf(f, " %11llu", static_cast<unsigned long long>(r.maxsize));
  fputs("\n", f);
}

const allocstats* find_record(const char* name, bool pool) {
  if (!pool) {
    for (int k = 0; k < REC_COUNT; ++k)
      if (strcmp(named_labels[k], name) == 0) return &g.named[k];
  }
  for (const allocstats& r : g.tags)
    if (r.name && r.ispool == pool && strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

}  // namespace detail

using namespace detail;

namespace {

void vwrite_message(const char* fmt, va_list args) {
  char stamp[64];
  format_stamp(stamp, sizeof stamp);
  char prefix[128];
  int plen = snprintf(prefix, sizeof prefix, "%s [%d] ", stamp, static_cast<int>(getpid()));
  char body[2048];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(body, sizeof body, fmt, copy);
  va_end(copy);
  // One write per line, so lines of several threads do not mix.
  char line[sizeof prefix + sizeof body + 2];
  size_t blen = strlen(body);
  memcpy(line, prefix, static_cast<size_t>(plen));
  memcpy(line + plen, body, blen);
  line[plen + blen] = '\n';
  // The length is passed explicitly, as line has no terminating null. Text beyond the size of body
  // has already been cut by vsnprintf.
  fwrite(line, 1, static_cast<size_t>(plen) + blen + 1, stderr);
  fflush(stderr);
}

}  // namespace

void message(const char* fmt, ...) {
  // fetch_add returns the count before the increment, so values 0 to 100 pass and concurrent
  // callers each get a different number.
  if (g.message_count.fetch_add(1, std::memory_order_relaxed) >= message_limit) return;
  va_list args;
  va_start(args, fmt);
  vwrite_message(fmt, args);
  va_end(args);
}

void message_unlimited(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vwrite_message(fmt, args);
  va_end(args);
}

void allocreport(bool last) {
  // shutdown must call this before it clears the mode flags, or the last report would be skipped
  // here.
  if (!g.stats && !g.check) return;
  lock_hold hold;
  const char* path = g.report_path ? g.report_path : "alloc.out";
  // The report names tags and counts of the process's memory: readable by its owner only.
  int fd = open_private_append(path);
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    // fdopen takes over the descriptor only on success; after a failure it must be closed here,
    // otherwise fclose does it.
    if (fd >= 0) close(fd);
    fputs("cannot create allocreport\n", stderr);
    fflush(stderr);
    return;
  }
  fprintf(stderr, "sending allocreport to \"%s\"\n", path);
  fflush(stderr);
  char stamp[64];
  format_stamp(stamp, sizeof stamp);
  fprintf(f, last ? "LAST ======== %s ======== %s\n" : "======== %s ======== %s\n", g.title ? g.title : "", stamp);
  fprintf(f, "%-30sP%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s\n", "CLASS", "newbyte", "frebyte", "maxbyte", "curbyte",
          "newcall", "frecall", "maxcall", "curcall", "avgsize", "maxsize");
  for (int k = 0; k < REC_COUNT; ++k) write_row(f, g.named[k], named_labels[k]);
  // Tags with bytes still outstanding come first; the next loop uses the opposite condition, so a
  // tag in use gets exactly one row.
  for (const allocstats& r : g.tags)
    if (r.name && r.frebyte < r.newbyte) write_row(f, r, nullptr);
  for (const allocstats& r : g.tags)
    if (r.name && !(r.newbyte > r.frebyte)) write_row(f, r, nullptr);
  if (g.check) {
    // Runs from the newest block to the oldest. tracked_free neither unlinks nor releases blocks
    // in CHECK mode, so freed ones are still readable here.
    for (check_header* h = g.live_list; h; h = h->next) {
      // The low 10 bits of magic are the tag index; the array flag 0x400 lies just above them and
      // is masked off.
      const char* tag = g.tags[h->magic & tag_index_mask].name;
      if (!tag) tag = "";
      const unsigned char* user = reinterpret_cast<const unsigned char*>(h) + g.header_size;
      if (reinterpret_cast<uintptr_t>(h->self) == FREED) {
        // tracked_free stored this checksum at release, so a difference means the user data was
        // written to afterwards.
        if (static_cast<uint32_t>(crc32(0L, user, h->size)) != h->content_crc)
          fprintf(f, "MEMMAN ERROR corrupted %p %s %d\n", static_cast<void*>(h), tag, static_cast<int>(h->size));
      } else {
        // The contents are not written: leaked blocks may hold passwords or keys.
        fprintf(f, "MEMMAN ERROR leak %p, %d bytes, class %s\n", static_cast<const void*>(user),
                static_cast<int>(h->size), tag);
      }
    }
  }
  fclose(f);
}

void dumpmemstats(bool keep) {
  if (!g.active) return;
  // Without REPEAT, a file named "dumpmemstats" in the current folder requests the report. Unless
  // keep is set it is removed first, so one file yields one report.
  if (!g.repeat) {
    if (access("dumpmemstats", F_OK) != 0) return;
    if (!keep) unlink("dumpmemstats");
  }
  allocreport(false);
}

}  // namespace memman
