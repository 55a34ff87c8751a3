// Volume information and volume exclusion against the fake providers: a machine with a system drive
// C:, a data volume mounted as D:\ and in the folder C:\mnt\d, a FAT stick E:, an empty drive F:, a
// drive G: that cannot be read and a network share.
#include "winfs/volumeinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "platform/drives.h"
#include "winfs/winfs_test_support.h"

namespace volumeinfo_tests {

constexpr uint32_t kAllShown = 0x10 | 0x20000 | 0x8 | 0x40000 | 0x80 | 0x40 | 0x400000;  // every bit of <7324>

fake_volume_provider::volume make_volume(const char* guid, std::initializer_list<const char*> mounts, const char* fs,
                                         uint32_t flags, const char* label, uint32_t error = 0) {
  fake_volume_provider::volume v;
  v.guid = guid;
  for (const char* m : mounts) v.mount_paths.push_back(m);
  v.info.fs_name = fs;
  v.info.flags = flags;
  v.info.label = label;
  v.info_error = error;
  return v;
}

class volume_machine : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{c}\\", {"C:\\"}, "NTFS", kAllShown, "System"));
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{d}\\", {"D:\\", "C:\\mnt\\d\\"}, "NTFS", 0x8 | 0x80, "Data"));
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{e}\\", {"E:\\"}, "FAT32", 0x2 | 0x4, "Stick"));
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{f}\\", {"F:\\"}, "", 0, "", 21));
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{g}\\", {"G:\\"}, "", 0, "", 5));
    fakes.volumes.add_volume(make_volume("\\\\?\\Volume{s}\\", {"\\\\srv\\share\\"}, "", 0, "", 5));
    fakes.reparse.add_dir("C:\\mnt");
    fakes.reparse.add_junction("C:\\mnt\\d", "\\??\\Volume{d}\\");
    fakes.reparse.add_dir("C:\\data");
  }
  winfs_fakes fakes;
  line_capture lines;
};

std::string info_line(const char* mount, const char* fs, const char* bits) {
  return std::string("Info: <7324>Volume Type for \"") + mount + "\" is \"" + fs + "\", Supports " + bits;
}

TEST_F(volume_machine, each_mount_path_and_side_is_asked_once_and_logged_once) {
  const volinfo target = VolumeInfo::getVolInfo(upath("C:\\data\\file.mdf"), false);
  EXPECT_EQ(target.fs_name.to_std(), "NTFS");
  EXPECT_EQ(target.fs_kind, 2);
  EXPECT_EQ(target.volume_name.to_std(), "System");
  EXPECT_TRUE(lines.contains(info_line(
      "C:\\", "NTFS", "Compression=1, Encryption=1, ACLS=1, DataStreams=1, Reparse=1, Sparse=1, Hardlinks=1")));
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation(C:\\)"), 1);

  // Another path of the volume, the same side: the cache answers, nothing is logged to the user.
  lines.clear();
  EXPECT_EQ(VolumeInfo::getVolInfo(upath("C:\\other"), false).m_dwSystemFlags, kAllShown);
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 1);
  EXPECT_FALSE(lines.contains("<7324>"));
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo(C:\\other) cache returns [NTFS:0x4600d8 VolumeName: \"System\"]"));

  // The source side is a key of its own.
  VolumeInfo::getVolInfo(upath("C:\\data"), true);
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 2);
  EXPECT_TRUE(lines.contains("<7324>"));
  EXPECT_TRUE(volinfo_cache.get().exists("C:\\|S") && volinfo_cache.get().exists("C:\\|T"));
  // The table matches keys without regard to letter case: a drive written in lower case meets them.
  VolumeInfo::getVolInfo(upath("c:\\data"), true);
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 2);

  VolumeInfo::clearVolInfoCache();
  VolumeInfo::getVolInfo(upath("C:\\data"), true);
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 3);
}

TEST_F(volume_machine, a_mount_point_source_is_described_by_the_volume_that_holds_it) {
  // As a restore target the folder is the mounted volume, asked through its GUID path.
  const volinfo target = VolumeInfo::getVolInfo(upath("C:\\mnt\\d"), false);
  EXPECT_EQ(target.volume_name.to_std(), "Data");
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation(\\\\?\\Volume{d}\\)"), 1);
  EXPECT_TRUE(lines.contains("<7324>Volume Type for \"C:\\mnt\\d\\\" is \"NTFS\""));
  // As a backup source the folder itself is the reparse point: the volume holding it answers, and is
  // kept as that volume's answer.
  lines.clear();
  EXPECT_EQ(VolumeInfo::getVolInfo(upath("C:\\mnt\\d"), true).volume_name.to_std(), "System");
  EXPECT_TRUE(lines.contains("<7324>Volume Type for \"C:\\\" is \"NTFS\""));
  const int asked = fakes.volumes.calls("GetVolumeInformation");
  EXPECT_EQ(VolumeInfo::getVolInfo(upath("C:\\data"), true).volume_name.to_std(), "System");
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), asked);
  // Below the mount point both sides describe the mounted volume, whichever was asked first.
  EXPECT_EQ(VolumeInfo::getVolInfo(upath("C:\\mnt\\d\\sub\\x"), true).volume_name.to_std(), "Data");
  EXPECT_EQ(VolumeInfo::getVolInfo(upath("C:\\mnt\\d"), true).volume_name.to_std(), "System");
}

