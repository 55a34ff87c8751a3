// The memory manager's modes are process-wide and set once, so every mode test runs in a child
// process (a death test): the child checks its own results and exits 0, or writes what failed to
// the real standard error stream and exits 1.
#include "base/memman.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/memman_internal.h"
#include "base/memman_test_support.h"

using memman::detail::allocstats;
using memman::detail::find_record;
using memman::detail::g;
using memman_test_support::child_env;
using memman_test_support::child_fail;
using memman_test_support::split_lines;

namespace {

// True when the text is the local time in the message writer's form "2024/01/31-23:59:59.12300".
bool is_stamp(const std::string& t) {
  // Each d stands for one digit and all other characters must match as they are, so the fraction
  // is three digits followed by a literal 00. The whole shape is 25 characters long.
  const char* shape = "dddd/dd/dd-dd:dd:dd.ddd00";
  if (t.size() != strlen(shape)) return false;
  for (size_t k = 0; k < t.size(); ++k) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (shape[k] == 'd' ? !isdigit(static_cast<unsigned char>(t[k])) : t[k] != shape[k]) return false;
  }
  return true;
}

// True when err is exactly the message writer's lines (local time, process id, text) of texts.
bool are_messages(const std::string& err, const std::vector<std::string>& texts) {
  // The id is that of the calling process, so this must run in the same child that wrote the
  // messages.
  const std::string pid = " [" + std::to_string(getpid()) + "] ";
  const size_t stamp_len = 25;
  size_t at = 0;
  for (const auto& text : texts) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) return false;
    std::string line = err.substr(at, end - at);
    // The length is tested first because substr throws when its start lies beyond the end of the
    // line.
    if (line.size() < stamp_len || !is_stamp(line.substr(0, stamp_len)) || line.substr(stamp_len) != pid + text)
      return false;
    at = end + 1;
  }
  // Text left over after the last expected line is a mismatch too, so an empty list matches only
  // empty output.
  return at == err.size();
}

