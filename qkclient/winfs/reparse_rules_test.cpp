// The traversal and restore-content rules and the volume comparisons, against the fake providers:
// C: with a second volume D: that is also mounted at C:\mnt\d.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "winfs/reparse_points.h"
#include "winfs/winfs_test_support.h"

namespace reparse_rules_tests {

// Each test gets fresh fakes and a fresh line capture, but the options of ReparsePoints are static
// and outlive the fixture, which is why TearDown has to put them back.
class reparse_rules : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_volume_provider::volume c, d;
    c.guid = "\\\\?\\Volume{c}\\";
    c.mount_paths.push_back("C:\\");
    d.guid = "\\\\?\\Volume{d}\\";
    d.mount_paths.push_back("D:\\");
    // The second mount path gives D: two spellings, so D:\a and C:\mnt\d\y must turn out to be on
    // one volume.
    d.mount_paths.push_back("C:\\mnt\\d\\");
    fakes.volumes.add_volume(c);
    fakes.volumes.add_volume(d);
    fakes.reparse.add_dir("C:\\mnt");
    fakes.reparse.add_junction("C:\\mnt\\d", "\\??\\Volume{d}\\");
  }
  // Mode 0, limit 1 and all flags off is the state left for whichever test runs next.
  void TearDown() override { ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false); }
  winfs_fakes fakes;
  line_capture lines;
};

