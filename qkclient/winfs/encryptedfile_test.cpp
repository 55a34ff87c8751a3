#include "winfs/encryptedfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "capture.h"
#include "diag/debug.h"
#include "scratch_folder.h"
#include "standins/win/efs_raw.h"

namespace {

class encryptedfile_test : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::create("qktest");
    efs_raw::reset();
  }
  void TearDown() override {
    efs_raw::reset();
    debug::destroy();
  }
  upath path_of(const std::string& native) { return upath(ustring(native.c_str()), 1); }
  // Changes the piece size alone and keeps the other settings, because set replaces the whole
  // structure.
  void pieces_of(uint32_t n) {
    efs_raw::settings s = efs_raw::current();
    s.piece_size = n;
    efs_raw::set(s);
  }
  scratch_folder dir;
};

// The period of 23 divides none of the piece and buffer sizes used here, so a lost or repeated
// piece shifts the letters and fails the comparison. Losing 3000 bytes, for example, shifts them
// by 3000 % 23 = 10.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// closefile must come back whatever state the worker is in; the bound only keeps a broken build
// from hanging the run.
int32_t close_within_bound(encryptedfile& f) {
  auto done = std::async(std::launch::async, [&f] { return f.closefile(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return done.get();
}

TEST_F(encryptedfile_test, reads_take_across_pieces_and_leave_the_rest_of_a_piece) {
  const std::string content = pattern(10000);
  std::string file = dir.write("enc.bin", content);
  pieces_of(3000);
  // The sizes lie above, below and at the piece size of 3000. With 4096 the first read takes one
  // whole piece and 1096 bytes of the second, and the three reads return 4096, 4096 and 1808
  // bytes.
  for (uint32_t bufsize : {4096u, 1000u, 3000u}) {
    SCOPED_TRACE(bufsize);
    encryptedfile f;
    // Must be read before the open, because the open takes its thread name from this value.
    uint32_t counter = encryptedfile::name_counter();
    ASSERT_EQ(f.openfile(path_of(file), false), 0);
    char expected[8];
    snprintf(expected, sizeof expected, "encr%02X", counter % 256);
    EXPECT_EQ(std::string(f.getname().c_str()), expected);
    // high starts at 1 so that the zero expected below proves filesize wrote it.
    uint32_t high = 1, low = 0;
    f.filesize(&high, &low);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 10000u);
    std::string got;
    std::string buf(bufsize, '\0');
    uint32_t count = 0;
    while (f.readchunk(buf.data(), &count, bufsize)) {
      EXPECT_LE(count, bufsize);
      // A buffer larger than a piece is filled from several pieces while more remain.
      if (got.size() + bufsize <= content.size()) {
        EXPECT_EQ(count, bufsize);
      }
      got.append(buf.data(), count);
    }
    EXPECT_EQ(got, content);
    EXPECT_FALSE(f.readchunk(buf.data(), &count, bufsize));  // after the end: quietly nothing
    EXPECT_EQ(close_within_bound(f), 0);
  }
}

TEST_F(encryptedfile_test, writes_reach_the_file_and_an_empty_chunk_queues_nothing) {
  std::string file = dir / "out.bin";
  const std::string content = pattern(200000);
  encryptedfile f;
  ASSERT_EQ(f.openfile(path_of(file), true), 0);
  EXPECT_TRUE(f.writechunk(content.data(), 0));
  // Gives 28 chunks of 7000 bytes and a last one of 4000, far more than the queue's two pieces, so
  // the writer depends on the worker draining it.
  for (size_t at = 0; at < content.size(); at += 7000) {
    auto n = static_cast<uint32_t>(std::min<size_t>(7000, content.size() - at));
    ASSERT_TRUE(f.writechunk(content.data() + at, n));
  }
  // The file may be compared only after the close, since until then the worker can still hold
  // queued pieces.
  EXPECT_EQ(close_within_bound(f), 0);
  std::ifstream in(file, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, content);
  line_capture lines;
  EXPECT_FALSE(f.writechunk("x", 1));  // closed
  EXPECT_TRUE(lines.contains("Error while trying to write encrypted file data to"));
}

TEST_F(encryptedfile_test, an_object_carries_one_transfer) {
  std::string file = dir.write("one.bin", "abc");
  encryptedfile f;
  ASSERT_EQ(f.openfile(path_of(file), false), 0);
  EXPECT_EQ(f.openfile(path_of(file), false), encryptedfile::ERROR_OPEN_FAILED);
  EXPECT_EQ(close_within_bound(f), 0);
  // Closing does not make the object usable again: the third open is refused just like the second.
  EXPECT_EQ(f.openfile(path_of(file), false), encryptedfile::ERROR_OPEN_FAILED);
  encryptedfile missing;
  EXPECT_EQ(missing.openfile(path_of(dir / "none.bin"), false), 2);
  EXPECT_FALSE(missing.is_open());
  // A failed open leaves no transfer to end, so the close answers 0 and does not repeat the open's
  // error.
  EXPECT_EQ(close_within_bound(missing), 0);
}

TEST_F(encryptedfile_test, a_missing_raw_interface_is_an_error) {
  std::string file = dir.write("b.bin", "abc");
  efs_raw::settings s;
  s.binding_fails = true;
  efs_raw::set(s);
  // The binding is kept for the process, so without this an earlier test's binding would be reused
  // and binding_fails would have no effect.
  encryptedfile::forget_binding();
  encryptedfile f;
  EXPECT_EQ(f.openfile(path_of(file), false), encryptedfile::ERROR_PROC_NOT_FOUND);
  line_capture lines;
  char buf[16];
  uint32_t count = 0;
  EXPECT_FALSE(f.readchunk(buf, &count, sizeof buf));
  EXPECT_TRUE(lines.contains("Error while trying to read encrypted file data from"));
  // The next open binds again.
  efs_raw::set(efs_raw::settings());
  encryptedfile g;
  EXPECT_EQ(g.openfile(path_of(file), false), 0);
  EXPECT_EQ(close_within_bound(g), 0);
}

// The worker may be waiting for room (a reader that stops early), for the end's acknowledgement,
// or may have failed: closing returns in every case, with the raw call's result.
TEST_F(encryptedfile_test, closing_always_returns) {
  std::string file = dir.write("big.bin", pattern(100000));
  // Makes 1000 pieces of 100 bytes, so a worker nobody reads from must stop at the full queue.
  pieces_of(100);
  {
    encryptedfile f;  // nothing read: the worker fills the queue and waits for room
    ASSERT_EQ(f.openfile(path_of(file), false), 0);
    // Gives the worker time to reach its wait for room; the close has to return even if it has not
    // got there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(close_within_bound(f), 0);
  }
  {
    encryptedfile f;  // one small read, then close
    ASSERT_EQ(f.openfile(path_of(file), false), 0);
    char buf[10];
    uint32_t count = 0;
    EXPECT_TRUE(f.readchunk(buf, &count, sizeof buf));
    EXPECT_EQ(close_within_bound(f), 0);
  }
  {
    encryptedfile f;  // a write with nothing written: an empty file
    ASSERT_EQ(f.openfile(path_of(dir / "empty.bin"), true), 0);
    EXPECT_EQ(close_within_bound(f), 0);
  }
  efs_raw::settings s = efs_raw::current();
  s.transfer_error = 1117;  // ERROR_IO_DEVICE
  efs_raw::set(s);
  {
    encryptedfile f;
    ASSERT_EQ(f.openfile(path_of(dir / "failed.bin"), true), 0);
    std::string chunk(5000, 'z');
    // Which chunk is the first to be refused depends on the worker's timing, so the loop accepts
    // any and stops after 50. The error itself is checked at the close.
    for (int i = 0; i < 50 && f.writechunk(chunk.data(), 5000); ++i) {
    }
    EXPECT_EQ(close_within_bound(f), 1117);
  }
  {
    encryptedfile f;  // never closed: the destructor closes
    ASSERT_EQ(f.openfile(path_of(file), false), 0);
  }
}

TEST_F(encryptedfile_test, restore_over_a_hidden_file) {
  std::string file = dir.write("h.bin", "old");
  efs_raw::set_hidden(file, true);
  {
    encryptedfile f;
    ASSERT_EQ(f.openfile(path_of(file), true), 0);
    ASSERT_TRUE(f.writechunk("new", 3));
    EXPECT_EQ(close_within_bound(f), 0);
  }
  // The log holds the flags and path of each open. The plain import open (1) is refused for a
  // hidden file and repeated with the overwrite-hidden bit added (1 + 4 = 5).
  EXPECT_EQ(efs_raw::open_log(), "1:" + file + "\n5:" + file + "\n");
  EXPECT_EQ(efs_raw::get_file_attributes(file.c_str()), efs_raw::FILE_ATTRIBUTE_HIDDEN);

  efs_raw::reset();
  efs_raw::set_hidden(file, true);
  efs_raw::settings s;
  s.hidden_refuses_overwrite = true;
  efs_raw::set(s);
  {
    encryptedfile f;
    ASSERT_EQ(f.openfile(path_of(file), true), 0);
    EXPECT_EQ(close_within_bound(f), 0);
  }
  // Here the open with 5 is refused as well, and a third open with 1 succeeds once the hidden
  // attribute is gone, which is why the file ends up normal.
  EXPECT_EQ(efs_raw::open_log(), "1:" + file + "\n5:" + file + "\n1:" + file + "\n");
  EXPECT_EQ(efs_raw::get_file_attributes(file.c_str()), efs_raw::FILE_ATTRIBUTE_NORMAL);
}

TEST_F(encryptedfile_test, a_bad_device_opens_the_untranslated_path_with_a_warning) {
  std::string file = dir.write("d.bin", "data");
  efs_raw::settings s;
  // Only the first open fails; the second entry in the log below is the retry, which for this path
  // uses the same text.
  s.open_errors[0] = encryptedfile::ERROR_BAD_DEVICE;
  efs_raw::set(s);
  line_capture lines;
  encryptedfile f;
  ASSERT_EQ(f.openfile(path_of(file), false), 0);
  EXPECT_TRUE(lines.contains("Windows Restriction: Cannot read encrypted file with OTM, using regular file system: "));
  EXPECT_EQ(efs_raw::open_log(), "0:" + file + "\n0:" + file + "\n");
  EXPECT_EQ(close_within_bound(f), 0);
}

}  // namespace
