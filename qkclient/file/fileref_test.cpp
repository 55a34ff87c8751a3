#include "file/fileref.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/hashcode.h"
#include "base/strassoc.h"
#include "file/file_test_support.h"
#include "file/filecat.h"
#include "file/filemem.h"
#include "file/fileslice.h"
#include "file/filezero.h"

namespace {

class fileref_test : public file_test {};

filebase* fresh_block() { return new filemem(3); }

TEST_F(fileref_test, counts_follow_the_handle_rules) {
  fileref a;
  filebase* block = fresh_block();
  a.attach(block);
  EXPECT_EQ(block->refcount(), 1);
  a.attach(block);  // the block it holds already: nothing
  EXPECT_EQ(block->refcount(), 1);
  {
    fileref b(a);
    EXPECT_EQ(block->refcount(), 2);
    b = a;  // the same block: no count changes
    fileref& same = b;
    b = same;
    EXPECT_EQ(block->refcount(), 2);
    fileref c(block);  // a pointer to a block that a handle holds
    EXPECT_EQ(block->refcount(), 3);
    fileref moved(std::move(c));
    EXPECT_TRUE(c.isnull());
    EXPECT_EQ(block->refcount(), 3);
  }
  EXPECT_EQ(block->refcount(), 1);
  EXPECT_TRUE(lines().empty());

  // A fresh block whose count is not 0 and a pointer nobody holds are reported.
  fileref d(a);
  fileref e;
  e.attach(block);
  EXPECT_TRUE(saw("assert error (refcount == 1), fileref line"));
  filebase* loose = fresh_block();
  {
    fileref f(loose);
    EXPECT_TRUE(saw("assert error (refcount > 1), fileref line"));
  }  // its one reference destroys it
  EXPECT_THROW(fileref(static_cast<filebase*>(nullptr)), server_exception);
  EXPECT_TRUE(saw("assert error (src != 0), fileref line"));

  // Assigning an empty handle is reported and empties the target.
  forget();
  fileref none;
  d = none;
  EXPECT_TRUE(d.isnull());
  EXPECT_TRUE(saw("assert error (src.fbase && refcount > 1), fileref line"));
  a.release();
  a.release();
  EXPECT_TRUE(a.isnull());
}

TEST_F(fileref_test, concurrent_copies_keep_the_count) {
  fileref shared = bytes(std::string(1000, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 5000; ++i) {
        fileref copy(shared);
        fileref view = copy.getslice(i % 900, 100).getslice(1, 10);
        EXPECT_EQ(*view.constdata(), 's');
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->refcount(), 1);
}

TEST_F(fileref_test, factories_replace_the_block) {
  fileref f;
  f.from_cstring("abc");
  EXPECT_EQ(f.size(), 4);
  EXPECT_EQ(content(f), std::string("abc\0", 4));
  f.from_text("abc");
  EXPECT_EQ(f.size(), 3);
  f.from_cstring(nullptr);
  EXPECT_TRUE(f.isnull());
  f.from_ustring(ustring());
  ASSERT_TRUE(f.isset());
  EXPECT_EQ(f.size(), 0);
  EXPECT_STREQ(f.describe().c_str(), "filemem(0)");
  f.from_ustring("xyz");
  fileref copy;
  copy.copy_of(f);
  EXPECT_NE(copy.get(), f.get());
  EXPECT_EQ(content(copy), "xyz");
  f.alloc(5);
  EXPECT_EQ(f.size(), 5);
  f.alloc_large(7);
  ASSERT_NE(f.data(), nullptr);
  EXPECT_EQ(f.size(), 7);

  fileref src = bytes("0123456789");
  fileref s;
  s.slice32(src, 2, 5);
  EXPECT_EQ(content(s), "23456");
  EXPECT_STREQ(s.describe().c_str(), "fileslice32[offset=2,size=5, data=filemem(10)]");
  fileref c;
  c.slice_copy(src, 3, 4);
  EXPECT_EQ(content(c), "3456");
  EXPECT_STREQ(c.describe().c_str(), "filelist(4 of 4)");
  src.setdata(3, 1, "X");
  EXPECT_EQ(content(c), "3456");  // a copy, not a view

  struct sized {
    int size() const { return 2; }
    void copy(char* out) const { out[0] = 'o', out[1] = 'k'; }
  };
  f.from_sized(sized{});
  EXPECT_EQ(content(f), "ok");
}

TEST_F(fileref_test, the_empty_handle_answers_harmlessly) {
  fileref none;
  EXPECT_EQ(none.size(), 0);
  EXPECT_STREQ(none.describe().c_str(), "<null>");
  EXPECT_TRUE(none.iszero());
  EXPECT_FALSE(none.isfilenull());
  EXPECT_EQ(none.numchildren(), 0);
  EXPECT_EQ(none.npieces(), 0);
  EXPECT_EQ(none.directlen(0), 0);
  EXPECT_TRUE(none.getchild(0).isnull());
  EXPECT_EQ(none.absoffset64(), 0);
  hashcode zero;
  EXPECT_TRUE(none.lowhash() == zero);
  none.setdata(0, 1, "x");
  none.zeroall();
  none.setdata64(0, 1, "x");
  none.hexdump(false, "t");
  EXPECT_TRUE(lines().empty());

  // Those that need a block report it.
  EXPECT_NE(none.dataat(0), nullptr);
  EXPECT_TRUE(none.getslice(0, 1).isnull());
  none.append_string("x");
  none.appendbyte(1);
  EXPECT_EQ(lines().size(), 4u);
  for (const std::string& line : lines()) EXPECT_NE(line.find("assert error (false), fileref line"), std::string::npos);
}

TEST_F(fileref_test, equality_and_order) {
  fileref none, none2;
  fileref empty = bytes("");
  fileref abc = bytes("abc"), abd = bytes("abd"), ab = bytes("ab"), high = bytes("\xff"), low = bytes("\x01");
  fileref cat;
  cat.attach(new filecat(2));
  cat.append(bytes("a"));
  cat.append(bytes("bc"));
  EXPECT_TRUE(none == none2);
  EXPECT_TRUE(none == empty);
  EXPECT_TRUE(abc == cat);  // a side without contiguous bytes is copied for the comparison
  EXPECT_FALSE(abc == abd);
  EXPECT_FALSE(abc == ab);
  struct row {
    const fileref* a;
    const fileref* b;
    bool less;
  } rows[] = {{&none, &abc, true}, {&abc, &none, false}, {&abc, &empty, false}, {&empty, &empty, false},
              {&ab, &abc, true},   {&abc, &ab, false},   {&abc, &abd, true},    {&abd, &abc, false},
              {&abc, &cat, false}, {&high, &low, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(content(*r.a) + " < " + content(*r.b));
    EXPECT_EQ(*r.a < *r.b, r.less);
  }
}

TEST_F(fileref_test, setdata_at_and_xor_refuse_ranges_past_the_end) {
  fileref target = bytes("..........");
  target.setdata_at(2, bytes("ab"));
  fileref cat;
  cat.attach(new filecat(2));
  cat.append(bytes("c"));
  cat.append(bytes("d"));
  target.setdata_at(8, cat);  // written straight into the target's memory
  EXPECT_EQ(content(target), "..ab....cd");
  EXPECT_THROW(target.setdata_at(9, bytes("xy")), server_exception);
  EXPECT_TRUE(saw("assert error (offset + data.size() <= size())"));
  EXPECT_EQ(content(target), "..ab....cd");

  fileref x = bytes(std::string("\x01\x02\x03", 3));
  x ^= bytes(std::string("\x01\x01\x01", 3));
  EXPECT_EQ(content(x), std::string("\x00\x03\x02", 3));
  fileref zeros;
  zeros.attach(new filezero(3));
  x ^= zeros;
  EXPECT_EQ(content(x), std::string("\x00\x03\x02", 3));
  EXPECT_THROW(x ^= bytes("ab"), server_exception);
  EXPECT_TRUE(saw("ERROR: <0001> fileref::operator^=, fbase size 3, src size 2"));
  EXPECT_THROW(x->xorrange(2, "ab", 2), server_exception);
  EXPECT_TRUE(saw("assert error (size() >= (offset + bytes)), filebase line"));
  EXPECT_EQ(content(x), std::string("\x00\x03\x02", 3));
}

TEST_F(fileref_test, hash_and_verify) {
  fileref abc = bytes("abc");
  EXPECT_STREQ(abc.lowhash().to_hex().c_str(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(abc->verifyhash(abc.lowhash()));
  hashcode wrong;
  EXPECT_FALSE(abc->verifyhash(wrong));
  EXPECT_TRUE(saw("assert error (memcmp(&cur, &res, sizeof(hashcode))==0), filebase line"));
}

TEST_F(fileref_test, worddump_writes_words_and_a_partial_tail) {
  std::string b;
  for (int i = 0; i < 71; ++i) b += static_cast<char>(i);
  fileref f = bytes(b);
  struct row {
    int32_t length, offset;
    std::vector<std::string> expect;
  } rows[] = {
      {4, 0, {"3020100"}},
      {1, 70, {"46"}},
      {2, 68, {"4544"}},
      {3, 68, {"454446"}},
      {5, 0, {"3020100 4"}},
      {0,
       4,
       {"7060504 b0a0908 f0e0d0c 13121110 17161514 1b1a1918 1f1e1d1c 23222120 27262524 2b2a2928 2f2e2d2c "
        "33323130 37363534 3b3a3938 3f3e3d3c 43424140",
        "454446"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    forget();
    debug::set_tracing(true);
    f.worddump(r.length, r.offset);
    EXPECT_EQ(lines(), r.expect);
  }
  fileref small = bytes(std::string("\x01\x00\x00\x00", 4));
  forget();
  small.worddump(0, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"0001"});
}

TEST_F(fileref_test, probe_and_stream_round_trip) {
  EXPECT_FALSE(fileref::probe_path("/nonexistent/qk/file"));
  FILE* tmp = tmpfile();
  ASSERT_NE(tmp, nullptr);
  for (int32_t n : {0, 16384, 16385}) {
    SCOPED_TRACE(n);
    std::string b(static_cast<size_t>(n), '\0');
    for (int32_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    rewind(tmp);
    bytes(b)->writeto(tmp);
    EXPECT_EQ(ftell(tmp), n);
    rewind(tmp);
    fileref back;
    back.alloc(n);
    back->readfrom(tmp);
    EXPECT_EQ(content(back), b);
  }
  fclose(tmp);

  // A stream that takes fewer bytes than given fails the transfer.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  try {
    bytes(std::string(20000, 'x'))->writeto(full);
    ADD_FAILURE() << "a write to a full device passed";
  } catch (const unix_exception& e) {
    EXPECT_EQ(e.error(), ENOSPC);
  }
  fclose(full);
}

// The members of the lower layers that take a file block, on real blocks.
TEST_F(fileref_test, string_table_and_digest_members_take_real_blocks) {
  filemem text("ab\0cd", 5);
  ustring s = ustring::from_filemem(&text);
  EXPECT_EQ(s.bytelength(), 5);
  EXPECT_EQ(std::string(s.c_str(), 5), std::string("ab\0\0\0", 5));
  filemem none(0);
  EXPECT_EQ(ustring::from_filemem(&none).body(), nullptr);

  strassoc t;
  t.set("a", "1");
  t.set("b", "2");
  fileref file = t.to_filelist<fileref, filelist>('\n');
  EXPECT_STREQ(file.describe().c_str(), "filelist(8 of 32768)");
  EXPECT_EQ(content(file), "b=2\na=1\n");
  strassoc back;
  fileref cat;
  cat.attach(new filecat(2));
  cat.append(file.getslice(0, 3));
  cat.append(file.getslice(3, 5));
  back.expand_file(cat, '\n');
  EXPECT_STREQ(back.get("a").c_str(), "1");
  EXPECT_STREQ(back.get("b").c_str(), "2");
  back.expand_file(fileref(), '\n');
  EXPECT_EQ(back.size(), 2);

  hashcode h, whole;
  lowhash::hash_fileref(h, cat);
  lowhash::hash_buffer(whole, "b=2\na=1\n", 8);
  EXPECT_TRUE(h == whole);
  lowhash::hash_fileref(h, fileref());
  EXPECT_TRUE(h == empty_hashcode);
  EXPECT_TRUE(cat.lowhash() == whole);
}

}  // namespace
