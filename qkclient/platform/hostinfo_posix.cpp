// The host probes on Linux: memory and processors from sysconf, the power supplies and the machine's
// kind from sysfs, the process sample and the wireless interfaces through the optional-library
// wrappers.
#include "platform/hostinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/osversion.h"
#include "platform/qkasid.h"
#include "platform/uwrapper.h"
#include "text/format.h"

int32_t physicalRAM = 0;

namespace {

std::string g_sysfs_root = "/sys";

// The first line of a small sysfs file, without its line end; false when it cannot be read.
bool read_line(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in || !std::getline(in, out)) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return true;
}

// The millisecond clock: seconds and whole milliseconds.
double millisecond_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) * 0.001;
}

struct power_state {
  bool battery = false;      // a battery is present
  bool mains_known = false;  // some mains supply is listed
  bool mains_online = false;
  bool discharging = false;  // a battery says it is discharging
};

// False, with errno, when the power supplies cannot be listed; a machine without any lists none.
bool read_power_state(power_state& st) {
  std::string folder = g_sysfs_root + "/class/power_supply";
  DIR* d = opendir(folder.c_str());
  if (!d) return errno == ENOENT;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = folder + "/" + e->d_name + "/";
    std::string type, value;
    if (!read_line(base + "type", type)) continue;
    if (type == "Battery") {
      // A battery without a presence file is there.
      if (!read_line(base + "present", value) || value == "1") {
        st.battery = true;
        if (read_line(base + "status", value) && value == "Discharging") st.discharging = true;
      }
    } else if (type == "Mains") {
      st.mains_known = true;
      if (read_line(base + "online", value) && value == "1") st.mains_online = true;
    }
  }
  closedir(d);
  return true;
}

}  // namespace

// ---- The host record ----

hostinfo hostinfo::current() {
  // Measured once, by the first record of the process.
  static const int32_t speed_once = speed_figure();
  static const int32_t procs_once = processor_count();
  hostinfo h;
  h.speed = speed_once;
  h.numprocs = procs_once;
  h.memory = memory_mib();
  h.name = uwrapper::host_name("netsys");
  h.osuser = current_user_name();
  return h;
}

element_shape hostinfo::xml() const {
  element_shape e("host");
  e.set("speed", format_string("%d", speed));
  e.set("memory", format_string("%d", memory));
  e.set("numprocs", format_string("%d", numprocs));
  e.set("name", name);
  e.set("osuser", osuser);
  return e;
}

void hostinfo::write(std::ostream& out) const {
  out << speed << '\n' << memory << '\n' << numprocs << '\n';
  name.write(out);
  out << '\n';
  osuser.write(out);
}

bool hostinfo::read(std::istream& in) {
  // The strings read never take more than the stream delivers, whatever length they announce.
  return static_cast<bool>(in >> speed >> memory >> numprocs) && name.read(in) && osuser.read(in);
}

int32_t hostinfo::memory_mib_of(int32_t option, uint64_t total_bytes) {
  int64_t mib = option != 0 ? option : static_cast<int64_t>((total_bytes + (uint64_t{1} << 19)) >> 20);
  if (mib < 16) return 2048;
  return mib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mib);
}

int32_t hostinfo::memory_mib() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  uint64_t total = pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
  return memory_mib_of(physicalRAM, total);
}

int32_t hostinfo::speed_figure_of(double first, double second) {
  if (first > 0) return static_cast<int32_t>(2.0 / (first * 10)) * 100;
  if (second > 0) return static_cast<int32_t>(2.0 / second) * 100;
  return 200;
}

int32_t hostinfo::speed_figure() {
  double a = millisecond_clock();
  double first = millisecond_clock() - a;
  double second = 0;
  if (first <= 0) {
    double b = millisecond_clock();
    second = millisecond_clock() - b;
  }
  return speed_figure_of(first, second);
}

int32_t hostinfo::processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

void hostinfo::set_sysfs_root(const std::string& root) { g_sysfs_root = root; }

// ---- Power and wireless ----

bool hostinfo::onbatterypower() {
  power_state st;
  bool result = false;
  if (!read_power_state(st)) {
    output::msg(output::ERROR, "Could not get system battery state, error %d", errno);
  } else {
    // Without a mains supply listed, the battery's own status tells.
    bool on_mains = st.mains_known ? st.mains_online : !st.discharging;
    result = st.battery && !on_mains;
  }
  output::msg(output::INFO6, "hostinfo::onbatterypower returning %d", result ? 1 : 0);
  return result;
}

bool hostinfo::wlan_scan(const wlan_interface_list& list) {
  output::msg(output::INFO6, "Enumerated %d interfaces", static_cast<int>(list.interfaces.size()));
  int index = 0;
  for (const auto& itf : list.interfaces) {
    output::msg(output::INFO6, "Interface %d (%s): state %d", index, itf.description.c_str(), itf.state);
    if (itf.state == 1 || itf.state == 7) {
      output::msg(output::INFO, "Interface %d (%s) is connected", index, itf.description.c_str());
      return true;
    }
    ++index;
  }
  return false;
}

bool hostinfo::wlan_connected() {
  WinWlanapi& wlan = win_wlanapi();
  uint32_t version = 0;
  try {
    version = win_os_version_info::get()->kind() < 11 ? 2 : 1;
  } catch (HRESULT) {
    version = 2;
  }
  uint32_t negotiated = 0;
  void* client = nullptr;
  HRESULT status = wlan.open_handle(version, &negotiated, &client);
  if (status != S_OK) {
    output::msg(output::WARNING, "Could not open Wlan connection; code %d", static_cast<int>(status));
    return false;
  }
  void* interfaces = nullptr;
  bool connected = false;
  status = wlan.enum_interfaces(client, &interfaces);
  if (status != S_OK) {
    output::msg(output::ERROR, "Could not enumerate Wlan interfaces; code %d", static_cast<int>(status));
  } else {
    connected = wlan_scan(*static_cast<const wlan_interface_list*>(interfaces));
    wlan.free_memory(interfaces);
  }
  wlan.close_handle(client);  // what was opened is closed
  return connected;
}

// ---- The process sample ----

procinfo::procinfo() { sample(static_cast<int32_t>(getpid())); }
procinfo::procinfo(int32_t process_id) { sample(process_id); }

void procinfo::sample(int32_t process_id) {
  if (xflag_bit(10, 0x20000)) return;  // process queries are off
  uint32_t mib = 0;
  if (!win_psapi().pagefile_usage(static_cast<uint32_t>(process_id), mib)) return;
  pid = process_id;
  found = 1;
  type = "proc";
  vmsize = static_cast<int32_t>(mib);
}

// ---- The hardware profile ----

bool is_portable_machine(ustring& profile) {
  // The chassis kinds of portable machines, as the system management tables number them.
  static const int portable[] = {8, 9, 10, 11, 14, 30, 31, 32};
  std::string dmi = g_sysfs_root + "/class/dmi/id/", value;
  if (!read_line(dmi + "chassis_type", value)) return false;
  int kind = atoi(value.c_str());
  for (int p : portable)
    if (kind == p) return true;
  profile = read_line(dmi + "product_name", value) && !value.empty() ? ustring(value) : ustring("Unknown");
  return false;
}

bool is_portable_machine() {
  ustring ignored;
  return is_portable_machine(ignored);
}

hardware_profile::hardware_profile() { portable = is_portable_machine(profile); }
