// Reading and classifying reparse points against the fake providers: every tag, the names of
// junctions and links, the failures of each call, the cache and the size at the end of a chain.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_points.h"
#include "winfs/winfs_test_support.h"

namespace reparse_read_tests {

class reparse_read : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.reparse.add_dir("C:\\data");
    fakes.reparse.add_dir("C:\\a");
    fakes.reparse.add_dir("C:\\a\\x");
    fakes.reparse.add_dir("C:\\t");
    fakes.reparse.add_dir("\\\\?\\Volume{g}");
  }
  void TearDown() override {
    ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
    EXPECT_EQ(fakes.reparse.open_handles(), 0);
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(reparse_read, every_kind_of_reparse_point_is_classified) {
  xflag_guard trace(30, 0x8);
  fakes.reparse.add_junction("C:\\j_volume", "\\??\\Volume{g}\\");
  fakes.reparse.add_junction("C:\\j_data", "\\??\\C:\\data");
  fakes.reparse.add_junction("C:\\j_system", "\\??\\C:\\data", true);
  fakes.reparse.add_symlink("C:\\a\\b\\link", "..\\x", true, true);
  fakes.reparse.add_symlink("C:\\s_long", "\\\\?\\C:\\t", false, true);
  fakes.reparse.add_symlink("C:\\s_file", "C:\\t\\f.txt", false, false);
  fakes.reparse.add_symlink("C:\\s_system", "C:\\t", false, true, true);
  fakes.reparse.add_tagged("C:\\dedup", 0x80000013, false);
  fakes.reparse.add_tagged("C:\\sis", 0x80000007, false);
  fakes.reparse.add_tagged("C:\\csv", 0x80000009);
  fakes.reparse.add_tagged("C:\\dfs", 0x8000000A);
  fakes.reparse.add_tagged("C:\\dfsr", 0x80000012);
  fakes.reparse.add_tagged("C:\\vendor", 0x00012345);
  fakes.reparse.add_tagged("C:\\archive", 0x00000010);
  const struct {
    const char* path;
    int32_t type;
    const char* target;
    const char* absolute;  // the absolute-target output
    uint32_t attributes;
    const char* line;
  } rows[] = {
      {"C:\\data", REPARSE_NONE, "X:\\kept", "", 0, "GetReparsePointInfo() called on a non-reparse-point C:\\data"},
      {"C:\\missing", REPARSE_NONE, "X:\\kept", "", 0, ""},
      {"C:\\j_volume", REPARSE_USER_DIR_JUNCTION, "\\\\?\\Volume{g}", "", 0x10,
       "GetReparsePointInfo(): 'C:\\j_volume' is a UsrDirJunct to '\\\\?\\Volume{g}'"},
      {"C:\\j_data", REPARSE_USER_DIR_JUNCTION, "C:\\data", "", 0x10, ""},
      {"C:\\j_system", REPARSE_SYSTEM_DIR_JUNCTION, "C:\\data", "", 0x10,
       "GetReparsePointInfo(): 'C:\\j_system' is a SysDirJunct to 'C:\\data'"},
      {"C:\\a\\b\\link", REPARSE_USER_SYMLINK_DIR, "..\\x", "C:\\a\\x", 0x10,
       "GetReparsePointInfo(): Relative SymLink at 'C:\\a\\b\\link' has relative form '..\\x' and absolute form "
       "'C:\\a\\x'"},
      {"C:\\s_long", REPARSE_USER_SYMLINK_DIR, "C:\\t", "", 0x10, "'C:\\s_long' is a UsrSymLinkDir to 'C:\\t'"},
      {"C:\\s_file", REPARSE_USER_SYMLINK_FILE, "C:\\t\\f.txt", "", 0,
       "GetReparsePointInfo() 'C:\\t\\f.txt' does not have a resolveable target"},
      {"C:\\s_system", REPARSE_SYSTEM_SYMLINK_DIR, "C:\\t", "", 0x10, "is a SysSymLinkDir to 'C:\\t'"},
      {"C:\\dedup", REPARSE_DEDUP, "C:\\dedup", "", 0x400,
       "GetReparsePointInfo(): 'C:\\dedup' is a DEDUP Reparse Point"},
      {"C:\\sis", REPARSE_SIS, "X:\\kept", "", 0, "'C:\\sis' is a SIS Reparse Point"},
      {"C:\\csv", REPARSE_CLUSTERSHAREDVOL, "X:\\kept", "", 0, "is a Cluster Storage Reparse Point"},
      {"C:\\dfs", REPARSE_DFS, "X:\\kept", "", 0, "'C:\\dfs' is a DFS Reparse Point"},
      {"C:\\dfsr", REPARSE_UNKNOWN_MSFT, "X:\\kept", "", 0,
       "GetReparsePointInfo(): Unknown IO_REPARSE_ type=IO_REPARSE_TAG_DFSR (0X80000012) found for reparse point "
       "'C:\\dfsr'"},
      {"C:\\vendor", REPARSE_NON_MSFT, "X:\\kept", "", 0,
       "GetReparsePointInfo(): NON Microsoft Reparse Point (IO_REPARSE_TAG_ILLEGAL) (0X12345) found for reparse "
       "point 'C:\\vendor'"},
      {"C:\\archive", REPARSE_NON_MSFT, "X:\\kept", "", 0, "NON Microsoft Reparse Point (EnterpriseArchive ?) (0X10)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    lines.clear();
    upath target("X:\\kept"), absolute("Y:\\emptied");
    uint32_t attributes = 99;
    EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath(r.path), target, &attributes, &absolute), r.type);
    EXPECT_EQ(target.image("\\").to_std(), r.target);
    EXPECT_EQ(absolute.image("\\").to_std(), r.absolute);
    EXPECT_EQ(attributes & 0x410, r.attributes);
    if (*r.line) EXPECT_TRUE(lines.contains(r.line));
  }
  // A volume GUID target carries no trailing separator.
  upath target;
  ReparsePoints::GetReparsePointInfo(upath("C:\\j_volume"), target);
  EXPECT_FALSE(target.ends_with_separator());
}

