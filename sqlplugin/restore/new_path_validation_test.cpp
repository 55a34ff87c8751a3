// New path validation: folders made from the top down under a scratch drive, the rules for
// destination files that exist already, and whole restores over a simulated server's databases.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "path/path_services.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "sim/catalog.h"
#include "sqlplugin/restore/restore_checks_test_support.h"

namespace checks_test {

namespace fs = std::filesystem;

class new_paths : public restore_checks_test {
 protected:
  scratch_drive drive{"T:"};
};

TEST_F(new_paths, missing_folders_are_made_from_the_top_down) {
  fs::create_directories(drive / "data");
  std::ofstream(drive / "blocked") << "x";
  struct row {
    const char* folder;
    bool ok;
    std::vector<std::string> lines;
  } rows[] = {
      {"T:\\data", true, {"<40396>The folder: 'T:\\data' exists."}},
      {"T:\\data\\new\\sub",
       true,
       {"<40395>Target directory 'T:\\data\\new\\' created.",
        "<40395>Target directory 'T:\\data\\new\\sub\\' created."}},
      {"T:\\blocked\\below", false, {"<40394>Target directory 'T:\\blocked\\' not created."}},
      {"Q:\\nowhere", false, {"<40394>Target directory 'Q:\\' not created."}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.folder);
    line_capture lines;
    EXPECT_EQ(d().create_folder_structure_if_not_exist(upath(r.folder)), r.ok);
    for (const std::string& line : r.lines)
      EXPECT_TRUE(lines.contains(line)) << ::testing::PrintToString(lines.lines());
  }
  EXPECT_TRUE(fs::is_directory(drive / "data/new/sub"));
  EXPECT_FALSE(fs::exists(drive / "blocked/below"));
  EXPECT_EQ(read_test_file(drive / "blocked"), "x");
}

// The attribute query of this machine, through which another task makes the folder the walk is
// about to make, once, at the walk's first look at the drive's root.
std::string g_made_meanwhile;
uint32_t attributes_while_another_task_makes(const upath& path) {
  const uint32_t attributes = path_services::posix_table.GetFileAttributes(path);
  if (!g_made_meanwhile.empty() && path.image("\\") == ustring("T:\\")) {
    fs::create_directories(g_made_meanwhile);
    g_made_meanwhile.clear();
  }
  return attributes;
}

TEST_F(new_paths, a_folder_another_task_made_meanwhile_is_ready) {
  path_services::table racing = path_services::posix_table;
  racing.GetFileAttributes = attributes_while_another_task_makes;
  g_made_meanwhile = drive / "data/made/sub";
  path_services::install(&racing);
  line_capture lines;
  const bool ready = d().create_folder_structure_if_not_exist(upath("T:\\data\\made\\sub"));
  path_services::install(nullptr);
  EXPECT_TRUE(g_made_meanwhile.empty());  // the other task ran
  EXPECT_TRUE(ready);
  EXPECT_TRUE(fs::is_directory(drive / "data/made/sub"));
  EXPECT_FALSE(lines.contains("<40394>")) << ::testing::PrintToString(lines.lines());
}

TEST_F(new_paths, an_existing_destination_file_is_taken_only_from_the_database_replaced) {
  fs::create_directories(drive / "data");
  std::ofstream(drive / "data/owned.mdf") << "x";
  std::ofstream(drive / "data/other.mdf") << "x";
  const stringlist owned = [] {
    stringlist l;
    l.push_back(ustring("t:\\DATA\\Owned.mdf"));
    return l;
  }();
  struct row {
    const char* name;
    const char* path;
    bool replace;
    bool ok;
    std::vector<int> warnings;
  } rows[] = {
      {"no destination", "", false, true, {}},
      {"a new file in a new folder", "T:\\fresh\\a.mdf", false, true, {}},
      {"an existing file", "T:\\data\\owned.mdf", false, false, {14289}},
      {"replacing: the database's own file", "T:\\data\\owned.mdf", true, true, {}},
      {"replacing: another file", "T:\\data\\other.mdf", true, false, {19453}},
      {"a folder that cannot be made", "T:\\data\\owned.mdf\\a.mdf", false, false, {40394}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    options.use_sql_replace_option = r.replace;
    line_capture lines;
    EXPECT_EQ(d().is_new_path_valid(upath(r.path), owned), r.ok);
    EXPECT_EQ(numbers(lines), r.warnings) << ::testing::PrintToString(lines.lines());
  }
  EXPECT_TRUE(fs::is_directory(drive / "fresh"));
}

class new_paths_on_a_server : public new_paths {
 protected:
  void SetUp() override {
    new_paths::SetUp();
    make("");
    demo = std::make_unique<sim::instance>(estate->resolve_server("SQLDEMO"));
    for (const char* name : {"Shop", "O'Shop", "Busy"}) sim_test::make_database(*demo, name);
    demo->update_catalog([](sim::catalog& c) {
      c.find("O'Shop", false)->is_in_standby = true;
      c.find("Busy", false)->state_desc = "RESTORING";
    });
    // The product sees the server's C: drive where the simulated server keeps its files.
    native_path::set_drive(ustring("C:"), ustring(estate->drive_folder("SQLDEMO", "C")));
    options.use_sql_replace_option = true;
  }
  void TearDown() override {
    native_path::remove_drive(ustring("C:"));
    demo.reset();
    new_paths::TearDown();
  }
  // A restore entry of the database whose files go where the server's database of that name has
  // them, or to the other name's files.
  upath_sql entry(const std::string& text, const std::string& files_of) {
    upath_sql t = target(text);
    sql_file_group primary(ustring("PRIMARY"));
    sql_file data(ustring("d"), upath(), ustring(kSqlFileRows));
    data.set_new_location(ustring(sql_test::kDataFolder) + files_of.c_str() + ".mdf");
    primary.files.push_back(data);
    t.file_groups = {primary};
    sql_file log(ustring("l"), upath(), ustring(kSqlFileLog));
    log.set_new_location(ustring(sql_test::kDataFolder) + files_of.c_str() + "_log.ldf");
    t.log_files = {log};
    return t;
  }
  std::unique_ptr<sim::instance> demo;
};

TEST_F(new_paths_on_a_server, replacing_a_database_accepts_its_own_files_and_refuses_others) {
  // Shop's files are its own; Thief's destinations are Shop's files; O'Shop reads its files from the
  // catalogue in standby; Busy is restoring and is not looked at.
  target_container restore({entry("SQLDEMO/Shop/f-0", "Shop"), entry("SQLDEMO/Shop/i-1", "Shop"),
                            entry("SQLDEMO/Thief/f-0", "Shop"), entry("SQLDEMO/Thief/i-1", "Thief"),
                            entry("SQLDEMO/O'Shop/f-0", "O'Shop"), entry("SQLDEMO/Busy/f-0", "Shop")});
  mark();
  line_capture lines;
  EXPECT_TRUE(d().validate_new_path(restore));
  EXPECT_EQ(texts(restore.get_list()), "SQLDEMO/Shop/f-0,SQLDEMO/Shop/i-1,SQLDEMO/O'Shop/f-0,SQLDEMO/Busy/f-0");
  EXPECT_EQ(numbers(lines), (std::vector<int>{19453, 14290})) << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("<40397>Database 'Busy' is in 'RESTORING' state - skipping file verification."));
  EXPECT_TRUE(lines.contains("Skipping target 'SQLDEMO/Thief/i-1'."));
  EXPECT_EQ(d().skips(), 1);
  bool standby_query = false;
  for (const std::string& q : journal("query"))
    standby_query = standby_query ||
                    q.find("SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'O''Shop')") !=
                        std::string::npos;
  EXPECT_TRUE(standby_query);

  // Without the replace option every existing destination is refused. Where the database itself is
  // there, online with a log whose tail is not backed up, it is named as the cause with the options
  // that work; a file of another database in the way is a bad location. A database in the SIMPLE
  // recovery model has no log tail to lose: it is named as in the way, with the replace option.
  options.use_sql_replace_option = false;
  sim_test::make_database(*demo, "Lite", "SIMPLE");
  sim_test::make_database(*demo, "Sh/op", "FULL");
  target_container again({entry("SQLDEMO/Shop/f-0", "Shop"), entry("SQLDEMO/New/f-0", "New"),
                          entry("SQLDEMO/Ghost/f-0", "Shop"), entry("SQLDEMO/Lite/f-0", "Lite"),
                          entry("SQLDEMO/Sh&#x2f;op/f-0", "Shop")});
  lines.clear();
  EXPECT_TRUE(d().validate_new_path(again));
  EXPECT_EQ(texts(again.get_list()), "SQLDEMO/New/f-0");
  EXPECT_EQ(numbers(lines), (std::vector<int>{0, 14289, 14290, 14289, 0, 0}))
      << ::testing::PrintToString(lines.lines());
  // A name is shown as it is.
  EXPECT_TRUE(lines.contains("Skipping database SQLDEMO/Sh/op because database 'Sh/op' is online"))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(
      lines.contains("Skipping database SQLDEMO/Lite because database 'Lite' exists on SQL Server SQLDEMO "
                     "(ONLINE) and the restore would overwrite it: restore it under a new name, or set the "
                     "option use-sql-replace-option to replace it."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("Skipping database SQLDEMO/Shop because database 'Shop' is online on SQL Server SQLDEMO "
                             "and the tail of its log has not been backed up: a restore over it would lose the work "
                             "logged since its last log backup. Restore it under a new name, set the option "
                             "logtail=true to back the tail up first (it is then kept as a backup), or set "
                             "use-sql-replace-option=true to replace the database and lose that work."));
  EXPECT_TRUE(lines.contains("<14290>Skipping database SQLDEMO/Ghost because of invalid new location path."));
}

TEST_F(new_paths, a_redirected_file_restore_needs_primary_and_log_files_and_a_whole_chain) {
  options.target = "SQLDEMO\\OTHER";
  target_container restore({with_files("H/NoLog/f-0", true, true, false),
                            with_files("H/Part/f-0", true, false, true),
                            with_files("H/PartDiff/f-0", true, true, true),
                            with_files("H/PartDiff/d-1", true, false, true),
                            with_files("H/Whole/f-0", true, true, true)});
  line_capture lines;
  EXPECT_TRUE(d().validate_new_path(restore));
  EXPECT_EQ(texts(restore.get_list()), "H/Part/f-0,H/Whole/f-0");
  EXPECT_EQ(numbers(lines), (std::vector<int>{15757, 15758, 15759})) << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("<15759>Unselected files/filegroups from H/Part database, will remain in "
                             "RECOVERY_PENDING state."));
  EXPECT_EQ(d().skips(), 2);
  // A restore to files checks nothing here.
  d().set_restore_to_files(true);
  target_container untouched({with_files("H/NoLog/f-0", true, true, false)});
  EXPECT_TRUE(d().validate_new_path(untouched));
  EXPECT_EQ(untouched.size(), 1);
}

}  // namespace checks_test
