/*
 * Tests write_private_file against real files in a scratch folder. Each case makes one call, then
 * looks at the contents, mode or number of entries left on disk. open_private_append is not
 * exercised here.
 */
#include "base/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch_folder.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(private_file, replaces_the_file_whole_with_mode_0600_and_no_temporary_left) {
  scratch_folder dir;
  std::string path = dir.write("cid.bin", "old contents");
  // Starts wider than 0600, so the mode seen later must come from the new file, not the old one.
  chmod(path.c_str(), 0644);
  ASSERT_EQ(write_private_file(path.c_str(), "new", 3), 0);
  EXPECT_EQ(read_all(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the temporary was renamed, not copied.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(private_file, a_symbolic_link_at_the_path_is_replaced_not_followed) {
  scratch_folder dir;
  std::string target = dir.write("target", "keep");
  std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // rename replaces the link itself, so its target keeps its bytes.
  ASSERT_EQ(write_private_file(link.c_str(), "secret", 6), 0);
  EXPECT_EQ(read_all(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_all(link), "secret");
}

TEST(private_file, failure_leaves_nothing_behind) {
  scratch_folder dir;
  // The parent folder does not exist, so creating the temporary already fails.
  std::string path = dir / "missing/cid.bin";
  errno = 0;
  EXPECT_EQ(write_private_file(path.c_str(), "x", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