TEST_F(volume_machine, unreadable_volumes_are_empty_records_with_the_right_messages) {
  const struct {
    const char* path;
    const char* mount;
    const char* message;  // "" when none
  } rows[] = {
      {"F:\\x", "F:\\", ""},
      {"G:\\x", "G:\\", "Error: <40008>Unable to retrieve volume information for 'G:\\' (Code: 0x5 code 5: "},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\",
       "Warning: <40008>Unable to retrieve volume information for '\\\\srv\\share\\' (Code: 0x5 code 5: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    lines.clear();
    const volinfo v = VolumeInfo::getVolInfo(upath(r.path), false);
    EXPECT_TRUE(v.fs_name.isempty() && v.m_dwSystemFlags == 0 && v.fs_kind == 0 && v.volume_name.isempty());
    EXPECT_EQ(lines.contains("<40008>"), *r.message != 0);
    if (*r.message) EXPECT_TRUE(lines.contains(r.message));
    EXPECT_TRUE(lines.contains(info_line(
        r.mount, "", "Compression=0, Encryption=0, ACLS=0, DataStreams=0, Reparse=0, Sparse=0, Hardlinks=0")));
    // A failure is cached too: the error is logged once per key.
    lines.clear();
    VolumeInfo::getVolInfo(upath(r.path), false);
    EXPECT_FALSE(lines.contains("<40008>") || lines.contains("<7324>"));
  }
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo(\\\\srv\\share\\x) cache returns [:0 VolumeName: \"\"]"));
  lines.clear();
  VolumeInfo::clearVolInfoCache();
  VolumeInfo::getVolInfo(upath("F:\\x"), false);
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo GetVolumeInformation returned 0x15 for path 'F:\\x'"));
}

TEST_F(volume_machine, file_system_kinds_and_a_flagless_ntfs_answer) {
  const volinfo fat = VolumeInfo::getVolInfo(upath("E:\\"), false);
  EXPECT_EQ(fat.fs_kind, 0);
  EXPECT_EQ(fat.m_dwSystemFlags, 0x6u);
  // NTFS without any flag is reported and kept as it came, never a stop of the program.
  fakes.volumes.add_volume(make_volume("\\\\?\\Volume{h}\\", {"H:\\"}, "NTFS", 0, "Odd"));
  const volinfo odd = VolumeInfo::getVolInfo(upath("H:\\x"), true);
  EXPECT_EQ(odd.fs_name.to_std(), "NTFS");
  EXPECT_EQ(odd.fs_kind, 0);
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo(H:\\) file system 'NTFS' reported without flags"));
}

TEST_F(volume_machine, the_volume_trace_and_the_miss_traces) {
  {
    xflag_guard trace(18, 0x400);
    VolumeInfo::getVolInfo(upath("D:\\x"), true);
    EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo() called for 'D:\\x', RP=Src"));
  }
  lines.clear();
  VolumeInfo::getVolInfo(upath("D:\\y"), false);
  EXPECT_FALSE(lines.contains("called for"));
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo Calling GetVolumeInformation(D:\\)"));
  EXPECT_TRUE(lines.contains("VolumeInfo::getVolInfo(D:\\y), vol='D:\\' = [NTFS:0x88 VolumeName: \"Data\"]"));
}

TEST_F(volume_machine, excluded_volumes_are_not_asked_and_still_logged) {
  VolumeInfo::setExcludeVols(stringlist::from_vector({"D:"}));
  // Every name of the volume is excluded: the drive, the mount folder, the GUID path.
  for (const char* p : {"D:\\", "C:\\mnt\\d", "\\\\?\\Volume{d}\\", "c:\\MNT\\D\\"})
    EXPECT_TRUE(VolumeInfo::isExcluded(upath(p))) << p;
  EXPECT_FALSE(VolumeInfo::isExcluded(upath("C:\\")));
  lines.clear();
  const volinfo v = VolumeInfo::getVolInfo(upath("D:\\x"), false);
  EXPECT_TRUE(v.fs_name.isempty() && v.m_dwSystemFlags == 0);
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 0);
  EXPECT_TRUE(lines.contains(
      info_line("D:\\", "", "Compression=0, Encryption=0, ACLS=0, DataStreams=0, Reparse=0, Sparse=0, Hardlinks=0")));
  EXPECT_TRUE(volinfo_cache.get().exists("D:\\|T"));
}

