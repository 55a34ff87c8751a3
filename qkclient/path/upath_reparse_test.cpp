// Reparse points and mount paths over a scratch tree mapped as a drive: symbolic links are reparse
// points, and a link to a folder on another device leads to another volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "path/path_services.h"
#include "path/path_test_support.h"
#include "path/upath.h"

namespace {

// Records the paths whose attributes are asked for, and answers as the stand-in does.
std::mutex g_queries_lock;
// The lock covers recording only. The fixture reads the list without it, which works because its
// tests make their path calls on one thread.
std::vector<std::string> g_queries;

// The inner block releases the lock before the real lookup runs, so only the recording is
// serialised.
uint32_t counting_attributes(const upath& path) {
  {
    std::lock_guard<std::mutex> hold(g_queries_lock);
    g_queries.push_back(path.image("\\").c_str());
  }
  return path_services::posix_table.GetFileAttributes(path);
}

// Only the attribute lookup is replaced. The entries are matched by position, so they must follow
// the member order of path_services::table.
const path_services::table counting_table = {
    counting_attributes, path_services::posix_table.GetReparsePointInfo, path_services::posix_table.getVolumeGuid,
    path_services::posix_table.volume_fs_kind, path_services::posix_table.getfullpathname};

// A folder on another device than the scratch folder, or "" when this machine has none.
std::string other_device_folder(const std::string& scratch) {
  struct stat here, there;
  if (stat(scratch.c_str(), &here) != 0) return "";
  // The first folder whose st_dev differs from the scratch folder's is taken; a candidate that
  // does not exist is passed over.
  for (const char* candidate : {"/dev/shm", "/proc", "/sys"})
    if (stat(candidate, &there) == 0 && S_ISDIR(there.st_mode) && there.st_dev != here.st_dev) return candidate;
  return "";
}

// Builds T:\dir\sub\file with links beside it: link to the folder by full path, rel to it by
// relative path, filelink to the file, and mnt to another device where there is one.
class reparse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((drive / "dir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((drive / "dir/sub").c_str(), 0700), 0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything looks at it.
    std::ofstream(drive / "dir/sub/file") << "x";
    ASSERT_EQ(symlink((drive / "dir").c_str(), (drive / "link").c_str()), 0);
    // The link text is the bare "dir", which the system resolves from the folder holding the link,
    // whatever the current folder is.
    ASSERT_EQ(symlink("dir", (drive / "rel").c_str()), 0);
    ASSERT_EQ(symlink((drive / "dir/sub/file").c_str(), (drive / "filelink").c_str()), 0);
    other = other_device_folder(drive.path());
    if (!other.empty()) {
      ASSERT_EQ(symlink(other.c_str(), (drive / "mnt").c_str()), 0);
    }
    path_services::install(&counting_table);
    // The list is global and keeps the queries of the tests before this one.
    queries().clear();
  }
  void TearDown() override { path_services::install(nullptr); }

  static std::vector<std::string>& queries() { return g_queries; }

  // A member, so the folder exists before SetUp() fills it and is still there when TearDown()
  // runs.
  scratch_drive drive{"T:"};
  std::string other;
};

TEST_F(reparse, a_link_in_the_path_is_found_at_its_index) {
  int32_t rp = -5;
  EXPECT_FALSE(upath("T:\\").hasReparsePoint(rp));
  EXPECT_TRUE(queries().empty());  // one element: nothing to ask
  // Reaching index 1 takes three questions: the file and sub are found through the link and are
  // ordinary, then T:\link itself carries the reparse bit.
  EXPECT_TRUE(upath("T:\\link\\sub\\file").hasReparsePoint(rp));
  EXPECT_EQ(rp, 1);
  EXPECT_FALSE(upath("T:\\dir\\sub\\file").hasReparsePoint(rp));
  queries().clear();
  EXPECT_FALSE(upath("T:\\dir\\*").hasReparsePoint(rp));
  ASSERT_FALSE(queries().empty());
  // The walk asks the deepest prefix first, so the front entry shows where it began.
  EXPECT_EQ(queries().front(), "T:\\dir");  // the wildcard name is not asked about
  // An unmapped drive answers nothing: no reparse point.
  EXPECT_FALSE(upath("Q:\\a\\b").hasReparsePoint(rp));
}

TEST_F(reparse, a_relative_path_is_reported_even_without_the_trace) {
  line_capture lines;
  int32_t rp = 0;
  upath("dir\\sub").hasReparsePoint(rp);
  EXPECT_TRUE(lines.contains(
      "upath::hasReparsePoint() called on a relative path 'dir\\sub'. You may not get the expected result."));
  // This has to be checked before the guard below sets bit 0x4, because the capture keeps all
  // lines from its start.
  EXPECT_FALSE(lines.contains("upath::hasReparsePoint called for"));  // the path trace is off
  xflag_guard trace(30, 0x4);
  upath("T:\\dir\\sub").hasReparsePoint(rp);
  EXPECT_TRUE(lines.contains("upath::hasReparsePoint called for T:\\dir\\sub"));
}

// Each case ends in the fallback of getMountPath(). For "T:\link\sub" the link is found at index
// 1, but its target has the same volume GUID as the drive, so the walk runs past index 0 without
// naming a mount.
TEST_F(reparse, mount_path_is_the_root_without_reparse_points) {
  EXPECT_STREQ(upath("T:\\dir\\sub\\file").getMountPath().image("\\").c_str(), "T:\\");
  // A link to a folder of the same volume changes nothing.
  EXPECT_STREQ(upath("T:\\link\\sub").getMountPath().image("\\").c_str(), "T:\\");
  EXPECT_STREQ(upath("\\\\srv\\shr\\a").getMountPath().image("\\").c_str(), "\\\\srv\\shr\\");
  upath::SetNeedToCheckForCrossVolReparsePoints(false);
  EXPECT_STREQ(upath("T:\\link\\sub").getMountPath().image("\\").c_str(), "T:\\");
  // The switch belongs to the whole process and has to be turned on again for the tests that
  // follow.
  upath::SetNeedToCheckForCrossVolReparsePoints(true);
}

TEST_F(reparse, mount_path_of_a_relative_path_starts_from_the_current_folder) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((drive / "dir").c_str()), 0);
  // Both results are taken while the process is in T:\dir, since a relative path is completed from
  // the current folder. The checks wait until the old folder is restored.
  const upath full = upath("sub\\file").absolute();
  const upath mount = upath("sub\\file").getMountPath();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_STREQ(full.image("\\").c_str(), "T:\\dir\\sub\\file");
  EXPECT_STREQ(mount.image("\\").c_str(), "T:\\");
  // Back in the old folder, ".." removes its last element: from /build/run, "..\x" becomes
  // "\build\x".
  EXPECT_STREQ(upath("..\\x").absolute().image("\\").c_str(),
               (upath(ustring(cwd), 2).parentdir().image("\\") + "\\x").c_str());
}

