/*
 * Runs the disk block on real files in a scratch folder and compares both its answers and the
 * bytes left on disk. Blocks are opened through reader, writer or the restore constructor, with
 * fault_injector standing in for the system's reads and writes in the error cases. Several tests
 * hold the block in an inner scope because its destructor sets the final length and last-write
 * time, so the file can be judged only afterwards. Tests that change process-wide state, such as
 * drive mappings, debug flags or the no-security switch, put it back themselves.
 */
#include "file/filedisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "base/hashcode.h"
#include "base/xflag.h"
#include "file/file_test_support.h"
#include "file/filesys.h"
#include "file/sysfile.h"
#include "file/sysio_test_support.h"
#include "platform/native_path.h"

namespace {

class filedisk_test : public file_test {
 protected:
  // Does not check that the open worked, so tests can also use it to get a failed block.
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
  // As a fixture member it is built anew for each test, because the framework creates a fresh
  // fixture object every time.
  sysio_scratch_folder dir_;
};

TEST_F(filedisk_test, a_missing_file_is_failed_and_its_reads_throw_a_bad_handle) {
  fileref f = reader(dir_.at("missing"));
  EXPECT_TRUE(f->failed(0));
  EXPECT_TRUE(saw("filedisk::doopen, fdesc == -1 after open attempt"));
  EXPECT_EQ(f.size64(), 0);
  EXPECT_STREQ(f.describe().c_str(), "filedisk(0 bytes)");
  char buf[4];
  try {
    f.getdata64(0, 4, buf);
    ADD_FAILURE() << "a read of a file that never opened answered";
  } catch (const unix_exception& e) {
    // The error comes from the block's own check for a negative handle, not from the failed open,
    // whose cause was a missing file.
    EXPECT_EQ(e.error(), EBADF);
  }
}

// Volume E: mapped to F: (the path layer's translator stands in here): a read open reads F's file,
// as the path layer's call text says; a write open and an untranslated read open use E's.
bool e_to_f(const char* path, std::string& out) {
  if (path[0] != 'E') return false;
  out = std::string("F") + (path + 1);
  return true;
}

TEST_F(filedisk_test, read_opens_follow_the_volume_mappings_and_writes_do_not) {
  filesys::mkdir(dir_.at("e").c_str());
  filesys::mkdir(dir_.at("f").c_str());
  native_path::set_drive("E", dir_.at("e").c_str());
  native_path::set_drive("F", dir_.at("f").c_str());
  sysio_scratch_folder::write(dir_.at("e/f.txt"), "on E");
  sysio_scratch_folder::write(dir_.at("f/f.txt"), "on F");
  native_path::set_volume_translator(&e_to_f);
  EXPECT_EQ(content(reader("E:\\f.txt")), "on F");
  int32_t fd = sysfile::open("E:\\f.txt", sysfile::UNTRANSLATED);
  ASSERT_GE(fd, 0);
  char buf[4];
  EXPECT_EQ(sysfile::read(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "on E");
  sysfile::close(fd);
  {
    // This writer works in place, so old bytes past its own would survive. "new E" has 5 bytes
    // against the 4 of "on E", so nothing of the old text remains.
    fileref w = writer("E:\\f.txt", 0);
    w.appendbuf("new E", 5);
  }
  // The translator and drives are process-wide and would otherwise redirect paths in later tests.
  native_path::set_volume_translator(nullptr);
  native_path::remove_drive("E");
  native_path::remove_drive("F");
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("e/f.txt")), "new E");
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("f/f.txt")), "on F");
}

TEST_F(filedisk_test, reads_ranges_past_the_end_as_zeros) {
  sysio_scratch_folder::write(dir_.at("r"), "0123456789");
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
  // Only bytes 8 and 9 exist, so the call returns 2 and fills the other two with zeros.
  EXPECT_EQ(f->readfilenext(4, buf), 2);
  EXPECT_EQ(std::string(buf, 4), std::string("89\0\0", 4));
  hashcode expected;
  lowhash::hash_buffer(expected, "0123456789", 10);
  EXPECT_EQ(f.lowhash(), expected);
}

