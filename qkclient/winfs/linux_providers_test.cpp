// This machine's providers over a scratch folder mapped as a drive: real symbolic links, folders on
// another device, by-uuid and by-label links under scratch roots, and a file system mounted in the
// scratch folder by a child that has a mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "capture.h"
#include "path/path_services.h"
#include "path/path_test_support.h"
#include "platform/drives.h"
#include "scratch_folder.h"
#include "winfs/linux_machine.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/winfs_path_services.h"
#include "winfs/wservice.h"

namespace linux_providers_tests {

// A folder on another device than the scratch folder, or "" when this machine has none.
std::string other_device(const std::string& scratch) {
  struct stat here {
  }, there{};
  if (stat(scratch.c_str(), &here) != 0) return "";
  // The first candidate that is a folder and has a different st_dev wins; one that does not exist
  // is passed over.
  for (const char* candidate : {"/dev/shm", "/proc", "/sys"})
    if (stat(candidate, &there) == 0 && S_ISDIR(there.st_mode) && there.st_dev != here.st_dev) return candidate;
  return "";
}

// This machine's providers and this layer's path services, for a scope.
class linux_services {
 public:
  linux_services() {
    install_volume_provider(nullptr);
    install_reparse_provider(nullptr);
    install_winfs_path_services();
  }
  ~linux_services() {
    path_services::install(nullptr);
    install_volume_provider(nullptr);
  }
  linux_services(const linux_services&) = delete;
  linux_services& operator=(const linux_services&) = delete;
};

// Gives each test a drive T: with a folder, a five-byte file and one link of each kind: absolute,
// relative, to a file and dangling. `other` tells whether the link to another device was made too.
class linux_providers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((drive / "dir").c_str(), 0700), 0);
    std::ofstream(drive / "dir/file") << "12345";
    ASSERT_EQ(symlink((drive / "dir").c_str(), (drive / "abs").c_str()), 0);
    ASSERT_EQ(symlink("dir", (drive / "rel").c_str()), 0);
    ASSERT_EQ(symlink("dir/file", (drive / "filelink").c_str()), 0);
    // symlink does not check its target, and nothing in these tests creates "nowhere".
    ASSERT_EQ(symlink("nowhere", (drive / "dangling").c_str()), 0);
    other = other_device(drive.path());
    // Without a second device the link is missing, so tests that use it must look at `other`
    // first.
    if (!other.empty()) ASSERT_EQ(symlink(other.c_str(), (drive / "elsewhere").c_str()), 0);
  }
  // Members are built in this order and destroyed in reverse, so the services go away while T: is
  // still mapped.
  scratch_drive drive{"T:"};
  linux_services services;
  std::string other;
};

// A link answers for itself and not for its target: 0x400 marks the reparse point, and 0x10 is
// added when the link leads to a folder. A dangling link leads to none, so it has 0x400 alone.
TEST_F(linux_providers, attributes_of_entries_and_links) {
  ReparseProvider& rp = reparse_provider();
  const struct {
    const char* path;
    uint32_t attributes;
  } rows[] = {
      {"T:\\dir", 0x10},  {"T:\\dir\\file", 0x80}, {"T:\\abs", 0x410},
      {"T:\\rel", 0x410}, {"T:\\filelink", 0x400}, {"T:\\dangling", 0x400},
  };
  for (const auto& r : rows) {
    // Starts at a value other than 0, so the check below proves that a successful call writes the
    // error.
    uint32_t error = 7;
    EXPECT_EQ(rp.GetFileAttributes(upath(r.path), error), r.attributes) << r.path;
    EXPECT_EQ(error, 0u);
  }
  uint32_t error = 0;
  EXPECT_EQ(rp.GetFileAttributes(upath("T:\\missing"), error), INVALID_FILE_ATTRIBUTES);
  // A missing entry in a mapped drive is "file not found" (2), while a drive that is not mapped is
  // "path not found" (3).
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(rp.GetFileAttributes(upath("Q:\\unmapped"), error), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(error, 3u);
  uint64_t size = 0;
  EXPECT_EQ(rp.GetFileSize(upath("T:\\dir\\file"), size), 0u);
  EXPECT_EQ(size, 5u);
}

TEST_F(linux_providers, links_read_as_the_platforms_reparse_points) {
  const struct {
    const char* path;
    int32_t type;
    const char* target;
    const char* absolute;
  } rows[] = {
      {"T:\\abs", REPARSE_USER_SYMLINK_DIR, "T:\\dir", ""},
      {"T:\\rel", REPARSE_USER_SYMLINK_DIR, "dir", "T:\\dir"},
      {"T:\\filelink", REPARSE_USER_SYMLINK_FILE, "dir\\file", "T:\\dir\\file"},
      {"T:\\dangling", REPARSE_USER_SYMLINK_FILE, "nowhere", "T:\\nowhere"},
      {"T:\\dir", REPARSE_NONE, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    upath target, absolute;
    uint32_t attributes = 0;
    EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath(r.path), target, &attributes, &absolute), r.type);
    EXPECT_EQ(target.image("\\").to_std(), r.target);
    EXPECT_EQ(absolute.image("\\").to_std(), r.absolute);
  }
  // The size is that of the file behind the link, the five bytes of "12345", not the length of the
  // link's text.
  EXPECT_EQ(ReparsePoints::GetReparseTargetFileSize(upath("T:\\filelink")), 5u);
  // The checks below need the link to another device.
  if (other.empty()) return;
  upath target;
  EXPECT_EQ(ReparsePoints::GetReparsePointInfo(upath("T:\\elsewhere"), target), REPARSE_USER_SYMLINK_DIR);
  EXPECT_EQ(target.image("/").to_std(), other);  // outside every drive: the native path itself
}

