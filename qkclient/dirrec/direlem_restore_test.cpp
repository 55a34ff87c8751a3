#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/xflag.h"
#include "dirrec/direlem_listing.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"
#include "scratch_folder.h"

namespace {

using direlem_restore = dirrec_test;

bool create(DIRELEM& e, bool& done) {
  bool encrypted = false, in_use = false;
  done = false;
  return e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
}

TEST_F(direlem_restore, a_tree_restored_into_a_second_root) {
  scratch_folder from, to;
  const std::vector<std::string> names = {"sub", "plain.txt", "sub/deep.bin", "ro.txt", "caf\xe9"};
  mkdir((from / "sub").c_str(), 0750);
  from.write("plain.txt", "hello");
  from.write("sub/deep.bin", std::string(70000, 'd'));
  from.write("ro.txt", "read only");
  from.write("caf\xe9", "latin-1 name");
  chmod((from / "plain.txt").c_str(), 0640);
  chmod((from / "ro.txt").c_str(), 0444);
  const struct timespec old_times[2] = {{1500000000, 0}, {1400000000, 0}};
  for (const std::string& n : names) utimensat(AT_FDCWD, (from / n).c_str(), old_times, 0);

  // Backed up into a listing, read back and restored under the second root: folders first, their
  // times last.
  fileref listing;
  listing.attach(new filelist(0));
  for (const std::string& n : names) DIRELEM(local_path(from / n)).dolayout(listing, false, true, false, 0, false);
  listing_cursor cursor{listing, listing.size64(), 0};
  std::vector<DIRELEM> restored;
  for (const std::string& n : names) {
    restored.emplace_back();
    ASSERT_TRUE(cursor.next(restored.back()));
    restored.back().set_path(local_path(to / n));
  }
  for (DIRELEM& e : restored) {
    bool done = false;
    ASSERT_TRUE(create(e, done)) << e.get_file_name().c_str();
    if (e.is_directory()) continue;
    const std::string content =
        read_test_file(from / std::string(e.get_path().image("/").c_str()).substr(to.path().size() + 1));
    const int fd = open(e.get_path().image("/").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(e.set_file_attributes(fd));
    close(fd);
  }
  for (DIRELEM& e : restored)
    if (e.is_directory()) EXPECT_TRUE(e.set_file_attributes(-1));

  for (const std::string& n : names) {
    struct stat a {
    }, b{};
    ASSERT_EQ(lstat((from / n).c_str(), &a), 0);
    ASSERT_EQ(lstat((to / n).c_str(), &b), 0) << n;
    EXPECT_EQ(a.st_mode, b.st_mode) << n;
    EXPECT_EQ(a.st_mtime, b.st_mtime) << n;
    if (!S_ISDIR(a.st_mode)) EXPECT_EQ(a.st_size, b.st_size) << n;
  }
}

TEST_F(direlem_restore, existing_objects_and_roots) {
  scratch_folder dir;
  // An existing writable file is kept: done, nothing created.
  dir.write("keep.txt", "old");
  DIRELEM file;
  file.set_file_name("keep.txt");
  file.set_path(local_path(dir / "keep.txt"));
  bool done = false;
  EXPECT_TRUE(create(file, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(read_test_file(dir / "keep.txt"), "old");
  // An existing folder: only the access check.
  DIRELEM folder;
  folder.mark_directory();
  folder.set_path(local_path(dir.path()));
  EXPECT_TRUE(create(folder, done));
  EXPECT_TRUE(done);
  // A drive root is not created.
  DIRELEM drive;
  drive.mark_directory();
  drive.set_kind(DIRELEM::KIND_WINDOWS);
  drive.set_path(upath("C:"));
  drive.set_designator(true);
  EXPECT_TRUE(create(drive, done));
  EXPECT_TRUE(done);
  EXPECT_TRUE(lines_.contains("Not creating drive/volume/server designator 'C:'"));
}

TEST_F(direlem_restore, attributes_without_the_object) {
  scratch_folder dir;
  DIRELEM gone;
  gone.set_file_name("gone");
  gone.set_kind(DIRELEM::KIND_UNIX);
  gone.mark_extended_block();
  gone.set_path(local_path(dir / "gone"));
  EXPECT_FALSE(gone.set_file_attributes(-1));
  EXPECT_TRUE(lines_.contains("direlem error:set_file_attributes: Opening file to set attributes after restore"));
  // A failure may be let pass.
  xflag[6] = 0x2000;
  EXPECT_TRUE(gone.set_file_attributes(-1));
  // A link in the object's place is not followed.
  dir.write("target", "t");
  symlink((dir / "target").c_str(), (dir / "gone").c_str());
  xflag[6] = 0;
  gone.set_base_mtime(1000);
  lines_.clear();
  gone.set_file_attributes(-1);
  EXPECT_TRUE(lines_.contains("direlem error:set_file_attributes: Opening file to set attributes after restore"));
  struct stat st {};
  stat((dir / "target").c_str(), &st);
  EXPECT_NE(st.st_mtime, 1000);
}

}  // namespace