TEST_F(volume_machine, exclusion_adds_each_name_once_and_grows_the_listing_buffer) {
  fake_volume_provider::volume many = make_volume("\\\\?\\Volume{m}\\", {"M:\\"}, "NTFS", 0x8, "Many");
  for (int i = 0; i < 40; ++i) many.mount_paths.push_back(ustring("C:\\mounts\\folder_" + std::to_string(i) + "\\"));
  fakes.volumes.add_volume(many);
  ASSERT_GT(list_units(many.mount_paths), 512u);

  VolumeInfo::setExcludeVols(stringlist::from_vector({"M:", "", "M:"}));
  EXPECT_TRUE(VolumeInfo::isExcluded(upath("C:\\mounts\\folder_39")));
  EXPECT_EQ(fakes.volumes.calls("GetVolumeNameForVolumeMountPoint"), 1);  // the second "M:" added nothing
  EXPECT_EQ(fakes.volumes.calls("GetVolumePathNamesForVolumeName"), 2);   // 512 units, then what it asked for
  EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols got 42 volumes to exclude from querying"));
  EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols got drive='C:\\mounts\\folder_0\\'"));

  // Any other name of the volume is in the set already and asks nothing more.
  lines.clear();
  VolumeInfo::setExcludeVols(stringlist::from_vector({"C:\\mounts\\folder_7", "\\\\?\\Volume{m}"}));
  EXPECT_EQ(fakes.volumes.calls("GetVolumeNameForVolumeMountPoint"), 1);
  EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols got 42 volumes to exclude from querying"));

  // A name that is no volume root stays excluded under that name alone.
  VolumeInfo::setExcludeVols(stringlist::from_vector({"Q:\\nowhere"}));
  EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols failed to convert path 'Q:\\nowhere' to volume GUID path"));
  EXPECT_TRUE(VolumeInfo::isExcluded(upath("Q:\\nowhere\\")));
}

TEST_F(volume_machine, an_empty_exclusion_list_changes_nothing_and_traces_only_a_set_in_use) {
  VolumeInfo::setExcludeVols(stringlist());
  VolumeInfo::setExcludeVols(stringlist::from_vector({"", ""}));
  EXPECT_FALSE(lines.contains("volumes to exclude"));
  EXPECT_EQ(fakes.volumes.calls("GetVolumeNameForVolumeMountPoint"), 0);
  VolumeInfo::setExcludeVols(stringlist::from_vector({"E:"}));
  lines.clear();
  VolumeInfo::setExcludeVols(stringlist::from_vector({""}));
  EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols got 2 volumes to exclude from querying"));
  {
    xflag_guard trace(18, 0x400);
    VolumeInfo::setExcludeVols(stringlist::from_vector({"", "F:"}));
    EXPECT_TRUE(lines.contains("VolumeInfo::setExcludeVols exlist[1]='F:\\'"));
  }
}

TEST(volume_exclusion, the_drive_list_leaves_excluded_drives_out) {
  scratch_drive drive("T:");
  if (winInfo::drive_type('T') != DRIVE_FIXED) GTEST_SKIP() << "the scratch folder is on no fixed drive";
  winfs_fakes fakes;  // T:\ is no volume root the fake knows: it is excluded by that name
  EXPECT_TRUE(winInfo::get_local_drives(false, false).contains("T:\\"));
  VolumeInfo::setExcludeVols(stringlist::from_vector({"T:"}));
  EXPECT_FALSE(winInfo::get_local_drives(false, false).contains("T:\\"));
}

TEST_F(volume_machine, targets_on_a_labelled_volume_are_dropped_and_others_kept_whole) {
  stringlist targets = stringlist::from_vector({"D:\\folder\\db.mdf", "C:\\data", "", "e:\\x", "relative\\name"});
  exclude_targets_by_volume_label("", targets);
  EXPECT_EQ(targets.size(), 5);
  exclude_targets_by_volume_label("dATA", targets);
  EXPECT_EQ(targets.join('|').to_std(), "C:\\data|e:\\x|relative\\name");
  EXPECT_TRUE(lines.contains("Info: Excluding \"D:\\folder\\db.mdf\" from the target list"));
  exclude_targets_by_volume_label("stick", targets);
  EXPECT_EQ(targets.join('|').to_std(), "C:\\data|relative\\name");
  stringlist none;
  exclude_targets_by_volume_label("Data", none);
  EXPECT_TRUE(none.isempty());
}

}  // namespace volumeinfo_tests