// Expected texts are built through the C library's own %p form, so they follow the platform's way
// of printing pointers.
std::string ptr(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Only for manager blocks, which always have a header before the user data.
__attribute__((no_sanitize("address", "thread"))) uint32_t word_before(const void* p) {
  // Steps back four bytes from the user pointer. In stats mode that word holds the magic value,
  // the array bit and the tag's table index.
  return *(static_cast<const volatile uint32_t*>(p) - 1);
}

// Returns a copy, so a snapshot stays fixed while later calls book more. A tag without a record
// gives all zeros, so tests that need to know whether a record exists ask find_record themselves.
allocstats stats_of(const char* name) {
  const allocstats* r = find_record(name, false);
  return r ? *r : allocstats{};
}

// ---------------------------------------------------------------------------------------------

TEST(memman, no_mode_is_the_plain_heap) {
  // This test runs in the parent process and needs it to have no mode, which holds as long as
  // initialize is called only in children.
  ASSERT_FALSE(memman::active());
  void* p = safemalloc(24, "plain", false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(find_record("plain", false), nullptr);  // nothing booked
  // The second call would answer "work" if the first had stored it, so two nulls show that no
  // thread tag is kept without a mode.
  EXPECT_EQ(memman::set_thread_tag("work"), nullptr);
  EXPECT_EQ(memman::set_thread_tag(nullptr), nullptr);
  EXPECT_EQ(memman::curbytes(), 0u);
  // Eleven bytes are the ten digits and the terminating null, which the string comparison after
  // the move depends on.
  memcpy(p, "0123456789", 11);
  char* q = static_cast<char*>(saferealloc(p, 24, 4000, "plain", false));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "0123456789");
  safefree(q, false);
  safefree(nullptr, false);
}

// Follows a one-byte block through allocation and release, checking its own tag and the three
// summary records it also counts towards.
void stats_booking_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  CHILD_CHECK(memman::stats_on());
  CHILD_CHECK(stats_of("mtex").newcall == 1);  // the manager's own lock is a tagged block
  const char* named[] = {"HEAP", "ALLAREAS", "TOTAL"};
  allocstats before[3];
  // Taken after initialize, which has already booked the lock, so the checks below compare
  // differences and not absolute totals.
  for (int k = 0; k < 3; ++k) before[k] = stats_of(named[k]);

  void* p = safemalloc(1, "onebyte", false);
  CHILD_CHECK(p != nullptr);
  // The user pointer must stay 16-byte aligned although a header sits in front of it.
  CHILD_CHECK_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  int index = allocstats::find_or_add("onebyte", false);
  // The allocation has already entered the tag, so find_or_add answers the existing index and the
  // header word must be the base value plus that index.
  CHILD_CHECK_EQ(word_before(p), memman::MAGIC_BASE + static_cast<uint32_t>(index));
  allocstats t = stats_of("onebyte");
  // One requested byte is booked as 8, because sizes are rounded up to a multiple of 8 before
  // booking.
  CHILD_CHECK_EQ(t.newbyte, 8.0);
  CHILD_CHECK_EQ(t.curbyte, 8);
  CHILD_CHECK_EQ(t.maxbyte, 8u);
  CHILD_CHECK_EQ(t.maxsize, 8u);
  CHILD_CHECK_EQ(t.newcall, 1.0);
  for (int k = 0; k < 3; ++k) {
    allocstats r = stats_of(named[k]);
    CHILD_CHECK_EQ(r.newbyte - before[k].newbyte, 8.0);
    CHILD_CHECK_EQ(r.curbyte - before[k].curbyte, 8);
    CHILD_CHECK_EQ(r.newcall - before[k].newcall, 1.0);
  }
  CHILD_CHECK_EQ(memman::curbytes(), static_cast<uint64_t>(stats_of("TOTAL").curbyte));

  safefree(p, false);
  t = stats_of("onebyte");
  // Release books the rounded size as well, so 8 new minus 8 freed leaves 0 in use, while the
  // maximum call count stays at 1.
  CHILD_CHECK_EQ(t.frebyte, 8.0);
  CHILD_CHECK_EQ(t.curbyte, 0);
  CHILD_CHECK_EQ(t.frecall, 1.0);
  CHILD_CHECK_EQ(t.maxcall, 1.0);
  for (int k = 0; k < 3; ++k) {
    allocstats r = stats_of(named[k]);
    CHILD_CHECK_EQ(r.frebyte - before[k].frebyte, 8.0);
    CHILD_CHECK_EQ(r.curbyte, before[k].curbyte);
  }

  // Arrays carry the array bit; a multiple of 8 is not raised.
  void* a = safemalloc(16, "things[]", true);
  // Masking leaves only the array bit, so the tag index in the same word does not disturb the
  // comparison.
  CHILD_CHECK_EQ(word_before(a) & memman::MAGIC_ARRAY, memman::MAGIC_ARRAY);
  CHILD_CHECK_EQ(stats_of("things[]").newbyte, 16.0);
  safefree(a, true);
  CHILD_CHECK(env.err().empty());
  env.pass();
}

TEST(memman, stats_books_rounded_size_on_tag_heap_allareas_total) { IN_CHILD(stats_booking_child); }

void untagged_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  // Three forms count as having no tag: null, the empty string, and an array suffix with no name
  // before it.
  const char* untagged[] = {nullptr, "", "[]"};
  for (const char* tag : untagged) safefree(safemalloc(4, tag, false), false);
  CHILD_CHECK_EQ(stats_of("UNKNOWN").newcall, 3.0);
  {
    // For the life of the guard, untagged blocks are booked under its name. Three of the four
    // allocations in this scope lack a tag, hence the 3 expected afterwards.
    memtag_guard guard("ustringread");
    for (const char* tag : untagged) safefree(safemalloc(4, tag, false), false);
    safefree(safemalloc(4, "named", false), false);  // a tag of its own wins over the thread's
  }
  CHILD_CHECK_EQ(stats_of("ustringread").newcall, 3.0);
  CHILD_CHECK_EQ(stats_of("named").newcall, 1.0);
  CHILD_CHECK(memman::set_thread_tag(nullptr) == nullptr);  // the guard restored the empty tag
  env.pass();
}