TEST_F(reparse, a_link_to_another_device_is_a_mount_path) {
  if (other.empty()) GTEST_SKIP() << "no folder on another device";
  line_capture lines;
  xflag_guard trace(30, 0x4);
  // The link is element 1 of 4. Its volume differs from the drive's at the first comparison, so
  // the mount is elements 0 to 1, with a separator because the link leads to a folder.
  const upath mount = upath("T:\\mnt\\x\\y").getMountPath();
  EXPECT_STREQ(mount.image("\\").c_str(), "T:\\mnt\\");
  EXPECT_TRUE(
      lines.contains("upath::getMountPath(T:\\mnt\\x\\y) first reparse point (walking backwards) is 'T:\\mnt'"));
  EXPECT_TRUE(lines.contains("upath::getMountPath(T:\\mnt\\x\\y) returning 'T:\\mnt\\'"));
}

TEST_F(reparse, reparse_point_info_of_links_and_mount_points) {
  upath target, second;
  uint32_t tag = 0;
  EXPECT_EQ(path_services::GetReparsePointInfo(upath("T:\\link"), target, tag, second),
            path_services::REPARSE_USR_SYMLINK_DIR);
  EXPECT_EQ(tag, path_services::IO_REPARSE_TAG_SYMLINK);
  EXPECT_STREQ(target.image("\\").c_str(), "T:\\dir");
  EXPECT_TRUE(second.isempty());
  EXPECT_EQ(path_services::GetReparsePointInfo(upath("T:\\filelink"), target, tag, second),
            path_services::REPARSE_USR_SYMLINK_FILE);
  EXPECT_EQ(path_services::GetReparsePointInfo(upath("T:\\rel"), target, tag, second),
            path_services::REPARSE_USR_SYMLINK_DIR);
  // A relative link reports its text as written and puts the resolved path in second, the one
  // reparse_target() prefers.
  EXPECT_STREQ(target.image("\\").c_str(), "dir");
  EXPECT_STREQ(second.image("\\").c_str(), "T:\\dir");
  EXPECT_EQ(path_services::GetReparsePointInfo(upath("T:\\dir"), target, tag, second), path_services::REPARSE_NONE);
  // The call for rel left "T:\dir" in second, so an empty value here shows that each call resets
  // it.
  EXPECT_TRUE(second.isempty());
  EXPECT_LT(path_services::GetReparsePointInfo(upath("T:\\none"), target, tag, second), 0);
  EXPECT_LT(path_services::GetReparsePointInfo(upath("Q:\\none"), target, tag, second), 0);

  EXPECT_EQ(path_services::GetFileAttributes(upath("T:\\dir")), path_services::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(path_services::GetFileAttributes(upath("T:\\dir\\sub\\file")), path_services::FILE_ATTRIBUTE_NORMAL);
  // A link to a folder has both bits, which is why hasReparsePoint() can cache an answer for a
  // path that ends in one.
  EXPECT_EQ(path_services::GetFileAttributes(upath("T:\\link")),
            path_services::FILE_ATTRIBUTE_DIRECTORY | path_services::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(path_services::GetFileAttributes(upath("T:\\none")), path_services::INVALID_FILE_ATTRIBUTES);

  // A folder on another device than its parent is a mount point of a volume.
  const upath proc("/proc", 1);
  EXPECT_EQ(path_services::GetReparsePointInfo(proc, target, tag, second), path_services::REPARSE_USR_MOUNT_POINT);
  EXPECT_EQ(tag, path_services::IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_TRUE(target.isVolumeGuidPath());
  upath guid;
  ASSERT_TRUE(path_services::getVolumeGuid(proc, guid));
  EXPECT_TRUE(guid.ends_with_separator());
  EXPECT_TRUE(guid.compare(target));
  upath tmp_guid, missing_guid;
  ASSERT_TRUE(path_services::getVolumeGuid(upath("T:\\dir"), tmp_guid));
  ASSERT_TRUE(path_services::getVolumeGuid(upath("T:\\dir\\no\\such\\file"), missing_guid));
  EXPECT_TRUE(tmp_guid.compare(missing_guid));  // a missing path lies on the volume of its folder
  EXPECT_FALSE(tmp_guid.compare(guid));
  EXPECT_FALSE(path_services::getVolumeGuid(upath("Q:\\a"), guid));
}

// Drive forms go through the mapping: "t:" matches T: despite its case, and "\\?\" is dropped.
// Paths without a drive only have their separators turned to "/". An unmapped drive, a volume GUID
// and a malformed "\\\a" are refused.
TEST(upath_native, system_calls_see_mapped_drives_only) {
  scratch_drive drive("T:");
  struct row {
    const char* text;
    int kind;
    bool ok;
    // A std::string, since the expected names contain the scratch folder, known only at run time.
    std::string native;
  } rows[] = {
      {"T:\\dir\\f.mdf", 2, true, drive / "dir/f.mdf"},
      {"\\\\?\\T:\\dir", 2, true, drive / "dir"},
      {"t:", 2, true, drive.path()},
      {"a\\b", 2, true, "a/b"},
      {"\\srv\\x", 2, true, "/srv/x"},
      {"/var/x", 1, true, "/var/x"},
      {"/var/x", 5, true, "/var/x"},
      {"Q:\\x", 2, false, ""},
      {"\\\\?\\Volume{1}\\a", 2, false, ""},
      {"\\\\\\a", 2, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string out, reason;
    EXPECT_EQ(upath(r.text, r.kind).native(out, &reason), r.ok) << reason;
    // On failure the output has no expected value, so only the result is compared.
    if (r.ok) {
      EXPECT_EQ(out, r.native);
    }
  }
  std::string out, reason;
  EXPECT_FALSE(upath("Q:\\x").native(out, &reason));
  EXPECT_NE(reason.find("drive \"Q:\""), std::string::npos) << reason;
  EXPECT_FALSE(upath("\\\\?\\Volume{1}\\a").native(out, &reason));
  EXPECT_NE(reason.find("Volume{1}"), std::string::npos) << reason;
}

// The limits are counted in elements, with "?" as one of them: the GLOBALROOT device path has 4
// and fails both checks, and with "\x" it has 5 and passes both. "\\?\Volume{1}" has 2, enough to
// resolve but not to create.
TEST(upath_shape, creatable_and_resolvable) {
  struct row {
    const char* text;
    bool creatable;
    bool resolvable;
  } rows[] = {
      {"C:", false, true},
      {"C:\\x", true, true},
      {"\\\\server\\share", false, true},
      {"\\\\server\\share\\x", true, true},
      {"\\\\server", false, false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", false, false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", true, true},
      {"\\\\?\\Volume{1}", false, true},
      {"\\\\?\\Volume{1}\\x", true, true},
      {"?", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(upath(r.text).isCreatableForRestore(), r.creatable);
    EXPECT_EQ(upath(r.text).isResolvablePath(), r.resolvable);
  }
}

// The cache: its own drive letter, so no other test's answers are in it under the same names.
class reparse_cache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before children, as mkdir makes one level at a time. a/link is a real folder;
    // the link is x inside it, which puts the link at index 3 of a 4-element path.
    for (const char* folder : {"a", "a/b", "a/b/c", "a/b/c/d", "a/link"}) mkdir((drive / folder).c_str(), 0700);
    std::ofstream(drive / "a/b/file") << "x";
    symlink((drive / "a/b").c_str(), (drive / "a/link/x").c_str());
    // The cache is shared by the whole process, so entries from elsewhere would upset the counts.
    upath::clear_reparse_cache();
    upath::setReparseCacheEnabled(true);
  }
  // Switching off comes with clearing, so later tests neither read nor add answers.
  void TearDown() override {
    upath::setReparseCacheEnabled(false);
    upath::clear_reparse_cache();
  }

  static int32_t cache_size() {
    line_capture lines;
    upath::dump_reparse_cache("cache");
    const std::string head = lines.lines().front();
    // The first captured line reads "cache, size=N". Adding 5 skips "size=", and stoi reads the
    // digits after it.
    return std::stoi(head.substr(head.find("size=") + 5));
  }
  // Whether the dump has an entry line beginning with the text.
  static bool cached(const std::string& key) {
    line_capture lines;
    upath::dump_reparse_cache("cache");
    // Entries are printed after two spaces. Callers end the key with " ->" where a longer path
    // could match too: "K:\a\b ->" does not fit the line of "K:\a\b\c".
    return lines.contains("  " + key);
  }

  scratch_drive drive{"K:"};
};

// Shows both conditions for a store: an element count divisible by 4, and a folder as the deepest
// name that exists. The file fails the second and "K:\a\b" the first.
TEST_F(reparse_cache, stores_folders_of_four_elements_only) {
  int32_t rp = 0;
  EXPECT_FALSE(upath("K:\\a\\b\\c").hasReparsePoint(rp));  // 4 elements, a folder
  EXPECT_TRUE(cached("K:\\a\\b\\c -> -1"));
  EXPECT_FALSE(upath("K:\\a\\b\\file").hasReparsePoint(rp));  // 4 elements, a file
  EXPECT_FALSE(cached("K:\\a\\b\\file ->"));
  EXPECT_FALSE(upath("K:\\a\\b").hasReparsePoint(rp));  // 3 elements
  EXPECT_FALSE(cached("K:\\a\\b ->"));
  EXPECT_TRUE(upath("K:\\a\\link\\x").hasReparsePoint(rp));
  // Index 3 is the last element itself, and the link's target is a folder, so the answer is
  // stored.
  EXPECT_EQ(rp, 3);
  EXPECT_TRUE(cached("K:\\a\\link\\x -> 3"));
  // A longer path is answered from the entry of its 4-element prefix.
  EXPECT_FALSE(upath("K:\\a\\b\\c\\d\\e\\f\\g").hasReparsePoint(rp));
  // 8 elements, so it is stored as well. e, f and g do not exist, d answers as a folder, and the
  // prefix "K:\a\b\c" then supplies -1 from the cache.
  EXPECT_TRUE(cached("K:\\a\\b\\c\\d\\e\\f\\g -> -1"));
}

TEST_F(reparse_cache, holds_at_most_101_entries) {
  int32_t rp = 0;
  int32_t made = 0;
  // Every new folder K:\a\b\nI has 4 elements and adds one entry, so 101 rounds fill the cache.
  for (int32_t i = 0; cache_size() < 101; ++i, ++made) {
    const std::string name = "a/b/n" + std::to_string(i);
    ASSERT_EQ(mkdir((drive / name).c_str(), 0700), 0);
    upath(ustring("K:\\a\\b\\n" + std::to_string(i))).hasReparsePoint(rp);
    // Ends the test if the cache stops growing before 101, where the loop would otherwise go on
    // making folders.
    ASSERT_LT(made, 200);
  }
  ASSERT_EQ(mkdir((drive / "a/b/last").c_str(), 0700), 0);
  // This path meets both conditions for a store, so only the limit can keep it out.
  upath("K:\\a\\b\\last").hasReparsePoint(rp);
  EXPECT_EQ(cache_size(), 101);
  EXPECT_FALSE(cached("K:\\a\\b\\last ->"));
}

TEST_F(reparse_cache, concurrent_lookups_and_stores) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        int32_t rp = 0;
        // Both paths have 5 elements, so they are not stored themselves, but their 4-element
        // prefixes are looked up on each pass.
        upath(i % 2 ? "K:\\a\\b\\c\\d" : "K:\\a\\link\\x\\c").hasReparsePoint(rp);
        // This folder does not exist, yet its parent does, so the first pass of each thread stores
        // -1 under its own key and later passes read it back.
        upath(ustring("K:\\a\\b\\t" + std::to_string(t))).hasReparsePoint(rp);
      }
    });
  }
  // The threads must end before the last check, which shows that the link's index is still right
  // after the concurrent use.
  for (std::thread& th : threads) th.join();
  int32_t rp = 0;
  EXPECT_TRUE(upath("K:\\a\\link\\x\\c").hasReparsePoint(rp));
  EXPECT_EQ(rp, 3);
}

}  // namespace
