// The choice of the helper build from the installed SMO assemblies and engines, loading and
// binding, and the versions read from the registry views and WMI.
#include "sqlplugin/sql/smo_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

using sql_binding = sql_test::estate_test;
using sql_test::assembly;

const std::string kSmo9 = assembly("9.00.1399.06", "9.0.242.0");
const std::string kSmo10 = assembly("10.50.1600.1", "10.0.0.0");
const std::string kSmo11 = assembly("11.0.2100.60", "11.0.0.0");
const std::string kSmo12 = assembly("12.0.2000.8", "12.0.0.0");

TEST_F(sql_binding, each_build_is_chosen_by_the_installed_assemblies_and_engines) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> registry;  // empty: the sample's
    const char* engine;                                         // the default instance's version ("": the sample's 12)
    const char* old;                                            // a further instance OLD of this version ("": none)
    const char* loaded;                                         // the user-log line of the chosen build
    const char* server;                                         // a server this build connects to
    int32_t version;
  } rows[] = {
      {"12", {}, "", "", "SMO 2012 managed DLL loaded.", "SQLDEMO", 12},
      {"11: no SMO 12", {{"64", kSmo11}}, "", "", "SMO 2011 managed DLL loaded.", "SQLDEMO\\REPORTING", 11},
      {"10: SMO 11 without its engine",
       {{"64", kSmo11}},
       "10.50.1600.1",
       "",
       "SMO 2008 managed DLL loaded.",
       "SQLDEMO",
       10},
      {"10: only SMO 10", {{"32", kSmo10}}, "10.50.1600.1", "", "SMO 2008 managed DLL loaded.", "SQLDEMO", 10},
      {"9: no engine asked", {{"64", kSmo9}}, "", "8.0.2039", "SMO 2005 managed DLL loaded.", "SQLDEMO\\OLD", 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    make(std::string(r.engine).empty() && std::string(r.old).empty() ? "default" : "");
    if (!r.registry.empty()) registry(r.registry);
    if (*r.engine) set_version("MSSQLSERVER", "12.0.2000.8", r.engine);
    if (*r.old) add_instance("OLD", r.old, 1436);
    smo_binding_reset_for_tests();
    line_capture lines;
    sqlconnect connection(true, r.server, "", "", 15);
    EXPECT_TRUE(lines.contains(r.loaded));
    EXPECT_TRUE(connection.is_connected());
    EXPECT_EQ(connection.get_version(), r.version);
    EXPECT_EQ(lines.contains("Using SMO for SQL database access."), r.version <= 8);
    // Each build answers the queries of every generation.
    ustring model, status, state;
    EXPECT_TRUE(connection.get_database_status("master", model, status));
    EXPECT_EQ(model.to_std() + "/" + status.to_std(), "SIMPLE/ONLINE");
    // An old server has no sys.* views: the state query fails, the status query above does not.
    EXPECT_EQ(connection.database_exists("msdb", state), r.version > 8);
    stringlist system;
    connection.get_database_list(system, true, false, "", true, true, false);
    EXPECT_TRUE(system.contains("msdb"));
    upath_sql master(ustring(r.server) + "/master", 3, "/", false);
    EXPECT_TRUE(connection.get_database_data_names(master));
    ASSERT_FALSE(master.file_groups.empty());
    EXPECT_EQ(master.file_groups[0].name.to_std(), "PRIMARY");
    std::vector<xml_messagep> entries;
    EXPECT_EQ(connection.get_database_info(entries, true, "msdb", "", r.version > 10, false), 1);
  }
}

TEST_F(sql_binding, nothing_installed_is_chosen_again_on_every_call) {
  make("");
  registry({});
  line_capture lines;
  EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
  EXPECT_TRUE(lines.contains("Unable to retrieve the installed SMO version."));
  EXPECT_TRUE(lines.contains("Unable to load any of SMO managed DLL files."));
  EXPECT_TRUE(lines.contains("Unable to load SMO managed DLL: (symbol SMO_New not found)"));
  lines.clear();
  // The fixture's registry gains a build: the next call finds it.
  registry({{"64", kSmo12}});
  EXPECT_TRUE(sqlconnectimpl_smo::InitDll());
  EXPECT_TRUE(lines.contains("SMO 2012 managed DLL loaded."));
  lines.clear();
  EXPECT_TRUE(sqlconnectimpl_smo::InitDll());
  EXPECT_FALSE(lines.contains("Returning from SMO version check"));
  // Every operation without a session answers its empty result.
  smo_binding_reset_for_tests();
  registry({});
  sqlconnect none(true, "SQLDEMO", "", "", 15);
  EXPECT_FALSE(none.is_connected());
  ustring state;
  EXPECT_FALSE(none.get_database_state("master", state));
  std::vector<qksql_replicap> replicas;
  stringlist listeners;
  EXPECT_EQ(none.get_replicas_info("AG", replicas, state, listeners), -1);
  EXPECT_TRUE(sqlconnect::get_installed_instance_list("SQLDEMO", false).isempty());
}

TEST_F(sql_binding, a_build_without_an_entry_point_fails_for_good_naming_it) {
  make("");
  // The binary folder holds the build without SMO_GetColumn under the name of the 2012 build.
  sim_test::temp_dir bin;
  ASSERT_EQ(::symlink(QKSQLSMO_NOCOLUMN, (bin / "libqksqlsmo12.so").c_str()), 0);
  sql_options().bindir = bin.path();
  line_capture lines;
  EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
  EXPECT_TRUE(lines.contains("Unable to load SMO managed DLL: (symbol SMO_GetColumn not found)"));
  lines.clear();
  EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
  EXPECT_FALSE(lines.contains("Returning from SMO version check"));
  sqlconnect connection(true, "SQLDEMO", "", "", 15);
  EXPECT_FALSE(connection.is_connected());
  EXPECT_TRUE(lines.contains("InitDll failed."));
}

