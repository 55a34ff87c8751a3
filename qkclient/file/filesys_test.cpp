/*
 * Runs the move, copy, delete and list operations on real files in a scratch folder and checks
 * both the files left behind and the error numbers thrown. Where a copy must meet an unusual
 * system call, a hook set on fault_injector replaces pread or pwrite: it records offsets, shortens
 * reads, ends the source early or fails the write. Error texts are checked through the captured
 * debug lines.
 */
#include "file/filesys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "file/file_test_support.h"
#include "file/sysio_test_support.h"

namespace {

class filesys_test : public file_test {
 protected:
  // The test framework builds a new fixture for each test, so no test sees files left by another.
  sysio_scratch_folder dir_;
};

// Turns a throwing call into a number to compare, with 0 meaning that nothing was thrown. It takes
// a plain function pointer, so the lambdas passed in cannot capture anything.
int error_of(void (*call)(const std::string&, const std::string&), const std::string& a, const std::string& b) {
  try {
    call(a, b);
  } catch (const unix_exception& e) {
    return e.error();
  }
  return 0;
}

TEST_F(filesys_test, mv_refuses_empty_names_and_never_replaces_a_file) {
  auto mv = [](const std::string& a, const std::string& b) { filesys::mv(a.c_str(), b.c_str()); };
  EXPECT_EQ(error_of(mv, "", dir_.at("x")), EPERM);
  // The two spaces after mv are the empty source name between its separators.
  EXPECT_TRUE(saw("ERROR: <0001> filesys::mv  " + dir_.at("x")));

  sysio_scratch_folder::write(dir_.at("a"), "A");
  sysio_scratch_folder::write(dir_.at("b"), "B");
  // A regular file as target passes mv's own checks, so this error comes from the rename itself.
  EXPECT_EQ(error_of(mv, dir_.at("a"), dir_.at("b")), EEXIST);
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("b")), "B");

  filesys::mkdir(dir_.at("sub").c_str());
  filesys::mv(dir_.at("a").c_str(), dir_.at("sub").c_str());
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("sub/a")), "A");
  EXPECT_EQ(error_of(mv, dir_.at("missing"), dir_.at("c")), ENOENT);
}

TEST_F(filesys_test, cp_leaves_zero_blocks_unwritten_and_keeps_the_length) {
  const std::string block(65536, 'x'), zeros(65536, '\0');
  struct row {
    const char* name;
    std::string content;
    std::vector<off_t> written;  // offsets of the writes
  };
  // With 65536-byte blocks, the zero block at 65536 is skipped and the next write lands at 131072.
  // When the last block is skipped, a single zero byte at 131072 - 1 = 131071 gives the target its
  // full length.
  const row rows[] = {
      {"zero block in the middle", block + zeros + block, {0, 131072}},
      {"zero block at the end", block + zeros, {0, 131071}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string src = dir_.at("src"), dst = dir_.at("dst");
    sysio_scratch_folder::write(src, r.content);
    unlink(dst.c_str());
    fault_injector faults;
    // Static, so that the hook can reach it without a capture; it therefore outlives a row and has
    // to be cleared.
    static std::vector<off_t> offsets;
    offsets.clear();
    fault_injector::on_pwrite = [](int fd, const void* b, size_t n, off_t off) {
      offsets.push_back(off);
      return fault_injector::real_pwrite(fd, b, n, off);
    };
    file out = filesys::cp(src.c_str(), dst.c_str(), false, -1);
    EXPECT_EQ(offsets, r.written);
    EXPECT_EQ(sysio_scratch_folder::read(dst), r.content);
  }
}

TEST_F(filesys_test, cp_takes_times_and_mode_and_a_failed_copy_leaves_no_target) {
  std::string src = dir_.at("s"), dst = dir_.at("d");
  sysio_scratch_folder::write(src, "payload");
  // Differs from the 0644 that cp creates with, so finding 0640 on the target proves the mode was
  // copied.
  chmod(src.c_str(), 0640);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, src.c_str(), old, 0);
  filesys::cp(src.c_str(), dst.c_str(), true, -1);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fault_injector faults;
  fault_injector::on_pwrite = [](int, const void*, size_t, off_t) { return fault_injector::fail(ENOSPC); };
  std::string fresh = dir_.at("fresh");
  // The target did not exist before, so cp removes it when the write fails.
  EXPECT_THROW(filesys::cp(src.c_str(), fresh.c_str(), false, -1), unix_exception);
  EXPECT_FALSE(sysio_scratch_folder::exists(fresh));
  // An existing target is left empty rather than half-written.
  EXPECT_THROW(filesys::cp(src.c_str(), dst.c_str(), false, -1), unix_exception);
  EXPECT_EQ(sysio_scratch_folder::read(dst), "");
  EXPECT_THROW(filesys::cp(dir_.at("missing").c_str(), dst.c_str(), false, -1), unix_exception);
  EXPECT_TRUE(saw("ERROR: <0001> filesys::cp " + dir_.at("missing") + " " + dst));
}