// Two links that name each other never reach a file, so following has to end by a count. The size
// is then 0 and the message that gives the limit is logged.
TEST_F(linux_providers, a_link_loop_is_a_link_whose_size_is_0) {
  ASSERT_EQ(symlink("loop_b", (drive / "loop_a").c_str()), 0);
  ASSERT_EQ(symlink("loop_a", (drive / "loop_b").c_str()), 0);
  line_capture lines;
  EXPECT_EQ(ReparsePoints::GetReparseTargetFileSize(upath("T:\\loop_a")), 0u);
  EXPECT_TRUE(lines.contains("stops after following 40 links"));
}

// Walks from a path to its volume root, from the root to the volume name, and from the name back
// to the paths and the file system, so each answer is checked against the one before it.
TEST_F(linux_providers, a_drive_is_a_volume_root_and_its_folders_are_not) {
  VolumeProvider& vp = volume_provider();
  ustring root, name, again;
  ASSERT_EQ(vp.GetVolumePathName(upath("T:\\dir\\file"), 260, root), 0u);
  EXPECT_EQ(root.to_std(), "T:\\");
  ASSERT_EQ(vp.GetVolumeNameForVolumeMountPoint(upath("T:\\"), 260, name), 0u);
  EXPECT_EQ(name.substr(0, 11).to_std(), "\\\\?\\Volume{");
  // Through a link to a folder of the same volume, and for the GUID path itself: the same volume.
  ASSERT_EQ(vp.GetVolumePathName(upath("T:\\abs\\file"), 260, root), 0u);
  EXPECT_EQ(root.to_std(), "T:\\");
  // A volume name is itself accepted as a mount point and must give the same name back.
  ASSERT_EQ(vp.GetVolumeNameForVolumeMountPoint(upath(name), 260, again), 0u);
  EXPECT_EQ(again.to_std(), name.to_std());
  EXPECT_EQ(vp.GetVolumeNameForVolumeMountPoint(upath("T:\\dir\\"), 260, again), 4390u);
  EXPECT_EQ(vp.GetVolumePathName(upath("T:\\dir"), 3, root), 206u);  // "T:\" and its terminator need 4

  stringlist names;
  uint32_t needed = 0;
  ASSERT_EQ(vp.GetVolumePathNamesForVolumeName(name, 5200, names, needed), 0u);
  EXPECT_TRUE(names.contains("T:\\"));
  // Two units cannot hold even "T:\", so the call answers 234, more data, and `needed` tells the
  // room the list takes.
  EXPECT_EQ(vp.GetVolumePathNamesForVolumeName(name, 2, names, needed), 234u);
  EXPECT_EQ(needed, list_units(names));
  EXPECT_EQ(vp.GetDriveType(upath("T:\\")), winInfo::drive_type('T'));

  volume_information info;
  ASSERT_EQ(vp.GetVolumeInformation(upath("T:\\"), info), 0u);
  // The scratch folder may lie on any file system, so the expected type is read from the mount
  // table. The real path is used because holding() compares text and does not follow links.
  const mount_entry* mount = linux_machine::instance().mounts()->holding(real_path_of(drive.path()));
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(info.fs_name.to_std(), mount->fstype);
  EXPECT_EQ(info.flags & 0x7u, 0x7u);  // case-sensitive, case-preserving, Unicode
  const volinfo v = VolumeInfo::getVolInfo(upath("T:\\dir\\file"), false);
  EXPECT_EQ(v.fs_name.to_std(), mount->fstype);
  EXPECT_EQ(v.fs_kind, 0);

  upath guid;
  ASSERT_TRUE(VolumeInfo::getVolumeGuid(upath("T:\\dir\\file"), guid));
  EXPECT_EQ(guid.image("\\").to_std(), name.to_std());
  // T:\abs leads to T:\dir, so both sides end on one device.
  EXPECT_TRUE(PathsOnSameVolume(upath("T:\\dir"), upath("T:\\abs")));
}

