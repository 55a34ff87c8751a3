#include "file/filemap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/sysio_test_support.h"

namespace {

class filemap_test : public file_test {
 protected:
  static fileref map(const std::string& path, int32_t length, int32_t mode, int64_t mtime = 0, bool keep = false) {
    fileref f;
    f.attach(new filemap(path.c_str(), length, mode, mtime, keep, false, false));
    return f;
  }
  scratch_folder dir_;
};

TEST_F(filemap_test, read_maps_and_their_failures) {
  EXPECT_FALSE(map(dir_.at("none"), 0, filemap::READ)->failed(0));  // length 0 opens nothing
  fileref missing = map(dir_.at("none"), 10, filemap::READ);
  EXPECT_TRUE(missing->failed(0));
  EXPECT_STREQ(missing.describe().c_str(), "filemap");
  EXPECT_TRUE(saw("Error: Cannot open file " + dir_.at("none") + " (2)"));

  scratch_folder::write(dir_.at("short"), "abc");
  // A map past the end of the file is refused instead of faulting on its first access.
  fileref past = map(dir_.at("short"), 8192, filemap::READ);
  EXPECT_TRUE(past->failed(0));
  EXPECT_EQ(past.data(), nullptr);

  fileref ok = map(dir_.at("short"), 3, filemap::READ);
  ASSERT_FALSE(ok->failed(0));
  EXPECT_EQ(content(ok), "abc");
  EXPECT_EQ(ok->readfile(), -1);
  EXPECT_TRUE(saw("ERROR: <0001> Windows version of filemap does not support dual access\n"));
}

TEST_F(filemap_test, write_map_reaches_the_file_with_its_time) {
  std::string p = dir_.at("w");
  {
    fileref f = map(p, 5, filemap::WRITE, 1000000000);
    ASSERT_FALSE(f->failed(0));
    f.setdata(0, 5, "hello");
    EXPECT_TRUE(f->commit());
  }
  EXPECT_EQ(scratch_folder::read(p), "hello");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  fileref keep = map(p, 8, filemap::WRITE, 0, true);
  EXPECT_EQ(content(keep), std::string("hello\0\0\0", 8));
}

TEST_F(filemap_test, file_object_maps_are_not_supported) {
  file fd;
  fileref f;
  f.attach(new filefilemap(fd));
  EXPECT_TRUE(f->failed(0));
  EXPECT_TRUE(saw("assert error (false), filemap line"));
}

class filecache_test : public file_test {
 protected:
  void SetUp() override {
    file_test::SetUp();
    std::string all;
    for (int i = 0; i < 8 * 4096; ++i) all += static_cast<char>('a' + i % 26);
    source_ = bytes(all);
  }
  fileref source_;
};

TEST_F(filecache_test, a_read_across_pages_counts_each_page) {
  auto* cache = new filecache(source_);
  fileref f;
  f.attach(cache);
  char buf[10];
  f.getdata(4090, 10, buf);
  EXPECT_EQ(cache->misses(), 2);
  EXPECT_EQ(cache->hits(), 0);
  f.getdata(4090, 10, buf);
  EXPECT_EQ(cache->hits(), 2);
  char expected[10];
  source_.getdata(4090, 10, expected);
  EXPECT_EQ(std::string(buf, 10), std::string(expected, 10));
}

TEST_F(filecache_test, the_least_recently_used_page_is_evicted_and_written_back) {
  auto* cache = new filecache(source_);
  fileref f;
  f.attach(cache);
  f.setdata(0, 4, "DIRT");  // page 0, dirty, oldest
  char buf[1];
  for (int page = 1; page <= 3; ++page) f.getdata(page * 4096, 1, buf);
  char before[4];
  source_.getdata(0, 4, before);
  EXPECT_NE(std::string(before, 4), "DIRT");  // still only in the cache
  f.getdata(4 * 4096, 1, buf);                // a fifth page evicts page 0
  source_.getdata(0, 4, before);
  EXPECT_EQ(std::string(before, 4), "DIRT");
  f.setdata(5 * 4096, 2, "XY");
  f.release();
  source_.getdata(5 * 4096, 2, before);
  EXPECT_EQ(std::string(before, 2), "XY");  // dirty pages reach the source when the cache goes
  EXPECT_TRUE(saw("filecache hits=0 misses=6"));
}

TEST_F(filecache_test, a_source_of_partial_pages_is_refused) {
  fileref odd = bytes(std::string(5000, 'x'));
  EXPECT_THROW(filecache{odd}, server_exception);
  EXPECT_TRUE(saw("assert error ((fsize & (bufsize - 1)) == 0), filecache line"));
}

}  // namespace
