// Restore-side creation, reset, property changes and access checks on real files: a scratch folder
// mapped as drive T:. The SQL restore's folders take the plain branch on this machine's volumes;
// the NT branch runs with a fake NTFS volume at T:\ (winfs_fakes) over the same real files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "capture.h"
#include "file/fileref.h"
#include "platform/osversion.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/winfs_test_support.h"

namespace ntsecurity_files_tests {

namespace fs = std::filesystem;

bool is_dir(const std::string& p) { return fs::is_directory(p); }

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The SQL restore's call for one folder: make_owner, no attributes, no short name, platform kind 2,
// one flag for the three outs, no reset of an existing folder.
bool sql_create_folder(const char* path) {
  bool flag = false;
  return ntsecurity::createdirectory(upath(path), true, 0, ustring(), 2, flag, flag, flag, false);
}

// The restore's top-down walk: each prefix of the folder, created when missing.
bool create_top_down(const char* folder) {
  const upath full(folder);
  for (int32_t i = 1; i < full.numelems(); ++i)
    if (!sql_create_folder(full.subpath(0, i).image("\\").c_str())) return false;
  return true;
}

TEST(ntsecurity_create, sql_road_creates_missing_folders_top_down) {
  scratch_drive drive;
  line_capture lines;
  EXPECT_TRUE(create_top_down("T:\\data\\new\\sub"));
  EXPECT_TRUE(is_dir(drive / "data/new/sub"));
  EXPECT_EQ(ntsecurity::last_error(), 0u);

  // Partly there: the existing folders are taken as they are.
  fs::create_directories(drive / "part/one");
  bool encrypted = true, existed = false, short_exists = true;
  EXPECT_TRUE(ntsecurity::createdirectory(upath("T:\\part\\one"), true, 0, ustring(), 2, encrypted, existed,
                                          short_exists, false));
  EXPECT_TRUE(existed);
  EXPECT_FALSE(encrypted);
  EXPECT_FALSE(short_exists);
  EXPECT_TRUE(create_top_down("T:\\part\\one\\two\\three"));
  EXPECT_TRUE(is_dir(drive / "part/one/two/three"));

  // A file in the way stops the walk, and nothing is made below it.
  std::ofstream(drive / "blocked") << "x";
  EXPECT_FALSE(create_top_down("T:\\blocked\\below"));
  EXPECT_NE(ntsecurity::last_error(), 0u);
  EXPECT_FALSE(fs::exists(drive / "blocked/below"));
  EXPECT_EQ(read_test_file(drive / "blocked"), "x");

  // A drive that is not mapped is an error, not a guess.
  EXPECT_FALSE(sql_create_folder("Q:\\nowhere"));
}

TEST(ntsecurity_create, plain_files_replace_and_report_in_use) {
  scratch_drive drive;
  winfs_fakes fakes;
  fakes.volumes.add_volume(fake_volume_of("\\\\?\\Volume{t}\\", {"T:\\"}, "FAT32", 0x2 | 0x4));
  bool encrypted = false, in_use = false, short_exists = false;
  std::ofstream(drive / "old.txt") << "old contents";
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\old.txt"), true, 0x20, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_EQ(fs::file_size(drive / "old.txt"), 0u);

  // A read-only file is made writable and created again.
  std::ofstream(drive / "ro.txt") << "x";
  ::chmod((drive / "ro.txt").c_str(), 0444);
  fakes.security.fail("CreateFile", ustring("T:\\ro.txt"), 5, 1);
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\ro.txt"), false, 0, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_TRUE(mode_of(drive / "ro.txt") & S_IWUSR);

  fakes.security.fail("CreateFile", ustring("T:\\busy.txt"), 32);
  EXPECT_FALSE(ntsecurity::createfile(upath("T:\\busy.txt"), false, 0, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_TRUE(in_use);
  EXPECT_EQ(ntsecurity::last_error(), 32u);

  // An encrypted file to a FAT volume: refused before anything is made.
  line_capture lines;
  EXPECT_FALSE(
      ntsecurity::createfile(upath("T:\\secret.txt"), false, 0x4000, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_TRUE(encrypted);
  EXPECT_TRUE(lines.contains(
      "Error: Can't restore encrypted file 'T:\\secret.txt' because target volume does not support encryption"));
  EXPECT_FALSE(fs::exists(drive / "secret.txt"));

  // A link in the place of the file is not written through.
  std::ofstream(drive / "target.txt") << "keep";
  fs::create_symlink(drive / "target.txt", drive / "link.txt");
  EXPECT_FALSE(ntsecurity::createfile(upath("T:\\link.txt"), false, 0, ustring(), 2, encrypted, in_use, short_exists));
  EXPECT_EQ(read_test_file(drive / "target.txt"), "keep");
}

class ntsecurity_nt_volume : public ::testing::Test {
 protected:
  void SetUp() override {
    ntsecurity::cleanup();
    fakes.volumes.add_volume(fake_volume_of("\\\\?\\Volume{t}\\", {"T:\\"}, "NTFS", 0x2 | 0x4 | 0x8 | 0x10 | 0x40));
    debug::set_tracing(true);
  }
  void TearDown() override { debug::set_tracing(false); }
  scratch_drive drive;
  winfs_fakes fakes;
  line_capture lines;
  bool encrypted = false, existed = false, in_use = false, short_exists = false;
};

TEST_F(ntsecurity_nt_volume, folders_get_their_attributes_or_refuse_what_is_in_the_way) {
  EXPECT_TRUE(
      ntsecurity::createdirectory(upath("T:\\dir"), true, 0x3, ustring(), 1, encrypted, existed, short_exists, false));
  EXPECT_TRUE(is_dir(drive / "dir"));
  EXPECT_FALSE(existed);
  EXPECT_EQ(fakes.security.calls("SetFileAttributes"), 1);

  // An existing folder is reused as it is, unless asked to reset it.
  EXPECT_TRUE(
      ntsecurity::createdirectory(upath("T:\\dir"), true, 0x3, ustring(), 1, encrypted, existed, short_exists, false));
  EXPECT_TRUE(existed);
  EXPECT_EQ(fakes.security.calls("SetFileAttributes"), 1);
  EXPECT_TRUE(fakes.security.security_sets().empty());
  EXPECT_TRUE(
      ntsecurity::createdirectory(upath("T:\\dir"), true, 0, ustring(), 1, encrypted, existed, short_exists, true));
  ASSERT_EQ(fakes.security.security_sets().size(), 2u);  // the owner, then the private DACL
  EXPECT_EQ(fakes.security.security_sets()[0].information, 0x1u);
  EXPECT_EQ(fakes.security.security_sets()[1].information, 0x80000004u);

  std::ofstream(drive / "file") << "x";
  EXPECT_FALSE(
      ntsecurity::createdirectory(upath("T:\\file"), true, 0, ustring(), 1, encrypted, existed, short_exists, false));
  EXPECT_EQ(ntsecurity::last_error(), 183u);
  EXPECT_TRUE(lines.contains(
      "Warning: Unable to create directory \"T:\\file\" because a non directory object with the same name is present"));

  // The volume record lacks the encryption flag: an encrypted folder is refused.
  EXPECT_FALSE(ntsecurity::createdirectory(upath("T:\\enc"), true, 0x4000, ustring(), 1, encrypted, existed,
                                           short_exists, false));
  EXPECT_FALSE(encrypted);
  EXPECT_TRUE(lines.contains("Error: Can't restore encrypted directory 'T:\\enc'"));
  EXPECT_FALSE(fs::exists(drive / "enc"));
}

TEST_F(ntsecurity_nt_volume, files_are_recreated_around_what_denies_them) {
  // Over an existing read-only file: denied once, the read-only bit goes, the second attempt opens
  // it and the replaced file's security is reset.
  std::ofstream(drive / "ro.txt") << "old";
  ::chmod((drive / "ro.txt").c_str(), 0444);
  fakes.security.fail("CreateFile", ustring("T:\\ro.txt"), 5, 1);
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\ro.txt"), true, 0x20, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_EQ(fs::file_size(drive / "ro.txt"), 0u);
  EXPECT_TRUE(mode_of(drive / "ro.txt") & S_IWUSR);
  EXPECT_EQ(fakes.security.calls("CreateFile"), 2);
  EXPECT_EQ(fakes.security.security_sets().size(), 2u);

  // A folder of that name: named in the debug log, error 5.
  fs::create_directory(drive / "taken");
  EXPECT_FALSE(ntsecurity::createfile(upath("T:\\taken"), true, 0, ustring(), 1, encrypted, in_use, short_exists));
  EXPECT_EQ(ntsecurity::last_error(), 5u);
  EXPECT_TRUE(lines.contains("Cannot restore T:\\taken because a pre-existing directory has the same name"));

  // Sparse where the volume supports it; compression asked of the volume that has it.
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\sparse.dat"), false, 0x200 | 0x800, ustring(), 1, encrypted, in_use,
                                     short_exists));
  EXPECT_EQ(fakes.security.changes(), (std::vector<std::string>{"SetCompression(on)", "SetSparse"}));
}

TEST_F(ntsecurity_nt_volume, reset_applies_the_saved_descriptor_and_the_attributes) {
  std::ofstream(drive / "f.txt") << "x";
  fileref none;
  EXPECT_TRUE(ntsecurity::reset(upath("T:\\f.txt"), false, 0x1, none, 1, true));
  EXPECT_TRUE(fakes.security.security_sets().empty());  // nothing to apply
  EXPECT_FALSE(mode_of(drive / "f.txt") & S_IWUSR);     // read-only now

  namespace sd = security_descriptor;
  const std::vector<uint8_t> saved = sd::build(sd::SE_DACL_PROTECTED, sd::unix_user_sid(0), sd::unix_group_sid(0), true,
                                               sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(0)}}));
  fileref descriptor;
  descriptor.from_bytes(saved.data(), static_cast<int32_t>(saved.size()));
  EXPECT_TRUE(ntsecurity::reset(upath("T:\\f.txt"), false, 0x20, descriptor, 1, true));
  {
    xflag_guard parts(15, 0x40000);
    EXPECT_TRUE(ntsecurity::reset(upath("T:\\f.txt"), false, 0x20, descriptor, 1, true));
  }
  const auto sets = fakes.security.security_sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].information, 0xFu);
  EXPECT_EQ(sets[0].descriptor, saved);
  EXPECT_EQ(sets[1].information, 0x80000007u);
  EXPECT_TRUE(mode_of(drive / "f.txt") & S_IWUSR);

  fakes.security.fail("SetFileSecurity", ustring("T:\\f.txt"), 1307);
  EXPECT_FALSE(ntsecurity::reset(upath("T:\\f.txt"), false, 0x20, descriptor, 1, true));
  EXPECT_EQ(ntsecurity::last_error(), 1307u);
}