TEST(memman, untagged_blocks_use_thread_tag_or_unknown) { IN_CHILD(untagged_child); }

void arrayness_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  void* p = safemalloc(4, "component[]", true);
  // Allocated as an array but released as a single object. The two numbers in the message are the
  // block's own flag, 1, and then the caller's, 0.
  safefree(p, false);
  std::string err = env.err();
  if (!are_messages(err, {"delete has different arrayness 1 0"})) child_fail("arrayness line", __LINE__, err);
  allocstats r = stats_of("component[]");
  CHILD_CHECK_EQ(r.frecall, 1.0);  // still released
  CHILD_CHECK_EQ(r.curbyte, 0);
  env.pass();
}

TEST(memman, release_with_wrong_arrayness_is_reported_and_done) { IN_CHILD(arrayness_child); }

void double_free_child() {
  child_env env;
  memman::initialize(memman::MODE_CHECK, "memman_test");
  // Five bytes round up to 8, so the trailer starts at p + 8; the header starts 64 bytes before p.
  // The expected message below is built from these offsets.
  char* p = static_cast<char*>(safemalloc(5, "twice", false));
  CHILD_CHECK_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  safefree(p, false);
  CHILD_CHECK(env.err().empty());
  safefree(p, false);
  // After the first release both check words hold 0x87654321 and no longer the block's address,
  // and that is how the second release is recognised.
  std::string expected = "MEMMAN ERROR corrupt memory " + ptr(p) + " head=" + ptr(p - 64) + " foot=" + ptr(p + 8) +
                         " n=8 headcheck=0x87654321 footcheck=0x87654321 twice\n";
  CHILD_CHECK_EQ(env.err(), expected);
  allocstats r = stats_of("twice");
  CHILD_CHECK_EQ(r.frecall, 1.0);
  CHILD_CHECK_EQ(r.frebyte, 8.0);
  env.pass();
}

TEST(memman, check_second_release_is_reported_and_changes_nothing) { IN_CHILD(double_free_child); }

void overrun_child() {
  child_env env;
  memman::initialize(memman::MODE_CHECK, "memman_test");
  // 24 is already a multiple of 8, so no padding separates the user data from the trailer and the
  // very next byte belongs to the trailer.
  char* p = static_cast<char*>(safemalloc(24, "overrun", false));
  uintptr_t junk = 0x4141414141414141u;
  memcpy(p + 24, &junk, sizeof junk);  // one pointer's width past the end
  safefree(p, false);
  // The header's check word still equals the user pointer, as in a block in use; only the
  // trailer's word shows the overwritten value.
  std::string expected = "MEMMAN ERROR corrupt memory " + ptr(p) + " head=" + ptr(p - 64) + " foot=" + ptr(p + 24) +
                         " n=24 headcheck=" + ptr(p) + " footcheck=0x4141414141414141 overrun\n";
  CHILD_CHECK_EQ(env.err(), expected);
  // The refused release books nothing, so the 24 bytes stay counted as in use.
  CHILD_CHECK_EQ(stats_of("overrun").frecall, 0.0);
  CHILD_CHECK_EQ(stats_of("overrun").curbyte, 24);

  // A damaged guard: the block is not the manager's to touch; nothing is said or booked.
  env.mark();
  char* q = static_cast<char*>(safemalloc(8, "guarded", false));
  // The byte lies inside the 64-byte header, and xor with a nonzero value is certain to change it
  // whatever it held.
  q[-10] ^= 0x55;
  safefree(q, false);
  CHILD_CHECK(env.err().empty());
  CHILD_CHECK_EQ(stats_of("guarded").frecall, 0.0);
  env.pass();
}

TEST(memman, check_overrun_of_trailer_keeps_block) { IN_CHILD(overrun_child); }

