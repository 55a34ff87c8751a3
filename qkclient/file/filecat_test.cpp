/*
 * Checks concatenated file blocks against the bytes their pieces should yield, first on small
 * fixed layouts and then on random ones. The fixed cases pin down how many pieces are stored, how
 * a slice is described, and how ranges behave when they cross a boundary or leave the block. The
 * random case builds the same bytes twice, as a tree of pieces and as a plain string, and applies
 * each write to both before comparing them.
 */
#include "file/filecat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/fileslice.h"
#include "file/filezero.h"

namespace {

class filecat_test : public file_test {
 protected:
  // A concatenation of the pieces' bytes.
  static fileref cat_of(std::initializer_list<std::string> pieces) {
    fileref cat;
    // The argument counts empty pieces too, so it can exceed what append stores: the first test
    // passes 3 and ends with 2 children.
    cat.attach(new filecat(static_cast<int32_t>(pieces.size())));
    for (const std::string& p : pieces) cat.append(bytes(p));
    return cat;
  }
};

TEST_F(filecat_test, empty_pieces_are_not_stored_and_slices_reuse_pieces) {
  fileref cat = cat_of({"abc", "", "defg"});
  EXPECT_EQ(cat.numchildren(), 2);
  EXPECT_EQ(cat.size(), 7);
  EXPECT_EQ(content(cat), "abcdefg");
  EXPECT_STREQ(cat.describe().c_str(), "filecat(offset=0, size=7 data=[filemem(3),filemem(4)]");
  ustring label;
  cat->graphlabel(label);
  EXPECT_STREQ(label.c_str(), "cat 7 2");

  // Bytes 2 to 4 are the last byte of "abc" and the first two of "defg", so each child is a slice
  // whose offset counts from the start of its own piece.
  fileref two = cat.getslice(2, 3);
  ASSERT_EQ(two.numchildren(), 2);
  EXPECT_STREQ(two.describe().c_str(),
               "filecat(offset=0, size=3 data=[fileslice32[offset=2,size=1, data=filemem(3)],"
               "fileslice32[offset=0,size=2, data=filemem(4)]]");
  EXPECT_EQ(content(two), "cde");
  EXPECT_EQ(cat.getslice(3, 4).get(), cat.getchild(1).get());  // the whole second piece
  EXPECT_TRUE(cat.getslice(0, 0).isnull());
  EXPECT_EQ(content(cat.getslice(4, 2)), "ef");

  // A concatenation appended to a concatenation brings its pieces.
  fileref outer;
  // Built for one piece but given two, which shows that the constructor's argument is no upper
  // limit.
  outer.attach(new filecat(1));
  outer.append(cat);
  EXPECT_EQ(outer.numchildren(), 2);
  EXPECT_EQ(outer.npieces(), 2);
  EXPECT_TRUE(outer.getchild(5).isnull());
}

TEST_F(filecat_test, ranged_operations_cross_pieces) {
  // The pieces start at 0, 2, 6 and 7 and the total is 10 bytes, so the 6 bytes read from offset 1
  // take "b", all of "cdef" and "g".
  fileref cat = cat_of({"ab", "cdef", "g", "hij"});
  char buf[6];
  cat.getdata(1, 6, buf);
  EXPECT_EQ(std::string(buf, 6), "bcdefg");
  cat.setdata(3, 5, "XYZUV");
  EXPECT_EQ(content(cat), "abcXYZUVij");
  cat.zerodata(5, 3);
  EXPECT_EQ(content(cat), std::string("abcXY\0\0\0ij", 10));
  // Offset 3 lies in the piece covering 2 to 5, which leaves 3 contiguous bytes.
  EXPECT_EQ(cat.directlen(3), 3);
  EXPECT_EQ(*cat.dataat(9), 'j');
  EXPECT_TRUE(cat->alldirect());
  EXPECT_FALSE(cat.iszero());
  EXPECT_EQ(cat.constdata(), nullptr);
  EXPECT_TRUE(saw("assert error (false), filecat line"));

  forget();
  // 8 + 3 is 11, one past the 10 bytes held, so the read is refused instead of shortened.
  EXPECT_THROW(cat.getdata(8, 3, buf), server_exception);
  EXPECT_TRUE(saw("assert error (offset + size <= size()), filecat line"));
  EXPECT_THROW(cat.getslice(-1, 2), server_exception);
  EXPECT_EQ(cat.directlen(10), 0);
  cat.appendbuf("kl", 2);
  EXPECT_EQ(content(cat.getslice(8, 4)), "ijkl");
}

// Random slices, concatenations and zero runs read exactly what a flat buffer holds, and writes
// through them land where the flat buffer says.
TEST_F(filecat_test, random_views_agree_with_a_flat_buffer) {
  // The fixed seed repeats the same layouts on each run with one standard library; the
  // distribution's mapping is left to the implementation, so another library may draw others.
  std::mt19937 rng(20240611);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string flat;
    fileref cat;
    cat.attach(new filecat(4));
    // Set only by a zero run that has bytes. It keeps the setall step below to layouts made of
    // memory.
    bool zeros = false;
    int pieces = pick(1, 8);
    for (int i = 0; i < pieces; ++i) {
      int kind = pick(0, 3);
      int n = pick(0, 300);
      if (kind == 0) {  // zeros
        fileref z;
        z.attach(new filezero(n));
        cat.append(z);
        flat += std::string(static_cast<size_t>(n), '\0');
        zeros = zeros || n > 0;
      } else {  // memory, a slice of memory, or a nested concatenation of memory
        std::string b;
        // Memory bytes are never 0, so a zero in the wrong place cannot pass for data.
        for (int k = 0; k < n; ++k) b += static_cast<char>(pick(1, 255));
        std::string wide = std::string(7, '#') + b + std::string(5, '#');
        // With n 0 this slice is null, as the first test shows, and append has to accept it. Kind
        // 3 also starts from this slice and keeps it when n is 0 or 1, too short to give both
        // halves a byte.
        fileref piece = kind == 1 ? bytes(b) : bytes(wide).getslice(7, n);
        if (kind == 3 && n > 1) {
          fileref inner;
          inner.attach(new filecat(2));
          inner.append(bytes(b.substr(0, static_cast<size_t>(n / 2))));
          inner.append(bytes(b.substr(static_cast<size_t>(n / 2))));
          piece = inner;
        }
        cat.append(piece);
        flat += b;
      }
    }
    ASSERT_EQ(cat.size(), static_cast<int32_t>(flat.size()));
    ASSERT_EQ(content(cat), flat);
    // The picks below need at least one byte; with none, the upper bound would be -1, below the
    // lower bound of 0.
    if (flat.empty()) continue;
    for (int probe = 0; probe < 20; ++probe) {
      int at = pick(0, static_cast<int>(flat.size()) - 1);
      int n = pick(1, static_cast<int>(flat.size()) - at);
      fileref view = cat.getslice(at, n);
      ASSERT_EQ(content(view), flat.substr(static_cast<size_t>(at), static_cast<size_t>(n)));
      int inner_at = pick(0, n - 1);
      int inner_n = pick(1, n - inner_at);
      // Offsets of nested slices add up: byte inner_at of the view is byte at + inner_at of the
      // whole.
      ASSERT_EQ(content(view.getslice(inner_at, inner_n)),
                flat.substr(static_cast<size_t>(at + inner_at), static_cast<size_t>(inner_n)));
      std::string buf(static_cast<size_t>(n), '\0');
      cat.getdata(at, n, buf.data());
      ASSERT_EQ(buf, flat.substr(static_cast<size_t>(at), static_cast<size_t>(n)));
    }
    // The hash must depend on the bytes alone and not on how they are split into pieces.
    EXPECT_TRUE(cat.lowhash() == bytes(flat).lowhash());
    if (!zeros) {  // writes through a view of the concatenation reach the pieces
      int at = pick(0, static_cast<int>(flat.size()) - 1);
      int n = pick(1, static_cast<int>(flat.size()) - at);
      std::string b(static_cast<size_t>(n), static_cast<char>(pick(1, 255)));
      cat.getslice(at, n).setall(b.data());
      flat.replace(static_cast<size_t>(at), static_cast<size_t>(n), b);
      ASSERT_EQ(content(cat), flat);
    }
    // zerodata writes zeros everywhere, the zero runs included.
    int at = pick(0, static_cast<int>(flat.size()) - 1);
    int n = pick(1, static_cast<int>(flat.size()) - at);
    cat.zerodata(at, n);
    flat.replace(static_cast<size_t>(at), static_cast<size_t>(n), static_cast<size_t>(n), '\0');
    ASSERT_EQ(content(cat), flat);
  }
  EXPECT_EQ(lines(), std::vector<std::string>());
}

}  // namespace
