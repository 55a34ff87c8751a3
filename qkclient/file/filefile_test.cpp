/*
 * Checks a file-backed block against a real 100-byte scratch file, first with plain positioned
 * reads, then through a loaded copy, and finally the file object beneath it. Expected contents
 * come from body_, the same bytes that SetUp wrote to disk. Refused reads are checked twice, by
 * the exception and by the reported line.
 */
#include "file/filefile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"

namespace {

class filefile_test : public file_test {
 protected:
  void SetUp() override {
    file_test::SetUp();
    char folder[] = "/tmp/qk_filefile_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/data.bin";
    // Byte i is 'a' + i % 26, so the last four, from offset 96, are "stuv".
    for (int i = 0; i < 100; ++i) body_ += static_cast<char>('a' + i % 26);
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body_.data(), 1, body_.size(), f);
    fclose(f);
  }
  void TearDown() override {
    // The folder must be empty before rmdir can remove it.
    unlink(path_.c_str());
    rmdir(folder_.c_str());
    file_test::TearDown();
  }

  // The local file object is gone on return; the block reads on through its own.
  fileref open_block() {
    file fd;
    EXPECT_TRUE(fd.open(path_.c_str(), file::RDONLY));
    fileref f;
    f.attach(new filefile(fd));
    return f;
  }

  std::string folder_, path_, body_;
};

TEST_F(filefile_test, reads_the_file_and_refuses_writes) {
  fileref f = open_block();
  EXPECT_EQ(f.size(), 100);
  EXPECT_STREQ(f.describe().c_str(), "filefile");
  EXPECT_FALSE(f.hasdirectdata());
  EXPECT_EQ(content(f), body_);
  char buf[4];
  f.getdata(96, 4, buf);
  EXPECT_EQ(std::string(buf, 4), body_.substr(96));
  EXPECT_TRUE(lines().empty());

  // A write is reported without throwing, and the file stays as it was.
  f.setdata(0, 1, "x");
  EXPECT_TRUE(saw("assert error (false), filefile line"));
  EXPECT_EQ(content(f), body_);

  // A read past the end is short: reported and refused, never taken as complete.
  forget();
  EXPECT_THROW(f.getdata(98, 4, buf), server_exception);
  EXPECT_TRUE(saw("ERROR: <0001> filefile::getslice offset=98 size=4 n=2 fd=[" + path_));
  EXPECT_TRUE(saw("assert error (n == size), filefile line"));
}

TEST_F(filefile_test, an_in_memory_copy_of_at_most_the_length) {
  fileref f = open_block();
  EXPECT_TRUE(f->inmemory(true, true, 0, 10));
  EXPECT_EQ(f.size(), 10);
  ASSERT_TRUE(f.hasdirectdata());
  EXPECT_EQ(std::string(f.constdata(), 10), body_.substr(0, 10));
  char buf[4];
  EXPECT_THROW(f.getdata(8, 4, buf), server_exception);
  EXPECT_TRUE(saw("offset(8) + size(4) > memsize(10)"));
  EXPECT_TRUE(f->inmemory(false, false, 0, 0));
  EXPECT_EQ(f.size(), 100);
  // Length 0 takes the whole file. The drop before it is needed, since a load over a live copy is
  // refused.
  EXPECT_TRUE(f->inmemory(true, false, 0, 0));
  EXPECT_EQ(content(f), body_);
}

TEST_F(filefile_test, file_descriptions) {
  file never;
  EXPECT_STREQ(never.describe().c_str(), "[<no file name> fd=0 flags=0 maxoff=0 appending=0]");
  EXPECT_FALSE(never.isopen());
  char buf[4];
  EXPECT_THROW(never.pread(1, 0, buf), unix_exception);
  EXPECT_TRUE(saw("assert error (isopen()), file line"));
  file fd;
  ASSERT_TRUE(fd.open(path_.c_str(), file::RDONLY));
  std::string text = fd.describe().to_std();
  // The descriptor number varies, so only the text before it is compared.
  EXPECT_EQ(text.rfind("[" + path_ + " fd=", 0), 0u) << text;
  EXPECT_NE(text.find("flags=0 maxoff=100 appending=0 stat=[dev="), std::string::npos) << text;
  EXPECT_NE(text.find(" size=100 blksize=0 blocks=0 atime="), std::string::npos) << text;
  // The file object returns the short count, 2 of 4, and leaves judging it to the caller.
  EXPECT_EQ(fd.pread(4, 98, buf), 2);
  EXPECT_EQ(std::string(buf, 2), body_.substr(98));
  fd.close();
  EXPECT_FALSE(fd.open("/nonexistent/qk", file::RDONLY));
}

}  // namespace