TEST_F(reparse_read, a_listed_mount_folder_is_a_mount_point) {
  win_mount_points_mapping().store("c:\\mnt\\vol", "\\\\?\\Volume{g}");
  fakes.reparse.add_junction("C:\\MNT\\Vol", "\\??\\Volume{g}\\");
  upath target;
  uint32_t attributes = 5;
  EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath("C:\\MNT\\Vol"), target, &attributes), REPARSE_USER_MOUNT_POINT);
  EXPECT_EQ(target.image("\\").to_std(), "\\\\?\\Volume{g}");
  EXPECT_EQ(attributes, 0u);  // a mount point's target is not read
  EXPECT_EQ(fakes.reparse.calls("GetFileAttributes"), 1);
}

TEST_F(reparse_read, failures_are_reported_and_classified_as_unreadable) {
  fakes.reparse.add_junction("C:\\locked", "\\??\\C:\\data");
  fakes.reparse.at("C:\\locked").open_error = 5;
  fakes.reparse.add_junction("C:\\broken", "\\??\\C:\\data");
  fakes.reparse.at("C:\\broken").get_error = 1;
  fakes.reparse.add_junction("C:\\short", "\\??\\C:\\data");
  fakes.reparse.at("C:\\short").returned = 20;  // the names lie past the bytes returned
  fakes.reparse.add_junction("C:\\csvroot", "\\??\\Volume{g}\\");
  fakes.reparse.at("C:\\csvroot").get_error = 4390;
  fakes.reparse.at("C:\\csvroot").find_tag = 0x80000009;
  const struct {
    const char* path;
    int32_t type;
    const char* user_line;
    const char* debug_line;
  } rows[] = {
      {"C:\\locked", REPARSE_NON_MSFT, "Warning: Couldn't open 'C:\\locked' - Skipping",
       "GetReparsePointInfo(): CreateFile couldn't open 'C:\\locked' - Skipping. Error = code 5: "},
      {"C:\\broken", REPARSE_NON_MSFT, "Warning: Failed to get info for reparse point 'C:\\broken'",
       "GetReparsePointInfo(): DeviceIOControl() Failed to get info for reparse point 'C:\\broken', err = code 1"},
      {"C:\\short", REPARSE_NON_MSFT, "Warning: Failed to get info for reparse point 'C:\\short'",
       "GetReparsePointInfo(): reparse data of 'C:\\short' refused: the substitute name lies outside the data"},
      {"C:\\csvroot", REPARSE_CLUSTERSHAREDVOL, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    lines.clear();
    upath target;
    EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath(r.path), target), r.type);
    if (*r.user_line) EXPECT_TRUE(lines.contains(r.user_line));
    if (*r.debug_line) EXPECT_TRUE(lines.contains(r.debug_line));
  }
}