// Sets up one released block that is written to afterwards, one released block left alone and one
// block never released, then reads what the report says of them. The untouched one must not be
// listed.
void check_report_child() {
  child_env env;
  memman::initialize(memman::MODE_CHECK, "memman_test");
  char* freed = static_cast<char*>(safemalloc(16, "reused", false));
  memset(freed, 0, 16);
  safefree(freed, false);
  freed[3] = 'x';  // written after release
  char* quiet = static_cast<char*>(safemalloc(16, "untouched", false));
  safefree(quiet, false);
  char* leaked = static_cast<char*>(safemalloc(32, "leaky", false));
  strcpy(leaked, "secret-password");
  memman::allocreport(false);

  CHILD_CHECK_EQ(env.err(), std::string("sending allocreport to \"alloc.out\"\n"));
  struct stat st {};
  CHILD_CHECK(stat("alloc.out", &st) == 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  CHILD_CHECK_EQ(st.st_mode & 0777, 0600u);
  std::string report = child_env::read("alloc.out");
  std::vector<std::string> lines = split_lines(report);
  // Only lines that begin with the error prefix are kept, so the statistics rows do not count.
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (l.rfind("MEMMAN ERROR", 0) == 0) errors.push_back(l);
  // Newest first: the leak, then the damaged freed block, then the manager's own lock (in use).
  CHILD_CHECK_EQ(errors.size(), 3u);
  CHILD_CHECK_EQ(errors[0], "MEMMAN ERROR leak " + ptr(leaked) + ", 32 bytes, class leaky");
  // A corrupted block is named by its header address, 64 bytes below the user pointer, whereas a
  // leak is named by the user pointer itself.
  CHILD_CHECK_EQ(errors[1], "MEMMAN ERROR corrupted " + ptr(freed - 64) + " reused 16");
  // The test does not know the lock's address, so this line is checked in pieces and not as a
  // whole.
  CHILD_CHECK_EQ(errors[2].find("MEMMAN ERROR leak "), 0u);
  CHILD_CHECK(errors[2].find(", class mtex") != std::string::npos);
  // Leaked contents never reach the file: they may be secrets.
  CHILD_CHECK(report.find("secret-password") == std::string::npos);
  env.pass();
}

TEST(memman, check_report_lists_use_after_free_and_leaks) { IN_CHILD(check_report_child); }

// A symbolic link planted at the report's path is not followed; a report file left with a wider
// mode is made private.
void report_file_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  (void)safemalloc(8, "planted", false);
  {
    // The inner scope closes the stream, so the text is on disk before the report is attempted.
    std::ofstream victim("victim");
    victim << "keep";
  }
  chmod("victim", 0644);
  CHILD_CHECK(symlink("victim", "alloc.out") == 0);
  memman::allocreport(false);
  CHILD_CHECK_EQ(env.err(), std::string("cannot create allocreport\n"));
  // The link's target must be neither truncated nor written through.
  CHILD_CHECK_EQ(child_env::read("victim"), std::string("keep"));
  // Removes the link itself and not its target, which frees the name for the ordinary file of the
  // second half.
  unlink("alloc.out");
  {
    std::ofstream old("alloc.out");
    old << "old report\n";
  }
  // Set explicitly because the mode of a newly created file depends on the process's umask.
  chmod("alloc.out", 0644);
  memman::allocreport(false);
  struct stat st {};
  CHILD_CHECK(stat("alloc.out", &st) == 0);
  CHILD_CHECK_EQ(st.st_mode & 0777, 0600u);
  CHILD_CHECK(child_env::read("alloc.out").find("======== memman_test") != std::string::npos);
  env.pass();
}

TEST(memman, report_file_refuses_links_and_is_private) { IN_CHILD(report_file_child); }

