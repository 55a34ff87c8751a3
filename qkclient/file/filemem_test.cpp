/*
 * Exercises the in-memory block kinds through fileref handles, so size, content, growth and the
 * debug text are seen as callers see them. Raw pointers are kept only where a test needs a call
 * the handle lacks, such as capacity. Refusals are checked twice, by the server_exception and by
 * the reported line. The last two tests work on cpbuffer and the lock guard directly, the guard on
 * a block no handle owns.
 */
#include "file/filemem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "file/file_test_support.h"

namespace {

class filemem_test : public file_test {};

TEST_F(filemem_test, kinds_and_their_texts) {
  fileref m;
  m.attach(new filemem("abc"));
  EXPECT_EQ(m.size(), 3);
  EXPECT_STREQ(m.describe().c_str(), "filemem(3)");
  ustring label, colour;
  m->graphlabel(label);
  m->graphcolor(colour);
  EXPECT_STREQ(label.c_str(), "mem 3");
  EXPECT_STREQ(colour.c_str(), "cyan");
  EXPECT_FALSE(m.iszero());
  fileref empty;
  empty.attach(new filemem(0));
  EXPECT_TRUE(empty.iszero());

  // An array and not a pointer to a literal, because the view's setdata writes straight into these
  // bytes.
  char backing[] = "view";
  fileref v;
  v.attach(new filememview(backing));
  EXPECT_EQ(v.size(), 4);
  EXPECT_STREQ(v.describe().c_str(), "filememview");
  v.setdata(0, 1, "V");
  EXPECT_EQ(backing[0], 'V');  // the caller's bytes, not a copy
  v->graphlabel(label);
  EXPECT_STREQ(label.c_str(), "memview 4");

  fileref copy;
  // Copied after the write through the view, so the copy holds "View".
  copy.attach(new filemem(v));
  EXPECT_EQ(content(copy), "View");
  EXPECT_THROW(filemem(-1), server_exception);
  EXPECT_TRUE(saw("assert error (size <= 2147483647), filemem line"));
}

TEST_F(filemem_test, filelist_grows_by_half_again) {
  auto* list = new filelist(0);
  fileref f;
  f.attach(list);
  EXPECT_EQ(list->capacity(), 32768);
  EXPECT_EQ(f.size(), 0);
  std::string block(32768, 'q');
  const char* before = f.data();
  f.appendbuf(block.data(), 32768);
  EXPECT_EQ(f.data(), before);  // no move yet
  EXPECT_EQ(list->capacity(), 32768);
  // One byte past a full buffer makes the new size 32769, and 32769 * 1.5 cut to a whole number is
  // 49153.
  f.appendbyte('!');
  EXPECT_EQ(list->capacity(), 49153);
  EXPECT_EQ(f.size(), 32769);
  EXPECT_EQ(content(f), block + "!");
  EXPECT_STREQ(f.describe().c_str(), "filelist(32769 of 49153)");

  fileref g;
  g.attach(new filelist(0));
  g.setdata(10, 5, "abcde");
  EXPECT_EQ(g.size(), 15);
  g.appendint32(0x01020304);
  EXPECT_EQ(content(g).substr(15), std::string("\x04\x03\x02\x01", 4));
  g.append(bytes("xy"));
  g.append(fileref());
  // The sizes add up as 15, 19 after the int32, 21 after "xy", still 21 after the empty handle,
  // then 42.
  g.append(g);  // a list appended to itself doubles
  EXPECT_EQ(g.size(), 42);
  EXPECT_EQ(content(g).substr(21), content(g).substr(0, 21));

  EXPECT_THROW(g.appendbuf("x", -1), server_exception);
  EXPECT_EQ(g.size(), 42);
}

TEST_F(filemem_test, a_growing_list_holds_its_lock) {
  fileref f;
  // A capacity of 16 for 8000 bytes forces several moves of the buffer while four threads append.
  f.attach(new filelist(16));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&f, t] {
      char b = static_cast<char>('a' + t);
      for (int i = 0; i < 2000; ++i) f.appendbuf(&b, 1);
    });
  for (auto& w : writers) w.join();
  std::string all = content(f);
  ASSERT_EQ(all.size(), 8000u);
  for (char c : {'a', 'b', 'c', 'd'}) EXPECT_EQ(std::count(all.begin(), all.end(), c), 2000);
}

TEST_F(filemem_test, large_buffers_and_copy_buffers) {
  fileref f;
  f.alloc_large(1 << 20);
  EXPECT_NE(f.data(), nullptr);
  cpbuffer cp;
  EXPECT_EQ(cp.length, 65536u);
  EXPECT_NE(cp.buffer, nullptr);
  memset(cp.buffer, 0, cp.length);
  EXPECT_TRUE(cp.iszero(0));
  EXPECT_TRUE(cp.iszero(static_cast<int32_t>(cp.length)));
  // Only the last byte, index 65535, is set, so a count of 65535 misses it and 65536 finds it.
  cp.buffer[cp.length - 1] = 1;
  EXPECT_TRUE(cp.iszero(static_cast<int32_t>(cp.length) - 1));
  EXPECT_FALSE(cp.iszero(static_cast<int32_t>(cp.length)));
  line_capture lines;
  EXPECT_FALSE(cp.iszero(static_cast<int32_t>(cp.length) + 1));
  EXPECT_TRUE(lines.contains("assert error (zlen <= len), filesys line"));
}

TEST_F(filemem_test, unlock_guard_unlocks_when_an_exception_passes) {
  struct counted : filemem {
    explicit counted(int32_t n) : filemem(n) {}
    void lock() override { ++locks; }
    void unlock() override { ++unlocks; }
    int locks = 0, unlocks = 0;
  } m(4);
  try {
    filembase_unlock_guard hold(&m);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(m.locks, 1);
  EXPECT_EQ(m.unlocks, 1);
}

}  // namespace