TEST_F(ntsecurity_nt_volume, compression_encryption_and_short_names) {
  std::ofstream(drive / "c.txt") << "x";
  const upath path("T:\\c.txt");
  volinfo compress_only(ustring("NTFS"), 0x10, ustring());
  // Wanted compressed and encrypted where only compression is supported.
  EXPECT_EQ(ntsecurity::set_compression_and_encryption(compress_only, path, 0x4800, 0), 0u);
  // Compressed but not wanted: decompressed first, then encrypted.
  volinfo both(ustring("NTFS"), 0x10 | 0x20000, ustring());
  fakes.security.entry_points.insert("EncryptFileW");
  EXPECT_EQ(ntsecurity::set_compression_and_encryption(both, path, 0x4000, 0x800), 0u);
  EXPECT_EQ(fakes.security.changes(),
            (std::vector<std::string>{"SetCompression(on)", "SetCompression(off)", "SetEncryption(on)"}));
  // Without the entry point encryption answers error 1.
  EXPECT_EQ(ntsecurity::setencryption(path, false), 1u);

  bool exists = true;
  ntsecurity::reset_short_name_state();
  EXPECT_EQ(ntsecurity::setShortName(path, ustring(), exists), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(fakes.security.calls("SetFileShortName"), 0);
  // The entry point is there: a name another object has is no error.
  fakes.security.entry_points.insert("SetFileShortNameW");
  fakes.security.fail("SetFileShortName", ustring("T:\\c.txt"), 183, 1);
  EXPECT_EQ(ntsecurity::setShortName(path, ustring("C~1.TXT"), exists), 0u);
  EXPECT_TRUE(exists);
  // A volume without 8.3 names: told once.
  fakes.security.fail("SetFileShortName", ustring("T:\\c.txt"), 305, 2);
  EXPECT_EQ(ntsecurity::setShortName(path, ustring("C~1.TXT"), exists), 0u);
  EXPECT_EQ(ntsecurity::setShortName(path, ustring("C~1.TXT"), exists), 0u);
  const auto told = [&](const char* text) {
    int n = 0;
    for (const std::string& l : lines.lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(told("One or more target volume(s) does not support 8.3 names"), 1);
  // 8.3 names off for the whole system: told once, then every call returns at once.
  win_registry::set_dword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                          "NtfsDisable8dot3NameCreation", 1);
  EXPECT_EQ(ntsecurity::setShortName(path, ustring("C~1.TXT"), exists), 0u);
  EXPECT_EQ(ntsecurity::setShortName(path, ustring("C~1.TXT"), exists), 0u);
  EXPECT_EQ(told("Destination OS does not support 8.3 names"), 1);
  EXPECT_EQ(fakes.security.calls("SetFileShortName"), 3);
  win_registry::delete_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\FileSystem");
  ntsecurity::reset_short_name_state();
}

TEST(ntsecurity_access, checks_and_probes_on_real_folders) {
  scratch_drive drive;
  winfs_fakes fakes;
  fakes.volumes.add_volume(fake_volume_of("\\\\?\\Volume{t}\\", {"T:\\"}, "NTFS", 0x8));
  line_capture lines;
  fs::create_directory(drive / "dir");
  EXPECT_TRUE(check_restore_access(upath("T:\\dir"), true));
  EXPECT_TRUE(fs::is_empty(drive / "dir"));  // the probe is gone again

  std::ofstream(drive / "file") << "x";
  EXPECT_FALSE(check_restore_access(upath("T:\\file"), false));
  EXPECT_TRUE(lines.contains("Warning: <7884>Access denied due to security constraints, path:\"T:\\file\"."));
  EXPECT_FALSE(ntsecurity::directory_access_ok(upath("T:\\missing")));
  fakes.security.deny_write(ustring("T:\\dir"));
  EXPECT_FALSE(ntsecurity::directory_access_ok(upath("T:\\dir")));

  // Both fixed probe names taken (one a link to a file that must stay): the test still runs.
  fs::create_directory(drive / "busy");
  std::ofstream(drive / "precious") << "keep";
  fs::create_symlink(drive / "precious", drive / "busy/qkTestRWFile1234567890.tst");
  std::ofstream(drive / "busy/qkTestRWFileABCDEFGHIJ.tst") << "other";
  EXPECT_TRUE(ntsecurity::isDirectoryWriteCheckOK(upath("T:\\busy")));
  EXPECT_GE(fakes.security.calls("CreateFile"), 4);  // two fixed names refused, a random one made
  EXPECT_EQ(read_test_file(drive / "precious"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(drive / "busy"), fs::directory_iterator()), 2);
  // A probe that cannot be deleted still passes, with the warning.
  fakes.security.fail("DeleteFile", ustring("T:\\dir\\qkTestRWFile1234567890.tst"), 5, 1);
  EXPECT_TRUE(ntsecurity::isDirectoryWriteCheckOK(upath("T:\\dir")));
  EXPECT_TRUE(lines.contains("Warning: <7886>ntsecurity::isDirectoryWriteCheckOK: problem deleting check file--"));
  // A folder that refuses the probe fails the check.
  fs::create_directory(drive / "refusing");
  fakes.security.fail("CreateFile", ustring("T:\\refusing\\qkTestRWFile1234567890.tst"), 5, 1);
  EXPECT_FALSE(check_restore_access(upath("T:\\refusing"), true));
  EXPECT_TRUE(lines.contains("Warning: <7885>Interceptor check file detected restore problem, path:\"T:\\refusing\"."));
}

TEST(ntsecurity_access, overwrite_preparation_and_public_files) {
  scratch_drive drive;
  winfs_fakes fakes;
  fakes.volumes.add_volume(fake_volume_of("\\\\?\\Volume{t}\\", {"T:\\"}, "FAT32", 0x2));
  std::ofstream(drive / "plain") << "data";
  const mode_t before = mode_of(drive / "plain");
  EXPECT_EQ(ntsecurity::setupFileForOverwrite(upath("T:\\plain")), 1);
  EXPECT_EQ(mode_of(drive / "plain"), before);
  EXPECT_EQ(read_test_file(drive / "plain"), "data");

  std::ofstream(drive / "ro") << "data";
  ::chmod((drive / "ro").c_str(), 0444);
  EXPECT_EQ(ntsecurity::setupFileForOverwrite(upath("T:\\ro")), 1);
  EXPECT_TRUE(mode_of(drive / "ro") & S_IWUSR);
  EXPECT_EQ(ntsecurity::setupFileForOverwrite(upath("T:\\missing")), 0);

  ::chmod((drive / "ro").c_str(), 0444);
  EXPECT_TRUE(ntsecurity::make_accessible(upath("T:\\ro")));
  EXPECT_TRUE(mode_of(drive / "ro") & S_IWUSR);

  // A volume without ACLs: nothing to make public.
  EXPECT_FALSE(volume_supports_acls(upath("T:\\plain")));
  EXPECT_TRUE(ntsecurity::MakeFilePublic(upath("T:\\plain")));
  EXPECT_EQ(fakes.security.calls("SetFileSecurity"), 0);
}

TEST(ntsecurity_linux, descriptors_of_real_files_and_modes_set_from_them) {
  scratch_drive drive;
  namespace sd = security_descriptor;
  std::ofstream(drive / "f") << "x";
  ::chmod((drive / "f").c_str(), 0640);
  SecurityProvider& machine = linux_security_provider();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(machine.GetFileSecurity(upath("T:\\f"), 0xF, bytes), 0u);
  sd::view v;
  ASSERT_TRUE(sd::parse(bytes.data(), bytes.size(), v));
  EXPECT_EQ(qkaSID(v.owner).image().to_std(), "S-1-22-1-" + std::to_string(geteuid()));
  sd::ace e;
  ASSERT_TRUE(sd::get_ace(v.dacl, 0, e));
  EXPECT_EQ(e.mask, 0x120089u | 0x120116u);
  ASSERT_TRUE(sd::get_ace(v.dacl, 2, e));
  EXPECT_EQ(e.mask, 0u);
  // Captured for a backup, the descriptor maps back to the mode, also where the owner and the
  // group bear one name.
  ntsecurity object;
  ASSERT_TRUE(object.init(upath("T:\\f"), false));
  EXPECT_EQ(object.mode, 0640);
  ntsecurity::cleanup();

  // A DACL written back becomes the mode the capture reads from it: owner full and Everyone read
  // give the group Everyone's read too.
  const std::vector<uint8_t> set =
      sd::build(0, qkaSID(), qkaSID(), true,
                sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(geteuid())}, {0, 0, 0x120089, sd::everyone_sid()}}));
  ASSERT_EQ(machine.SetFileSecurity(upath("T:\\f"), 0x4, set.data(), set.size()), 0u);
  EXPECT_EQ(mode_of(drive / "f"), 0744u);
  EXPECT_EQ(machine.SetFileSecurity(upath("T:\\f"), 0x4, set.data(), 10), 87u);

  uint32_t attributes = 0;
  ASSERT_EQ(machine.GetFileAttributes(upath("T:\\f"), attributes), 0u);
  EXPECT_EQ(attributes, 0x80u);
  ::chmod((drive / "f").c_str(), 0444);
  ASSERT_EQ(machine.GetFileAttributes(upath("T:\\f"), attributes), 0u);
  EXPECT_EQ(attributes, 0x1u);
  ustring name, domain;
  uint32_t use = 0;
  ASSERT_EQ(machine.LookupAccountSid(sd::unix_user_sid(0), name, domain, use), 0u);
  EXPECT_EQ(name.to_std(), "root");
  EXPECT_EQ(use, 1u);
  ustring dns;
  EXPECT_EQ(machine.GetDnsDomainName(ustring("ANY"), dns), 1355u);
}