TEST_F(filedisk_test, in_place_writer_keeps_the_bytes_after_its_logical_size) {
  std::string p = dir_.at("w");
  sysio_scratch_folder::write(p, std::string(100, 'z'));
  {
    // The logical size starts at 0 although the file holds 100 bytes, so the append lands at
    // offset 0 and the last 90 bytes stay.
    fileref f = writer(p, 0);
    EXPECT_TRUE(saw("filedisk::filedisk set size=0"));
    f.appendbuf("abcdefghij", 10);
    EXPECT_EQ(f.size64(), 10);
    EXPECT_TRUE(f->commit());
  }
  EXPECT_EQ(sysio_scratch_folder::read(p), "abcdefghij" + std::string(90, 'z'));
}

TEST_F(filedisk_test, whole_file_writer_leaves_exactly_its_content) {
  std::string p = dir_.at("view.xml");
  sysio_scratch_folder::write(p, std::string(100, 'z'));
  {
    fileref f = writer(p, 0, true);
    f.appendbuf("<view/>", 7);
    f.append(bytes("\n"));
    // A null reference appends nothing, so the size is 7 + 1 = 8.
    fileref empty;
    f.append(empty);
    EXPECT_EQ(f.size64(), 8);
  }
  EXPECT_EQ(sysio_scratch_folder::read(p), "<view/>\n");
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
      // Written before the fault is installed, so the file has bytes to lose; otherwise finding it
      // empty at the end would prove nothing.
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
    EXPECT_EQ(sysio_scratch_folder::read(p), "");
  }
}

TEST_F(filedisk_test, read_only_block_refuses_writes_and_read_errors_throw) {
  sysio_scratch_folder::write(dir_.at("ro"), "abc");
  fileref f = reader(dir_.at("ro"));
  // The file was opened without write access, so the write itself fails and the block turns that
  // into the exception.
  EXPECT_THROW(f.setdata64(0, 1, "x"), unix_exception);
  EXPECT_TRUE(saw("filedisk::setslice64 failed requested 1, but wrote -1"));
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("ro")), "abc");

  fault_injector faults;
  fault_injector::on_pread = [](int, void*, size_t, off_t) { return fault_injector::fail(EIO); };
  char buf[3];
  EXPECT_THROW(f.getdata64(0, 3, buf), unix_exception);
  EXPECT_THROW(f.lowhash(), unix_exception);
  EXPECT_TRUE(saw("Error: Cannot read file " + dir_.at("ro") + " offset 0"));
  // Without a user log the hash's read error is a debug-log error of its own text.
  file_test_detail::user_log = false;
  // With user_log off, hashdata is expected to take its debug::error branch. The switch goes back
  // on right after, since it outlives this test.
  EXPECT_THROW(f.lowhash(), unix_exception);
  file_test_detail::user_log = true;
  EXPECT_TRUE(saw("ERROR: <0001> error reading file in filedisk binhash " + dir_.at("ro") + ": 0"));
}

