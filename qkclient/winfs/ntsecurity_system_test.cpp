// Registry and system queries over the registry stand-in, and the full, volume and program paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "capture.h"
#include "child_body.h"
#include "path/path_test_support.h"
#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/winfs_test_support.h"

namespace ntsecurity_system_tests {

const char* const kProfiles = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const char* const kFileSystem = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\FileSystem";

// Keys set through win_registry stay between tests, so TearDown deletes the ones made here.
// Without that, the tests that first check for an absent value could find one left by an earlier
// test.
class ntsecurity_registry : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* key : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk", kProfiles, kFileSystem,
                            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions"})
      win_registry::delete_key(key);
  }
  line_capture lines;
};

TEST_F(ntsecurity_registry, values_and_keys_under_their_roots) {
  win_registry::set_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk", "Folder", "C:\\Program Files\\Qk");
  // The preset text shows that a query with an empty value name succeeds and clears the result.
  // The key itself has to exist, as the check of SOFTWARE\None below shows.
  ustring text("old");
  EXPECT_TRUE(registry_split_root(ustring("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk"), ustring(), text));
  EXPECT_TRUE(text.isempty());
  // Root names match whatever their letter case, but the short form HKLM is refused. A missing
  // value and a missing key both give false, so the return value does not tell them apart.
  EXPECT_TRUE(registry_split_root(ustring("hkey_local_machine\\SOFTWARE\\Qk"), ustring("Folder"), text));
  EXPECT_EQ(text.to_std(), "C:\\Program Files\\Qk");
  EXPECT_FALSE(registry_split_root(ustring("HKLM\\SOFTWARE\\Qk"), ustring(), text));
  EXPECT_FALSE(registry_split_root(ustring("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk"), ustring("Missing"), text));
  EXPECT_FALSE(registry_split_root(ustring("HKEY_LOCAL_MACHINE\\SOFTWARE\\None"), ustring(), text));
  // A value longer than the first buffer is read at the size it reports.
  const std::string longer(700, 'x');
  win_registry::set_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk", "Long", longer);
  EXPECT_TRUE(registry_split_root(ustring("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk"), ustring("Long"), text));
  EXPECT_EQ(text.to_std(), longer);

  // Sub-keys in name order, with the letter case they were made with.
  win_registry::create_key(std::string(kProfiles) + "\\S-1-5-21-1000");
  // Setting a value creates the key that holds it. This key is made after S-1-5-21-1000 yet is
  // expected first, so the result follows names and not creation. Below sits one level deeper and
  // must not be listed, which leaves two names.
  win_registry::set_string(std::string(kProfiles) + "\\S-1-5-18", "ProfileImagePath", "%systemroot%\\x");
  win_registry::create_key(std::string(kProfiles) + "\\S-1-5-21-1000\\Below");
  stringlist names;
  ntsecurity::registry_enum_subkeys(ustring("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"), names);
  ASSERT_EQ(names.size(), 2);
  EXPECT_EQ(names[0].to_std(), "S-1-5-18");
  EXPECT_EQ(names[1].to_std(), "S-1-5-21-1000");
  stringlist none;
  ntsecurity::registry_enum_subkeys(ustring("SOFTWARE\\Absent"), none);
  EXPECT_EQ(none.size(), 0);
  EXPECT_TRUE(lines.contains("Error: <11039>ntsecurity::registry_enum_subkeys RegOpenKeyEx failed"));

  // The 7 shows that a value of the wrong type, here a string, fails and leaves the caller's
  // number as it was.
  uint32_t v = 7;
  win_registry::set_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk", "Text", "1");
  EXPECT_FALSE(ntsecurity::registry_get_dword(ustring("SOFTWARE\\Qk"), ustring("Text"), v));
  EXPECT_EQ(v, 7u);
  win_registry::set_dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk", "Count", 42);
  EXPECT_TRUE(ntsecurity::registry_get_dword(ustring("SOFTWARE\\Qk"), ustring("Count"), v));
  EXPECT_EQ(v, 42u);
}

TEST_F(ntsecurity_registry, file_system_settings) {
  EXPECT_TRUE(ntsecurity::short_names_enabled());  // no value: allowed
  EXPECT_TRUE(ntsecurity::last_access_updates_enabled());
  const struct {
    uint32_t value;
    bool enabled;
  } rows[] = {{0, true}, {1, false}, {2, true}, {3, true}, {4, false}};
  // Of 0 to 4, only 1 and 4 turn short names off. A plain test for nonzero would get 2 and 3
  // wrong, and a test for 1 alone would get 4 wrong.
  for (const auto& r : rows) {
    win_registry::set_dword(kFileSystem, "NtfsDisable8dot3NameCreation", r.value);
    EXPECT_EQ(ntsecurity::short_names_enabled(), r.enabled) << r.value;
  }
  win_registry::set_dword(kFileSystem, "NtfsDisableLastAccessUpdate", 1);
  EXPECT_FALSE(ntsecurity::last_access_updates_enabled());
  // Nonzero and with its top bit set, yet updates count as enabled: the low bit is clear, unlike
  // in the 1 above.
  win_registry::set_dword(kFileSystem, "NtfsDisableLastAccessUpdate", 0x80000002);
  EXPECT_TRUE(ntsecurity::last_access_updates_enabled());
}