TEST_F(reparse_read, a_cluster_shared_volume_that_cannot_be_opened_answers_from_the_map) {
  fakes.services.add_service({.name = "ClusSvc"});
  fakes.volumes.cluster_load_error = 0;
  fakes.reparse.add_dir("C:\\ClusterStorage");
  fakes.reparse.add_junction("C:\\ClusterStorage\\Volume1", "\\??\\Volume{v1}\\");
  fakes.reparse.at("C:\\ClusterStorage\\Volume1").open_error = 5;
  fakes.volumes.add_csv_folder("C:\\ClusterStorage\\Volume1", "\\\\?\\Volume{v1}\\");
  ReparsePoints::build_win_reparse_point_maps();
  EXPECT_TRUE(lines.contains("   'C:\\ClusterStorage\\Volume1\\' -> '\\\\?\\Volume{v1}\\'"));
  upath target;
  uint32_t attributes = 5;
  EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath("C:\\ClusterStorage\\Volume1"), target, &attributes),
            REPARSE_CLUSTERSHAREDVOL);
  EXPECT_EQ(target.image("\\").to_std(), "\\\\?\\Volume{v1}\\");
  EXPECT_EQ(attributes, 0u);
  EXPECT_FALSE(lines.contains("Couldn't open"));
}

TEST_F(reparse_read, a_handle_given_is_read_and_left_open) {
  fakes.reparse.add_junction("C:\\j", "\\??\\C:\\data");
  reparse_handle handle = kNoHandle;
  ASSERT_EQ(fakes.reparse.OpenReparsePoint(upath("C:\\j"), true, handle), 0u);
  upath target;
  EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath("C:\\j"), target, nullptr, nullptr, handle),
            REPARSE_USER_DIR_JUNCTION);
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 1);
  EXPECT_EQ(fakes.reparse.open_handles(), 1);
  fakes.reparse.CloseHandle(handle);
}

TEST_F(reparse_read, the_cache_keeps_100_directory_links_while_it_is_on) {
  for (int i = 0; i < 101; ++i) fakes.reparse.add_junction(ustring("C:\\j" + std::to_string(i)), "\\??\\C:\\data");
  fakes.reparse.add_symlink("C:\\file_link", "C:\\t\\f", false, false);
  auto read = [&](const char* path) {
    upath target;
    return ReparsePoints::GetReparsePointInfo(upath(path), target);
  };
  // Off by default: every read asks.
  read("C:\\j0");
  read("C:\\j0");
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 2);

  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, true);
  xflag_guard trace(30, 0x8);
  fakes.reparse.reset_calls();
  for (int i = 0; i < 100; ++i) read(("C:\\j" + std::to_string(i)).c_str());
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 100);
  // A hit asks nothing and always fills the absolute target.
  upath target, absolute;
  EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath("c:\\J7"), target, nullptr, &absolute), REPARSE_USER_DIR_JUNCTION);
  EXPECT_EQ(absolute.image("\\").to_std(), "C:\\data");
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 100);
  // The 101st is answered, not stored, and the warning is written once.
  lines.clear();
  read("C:\\j100");
  read("C:\\j100");
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 102);
  int warnings = 0;
  for (const std::string& l : lines.lines())
    warnings += l.find("GetReparsePointInfo() WARN cache size exceeded") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  // File links are never cached; the debug word turns the cache off.
  read("C:\\file_link");
  read("C:\\file_link");
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 104);
  xflag_guard off(31, 0x200);
  read("C:\\j3");
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 105);
}

TEST_F(reparse_read, a_junction_whose_target_cannot_be_read_is_not_cached) {
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, true);
  fakes.reparse.add_junction("C:\\dangling", "\\??\\C:\\nowhere");
  upath target;
  uint32_t attributes = 5;
  ReparsePoints::GetReparsePointInfo(upath("C:\\dangling"), target, &attributes);
  ReparsePoints::GetReparsePointInfo(upath("C:\\dangling"), target, &attributes);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 2);
}