// The same question is asked of a link that leaves the volume and of one that stays on it, so a
// result that ignored the target would fail one half.
TEST_F(linux_providers, a_link_to_another_device_leads_to_another_volume) {
  if (other.empty()) GTEST_SKIP() << "no folder on another device";
  EXPECT_EQ(upath("T:\\elsewhere\\x").getMountPath().image("\\").to_std(), "T:\\elsewhere\\");
  EXPECT_EQ(upath("T:\\abs\\file").getMountPath().image("\\").to_std(), "T:\\");
  EXPECT_FALSE(PathsOnSameVolume(upath("T:\\dir"), upath("T:\\elsewhere\\x")));
  // With these options a link to another volume is not traversed, while the link inside the volume
  // still is.
  ReparsePoints::SetRestoreOptions(0, 1, true, true, false, false);
  EXPECT_FALSE(
      ShouldTraverseReparsePoint(upath("T:\\elsewhere"), REPARSE_USER_SYMLINK_DIR, upath("T:\\elsewhere\\"), 0));
  EXPECT_TRUE(ShouldTraverseReparsePoint(upath("T:\\abs"), REPARSE_USER_SYMLINK_DIR, upath("T:\\dir"), 0));
  // The options belong to the class and outlast this test, so the flags are turned off again for
  // the tests that follow.
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
}

TEST_F(linux_providers, a_folder_listing_carries_the_reparse_tags) {
  find_data entry;
  uint32_t error = 0;
  std::unique_ptr<reparse_find> search = reparse_provider().FindFirstFile(upath("T:\\*"), entry, error);
  ASSERT_TRUE(search);
  // FindFirstFile has already delivered the first entry, so it is recorded before the loop asks
  // for the next.
  std::string seen = entry.name.to_std();
  while (search->next(entry) == 0) {
    seen += " " + entry.name.to_std();
    // 0xA000000C is the Windows tag of a symbolic link; a plain folder carries 0.
    if (entry.name == ustring("abs")) EXPECT_EQ(entry.reserved0, 0xA000000Cu);
    if (entry.name == ustring("dir")) EXPECT_EQ(entry.reserved0, 0u);
  }
  EXPECT_EQ(search->close(), 0u);
  // The whole string is compared, so the order counts as well: the two dot entries first, then the
  // names sorted.
  EXPECT_EQ(seen, std::string(". .. abs dangling dir ") + (other.empty() ? "" : "elsewhere ") + "filelink rel");
  EXPECT_FALSE(reparse_provider().FindFirstFile(upath("T:\\missing\\*"), entry, error));
  // With a wildcard the missing part is the folder to be searched, which gives 3; below, the
  // folder exists and only the last element is missing, which gives 2.
  EXPECT_EQ(error, 3u);
  EXPECT_FALSE(reparse_provider().FindFirstFile(upath("T:\\missing"), entry, error));
  EXPECT_EQ(error, 2u);
  // A search for the link's exact name finds the link and not the folder behind it, so the name is
  // "rel" and the reparse bit is set.
  ASSERT_TRUE(reparse_provider().FindFirstFile(upath("T:\\rel"), entry, error));
  EXPECT_EQ(entry.name.to_std(), "rel");
  EXPECT_EQ(entry.attributes, 0x410u);
}

