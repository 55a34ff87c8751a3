// Cluster disks: the partition entries of property value lists (fixed bytes, damaged lists), and the
// drives left out of a local backup by owner, state and the local volume list, against a fake
// cluster of node N1.
#include "winfs/cluster_disks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "capture.h"
#include "winfs/volumeinfo.h"
#include "winfs/winfs_test_support.h"

namespace cluster_disks_tests {

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One entry of a property value list: syntax, length, value padded to 4 bytes.
void entry(std::vector<uint8_t>& b, uint32_t syntax, const std::vector<uint8_t>& value) {
  put32(b, syntax);
  put32(b, static_cast<uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}

// A partition entry (type 8, format 3): flags, then the device name in UTF-16 with its terminator.
std::vector<uint8_t> partition(const char* device) {
  std::vector<uint8_t> v;
  put32(v, 0);
  for (const char* p = device; *p; ++p) {
    v.push_back(static_cast<uint8_t>(*p));
    v.push_back(0);
  }
  v.push_back(0);
  v.push_back(0);
  return v;
}

std::vector<uint8_t> disk_of(std::initializer_list<const char*> devices) {
  std::vector<uint8_t> list;
  entry(list, 0x00010003, {1, 2, 3});  // another property first: skipped by its padded length
  for (const char* d : devices) entry(list, 0x00080003, partition(d));
  put32(list, 0);
  return list;
}

class fake_cluster : public ClusterApi {
 public:
  struct resource {
    std::string name, type, owner;
    int32_t state = 2;
    uint32_t resource_class = 1;
    std::vector<uint8_t> disk;
    bool opens = true;
  };
  bool loads = true;
  std::vector<resource> resources;
  int open_resources = 0;

  bool Load() override { return loads; }
  ustring ComputerName(int32_t format) override { return format == 4 ? "N1" : "CLUSNAME"; }
  int64_t OpenCluster(const ustring& name) override { return name.isempty() ? 0 : 1; }
  void CloseCluster(int64_t) override {}
  // A name asks a second call, as the platform's does after the first one's empty buffer.
  uint32_t EnumResource(int64_t, uint32_t index, ustring& name, uint32_t& first) override {
    if (index >= resources.size()) return first = ERROR_NO_MORE_ITEMS;
    first = ERROR_MORE_DATA;
    name = resources[index].name;
    return 0;
  }
  int64_t OpenResource(int64_t, const ustring& name, uint32_t& error) override {
    error = 0;
    for (size_t i = 0; i < resources.size(); ++i)
      if (resources[i].name == name.to_std() && resources[i].opens) {
        ++open_resources;
        return static_cast<int64_t>(i) + 10;
      }
    error = 5007;  // ERROR_RESOURCE_NOT_FOUND
    return 0;
  }
  void CloseResource(int64_t) override { --open_resources; }
  uint32_t ResourceType(int64_t r, ustring& type, uint32_t& first) override {
    first = ERROR_MORE_DATA;
    type = at(r).type;
    return 0;
  }
  uint32_t ResourceClass(int64_t r, uint32_t& c) override {
    c = at(r).resource_class;
    return 0;
  }
  uint32_t DiskInfo(int64_t r, std::vector<uint8_t>& list) override {
    list = at(r).disk;
    return 0;
  }
  int32_t ResourceState(int64_t r, ustring& owner) override {
    owner = at(r).owner;
    return at(r).state;
  }

 private:
  resource& at(int64_t r) { return resources.at(static_cast<size_t>(r - 10)); }
};

TEST(cluster_disks, partition_entries_of_property_lists) {
  EXPECT_EQ(partition_names(disk_of({"D:", "E:\\"})).join(' ').to_std(), "D: E:\\");
  // Fixed bytes: one partition entry "F:" and the end.
  const std::vector<uint8_t> fixed = {0x03, 0x00, 0x08, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      'F',  0x00, ':',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(partition_names(fixed).join(' ').to_std(), "F:");
  // Damaged: a length past the end, a name without its terminator, no end marker.
  std::vector<uint8_t> long_length = fixed;
  long_length[4] = 0xff;
  EXPECT_TRUE(partition_names(long_length).isempty());
  std::vector<uint8_t> unterminated;
  entry(unterminated, 0x00080003, {0, 0, 0, 0, 'G', 0});
  EXPECT_TRUE(partition_names(unterminated).isempty());
  std::vector<uint8_t> truncated(fixed.begin(), fixed.begin() + 6);
  EXPECT_TRUE(partition_names(truncated).isempty());
}

class cluster_drives : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cluster_api(&cluster);
    cluster.resources = {
        {"Disk mine", "Physical Disk", "n1", 2, 1, disk_of({"D:"})},
        {"Disk theirs", "Physical Disk", "N2", 2, 1, disk_of({"E:\\"})},
        {"Disk offline", "Physical Disk", "N1", 3, 1, disk_of({"F:"})},
        {"Disk shared", "Physical Disk", "N2", 2, 1, disk_of({"L:"})},
        {"Disk lower", "physical disk", "N2", 2, 1, disk_of({"X:"})},
        {"Disk wordy", "Physical Disk Plus", "N2", 2, 1, disk_of({"Y:"})},
        {"IP Address", "IP Address", "N2", 2, 0, {}},
        {"Closed", "Physical Disk", "N2", 2, 1, disk_of({"Z:"})},
    };
    cluster.resources.back().opens = false;
    local.push_back("l:\\");
  }
  void TearDown() override {
    install_cluster_api(nullptr);
    EXPECT_EQ(cluster.open_resources, 0);
  }
  fake_cluster cluster;
  stringlist local;
  line_capture lines;
};

TEST_F(cluster_drives, left_out_by_owner_and_state) {
  EXPECT_EQ(VolumeInfo::GetClusterVolumesList(false, local).join(' ').to_std(), "E:\\ F:\\");
  EXPECT_TRUE(lines.contains("Info: <8767>Opened Cluster."));
  EXPECT_TRUE(lines.contains("Warning: <8768>Cannot open cluster resource: Closed"));
  EXPECT_TRUE(lines.contains("Cluster drive 'L:\\' is also a local drive"));
  EXPECT_TRUE(lines.contains("Info: <8770>Cluster drive(s) E:\\ F:\\ will not be available for backup."));
  EXPECT_EQ(VolumeInfo::GetClusterVolumesList(true, local).join(' ').to_std(), "D:\\ E:\\");
}

// With the volume trace on, each call to the cluster is traced, the second of a call whose first
// answer asked for a bigger buffer too.
TEST_F(cluster_drives, the_volume_trace_follows_each_call) {
  const uint32_t saved = xflag[18];
  xflag[18] |= 0x400;
  VolumeInfo::GetClusterVolumesList(false, local);
  xflag[18] = saved;
  for (const char* line : {"GetClusterVolumesList ClusterEnum() #1 returned code 234: ",
                           "GetClusterVolumesList ClusterEnum() #2 returned code 0: ",
                           "GetClusterVolumesList ClusterEnum() #1 returned code 259: ",
                           "GetClusterVolumesList OpenClusterResouce() returned 0xa, GetLastError: code 0: ",
                           "GetClusterVolumesList OpenClusterResouce() returned (nil), GetLastError: code 5007: ",
                           "GetClusterVolumesList ClusterResourceControl() #1 GetLastError: code 234: ",
                           "GetClusterVolumesList ClusterResourceControl() #2 GetLastError: code 0: "})
    EXPECT_TRUE(lines.contains(line)) << line;
}

TEST_F(cluster_drives, only_server_editions_with_the_library_ask) {
  {
    windows_version_scope windows7(18);
    EXPECT_TRUE(VolumeInfo::GetClusterVolumesList(false, local).isempty());
  }
  cluster.loads = false;
  EXPECT_TRUE(VolumeInfo::GetClusterVolumesList(false, local).isempty());
  EXPECT_FALSE(lines.contains("<8767>"));
  install_cluster_api(nullptr);  // this machine: no cluster
  EXPECT_TRUE(VolumeInfo::GetClusterVolumesList(true, local).isempty());
}

TEST(cluster_disks, removing_listed_entries) {
  stringlist list = stringlist_of({"C:\\", "D:\\", "E:\\"});
  remove_listed_entries(stringlist_of({"d:\\"}), list);
  EXPECT_EQ(list.join(' ').to_std(), "C:\\ E:\\");
  remove_listed_entries(stringlist(), list);
  EXPECT_EQ(list.size(), 2);
}

}  // namespace cluster_disks_tests
