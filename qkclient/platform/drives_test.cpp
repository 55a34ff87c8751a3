/*
 * Exercises the drive functions against real folders, with letters mapped onto a scratch folder,
 * the working directory or /dev/shm. The mapping and the exclusion test are shared by the whole
 * process, so the fixture clears the mapping around each test and removes the exclusion test
 * afterwards. Expected sizes come from a direct statvfs call, and log lines are checked through a
 * line_capture. What a folder's file system is depends on the machine, so checks that need a fixed
 * disk are skipped when the folder is on something else. The two image functions need no drives
 * and are tested without the fixture.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "platform/native_path.h"
#include "scratch_folder.h"

namespace {

// Maps drives for one test and takes every mapping away afterwards.
class drives_test : public ::testing::Test {
 protected:
  void SetUp() override { native_path::clear(); }
  void TearDown() override {
    native_path::clear();
    // A test left in place would go on hiding drives from later tests in the same process.
    winInfo::set_excluded_volumes(nullptr);
  }
  scratch_folder scratch;
};

TEST_F(drives_test, types_of_mapped_letters) {
  EXPECT_EQ(winInfo::drive_type('Q'), DRIVE_NO_ROOT_DIR);  // no drive
  native_path::set_drive("Q", ustring(scratch / "missing"));
  EXPECT_EQ(winInfo::drive_type('Q'), DRIVE_NO_ROOT_DIR);  // its folder is gone
  native_path::set_drive("Q", ustring(scratch.path()));
  // The lower-case letter finds the mapping that was made for "Q".
  EXPECT_NE(winInfo::drive_type('q'), DRIVE_NO_ROOT_DIR);
  // Not every system has /dev/shm; where it exists it is normally a tmpfs, which reads as a RAM
  // disk.
  if (access("/dev/shm", F_OK) == 0) {
    native_path::set_drive("R", "/dev/shm");
    EXPECT_EQ(winInfo::drive_type('R'), DRIVE_RAMDISK);
  }
}

TEST_F(drives_test, drives_from_the_environment) {
  setenv("QKT_DRIVE_Q", "/srv/q", 1);
  setenv("QKT_DRIVE_QQ", "/srv/qq", 1);  // no single letter
  setenv("QKT_DRIVE_R", "relative", 1);  // no absolute folder
  setenv("QKT_DRIVE_S", "", 1);
  // Only QKT_DRIVE_Q counts: the others have a two-letter name, a relative folder and an empty
  // value.
  EXPECT_EQ(native_path::set_drives_from_environment("QKT_DRIVE_"), 1);
  for (const char* name : {"QKT_DRIVE_Q", "QKT_DRIVE_QQ", "QKT_DRIVE_R", "QKT_DRIVE_S"}) unsetenv(name);
  std::string out, error;
  ASSERT_TRUE(native_path::map("q:\\Data\\a.mdf", out, &error)) << error;
  EXPECT_EQ(out, "/srv/q/Data/a.mdf");
  // S comes last on purpose, since the message checked below is the one left by the final failed
  // call.
  for (const char* unmapped : {"R:\\x", "S:\\x"}) EXPECT_FALSE(native_path::map(unmapped, out, &error)) << unmapped;
  // A letter the environment left unmapped names the variable that would map it.
  EXPECT_EQ(error,
            "no drive mapping for drive \"S:\" (path \"S:\\x\"): the variable QKT_DRIVE_S names the folder of "
            "this machine that holds it");
  // Clearing also forgets the variable prefix, so the same failure no longer names a variable.
  native_path::clear();
  EXPECT_FALSE(native_path::map("S:\\x", out, &error));
  EXPECT_EQ(error, "no drive mapping for drive \"S:\" (path \"S:\\x\")");
}

TEST_F(drives_test, local_drives_and_free_letters) {
  // A folder beside the test program: on the build's own file system, a fixed disk.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  native_path::set_drive("C", cwd);
  // The missing folder makes E a letter without a drive, so the list below holds C alone.
  native_path::set_drive("E", ustring(scratch / "missing"));
  if (winInfo::drive_type('C') != DRIVE_FIXED) GTEST_SKIP() << cwd << " is not on a local disk";
  stringlist drives = winInfo::get_local_drives(false, false);
  ASSERT_EQ(drives.size(), 1);
  EXPECT_STREQ(drives[0].c_str(), "C:\\");

  // Must exist before the drives are listed, or the exclusion line would not be captured.
  line_capture lines;
  winInfo::set_excluded_volumes([](const ustring& root) { return root.equals("C:\\"); });
  // Both flags are on, so the empty result is due to the exclusion and not to the drive's type.
  EXPECT_EQ(winInfo::get_local_drives(true, true).size(), 0);
  EXPECT_TRUE(lines.contains("winInfo::get_local_drives excluding drive C:\\ due to --no-query-vols flag"));

  // Only C and E are mapped, so A is the first free letter.
  EXPECT_STREQ(first_free_drive_letter().c_str(), "A:\\");
  for (char d = 'A'; d <= 'Z'; ++d) native_path::set_drive(ustring(std::string(1, d)), cwd);
  EXPECT_TRUE(first_free_drive_letter().isempty());
  native_path::remove_drive("B");
  EXPECT_STREQ(first_free_drive_letter().c_str(), "B:\\");
}

TEST_F(drives_test, a_drive_that_denies_access_is_left_out) {
  // Permission checks do not hold root back, so access would succeed and the drive would be
  // listed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  std::string locked = scratch / "locked";
  // Mode 0 denies the owner too. The type can still be read, because statfs needs search
  // permission only on the folders above.
  ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
  native_path::set_drive("L", ustring(locked));
  if (winInfo::drive_type('L') != DRIVE_FIXED) GTEST_SKIP() << "not on a local disk";
  line_capture lines;
  EXPECT_EQ(winInfo::get_local_drives(false, false).size(), 0);
  EXPECT_TRUE(lines.contains("Local volume \"L:\\\" not accessible, not adding it to local volumes list"));
  // Gives the owner access again, so that the folder can be opened for clean-up.
  chmod(locked.c_str(), 0700);
}

TEST_F(drives_test, sizes_of_volumes_and_drives) {
  struct statvfs v {};
  ASSERT_EQ(statvfs(scratch.path().c_str(), &v), 0);
  native_path::set_drive("C", ustring(scratch.path()));
  // The file has to exist, because statvfs fails for a path that does not.
  scratch.write("some/file.bak", "x");
  line_capture lines;
  uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  // A file names its volume as well as a folder does.
  EXPECT_EQ(file_system_info::gettotalbytes("C:\\some\\file.bak"), total);
  EXPECT_EQ(file_system_info::gettotalbytes(ustring(scratch.path())), total);
  EXPECT_TRUE(lines.contains("file_system_info::gettotalbytes: for windows, path C:\\some\\file.bak"));
  EXPECT_TRUE(lines.contains("file_system_info::gettotalbytes: ret=1 size=" + std::to_string(total) + " error=Success"));
  uint64_t free_bytes = file_system_info::getfreebytes("C:\\");
  // Free space can change between two calls, so it is checked against bounds, while the total is
  // compared exactly.
  EXPECT_GT(free_bytes, 0u);
  EXPECT_LE(free_bytes, total);
  EXPECT_TRUE(lines.contains("file_system_info::getfreebytes(C:\\) windows"));

  EXPECT_EQ(file_system_info::gettotalbytes("Z:\\x"), UINT64_MAX);  // no such drive
  EXPECT_EQ(file_system_info::getfreebytes(ustring(scratch / "missing/dir")), UINT64_MAX);
  // The text comes from the ENOENT that size_of sets for the unmapped Z.
  EXPECT_TRUE(lines.contains("file_system_info::gettotalbytes: ret=0 size=0 error=No such file or directory"));

  if (winInfo::drive_type('C') == DRIVE_FIXED) {
    EXPECT_GT(drive_free_bytes('C'), 0);
    EXPECT_GT(fixed_drives_used_bytes(), 0);
    // Holds because C is the only mapped drive; with more drives the sum could exceed the total of
    // one volume.
    EXPECT_LE(fixed_drives_used_bytes(), static_cast<int64_t>(total));
    lines.clear();
    trace_fixed_drives();
    // One fixed drive gives exactly three lines, once the lines captured earlier are cleared.
    ASSERT_EQ(lines.lines().size(), 3u);
    EXPECT_NE(lines.lines()[0].find("C:\\ Disk Total Bytes " + std::to_string(total)), std::string::npos);
    EXPECT_NE(lines.lines()[1].find("C:\\ Disk Free Bytes "), std::string::npos);
    EXPECT_NE(lines.lines()[2].find("C:\\ Disk Used Bytes "), std::string::npos);
  }
  EXPECT_EQ(drive_free_bytes('Y'), -1);
}

TEST(drives, type_images) {
  const char* images[] = {"Unknown (0)",        "Invalid", "Removable", "Local Fixed Disk",
                          "Network Connection", "CDROM",   "RamDisk",   "Unknown (7)"};
  // The index is the type itself, so the array covers 1 to 6 and the first number outside on
  // either side.
  for (int32_t t = 0; t <= 7; ++t) EXPECT_STREQ(drive_type_image(t).c_str(), images[t]);
  EXPECT_STREQ(drive_type_image(-2).c_str(), "Unknown (-2)");
}

// The fourth row leaves out 0x10, 0x20 and 0x1, so blanks must stand where "D", "A" and "R" would
// be.
TEST(drives, file_attribute_images) {
  const struct {
    int32_t bits;
    const char* image;
  } rows[] = {
      {0x10, "(    D   )         "},
      {0x21, "(        )A   R    "},
      {0, "(        )         "},
      {0x400 | 0x200 | 0x4000 | 0x4 | 0x2 | 0x2000 | 0x8000 | 0x20000, "(RpSp Enc)  SH  IVX"},
      {-1, "INVALID"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bits);
    EXPECT_STREQ(file_attributes_image(r.bits).c_str(), r.image);
    // "INVALID" has 7 characters and is the one result without the fixed width.
    if (r.bits != -1) {
      EXPECT_EQ(file_attributes_image(r.bits).bytelength(), 19);
    }
  }
}

}  // namespace