// Security set back on this machine's own volume (no fake in between): a descriptor's DACL becomes
// the mode the backup reads from it again, whatever the file system's kind.
TEST(ntsecurity_linux, a_descriptor_set_back_gives_the_mode_it_is_read_as) {
  scratch_drive drive;
  namespace sd = security_descriptor;
  const qkaSID me = sd::unix_user_sid(geteuid()), all = sd::everyone_sid();
  // Another user with an account, whoever runs the test.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const qkaSID other_user = sd::unix_user_sid(nobody->pw_uid != geteuid() ? nobody->pw_uid : 0);
  const qkaSID unknown = sd::unix_user_sid(54321), unknown_group = sd::unix_group_sid(54321);  // no accounts
  struct row {
    const char* what;
    std::vector<sd::entry> dacl;
    mode_t mode;
  } rows[] = {
      {"owner full, Everyone read", {{0, 0, 0x1F01FF, me}, {0, 0, 0x120089, all}}, 0744},
      {"Everyone read and execute alone", {{0, 0, 0x1200A9, all}}, 0555},
      {"another user's deny narrows the group and Everyone", {{0, 0, 0x1F01FF, all}, {1, 0, 0x1, other_user}}, 0733},
      {"a deny of an id without an account narrows all three", {{0, 0, 0x1F01FF, all}, {1, 0, 0x1, unknown}}, 0333},
      {"an unknown group's deny narrows all three", {{0, 0, 0x1F01FF, all}, {1, 0, 0x2, unknown_group}}, 0555},
      {"an entry for inheritance only counts for nothing", {{0, 0, 0x1F01FF, me}, {0, 0x8, 0x1F01FF, all}}, 0700},
  };
  std::ofstream(drive / "f") << "x";
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ::chmod((drive / "f").c_str(), 0600);
    const std::vector<uint8_t> bytes = sd::build(0, qkaSID(), qkaSID(), true, sd::build_acl(r.dacl));
    fileref descriptor;
    descriptor.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    // The read-only attribute goes with a mode that denies the owner writing, as a backup reads it.
    const uint32_t attributes = (r.mode & S_IWUSR) ? 0x80 : 0x1;
    ASSERT_TRUE(ntsecurity::reset(upath("T:\\f"), false, attributes, descriptor, osplatform::kind(), true));
    EXPECT_EQ(mode_of(drive / "f"), r.mode);
    ntsecurity read;
    ASSERT_TRUE(read.init(upath("T:\\f"), false));
    EXPECT_EQ(read.mode, static_cast<int32_t>(r.mode));
  }
  ntsecurity::cleanup();

  // A null DACL lets everyone do anything, but never makes the object writable for the world.
  fs::create_directory(drive / "d");
  const std::vector<uint8_t> null_bytes = sd::build(0, qkaSID(), qkaSID(), true, {});
  fileref null_dacl;
  null_dacl.from_bytes(null_bytes.data(), static_cast<int32_t>(null_bytes.size()));
  ASSERT_TRUE(ntsecurity::reset(upath("T:\\f"), false, 0, null_dacl, osplatform::kind(), true));
  ASSERT_TRUE(ntsecurity::reset(upath("T:\\d"), true, 0x10, null_dacl, osplatform::kind(), true));
  EXPECT_EQ(mode_of(drive / "f"), 0664u);
  EXPECT_EQ(mode_of(drive / "d"), 0775u);

  // The public descriptor lets everyone do anything, as the null DACL does, and maps as it does; a
  // file made public from the start likewise.
  ::chmod((drive / "f").c_str(), 0640);
  ::chmod((drive / "d").c_str(), 0700);
  EXPECT_TRUE(ntsecurity::MakeFilePublic(upath("T:\\f")));
  EXPECT_TRUE(ntsecurity::MakeFilePublic(upath("T:\\d")));
  EXPECT_EQ(mode_of(drive / "f"), 0664u);
  EXPECT_EQ(mode_of(drive / "d"), 0775u);
  const mode_t was = ::umask(0);
  EXPECT_TRUE(ntsecurity::createpublicfile(upath("T:\\public")));
  ::umask(was);
  EXPECT_EQ(mode_of(drive / "public"), 0664u);
}

