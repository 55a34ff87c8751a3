// The developer's diagnostic aids of the debug log: counters of mapped files, a ranking of the most
// expensive file operations, elapsed-time statistics, the bisection search for the differing region
// of two buffers, reproducible test chunks and the selection of hashes for tracing. All of them
// report through the debug log; none changes a program result.
//
// Thread safety: the mapped-file counters, the ranking and the test chunks each have a lock of
// their own; the elapsed-time records have none (one record per thread, or the caller's lock);
// the sampling rate is set before other threads ask hash_selected, and the selected set is a
// locked table.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "base/qk_printf.h"
#include "base/redblacktree.h"
#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "base/tassoc.h"
#include "file/fileref.h"
#include "text/ustring.h"

namespace debug {

// ---- Mapped files ----
// The counters themselves are in base/debug.h, where the mapped-file layer reaches them.
// Traces "FILE maxfile = %d, maxbyte = %d\n" and "FILE curfile = %d, curbyte = %d\n".
void print_file_counts();

// ---- The ranking of expensive file operations ----
// The ranking itself: larger values first, equal values newest first.
class topfiletree : public redblacktree {
 public:
  QK_ALLOC_TAG("redblacktree")
  struct entry : node {
    entry(redblacktree* t, double v, const ustring& s, int32_t n) : node(t), value(v), text(s), id(n) {}
    double value;
    ustring text;
    int32_t id;
  };
  ~topfiletree() override { destroy(); }

  // Inserts one entry; false when no node could be had.
  bool add(double value, const ustring& text, int32_t id);
  static const entry* as(const node* n) { return static_cast<const entry*>(n); }

  int32_t compare(const node* a, const node* b) const override;
  ustring nodetext(const node* n) const override { return as(n)->text; }
  ustring nodeimage(const node* n) const override { return as(n)->text; }
  void copyvalue(node* destination, const node* source) override;
  void freenode(node* n) override { drop_node<entry>(n); }
};

// One candidate: the text is traced, and the value enters the ranking of at most maxfiles entries
// when it is above the smallest value the ranking keeps.
void filelog(double value, int32_t maxfiles, const char* fmt, ...) QK_PRINTF(3, 4);
// The ranking as text: a "filestats" element with every entry's text, largest first.
fileref get_topfiles(int32_t maxfiles, int32_t threshold);
// The ranking's figures: candidates, entries ever inserted, and the smallest value kept.
struct topfile_counts {
  int32_t candidates, inserted;
  double threshold;
};
topfile_counts get_topfile_counts();

// ---- Elapsed-time statistics ----
struct elapsed_record {
  elapsed_record(const char* record_name, double threshold_seconds, int32_t every)
      : name(record_name), report_threshold(threshold_seconds), report_every(every < 1 ? 1 : every) {}
  ustring name;
  double report_threshold;
  int32_t report_every;
  double total = 0;
  int32_t count = 0;
  int32_t active = 0;
};
// One timing of a record: started when made, charged by stop.
class elapsed_timing {
 public:
  explicit elapsed_timing(elapsed_record& record);
  void stop();

 private:
  elapsed_record& record_;
  double start_;
};
// Charges one timing; traces "%s elapsed=%.3f total=%.3f count=%d average=%.3f" every
// report_every timings and for every timing of at least report_threshold seconds.
void elapsed(elapsed_record& record, double seconds);

// ---- Buffers ----
// Bounds of the one differing region of two buffers by bisection: 1 with both bounds, 0 for size
// 0, -1 (reported) for a negative size or a search that leaves the buffers.
int32_t memdiffbounds(const void* first, const void* second, int32_t size, int32_t* lower, int32_t* upper);
// Reports a value outside low..high (in hex when asked) and clears the flag.
void range_error(bool* flag, const char* name, int64_t value, int64_t low, int64_t high, bool hex);

// ---- Test chunks ----
// A memory block of random length between minbytes and maxbytes (whole 32-bit words, at least
// one) whose every word is one random number, and its SHA-1; false after maxcalls chunks. With
// reuse every call returns the first call's chunk and hash.
bool randchunk(fileref& chunk, hashcode& hash, int32_t maxcalls, int32_t minbytes, int32_t maxbytes, bool reuse);

// ---- Hash sampling ----
// Selects about permyriad in 10,000 hashes (by their last 32-bit word): 10,000 selects every
// hash, 0 none.
void set_hash_sample_rate(int32_t permyriad);
void add_selected_hash_word(uint32_t word);
// Empties the selected set and switches sampling off.
void clear_hash_selection();
bool hash_selected(const hashcode& hash);

// Puts the ranking, the counters, the test chunks and the sampling back to their start (tests).
void reset_diagnostic_aids();

// The selected words (the start-up list makes it).
using number_set = tassoc<univint, bool>;
extern startup_slot<number_set> diagnostics_numbers;

}  // namespace debug
