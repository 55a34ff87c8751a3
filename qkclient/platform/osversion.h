// The running Windows system as the program reports it: version kind (0 to 25, with fixed names),
// edition, service pack, server or workstation, Windows PE, processor bitness. One process-wide
// record made on first use under a lock, read without locking afterwards; osplatform::kind is the
// coarse NT-family answer, cached separately.
#pragma once

#include <cstdint>

#include "platform/hresult.h"
#include "text/ustring.h"

class win_os_version_info {
 public:
  QK_ALLOC_TAG("win_os_version_info")

  // Version kinds that callers compare against.
  enum : int32_t { KIND_UNKNOWN = 0, KIND_VISTA = 16, KIND_SERVER_2015 = 25 };

  // The process-wide record, made on the first call. Throws E_FAIL (HRESULT) when the version
  // cannot be determined; nothing is kept then and the next call tries again.
  static win_os_version_info* get();
  // Whether the record has been made; never makes it.
  static bool exists();
  // Drops the record so that the next get() detects the version again. For tests that change the
  // machine's identity; no other thread may hold the record.
  static void discard();

  // Builds a record from the machine's version services; see get() for the failures.
  win_os_version_info();
  virtual ~win_os_version_info() = default;

  int32_t kind() const { return kind_; }
  int32_t edition() const { return edition_; }
  bool winpe() const { return winpe_; }
  ustring osname() const { return osname_; }
  ustring editionname() const { return editionname_; }
  ustring servicepack() const { return servicepack_; }
  ustring bitness() const { return bitness_; }
  uint32_t major_version() const { return major_; }
  uint32_t minor_version() const { return minor_; }
  uint32_t build_number() const { return build_; }
  uint32_t platform_id() const { return platform_id_; }
  uint32_t processors() const { return processors_; }
  bool is_domain_controller() const { return is_domain_controller_; }
  bool is_server() const { return is_server_; }
  bool platform_win32s() const { return platform_id_ == 0; }
  bool platform_win9x() const { return platform_id_ == 1; }
  bool platform_nt() const { return platform_id_ == 2; }
  bool processor_64bit() const;
  bool processor_32bit() const { return !processor_64bit(); }

  // "%s %s %s" of osname, editionname and servicepack, then " 64-bit" on a 64-bit processor.
  ustring describe() const;

  // The names of the tables; "UNKNOWN VERSION!" and "UNKNOWN EDITION!" for codes without one.
  static const char* kind_name(int32_t kind);
  static const char* edition_name(int32_t edition);

  // Version tests; each makes the record when needed.
  static bool is_winpe();
  static bool is_64bit();
  static bool is_server_os();
  static bool is_client_os();
  static bool is_windows_95_SR2_or_newer();
  static bool is_windows_NT351_or_newer();
  static bool is_windows_NT4_or_newer();
  static bool is_windows_2000_or_newer();
  static bool is_windows_XP_or_newer();
  static bool is_windows_XP_Home();
  static bool is_windows_Server_2003_or_newer();
  static bool is_windows_Server_2003();
  static bool is_windows_Vista_or_newer();
  static bool is_windows_Server_2008_or_newer();
  static bool is_windows_7_or_newer();
  static bool is_windows_7();
  static bool is_windows_Server_2008_R2_or_newer();
  static bool is_windows_Server_2008_R2();
  static bool is_windows_8_or_newer();
  static bool is_windows_8();
  static bool is_windows_Server_2012_or_newer();
  static bool is_windows_Server_2012();
  static bool is_windows_81_or_newer();
  static bool is_windows_81();
  static bool is_windows_Server_2012_R2_or_newer();
  static bool is_windows_Server_2012_R2();
  static bool is_windows_10_or_newer();
  static bool is_windows_10();
  static bool is_windows_Server_2015_or_newer();
  static bool is_windows_Server_2015();

 private:
  void detect_kind();
  void registry_fallback();
  void detect_edition();
  void detect_servicepack();

  int32_t kind_ = 0;
  int32_t edition_ = 0;
  bool winpe_ = false;
  ustring osname_;
  ustring editionname_;
  ustring servicepack_;
  ustring bitness_;
  uint32_t major_ = 0, minor_ = 0, build_ = 0, platform_id_ = 0;
  ustring csd_;  // the service-pack text of the version record
  uint16_t sp_major_ = 0, sp_minor_ = 0, suite_mask_ = 0;
  uint8_t product_type_ = 0;
  uint16_t processor_architecture_ = 0;
  uint32_t processors_ = 0;
  int32_t extended_ = 0;
  const void* kernel32_ = nullptr;
  bool is_domain_controller_ = false;
  bool is_server_ = false;
};

namespace osplatform {
enum : int32_t { NT = 1, WIN9X = 2, NONE = 5 };
// 1 for the NT family, 2 for Win32s and the 9x family, 5 for anything else or not determined.
int32_t kind();
}  // namespace osplatform
