// Volume names, GUID paths and cluster shared volumes against the fake providers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "winfs/mount_point_tables.h"
#include "winfs/volumeinfo.h"
#include "winfs/winfs_test_support.h"
#include "winfs/wservice.h"

namespace volume_names_tests {

// Builds a volume for the fake provider. The order of `mounts` matters, since the fake lists them
// in it; without a device the device look-up has no answer.
fake_volume_provider::volume named_volume(const char* guid, std::initializer_list<const char*> mounts,
                                          const char* device = "") {
  fake_volume_provider::volume v;
  v.guid = guid;
  for (const char* m : mounts) v.mount_paths.push_back(m);
  v.info.fs_name = "NTFS";
  v.info.flags = 0x8;
  v.device = device;
  return v;
}

class volume_names : public ::testing::Test {
 protected:
  // Volume{x} has a folder as its single mount path and no device: it serves the cases where no
  // drive can be shown and no device found.
  void SetUp() override {
    fakes.volumes.add_volume(named_volume("\\\\?\\Volume{c}\\", {"C:\\"}, "\\Device\\HarddiskVolume1"));
    // Mounted in a folder first and as a drive second: the display name is still the drive.
    fakes.volumes.add_volume(named_volume("\\\\?\\Volume{d}\\", {"C:\\mnt\\d\\", "D:\\"}, "\\Device\\HarddiskVolume2"));
    fakes.volumes.add_volume(named_volume("\\\\?\\Volume{x}\\", {"C:\\only\\here\\"}));
    fakes.reparse.add_dir("C:\\mnt");
    fakes.reparse.add_junction("C:\\mnt\\d", "\\??\\Volume{d}\\");
  }
  winfs_fakes fakes;
  line_capture lines;
};

// Asks for the same path twice, differing in case; the count of GetVolumePathName calls, unchanged
// the second time, proves that the cache answered.
TEST_F(volume_names, the_guid_of_a_path_is_its_volumes_and_is_cached) {
  upath guid;
  ASSERT_TRUE(VolumeInfo::getVolumeGuid(upath("C:\\only\\here\\file"), guid));
  EXPECT_EQ(guid.image("\\").to_std(), "\\\\?\\Volume{x}\\");  // not the GUID of C:, which holds the folder
  EXPECT_TRUE(lines.contains("getVolumeGuid volGuid of 'C:\\only\\here\\file' is '\\\\?\\Volume{x}\\'"));
  const int asked = fakes.volumes.calls("GetVolumePathName");
  ASSERT_TRUE(VolumeInfo::getVolumeGuid(upath("c:\\ONLY\\here\\file"), guid));  // the cache ignores case
  EXPECT_EQ(fakes.volumes.calls("GetVolumePathName"), asked);

  // A path the platform cannot place: false, the answer untouched.
  fakes.volumes.fail_volume_path("Z:", 3);
  // Filled beforehand, so that a failing call which wrote its answer would show.
  upath kept("K:\\kept");
  EXPECT_FALSE(VolumeInfo::getVolumeGuid(upath("Z:\\a"), kept));
  EXPECT_EQ(kept.image("\\").to_std(), "K:\\kept");
  EXPECT_TRUE(lines.contains("getVolumeGuid GetVolumePathName(Z:\\a) failed - code 3: "));
}

TEST_F(volume_names, the_guid_cache_keeps_100_answers) {
  // The cache lines are printed only while trace_on() holds, which this flag turns on for the
  // test.
  xflag_guard trace(18, 0x400);
  upath guid;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(VolumeInfo::getVolumeGuid(upath(ustring("C:\\f" + std::to_string(i))), guid));
  EXPECT_TRUE(lines.contains("getVolumeGuid cache updated"));
  EXPECT_TRUE(lines.contains("  C:\\f99 -> \\\\?\\Volume{c}\\"));
  // Drops the lines of the filling, or the check below that no update is logged would meet those.
  lines.clear();
  const upath extra("C:\\the101st");
  // Two rounds, because one miss would not show that the path went unstored: 100 calls for the
  // filling and one for each round make 102.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(VolumeInfo::getVolumeGuid(extra, guid));  // answered, not stored
    EXPECT_EQ(guid.image("\\").to_std(), "\\\\?\\Volume{c}\\");
  }
  EXPECT_EQ(fakes.volumes.calls("GetVolumePathName"), 102);
  EXPECT_TRUE(lines.contains("getVolumeGuid cache miss on 'C:\\the101st'"));
  EXPECT_FALSE(lines.contains("getVolumeGuid cache updated"));
  // An early path still answers without a call, so the extra one pushed nothing out.
  ASSERT_TRUE(VolumeInfo::getVolumeGuid(upath("C:\\f42"), guid));
  EXPECT_EQ(fakes.volumes.calls("GetVolumePathName"), 102);
}

