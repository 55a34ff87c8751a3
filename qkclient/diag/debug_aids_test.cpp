/*
 * Checks the diagnostic aids through their return values, their counters and the lines they trace.
 * Each test drives the public functions with small hand-computed inputs, and a line_capture made
 * before the calls gives access to the traced text. The aids keep process-wide state, so the
 * fixture resets it around every test and the expected counts start from zero. Only elapsed
 * records and buffers are local to a test.
 */
#include "diag/debug_aids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "diag/debug.h"

namespace {

class debug_aids : public ::testing::Test {
 protected:
  // Resets on both sides: here against state left by code outside this fixture, in TearDown so
  // that nothing leaks to later tests.
  void SetUp() override { debug::reset_diagnostic_aids(); }
  void TearDown() override { debug::reset_diagnostic_aids(); }
};

// Takes the length from the size, so the block needs no terminating null.
std::string text_of(const fileref& f) { return std::string(f.constdata(), static_cast<size_t>(f.size())); }

// Both files are open together before the first closes, so the peak is 2 files and 100 + 50 = 150
// bytes, while 1 file and 50 bytes remain.
TEST_F(debug_aids, mapped_file_counters_keep_their_peaks) {
  debug::mapped_file_opened(100);
  debug::mapped_file_opened(50);
  debug::mapped_file_closed(100);
  debug::file_counts c = debug::get_file_counts();
  EXPECT_EQ(c.open_files, 1);
  EXPECT_EQ(c.open_bytes, 50);
  EXPECT_EQ(c.max_open_files, 2);
  EXPECT_EQ(c.max_open_bytes, 150);
  line_capture lines;
  debug::print_file_counts();
  EXPECT_TRUE(lines.contains("FILE maxfile = 2, maxbyte = 150"));
  EXPECT_TRUE(lines.contains("FILE curfile = 1, curbyte = 50"));
}

TEST_F(debug_aids, ranking_keeps_the_largest_and_raises_its_threshold) {
  line_capture lines;
  // The order matters: 5, 1 and 7 fill the ranking, 3 evicts 1 and sets the threshold, and 2 then
  // comes too late.
  for (double v : {5.0, 1.0, 7.0, 3.0, 2.0}) debug::filelog(v, 3, "<f v=\"%g\"/>\n", v);
  EXPECT_TRUE(lines.contains("<f v=\"2\"/>"));  // every candidate is traced
  debug::topfile_counts c = debug::get_topfile_counts();
  EXPECT_EQ(c.candidates, 5);
  EXPECT_EQ(c.inserted, 4);  // 2 is not above the threshold 3
  EXPECT_EQ(c.threshold, 3);
  // The 10 and the 1 show up in the head only; they neither widen nor filter the three entries.
  EXPECT_EQ(text_of(debug::get_topfiles(10, 1)),
            "<filestats maxfiles=\"10\" threshold=\"1\" files=\"3\" candidates=\"5\" inserted=\"4\">\n"
            "<f v=\"7\"/>\n<f v=\"5\"/>\n<f v=\"3\"/>\n</filestats>\n");
  EXPECT_TRUE(lines.contains("Logging 3 files to filestats"));
}

// The ids 1, 2 and 3 break the tie, so "old" is last and is evicted. The texts have no newline,
// which shows that entries are joined with nothing between them.
TEST_F(debug_aids, equal_values_keep_the_newest_first) {
  debug::filelog(4, 2, "old");
  debug::filelog(4, 2, "mid");
  debug::filelog(4, 2, "new");
  EXPECT_EQ(
      text_of(debug::get_topfiles(2, 0)),
      "<filestats maxfiles=\"2\" threshold=\"0\" files=\"2\" candidates=\"3\" inserted=\"3\">\nnewmid</filestats>\n");
  debug::filelog(9, 0, "not ranked");  // maxfiles 0: only counted
  EXPECT_EQ(debug::get_topfile_counts().candidates, 4);
  EXPECT_EQ(debug::get_topfile_counts().inserted, 3);
}

// The record reports every third timing or from 5 seconds up. The third call reports by count; the
// fourth, at 6 seconds, reports by threshold although 4 is no multiple of 3, with an average of 9
// / 4 = 2.25.
TEST_F(debug_aids, elapsed_reports_every_nth_and_slow_timings) {
  debug::elapsed_record rec("scan", 5.0, 3);
  line_capture lines;
  debug::elapsed(rec, 1);
  debug::elapsed(rec, 1);
  EXPECT_FALSE(lines.contains("scan elapsed"));
  debug::elapsed(rec, 1);
  EXPECT_TRUE(lines.contains("scan elapsed=1.000 total=3.000 count=3 average=1.000"));
  debug::elapsed(rec, 6);
  EXPECT_TRUE(lines.contains("scan elapsed=6.000 total=9.000 count=4 average=2.250"));
  // Only the counts are checked from here, because the seconds charged come from the clock.
  debug::elapsed_timing t(rec);
  EXPECT_EQ(rec.active, 1);
  t.stop();
  EXPECT_EQ(rec.active, 0);
  EXPECT_EQ(rec.count, 5);
  debug::elapsed(rec, 0);  // never below 0 active
  EXPECT_EQ(rec.active, 0);
}

TEST_F(debug_aids, memdiffbounds) {
  char a[16] = {};
  char b[16] = {};
  int32_t low = -1, high = -1;
  EXPECT_EQ(debug::memdiffbounds(a, b, 16, &low, &high), 1);
  // Equal buffers make the bounds cross: low climbs 8, 12, 14 while high falls 8, 4, 2, 1. A
  // return of 1 therefore does not by itself mean that a difference exists.
  EXPECT_EQ(low, 14);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(debug::memdiffbounds(a, b, 0, &low, &high), 0);
  line_capture lines;
  EXPECT_EQ(debug::memdiffbounds(a, b, -1, &low, &high), -1);
  EXPECT_TRUE(lines.contains("debug::memdiffbounds, buffer size of -1 is incomprehensible"));
  std::vector<char> x(1024, 0), y(1024, 0);
  // One region, 300 to 399, as the bisection expects. The checks below are looser than the exact
  // results, 300 and 399.
  for (int i = 300; i < 400; ++i) y[i] = 1;
  EXPECT_EQ(debug::memdiffbounds(x.data(), y.data(), 1024, &low, &high), 1);
  EXPECT_LE(low, 300);
  EXPECT_GE(high, 256);
}

TEST_F(debug_aids, range_error_reports_and_clears_the_flag) {
  line_capture lines;
  bool ok = true;
  debug::range_error(&ok, "port", 70000, 0, 65535, false);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(lines.contains("port value = 70000 out of range 0 .. 65535"));
  // Set again because range_error only clears the flag.
  ok = true;
  debug::range_error(&ok, "mask", 0x1ff, 0, 0xff, true);
  EXPECT_TRUE(lines.contains("mask value = 0x1ff out of range 0x0 .. 0xff"));
}

TEST_F(debug_aids, randchunk_limits_and_reuse) {
  // A fixed seed makes a failure repeatable; the size checks hold for any numbers drawn.
  srand(7);
  fileref c;
  hashcode h;
  ASSERT_TRUE(debug::randchunk(c, h, 2, 16, 64, false));
  EXPECT_GE(c.size(), 16);
  // Strictly below 64: the longest chunk is 15 words, 60 bytes.
  EXPECT_LT(c.size(), 64);
  EXPECT_EQ(c.size() % 4, 0);
  EXPECT_EQ(h, c->lowhash());
  uint32_t first_word;
  memcpy(&first_word, c.constdata(), 4);
  for (int i = 0; i < c.size(); i += 4) EXPECT_EQ(memcmp(c.constdata() + i, &first_word, 4), 0);
  EXPECT_TRUE(debug::randchunk(c, h, 2, 16, 64, false));
  // The limit of 2 is used up, and a refused call does not count, so asking again gives the same
  // answer.
  EXPECT_FALSE(debug::randchunk(c, h, 2, 16, 64, false));
  EXPECT_FALSE(debug::randchunk(c, h, 2, 16, 64, false));

  // Clears the call count, which would otherwise carry over into the reuse part.
  debug::reset_diagnostic_aids();
  fileref first, second;
  hashcode h1, h2;
  line_capture lines;
  ASSERT_TRUE(debug::randchunk(first, h1, 10, 4, 4000, true));
  EXPECT_TRUE(lines.contains("debug::randchunk() reuse initialized."));
  ASSERT_TRUE(debug::randchunk(second, h2, 10, 4, 4000, true));
  // Limits up to 4000 bytes make an accidental match of two fresh chunks unlikely, so equality
  // points to the replay.
  EXPECT_EQ(text_of(first), text_of(second));
  EXPECT_EQ(h1, h2);
  // Below one word there is nothing to divide by: one word.
  ASSERT_TRUE(debug::randchunk(first, h1, 10, 0, 3, false));
  EXPECT_EQ(first.size(), 4);
}

hashcode hash_with_last_word(uint32_t word) {
  hashcode h;
  // Keeps the hash different from a default-made one even when word is 0; otherwise the sampling
  // guard would reject it for that reason.
  h.data()[0] = 1;
  memcpy(h.data() + 16, &word, 4);
  return h;
}

TEST_F(debug_aids, hash_sampling) {
  const hashcode zero;
  const hashcode low = hash_with_last_word(5);
  const hashcode high = hash_with_last_word(0xF0000000u);
  EXPECT_FALSE(debug::hash_selected(low));  // off: nothing selected
  debug::set_hash_sample_rate(10000);
  EXPECT_TRUE(debug::hash_selected(low));
  EXPECT_TRUE(debug::hash_selected(high));
  // The full rate still leaves out the default-made hash.
  EXPECT_FALSE(debug::hash_selected(zero));
  debug::set_hash_sample_rate(0);
  EXPECT_FALSE(debug::hash_selected(low));
  EXPECT_FALSE(debug::hash_selected(high));
  debug::set_hash_sample_rate(5000);  // words below 2^31
  EXPECT_TRUE(debug::hash_selected(low));
  EXPECT_FALSE(debug::hash_selected(high));
  // Word 0 lies below the threshold but is left out at a partial rate.
  EXPECT_FALSE(debug::hash_selected(hash_with_last_word(0)));
  debug::clear_hash_selection();
  EXPECT_FALSE(debug::hash_selected(low));
  // The set works with sampling off, and a word with its top bit set survives the signed cast.
  debug::add_selected_hash_word(0xF0000000u);
  EXPECT_TRUE(debug::hash_selected(high));
  EXPECT_FALSE(debug::hash_selected(low));
}

}  // namespace
