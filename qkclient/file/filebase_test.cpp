/*
 * Exercises the shared block operations at their limits: offsets too wide for 32 bits, operations
 * a memory block does not support, slice kinds around 0x7FFFFFFE, and the exact text or counts of
 * the hex helpers and zero scans. Results are checked both as return values and as log lines, read
 * through lines() and saw(). Tests that compare the whole log call forget() between steps, so that
 * output from an earlier step cannot fail a later comparison.
 */
#include "file/filebase.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/filemem.h"
#include "file/fileoffset.h"
#include "file/fileslice.h"
#include "file/iovector.h"

namespace {

class filebase_test : public file_test {};

TEST_F(filebase_test, fileoffset_conversions_refuse_what_does_not_fit) {
  // Largest values that still fit each width; together with the divisions they must log nothing,
  // which the empty lines() check below proves.
  EXPECT_EQ(fileoffset(0xFFFFFFFFLL).to32(), 0xFFFFFFFFu);
  EXPECT_EQ(fileoffset(0xFFFF).to16(), 0xFFFF);
  EXPECT_EQ(fileoffset(2147483647).to_int32(), 2147483647);
  EXPECT_EQ(fileoffset(10).divide(3), 3);
  EXPECT_EQ(fileoffset(10).divide(fileoffset(5)), 2);
  EXPECT_STREQ(fileoffset(-12345678901LL).image().c_str(), "-12345678901");
  EXPECT_TRUE(lines().empty());

  // One past the largest accepted value in each conversion, so a limit that is off by one shows up
  // here.
  EXPECT_THROW(fileoffset(0x100000000LL).to32(), server_exception);
  EXPECT_TRUE(saw("assert error (offset <= 0xFFFFFFFF), fileoffset line"));
  EXPECT_TRUE(saw("ERROR: <0001> fileoffset problem"));
  EXPECT_THROW(fileoffset(0x10000).to16(), server_exception);
  EXPECT_THROW(fileoffset(0x80000000LL).to_int32(), server_exception);
  EXPECT_THROW(fileoffset(1).divide(0), server_exception);
  EXPECT_TRUE(saw("assert error (value > 0), fileoffset line"));

  // A 64-bit offset past what a memory block can address reads nothing.
  fileref f = bytes("abcd");
  // The low 32 bits of 0x100000001 are 1, a valid offset in "abcd". A conversion that dropped the
  // high bits would read "bc" without complaint, so the untouched 'x' proves that the refusal came
  // before the copy.
  char out[2] = {'x', 'x'};
  EXPECT_THROW(f.getdata64(0x100000001LL, 2, out), server_exception);
  EXPECT_EQ(out[0], 'x');
  f.getdata64(1, 2, out);
  EXPECT_EQ(std::string(out, 2), "bc");
}

TEST_F(filebase_test, unsupported_defaults_report_and_answer) {
  fileref f = bytes("abcd");
  int64_t b = 0, e = 0;
  // Each answer is computed while the array is being built, so the calls have run and logged
  // before the loop looks for their lines. The void operations use a comma expression that yields
  // true, leaving the log line as their real check.
  struct row {
    const char* line;
    bool answer;
  } rows[] = {
      {"ERROR: <0001> filebase::readfile error desc=filemem(4) size=4", f->readfile() == -1},
      {"ERROR: <0001> filebase::writefile error desc=filemem(4) size=4", f->writefile() == -1},
      {"ERROR: <0001> filebase::writefilenext error desc=filemem(4) size=4", f->writefilenext(f) == -1},
      {"ERROR: <0001> filebase::getdatarange error desc=filemem(4) size=4", !f->getdatarange(b, e)},
      {"ERROR: <0001> filebase::getchild error desc=filemem(4) size=4", f->getchild(0).isnull()},
      {"ERROR: <0001> filebase::inmemory error desc=filemem(4) size=4 len=9", !f->inmemory(true, false, 0, 9)},
      {"ERROR: <0001> filebase::commit error desc=filemem(4) size=4", !f->commit()},
      {"ERROR: <0001> filebase::append fil error desc=filemem(4) size=4", (f->append(f), true)},
      {"ERROR: <0001> filebase::append buf error desc=filemem(4) size=4 length=4", (f->appendint32(1), true)},
      {"ERROR: <0001> filebase::signalNtfsSourceToNonNtfsTarget=1", (f.signalNtfsSourceToNonNtfsTarget(true), true)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_TRUE(r.answer);
    EXPECT_TRUE(saw(r.line));
  }
  // The refused appends must leave the block as it was.
  EXPECT_EQ(content(f), "abcd");
  // These defaults answer without a report, so the log is cleared first and must still be empty
  // afterwards.
  forget();
  f.signalMacOSXSourceToNonMacOSXTarget(false);
  EXPECT_EQ(f->readfilenext(4, nullptr), 0);
  EXPECT_FALSE(f->failed(2));
  EXPECT_EQ(f->seek64(5), 0);
  EXPECT_EQ(f->auxcount(), 0);
  EXPECT_TRUE(lines().empty());

  // Gathering this block trips an assertion in iovector, and the vector then answers -1 to a
  // transfer.
  iovector v;
  f->gatheriov(v);
  EXPECT_TRUE(saw("assert error (false), iovector line"));
  EXPECT_EQ(v.transfer(1), -1);
}

TEST_F(filebase_test, pieces_directlen_and_whole_range_slices) {
  fileref empty = bytes("");
  fileref one = bytes("x");
  EXPECT_EQ(empty.npieces(), 0);
  EXPECT_EQ(one.npieces(), 1);
  fileref f = bytes("abcdef");
  EXPECT_EQ(f.directlen(2), 4);
  // An offset equal to the size is accepted and leaves 0 bytes, while offset 2 of 6 leaves 4.
  EXPECT_EQ(f.directlen(6), 0);
  EXPECT_EQ(f.getslice(0, 6).get(), f.get());  // its whole range is the block itself
  fileref s = f.getslice(1, 5);
  EXPECT_NE(dynamic_cast<fileslice32*>(s.get()), nullptr);
  EXPECT_EQ(f.getslice64(0, 6).get(), f.get());
  // The 64-bit factory keeps 32-bit slices up to 0x7FFFFFFE.
  EXPECT_NE(dynamic_cast<fileslice32*>(filebase::make_slice64(f, 0x7FFFFFFE, 0x7FFFFFFE).get()), nullptr);
  // One past the limit in the offset or in the size is enough to change the kind. These ranges lie
  // far outside the six bytes of f, so the checks look at the type of the slice and never read
  // through it.
  EXPECT_NE(dynamic_cast<fileslice6464*>(filebase::make_slice64(f, 0x7FFFFFFF, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<fileslice6464*>(filebase::make_slice64(f, 1, 0x7FFFFFFF).get()), nullptr);
  EXPECT_NE(dynamic_cast<fileslice64*>(filebase::make_slice(f, 0x7FFFFFFF, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<fileslice32*>(filebase::make_slice(f, 0x7FFFFFFE, 1).get()), nullptr);
}

TEST_F(filebase_test, hex_texts) {
  fileref f = bytes("\x0a\x1b\x2c\x3d");
  EXPECT_STREQ(f->hexprefix(3).c_str(), "0a.1b.2c");
  // A count past the end is cut to the four bytes there are.
  EXPECT_STREQ(f->hexprefix(9).c_str(), "0a.1b.2c.3d");
  EXPECT_STREQ(f->hexprefix(0).c_str(), "");
  EXPECT_STREQ(f->hexrange(2, 1).c_str(), "(2 from 1)1b.2c");
  // The printed numbers are the clamped ones: 9 bytes from 3 become 1 from 3, and a start of 7
  // becomes 4, the size, with nothing left to show.
  EXPECT_STREQ(f->hexrange(9, 3).c_str(), "(1 from 3)3d");
  EXPECT_STREQ(f->hexrange(2, 7).c_str(), "(0 from 4)");
}

TEST_F(filebase_test, hexdump_lines) {
  debug::set_tracing(true);
  fileref zeros;
  zeros.alloc(64);
  zeros.zeroall();
  zeros.hexdump(true, "z");
  // Four skipped rows of 16 are reported as one run after the loop ends.
  EXPECT_EQ(lines(), (std::vector<std::string>{"filebase::hexdump (z) 64 bytes", "{64 zeros}"}));

  forget();
  std::string b = "Hello, world!\x01\x7f\x80";
  // The text and its three unprintable bytes fill row 0 exactly, so the zeros, the blanks and the
  // short tail each begin on a row boundary: 16 + 16 + 16 + 4 = 52.
  b += std::string(16, '\0') + std::string(16, ' ') + "tail";
  bytes(b).hexdump(false, "");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "filebase::hexdump () 52 bytes",
                         "{    0}: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 01 7f 80   Hello, world!...",
                         "{   16}: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   ................",
                         "{   32}: 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20                   ",
                         "{   48}: 74 61 69 6c                                       tail",
                     }));

  // The same bytes in compact mode: the zero row and the blank row merge into one run of 32, which
  // is printed before the next visible row.
  forget();
  bytes(b).hexdump(true, "c");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "filebase::hexdump (c) 52 bytes",
                         "{    0}: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 01 7f 80   Hello, world!...",
                         "{32 zeros}",
                         "{   48}: 74 61 69 6c                                       tail",
                     }));

