/*
 * Runs file objects against real files in a scratch folder and checks what each operation answers,
 * what it leaves on the disk and which lines it writes to the captured output. To reach short and
 * failing writes, some tests replace the system pwrite through fault_injector, which can still
 * pass calls on to the real one. The later tests open files while statistics are being collected,
 * then look up their figures in the shared file_statistics table and in the printed file. That
 * table and the working folder belong to the whole process, so the tests using them put them back.
 */
#include "file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/filestats_table.h"
#include "file/filesys.h"
#include "file/sysio_test_support.h"

namespace {

class file_object : public file_test {
 protected:
  // Answers the full path, so the result can go straight into open.
  std::string make(const std::string& name, const std::string& bytes) {
    std::string p = dir_.at(name);
    sysio_scratch_folder::write(p, bytes);
    return p;
  }
  sysio_scratch_folder dir_;
};

TEST_F(file_object, describe_of_a_never_opened_file) {
  file f;
  // The text shows fd=0 for a file that was never opened, although 0 is a valid descriptor;
  // isopen, not the printed number, tells the two apart.
  EXPECT_STREQ(f.describe().c_str(), "[<no file name> fd=0 flags=0 maxoff=0 appending=0]");
  EXPECT_FALSE(f.isopen());
}

// A backslash names a folder for every system call, as in the path layer's native form.
TEST_F(file_object, a_backslash_in_a_name_is_a_folder_separator) {
  // The folder has to be there first, since create makes the file but no missing folders.
  filesys::mkdir(dir_.at("sub").c_str());
  file f;
  ASSERT_TRUE(f.create((dir_.path() + "\\sub\\x.txt").c_str(), file::WRONLY, 0644));
  f.close();
  EXPECT_TRUE(sysio_scratch_folder::exists(dir_.at("sub/x.txt")));
  // POSIX allows a backslash inside a file name, so without the conversion the file would appear
  // in the scratch folder under this literal name.
  EXPECT_FALSE(sysio_scratch_folder::exists(dir_.path() + "\\sub\\x.txt"));
}

TEST_F(file_object, text_forms_of_a_block_range_and_of_advise) {
  EXPECT_STREQ((block_range{0, 0}.image().c_str()), "[blk=0 len=0]");
  // 18446744073709551615 is the largest uint64_t; printed as a signed number it would come out as
  // -1.
  EXPECT_STREQ((block_range{18446744073709551615ull, 4096}.image().c_str()), "[blk=18446744073709551615 len=4096]");

  file f;
  ASSERT_TRUE(f.open(make("a", "x").c_str(), file::RDONLY));
  // The file is open here, so the exception comes from advise itself and not from the check for a
  // closed file.
  EXPECT_THROW(f.advise(), unix_exception);
  EXPECT_TRUE(saw("<0000> fileimpl::advise not supported"));
}

TEST_F(file_object, a_closed_file_reports_and_throws_ebadf) {
  file f;
  char buf[4];
  using op = void (*)(file&, char*);
  const std::pair<const char*, op> cases[] = {
      {"pread", [](file& x, char* b) { x.pread(4, 0, b); }}, {"pwrite", [](file& x, char* b) { x.pwrite(b, 4, 0); }},
      {"append", [](file& x, char* b) { x.append(b, 4); }},  {"lseek", [](file& x, char*) { x.lseek(0, SEEK_SET); }},
      {"commit", [](file& x, char*) { x.commit(); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // Each operation must write its own report; a line left from the previous case would satisfy
    // the check below.
    forget();
    try {
      call(f, buf);
      ADD_FAILURE() << "no exception";
    } catch (const unix_exception& e) {
      EXPECT_EQ(e.error(), EBADF);
    }
    EXPECT_TRUE(saw("assert error (isopen()), file line"));
  }
}

// The position is traced through the ten bytes: pread takes 5 to 7 and leaves it at 5, read takes
// 5 to 8 and moves it to 9, and the last read finds only the byte at 9 and answers 1 instead of
// failing.
TEST_F(file_object, pread_leaves_the_position_at_its_offset_and_read_moves_on) {
  file f;
  ASSERT_TRUE(f.open(make("a", "0123456789"), file::RDONLY));
  EXPECT_EQ(f.maxoff(), 10);
  char buf[4];
  EXPECT_EQ(f.pread(3, 5, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "567");
  // Moving by 0 from the current position only asks where it is.
  EXPECT_EQ(f.lseek(0, SEEK_CUR), 5);
  EXPECT_EQ(f.read(4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "5678");
  EXPECT_EQ(f.read(4, buf), 1);
  EXPECT_TRUE(f.isreg());
  EXPECT_TRUE(f.isreadonly());
}

TEST_F(file_object, short_and_failed_writes_throw) {
  file f;
  ASSERT_TRUE(f.create(dir_.at("w"), file::RDWR, 0600));
  fault_injector faults;
  // Passes on 7 of the 10 bytes, so the system call succeeds with a short count and sets no errno;
  // the EIO has to come from the file layer.
  fault_injector::on_pwrite = [](int fd, const void* b, size_t, off_t off) {
    return fault_injector::real_pwrite(fd, b, 7, off);
  };
  try {
    f.pwrite("0123456789", 10, 0);
    ADD_FAILURE();
  } catch (const unix_exception& e) {
    EXPECT_EQ(e.error(), EIO);
  }
  EXPECT_TRUE(saw("fileimpl::write throw unix_exception EIO len=10 res=7 offset=0"));
  fault_injector::on_pwrite = [](int, const void*, size_t, off_t) { return fault_injector::fail(ENOSPC); };
  // The file was opened without APPEND, so append also goes through the replaced pwrite and meets
  // the same error.
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending);
    try {
      appending ? f.append("x", 1) : f.pwrite("x", 1, 0);
      ADD_FAILURE();
    } catch (const unix_exception& e) {
      EXPECT_EQ(e.error(), ENOSPC);
    }
  }
  EXPECT_TRUE(saw("fileimpl::append throw unix_exception errno=28"));
}

TEST_F(file_object, preallocate_writes_every_block_twice) {
  file f;
  ASSERT_TRUE(f.create(dir_.at("p"), file::RDWR, 0600));
  fault_injector faults;
  // Static, so that the lambda below can reach it without a capture; it outlives the test and is
  // therefore cleared before use.
  static std::vector<std::pair<off_t, int>> writes;
  writes.clear();
  fault_injector::on_pwrite = [](int fd, const void* b, size_t n, off_t off) {
    writes.emplace_back(off, *static_cast<const unsigned char*>(b));
    return fault_injector::real_pwrite(fd, b, n, off);
  };
  f.preallocate(5000);
  // 5000 bytes make one full block and a partial one, whose last bytes are 4095 and 4999. The
  // first pass puts 255 there and the second puts 0, so the file reads as zeros afterwards.
  EXPECT_EQ(writes, (std::vector<std::pair<off_t, int>>{{4095, 255}, {4999, 255}, {4095, 0}, {4999, 0}}));
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("p")), std::string(5000, '\0'));
  writes.clear();
  f.preallocate(0);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(f.maxoff(), 0);
}

TEST_F(file_object, ftruncate_past_two_gib_is_refused_and_lseek_answers_the_low_bits) {
  std::string p = make("t", "abc");
  file f;
  ASSERT_TRUE(f.open(p, file::RDWR));
  // 2147483648 is one more than the largest length accepted.
  EXPECT_THROW(f.ftruncate(2147483648LL), unix_exception);
  EXPECT_TRUE(saw("assert error (len <= 2147483647L), file line"));
  EXPECT_EQ(sysio_scratch_folder::read(p), "abc");
  // 0x100000010 is 4 GiB plus 16, of which the low 32 bits are 0x10. Seeking past the end does not
  // lengthen the file, but maxoff takes the full offset.
  EXPECT_EQ(f.lseek(0x100000010LL, SEEK_SET), 0x10);
  EXPECT_EQ(f.maxoff(), 0x100000010LL);
}

TEST_F(file_object, append_mode_and_append_without_it) {
  std::string p = make("ap", "ab");
  file f;
  ASSERT_TRUE(f.open(p, file::WRONLY | file::APPEND));
  EXPECT_NE(f.describe().to_std().find("appending=1"), std::string::npos);
  EXPECT_EQ(f.append("cd", 2), 2);
  file g;
  ASSERT_TRUE(g.open(p, file::RDWR));
  // Puts the position at the start, so the bytes can land at the end only if append finds the end
  // itself.
  g.lseek(0, SEEK_SET);
  EXPECT_EQ(g.append("ef", 2), 2);
  fileref block = bytes("gh");
  // Offset 6 is the end after "ab", "cd" and "ef"; the two bytes bring the file, and the maxoff of
  // g, to 8.
  EXPECT_EQ(g.pwrite(block, 6), 2);
  EXPECT_EQ(sysio_scratch_folder::read(p), "abcdefgh");
  EXPECT_EQ(g.maxoff(), 8);
}

TEST_F(file_object, create_failure_is_traced_and_rename_moves_the_name) {
  file f;
  // The folder "none" does not exist, which gives errno 2 (ENOENT); create answers false and does
  // not throw.
  EXPECT_FALSE(f.create(dir_.at("none/x"), file::WRONLY, 0600));
  EXPECT_TRUE(saw("fileimpl::create " + dir_.at("none/x") + ", errno=2"));
  ASSERT_TRUE(f.create(dir_.at("old"), file::WRONLY, 0600));
  f.rename(dir_.at("new").c_str());
  EXPECT_STREQ(f.name().c_str(), dir_.at("new").c_str());
  EXPECT_TRUE(sysio_scratch_folder::exists(dir_.at("new")));
  // A commit that succeeds shows that the file is still open after the move.
  EXPECT_EQ(f.commit(), 0);
}

// While statistics are collected every open file has a block under its descriptor that counts its
// reads, writes and appends; closing the file drops the block. Printing resets the figures.
TEST_F(file_object, statistics_count_the_operations_of_each_open_file) {
  std::string p = make("s", "0123456789");
  filestats::set_collecting(true);
  file f;
  ASSERT_TRUE(f.open(p.c_str(), file::RDWR));
  filestats::set_collecting(false);  // a file opened while on keeps counting
  char buf[4];
  f.pread(4, 2, buf);
  f.read(3, buf);
  f.pwrite("ab", 2, 0);
  f.append("xyz", 3);
  std::vector<scalar<int32_t>> open_files = file_statistics.get().keys();
  ASSERT_EQ(open_files.size(), 1u);
  filestats::fstats* block = nullptr;
  // The block is dropped when the file closes, so the pointer may be used only until the close
  // below.
  ASSERT_TRUE(file_statistics.get().lookup(open_files[0], block));
  EXPECT_EQ(block->name, ustring(p.c_str()));
  EXPECT_EQ(block->records[filestats::fstats::READ].count(), 2);
  // The pread of 4 bytes and the read of 3 share one record: two operations, 7 bytes.
  EXPECT_EQ(block->records[filestats::fstats::READ].amount(), 7);
  EXPECT_EQ(block->records[filestats::fstats::WRITE].amount(), 2);
  EXPECT_EQ(block->records[filestats::fstats::APPEND].amount(), 3);

  // The statistics stream is the file "filestatfile" in the working folder.
  char* cwd = getcwd(nullptr, 0);
  // The stream's name is relative, so the working folder decides where it is written. The old
  // folder is restored before the checks, as later tests share it.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  filestats::print_open_files();
  ASSERT_EQ(chdir(cwd), 0);
  // getcwd allocated this buffer because it was given a null pointer.
  free(cwd);
  std::string printed = sysio_scratch_folder::read(dir_.at("filestatfile"));
  EXPECT_NE(printed.find(" " + p + " read     2            7            "), std::string::npos) << printed;
  // An operation that was never used still gets its row, with zeros.
  EXPECT_NE(printed.find(" " + p + " mpcp     0            0            0.000"), std::string::npos) << printed;
  EXPECT_EQ(block->records[filestats::fstats::READ].count(), 0);

  f.close();
  EXPECT_EQ(file_statistics.get().size(), 0);

  file off;  // opened while collection is off: no block
  ASSERT_TRUE(off.open(p.c_str(), file::RDONLY));
  EXPECT_EQ(file_statistics.get().size(), 0);
}

TEST_F(file_object, the_statistics_file_is_private_and_never_follows_a_planted_link) {
  std::string victim = make("victim", "keep");
  std::string link = dir_.at("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Cleared so that the ELOOP below can only come from this call.
  errno = 0;
  EXPECT_EQ(filestats::open_statistics_file(link.c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  // The link's target must be neither emptied nor written.
  EXPECT_EQ(sysio_scratch_folder::read(victim), "keep");

  std::string old = make("old", "stale lines");
  // A mode passed when opening applies only to a file being created, so an existing file with
  // wider permissions shows that the mode is also tightened to 0600 and the old text removed.
  chmod(old.c_str(), 0644);
  FILE* stream = filestats::open_statistics_file(old.c_str());
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(file_statistics_label, is_the_utc_time_with_milliseconds) {
  // The milliseconds are padded to five digits, so 5 prints as 00005 and 999 as 00999.
  EXPECT_STREQ(filestats::print_label(0, 5).c_str(), "1970/01/01-00:00:00.00005");
  EXPECT_STREQ(filestats::print_label(1700000000, 999).c_str(), "2023/11/14-22:13:20.00999");
}

}  // namespace
