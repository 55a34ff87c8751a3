/*
 * Exercises mapped files and the page cache on scratch files and in-memory blocks. A map holds its
 * file exclusively and finishes its work in its destructor, so many tests keep it in an inner
 * block: the file's time is checked after the map has gone, and the same path can then be opened
 * again. A failed map is still returned as a block, which is why tests ask failed. The cache tests
 * compare hits, misses and the source's bytes to see when a page moves.
 */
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
  // Returns the block even when mapping failed, so a test can look at the failure.
  static fileref map(const std::string& path, int32_t length, int32_t mode, int64_t mtime = 0, bool keep = false) {
    fileref f;
    f.attach(new filemap(path.c_str(), length, mode, mtime, keep, false, false));
    return f;
  }
  sysio_scratch_folder dir_;
};

TEST_F(filemap_test, read_maps_and_their_failures) {
  EXPECT_FALSE(map(dir_.at("none"), 0, filemap::READ)->failed(0));  // length 0 opens nothing
  fileref missing = map(dir_.at("none"), 10, filemap::READ);
  EXPECT_TRUE(missing->failed(0));
  EXPECT_STREQ(missing.describe().c_str(), "filemap");
  EXPECT_TRUE(saw("Error: Cannot open file " + dir_.at("none") + " (2)"));

  sysio_scratch_folder::write(dir_.at("short"), "abc");
  // A map past the end of the file is refused instead of faulting on its first access.
  {
    // The file has 3 bytes, fewer than 8192, so the size check fails before mmap. The failed map
    // still holds its descriptor, and leaving the inner block frees the path for the next map.
    fileref past = map(dir_.at("short"), 8192, filemap::READ);
    EXPECT_TRUE(past->failed(0));
    EXPECT_EQ(past.data(), nullptr);
  }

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
  EXPECT_EQ(sysio_scratch_folder::read(p), "hello");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // Keeping the file, the map grows it from 5 to 8 bytes: the old text stays and the added bytes
  // read as zero.
  fileref keep = map(p, 8, filemap::WRITE, 0, true);
  EXPECT_EQ(content(keep), std::string("hello\0\0\0", 8));
}

TEST_F(filemap_test, a_write_map_reserves_its_blocks_and_a_full_disk_fails_the_map) {
  const int32_t length = 4 << 20;
  std::string p = dir_.at("big");
  {
    fileref f = map(p, length, filemap::WRITE);
    ASSERT_FALSE(f->failed(0));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so 4194304 bytes need at least 8192; a file merely extended
    // by ftruncate could have fewer.
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, length);
  }
  // No room for the blocks: the map fails before any page of it is touched.
  fault_injector faults;
  fault_injector::on_fallocate = [](int, off_t, off_t) { return static_cast<int>(fault_injector::fail(ENOSPC)); };
  fileref full = map(dir_.at("full"), length, filemap::WRITE);
  EXPECT_TRUE(full->failed(0));
  EXPECT_EQ(full.data(), nullptr);
  // 112 is the system code that ENOSPC is reported as.
  EXPECT_TRUE(saw("ERROR: <0001> Cannot map file " + dir_.at("full") + " (112)\n"));
}

TEST_F(filemap_test, restore_form_takes_the_items_size_time_and_attributes) {
  std::string p = dir_.at("item");
  test_item_record item;
  item.bytes = 6;
  item.seconds = 1500000000;
  {
    fileref f;
    f.attach(new filemap(p.c_str(), item, filemap::WRITE, false));
    ASSERT_FALSE(f->failed(0));
    EXPECT_EQ(f.size(), 6);
    ASSERT_EQ(item.handles.size(), 1u);
    f.setdata(0, 6, "mapped");
  }
  EXPECT_EQ(sysio_scratch_folder::read(p), "mapped");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);

  // A read map never touches its file's time; refused attributes fail the map; the switch skips them.
  item.seconds = 1600000000;
  item.ok = false;
  {
    fileref f;
    f.attach(new filemap(p.c_str(), item, filemap::READ, false));
    EXPECT_TRUE(f->failed(0));
  }
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Still the first time, although the item now says 1600000000.
  EXPECT_EQ(st.st_mtime, 1500000000);
  // The switch is process-wide and read during construction, so it is put back at once.
  item_record::no_attributes = true;
  fileref skipped;
  skipped.attach(new filemap(p.c_str(), item, filemap::READ, false));
  item_record::no_attributes = false;
  EXPECT_FALSE(skipped->failed(0));
  EXPECT_EQ(content(skipped), "mapped");
  // The write map and the refused read map each passed a descriptor; the skipped one did not.
  EXPECT_EQ(item.handles.size(), 2u);
}

// The file the item's creation made is mapped through its own descriptor, whatever its name leads to
// by then.
TEST_F(filemap_test, restore_form_maps_the_file_the_item_made) {
  sysio_scratch_folder::write(dir_.at("victim"), "keep");
  test_item_record item;
  item.bytes = 6;
  item.made = dir_.made_then_swapped("restored", "moved", "victim");
  // A negative descriptor would make the map open the path instead, and the test would prove
  // nothing.
  ASSERT_GE(item.made, 0);
  {
    fileref f;
    f.attach(new filemap(dir_.at("restored").c_str(), item, filemap::WRITE, false));
    ASSERT_FALSE(f->failed(0));
    f.setdata(0, 6, "mapped");
  }
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("moved")), "mapped");
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("victim")), "keep");
}