// Formats hand-made records directly, so no mode is needed and the test can run in the parent. Two
// columns are derived: calls in use, 10 - 5 = 5, and average size, 1024 / 10 = 102.40. With no
// calls the average prints as 0.00.
TEST(memman, report_rows_fixed_vectors) {
  allocstats r{};
  r.name = "stringbase";
  r.newbyte = 1024;
  r.frebyte = 512;
  r.maxbyte = 768;
  r.curbyte = 512;
  r.newcall = 10;
  r.frecall = 5;
  r.maxcall = 7;
  r.maxsize = 256;
  allocstats longname{};
  longname.name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters: the row continues under "^"
  longname.ispool = true;
  longname.newbyte = 48;
  longname.maxbyte = 48;
  longname.curbyte = 48;
  longname.newcall = 3;
  longname.maxcall = 3;
  longname.maxsize = 24;
  allocstats shortname{};
  shortname.name = "abcdefghijklmnopqrstuvwxyz012";  // 29 characters: one line
  // An empty name is replaced by the label when one is passed and by ERROR when there is none.
  allocstats unnamed{};
  unnamed.name = "";
  struct {
    const allocstats* rec;
    const char* label;
    const char* expected;
  } cases[] = {
      {&r, nullptr,
       "stringbase                    -          1024           512         768         512          10           5 "
       "          7           5      102.40         256\n"},
      {&longname, nullptr,
       "abcdefghijklmnopqrstuvwxyz0123...\n^                             P            48             0          48 "
       "         48           3           0           3           3       16.00          24\n"},
      {&shortname, nullptr,
       "abcdefghijklmnopqrstuvwxyz012 -             0             0           0           0           0           0 "
       "          0           0        0.00           0\n"},
      {&unnamed, "HEAP",
       "HEAP                          -             0             0           0           0           0           0 "
       "          0           0        0.00           0\n"},
      {&unnamed, nullptr,
       "ERROR                         -             0             0           0           0           0           0 "
       "          0           0        0.00           0\n"},
  };
  for (const auto& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    memman::detail::write_row(f, *c.rec, c.label);
    // The buffer and length of a memory stream are only settled once it is flushed or closed, so
    // the close comes before the comparison. The buffer then belongs to the caller.
    fclose(f);
    EXPECT_EQ(std::string(buf, len), c.expected);
    free(buf);
  }
}

void stats_report_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  // Leaves a tag whose only block is already released, to be compared with one that still has a
  // block in use.
  void* gone = safemalloc(8, "gone", false);
  safefree(gone, false);
  void* kept = safemalloc(8, "abcdefghijklmnopqrstuvwxyz0123456789", false);
  memman::allocreport(false);
  // Shutdown adds its own report, headed LAST, to the file that already holds the first one.
  memman::shutdown();
  std::vector<std::string> lines = split_lines(child_env::read("alloc.out"));
  CHILD_CHECK(lines.size() > 12);
  const std::string head = "======== memman_test ======== ";
  if (lines[0].rfind(head, 0) != 0 || !is_stamp(lines[0].substr(head.size())))
    child_fail("report header", __LINE__, lines[0]);
  CHILD_CHECK_EQ(lines[1],
                 "CLASS                         P       newbyte       frebyte     maxbyte     curbyte     newcall     "
                 "frecall     maxcall     curcall     avgsize     maxsize");
  // These rows have fixed places: after the header and the column titles they take indexes 2 to 8,
  // each name padded to 30 columns.
  const char* named[] = {"HEAP", "POOL", "MAPPOOL", "MAP", "STACK", "ALLAREAS", "TOTAL"};
  for (int k = 0; k < 7; ++k)
    CHILD_CHECK_EQ(lines[2 + k].substr(0, 30), std::string(named[k]).append(30 - strlen(named[k]), ' '));
  // Tags with blocks in use come before the others.
  size_t row_kept = 0, row_gone = 0, last = 0;
  // Tag rows start at index 9. The scan stops at the LAST header so that rows of the second report
  // cannot replace the positions found in the first.
  for (size_t k = 9; k < lines.size(); ++k) {
    if (lines[k] == "abcdefghijklmnopqrstuvwxyz0123456789...") row_kept = k;
    if (lines[k].rfind("gone ", 0) == 0) row_gone = k;
    if (lines[k].rfind("LAST ======== memman_test ======== ", 0) == 0) {
      last = k;
      break;
    }
  }
  CHILD_CHECK(row_kept != 0 && row_gone > row_kept && last > row_gone);
  // A name too long for its column gets a line of its own, and the figures follow on a line that
  // starts with a caret.
  CHILD_CHECK_EQ(lines[row_kept + 1].substr(0, 31), "^                             -");
  safefree(kept, false);
  env.pass();
}