TEST_F(filesys_test, cp_takes_short_reads_as_they_come_and_fails_a_source_that_ends_early) {
  std::string src = dir_.at("s"), dst = dir_.at("d");
  std::string content(200000, '\0');
  // The pattern repeats every 23 bytes, which divides neither 1000 nor 65536, so a piece written
  // at the wrong offset would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  sysio_scratch_folder::write(src, content);
  fault_injector faults;
  // Reads deliver at most 1,000 bytes each: the copy asks again for the rest.
  fault_injector::on_pread = [](int fd, void* b, size_t n, off_t off) {
    return sysio::system_calls().pread(fd, b, std::min<size_t>(n, 1000), off);
  };
  filesys::cp(src.c_str(), dst.c_str(), false, -1);
  EXPECT_EQ(sysio_scratch_folder::read(dst), content);

  // A source that ends before its size (it shrank while copied) fails the copy and leaves no target.
  fault_injector::on_pread = [](int fd, void* b, size_t n, off_t off) -> ssize_t {
    // The blocks at 0 and 65536 start below the limit and are read; the one at 131072 gets 0
    // bytes, which cp turns into an error before it removes its new target.
    return off >= 100000 ? 0 : sysio::system_calls().pread(fd, b, n, off);
  };
  std::string fresh = dir_.at("fresh");
  EXPECT_THROW(filesys::cp(src.c_str(), fresh.c_str(), false, -1), unix_exception);
  EXPECT_FALSE(sysio_scratch_folder::exists(fresh));
}

TEST_F(filesys_test, cp_refuses_a_target_that_is_the_source) {
  std::string a = dir_.at("a");
  sysio_scratch_folder::write(a, "keep me");
  // A hard link has another name but the same device and inode, which is what cp compares.
  ASSERT_EQ(link(a.c_str(), dir_.at("hard").c_str()), 0);
  auto cp = [](const std::string& s, const std::string& t) { filesys::cp(s.c_str(), t.c_str(), false, -1); };
  // The folder itself is also refused, because cp appends the source's last name and arrives at
  // the source again.
  for (const std::string& target : {a, dir_.at("hard"), dir_.path(), dir_.path() + "/./a"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(error_of(cp, a, target), EINVAL);
    // The check has to come before the target is opened and emptied, or the source's content would
    // be lost.
    EXPECT_EQ(sysio_scratch_folder::read(a), "keep me");
  }
  EXPECT_TRUE(saw("ERROR: <0001> filesys::cp " + a + " " + a + ": the same file"));
}

TEST_F(filesys_test, cp_into_a_folder_and_preallocated) {
  std::string src = dir_.at("s");
  sysio_scratch_folder::write(src, "abc");
  filesys::mkdir(dir_.at("f").c_str());
  filesys::cp(src.c_str(), dir_.at("f").c_str(), false, -1);
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("f/s")), "abc");
  // Preallocated to 10000 bytes, the source's bytes at the start.
  filesys::cp(src.c_str(), dir_.at("big").c_str(), false, -10000);
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("big")), "abc" + std::string(9997, '\0'));
  // Only 2 of the 3 source bytes are asked for, so the copy stops there.
  filesys::cp(src.c_str(), dir_.at("two").c_str(), false, 2);
  EXPECT_EQ(sysio_scratch_folder::read(dir_.at("two")), "ab");
}

TEST_F(filesys_test, list_rm_and_unlink) {
  sysio_scratch_folder::write(dir_.at("one"), "1");
  filesys::mkdir(dir_.at("two").c_str());
  std::vector<std::string> names;
  for (const ustring& n : filesys::list_folder(dir_.path().c_str())) names.push_back(n.c_str());
  // The listing comes in the system's order, so it is sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_THROW(filesys::list_folder(dir_.at("none").c_str()), unix_exception);

  sysio_scratch_folder::write(dir_.at("two/inner"), "i");
  EXPECT_THROW(filesys::rm(dir_.at("two").c_str()), unix_exception);  // not empty
  filesys::unlink(dir_.at("two/inner").c_str());
  filesys::rm(dir_.at("two").c_str());
  chmod(dir_.at("one").c_str(), 0400);
  filesys::rm(dir_.at("one").c_str(), true, false);
  EXPECT_FALSE(sysio_scratch_folder::exists(dir_.at("one")));
  EXPECT_THROW(filesys::unlink(dir_.at("one").c_str()), unix_exception);
}

}  // namespace
