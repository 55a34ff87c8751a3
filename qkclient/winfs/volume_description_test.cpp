// The full description of a volume and its XML element, the volume list and the mount tables,
// against fake volumes: C: (NTFS, with E: and F: mounted in its folders), G: (FAT), H: (NTFS
// without mount folders), V: (the product's virtual disk) and X: (excluded).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture.h"
#include "winfs/mount_point_tables.h"
#include "winfs/volumeinfo.h"
#include "winfs/winfs_test_support.h"

namespace volume_description_tests {

// Registers the volumes anew for each test. The line capture is a member, so it already records
// while SetUp and the test body run.
class volume_description : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags 0x800FF are the low eight bits plus 0x80000 (read-only). The serial has its top
    // bit set and the total exceeds 32 bits, so a signed or narrowed conversion would show in the
    // text.
    add("c", {"C:\\"}, "NTFS", 0x800FF, "Sys/Disk", 0x8000ABCD, 1000000000000ull, 250);
    // Two paths for one volume, a drive root and a folder, let the table test tell the two kinds
    // apart. The next volume has a folder only.
    add("e", {"E:\\", "C:\\mnt\\e\\"}, "NTFS", 0xFF, "", 1, 10, 5);
    add("f", {"C:\\mnt\\f\\"}, "NTFS", 0xFF, "", 2, 10, 5);
    // 0x6 lacks the reparse-point bit 0x80, so no unique name or mount count may be written for
    // this volume.
    add("g", {"G:\\"}, "FAT", 0x6, "STICK", 0x1234, 4096, 0);
    add("h", {"H:\\"}, "NTFS", 0xFF, "data", 0x10, 7, 3);
    // The mixed letter case proves that the label is compared without regard to case.
    add("v", {"V:\\"}, "NTFS", 0xFF, "VELMORA virtual DISK", 3, 1, 1);
    add("x", {"X:\\"}, "NTFS", 0xFF, "gone", 4, 1, 1);
  }
  void add(const char* id, std::initializer_list<const char*> paths, const char* fs, uint32_t flags, const char* label,
           uint32_t serial, uint64_t total, uint64_t free) {
    fake_volume_provider::volume v;
    v.guid = ustring("\\\\?\\Volume{") + id + "}\\";
    for (const char* p : paths) v.mount_paths.push_back(p);
    v.info.fs_name = fs;
    v.info.flags = flags;
    v.info.label = label;
    v.info.serial = serial;
    v.info.max_component_length = 255;
    v.total_bytes = total;
    v.free_bytes = free;
    fakes.volumes.add_volume(v);
  }
  // The element's attributes as "name=value " in the document's order (the writer's text orders
  // them its own way), then the text and the children as written.
  static std::string xml_of(const char* path) {
    xml_messagep element(new xml_message(ustring("Volume")));
    VolumeInfo(upath(path)).toXml(element);
    std::string out;
    for (const char* name : {"Type",
                             "SerialNumber",
                             "MaxFilenameChars",
                             "VolumeLabel",
                             "FileSystem",
                             "CasePreserved",
                             "CaseSensitive",
                             "UnicodeFilenames",
                             "AccessControlled",
                             "FileCompressionSupported",
                             "IsCompressed",
                             "StreamsSupported",
                             "ReadOnly",
                             "FileEncryptionSupported",
                             "ObjectIdsSupported",
                             "ReparsePointsSupported",
                             "SparseFilesSupported",
                             "QuotasSupported",
                             "Capacity",
                             "CapacityRemaining",
                             "UniqueVolName",
                             "MountPointCount"})
      if (element->exists(name)) out += std::string(name) + "=" + element->get_unescaped(name).to_std() + " ";
    // Catches an attribute that the list above does not name: it would raise the key count but add
    // no equals sign to the text. This holds only while no attribute value contains an equals sign
    // itself.
    EXPECT_EQ(element->keys().size(), std::count(out.begin(), out.end(), '='));
    out += "| " + element->get_text().to_std();
    for (const xml_messagep& child : element->children) out += " " + child->write_to_string("", false).to_std();
    return out;
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(volume_description, a_volume_with_two_mount_folders) {
  const VolumeInfo c(upath("C:\\"));
  EXPECT_EQ(c.drive_type, 3u);
  // The label is held as a path and written with backslashes, so the slash in "Sys/Disk" comes out
  // changed.
  EXPECT_STREQ(c.label_text().c_str(), "Sys\\Disk");
  EXPECT_STREQ(c.unique_name.image("\\").c_str(), "\\\\?\\Volume{c}\\");
  EXPECT_EQ(c.mount_point_count, 2u);
  // Two folders, each with its volume's name, make four entries. The check is fatal because the
  // next line reads index 1.
  ASSERT_EQ(c.mount_points.size(), 4);
  EXPECT_STREQ(c.mount_points[1].c_str(), "\\\\?\\Volume{e}\\");
  // The mixed flag values follow from 0x800FF: ReadOnly is true through 0x80000, while 0x8000,
  // 0x10000, 0x20000 and 0x40000 are clear. The serial prints as unsigned hexadecimal and the
  // capacity as plain digits.
  EXPECT_EQ(xml_of("C:\\"),
            "Type=Local Fixed Disk SerialNumber=8000abcd MaxFilenameChars=255 VolumeLabel=Sys\\Disk FileSystem=NTFS "
            "CasePreserved=true CaseSensitive=true UnicodeFilenames=true AccessControlled=true "
            "FileCompressionSupported=true IsCompressed=false StreamsSupported=false ReadOnly=true "
            "FileEncryptionSupported=false ObjectIdsSupported=false ReparsePointsSupported=true "
            "SparseFilesSupported=true QuotasSupported=true Capacity=1000000000000 CapacityRemaining=250 "
            "UniqueVolName=\\\\?\\Volume{c}\\ MountPointCount=2 | C:\\ "
            "<MountList><MountPoint UniqueVolName=\"\\\\?\\Volume{e}\\\">mnt\\e\\</MountPoint>"
            "<MountPoint UniqueVolName=\"\\\\?\\Volume{f}\\\">mnt\\f\\</MountPoint></MountList>");
}

TEST_F(volume_description, volumes_without_reparse_points_mounts_or_queries) {
  // FAT: neither unique name nor mount count.
  const std::string fat = xml_of("G:\\");
  EXPECT_EQ(fat.find("UniqueVolName"), std::string::npos);
  EXPECT_EQ(fat.find("MountPointCount"), std::string::npos);
  EXPECT_NE(fat.find("Capacity=4096 CapacityRemaining=0 |"), std::string::npos);
  // NTFS without mount folders: a count of 0 and no list.
  const std::string plain = xml_of("H:\\");
  EXPECT_NE(plain.find("MountPointCount=0 |"), std::string::npos);
  EXPECT_EQ(plain.find("MountList"), std::string::npos);
  // An excluded volume is not asked: every number 0, every flag false.
  stringlist exclude;
  exclude.push_back("X:\\");
  VolumeInfo::setExcludeVols(exclude);
  // Reset just before the excluded volume is described, so the count of 0 covers that one
  // description alone.
  fakes.volumes.reset_calls();
  const std::string excluded = xml_of("X:\\");
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 0);
  // The constructor returned before asking for the drive type, so it is still 0 and takes the
  // "Unknown" form.
  EXPECT_NE(excluded.find("Type=Unknown (0) SerialNumber=0 MaxFilenameChars=0 "), std::string::npos);
  EXPECT_EQ(excluded.find("=true"), std::string::npos);
  EXPECT_NE(excluded.find("Capacity=0 CapacityRemaining=0 |"), std::string::npos);
  EXPECT_EQ(excluded.find("UniqueVolName"), std::string::npos);
  // Releases up to NT 4 know no unique names.
  windows_version_scope nt4(9);
  EXPECT_EQ(xml_of("C:\\").find("UniqueVolName"), std::string::npos);
}

