// The reparse index of a volume and the reparse points under a backup target, against a fake index:
// volume C: with D: beside it, and E: mounted in a folder of C:.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_points.h"
#include "winfs/winfs_test_support.h"

namespace reparse_index_tests {

// Flattens a map into one string of "path=type>target " entries, so a single comparison checks
// keys, types, targets, order and the absence of extra entries. Each entry ends in a space, the
// last one too. The order is upath's own, not that of the text: the tests expect C:\f before
// C:\data\loop.
std::string keys(const reparse_target_map& map) {
  std::string out;
  for (const auto& [path, point] : map)
    out += path.image("\\").to_std() + "=" + std::to_string(point.type()) + ">" +
           point.absolute_target().image("\\").to_std() + " ";
  return out;
}

class reparse_index : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* letter : {"c", "d", "e"}) {
      fake_volume_provider::volume v;
      v.guid = ustring("\\\\?\\Volume{") + letter + "}\\";
      v.mount_paths.push_back(ustring(letter).upper() + ":\\");
      // The second mount path makes C:\mnt\e a mount folder, which is why its junction is expected
      // as type 4 and not as type 1.
      if (std::string(letter) == "e") v.mount_paths.push_back("C:\\mnt\\e\\");
      fakes.volumes.add_volume(v);
    }
    // The key is lower-cased and the volume has no trailing backslash. The test without an index
    // gets this entry back in lower case.
    win_mount_points_mapping().store("c:\\mnt\\e", "\\\\?\\Volume{e}");
    for (const char* d : {"C:\\data", "C:\\t", "C:\\other", "C:\\x", "C:\\mnt", "D:\\stuff"}) fakes.reparse.add_dir(d);
  }
  // Runs after every test of the fixture, so handles must also be closed on the paths where an
  // open or a name query fails.
  void TearDown() override { EXPECT_EQ(fakes.reparse.open_handles(), 0); }

  // An index entry of the tag at the name below C:.
  static fake_reparse_provider::index_entry entry(uint32_t tag, const char* name) {
    // The status fields keep their defaults; a test that wants a failing entry sets them
    // afterwards.
    fake_reparse_provider::index_entry e;
    e.tag = tag;
    e.name = name;
    return e;
  }

  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(reparse_index, the_link_points_of_a_volume) {
  // The target is the link's own parent folder. The point is reported as circular and still kept
  // in the map.
  fakes.reparse.add_junction("C:\\data\\loop", "\\??\\C:\\data");
  fakes.reparse.add_junction("C:\\mnt\\e", "\\??\\Volume{e}\\");
  // An ordinary directory link that is left out only because of where it lies.
  fakes.reparse.add_symlink("C:\\$Recycle.Bin\\s", "C:\\data", false, true);
  fakes.reparse.add_tagged("C:\\archived", ReparsePoints::TAG_ARCHIVE);
  // A Microsoft tag, but not a link type, so the point is read and does not appear in the map.
  fakes.reparse.add_tagged("C:\\dedup", ReparsePoints::IO_REPARSE_TAG_DEDUP, false);
  // The relative target is resolved against the link's folder, C:\, giving C:\data\a.txt. A file
  // link carries no trailing separator in key or target.
  fakes.reparse.add_symlink("C:\\f", "data\\a.txt", true, false);
  fake_reparse_provider::volume_index c;
  c.root_text = "C:";
  c.entries = {entry(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "\\data\\loop"),
               entry(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "\\mnt\\e"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\$Recycle.Bin\\s"),
               entry(ReparsePoints::TAG_ARCHIVE, "\\archived"),
               entry(ReparsePoints::IO_REPARSE_TAG_DEDUP, "\\dedup"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\f"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\unopenable"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\unnamed"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\too long")};
  c.entries[6].open_status = 0xC0000022;
  c.entries[7].name_status = 0xC0000022;
  c.entries[8].name_status = STATUS_BUFFER_OVERFLOW;
  fakes.reparse.add_index("\\DosDevices\\C:", c);

  // Starts as true, so the check after the call proves that the call cleared it.
  bool failed = true;
  const reparse_target_map all = EnumReparsePointsIndexFile(upath("C:\\"), failed, {});
  EXPECT_FALSE(failed);
  EXPECT_EQ(keys(all), "C:\\f=5>C:\\data\\a.txt C:\\data\\loop\\=1>C:\\data\\ C:\\mnt\\e\\=4>\\\\?\\Volume{e}\\ ");
  EXPECT_TRUE(
      lines.contains("Warning: Qktar has detected a circular Reparse Point (C:\\data\\loop\\) that points back "
                     "to a parent directory (C:\\data\\)."));
  EXPECT_TRUE(
      lines.contains("Ignored non-Microsoft reparse point 'C:\\archived', type=0X10, or Reparse Point in "
                     "RecycleBin"));
  // The same message covers foreign tags and recycle-bin points, so here it shows the
  // symbolic-link tag 0XA000000C.
  EXPECT_TRUE(lines.contains("Ignored non-Microsoft reparse point 'C:\\$Recycle.Bin\\s', type=0XA000000C"));
  EXPECT_TRUE(
      lines.contains("ZwOpenFile() failed to open a reparse point file (name unknown) on volume 'C:', "
                     "status=0XC0000022"));
  EXPECT_TRUE(
      lines.contains("ZwQueryInformationFile() failed to obtain reparse point filename on volume 'C:', "
                     "status=0X80000005"));
  // Nine entries less the three given a failing status leave six, although only three of those end
  // up in the map.
  EXPECT_TRUE(lines.contains("Processed 6 Reparse Points on C:"));

  // Only mount points accepted: the others are read, not kept.
  EXPECT_EQ(keys(EnumReparsePointsIndexFile(upath("C:\\"), failed, {REPARSE_USER_MOUNT_POINT})),
            "C:\\mnt\\e\\=4>\\\\?\\Volume{e}\\ ");
}

// An empty map has three causes here: the root cannot be opened, the index cannot be opened, or
// the index holds nothing. Only the last leaves failed false, so callers must look at the flag and
// not at the map alone.
TEST_F(reparse_index, volumes_without_an_index_or_without_entries) {
  bool failed = false;
  EXPECT_TRUE(EnumReparsePointsIndexFile(upath("D:\\"), failed, {}).empty());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(
      lines.contains("Call to open the Reparse Index File's root directory file (\\DosDevices\\D:) failed "
                     "with status=0XC0000034"));

  fake_reparse_provider::volume_index none;
  // The root directory now opens and the index below it does not, which gives a different message
  // from the case above.
  none.index_status = 0xC0000034;
  fakes.reparse.add_index("\\DosDevices\\D:", none);
  EXPECT_TRUE(EnumReparsePointsIndexFile(upath("D:\\"), failed, {}).empty());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(lines.contains("Volume 'D:' does not have a 'Reparse Index File'"));

  fake_reparse_provider::volume_index empty;
  // An enumeration that ends at once with this status means no entries, not an error. The flag is
  // still true from the previous call, so the check below shows that it is cleared.
  empty.end_status = STATUS_NO_SUCH_FILE;
  // The volume is named by its GUID path this time and looked up without the trailing backslash,
  // apart from the \DosDevices\D: entry added above.
  fakes.reparse.add_index("\\??\\Volume{d}", empty);
  EXPECT_TRUE(EnumReparsePointsIndexFile(upath("\\\\?\\Volume{d}\\", 2), failed, {}).empty());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(lines.contains("Did not find any reparse points on volume '\\\\?\\Volume{d}'"));
}

// The target C:\t holds a link j to C:\other, where a further link s leads to C:\x, and a link r
// to another volume. Each row shows how far the chain is followed and which map a point lands in.
TEST_F(reparse_index, reparse_points_under_a_target_by_depth) {
  fakes.reparse.add_junction("C:\\t\\j", "\\??\\C:\\other");
  fakes.reparse.add_symlink("C:\\other\\s", "C:\\x", false, true);
  fakes.reparse.add_junction("C:\\t\\r", "\\??\\D:\\stuff");
  fakes.reparse.add_junction("C:\\data\\j", "\\??\\C:\\other");  // not under the target
  fake_reparse_provider::volume_index c;
  c.root_text = "C:";
  c.entries = {entry(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "\\t\\j"),
               entry(ReparsePoints::IO_REPARSE_TAG_SYMLINK, "\\other\\s"),
               entry(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "\\t\\r"),
               entry(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, "\\data\\j")};
  fakes.reparse.add_index("\\DosDevices\\C:", c);
  // Depth 1 finds j alone. Depth 2 goes through j into C:\other and finds s, keyed as C:\t\j\s,
  // the path by which a walk from the target reaches it, not as C:\other\s. Depth 0 collects
  // nothing.
  const struct {
    int32_t depth;
    const char* local;
    const char* remote;
  } rows[] = {
      {0, "", ""},
      {1, "C:\\t\\j\\=1>C:\\other\\ ", "C:\\t\\r\\=1>D:\\stuff\\ "},
      {2, "C:\\t\\j\\=1>C:\\other\\ C:\\t\\j\\s\\=0>C:\\x\\ ", "C:\\t\\r\\=1>D:\\stuff\\ "},
      {-1, "C:\\t\\j\\=1>C:\\other\\ ", "C:\\t\\r\\=1>D:\\stuff\\ "},  // a depth below 1 follows no link
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    bool failed = true;
    // Both maps are new for each row because the call fills them. They have the same type and
    // remote is passed first, so swapped arguments would still compile.
    reparse_target_map remote, local;
    EXPECT_TRUE(ReparsePoints::GetReparsePointsUnderTarget(upath("C:\\t"), {}, row.depth, failed, remote, local));
    EXPECT_FALSE(failed);
    EXPECT_EQ(keys(local), row.local);
    EXPECT_EQ(keys(remote), row.remote);
  }
}

// No index is added for C:, so the call sets failed and yet returns true with the mount folders it
// found. E: is another volume, so its folder counts as remote.
TEST_F(reparse_index, without_an_index_the_mount_folders_stand_in) {
  bool failed = false;
  reparse_target_map remote, local;
  EXPECT_TRUE(ReparsePoints::GetReparsePointsUnderTarget(upath("C:\\"), {}, 1, failed, remote, local));
  EXPECT_TRUE(failed);
  EXPECT_EQ(keys(local), "");
  EXPECT_EQ(keys(remote), "c:\\mnt\\e\\=4>\\\\?\\Volume{e}\\ ");  // the table's key, lower-cased
}

// Uses real symbolic links in a scratch folder instead of the fakes.
TEST(reparse_index_here, a_folder_walked_as_the_index_of_its_volume) {
  line_capture lines;
  xflag_guard trace(30, 0x8);
  scratch_folder dir;
  dir.write("data/deep/file.txt", "x");
  // A relative link, resolved from the folder it lies in.
  ASSERT_EQ(symlink("data", (dir / "dlink").c_str()), 0);
  ASSERT_EQ(symlink((dir / "data/deep/file.txt").c_str(), (dir / "data/flink").c_str()), 0);
  // Resolved from data/deep, the link's own folder, so ".." ends at data, which is the target
  // expected below.
  ASSERT_EQ(symlink("..", (dir / "data/deep/up").c_str()), 0);  // back to a parent folder
  bool failed = true;
  const reparse_target_map all = EnumReparsePointsIndexFile(upath(ustring(dir.path().c_str()), 1, true), failed, {});
  EXPECT_FALSE(failed);
  ustring root = upath(ustring(dir.path().c_str()), 1, true).image("\\");
  const std::string r = root.to_std();
  // Nothing is listed below dlink, so the walk records the link without entering it; otherwise
  // flink would show up a second time as dlink\flink.
  EXPECT_EQ(keys(all), r + "\\dlink\\=0>" + r + "\\data\\ " + r + "\\data\\flink=5>" + r + "\\data\\deep\\file.txt " +
                           r + "\\data\\deep\\up\\=0>" + r + "\\data\\ ");
  EXPECT_TRUE(lines.contains("Processed 3 Reparse Points on"));
  EXPECT_TRUE(lines.contains("has detected a circular Reparse Point"));
}

}  // namespace reparse_index_tests