// An empty item is restored as an empty file with its time and attributes, only without a view.
TEST_F(filemap_test, an_empty_item_is_still_made_as_a_file) {
  std::string p = dir_.at("empty");
  // Opening without keep_existing truncates, so these nine bytes must be gone afterwards.
  sysio_scratch_folder::write(p, "old bytes");
  test_item_record item;
  item.seconds = 1400000000;
  {
    fileref f;
    f.attach(new filemap(p.c_str(), item, filemap::WRITE, false));
    EXPECT_FALSE(f->failed(0));
    EXPECT_EQ(f.data(), nullptr);
    // Applying the attributes needs only an open descriptor, not a view.
    EXPECT_EQ(item.handles.size(), 1u);
  }
  ASSERT_TRUE(sysio_scratch_folder::exists(p));
  EXPECT_EQ(sysio_scratch_folder::read(p), "");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);
  { fileref fresh = map(dir_.at("new_empty"), 0, filemap::WRITE); }
  EXPECT_TRUE(sysio_scratch_folder::exists(dir_.at("new_empty")));
}

TEST_F(filemap_test, a_mapped_file_is_shared_with_nobody) {
  std::string p = dir_.at("shared");
  sysio_scratch_folder::write(p, "abcd");
  fileref first = map(p, 4, filemap::READ);
  ASSERT_FALSE(first->failed(0));
  fileref second = map(p, 4, filemap::WRITE);
  EXPECT_TRUE(second->failed(0));
  EXPECT_TRUE(saw("ERROR: <0001> Cannot create file " + p + " (32)\n"));
  EXPECT_EQ(sysio_scratch_folder::read(p), "abcd");  // the refused writer emptied nothing
  second.release();
  // Only first holds the file, as second failed at its opening; this release is what lets the last
  // map succeed.
  first.release();
  EXPECT_FALSE(map(p, 4, filemap::WRITE)->failed(0));
}

// Every counted view is taken off again when it goes; a view over a kept file is not counted.
TEST_F(filemap_test, mapping_statistics_count_the_live_views) {
  debug::reset_file_counts();
  std::string p = dir_.at("counted");
  sysio_scratch_folder::write(p, std::string(100, 'x'));
  {
    fileref r = map(p, 100, filemap::READ);
    debug::file_counts c = debug::get_file_counts();
    EXPECT_EQ(c.open_files, 1);
    EXPECT_EQ(c.open_bytes, 100);
  }
  { fileref kept = map(p, 50, filemap::WRITE, 0, true); }
  {
    fileref w = map(dir_.at("new"), 30, filemap::WRITE);
    EXPECT_EQ(debug::get_file_counts().open_bytes, 30);
  }
  { fileref failed = map(dir_.at("none"), 10, filemap::READ); }
  debug::file_counts c = debug::get_file_counts();
  EXPECT_EQ(c.open_files, 0);
  EXPECT_EQ(c.open_bytes, 0);
  // The maxima are 1 and 100, not 2 and 130, because the two counted views never lived together.
  EXPECT_EQ(c.max_open_files, 1);
  EXPECT_EQ(c.max_open_bytes, 100);
}

TEST_F(filemap_test, file_object_maps_are_not_supported) {
  file fd;
  fileref f;
  // Construction only reports the assertion; the block exists and always answers failed.
  f.attach(new filefilemap(fd));
  EXPECT_TRUE(f->failed(0));
  EXPECT_TRUE(saw("assert error (false), filemap line"));
}

class filecache_test : public file_test {
 protected:
  void SetUp() override {
    file_test::SetUp();
    std::string all;
    // Eight pages are twice what the cache holds, so eviction can be forced. As 4096 is not a
    // multiple of 26, neighbouring pages start with different letters and a mix-up shows.
    for (int i = 0; i < 8 * 4096; ++i) all += static_cast<char>('a' + i % 26);
    source_ = bytes(all);
  }
  fileref source_;
};

TEST_F(filecache_test, a_read_across_pages_counts_each_page) {
  // The raw pointer reaches the counters, and is good only while f keeps the cache alive.
  auto* cache = new filecache(source_);
  fileref f;
  f.attach(cache);
  char buf[10];
  // Bytes 4090 to 4095 lie in page 0 and 4096 to 4099 in page 1, hence two lookups.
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
  // Pages 1 to 3 fill the remaining three slots without evicting page 0.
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
  // Pages 0 to 5 were each touched once, so there are six misses and no hit.
  EXPECT_TRUE(saw("filecache hits=0 misses=6"));
}

TEST_F(filecache_test, a_source_of_partial_pages_is_refused) {
  fileref odd = bytes(std::string(5000, 'x'));
  // 5000 & 4095 is 904, not 0. The braces matter: filecache(odd) as a statement would declare a
  // variable named odd.
  EXPECT_THROW(filecache{odd}, server_exception);
  EXPECT_TRUE(saw("assert error ((fsize & (bufsize - 1)) == 0), filecache line"));
}

}  // namespace