  forget();
  fileref big;
  big.alloc(100);
  for (int i = 0; i < 100; ++i) big.setdata(i, 1, "a");
  big.hexdump(true, "big");
  auto all = lines();
  // One title, five rows of 16 bytes and the truncation line make 7; the rows cover 80 of the 100
  // bytes.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back(), "hexdump truncated with 20 bytes remaining");
}

TEST_F(filebase_test, zero_scans_step_over_words) {
  std::string b(100, '\0');
  b[37] = 1;
  b[80] = 2;
  // The shifts move the start of the data to different alignments, so the byte steps before and
  // after the word steps vary while the answers must not: 37 zeros before the first set byte, and
  // 99 - 80 = 19 after the last.
  for (int shift : {0, 1, 3, 7}) {
    SCOPED_TRACE(shift);
    std::string padded = std::string(static_cast<size_t>(shift), 'x') + b;
    const char* p = padded.data() + shift;
    EXPECT_EQ(filebase::zerorun(p, 100, true), 37);
    EXPECT_EQ(filebase::zerorun(p, 100, false), 19);
    // Sixteen bytes is the longest buffer scanned without word steps.
    EXPECT_EQ(filebase::zerorun(p, 16, true), 16);
    EXPECT_EQ(filebase::zerorun(p + 81, 19, false), 19);
    EXPECT_FALSE(filebase::allzero(p, 100));
    EXPECT_TRUE(filebase::allzero(p, 37));
  }
  EXPECT_EQ(filebase::zerorun(nullptr, 0, true), 0);
  EXPECT_TRUE(filebase::allzero("", 0));
}

}  // namespace
