#include "file/filedisk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "base/hashcode.h"
#include "file/file_test_support.h"
#include "file/sysio_test_support.h"

namespace {

class filedisk_test : public file_test {
 protected:
  static fileref reader(const std::string& path) {
    fileref f;
    f.attach(new filedisk(path.c_str()));
    return f;
  }
  static fileref writer(const std::string& path, int64_t size, bool whole_file = false) {
    fileref f;
    f.attach(new filedisk(path.c_str(), size, whole_file));
    return f;
  }
  scratch_folder dir_;
};

TEST_F(filedisk_test, a_missing_file_is_failed_and_reads_as_zeros) {
  fileref f = reader(dir_.at("missing"));
  EXPECT_TRUE(f->failed(0));
  EXPECT_TRUE(saw("filedisk::doopen, fdesc == -1 after open attempt"));
  EXPECT_EQ(f.size64(), 0);
  EXPECT_STREQ(f.describe().c_str(), "filedisk(0 bytes)");
}

TEST_F(filedisk_test, reads_ranges_past_the_end_as_zeros) {
  scratch_folder::write(dir_.at("r"), "0123456789");
  fileref f = reader(dir_.at("r"));
  EXPECT_FALSE(f->failed(0));
  EXPECT_EQ(f.size(), 10);
  char buf[6];
  f.getdata64(7, 6, buf);
  EXPECT_EQ(std::string(buf, 6), std::string("789\0\0\0", 6));
  EXPECT_EQ(content(f), "0123456789");
  // Sequential reads go on from where the last operation left the file.
  EXPECT_EQ(f->readfilenext(4, buf), 0);
  EXPECT_EQ(f->seek64(0), 0);
  EXPECT_EQ(f->readfilenext(4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f->seek64(8), 8);
  EXPECT_EQ(f->readfilenext(4, buf), 2);
  EXPECT_EQ(std::string(buf, 4), std::string("89\0\0", 4));
  hashcode expected;
  lowhash::hash_buffer(expected, "0123456789", 10);
  EXPECT_EQ(f.lowhash(), expected);
}

TEST_F(filedisk_test, in_place_writer_keeps_the_bytes_after_its_logical_size) {
  std::string p = dir_.at("w");
  scratch_folder::write(p, std::string(100, 'z'));
  {
    fileref f = writer(p, 0);
    EXPECT_TRUE(saw("filedisk::filedisk set size=0"));
    f.appendbuf("abcdefghij", 10);
    EXPECT_EQ(f.size64(), 10);
    EXPECT_TRUE(f->commit());
  }
  EXPECT_EQ(scratch_folder::read(p), "abcdefghij" + std::string(90, 'z'));
}

TEST_F(filedisk_test, whole_file_writer_leaves_exactly_its_content) {
  std::string p = dir_.at("view.xml");
  scratch_folder::write(p, std::string(100, 'z'));
  {
    fileref f = writer(p, 0, true);
    f.appendbuf("<view/>", 7);
    f.append(bytes("\n"));
    fileref empty;
    f.append(empty);
    EXPECT_EQ(f.size64(), 8);
  }
  EXPECT_EQ(scratch_folder::read(p), "<view/>\n");
}

TEST_F(filedisk_test, write_failures_throw_and_leave_no_complete_looking_file) {
  std::string p = dir_.at("full");
  struct row {
    const char* name;
    fault_injector::pwrite_fn fault;
  };
  const row rows[] = {
      {"disk full", [](int, const void*, size_t, off_t) { return fault_injector::fail(ENOSPC); }},
      {"nothing written", [](int, const void*, size_t, off_t) -> ssize_t { return 0; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    forget();
    {
      fileref f = writer(p, 0, true);
      f.appendbuf("first", 5);
      fault_injector faults;
      fault_injector::on_pwrite = r.fault;
      try {
        f.appendbuf("second", 6);
        ADD_FAILURE();
      } catch (const unix_exception& e) {
        EXPECT_EQ(e.error(), 12);
      }
      EXPECT_TRUE(saw("filedisk::setslice64 failed requested 6, but wrote -1"));
      EXPECT_FALSE(f->commit());
    }
    EXPECT_EQ(scratch_folder::read(p), "");
  }
}

TEST_F(filedisk_test, read_only_block_refuses_writes_and_read_errors_throw) {
  scratch_folder::write(dir_.at("ro"), "abc");
  fileref f = reader(dir_.at("ro"));
  EXPECT_THROW(f.setdata64(0, 1, "x"), unix_exception);
  EXPECT_TRUE(saw("filedisk::setslice64 failed requested 1, but wrote -1"));
  EXPECT_EQ(scratch_folder::read(dir_.at("ro")), "abc");

  fault_injector faults;
  fault_injector::on_pread = [](int, void*, size_t, off_t) { return fault_injector::fail(EIO); };
  char buf[3];
  EXPECT_THROW(f.getdata64(0, 3, buf), unix_exception);
  EXPECT_THROW(f.lowhash(), unix_exception);
  EXPECT_TRUE(saw("Error: Cannot read file " + dir_.at("ro") + " offset 0"));
}

TEST_F(filedisk_test, describe_and_zeroing) {
  std::string p = dir_.at("z");
  fileref f = writer(p, 1000000);
  EXPECT_STREQ(f.describe().c_str(), "filedisk(1000000 bytes)");
  f.setdata64(0, 3, "abc");
  f.zerodata(1, 1);
  char buf[3];
  f.getdata(0, 3, buf);
  EXPECT_EQ(std::string(buf, 3), std::string("a\0c", 3));
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_TRUE(saw("assert error (false), filedisk line"));
}

}  // namespace
