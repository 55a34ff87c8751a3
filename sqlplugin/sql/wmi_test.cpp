// The machine description from the WMI stand-in over the fixture system tree testdata/machine (a
// VMware guest with two SCSI disks), the domain and machine name, the VMware serial rule and the
// switch that keeps WMI out.
#include "sqlplugin/sql/wmi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/xflag.h"
#include "scratch_folder.h"
#include "standins/win/wmi_machine.h"

namespace {

const std::filesystem::path kWmiTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata";

// Points the WMI stand-in's machine facts at a tree for the life of the object.
class machine_root {
 public:
  explicit machine_root(const std::string& root) { wmi_standin::set_machine_root(root); }
  ~machine_root() { wmi_standin::set_machine_root(""); }
};

// A scratch tree holding only the host and domain names.
class names_tree {
 public:
  names_tree(const std::string& host, const std::string& domain) {
    char pattern[] = "/tmp/qk_wmi_XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/proc/sys/kernel");
    std::ofstream(root_ + "/proc/sys/kernel/hostname") << host << "\n";
    std::ofstream(root_ + "/proc/sys/kernel/domainname") << domain << "\n";
  }
  ~names_tree() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace

TEST(wmi_machine, the_machine_document_of_a_fixture_tree) {
  machine_root root((kWmiTestdata / "machine").string());
  WMI wmi;
  EXPECT_EQ(wmi.drive_count(), 2);
  EXPECT_EQ(wmi.partition_count(), 3);
  EXPECT_EQ(wmi.logical_disk_count(), 0);
  fileref file = wmi.system_file();
  EXPECT_EQ(file.to_ustring().to_std(), read_test_file(kWmiTestdata / "machine.xml"));
  EXPECT_EQ("<Machine>" + wmi.system_text().to_std() + "</Machine>", file.to_ustring().to_std());
}

TEST(wmi_machine, domain_and_machine) {
  struct row {
    const char* host;
    const char* domain;
    const char* expected;
  };
  const row rows[] = {
      {"dbhost01", "(none)", "WORKGROUP\\DBHOST01"},  // a workgroup machine
      {"sql7.corp.example", "CORP", "CORP\\SQL7"},    // the domain, the NetBIOS name
      {"", "CORP", "CORP\\"},                         // no name: the domain alone
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    names_tree tree(r.host, r.domain);
    machine_root root(tree.root());
    EXPECT_EQ(WMI::get_domain_and_machine().to_std(), r.expected);
  }
}

TEST(wmi_machine, the_vmware_serial_rule) {
  struct row {
    const char* serial;
    bool vmware;
    const char* uuid;
  };
  const row rows[] = {
      {"VMware-56 4d 8e 1c 2f 0a 9b 3e-7c 55 aa 01 02 03 04 Ff", true, "564d8e1c2f0a9b3e7c55aa01020304ff"},
      {"VMware-", true, ""},
      {"vmware-56 4d", false, ""},
      {"SIM-HOST", false, ""},
      {"", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.serial);
    ustring uuid = "stale";
    EXPECT_EQ(WMI::vmware_uuid(r.serial, uuid), r.vmware);
    EXPECT_EQ(uuid.to_std(), r.uuid);
  }
  machine_root root((kWmiTestdata / "machine").string());
  int32_t a = 7, b = 7;
  ustring uuid;
  EXPECT_TRUE(WMI::detect_vmware(a, b, uuid));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(uuid.to_std(), "564d8e1c2f0a9b3e7c55aa01020304ff");
  // A tree without firmware tables is no virtual machine.
  names_tree plain("host", "(none)");
  machine_root other(plain.root());
  EXPECT_FALSE(WMI::detect_vmware(a, b, uuid));
  EXPECT_TRUE(WMI::get_dedup_volume_list().empty());
}

TEST(wmi_machine, the_switch_keeps_every_query_out) {
  machine_root root((kWmiTestdata / "machine").string());
  const uint32_t saved = xflag[21];
  xflag[21] |= 0x8000;
  WMI wmi;
  int32_t a = 0, b = 0;
  ustring uuid;
  const bool vmware = WMI::detect_vmware(a, b, uuid);
  const ustring names = WMI::get_domain_and_machine();
  xflag[21] = saved;
  EXPECT_FALSE(vmware);
  EXPECT_TRUE(names.isempty());
  EXPECT_EQ(wmi.drive_count(), 0);
  EXPECT_EQ(wmi.system_text().to_std(),
            "<System />\n<WindowsSystem />\n<PhysicalDrives />\n<LogicalDisks />\n<Partitions />\n");
}

// Without a chosen tree or a simulated estate the stand-in reads this machine itself.
TEST(wmi_machine, this_machine_by_default) {
  if (std::getenv("QKSQL_SIM_ROOT") || std::getenv("QKSQL_WMI_ROOT")) GTEST_SKIP() << "a simulated machine is set";
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string name = host;
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string answer = WMI::get_domain_and_machine().to_std();
  ASSERT_GT(answer.size(), name.size());
  EXPECT_EQ(answer.substr(answer.size() - name.size() - 1), "\\" + name);
  WMI wmi;
  EXPECT_TRUE(wmi.system()->find_child("Name"));
}