TEST_F(linux_providers, the_path_probes_and_mount_paths_go_through_the_providers) {
  // This machine has no cluster service and no cluster utilities: the neutral answers.
  ustring folder = "untouched";
  EXPECT_FALSE(wservice::is_csv_service_installed(folder));
  // The call answers false and must leave the caller's text alone.
  EXPECT_EQ(folder.to_std(), "untouched");
  EXPECT_TRUE(VolumeInfo::get_csv_mntpts(true).empty());
  // 1060 is the Windows error for a service that does not exist.
  EXPECT_EQ(query_service_state("ClusSvc", ""), 1060);
  // These static probes reach the providers through the path services that the fixture installed,
  // so they must agree with the direct calls in the tests above.
  EXPECT_EQ(path_services::GetFileAttributes(upath("T:\\abs")), 0x410u);
  upath target, second;
  uint32_t tag = 0;
  EXPECT_EQ(path_services::GetReparsePointInfo(upath("T:\\rel"), target, tag, second), REPARSE_USER_SYMLINK_DIR);
  EXPECT_EQ(tag, 0xA000000Cu);
  EXPECT_EQ(second.image("\\").to_std(), "T:\\dir");
}

// ---- The mount table.

TEST(mountinfo, lines_are_read_with_their_escapes_and_optional_fields) {
  mount_entry e;
  // Two optional fields put the dash at field 8; the second line has none, which puts it at field
  // 6. Both must find type and source behind it.
  ASSERT_TRUE(parse_mountinfo_line(
      "36 35 98:0 /mnt1 /mnt/with\\040blank rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue", e));
  EXPECT_EQ(e.major, 98u);
  EXPECT_EQ(e.minor, 0u);
  EXPECT_EQ(e.root, "/mnt1");
  EXPECT_EQ(e.mount_point, "/mnt/with blank");
  EXPECT_EQ(e.options, "rw,noatime");
  EXPECT_EQ(e.fstype, "ext3");
  EXPECT_EQ(e.source, "/dev/root");
  EXPECT_EQ(e.super_options, "rw,errors=continue");
  ASSERT_TRUE(parse_mountinfo_line("25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw", e));
  EXPECT_EQ(e.mount_point, "/dev/shm");
  // \134 is 64 + 24 + 4 = 92, the backslash, and \011 is 9, the tab. The line ends after the
  // source, so the super options stay empty.
  ASSERT_TRUE(parse_mountinfo_line("1 1 0:1 / /a\\134b\\011c rw - x y", e));
  EXPECT_EQ(e.mount_point, "/a\\b\tc");
  EXPECT_TRUE(e.super_options.empty());
  // Each row breaks one thing: no text, no dash, no source, no colon in the device, letters for
  // numbers, a relative mount point. The last row has only a cut-off escape and is the one that
  // parses.
  for (const char* bad : {"", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1", "36 35 98:0 / /x rw - ext4",
                          "36 35 98 / /x rw - ext4 /dev/a rw", "36 35 a:b / /x rw - ext4 /dev/a rw",
                          "36 35 1:2 / relative rw - ext4 /dev/a rw", "36 35 1:2 / /x\\04 rw - ext4 /dev/a rw"}) {
    mount_entry none;
    const bool parsed = parse_mountinfo_line(bad, none);
    // In "/x\04" the backslash is at index 2 and the text has 5 characters, so 2 + 3 < 5 fails and
    // nothing is decoded.
    if (std::string(bad).find("\\04 ") != std::string::npos) {
      EXPECT_TRUE(parsed);  // a broken escape stays as it is written
      EXPECT_EQ(none.mount_point, "/x\\04");
    } else {
      EXPECT_FALSE(parsed) << bad;
    }
  }
  // Five lines give four entries, since "garbage" is skipped, and the last line has no newline.
  const mount_table t = mount_table::parse(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:5 / /data rw - tmpfs none rw\n"
      "garbage\n"
      "3 1 8:2 / /data rw - xfs /dev/sda2 rw\n"
      "4 3 8:3 / /data/deep rw - xfs /dev/sda3 rw");
  ASSERT_EQ(t.entries().size(), 4u);
  EXPECT_EQ(t.at("/data")->fstype, "xfs");  // the later mount hides the earlier one
  // "/data/deep" is a prefix of "/data/deeper" as text but not by element, so the path falls to
  // /data, where the later mount 8:2 wins over 0:5.
  EXPECT_EQ(t.holding("/data/deeper")->minor, 2u);
  EXPECT_EQ(t.holding("/data/deep/x")->minor, 3u);
  EXPECT_EQ(t.holding("/etc")->minor, 1u);
  // of_device ignores hiding: 0:5 is found although the mount 8:2 covers its folder.
  EXPECT_EQ(t.of_device(0, 5)->mount_point, "/data");
  EXPECT_EQ(t.at("/nowhere"), nullptr);
}

