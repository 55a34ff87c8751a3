// Stand-in for the Windows version services: the version record, the native system information,
// the version checks, the product-type lookup and the server-R2 metric, all answered from one
// identity record. The default identity is a 64-bit Windows server of the newest kind the product
// knows; tests replace it to reach the branches of other versions. Any thread; one lock.
#pragma once

#include <cstdint>
#include <string>

namespace win_version {

// What the machine is. The reported version is what the version record shows (newer Windows
// reports 6.3 to programs that do not declare themselves newer); the checks compare against the
// actual version.
struct identity {
  uint32_t major = 6;
  uint32_t minor = 3;
  uint32_t build = 14393;
  uint32_t platform_id = 2;
  std::string service_pack;  // UTF-8; empty without a service pack
  uint16_t sp_major = 0;
  uint16_t sp_minor = 0;
  uint16_t suite_mask = 0x0110;
  uint8_t product_type = 3;  // 1 workstation, 2 domain controller, 3 server
  uint32_t actual_major = 10;
  uint32_t actual_minor = 0;
  uint16_t processor_architecture = 9;  // AMD64
  uint32_t processors = 0;              // 0: the processors of this machine
  uint32_t product_info = 7;            // the edition GetProductInfo answers
  int server_r2 = 0;                    // GetSystemMetrics(SM_SERVERR2)
  // Failure switches: which services are missing.
  bool extended_record = true;  // the extended version record can be had
  bool basic_record = true;     // the basic version record can be had
  bool kernel32 = true;         // the system library handle can be had
  bool native_system_info = true;
  bool product_info_entry = true;
};

identity current();
void set(const identity& id);
void reset();

// Record sizes of the two version record forms.
constexpr uint32_t EXTENDED_SIZE = 284;
constexpr uint32_t BASIC_SIZE = 276;

struct version_record {
  uint32_t size = 0;  // EXTENDED_SIZE or BASIC_SIZE, set by the caller
  uint32_t major = 0, minor = 0, build = 0, platform_id = 0;
  std::string service_pack;
  uint16_t sp_major = 0, sp_minor = 0, suite_mask = 0;
  uint8_t product_type = 0;
};

struct system_info {
  uint16_t processor_architecture = 0;
  uint32_t processors = 0;
  uint32_t page_size = 0;
};

// False when the form asked for by record.size cannot be had; the extended members are filled only
// for the extended form.
bool get_version(version_record& record);
// Null when the system library handle cannot be had.
const void* kernel32_handle();
bool has_native_system_info();
// The 32-bit view of the system information, what programs get without the native call.
void get_system_info(system_info& out, bool native);
// True when the actual version is at least major.minor (and service pack sp_major).
bool version_at_least(uint32_t major, uint32_t minor, uint16_t sp_major);
// True when the actual version is exactly major.minor with at least that service pack.
bool version_exactly(uint32_t major, uint32_t minor, uint16_t sp_major, uint16_t sp_minor);
bool has_product_info();
uint32_t product_info(uint32_t major, uint32_t minor, uint16_t sp_major, uint16_t sp_minor);
int server_r2_metric();

}  // namespace win_version
