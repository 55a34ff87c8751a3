#include "winfs/mount_point_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "winfs/winfs_test_support.h"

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
  mount_tables_scope tables;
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

// A table's entries as texts, in key order (the table keeps no order).
std::vector<std::pair<std::string, std::string>> entries_of(const mount_point_table& table) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : table.snapshot()) out.emplace_back(key.to_std(), value.to_std());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(mount_point_tables, a_scope_puts_the_process_tables_back_as_it_found_them) {
  mount_tables_scope outer;
  // Keys as the builders store them, one with the trailing backslash a look-up strips.
  win_mount_points_mapping().store("c:\\kept", "\\\\?\\Volume{k}");
  win_fs_path_map().store("c:\\kept\\", "\\\\?\\Volume{k}");
  const auto mount_points = entries_of(win_mount_points_mapping());
  const auto path_map = entries_of(win_fs_path_map());
  const std::pair<std::string, std::string> trailing("c:\\kept\\", "\\\\?\\Volume{k}");
  ASSERT_EQ(std::count(path_map.begin(), path_map.end(), trailing), 1);
  {
    mount_tables_scope inner;
    win_mount_points_mapping().store("c:\\kept", "\\\\?\\Volume{changed}");
    win_mount_points_mapping().store("c:\\added", "\\\\?\\Volume{a}");
    win_fs_path_map().restore({});
  }
  EXPECT_EQ(entries_of(win_mount_points_mapping()), mount_points);
  EXPECT_EQ(entries_of(win_fs_path_map()), path_map);
  EXPECT_EQ(win_mount_points_mapping().lookup("c:\\kept").to_std(), "\\\\?\\Volume{k}");
  EXPECT_TRUE(win_mount_points_mapping().lookup("c:\\added").isempty());
}

}  // namespace mount_point_tables_tests
