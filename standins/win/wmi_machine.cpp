/*
 * Builds WMI property sets from a Linux system tree: host and firmware facts from /proc and /sys,
 * disks and partitions from /sys/block, disk signatures from /dev/disk. Each path is prefixed with
 * the given root, so a copied tree answers like a live one. Facts are read afresh on each request,
 * and what cannot be read is mostly left out or given a default instead of failing the query. The
 * only shared state is the chosen root, kept under a lock.
 */
#include "standins/win/wmi_machine.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace wmi_standin {
namespace {

// These equal VT_BSTR, VT_I4 and VT_BOOL in wmi.h. Property types are copied straight into a
// VARIANT's tag, so the two sets must stay the same.
constexpr uint16_t kText = 8, kI4 = 3, kBool = 11;

std::mutex root_lock;
std::string chosen_root;  // guarded by root_lock

std::string trimmed(std::string s) {
  // Taking an unsigned char matters: isspace is undefined for the negative values that bytes above
  // 127 have as a signed char.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  // base() turns the reverse position into the one just after the last non-blank character, so the
  // erase removes only the trailing blanks.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// The first line of a file, trimmed; false when it cannot be read.
bool read_line(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  out = trimmed(out);
  // An empty file still counts as read, with empty text, since only a real I/O error sets bad().
  return !in.bad();
}

bool read_number(const std::string& path, uint64_t& out) {
  std::string text;
  // Requiring a leading digit keeps out "-1", which strtoull would wrap to a huge number. On
  // failure out is untouched, so a default set by the caller survives.
  if (!read_line(path, text) || text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that cannot be opened reads as empty.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting keeps the disk numbers the same from one query to the
  // next.
  std::sort(out.begin(), out.end());
  return out;
}

// The last element of a symbolic link's target; empty when the entry is not a link.
std::string link_target_name(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, so the string is built from the returned length.
  std::string target(buf, static_cast<size_t>(n));
  size_t cut = target.rfind('/');
  return cut == std::string::npos ? target : target.substr(cut + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  return stat(path.c_str(), &st) == 0;
}

property text(std::string v) { return {kText, std::move(v), 0}; }
property i4(int32_t v) { return {kI4, "", v}; }
property boolean(bool v) { return {kBool, "", v ? 1 : 0}; }

// Adds a text property read from a file, when the file holds one.
void add_file(properties& p, const char* name, const std::string& path) {
  std::string value;
  // Without a value the property is not added at all, and a later Get for it answers
  // WBEM_E_NOT_FOUND instead of an empty string.
  if (read_line(path, value) && !value.empty()) p.emplace_back(name, text(value));
}

// One partition as sysfs describes it. start and sectors count 512-byte units whatever the block
// size of the disk.
struct partition {
  std::string name;
  uint64_t number = 0, start = 0, sectors = 0;
};

struct disk {
  std::string name, folder;
  std::vector<partition> partitions;
};

// The physical disks: block devices with a device behind them (no loop, RAM or mapper devices).
std::vector<disk> disks(const std::string& root) {
  std::vector<disk> out;
  const std::string block = root + "/sys/block";
  for (const std::string& name : entries(block)) {
    disk d{name, block + "/" + name, {}};
    if (!exists(d.folder + "/device")) continue;
    for (const std::string& sub : entries(d.folder)) {
      partition p{sub};
      const std::string f = d.folder + "/" + sub;
      // The disk's folder also holds entries such as "queue"; only those with a partition number
      // are partitions.
      if (!read_number(f + "/partition", p.number)) continue;
      read_number(f + "/start", p.start);
      read_number(f + "/size", p.sectors);
      d.partitions.push_back(p);
    }
    // By name, sda10 would come before sda2; sorting by number gives the partitions their proper
    // order.
    std::sort(d.partitions.begin(), d.partitions.end(),
              [](const partition& a, const partition& b) { return a.number < b.number; });
    out.push_back(std::move(d));
  }
  return out;
}

// A DOS partition table's disk signature: the partition identifiers of such a disk are the
// signature in hex, "-" and the partition number.
bool disk_signature(const std::string& root, const disk& d, uint32_t& signature) {
  const std::string folder = root + "/dev/disk/by-partuuid";
  for (const std::string& id : entries(folder)) {
    const std::string target = link_target_name(folder + "/" + id);
    bool ours =
        std::any_of(d.partitions.begin(), d.partitions.end(), [&](const partition& p) { return p.name == target; });
    // Eight hex digits, "-" and two more digits make 11 characters, as in "1a2b3c4d-01". The
    // longer GUIDs of GPT partitions fail this test, so such disks report no signature.
    if (!ours || id.size() != 11 || id[8] != '-') continue;
    const std::string hex = id.substr(0, 8);
    char* end = nullptr;
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    // strtoul stops at the first character that is not hex, so anything left over rules the
    // identifier out.
    if (*end) continue;
    signature = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

properties computer_system(const std::string& root) {
  std::string host, domain;
  read_line(root + "/proc/sys/kernel/hostname", host);
  read_line(root + "/proc/sys/kernel/domainname", domain);
  // The kernel gives "(none)" when no domain name is set.
  if (domain == "(none)") domain.clear();
  const std::string dmi = root + "/sys/class/dmi/id/";
  properties p;
  // Windows names a computer by its NetBIOS name, in capitals; outside a domain the computer's
  // Domain is its workgroup.
  p.emplace_back("Domain", text(domain.empty() ? "WORKGROUP" : domain));
  add_file(p, "Manufacturer", dmi + "sys_vendor");
  add_file(p, "Model", dmi + "product_name");
  // "web01.lan" becomes "WEB01". Without a dot, find returns npos and substr keeps the whole name.
  if (!host.empty()) p.emplace_back("Name", text(upper(host.substr(0, host.find('.')))));
  p.emplace_back("PartOfDomain", boolean(!domain.empty()));
  if (domain.empty()) p.emplace_back("Workgroup", text("WORKGROUP"));
  return p;
}

properties bios(const std::string& root) {
  const std::string dmi = root + "/sys/class/dmi/id/";
  properties p;
  add_file(p, "Manufacturer", dmi + "bios_vendor");
  add_file(p, "Name", dmi + "bios_version");
  // The system serial number of the firmware tables, which WMI reports as the BIOS's.
  add_file(p, "SerialNumber", dmi + "product_serial");
  return p;
}

}  // namespace

// Answers one class by name, ignoring case; a class it does not know gives an empty list. The two
// disk classes share one walk over the disks.
std::vector<properties> machine_instances(const std::string& root, const std::string& klass) {
  auto is = [&](const char* name) { return strcasecmp(klass.c_str(), name) == 0; };
  std::vector<properties> out;
  if (is("Win32_ComputerSystem")) {
    out.push_back(computer_system(root));
  } else if (is("Win32_BIOS")) {
    out.push_back(bios(root));
  } else if (is("Win32_DiskDrive") || is("Win32_DiskPartition")) {
    // Counts every disk, also one without partitions, so DiskIndex of a partition is the position
    // of its disk in the Win32_DiskDrive list.
    int32_t index = 0;
    for (const disk& d : disks(root)) {
      uint64_t sectors = 0, block_size = 512;
      read_number(d.folder + "/size", sectors);
      read_number(d.folder + "/queue/logical_block_size", block_size);
      // A reported size of 0 would make the NumberOfBlocks division below fail.
      if (block_size == 0) block_size = 512;
      if (is("Win32_DiskDrive")) {
        properties p;
        p.emplace_back("InterfaceType", text(d.name.rfind("hd", 0) == 0 ? "IDE" : "SCSI"));
        std::string vendor;
        read_line(d.folder + "/device/vendor", vendor);
        p.emplace_back("Manufacturer", text(vendor.empty() ? "(Standard disk drives)" : vendor));
        add_file(p, "Model", d.folder + "/device/model");
        p.emplace_back("Partitions", i4(static_cast<int32_t>(d.partitions.size())));
        // A SCSI disk's device is its address "host:channel:target:lun".
        unsigned host = 0, channel = 0, target = 0, lun = 0;
        // The extra %c catches trailing text: the result is 5 if something follows the address and
        // below 4 if a number is missing. For "2:0:1:0", port is 2, bus 0, target 1 and unit 0.
        char tail = 0;
        const std::string address = link_target_name(d.folder + "/device");
        if (std::sscanf(address.c_str(), "%u:%u:%u:%u%c", &host, &channel, &target, &lun, &tail) == 4) {
          p.emplace_back("SCSIBus", i4(static_cast<int32_t>(channel)));
          p.emplace_back("SCSILogicalUnit", i4(static_cast<int32_t>(lun)));
          p.emplace_back("SCSIPort", i4(static_cast<int32_t>(host)));
          p.emplace_back("SCSITargetId", i4(static_cast<int32_t>(target)));
        }
        uint32_t signature = 0;
        // A signature of 0x80000000 or more shows as a negative VT_I4 with the same 32 bits.
        if (disk_signature(root, d, signature)) p.emplace_back("Signature", i4(static_cast<int32_t>(signature)));
        // sysfs gives the size in 512-byte units, also for disks with 4096-byte blocks, so
        // block_size must not be used here.
        p.emplace_back("Size", text(std::to_string(sectors * 512)));
        out.push_back(std::move(p));
      } else {
        // Numbers the partitions from 0 without gaps, unlike the kernel: partitions 1 and 5 get
        // the indexes 0 and 1.
        int32_t part_index = 0;
        for (const partition& part : d.partitions) {
          properties p;
          p.emplace_back("Name", text("Disk #" + std::to_string(index) + ", Partition #" + std::to_string(part_index)));
          p.emplace_back("BlockSize", text(std::to_string(block_size)));
          p.emplace_back("DiskIndex", i4(index));
          p.emplace_back("Index", i4(part_index));
          // Converts 512-byte units to the disk's own blocks: 2048 units on a disk with 4096-byte
          // blocks are 2048 * 512 / 4096 = 256.
          p.emplace_back("NumberOfBlocks", text(std::to_string(part.sectors * 512 / block_size)));
          // A DOS partition table has room for four primary partitions; logical ones are numbered
          // from 5.
          p.emplace_back("PrimaryPartition", boolean(part.number <= 4));
          p.emplace_back("StartingOffset", text(std::to_string(part.start * 512)));
          p.emplace_back("Size", text(std::to_string(part.sectors * 512)));
          out.push_back(std::move(p));
          ++part_index;
        }
      }
      ++index;
    }
  }
  return out;
}

// Setting an empty root withdraws the choice, and machine_root goes back to the environment
// variable.
void set_machine_root(const std::string& root) {
  std::lock_guard<std::mutex> hold(root_lock);
  chosen_root = root;
}

std::string machine_root() {
  {
    std::lock_guard<std::mutex> hold(root_lock);
    // The string is copied while the lock is held, so a set_machine_root at the same time cannot
    // disturb the result.
    if (!chosen_root.empty()) return chosen_root;
  }
  const char* env = std::getenv("QKSQL_WMI_ROOT");
  return env && *env ? env : "";
}

}  // namespace wmi_standin
