#include "file/fileslice.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/filecat.h"
#include "file/filezero.h"

namespace {

class fileslice_test : public file_test {};

std::string text_of(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += static_cast<char>('A' + i % 26);
  return b;
}

TEST_F(fileslice_test, a_slice_of_a_slice_views_the_first_parent) {
  fileref parent = bytes(text_of(200));
  fileref s = parent.getslice(100, 50);
  fileref t = s.getslice(5, 10);
  auto* inner = dynamic_cast<fileslice32*>(t.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->parent().get(), parent.get());
  EXPECT_EQ(inner->offset(), 105);
  EXPECT_EQ(t.absoffset64(), 105);
  EXPECT_EQ(content(t), text_of(200).substr(105, 10));
  fileref src;
  int32_t at = 0;
  EXPECT_TRUE(t->getsource(src, at));
  EXPECT_EQ(src.get(), parent.get());
  EXPECT_EQ(at, 105);
  EXPECT_EQ(t.constdata(), parent.constdata() + 105);
  EXPECT_STREQ(t.describe().c_str(), "fileslice32[offset=105,size=10, data=filemem(200)]");
  ustring label, colour;
  t->graphlabel(label);
  t->graphcolor(colour);
  EXPECT_STREQ(label.c_str(), "slice 10 105");
  EXPECT_STREQ(colour.c_str(), "yellow");
}

TEST_F(fileslice_test, writes_reach_the_parent) {
  fileref parent = bytes("0123456789");
  fileref s = parent.getslice(2, 6);
  s.setdata(1, 2, "ab");
  s.zerodata(4, 1);
  EXPECT_EQ(content(parent), std::string("012ab5\x00"
                                         "789",
                                         10));
  s.setall("ABCDEF");
  EXPECT_EQ(content(parent), "01ABCDEF89");
  s.zeroall();
  EXPECT_TRUE(s.iszero());
  EXPECT_FALSE(parent.iszero());
  EXPECT_EQ(*s.dataat(0), 0);
  EXPECT_TRUE(s.lowhash() == bytes(std::string(6, '\0')).lowhash());
}

TEST_F(fileslice_test, slices_of_blocks_without_contiguous_bytes) {
  fileref cat;
  cat.attach(new filecat(2));
  cat.append(bytes(text_of(20000)));
  fileref zero;
  zero.attach(new filezero(30000));
  cat.append(zero);
  fileref s;
  s.slice32(cat, 19990, 20000);
  EXPECT_FALSE(s.hasdirectdata());
  EXPECT_FALSE(s.iszero());  // the parent's answer
  std::string expect = text_of(20000).substr(19990) + std::string(19990, '\0');
  EXPECT_EQ(content(s), expect);
  // Hashed in chunks through the parent.
  EXPECT_TRUE(s.lowhash() == bytes(expect).lowhash());
}

TEST_F(fileslice_test, the_64_bit_kinds) {
  fileref parent = bytes("abcdef");
  fileref s;
  s.attach(new fileslice64(parent, 2, 3));
  EXPECT_STREQ(s.describe().c_str(), "fileslice64[filemem(6),2,3]");
  EXPECT_EQ(content(s), "cde");
  fileref w;
  w.attach(new fileslice6464(parent, 1, 4));
  EXPECT_STREQ(w.describe().c_str(), "fileslice6464[filemem(6),1,4]");
  EXPECT_EQ(w.size64(), 4);
  EXPECT_EQ(w.size(), 4);
  EXPECT_EQ(content(w), "bcde");
  EXPECT_EQ(content(w.getslice64(1, 2)), "cd");

  // Past what a memory block can address they refuse instead of pointing elsewhere.
  fileref far;
  far.attach(new fileslice6464(parent, 0x80000000LL, 0x100000000LL));
  EXPECT_EQ(far.size64(), 0x100000000LL);
  EXPECT_THROW(far.size(), server_exception);
  EXPECT_THROW(far.constdata(), server_exception);
  EXPECT_THROW(fileslice32(parent, 0, -1), server_exception);
  EXPECT_TRUE(saw("assert error (size >= 0), fileslice line"));
}

}  // namespace
