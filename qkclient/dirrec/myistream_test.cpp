/*
 * Drives myIStream directly and checks its return codes, counters and log lines. Nearly every test
 * builds its streams as locals and drops their references through finish before they go out of
 * scope, because the destructor asserts a count of 0. Position, size and capacity carry over from
 * one call to the next on a stream, so the order of calls within a test matters. Messages the
 * stream logs are looked up in the fixture's lines_.
 */
#include "dirrec/myistream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirrec/mapi_test_support.h"

namespace {

// A new stream holds one reference, so finish normally makes a single Release call. The loop ends
// at 0 and does nothing for a count already at or below it, so it cannot trigger the
// negative-count report.
class myistream_test : public dirrec_test {
 protected:
  // Releases the stream's last reference, as its owner does before it deletes it.
  static void finish(myIStream& s) {
    while (s.ref_count() > 0) s.Release();
  }
};

TEST_F(myistream_test, a_fresh_stream_has_the_slack_and_reads_nothing) {
  myIStream s(0);
  EXPECT_EQ(s.capacity(), 128000);
  EXPECT_EQ(s.initial_capacity(), 128000);
  EXPECT_EQ(s.size(), 0);
  EXPECT_EQ(s.ref_count(), 1);
  char buffer[10];
  uint32_t count = 99;
  // The count starts at 99 to show that Read stores a 0 even when it copies nothing.
  EXPECT_EQ(s.Read(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
  myIStream hinted(1000);
  EXPECT_EQ(hinted.capacity(), 129000);
  myIStream negative(-5);  // a size that did not fit the hint counts as none
  EXPECT_EQ(negative.capacity(), 128000);
  finish(s);
  finish(hinted);
  finish(negative);
}

TEST_F(myistream_test, written_bytes_read_back_and_the_size_follows_the_highest_position) {
  myIStream s(0);
  const std::string text = "velmora message";
  uint32_t count = 0;
  EXPECT_EQ(s.Write(text.data(), static_cast<uint32_t>(text.size()), &count), 0);
  EXPECT_EQ(count, text.size());
  EXPECT_EQ(s.size(), static_cast<int64_t>(text.size()));
  uint64_t at = 99;
  EXPECT_EQ(s.Seek(8, STREAM_SEEK_SET, &at), 0);
  EXPECT_EQ(at, 8u);
  char out[32] = {};
  // The text has 15 bytes and the position is 8, so 15 - 8 = 7 bytes are copied. The zeroed array
  // supplies the terminator that the string comparison needs.
  EXPECT_EQ(s.Read(out, sizeof out, &count), 0);  // fewer bytes than asked: still 0
  EXPECT_EQ(count, 7u);
  EXPECT_STREQ(out, "message");
  // A seek past the size, then a read: nothing read, the size becomes the position.
  myIStream empty(0);
  EXPECT_EQ(empty.Seek(5, STREAM_SEEK_SET, nullptr), 0);
  EXPECT_EQ(empty.Read(out, 10, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(empty.size(), 5);
  finish(s);
  finish(empty);
}

TEST_F(myistream_test, seeks_are_clamped_to_zero_and_to_the_capacity) {
  myIStream s(0);
  const struct {
    int64_t move;
    uint32_t origin;
    int64_t position;
  } cases[] = {
      {128000 + 10, STREAM_SEEK_SET, 128000},
      {-10, STREAM_SEEK_SET, 0},
      {40, STREAM_SEEK_SET, 40},
      {-50, STREAM_SEEK_CUR, 0},
      {INT64_MAX, STREAM_SEEK_CUR, 128000},
      {INT64_MIN, STREAM_SEEK_CUR, 0},
      {3, STREAM_SEEK_END, 3},
  };
  // The rows share one stream, so their order matters: -50 starts from the 40 set before it, and
  // INT64_MIN from the capacity. The last row lands on 3 because nothing was written and the size
  // is still 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    uint64_t at = 0;
    EXPECT_EQ(s.Seek(c.move, c.origin, &at), 0);
    EXPECT_EQ(s.position(), c.position);
    EXPECT_EQ(at, static_cast<uint64_t>(c.position));
  }
  EXPECT_EQ(s.Seek(0, 3, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_TRUE(lines_.contains("<6727>myIStream::Seek(3>2)"));
  EXPECT_EQ(s.position(), 3);
  // The end is the logical size: SetSize moves it, not the block or the position.
  std::vector<char> bytes(100, 'x');
  s.Seek(0, STREAM_SEEK_SET, nullptr);
  s.Write(bytes.data(), 100, nullptr);
  // The position now lies past the size. A Read or Write here would raise the size to at least 100
  // again, whereas Seek leaves it at 40.
  EXPECT_EQ(s.SetSize(40), 0);
  EXPECT_EQ(s.position(), 100);
  uint64_t at = 0;
  s.Seek(0, STREAM_SEEK_END, &at);
  EXPECT_EQ(at, 40u);
  finish(s);
}

TEST_F(myistream_test, the_block_doubles_as_often_as_a_write_needs) {
  // An exact fit does not grow the block. 384000 bytes need two doublings, 128000 to 256000 to
  // 512000, which grow works out before its single realloc.
  const struct {
    int64_t bytes;
    int64_t capacity;
  } cases[] = {{128000, 128000}, {128001, 256000}, {3 * 128000, 512000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    myIStream s(0);
    std::vector<char> bytes(static_cast<size_t>(c.bytes), 'm');
    bytes.back() = 'z';
    uint32_t count = 0;
    EXPECT_EQ(s.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &count), 0);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.size(), c.bytes);
    // The bytes survived each copy into the bigger block.
    char last = 0;
    s.Seek(c.bytes - 1, STREAM_SEEK_SET, nullptr);
    s.Read(&last, 1, &count);
    EXPECT_EQ(last, 'z');
    finish(s);
  }
  // What was written before a growth is still there after it.
  myIStream s(0);
  uint32_t count = 0;
  ASSERT_EQ(s.Write("head", 4, &count), 0);
  // The tail alone would fill the first block; starting at position 4 it needs 128004 bytes, which
  // forces the growth with "head" already stored.
  std::vector<char> tail(static_cast<size_t>(s.capacity()), 't');
  ASSERT_EQ(s.Write(tail.data(), static_cast<uint32_t>(tail.size()), &count), 0);
  EXPECT_EQ(s.capacity(), 256000);
  char head[4] = {};
  s.Seek(0, STREAM_SEEK_SET, nullptr);
  s.Read(head, 4, &count);
  EXPECT_EQ(std::string(head, 4), "head");
  finish(s);
}

TEST_F(myistream_test, a_size_beyond_the_block_never_reads_past_it) {
  myIStream s(0);
  s.Write("abc", 3, nullptr);
  s.SetSize(1000000);
  s.Seek(127990, STREAM_SEEK_SET, nullptr);
  std::vector<char> out(100);
  uint32_t count = 0;
  EXPECT_EQ(s.Read(out.data(), 100, &count), 0);
  EXPECT_EQ(count, 10u);  // up to the end of the block, not to the size
  finish(s);
}

TEST_F(myistream_test, the_last_release_frees_the_block_and_refuses_more) {
  myIStream s(0);
  EXPECT_EQ(s.AddRef(), 0u);
  EXPECT_EQ(s.ref_count(), 2);
  void* self = nullptr;
  EXPECT_EQ(s.QueryInterface(IID_IUnknown, &self), 0);
  EXPECT_EQ(self, &s);
  EXPECT_EQ(s.ref_count(), 2);  // no reference for the interface
  EXPECT_EQ(s.Release(), 0u);
  EXPECT_TRUE(s.has_buffer());
  EXPECT_EQ(s.Release(), 0u);
  EXPECT_FALSE(s.has_buffer());
  char c = 0;
  // Release leaves the capacity unchanged, so the count check at the top of Read and Write is what
  // keeps them off the null buffer.
  EXPECT_EQ(s.Read(&c, 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(s.Write(&c, 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(s.Release(), static_cast<uint32_t>(STG_E_ACCESSDENIED));
  EXPECT_TRUE(lines_.contains("<6726>myIStream::Release() ref_count = -1"));
  // finish would not help at -1. AddRef restores only the count, not the block.
  s.AddRef();  // back to 0 for the destructor's check
  EXPECT_FALSE(lines_.contains("assert"));
}

TEST_F(myistream_test, a_stream_destroyed_while_referenced_is_reported) {
  { myIStream s(0); }
  // The expected text stops before the line number, so moving the assertion does not break the
  // test.
  EXPECT_TRUE(lines_.contains("assert error (ref_count == 0), mapistream line"));
}

TEST_F(myistream_test, the_optional_operations_only_say_they_were_called) {
  myIStream s(0);
  // The 77 and the pointer value 1 are markers: Stat and Clone return 0 yet leave their output
  // arguments untouched.
  STATSTG stat{77};
  IStream* copy = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(s.CopyTo(nullptr, 1, nullptr, nullptr), 0);
  EXPECT_EQ(s.Commit(0), 0);
  EXPECT_EQ(s.Revert(), 0);
  EXPECT_EQ(s.LockRegion(0, 1, 0), 0);
  EXPECT_EQ(s.UnlockRegion(0, 1, 0), 0);
  EXPECT_EQ(s.Stat(&stat, 0), 0);
  EXPECT_EQ(s.Clone(&copy), 0);
  EXPECT_EQ(stat.cbSize, 77u);
  EXPECT_EQ(copy, reinterpret_cast<IStream*>(1));
  for (const char* line : {"<6728>myIStream::CopyTo()", "<6729>myIStream::Commit()", "<6730>myIStream::Revert()",
                           "<6731>myIStream::LockRegion()", "<6732>myIStream::UnlockRegion()",
                           "<6733>myIStream::Stat()", "<6734>myIStream::Clone()"})
    EXPECT_EQ(count_lines(lines_, line), 1) << line;
  finish(s);
}

}  // namespace
