#include "file/filezero.h"

#include <gtest/gtest.h>

#include <string>

#include "file/file_test_support.h"

namespace {

class filezero_test : public file_test {};

TEST_F(filezero_test, zeros_read_as_zeros_and_refuse_writes) {
  fileref z;
  z.attach(new filezero(40000));
  EXPECT_STREQ(z.describe().c_str(), "filezero(40000)");
  EXPECT_TRUE(z.iszero());
  EXPECT_TRUE(z->isfilezero());
  // Starts as ones, so the zeros found afterwards must come from getdata.
  char buf[5] = {1, 1, 1, 1, 1};
  z.getdata(100, 5, buf);
  EXPECT_EQ(std::string(buf, 5), std::string(5, '\0'));
  EXPECT_EQ(*z.dataat(7), 0);
  fileref part = z.getslice(10, 20);
  EXPECT_STREQ(part.describe().c_str(), "filezero(20)");
  // Compared with a block that really holds 40000 zero bytes: both must hash alike.
  EXPECT_TRUE(z.lowhash() == bytes(std::string(40000, '\0')).lowhash());
  EXPECT_TRUE(lines().empty());
  z.setdata(0, 1, "x");
  EXPECT_TRUE(saw("assert error (false), filezero line"));
  EXPECT_EQ(z.constdata(), nullptr);

  // Drops the earlier assertion line, so that only the dump is compared.
  forget();
  debug::set_tracing(true);
  z.hexdump(true, "zz");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"filebase::hexdump (zz) 40000 bytes", "  filezero instance with 40000 zeros"}));
}

TEST_F(filezero_test, null_files_drop_writes_and_have_nothing_to_read) {
  fileref n;
  n.attach(new filenull(4096));
  EXPECT_STREQ(n.describe().c_str(), "filenull");
  EXPECT_TRUE(n.isfilenull());
  n.setdata(0, 3, "abc");
  n.setdata64(100, 3, "abc");
  EXPECT_EQ(n.size(), 4096);
  EXPECT_TRUE(lines().empty());
  char buf[3] = {'k', 'k', 'k'};
  n.getdata(0, 3, buf);
  EXPECT_TRUE(saw("assert error (false), filenull line"));
  // The refused read leaves the caller's buffer as it was.
  EXPECT_EQ(std::string(buf, 3), "kkk");

  // Written into another block, a null file writes nothing.
  fileref target = bytes("0123");
  target.setfile64(0, n);
  EXPECT_EQ(content(target), "0123");
}

}  // namespace