TEST_F(volume_names, a_volumes_other_names) {
  EXPECT_TRUE(volumeinfo::IsVolume(upath("C:\\mnt\\d")));
  EXPECT_TRUE(volumeinfo::IsVolume(upath("D:")));
  EXPECT_FALSE(volumeinfo::IsVolume(upath("C:\\mnt")));
  EXPECT_TRUE(
      lines.contains("volumeinfo::IsVolume(): GetVolumeNameForVolumeMountPoint(C:\\mnt\\) failed with code 4390"));

  // The junction's folder belongs to Volume{d}, not to C:, and the part below it is dropped from
  // the answer.
  EXPECT_EQ(unique_volume_name(upath("C:\\mnt\\d\\data")).image("\\").to_std(), "\\\\?\\Volume{d}\\");
  EXPECT_EQ(unique_volume_name_text("D:\\x").to_std(), "\\\\?\\Volume{d}\\");
  EXPECT_EQ(unique_volume_name(upath("Q:\\unknown")).image("\\").to_std(), "Q:\\unknown");

  EXPECT_EQ(VolumeInfo::GetVolumePathNamesForVolume(upath("D:\\x")).join('|').to_std(), "C:\\mnt\\d\\|D:\\");
  EXPECT_TRUE(VolumeInfo::GetVolumePathNamesForVolume(upath()).isempty());
  EXPECT_EQ(volume_display_name(upath("C:\\mnt\\d\\x")).to_std(), "D:\\");
  EXPECT_EQ(volume_display_name_of_text("C:\\only\\here").to_std(), "C:\\only\\here\\");
  EXPECT_EQ(volume_display_name(upath("Q:\\unknown")).to_std(), "Q:\\unknown");

  EXPECT_EQ(volume_device_path(upath("D:\\")).image("\\").to_std(), "\\Device\\HarddiskVolume2");
  EXPECT_EQ(volume_device_path(upath("\\\\?\\Volume{c}\\")).image("\\").to_std(), "\\Device\\HarddiskVolume1");
  // A shadow copy's name is its device path already: the platform is not asked.
  const int asked = fakes.volumes.calls("QueryDosDevice");
  EXPECT_EQ(volume_device_path(upath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\")).image("\\").to_std(),
            "\\Device\\HarddiskVolumeShadowCopy3");
  EXPECT_EQ(fakes.volumes.calls("QueryDosDevice"), asked);
  // Volume{x} was added with no device, so QueryDosDevice fails and the answer is the path asked
  // for, not its GUID path.
  EXPECT_EQ(volume_device_path(upath("C:\\only\\here")).image("\\").to_std(), "C:\\only\\here");  // no device known
}

// mounts_set() lists what reached the fake and succeeded: + for a set, - for a delete. The calls
// with an empty argument are turned away before the provider, and the one refused with error 5
// leaves no entry.
TEST_F(volume_names, mount_points_are_set_and_deleted_only_with_their_functions) {
  EXPECT_TRUE(set_volume_mount_point(upath("C:\\mnt\\e\\"), "\\\\?\\Volume{e}\\"));
  EXPECT_TRUE(delete_volume_mount_point(upath("C:\\mnt\\e\\")));
  EXPECT_FALSE(set_volume_mount_point(upath(), "\\\\?\\Volume{e}\\"));
  EXPECT_FALSE(set_volume_mount_point(upath("C:\\mnt\\e\\"), ""));
  EXPECT_FALSE(delete_volume_mount_point(upath()));
  fakes.volumes.mount_point_error = 5;
  EXPECT_FALSE(set_volume_mount_point(upath("C:\\mnt\\f\\"), "\\\\?\\Volume{f}\\"));
  EXPECT_EQ(fakes.volumes.mounts_set(),
            (std::vector<std::string>{"+C:\\mnt\\e\\=\\\\?\\Volume{e}\\", "-C:\\mnt\\e\\"}));
}

// Follows the binding from failure to a kept success, counting the loads of the library.
// IsVolume() goes through the same binding, so its answer turns with it.
TEST(volume_binding, a_missing_function_fails_the_binding_until_it_is_there) {
  winfs_fakes fakes;
  fakes.volumes.add_volume(named_volume("\\\\?\\Volume{c}\\", {"C:\\"}));
  fakes.volumes.missing_functions = {"SetVolumeMountPointW"};
  EXPECT_FALSE(init_volume_functions());
  EXPECT_FALSE(init_volume_functions());  // a failure is not kept: the library is loaded again
  EXPECT_EQ(fakes.volumes.calls("load_volume_library"), 2);
  EXPECT_FALSE(volumeinfo::IsVolume(upath("C:\\")));
  fakes.volumes.missing_functions.clear();
  EXPECT_TRUE(init_volume_functions());
  const int loads = fakes.volumes.calls("load_volume_library");
  EXPECT_TRUE(init_volume_functions());  // a success is kept
  EXPECT_EQ(fakes.volumes.calls("load_volume_library"), loads);
  EXPECT_TRUE(volumeinfo::IsVolume(upath("C:\\")));

  // An optional function may be missing; only its own look-up goes without.
  install_volume_provider(&fakes.volumes);
  // Installing the provider again has cleared the kept success; without that,
  // init_volume_functions() would answer true and not see the changed fake.
  fakes.volumes.missing_functions = {"QueryDosDeviceW"};
  EXPECT_TRUE(init_volume_functions());
  EXPECT_EQ(volume_device_path(upath("C:\\")).image("\\").to_std(), "C:\\");
  fakes.volumes.library_loads = false;
  install_volume_provider(&fakes.volumes);
  EXPECT_FALSE(init_volume_functions());
}

TEST(volume_binding, systems_before_windows_2000_answer_only_the_guid) {
  winfs_fakes fakes;
  fakes.volumes.add_volume(named_volume("\\\\?\\Volume{c}\\", {"C:\\"}, "\\Device\\HarddiskVolume1"));
  // Code 9 is below the check for needed functions, and the rows marked above 9 are not looked up
  // at all.
  windows_version_scope nt4(9);
  EXPECT_TRUE(init_volume_functions());  // successful with what the version allows
  EXPECT_FALSE(volumeinfo::IsVolume(upath("C:\\")));
  EXPECT_EQ(unique_volume_name(upath("C:\\x")).image("\\").to_std(), "C:\\x");
  EXPECT_TRUE(VolumeInfo::GetVolumePathNamesForVolume(upath("C:\\x")).isempty());
  EXPECT_EQ(volume_device_path(upath("C:\\")).image("\\").to_std(), "C:\\");
  EXPECT_EQ(volume_display_name(upath("C:\\x")).to_std(), "C:\\x");
  // Refused because SetVolumeMountPointW was never bound, not because of its arguments.
  EXPECT_FALSE(set_volume_mount_point(upath("C:\\m\\"), "\\\\?\\Volume{c}\\"));
  upath guid;
  // getVolumeGuid() tests neither version nor binding, so it is the one look-up here that still
  // answers.
  EXPECT_TRUE(VolumeInfo::getVolumeGuid(upath("C:\\x"), guid));
  EXPECT_EQ(guid.image("\\").to_std(), "\\\\?\\Volume{c}\\");
}

// ---- Cluster shared volumes.

class csv_volumes : public ::testing::Test {
 protected:
  // Three junctions for three outcomes: Volume1 has a GUID, 5951 leads to the message that a
  // volume is not locally mounted, and 87 to the one for other errors. With SystemDrive unset the
  // storage folder is on C:; a value left in the environment could move it away from these
  // folders.
  void SetUp() override {
    unsetenv("SystemDrive");
    fakes.services.add_service({.name = "ClusSvc", .display = "Cluster Service"});
    fakes.volumes.cluster_load_error = 0;
    fakes.volumes.add_volume(named_volume("\\\\?\\Volume{c}\\", {"C:\\"}));
    fakes.reparse.add_dir("C:\\ClusterStorage");
    fakes.reparse.add_junction("C:\\ClusterStorage\\Volume1", "\\??\\Volume{v1}\\");
    fakes.reparse.add_junction("C:\\ClusterStorage\\Volume2", "\\??\\Volume{v2}\\");
    fakes.reparse.add_junction("C:\\ClusterStorage\\Volume3", "\\??\\Volume{v3}\\");
    fakes.reparse.add_dir("C:\\ClusterStorage\\Plain");
    fakes.volumes.add_csv_folder("C:\\ClusterStorage\\Volume1", "\\\\?\\Volume{v1}\\");
    fakes.volumes.add_csv_folder("C:\\ClusterStorage\\Volume2", "", 5951);
    fakes.volumes.add_csv_folder("C:\\ClusterStorage\\Volume3", "", 87);
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(csv_volumes, the_map_holds_the_locally_mounted_volumes) {
  const upath_map plain = VolumeInfo::get_csv_mntpts(false);
  // One of four folders remains: Volume2 and Volume3 fail the GUID call, and Plain is no junction.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.begin()->first.image("\\").to_std(), "C:\\ClusterStorage\\Volume1");
  // The separator flag governs both key and value: false strips even the one the platform gave.
  EXPECT_EQ(plain.begin()->second.image("\\").to_std(), "\\\\?\\Volume{v1}");
  const upath_map trailing = VolumeInfo::get_csv_mntpts(true);
  EXPECT_EQ(trailing.begin()->first.image("\\").to_std(), "C:\\ClusterStorage\\Volume1\\");
  EXPECT_EQ(trailing.begin()->second.image("\\").to_std(), "\\\\?\\Volume{v1}\\");
  EXPECT_TRUE(
      lines.contains("VolumeInfo::get_csv_mntpts: CSV volume C:\\ClusterStorage\\Volume2 is not locally mounted"));
  EXPECT_TRUE(
      lines.contains("VolumeInfo::get_csv_mntpts: Could not get GUID for CSV volume path for "
                     "C:\\ClusterStorage\\Volume3 - code 87: "));
  // Three junctions asked in each of two calls make 6: the map is built anew for the second call,
  // not cached.
  EXPECT_EQ(fakes.volumes.calls("ClusterGetVolumeNameForVolumeMountPoint"), 6);  // the plain folder is not asked

  // Fills two tables from the map; the look-ups vary the case and the trailing separator and must
  // still hit.
  register_csv_mount_points();
  EXPECT_EQ(win_mount_points_mapping().lookup("C:\\CLUSTERSTORAGE\\VOLUME1\\").to_std(), "\\\\?\\Volume{v1}");
  EXPECT_EQ(win_fs_path_map().lookup("c:\\clusterstorage\\volume1").to_std(), "\\\\?\\Volume{v1}");
}

TEST_F(csv_volumes, the_storage_folder_follows_the_system_drive) {
  setenv("SystemDrive", "S:", 1);
  ustring folder;
  EXPECT_FALSE(wservice::is_csv_service_installed(folder));  // S:\ClusterStorage does not exist
  EXPECT_EQ(folder.to_std(), "S:\\ClusterStorage");
  EXPECT_TRUE(VolumeInfo::get_csv_mntpts(false).empty());
  // The environment outlives the fixture, so the variable is taken out again for the tests that
  // follow.
  unsetenv("SystemDrive");
}

TEST_F(csv_volumes, older_systems_and_missing_utilities_have_no_map) {
  {
    windows_version_scope server2008(17);
    EXPECT_TRUE(VolumeInfo::get_csv_mntpts(false).empty());
    EXPECT_FALSE(init_csv_functions());
    EXPECT_EQ(fakes.volumes.calls("load_cluster_library"), 0);
  }
  // Now the version is new enough and the load itself fails; the map is empty again, but this time
  // both messages are printed.
  fakes.volumes.cluster_load_error = 126;
  EXPECT_TRUE(VolumeInfo::get_csv_mntpts(false).empty());
  EXPECT_TRUE(lines.contains("Info: Failed initialize ResUtils DLL for CSV APIs"));
  EXPECT_TRUE(lines.contains("Error: <12601>Can not load CSV Dll to build CSV mount points list"));
  fakes.volumes.cluster_load_error = 0;
  // The library loads but lacks its functions: it is released again, and the code reported is the
  // one left by the release, 1114.
  fakes.volumes.cluster_functions_present = false;
  fakes.volumes.cluster_release_error = 1114;
  EXPECT_FALSE(init_csv_functions());
  EXPECT_TRUE(lines.contains("Error: <12599>Failed lo initialize ResUtils DLL for CSV APIs, errorcode 1114"));
  EXPECT_EQ(fakes.volumes.calls("release_cluster_library"), 1);
}

TEST(csv_volume_map, a_storage_folder_with_no_volume_folders_gives_an_empty_map_quietly) {
  winfs_fakes fakes;
  fakes.services.add_service({.name = "ClusSvc"});
  fakes.volumes.cluster_load_error = 0;
  // The storage folder is itself a mount point, so the probe finds its "." entry; it holds nothing else.
  fakes.reparse.add_junction("C:\\ClusterStorage", "\\??\\Volume{root}\\");
  line_capture lines;
  EXPECT_TRUE(VolumeInfo::get_csv_mntpts(true).empty());
  EXPECT_TRUE(lines.contains("is_csv_mount_point: Return true FindFirstFile"));
  EXPECT_FALSE(lines.contains("<126"));
  EXPECT_FALSE(lines.contains("get_csv_mntpts"));
  EXPECT_EQ(fakes.volumes.calls("ClusterGetVolumeNameForVolumeMountPoint"), 0);
}

TEST_F(csv_volumes, unique_and_display_names_of_cluster_shared_volumes) {
  // Set for this one path, so that Volume3\x below has no name and takes the error route.
  fakes.volumes.set_csv_path_name("C:\\ClusterStorage\\Volume1\\data", "Cluster Disk 1");
  {
    // Up to Windows 8 the unique name of a path in a cluster-shared-volume folder is its volume.
    windows_version_scope win7(18);
    // Code 18 is below 21, so the map of folders answers, in spite of the different case and
    // without a trailing separator.
    EXPECT_EQ(unique_volume_name(upath("C:\\ClusterStorage\\VOLUME1\\data")).image("\\").to_std(), "\\\\?\\Volume{v1}");
  }
  EXPECT_EQ(volume_display_name(upath("C:\\ClusterStorage\\Volume1\\data")).to_std(), "Cluster Disk 1");
  EXPECT_TRUE(lines.contains("Display name for CSV volume C:\\ClusterStorage\\Volume1\\data is: Cluster Disk 1"));
  // Empty rather than the path: inside the storage folder a failed cluster call is not followed by
  // the usual rule.
  EXPECT_TRUE(volume_display_name(upath("C:\\ClusterStorage\\Volume3\\x")).isempty());
  EXPECT_TRUE(
      lines.contains("Error: <12600>Could not get volume path name for CSV path C:\\ClusterStorage\\Volume3\\x"));
  // Outside the storage folder the usual rule names the volume.
  EXPECT_EQ(volume_display_name(upath("C:\\x")).to_std(), "C:\\");
}

}  // namespace volume_names_tests
