// The path probes over a scratch tree mapped as a drive, and over a scripted attribute query that
// answers as Windows does where this machine cannot be made to (a mount folder of an unreadable
// volume, a drive named without its separator).
#include "dirrec/path_probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "path/path_services.h"
#include "path/path_test_support.h"
#include "winfs/mount_point_tables.h"
#include "winfs/winfs_test_support.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace path_probes_tests {

struct answers {
  bool exists, isfile, isdir;
  bool operator==(const answers& o) const { return exists == o.exists && isfile == o.isfile && isdir == o.isdir; }
};

std::ostream& operator<<(std::ostream& out, const answers& a) {
  return out << "exists " << a.exists << ", isfile " << a.isfile << ", isdir " << a.isdir;
}

answers probe(const upath& path) { return {upath_exists(path), upath_isfile(path), upath_isdir(path)}; }

constexpr answers kNothing{false, false, false};
constexpr answers kFile{true, true, false};
constexpr answers kFolder{true, false, true};

class path_probes_tree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((drive / "dir").c_str(), 0700), 0);
    std::ofstream(drive / "dir/file") << "x";
    ASSERT_EQ(::symlink((drive / "dir").c_str(), (drive / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("dir/file", (drive / "filelink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (drive / "dangling").c_str()), 0);
  }
  scratch_drive drive{"P:"};
};

TEST_F(path_probes_tree, files_folders_links_and_missing_paths) {
  const struct {
    const char* path;
    answers expected;
  } rows[] = {
      {"P:\\dir", kFolder},
      {"P:\\dir\\", kFolder},
      {"P:", kFolder},
      {"P:\\", kFolder},
      {"P:\\DIR", kNothing},  // this machine's names keep their letter case
      {"P:\\dir\\file", kFile},
      // This machine's path mapping drops a trailing separator: a file named as a folder is the file.
      {"P:\\dir\\file\\", kFile},
      {"P:\\dir\\none", kNothing},
      {"P:\\none\\file", kNothing},  // a missing folder above
      {"P:\\dir\\file\\below", kNothing},
      // A link answers for itself, with the folder bit of its target, as the attribute query does.
      {"P:\\dirlink", kFolder},
      {"P:\\dirlink\\file", kFile},
      {"P:\\filelink", kFile},
      {"P:\\dangling", kFile},
      {"V:\\dir", kNothing},  // a drive without a mapping
      {"", kNothing},         // not the root folder, which the empty path with a separator names
  };
  for (const auto& r : rows) EXPECT_EQ(probe(upath(r.path)), r.expected) << r.path;

  // The Unix kind, with the native path as it is.
  EXPECT_EQ(probe(upath(ustring(drive / "dir"), 1)), kFolder);
  EXPECT_EQ(probe(upath(ustring(drive / "dir/file"), 1)), kFile);
  EXPECT_EQ(probe(upath(ustring(drive / "gone"), 1)), kNothing);
}

TEST_F(path_probes_tree, an_entry_of_a_folder_that_may_be_listed_but_not_searched_is_found_in_the_listing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every entry";
  ASSERT_EQ(::mkdir((drive / "dir/sub").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((drive / "dir").c_str(), 0400), 0);  // read, no search
  EXPECT_EQ(path_services::GetFileAttributes(upath("P:\\dir\\file")), path_services::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(upath_isfile(upath("P:\\dir\\file")));
  EXPECT_FALSE(upath_isdir(upath("P:\\dir\\file")));
  EXPECT_TRUE(upath_isdir(upath("P:\\dir\\sub")));
  EXPECT_FALSE(upath_isfile(upath("P:\\dir\\sub")));
  EXPECT_FALSE(upath_isfile(upath("P:\\dir\\none")));
  EXPECT_FALSE(upath_exists(upath("P:\\dir\\file")));  // existence asks the attributes only
  ASSERT_EQ(::chmod((drive / "dir").c_str(), 0700), 0);
}

uint32_t no_attributes(const upath&) { return path_services::INVALID_FILE_ATTRIBUTES; }

const path_services::table denied_table = {
    no_attributes, path_services::posix_table.GetReparsePointInfo, path_services::posix_table.getVolumeGuid,
    path_services::posix_table.volume_fs_kind, path_services::posix_table.getfullpathname};

TEST_F(path_probes_tree, entries_whose_attributes_cannot_be_read_are_found_in_their_folders_listing) {
  ASSERT_EQ(::mkdir((drive / "dir/sub").c_str(), 0700), 0);
  path_services::install(&denied_table);
  const struct {
    const char* path;
    bool isfile, isdir;
  } rows[] = {
      {"P:\\dir\\file", true, false},   {"P:\\dir\\sub", false, true},
      {"P:\\dirlink", false, true},     {"P:\\filelink", true, false},
      {"P:\\dangling", true, false},    {"P:\\dir\\FILE", false, false},
      {"P:\\dir\\none", false, false},  {"P:\\dir\\sub\\", false, false},  // no listing search for a folder's form
      {"P:\\none\\file", false, false}, {"P:", false, false},              // a drive is no entry of a listing
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(upath_isfile(upath(r.path)), r.isfile);
    EXPECT_EQ(upath_isdir(upath(r.path)), r.isdir);
    EXPECT_FALSE(upath_exists(upath(r.path)));  // existence asks the attributes only
  }
  path_services::install(nullptr);
}

// Answers as Windows would for a few paths (by their "\" text), and counts the questions.
std::map<std::string, uint32_t> g_scripted;
int g_questions = 0;

uint32_t scripted_attributes(const upath& path) {
  ++g_questions;
  const auto found = g_scripted.find(path.image("\\").to_std());
  return found == g_scripted.end() ? path_services::INVALID_FILE_ATTRIBUTES : found->second;
}

const path_services::table scripted_table = {
    scripted_attributes, path_services::posix_table.GetReparsePointInfo, path_services::posix_table.getVolumeGuid,
    path_services::posix_table.volume_fs_kind, path_services::posix_table.getfullpathname};

class path_probes_scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    g_scripted = {
        {"K:\\", path_services::FILE_ATTRIBUTE_DIRECTORY},              // the drive only with its separator
        {"K:\\mnt\\vol\\", path_services::FILE_ATTRIBUTE_DIRECTORY},    // a mount folder of an unreadable volume
        {"K:\\mnt\\other\\", path_services::FILE_ATTRIBUTE_DIRECTORY},  // the same, but not in the table
    };
    g_questions = 0;
    path_services::install(&scripted_table);
  }
  void TearDown() override { path_services::install(nullptr); }

  mount_tables_scope tables;
};

TEST_F(path_probes_scripted, a_drive_without_its_separator_is_a_folder_through_the_retry) {
  EXPECT_TRUE(upath_isdir(upath("K:")));
  EXPECT_EQ(g_questions, 2);
  EXPECT_FALSE(upath_isfile(upath("K:")));
}

TEST_F(path_probes_scripted, a_mount_folder_exists_when_its_volume_does) {
  win_mount_points_mapping().store("K:\\Mnt\\Vol", "\\\\?\\Volume{k}");
  EXPECT_TRUE(upath_exists(upath("K:\\mnt\\vol")));  // looked up without letter case
  EXPECT_EQ(g_questions, 2);
  g_questions = 0;
  EXPECT_FALSE(upath_exists(upath("K:\\mnt\\other")));  // not a known mount folder
  EXPECT_EQ(g_questions, 1);
  win_mount_points_mapping().store("k:\\mnt\\gone", "\\\\?\\Volume{g}");
  EXPECT_FALSE(upath_exists(upath("K:\\mnt\\gone")));  // known, but its volume cannot be read
}

TEST_F(path_probes_scripted, a_probe_asks_at_most_twice_before_the_listing) {
  for (bool (*p)(const upath&) : {upath_exists, upath_isfile, upath_isdir}) {
    g_questions = 0;
    EXPECT_FALSE(p(upath("K:\\none\\x")));
    EXPECT_LE(g_questions, 2);
  }
}

}  // namespace path_probes_tests