TEST_F(sql_binding, only_an_absolute_folder_and_a_helper_others_cannot_replace_are_loaded) {
  make("");
  sql_options().bindir = "relative/bin";
  line_capture lines;
  EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
  EXPECT_TRUE(lines.contains("Unable to load SMO 2012 managed DLL:"));
  EXPECT_TRUE(lines.contains("dll path = 'qksqlsmo12.dll'"));

  // A helper, or the folder that holds it, that anyone but its owner may write is refused, naming
  // what is open.
  using std::filesystem::perms;
  sim_test::temp_dir bin;
  const std::string copy = bin / "libqksqlsmo12.so";
  std::filesystem::copy_file(std::string(QKSQLSMO_DIR) + "/libqksqlsmo12.so", copy);
  struct row {
    const char* name;
    std::string path;
    perms open;
    std::string line;
  } rows[] = {
      {"world-writable helper", copy, perms::others_write,
       "The SMO managed DLL '" + copy + "' is writable by others than its owner (mode 0"},
      {"group-writable helper", copy, perms::group_write,
       "The SMO managed DLL '" + copy + "' is writable by others than its owner (mode 0"},
      {"group-writable folder", bin.path(), perms::group_write,
       "The folder '" + bin.path() + "' of the SMO managed DLL '" + copy + "' is writable by others than its owner"},
      {"world-writable folder", bin.path(), perms::others_write | perms::others_exec,
       "The folder '" + bin.path() + "' of the SMO managed DLL '" + copy + "' is writable by others than its owner"},
  };
  sql_options().bindir = bin.path();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    smo_binding_reset_for_tests();
    std::filesystem::permissions(r.path, r.open, std::filesystem::perm_options::add);
    lines.clear();
    EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
    EXPECT_TRUE(lines.contains(r.line));
    std::filesystem::permissions(r.path, r.open, std::filesystem::perm_options::remove);
  }
  // A link in a closed folder to a helper in an open one: the file it really is counts.
  sim_test::temp_dir open_folder;
  const std::string real_copy = open_folder / "libqksqlsmo12.so";
  std::filesystem::copy_file(copy, real_copy);
  std::filesystem::permissions(open_folder.path(), perms::group_write, std::filesystem::perm_options::add);
  sim_test::temp_dir linked;
  std::filesystem::create_symlink(real_copy, linked / "libqksqlsmo12.so");
  sql_options().bindir = linked.path();
  smo_binding_reset_for_tests();
  lines.clear();
  EXPECT_FALSE(sqlconnectimpl_smo::InitDll());
  EXPECT_TRUE(lines.contains("The folder '" + open_folder.path() + "' of the SMO managed DLL"));
  std::filesystem::permissions(open_folder.path(), perms::group_write, std::filesystem::perm_options::remove);

  sql_options().bindir = bin.path();
  smo_binding_reset_for_tests();
  EXPECT_TRUE(sqlconnectimpl_smo::InitDll());
}

TEST_F(sql_binding, registry_views_and_engine_versions) {
  make("");
  registry({{"32", kSmo10}, {"32", assembly("12.0.1", "9.0.242.0")}, {"32", "Other.Assembly,version=\"12.0.0.0\""}});
  line_capture lines;
  // The 64-bit view has no key: both open attempts are reported, the 32-bit bits remain.
  int32_t bits = 0;
  EXPECT_EQ(sqlconnectimpl::get_smo_version(bits, false), 0);
  EXPECT_TRUE(lines.contains("First attempt to open the key (64-bit view)"));
  EXPECT_TRUE(lines.contains("Could not open key (64-bit view)"));
  EXPECT_EQ(sqlconnectimpl::check_smo_version(), 4);
  // Two engines of one major version give one entry.
  add_instance("SECOND", "12.0.2000.8", 1440);
  add_instance("OLDER", "10.50.1600.1", 1441);
  stringlist majors;
  EXPECT_TRUE(sqlconnectimpl::get_SqlServers_ver(majors));
  EXPECT_EQ(majors.join(','), ustring("12,10"));
  EXPECT_TRUE(sqlconnectimpl::is_SqlServ_2014());
  EXPECT_TRUE(sqlconnectimpl::is_SqlServ_2008());
  EXPECT_FALSE(sqlconnectimpl::is_SqlServ_2011());
  EXPECT_EQ(sqlconnectimpl::get_sql_generation(), 2);
  // No engine product: the engine tests warn and answer false.
  sim::faults::set("wmi class=Win32_Product -> missing");
  lines.clear();
  EXPECT_FALSE(sqlconnectimpl::is_SqlServ_2005());
  EXPECT_TRUE(lines.contains("Failed to get SQL data engine version."));
  EXPECT_EQ(sqlconnectimpl::get_sql_generation(), 1);
}

}  // namespace

namespace {

TEST_F(sql_binding, threads_that_connect_at_once_choose_and_bind_the_build_once) {
  make("");
  line_capture lines;
  std::vector<std::thread> threads;
  std::atomic<int> connected{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      sqlconnect c(true, "SQLDEMO", "", "", 15);
      if (c.is_connected() && c.database_exists("master")) ++connected;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), 4);
  int loads = 0;
  for (const auto& l : lines.lines()) loads += l.find("SMO 2012 managed DLL loaded.") != std::string::npos;
  EXPECT_EQ(loads, 1);
}

}  // namespace
