#include "winfs/mount_point_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace mount_point_tables_tests {

TEST(mount_point_tables, keys_are_lower_cased_and_look_ups_ignore_case_and_trailing_backslashes) {
  mount_point_table table("test_table");
  table.store("C:\\Mnt\\D", "\\\\?\\Volume{1}");
  table.store("c:\\mnt\\d", "\\\\?\\Volume{2}");  // the same key: replaces
  table.store("d:", "\\\\?\\Volume{2}");
  const struct {
    const char* text;
    const char* value;
  } rows[] = {
      {"c:\\mnt\\d", "\\\\?\\Volume{2}"},
      {"C:\\MNT\\D\\", "\\\\?\\Volume{2}"},
      {"C:\\MNT\\D\\\\\\", "\\\\?\\Volume{2}"},
      {"D:\\", "\\\\?\\Volume{2}"},
      {"c:\\mnt", ""},
      {"c:\\mnt\\d\\e", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(table.lookup(r.text).to_std(), r.value) << r.text;

  std::vector<std::string> keys;
  for (const ustring& k : table.keys()) keys.push_back(k.to_std());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"c:\\mnt\\d", "d:"}));  // stored lower-cased
}

TEST(mount_point_tables, the_process_tables_keep_apart_and_dump_under_their_names) {
  // A volume mounted as E:\ and as C:\mount\e\: its mount folder in both tables, its drive only in
  // the map of every path name.
  win_fs_path_map().store("e:", "\\\\?\\Volume{e}");
  win_fs_path_map().store("c:\\mount\\e", "\\\\?\\Volume{e}");
  win_mount_points_mapping().store("C:\\Mount\\E", "\\\\?\\Volume{e}");
  EXPECT_EQ(win_mount_points_mapping().lookup("c:\\mount\\e\\").to_std(), "\\\\?\\Volume{e}");
  EXPECT_TRUE(win_mount_points_mapping().lookup("E:").isempty());
  EXPECT_EQ(win_fs_path_map().lookup("E:\\").to_std(), "\\\\?\\Volume{e}");
  EXPECT_TRUE(volume_path_table_keys().contains("c:\\mount\\e"));
  EXPECT_FALSE(volume_path_table_keys().contains("e:"));

  line_capture lines;
  dump_win_mount_points_mapping();
  dump_win_fs_path_map();
  EXPECT_TRUE(lines.contains("-- dumping win_mount_points_mapping --"));
  EXPECT_TRUE(lines.contains("-- dumping win_fs_path_map --"));
  EXPECT_TRUE(lines.contains("   c:\\mount\\e => \\\\?\\Volume{e}\n"));
  EXPECT_TRUE(lines.contains("   e: => \\\\?\\Volume{e}\n"));
}

}  // namespace mount_point_tables_tests