TEST(memman, stats_report_layout_and_order) { IN_CHILD(stats_report_child); }

void full_table_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  int used = 0;
  // Initialize has already taken some slots; a null name marks a free one.
  for (const allocstats& r : g.tags) used += r.name ? 1 : 0;
  // Every tag has its own buffer that lives as long as the process, with one more for the tag that
  // no longer fits.
  static char names[memman::detail::tag_table_size + 1][16];
  int fresh = memman::detail::tag_table_size - used;
  // Each block is released at once, but its tag keeps its slot, so the table fills up without any
  // blocks staying in use.
  for (int k = 0; k < fresh; ++k) {
    snprintf(names[k], sizeof names[k], "tag%04d", k);
    safefree(safemalloc(8, names[k], false), false);
  }
  CHILD_CHECK(env.err().empty());
  double before = g.tags[0].newcall;
  snprintf(names[fresh], sizeof names[fresh], "onetoomany");
  void* p = safemalloc(8, names[fresh], false);
  CHILD_CHECK_EQ(env.err(), std::string("Cannot enter allocstats!\n"));
  CHILD_CHECK_EQ(word_before(p) & memman::detail::tag_index_mask, 0u);  // booked on record 0
  CHILD_CHECK_EQ(g.tags[0].newcall - before, 1.0);
  CHILD_CHECK(find_record("onetoomany", false) == nullptr);
  safefree(p, false);
  env.pass();
}

TEST(memman, full_tag_table_books_on_record_zero) { IN_CHILD(full_table_child); }

void trigger_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  // Zero is the previous trigger value of a tag that had none. The call also creates the record,
  // which the lookup below relies on.
  CHILD_CHECK_EQ(memman::set_trigger("trig", false, 2, 16), 0u);
  const allocstats* r = find_record("trig", false);
  CHILD_CHECK(r != nullptr);
  CHILD_CHECK_EQ(env.err(), "allocstats::set_trigger " + ptr(r) + " trig ispool:0 inusebytes:0 count:2 val:16\n");
  env.mark();
  // The blocks are kept so that the bytes in use climb by 8. The test is strictly greater than 16,
  // so 24 and 32 fire and use up the count of two, and 40 and 48 stay silent.
  for (int k = 0; k < 6; ++k) safemalloc(8, "trig", false);  // in use: 8, 16, 24, 32, 40, 48
  std::string db = "allocstats::alloc DB:" + ptr(debug::instance());
  std::string err = env.err();
  if (!are_messages(err, {db + " allocated 8, remainingtriggers:1 inusebytes:24 > triggervalue:16",
                          db + " allocated 8, remainingtriggers:0 inusebytes:32 > triggervalue:16"}))
    child_fail("trigger lines", __LINE__, err);
  env.mark();
  CHILD_CHECK_EQ(memman::set_trigger("trig", false, 1, 100), 16u);  // answers the previous value
  env.pass();
}

TEST(memman, trigger_with_count_two_fires_twice) { IN_CHILD(trigger_child); }

// Keeps one block across shutdown and releases it afterwards. The mode is a parameter because the
// rule must hold for both stats and check blocks.
void late_deallocation_child(uint32_t mode) {
  child_env env;
  memman::initialize(mode, "memman_test");
  void* p = safemalloc(8, "late", false);
  memman::shutdown();
  // After shutdown the manager still counts as active although both modes are off, so blocks
  // handed out earlier can still be recognised on release.
  CHILD_CHECK(memman::active());
  CHILD_CHECK(!memman::stats_on() && !memman::check_on());
  CHILD_CHECK(g.lock == nullptr);
  CHILD_CHECK_EQ(stats_of("mtex").frecall, 1.0);  // the lock went back before the report
  CHILD_CHECK_EQ(env.err(), std::string("sending allocreport to \"alloc.out\"\n"));
  // No report was written before shutdown, so here the file begins with the LAST header.
  CHILD_CHECK_EQ(child_env::read("alloc.out").rfind("LAST ======== memman_test ======== ", 0), 0u);
  env.mark();
  safefree(p, false);
  std::string err = env.err();
  if (!are_messages(err, {"late deallocation " + ptr(p)})) child_fail("late deallocation line", __LINE__, err);
  // The late release is still booked on its tag, even though statistics are off by then.
  CHILD_CHECK_EQ(stats_of("late").frecall, 1.0);
  // Later blocks come from the C runtime heap without a header.
  env.mark();
  void* q = safemalloc(8, "after", false);
  CHILD_CHECK(find_record("after", false) == nullptr);
  safefree(q, false);
  CHILD_CHECK(env.err().empty());
  env.pass();
}