TEST_F(volume_description, file_systems_volume_list_and_tables) {
  fakes.volumes.reset_calls();
  EXPECT_STREQ(file_system_of_volume("G:\\").c_str(), "FAT");
  // Differs only in letter case, so it must be answered from the stored names and the query count
  // stays at 1. Those names last for the whole process: an earlier call for this path, in any
  // test, would make the count 0.
  EXPECT_STREQ(file_system_of_volume("g:\\").c_str(), "FAT");
  EXPECT_EQ(fakes.volumes.calls("GetVolumeInformation"), 1);

  const stringlist volumes = volumes_on_machine();
  // This volume is found by the search but dropped because of its label, which the captured
  // message confirms.
  EXPECT_FALSE(volumes.contains("\\\\?\\Volume{v}\\"));
  EXPECT_TRUE(volumes.contains("\\\\?\\Volume{c}\\"));
  EXPECT_TRUE(lines.contains("Info: Not adding \"VELMORA virtual DISK\" to the volumes list"));

  build_mount_point_tables();
  // Looked up in the stored form, lower case without the trailing backslash; the value has lost
  // its trailing backslash too.
  EXPECT_STREQ(win_mount_points_mapping().lookup("c:\\mnt\\e").c_str(), "\\\\?\\Volume{e}");
  EXPECT_TRUE(win_mount_points_mapping().lookup("e:").isempty());  // a drive root is no mount folder
  EXPECT_STREQ(win_fs_path_map().lookup("e:").c_str(), "\\\\?\\Volume{e}");
  // The tables are built from the filtered volume list, so the dropped volume leaves no entry even
  // for its drive root.
  EXPECT_TRUE(win_fs_path_map().lookup("v:").isempty());
}

}  // namespace volume_description_tests