TEST_F(reparse_read, the_size_at_the_end_of_a_chain_of_links) {
  fakes.reparse.add_file("C:\\t\\big.bin", 5000000000ULL);
  fakes.reparse.add_symlink("C:\\l1", "C:\\l2", false, false);
  fakes.reparse.add_symlink("C:\\l2", "t\\big.bin", true, false);
  EXPECT_EQ(ReparsePoints::GetReparseTargetFileSize(upath("C:\\l1")), 5000000000ULL);
  EXPECT_EQ(ReparsePoints::GetReparseTargetFileSize(upath("C:\\missing")), 0u);
  // Links that lead back to themselves end after 40 of them, with a warning.
  fakes.reparse.add_symlink("C:\\loop_a", "C:\\loop_b", false, false);
  fakes.reparse.add_symlink("C:\\loop_b", "C:\\loop_a", false, false);
  EXPECT_EQ(ReparsePoints::GetReparseTargetFileSize(upath("C:\\loop_a")), 0u);
  EXPECT_TRUE(lines.contains("ReparsePoints::GetReparseTargetFileSize(C:\\loop_a) stops after following 40 links"));
  EXPECT_EQ(fakes.reparse.calls("OpenReparsePoint"), 2 + 40);
}

TEST_F(reparse_read, system_folders_records_and_the_dump) {
  fakes.reparse.add_dir("C:\\sysjunction", 0x404);
  EXPECT_TRUE(ReparsePoints::IsSystemDirectoryReparsePoint(upath("C:\\sysjunction")));
  EXPECT_FALSE(ReparsePoints::IsSystemDirectoryReparsePoint(upath("C:\\data")));
  EXPECT_TRUE(ReparsePoints::IsSystemDirectoryReparsePoint(upath("C:\\unreadable")));  // all bits of 0xFFFFFFFF

  const ReparseInfo relative(REPARSE_USER_SYMLINK_DIR, upath("C:\\a\\x"), upath("..\\x"), 0x10);
  upath specified, absolute;
  uint32_t attributes = 0;
  EXPECT_EQ(relative.get(specified, attributes, absolute), REPARSE_USER_SYMLINK_DIR);
  EXPECT_EQ(specified.image("\\").to_std(), "..\\x");
  EXPECT_EQ(absolute.image("\\").to_std(), "C:\\a\\x");
  const ReparseInfo junction(REPARSE_USER_DIR_JUNCTION, upath(), upath("C:\\data"), 0x10);
  EXPECT_EQ(junction.absolute_target().image("\\").to_std(), "C:\\data");

  reparse_info_map map;
  map[upath("C:\\a\\b\\link")] = relative;
  map[upath("C:\\j")] = junction;
  lines.clear();
  ReparsePoints::DumpReparseInfoCache(map, 1);
  EXPECT_TRUE(lines.contains("  C:\\j [REPARSE_USER_DIR_JUNCTION] targ='C:\\data', targAttrs='(    D   )"));
  EXPECT_TRUE(lines.contains("  ...more..."));
  EXPECT_FALSE(lines.contains("C:\\a\\b\\link"));
}

TEST_F(reparse_read, local_fixed_volumes_have_one_name_each) {
  auto volume = [](const char* guid, std::initializer_list<const char*> mounts, int32_t type) {
    fake_volume_provider::volume v;
    v.guid = guid;
    for (const char* m : mounts) v.mount_paths.push_back(m);
    v.drive_type = type;
    return v;
  };
  fakes.volumes.add_volume(volume("\\\\?\\Volume{c}\\", {"C:\\"}, 3));
  fakes.volumes.add_volume(volume("\\\\?\\Volume{d}\\", {"D:\\", "C:\\mnt\\d\\"}, 3));
  fakes.volumes.add_volume(volume("\\\\?\\Volume{e}\\", {"E:\\"}, 2));
  fakes.volumes.add_volume(volume("\\\\?\\Volume{n}\\", {}, 3));
  EXPECT_EQ(ReparsePoints::GetLocalFixedVolumes().join('|').to_std(), "C:\\|D:\\");
  EXPECT_TRUE(lines.contains("Info: Volume \"\\\\?\\Volume{n}\\\" is not acessible via a path name."));
}

}  // namespace reparse_read_tests
