// The machine the program runs on, for reports to the product's servers and for the debug log: the
// host record (a speed figure, physical memory, processors, host name, operating-system user) with
// its element and stream forms, a process's memory sample, whether the machine runs on battery or
// has a connected wireless interface, and whether it is a portable machine. The drives are in
// platform/drives.h, the hardware address in platform/tmacaddr.h.
//
// Thread safety: the probes keep no state but the host cache (speed and processor count, measured
// once by the first host record, also when two threads ask at once). physicalRAM and the power
// root are set at start-up, before other threads ask.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/optional_libraries.h"
#include "text/element_shape.h"
#include "text/ustring.h"

// The option "Size of physical RAM." in MiB: a value other than 0 replaces the measured memory.
extern int32_t physicalRAM;

class hostinfo {
 public:
  hostinfo() = default;
  // A record of this machine.
  static hostinfo current();

  // The "host" element: speed, memory, numprocs ("%d"), name and osuser, in that order.
  element_shape xml() const;
  // The three numbers, each followed by a line break, then name in the text-stream form of ustring
  // and a line break, then osuser in that form.
  void write(std::ostream& out) const;
  // The reverse; false when the stream does not hold a whole record.
  bool read(std::istream& in);

  // Physical memory in MiB (physicalRAM when set); a result below 16 reads as 2048.
  static int32_t memory_mib();
  // The figure from the millisecond clock, 200 when it cannot tell.
  static int32_t speed_figure();
  // Processors online, at least 1.
  static int32_t processor_count();
  // A battery is present and no mains supply is on line. Writes a user-log line with the result.
  static bool onbatterypower();
  // Some wireless interface is connected or authenticating.
  static bool wlan_connected();

  // The rules behind the probes, for any measurement.
  static int32_t memory_mib_of(int32_t option, uint64_t total_bytes);
  // From the differences of the first and the second pair of clock readings.
  static int32_t speed_figure_of(double first, double second);
  // Looks for a connected or authenticating interface in an interface list, with the user-log lines.
  static bool wlan_scan(const wlan_interface_list& list);
  // Where the probes read the machine's devices: "/sys" by default (power supplies under
  // class/power_supply, the machine's kind and name under class/dmi/id).
  static void set_sysfs_root(const std::string& root);

  int32_t speed = 0;
  int32_t memory = 0;
  int32_t numprocs = 0;
  ustring name;
  ustring osuser;
};

// A sample of one process's memory use: the process's swap use in MiB when it could be read.
struct procinfo {
  // The calling process.
  procinfo();
  explicit procinfo(int32_t process_id);

  int32_t pid = 0;
  ustring type;  // "proc" when the sample succeeded
  int32_t found = 0;
  int32_t vmsize = 0;

 private:
  void sample(int32_t process_id);
};

// Whether the machine is portable (its chassis is a portable kind); when it is not, profile
// receives the machine's product name. False, profile unchanged, when the machine does not tell.
bool is_portable_machine(ustring& profile);
bool is_portable_machine();

struct hardware_profile {
  hardware_profile();
  ustring profile;
  bool portable = false;
};