TEST(linux_volume_names, a_file_system_uuid_and_label_name_the_volume) {
  scratch_folder roots;
  struct stat st {};
  // The real device of the scratch folder goes into the made-up sys tree, because the providers
  // below stat a real folder and must arrive at the same numbers.
  ASSERT_EQ(stat(roots.path().c_str(), &st), 0);
  const std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  roots.write("sys/vdz/dev", numbers + "\n");
  roots.write("sys/other/dev", "250:250\n");
  ASSERT_EQ(mkdir((roots / "disk").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((roots / "disk/by-uuid").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((roots / "disk/by-label").c_str(), 0700), 0);
  // This link leads to other numbers, so a search that took the first link without comparing would
  // give the wrong name. The targets need not exist, as only the last element of the link's text
  // is used.
  ASSERT_EQ(symlink("../../other", (roots / "disk/by-uuid/11111111-2222-3333-4444-555555555555").c_str()), 0);
  ASSERT_EQ(symlink("../../vdz", (roots / "disk/by-uuid/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").c_str()), 0);
  ASSERT_EQ(symlink("../../vdz", (roots / "disk/by-label/My\\x20Data").c_str()), 0);
  // Only two roots are replaced; mountinfo keeps its default and is this process's real table.
  linux_machine machine({.dev_disk = roots / "disk", .sys_block = roots / "sys"});
  EXPECT_EQ(machine.volume_name(major(st.st_dev), minor(st.st_dev)).to_std(),
            "\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\");
  EXPECT_EQ(machine.volume_label(major(st.st_dev), minor(st.st_dev)).to_std(), "My Data");
  // Without a UUID the device numbers make the name; a FAT serial is padded into the GUID form.
  EXPECT_EQ(machine.volume_name(7, 42).to_std(), "\\\\?\\Volume{00000007-0000-0000-0000-00000000002a}\\");
  // The link is added after the machine has been used. That is no problem, as no name for 8:9 has
  // been asked for and cached yet.
  ASSERT_EQ(symlink("../../serial", (roots / "disk/by-uuid/12AB-34CD").c_str()), 0);
  roots.write("sys/serial/dev", "8:9\n");
  EXPECT_EQ(machine.volume_name(8, 9).to_std(), "\\\\?\\Volume{00000000-0000-0000-0000-000012ab34cd}\\");

  // The providers of that machine name the scratch folder's volume so, and give its label.
  scratch_drive drive("U:");
  std::unique_ptr<VolumeProvider> vp = make_linux_volume_provider(machine);
  ustring name;
  ASSERT_EQ(vp->GetVolumeNameForVolumeMountPoint(upath("U:\\"), 260, name), 0u);
  EXPECT_EQ(name.to_std(), "\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\");
  volume_information info;
  // The same GUID in capitals must find the volume, since names are compared without regard to
  // case.
  ASSERT_EQ(vp->GetVolumeInformation(upath("\\\\?\\Volume{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\\"), info), 0u);
  EXPECT_EQ(info.label.to_std(), "My Data");
}

// ---- A file system mounted in the scratch folder.

// The checks of a mount inside the drive, run in a child with a mount namespace of its own; answers
// the number of failed checks (each printed), or 77 when the child cannot mount.
int mounted_volume_checks(const std::string& scratch) {
  // The child's own mount namespace: directly with the privilege, else inside a user namespace
  // where this user is root.
  if (unshare(CLONE_NEWNS) != 0) {
    // Read before unshare, because in a new user namespace without a mapping getuid no longer
    // returns the outer id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this comes first. Each stream is a temporary that is flushed and closed at the end of its
    // statement, which keeps the order.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps a single id: 0 inside the namespace is this user outside.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Makes every mount private, so that the tmpfs mounted below does not spread to the namespace
  // this one was copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  int failures = 0;
  // Failures are counted and printed, since a test assertion that fails in the forked child would
  // not be recorded in the parent; only the exit status gets there.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      fprintf(stderr, "mounted volume check failed: %s\n", what.c_str());
      ++failures;
    }
  };
  // A machine of its own: its mount table is this namespace's, read before the mount.
  linux_machine machine;
  // Built over the local machine and not over instance(): a descriptor the parent opened before
  // the fork would go on showing the parent's mounts.
  std::unique_ptr<VolumeProvider> vp = make_linux_volume_provider(machine);
  std::unique_ptr<ReparseProvider> rp = make_linux_reparse_provider(machine);
  install_volume_provider(vp.get());
  install_reparse_provider(rp.get());
  install_winfs_path_services();
  const std::string folder = scratch + "/mnt";
  // This first call opens and reads the table. The check after the mount can then pass only if the
  // change is noticed and the table read again.
  check(machine.mounts()->at(folder) == nullptr, "no mount yet");
  if (mount("qk_test", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  std::ofstream(folder + "/inside") << "x";
  check(machine.mounts()->at(folder) != nullptr, "the table is read again after the mount");

  uint32_t error = 0;
  // On disk mnt is an ordinary folder; it counts as a reparse point because a file system is
  // mounted there.
  check(rp->GetFileAttributes(upath("T:\\mnt"), error) == 0x410, "the mount folder is a reparse point");
  upath target;
  check(ReparsePoints::GetReparsePointInfo(upath("T:\\mnt"), target) == REPARSE_USER_DIR_JUNCTION,
        "a mount folder outside the tables reads as a junction");
  check(target.isVolumeGuidPath(), "to its volume: " + target.image("\\").to_std());
  ustring root, name, drive_name;
  // The mount folder is longer than the drive's folder and also holds the path, so volume_root
  // keeps the mount.
  check(vp->GetVolumePathName(upath("T:\\mnt\\inside"), 260, root) == 0 && root == ustring("T:\\mnt\\"),
        "the volume root is the mount folder: " + root.to_std());
  check(vp->GetVolumeNameForVolumeMountPoint(upath("T:\\mnt\\"), 260, name) == 0, "the mounted volume's name");
  check(vp->GetVolumeNameForVolumeMountPoint(upath("T:\\"), 260, drive_name) == 0 && !(name == drive_name),
        "two volumes: " + name.to_std() + " " + drive_name.to_std());
  // The junction's target has no closing backslash while a volume name ends in one, so it is added
  // before comparing.
  check(target.image("\\") + "\\" == name, "the junction names the mounted volume");
  stringlist names;
  uint32_t needed = 0;
  check(vp->GetVolumePathNamesForVolumeName(name, 5200, names, needed) == 0 && names.contains("T:\\mnt\\"),
        "the mount folder is one of its names");
  check(upath("T:\\mnt\\inside").getMountPath().image("\\") == ustring("T:\\mnt\\"), "the mount path");
  check(upath("T:\\dir\\file").getMountPath().image("\\") == ustring("T:\\"), "the drive's mount path");
  const volinfo v = VolumeInfo::getVolInfo(upath("T:\\mnt\\inside"), false);
  check(v.fs_name == ustring("tmpfs"), "the mounted file system: " + v.fs_name.to_std());
  check(!PathsOnSameVolume(upath("T:\\dir"), upath("T:\\mnt\\inside")), "different volumes");
  check(!ReparsePoints::PathsOnSameMountedVolume(upath("T:\\mnt\\inside"), upath("T:\\dir")),
        "different mounted volumes");
  // The providers are locals of this function, so they are uninstalled before it returns and
  // destroys them.
  path_services::install(nullptr);
  install_volume_provider(nullptr);
  install_reparse_provider(nullptr);
  umount(folder.c_str());
  // Becomes the exit status of the child. There are far fewer checks than 77, so a count cannot be
  // mistaken for the answer that means no mount.
  return failures;
}

// The mount is made in a forked child, so the test process keeps its own namespace and providers.
// The folder is created before the fork, and the child finds it through the same drive mapping.
TEST_F(linux_providers, a_mounted_file_system_is_a_volume_of_its_own) {
  ASSERT_EQ(mkdir((drive / "mnt").c_str(), 0700), 0);
  // Empties the output buffers first; otherwise the child would inherit unwritten text that could
  // be printed twice.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so the child does not tear down the scratch drive
  // that the parent still uses.
  if (child == 0) _exit(mounted_volume_checks(drive.path()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failed checks above";
}

}  // namespace linux_providers_tests