TEST_F(filedisk_test, describe_and_zeroing) {
  std::string p = dir_.at("z");
  // The size is only logical here: an in-place writer does not extend the file, so describe shows
  // 1000000 while the file on disk is still empty.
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

// The restore form: the flags it opens with, the length it gives the file at once and where it
// leaves the sequential position, for each mode, keep flag and debug flag word 27 bit 0x1000.
TEST_F(filedisk_test, restore_form_opens_and_sizes_the_file_as_asked) {
  struct row {
    const char* name;
    int32_t mode;
    bool keep;
    bool defer;
    std::string file_after;
    // True when the position starts at the item's size instead of 0, so that the first sequential
    // read finds nothing.
    bool at_end;
  };
  const std::string before(100, 'z');
  const row rows[] = {
      {"new file made its length at once", 1, false, false, std::string(10, '\0'), false},
      {"new file with the length deferred", 1, false, true, "", false},
      {"kept file cut to the item's size", 1, true, false, std::string(10, 'z'), false},
      {"kept file, position left at the end", 1, true, true, std::string(10, 'z'), true},
      {"read leaves the file alone", 0, false, false, before, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string p = dir_.at("restored");
    sysio_scratch_folder::write(p, before);
    if (r.defer) xflag[27] |= 0x1000;
    test_item_record item;
    item.bytes = 10;
    item.seconds = 1234567890;
    {
      fileref f;
      f.attach(new filedisk(p.c_str(), item, r.mode, r.keep));
      // Cleared as soon as the constructor has read it and before any check, so a failing
      // assertion cannot leave the flag set for other tests.
      xflag[27] &= ~0x1000u;
      EXPECT_FALSE(f->failed(0));
      EXPECT_EQ(f.size64(), 10);
      // One recorded handle means the attributes were applied exactly once, in the read row as
      // well.
      ASSERT_EQ(item.handles.size(), 1u);
      EXPECT_GE(item.handles[0], 0);
      EXPECT_EQ(sysio_scratch_folder::read(p), r.file_after);
      char buf[4];
      // Expects 4 bytes from files of 10 or 100, but 0 from the deferred file, which is still
      // empty, and 0 where the position is at the end.
      EXPECT_EQ(f->readfilenext(4, buf), r.at_end ? 0 : std::min<int32_t>(4, r.file_after.size()));
    }
    // The time is set when the block is destroyed, so this has to follow the inner scope.
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
  }
}

// The file the item's creation made is written through its own descriptor, and its attributes set
// on it, whatever its name leads to by then.
TEST_F(filedisk_test, restore_form_writes_the_file_the_item_made) {
  sysio_scratch_folder::write(dir_.at("victim"), "keep");
  test_item_record item;
  item.bytes = 8;
  item.made = dir_.made_then_swapped("restored", "moved", "victim");
  ASSERT_GE(item.made, 0);
  // Copied beforehand because the constructor takes the descriptor from the item.
  const int32_t made = item.made;
  {
    fileref f;
    f.attach(new filedisk(dir_.at("restored").c_str(), item, 1, false));
    ASSERT_FALSE(f->failed(0));
    // The attributes must go to the very descriptor the item made, so the block has to keep its
    // number and not open the path again.
    EXPECT_EQ(item.handles, std::vector<int32_t>({made}));
    f.setdata64(0, 8, "restored");
  }
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("moved")), "restored");
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("victim")), "keep");
}

TEST_F(filedisk_test, restore_form_fails_when_the_file_or_its_attributes_fail) {
  test_item_record item;
  item.bytes = 5;
  fileref missing;
  // Mode 0 does not create the file, so the open fails and the constructor returns before it
  // reaches the attributes.
  missing.attach(new filedisk(dir_.at("none").c_str(), item, 0, false));
  EXPECT_TRUE(missing->failed(0));
  EXPECT_TRUE(item.handles.empty());  // nothing to give attributes to

  // From here the item refuses its attributes, so the block must count as failed although its file
  // opened.
  item.ok = false;
  fileref refused;
  refused.attach(new filedisk(dir_.at("a").c_str(), item, 1, false));
  EXPECT_TRUE(refused->failed(0));
  refused.release();

  // Without security the item's attributes are not applied at all.
  item.handles.clear();
  // item.ok is still false, so this block can succeed only if the attribute call is skipped
  // entirely. The switch is read in the constructor and can go back right after it.
  item_record::no_security = true;
  fileref plain;
  plain.attach(new filedisk(dir_.at("b").c_str(), item, 1, false));
  item_record::no_security = false;
  EXPECT_FALSE(plain->failed(0));
  EXPECT_TRUE(item.handles.empty());
}

// A writer shares its file with nobody: a second writer is refused with the sharing violation and,
// above all, does not empty the file the first one is writing.
TEST_F(filedisk_test, a_second_writer_is_refused_and_the_first_keeps_its_bytes) {
  std::string p = dir_.at("held");
  fileref first = writer(p, 0);
  first.appendbuf("abc", 3);
  // A whole-file writer asks for the file to be emptied on opening, so the refusal must come
  // before any truncation or "abc" would be lost.
  fileref second = writer(p, 0, true);
  EXPECT_TRUE(second->failed(0));
  EXPECT_TRUE(saw("sysfile::open(): CreateFile() on '" + p + "' returned "));
  EXPECT_EQ(sysio_scratch_folder::read(p), "abc");
  // Readers share the file with the writer.
  EXPECT_EQ(content(reader(p)), "abc");
  second.release();
  first.release();
  // Once both blocks are gone the file opens for writing again, so neither the first writer nor
  // the refused one leaves a hold on it.
  fileref again = writer(p, 0, true);
  EXPECT_FALSE(again->failed(0));
}

}  // namespace