TEST(memman, release_after_shutdown_is_late_deallocation) {
  EXPECT_EXIT(late_deallocation_child(memman::MODE_STATS), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(late_deallocation_child(memman::MODE_CHECK), ::testing::ExitedWithCode(0), "");
}

void message_limit_child() {
  child_env env;
  // Notes 0 to 100 are written, 101 lines in all, and 101 to 104 are dropped. No mode is set, so
  // the limit does not depend on one.
  for (int k = 0; k < 105; ++k) memman::message("note %d", k);
  // This call is not held back by the limit, which makes 102 lines.
  memman::message_unlimited("still written");
  std::vector<std::string> lines = split_lines(env.err());
  CHILD_CHECK_EQ(lines.size(), 102u);
  CHILD_CHECK(lines[100].find("] note 100") != std::string::npos);
  CHILD_CHECK(lines[101].find("] still written") != std::string::npos);
  env.pass();
}

TEST(memman, messages_after_the_101st_are_dropped) { IN_CHILD(message_limit_child); }

void oversize_plain_child() {
  child_env env;
  // The size is 18446744073709551612, as the message prints it; errno 12 is ENOMEM on Linux.
  CHILD_CHECK(safemalloc(UINT64_MAX - 3, "huge", false) == nullptr);
  std::string err = env.err();
  if (!are_messages(err, {"safemalloc malloc returns NULL n=18446744073709551612 errno=12"}))
    child_fail("failure line", __LINE__, err);
  env.mark();
  CHILD_CHECK(memman::trymalloc(uint64_t{1} << 63, "huge", false) == nullptr);
  CHILD_CHECK(env.err().empty());  // a try-allocation fails quietly
  env.pass();
}

void oversize_stats_child() {
  child_env env;
  memman::initialize(memman::MODE_STATS, "memman_test");
  double calls = stats_of("TOTAL").newcall;
  // Rounding would wrap the header's 32-bit size; above 4 GiB the size does not fit at all.
  uint64_t sizes[] = {UINT32_MAX - 3, uint64_t{1} << 32, UINT64_MAX - 3};
  // The first size, 4294967292, would round up to 4294967296, which is 0 in 32 bits. The last
  // would wrap to 0 even in 64 bits.
  for (uint64_t n : sizes) {
    env.mark();
    CHILD_CHECK(safemalloc(n, "huge", false) == nullptr);
    std::string err = env.err();
    if (!are_messages(err, {"safemalloc malloc returns NULL n=" + std::to_string(n) + " errno=12"}))
      child_fail("failure line", __LINE__, err);
  }
  CHILD_CHECK_EQ(stats_of("TOTAL").newcall, calls);
  // A refused request leaves no record behind, so it takes no slot in the tag table.
  CHILD_CHECK(find_record("huge", false) == nullptr);

  // A failed growth leaves the old block valid and booked.
  char* p = static_cast<char*>(safemalloc(10, "grow[]", true));
  strcpy(p, "abcdefghi");
  CHILD_CHECK(saferealloc(p, 10, uint64_t{1} << 33, "grow[]", true) == nullptr);
  CHILD_CHECK_EQ(std::string(p), "abcdefghi");
  // The old block keeps its original booking of 10 bytes rounded up to 16.
  CHILD_CHECK_EQ(stats_of("grow[]").curbyte, 16);
  env.pass();
}

TEST(memman, oversize_requests_are_refused) {
  IN_CHILD(oversize_plain_child);
  IN_CHILD(oversize_stats_child);
}

void realloc_child() {
  child_env env;
  memman::initialize(memman::MODE_CHECK, "memman_test");
  char* p = static_cast<char*>(safemalloc(10, "grow[]", true));
  strcpy(p, "abcdefghi");
  CHILD_CHECK(saferealloc(p, 10, 4, "grow[]", true) == p);  // not growing: the same block
  // The old size is still 10, as the smaller request did not shrink the block. Growing takes a new
  // block, copies the contents and releases the old one, so two allocations and one release are
  // booked, and 100 rounds up to 104 bytes in use.
  char* q = static_cast<char*>(saferealloc(p, 10, 100, "grow[]", true));
  CHILD_CHECK(q != nullptr && q != p);
  CHILD_CHECK_EQ(std::string(q), "abcdefghi");
  allocstats r = stats_of("grow[]");
  CHILD_CHECK_EQ(r.newcall, 2.0);
  CHILD_CHECK_EQ(r.frecall, 1.0);
  CHILD_CHECK_EQ(r.curbyte, 104);
  CHILD_CHECK(env.err().empty());
  env.pass();
}

TEST(memman, saferealloc_in_a_mode_moves_growing_blocks) { IN_CHILD(realloc_child); }

void dumpmemstats_child(uint32_t mode) {
  child_env env;
  memman::initialize(mode, "memman_test");
  bool repeat = (mode & memman::MODE_REPEAT) != 0;
  memman::dumpmemstats(false);
  // A repeating mode writes its report on every call; otherwise nothing is written until the file
  // named dumpmemstats exists.
  CHILD_CHECK_EQ(access("alloc.out", F_OK) == 0, repeat);
  if (!repeat) {
    // Only the file's existence counts, so it is created empty and its descriptor closed at once.
    close(open("dumpmemstats", O_WRONLY | O_CREAT, 0600));
    // The argument says whether the request file is kept: true leaves it for another report, false
    // removes it.
    memman::dumpmemstats(true);
    CHILD_CHECK(access("alloc.out", F_OK) == 0);
    CHILD_CHECK(access("dumpmemstats", F_OK) == 0);  // kept
    memman::dumpmemstats(false);
    CHILD_CHECK(access("dumpmemstats", F_OK) != 0);  // taken
    CHILD_CHECK_EQ(split_lines(child_env::read("alloc.out")).front().rfind("======== memman_test", 0), 0u);
  }
  env.pass();
}

TEST(memman, dumpmemstats_waits_for_its_file_unless_repeating) {
  // Each expectation runs its own child, so both modes start from a process where none has been
  // set.
  EXPECT_EXIT(dumpmemstats_child(memman::MODE_STATS), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(dumpmemstats_child(memman::MODE_STATSREPEAT), ::testing::ExitedWithCode(0), "");
}

void threads_child() {
  child_env env;
  memman::initialize(memman::MODE_CHECK, "memman_test");
  double before = stats_of("TOTAL").newcall;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      void* kept[8] = {};
      for (int k = 0; k < 400; ++k) {
        // The slots start as null, so the first eight releases do nothing; later ones free the
        // block stored eight rounds earlier.
        safefree(kept[k % 8], false);
        // Sizes run from 0 to 39. Zero-byte requests must also give a real block, or the release
        // count below would fall short of 1600.
        kept[k % 8] = safemalloc(static_cast<uint64_t>(k % 40), "shared", false);
      }
      // Frees the last eight blocks of the thread, so 392 + 8 = 400 releases match its 400
      // allocations, and four threads make 1600.
      for (void* p : kept) safefree(p, false);
    });
  }
  for (auto& t : threads) t.join();
  allocstats r = stats_of("shared");
  CHILD_CHECK_EQ(r.newcall, 1600.0);
  CHILD_CHECK_EQ(r.frecall, 1600.0);
  CHILD_CHECK_EQ(r.curbyte, 0);
  CHILD_CHECK_EQ(stats_of("TOTAL").newcall - before, 1600.0);
  CHILD_CHECK(env.err().empty());  // no block seen twice or damaged
  env.pass();
}

TEST(memman, threads_share_the_lock) { IN_CHILD(threads_child); }

}  // namespace
