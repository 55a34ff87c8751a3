/*
 * Gathers cost, timing and sampling figures at run time and writes them to the debug log.
 * Candidates pass through filelog into one sorted tree that get_topfiles prints, and both use it,
 * with its counters, under stats_lock. Test chunks keep their call count and replayed numbers
 * under chunk_lock. Hash selection asks two sources in turn, a sampling threshold held in atomics
 * and a table of chosen words. reset_diagnostic_aids puts this shared state back for a new run;
 * elapsed records belong to their callers and are left alone.
 */
#include "diag/debug_aids.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/debug.h"
#include "base/startup.h"
#include "diag/debug.h"
#include "file/filemem.h"
#include "text/format.h"

namespace debug {

// constinit makes the slot itself ready before any run-time initialiser, so other start-up code
// may refer to it in any order.
constinit startup_slot<number_set> diagnostics_numbers([] { return new number_set(32, true); });

namespace {

const startup_slot_row<diagnostics_numbers> kDiagnosticsNumbers(startup_place::diagnostics_numbers,
                                                                "diagnostics number set");

std::mutex stats_lock;
topfiletree* top_files = nullptr;
int32_t candidates = 0;
int32_t inserted = 0;
// Starts at 0, so zero, negative and NaN values never rank.
double ranking_threshold = 0;

std::mutex chunk_lock;
bool reuse_initialised = false;
hashcode chunk_hash;
// Counts granted calls since the last reset, reused chunks included.
int32_t randchunk_calls = 0;
int saved_r1 = 0;
int saved_r2 = 0;

std::atomic<bool> sampling{false};
// While sampling is on, 0 means that every hash is selected.
std::atomic<uint32_t> sample_threshold{0};

// The ranking, made on first need; null when no memory could be had.
topfiletree* ranking() {
  if (!top_files) {
    // A failed allocation becomes null, so the callers can report it instead of throwing out of a
    // diagnostic call. Both callers hold stats_lock, which keeps two threads from making two
    // trees.
    try {
      top_files = new topfiletree;
    } catch (...) {
      top_files = nullptr;
    }
  }
  return top_files;
}

}  // namespace

// ---- Mapped files ----

void print_file_counts() {
  file_counts c = get_file_counts();
  debug::printf("FILE maxfile = %d, maxbyte = %d\n", c.max_open_files, c.max_open_bytes);
  debug::printf("FILE curfile = %d, curbyte = %d\n", c.open_files, c.open_bytes);
}

// ---- The ranking ----

bool topfiletree::add(double value, const ustring& text, int32_t id) {
  entry* e = make_node<entry>(value, text, id);
  if (!e) return false;
  if (!insert(e)) freenode(e);  // (value, id) pairs are unique: never taken
  return true;
}

// The larger value, then the larger id, sorts earlier. last() is therefore the smallest value and,
// among equals, the oldest entry, which is the one filelog evicts.
int32_t topfiletree::compare(const node* a, const node* b) const {
  const entry* x = as(a);
  const entry* y = as(b);
  if (x->value != y->value) return x->value > y->value ? -1 : 1;
  if (x->id != y->id) return x->id > y->id ? -1 : 1;
  return 0;
}

// Value and id form the sort key, so both must travel with the text.
void topfiletree::copyvalue(node* destination, const node* source) {
  auto* d = static_cast<entry*>(destination);
  d->value = as(source)->value;
  d->text = as(source)->text;
  d->id = as(source)->id;
}

void filelog(double value, int32_t maxfiles, const char* fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The text, cut at 4095 characters, goes through "%s" because it may itself hold percent signs.
  debug::printf("%s", text);
  std::lock_guard<std::mutex> hold(stats_lock);
  ++candidates;
  if (maxfiles <= 0 || !(value > ranking_threshold)) return;
  topfiletree* tree = ranking();
  if (!tree) {
    debug::error("debug::filelog cannot allocate topfiletree");
    return;
  }
  ++inserted;
  // The running number serves as the id, which keeps equal values distinct and ranks the later one
  // first.
  tree->add(value, ustring(text), inserted);
  // The threshold moves only when an entry is evicted. With maxfiles 3, the values 5, 1 and 7
  // leave it at 0; then 3 pushes out 1 and raises it to 3, so a later 2 is refused.
  if (tree->nodecount() <= maxfiles) return;
  while (tree->nodecount() > maxfiles) tree->erase(tree->last());
  ranking_threshold = topfiletree::as(tree->last())->value;
}

// Both arguments are only echoed in the head element; every entry held is written, and the ranking
// keeps its entries.
fileref get_topfiles(int32_t maxfiles, int32_t threshold) {
  std::lock_guard<std::mutex> hold(stats_lock);
  topfiletree* tree = ranking();
  if (!tree) {
    debug::error("debug::get_topfiles cannot allocate topfiletree");
    return fileref();
  }
  long files = tree->nodecount();
  debug::printf("Logging %ld files to filestats\n", files);
  fileref out;
  out.attach(new filelist(0));
  ustring head = format_string_std(
      "<filestats maxfiles=\"%d\" threshold=\"%d\" files=\"%ld\" candidates=\"%d\" "
      "inserted=\"%d\">\n",
      maxfiles, threshold, files, candidates, inserted);
  out->appendbuf(head.c_str(), head.bytelength());
  for (redblacktree::node* n = tree->first(); n && n != tree->nil(); n = tree->next(n)) {
    const ustring& text = topfiletree::as(n)->text;
    out->appendbuf(text.c_str(), text.bytelength());
  }
  // 13 is the byte length of this text, newline included, and has to change with it.
  out->appendbuf("</filestats>\n", 13);
  return out;
}

topfile_counts get_topfile_counts() {
  std::lock_guard<std::mutex> hold(stats_lock);
  return {candidates, inserted, ranking_threshold};
}

// ---- Elapsed-time statistics ----

elapsed_timing::elapsed_timing(elapsed_record& record) : record_(record), start_(debug::now()) { ++record_.active; }

// Must be called once per timing: going out of scope charges nothing and leaves active raised. The
// record is held by reference and must outlive the timing.
void elapsed_timing::stop() { elapsed(record_, debug::now() - start_); }

void elapsed(elapsed_record& record, double seconds) {
  // A direct call has no started timing behind it, so active is held at 0.
  if (record.active > 0) --record.active;
  ++record.count;
  record.total += seconds;
  if (record.count % record.report_every == 0 || seconds >= record.report_threshold)
    debug::printf("%s elapsed=%.3f total=%.3f count=%d average=%.3f", record.name.c_str(), seconds, record.total,
                  record.count, record.total / record.count);
}

// ---- Buffers ----

int32_t memdiffbounds(const void* first, const void* second, int32_t size, int32_t* lower, int32_t* upper) {
  if (size < 0) {
    debug::error("debug::memdiffbounds, buffer size of %d is incomprehensible", size);
    return -1;
  }
  // Neither bound is written for size 0.
  if (size == 0) return 0;
  auto* a = static_cast<const char*>(first);
  auto* b = static_cast<const char*>(second);
  const int32_t half = size / 2;
  int32_t low = 0;
  // Skips equal blocks of halving size, so everything before low is known to be equal. For 1024
  // bytes that differ at 300 to 399, low grows by 256, 32, 8 and 4 to 300.
  for (int32_t step = half; step > 1;) {
    if (memcmp(a + low, b + low, static_cast<size_t>(step)) == 0) low += step;
    step /= 2;
    if (low + step >= size) {
      debug::error("debug::memdiffbounds, lowerbound (%d) + jumpsize (%d) >= size (%d)", low, step, size);
      return -1;
    }
  }
  if (lower) *lower = low;
  int32_t high = half;
  // Starts in the middle and moves up after a difference, down after a match. In the same example
  // high goes 512, 256, 384, 448, 416, 400, 392, 396, 398, 399.
  for (int32_t step = half; step > 1;) {
    bool differ = memcmp(a + high, b + high, static_cast<size_t>(step)) != 0;
    step /= 2;
    high += differ ? step : -step;
    if (high + step > size) {
      debug::error("debug::memdiffbounds, upperbound (%d) + jumpsize (%d) > size (%d)", high, step, size);
      return -1;
    }
  }
  if (upper) *upper = high;
  return 1;
}

// Does no comparing: the caller has already found the value out of range. The flag is never set to
// true, so one flag can collect several checks.
void range_error(bool* flag, const char* name, int64_t value, int64_t low, int64_t high, bool hex) {
  if (hex)
    debug::error("%s value = 0x%llx out of range 0x%llx .. 0x%llx", name, static_cast<unsigned long long>(value),
                 static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
  else
    debug::error("%s value = %lld out of range %lld .. %lld", name, static_cast<long long>(value),
                 static_cast<long long>(low), static_cast<long long>(high));
  if (flag) *flag = false;
}

// ---- Test chunks ----

bool randchunk(fileref& chunk, hashcode& hash, int32_t maxcalls, int32_t minbytes, int32_t maxbytes, bool reuse) {
  std::lock_guard<std::mutex> hold(chunk_lock);
  if (randchunk_calls >= maxcalls) return false;
  ++randchunk_calls;
  // Both numbers are drawn even when saved ones replace them, so each granted call advances rand
  // by two.
  int r1 = rand();  // NOLINT: reproducible through srand, as the chunks are meant to be
  int r2 = rand();  // NOLINT
  if (reuse) {
    if (reuse_initialised) {
      // The chunk is rebuilt from these numbers, not stored, so the size limits must match the
      // first call's to give the same length.
      r1 = saved_r1;
      r2 = saved_r2;
    } else {
      saved_r1 = r1;
      saved_r2 = r2;
    }
  }
  // Limits in words: 16 and 64 bytes give 4 and 16, so n is 4 + r1 % 12, or 4 to 15 words.
  int32_t low = minbytes / 4;
  int32_t high = maxbytes / 4;
  int32_t n;
  if (low < high)
    n = low + r1 % (high - low);
  else
    n = high > 0 ? r1 % high : 1;  // below one word there is nothing to divide by
  // The remainder can be 0, for instance with minbytes 0.
  if (n <= 0) n = 1;
  chunk = fileref();
  chunk.alloc(4 * n);
  auto word = static_cast<uint32_t>(r2);
  for (int32_t i = 0; i < n; ++i) memcpy(chunk.data() + 4 * i, &word, 4);
  if (reuse && reuse_initialised) {
    hash = chunk_hash;
  } else {
    hash = chunk->lowhash();
  }
  if (reuse && !reuse_initialised) {
    chunk_hash = hash;
    reuse_initialised = true;
    debug::printf("debug::randchunk() reuse initialized.");
  }
  return true;
}

// ---- Hash sampling ----

void set_hash_sample_rate(int32_t permyriad) {
  // Rate 0 selects nothing: sampling goes off (its threshold would read as "all").
  if (permyriad <= 0) {
    sampling = false;
    sample_threshold = 0;
    return;
  }
  // 5000 gives 2^31; 10000 gives 2^32, which wraps to 0 in 32 bits, the value that selects every
  // hash.
  sample_threshold = static_cast<uint32_t>(static_cast<uint64_t>(permyriad * 0.0001 * 4294967296.0));
  // Set after the threshold, so a thread that sees sampling on does not find the initial 0.
  sampling = true;
}

// hash_selected applies the same cast, so words above 2^31 lead to the same key.
void add_selected_hash_word(uint32_t word) { diagnostics_numbers.get().set(univint(static_cast<int32_t>(word)), true); }

void clear_hash_selection() {
  diagnostics_numbers.get().clear();
  sampling = false;
  sample_threshold = 0;
}

bool hash_selected(const hashcode& hash) {
  uint32_t last;
  memcpy(&last, hash.data() + 16, 4);
  // A default-made hash is never sampled, even at the full rate, but may still match the set
  // below.
  if (sampling && !(hash == hashcode())) {
    uint32_t threshold = sample_threshold;
    if (threshold == 0) return true;
    if (last != 0 && last < threshold) return true;
  }
  number_set& set = diagnostics_numbers.get();
  return set.size() > 0 && set.exists(univint(static_cast<int32_t>(last)));
}

void reset_diagnostic_aids() {
  reset_file_counts();
  {
    // Each lock is released before the next is taken, so the two are never nested.
    std::lock_guard<std::mutex> hold(stats_lock);
    delete top_files;
    top_files = nullptr;
    candidates = inserted = 0;
    ranking_threshold = 0;
  }
  {
    std::lock_guard<std::mutex> hold(chunk_lock);
    // saved_r1 and saved_r2 may stay, since the next reuse call overwrites them.
    reuse_initialised = false;
    randchunk_calls = 0;
    chunk_hash = hashcode();
  }
  clear_hash_selection();
}

}  // namespace debug