// Once per process: the test runs in a process of its own, so a second run in this one (a repeat)
// finds the setting not yet made.
TEST_F(ntsecurity_registry, protected_renames_are_allowed_once_per_process) {
  // The order of steps matters, because success is remembered by the process: the failures without
  // the key have to come before the first success, and the silent repeat after it.
  EXPECT_TRUE(run_in_child([&] {
    // Without the key nothing is allowed, however often it is asked.
    for (int attempt = 0; attempt < 2; ++attempt) {
      lines.clear();
      EXPECT_FALSE(ntsecurity::allow_protected_renames());
      EXPECT_TRUE(lines.contains("Warning: <11034>Could not open the Session Manager key in Registry"));
    }
    win_registry::create_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    EXPECT_TRUE(ntsecurity::allow_protected_renames());
    uint32_t v = 0;
    EXPECT_TRUE(ntsecurity::registry_get_dword(ustring("SYSTEM\\CurrentControlSet\\Control\\Session Manager"),
                                               ustring("AllowProtectedRenames"), v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(lines.contains("Info: <7568>Setting AllowProtectedRenames entry in the Registry"));
    lines.clear();
    EXPECT_TRUE(ntsecurity::allow_protected_renames());
    EXPECT_FALSE(lines.contains("<7568>"));
  }));
}

TEST_F(ntsecurity_registry, terminal_services_and_protected_files) {
  EXPECT_FALSE(ntsecurity::product_suite_terminal_server());
  win_registry::set_multi_string("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions",
                                 "ProductSuite", {"Enterprise", "Terminal Server"});
  EXPECT_TRUE(ntsecurity::product_suite_terminal_server());
  // Entries are compared whole. Terminal Server Lite begins with the wanted text but is another
  // suite, so a prefix or substring match would fail here. In the list above, the match is the
  // second entry.
  win_registry::set_multi_string("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions",
                                 "ProductSuite", {"Terminal Server Lite"});
  EXPECT_FALSE(ntsecurity::product_suite_terminal_server());

  EXPECT_TRUE(ntsecurity::get_protected_files().isempty());
  EXPECT_FALSE(ntsecurity::IsProtectedFile(upath("C:\\Windows\\System32\\kernel32.dll")));
  EXPECT_EQ(ntsecurity::get_sfc_handle(), nullptr);
  EXPECT_FALSE(ntsecurity::is_wow64_process());
}

TEST(ntsecurity_paths, full_volume_and_program_paths) {
  line_capture lines;
  EXPECT_TRUE(ntsecurity::getfullpathname(upath(ustring(), 2)).isempty());
  EXPECT_TRUE(lines.contains("Warning: <6777>Cannot translate path '' to full path"));

  winfs_fakes fakes;
  // One volume is mounted both as a drive and in a folder on C:. The data file below resolves to
  // the folder's mount point, not to C:\, and no volume covers Z:, so both calls for it give an
  // empty text.
  fakes.volumes.add_volume(fake_volume_of("\\\\?\\Volume{d}\\", {"D:\\", "C:\\mnt\\d\\"}, "NTFS", 0x8));
  EXPECT_EQ(ntsecurity::getvolumepathname(upath("C:\\mnt\\d\\data\\x.mdf")).to_std(), "C:\\mnt\\d\\");
  EXPECT_TRUE(ntsecurity::getvolumepathname(upath("Z:\\x")).isempty());
  EXPECT_EQ(ntsecurity::getvolumenameforvolumemountpoint(ustring("D:\\")).to_std(), "\\\\?\\Volume{d}");
  EXPECT_TRUE(ntsecurity::getvolumenameforvolumemountpoint(ustring("Z:\\")).isempty());
  EXPECT_EQ(ntsecurity::large_page_minimum(), 2u * 1024 * 1024);

  // readlink writes no terminator. The zero fill and the one spare byte past PATH_MAX provide it
  // even when the path fills the buffer.
  char self[PATH_MAX + 1] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
  EXPECT_EQ(get_long_path_name().to_std(), self);
  const std::string folder = self;
  // The folder is the program's path cut before its last slash, so /a/b/prog gives /a/b with no
  // slash at the end.
  EXPECT_EQ(program_folder().to_std(), folder.substr(0, folder.find_last_of('/')));
}

}  // namespace ntsecurity_system_tests
