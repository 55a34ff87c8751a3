// The machine facts of the WMI stand-in, read from a Linux system tree: the computer, its BIOS
// (the firmware tables under sys/class/dmi/id), its disk drives and their partitions (sys/block,
// and dev/disk/by-partuuid for the signature of a disk with a DOS partition table), the host
// name (proc/sys/kernel). The tree's root is "/" on a real machine; tests point it at a fixture
// tree. A fact the tree does not hold leaves its property out, as WMI does for a missing value.
//
// Thread safety: pure reads of the tree; the chosen root is guarded by a lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wmi_standin {

// One property value: VT_BSTR text, VT_I4 or VT_BOOL number.
struct property {
  uint16_t type = 8;
  std::string text;
  int32_t number = 0;
};
using properties = std::vector<std::pair<std::string, property>>;

// The objects of a machine class (Win32_ComputerSystem, Win32_BIOS, Win32_DiskDrive,
// Win32_DiskPartition) read from the tree under root; none for another class.
std::vector<properties> machine_instances(const std::string& root, const std::string& klass);

// The root the machine facts come from: the one set here, else $QKSQL_WMI_ROOT; empty when
// neither chose one (then the simulated estate answers when there is one, else "/").
void set_machine_root(const std::string& root);
std::string machine_root();

}  // namespace wmi_standin