// One table covers each exit of the function. A row sets the options, the type, the target and the
// depth, then names the verdict and the message the user should see.
TEST_F(reparse_rules, which_reparse_points_a_backup_walks_into) {
  // A named local, so it stays in force until the test ends; the last check looks for trace text,
  // not for a user message.
  xflag_guard trace(30, 0x8);
  const upath same("C:\\data"), other("D:\\data"), relative("..\\data");
  const struct {
    const char* name;
    uint32_t limit;
    bool dereference, one_file_system;
    int32_t type;
    // A reference, so the paths declared above must outlive the table.
    const upath& target;
    int32_t depth;
    bool traverse;
    // May be just a part of the line, as in the DFS row, because it is looked for as a substring.
    const char* info;  // the user's Info line, "" when none
  } rows[] = {
      {"symlink dir, no dereference", 1, false, false, REPARSE_USER_SYMLINK_DIR, same, 0, false,
       "Info: Not traversing 'C:\\link' since it's a 'REPARSE_USER_SYMLINK_DIR' and 'dereference' flag not specified"},
      {"symlink file, no dereference", 1, false, false, REPARSE_USER_SYMLINK_FILE, same, 0, false,
       "Info: Not traversing 'C:\\link' since it's a 'REPARSE_USER_SYMLINK_FILE' and 'dereference' flag not specified"},
      {"symlink with dereference", 1, true, false, REPARSE_USER_SYMLINK_DIR, other, 0, true, ""},
      {"junction at depth 0", 1, false, false, REPARSE_USER_DIR_JUNCTION, other, 0, true, ""},
      {"junction at depth 1", 1, false, false, REPARSE_USER_DIR_JUNCTION, same, 1, false,
       "Info: Reparse Point Traversal limit reached -- not traversing 'C:\\link'"},
      {"junction under a higher limit", 3, false, false, REPARSE_USER_DIR_JUNCTION, same, 2, true, ""},
      {"mount point", 1, false, false, REPARSE_USER_MOUNT_POINT, other, 0, true, ""},
      {"system junction", 5, true, false, REPARSE_SYSTEM_DIR_JUNCTION, same, 0, false,
       "Info: Not traversing 'C:\\link' since it's of type 'REPARSE_SYSTEM_DIR_JUNCTION'"},
      {"system directory link", 5, true, false, REPARSE_SYSTEM_SYMLINK_DIR, same, 0, false,
       "since it's of type 'REPARSE_SYSTEM_SYMLINK_DIR'"},
      {"dfs", 5, true, false, REPARSE_DFS, same, 0, false, "since it's of type 'REPARSE_DFS'"},
      {"unknown", 5, true, false, REPARSE_UNKNOWN, same, 0, false, "since it's of type 'REPARSE_UNKNOWN'"},
      {"dedup beyond the limit", 1, false, true, REPARSE_DEDUP, other, 9, true, ""},
      {"sis beyond the limit", 1, false, true, REPARSE_SIS, other, 9, true, ""},
      {"one file system, other volume", 1, false, true, REPARSE_USER_DIR_JUNCTION, other, 0, false,
       "Info: Not traversing 'C:\\link' due to 'one-file-system' flag"},
      {"one file system, same volume", 1, false, true, REPARSE_USER_DIR_JUNCTION, same, 0, true, ""},
      {"one file system, relative target", 1, false, true, REPARSE_USER_DIR_JUNCTION, relative, 0, true, ""},
      {"one file system, link to another volume", 1, true, true, REPARSE_USER_SYMLINK_FILE, other, 0, false,
       "due to 'one-file-system' flag"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The options are set anew for each row, so no row depends on the one before it.
    ReparsePoints::SetRestoreOptions(0, r.limit, r.dereference, r.one_file_system, false, false);
    // Cleared before the call, or a message from an earlier row could satisfy this one.
    lines.clear();
    EXPECT_EQ(ShouldTraverseReparsePoint(upath("C:\\link"), r.type, r.target, r.depth), r.traverse);
    if (*r.info) {
      EXPECT_TRUE(lines.contains(r.info));
    } else {
      // With no text expected, any user message at all is a failure, which shows that traversal is
      // silent towards the user.
      EXPECT_FALSE(lines.contains("Info: "));
    }
  }
  // Traversing a junction tells the user nothing, so only the trace shows which rule let it
  // through. Here one-file-system is off, and the volumes are never compared.
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
  lines.clear();
  ShouldTraverseReparsePoint(upath("C:\\link"), REPARSE_USER_DIR_JUNCTION, same, 0);
  EXPECT_TRUE(lines.contains("ShouldTraverseReparsePoint(C:\\link): Traversing ('--one-file-system' not specified)"));
}

TEST_F(reparse_rules, the_contents_behind_a_link_are_restored_unless_only_links_are) {
  xflag_guard trace(30, 0x8);
  // Mode 1 is the links-only one; 0 and 2 both restore contents.
  for (uint32_t mode : {0u, 1u, 2u}) {
    ReparsePoints::SetRestoreOptions(mode, 1, false, false, false, false);
    lines.clear();
    EXPECT_EQ(ShouldRestoreContentsOfReparsePoint(upath("C:\\link")), mode != 1) << mode;
    EXPECT_TRUE(lines.contains(std::string("ShouldRestoreContentsOfReparsePoint(C:\\link): Returning '") +
                               (mode == 1 ? "F'" : "T'")));
  }
}

// Covers both spellings of the second volume, drives the fakes do not know, and a relative second
// path.
TEST_F(reparse_rules, volumes_compare_by_name_and_unknown_ones_count_as_the_same) {
  EXPECT_TRUE(PathsOnSameVolume(upath("C:\\a"), upath("C:\\b\\c")));
  // Both paths begin with C:, yet the second lies below the folder where D: is mounted, so a
  // comparison of drive letters would get this wrong.
  EXPECT_FALSE(PathsOnSameVolume(upath("C:\\a"), upath("C:\\mnt\\d\\x")));
  EXPECT_FALSE(PathsOnSameVolume(upath("D:\\a"), upath("C:\\x")));
  // The lower-case drive and upper-case folder also require mount paths to be matched without
  // regard to case.
  EXPECT_TRUE(PathsOnSameVolume(upath("D:\\a"), upath("c:\\MNT\\d\\y")));
  // No fake volume has Q:, so its look-up fails and the answer falls back to the same volume, in
  // either argument position.
  EXPECT_TRUE(PathsOnSameVolume(upath("Q:\\unknown"), upath("C:\\x")));
  EXPECT_TRUE(PathsOnSameVolume(upath("C:\\x"), upath("Q:\\unknown")));
  // The count is taken before the call and compared after it, which proves that a relative path
  // returns before the provider is reached.
  const int asked = fakes.volumes.calls("GetVolumePathName");
  EXPECT_TRUE(PathsOnSameVolume(upath("D:\\a"), upath("relative\\b")));  // nothing asked
  EXPECT_EQ(fakes.volumes.calls("GetVolumePathName"), asked);

  // The mounted-volume test takes the volume of the first path's parent folder.
  EXPECT_TRUE(ReparsePoints::PathsOnSameMountedVolume(upath("C:\\mnt\\d"), upath("C:\\x")));
  // The parent of C:\mnt\d\sub is C:\mnt\d, which is on D:, whereas the parent of C:\mnt\d is
  // C:\mnt, still on C:.
  EXPECT_FALSE(ReparsePoints::PathsOnSameMountedVolume(upath("C:\\mnt\\d\\sub"), upath("C:\\x")));
  EXPECT_TRUE(ReparsePoints::PathsOnSameMountedVolume(upath("C:\\mnt\\d\\sub"), upath("D:\\y")));
}

}  // namespace reparse_rules_tests