// A descriptor gives no set-user-id or set-group-id bit: a file that had one keeps only the mode the
// descriptor gives; a folder keeps its set-group-id and sticky bits.
TEST(ntsecurity_linux, a_descriptor_gives_no_set_id_bit) {
  scratch_drive drive;
  namespace sd = security_descriptor;
  std::ofstream(drive / "tool") << "x";
  fs::create_directory(drive / "shared");
  const std::vector<uint8_t> bytes =
      sd::build(0, qkaSID(), qkaSID(), true,
                sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(geteuid())}, {0, 0, 0x1200A9, sd::everyone_sid()}}));
  for (const mode_t set_id : {04000, 02000, 06000}) {
    SCOPED_TRACE(set_id);
    ASSERT_EQ(::chmod((drive / "tool").c_str(), set_id | 0755), 0);
    ASSERT_EQ(linux_security_provider().SetFileSecurity(upath("T:\\tool"), 0x4, bytes.data(), bytes.size()), 0u);
    EXPECT_EQ(mode_of(drive / "tool"), 0755u);
  }
  ASSERT_EQ(::chmod((drive / "shared").c_str(), 03700), 0);
  ASSERT_EQ(linux_security_provider().SetFileSecurity(upath("T:\\shared"), 0x4, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(mode_of(drive / "shared"), 03755u);
}

// Owners without accounts (as root, who may give files to them): captured apart from each other, and
// a set-id bit never passed on to a new owner.
TEST(ntsecurity_linux, owners_without_accounts_and_set_id_bits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other owners needs root";
  scratch_drive drive;
  namespace sd = security_descriptor;
  std::ofstream(drive / "unknown") << "x";
  ASSERT_EQ(::chown((drive / "unknown").c_str(), 54321, 54322), 0);
  ::chmod((drive / "unknown").c_str(), 0640);
  ntsecurity read;
  ASSERT_TRUE(read.init(upath("T:\\unknown"), false));
  EXPECT_EQ(read.mode, 0640);
  ntsecurity::cleanup();

  std::ofstream(drive / "f") << "x";
  ::chmod((drive / "f").c_str(), 04755);
  const std::vector<uint8_t> bytes =
      sd::build(0, sd::unix_user_sid(54321), qkaSID(), true,
                sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(54321)}, {0, 0, 0x1200A9, sd::everyone_sid()}}));
  ASSERT_EQ(linux_security_provider().SetFileSecurity(upath("T:\\f"), 0x5, bytes.data(), bytes.size()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((drive / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Files made for a restore are private while their data is written and folders 0750, whatever the
// umask; a file replaced is a new file, so another name of the old one keeps its data.
TEST(ntsecurity_linux, made_private_whatever_the_umask) {
  scratch_drive drive;
  const mode_t was = ::umask(0);
  bool encrypted = false, in_use = false, short_exists = false;
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\new.txt"), false, 0, ustring(), osplatform::kind(), encrypted, in_use,
                                     short_exists));
  EXPECT_TRUE(sql_create_folder("T:\\folder"));
  ::umask(was);
  EXPECT_EQ(mode_of(drive / "new.txt"), 0600u);
  EXPECT_EQ(mode_of(drive / "folder"), 0750u);

  std::ofstream(drive / "elsewhere") << "keep";
  ASSERT_EQ(::link((drive / "elsewhere").c_str(), (drive / "old.txt").c_str()), 0);
  EXPECT_TRUE(ntsecurity::createfile(upath("T:\\old.txt"), false, 0, ustring(), osplatform::kind(), encrypted, in_use,
                                     short_exists));
  EXPECT_EQ(read_test_file(drive / "elsewhere"), "keep");
  EXPECT_EQ(fs::file_size(drive / "old.txt"), 0u);
  EXPECT_EQ(fs::hard_link_count(drive / "elsewhere"), 1u);
}

}  // namespace ntsecurity_files_tests
