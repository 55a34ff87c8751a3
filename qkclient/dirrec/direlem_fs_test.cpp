#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dirrec/direlem_listing.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"
#include "scratch_folder.h"
#include "winfs/reparse_points.h"

namespace {

using direlem_fs = dirrec_test;

// A scratch tree: files of several sizes and modes, a folder, two hard links of one file, a
// symbolic link and a name that is not UTF-8.
std::vector<std::string> make_tree(const scratch_folder& dir) {
  std::vector<std::string> paths;
  paths.push_back(dir.write("plain.txt", "hello"));
  paths.push_back(dir.write("sub/deep.bin", std::string(70000, 'd')));
  paths.push_back(dir / "sub");
  paths.push_back(dir.write("linked", "same"));
  link((dir / "linked").c_str(), (dir / "linked2").c_str());
  paths.push_back(dir / "linked2");
  symlink("plain.txt", (dir / "link").c_str());
  paths.push_back(dir / "link");
  paths.push_back(dir.write("caf\xe9", "latin-1 name"));
  chmod(paths[0].c_str(), 0640);
  chmod((dir / "sub").c_str(), 0750);
  return paths;
}

// An entry's owner, group and mode are its own, set-id and sticky bits included, also for an owner
// without an account.
TEST_F(direlem_fs, owners_and_modes_are_the_real_ones) {
  scratch_folder dir;
  const std::string file = dir.write("setuid", "x");
  mkdir((dir / "tmp").c_str(), 0700);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 54321, 54322), 0);
  }
  chmod(file.c_str(), 04750);
  chmod((dir / "tmp").c_str(), 01777);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const DIRELEM e(local_path(file));
  EXPECT_EQ(e.get_st_mode(), 0104750);
  EXPECT_EQ(e.get_st_uid(), st.st_uid);
  EXPECT_EQ(e.get_st_gid(), st.st_gid);
  EXPECT_EQ(DIRELEM(local_path(dir / "tmp")).get_st_mode(), 041777);
}

// The bare root of a Windows path is a folder of no volume, with file time 0 and no size.
TEST_F(direlem_fs, the_bare_root) {
  const DIRELEM root(upath("\\", 2));
  EXPECT_FALSE(root.init_failed());
  EXPECT_TRUE(root.is_directory());
  EXPECT_EQ(root.get_winattr(), 0x10u);
  EXPECT_EQ(root.get_size(), 0);
  EXPECT_EQ(root.get_base_mtime(), -11644473600);
  EXPECT_STREQ(root.get_file_name().c_str(), "/");
}

TEST_F(direlem_fs, a_file_read_from_disk) {
  scratch_folder dir;
  const std::string file = dir.write("data.bin", "0123456789");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const DIRELEM e(local_path(file));
  EXPECT_FALSE(e.init_failed());
  EXPECT_STREQ(e.get_file_name().c_str(), "data.bin");
  EXPECT_EQ(e.get_size(), 10);
  EXPECT_EQ(e.get_base_mtime(), st.st_mtime);
  EXPECT_FALSE(e.is_directory() || e.is_archive() || e.is_hidden());
  uint64_t mtime = 0, ctime = 0, atime = 0;
  ASSERT_TRUE(e.get_ext64_times(mtime, ctime, atime));
  EXPECT_GE(ctime, 1u);  // the birth time, or the modification time without one
  EXPECT_TRUE(e.get_base_attr() & DIRELEM::ATTR_EXTENDED);

  const DIRELEM missing(local_path(dir / "nothing"));
  EXPECT_TRUE(missing.init_failed());
  EXPECT_FALSE(missing == missing);
}

// Hard links are looked for while the reparse setting detectHardLinks is on: the link count, and the
// file index with the device it is unique on.
TEST_F(direlem_fs, hard_links_and_folders) {
  scratch_folder dir;
  const std::vector<std::string> paths = make_tree(dir);
  EXPECT_EQ(DIRELEM(local_path(dir / "linked")).get_kind(), DIRELEM::KIND_UNIX);
  ReparsePoints::SetRestoreOptions(0, 1, false, false, true, false);
  const DIRELEM linked(local_path(dir / "linked"));
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
  struct stat st {};
  ASSERT_EQ(stat((dir / "linked").c_str(), &st), 0);
  EXPECT_EQ(linked.get_kind(), DIRELEM::KIND_UNIX_LINKED);
  EXPECT_EQ(linked.get_nlink(), 2u);
  EXPECT_EQ(linked.get_ino(), static_cast<uint32_t>(st.st_ino));
  EXPECT_EQ(linked.get_dev(), static_cast<uint32_t>(st.st_dev));
  const DIRELEM sub(local_path(dir / "sub"));
  EXPECT_TRUE(sub.is_directory());
  const DIRELEM link(local_path(dir / "link"));
  EXPECT_TRUE(link.is_reparse_point());
}

TEST_F(direlem_fs, a_tree_laid_out_read_back_and_exported) {
  scratch_folder dir;
  const std::vector<std::string> paths = make_tree(dir);
  fileref listing;
  listing.attach(new filelist(0));
  fileref stream;
  stream.attach(new filelist(0));
  std::vector<DIRELEM> read;
  for (const std::string& p : paths) {
    read.emplace_back(local_path(p));
    ASSERT_FALSE(read.back().init_failed()) << p;
    read.back().dolayout(listing, false, true, false, 0, false);
    read.back().export_stream_record(stream, 0);
  }
  for (const fileref& source : {listing, stream}) {
    listing_cursor cursor{source, source.size64(), 0};
    for (const DIRELEM& original : read) {
      DIRELEM back;
      ASSERT_TRUE(cursor.next(back));
      back.set_path(original.get_path());
      xflag[11] = 0x2000000;
      lines_.clear();
      const bool same = back.same(original, true, false);
      std::string why;
      for (const std::string& l : lines_.lines()) why += l + "\n";
      EXPECT_TRUE(same) << original.get_file_name().c_str() << "\n" << why;
    }
    DIRELEM none;
    EXPECT_FALSE(cursor.next(none));
  }
}

}  // namespace
