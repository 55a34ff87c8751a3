// The version record over the version services of the Windows stand-in.
#include "platform/osversion.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "base/output.h"
#include "platform/mutex.h"
#include "standins/win/registry.h"
#include "standins/win/winversion.h"
#include "text/codepage.h"

namespace {

// Indexed directly by the kind number, so the order is fixed: detect_kind(), registry_fallback()
// and the is_windows_ tests use the positions as plain numbers, such as 18 for "Windows 7". A name
// inserted in the middle would shift the meaning of those behind it.
const char* const kind_names[] = {
    "UNKNOWN VERSION!",
    "Windows 32s",
    "Windows 95",
    "Windows 95 SR2",
    "Windows 98",
    "Windows 98 SE",
    "Windows Me",
    "Windows NT 3.51",
    "Windows NT 4.0",
    "Windows NT 4.0 Server",
    "Windows 2000",
    "Windows XP",
    "Windows XP Professional x64",
    "Windows Home Server",
    "Windows Server 2003",
    "Windows Server 2003 R2",
    "Windows Vista",
    "Windows Server 2008",
    "Windows 7",
    "Windows Server 2008 R2",
    "Windows 8",
    "Windows Server 2012",
    "Windows 8.1",
    "Windows Server 2012 R2",
    "Windows 10",
    "Windows Server 2015",
};

// Pairs an edition code with its display name.
struct edition_row {
  int32_t code;
  const char* name;
};

// The codes have gaps (58 and 73 to 75, for example), so edition_name() searches by code instead
// of indexing. Codes from 0x10000001 up are set by this class's own detection from the product
// type, suite mask, registry or WinPE state.
const edition_row edition_rows[] = {
    {0, "UNKNOWN EDITION"},
    {1, "Ultimate Edition"},
    {2, "Home Basic Edition"},
    {3, "Home Premium Edition"},
    {4, "Enterprise Edition"},
    {5, "Home Basic N Edition"},
    {6, "Business Edition"},
    {7, "Standard Server Edition"},
    {8, "Datacenter Server Edition"},
    {9, "Small Business Server Edition"},
    {10, "Enterprise Server Edition"},
    {11, "Starter Edition"},
    {12, "Datacenter Server Core Edition"},
    {13, "Standard Server Core Edition"},
    {14, "Enterprise Server Core Edition"},
    {15, "Enterprise Server IA64 Edition"},
    {16, "Business N Edition"},
    {17, "Web Server Edition"},
    {18, "Cluster Server Edition"},
    {19, "Home Server Edition"},
    {20, "Storage Express Server Edition"},
    {21, "Storage Standard Server Edition"},
    {22, "Storage Workgroup Server Edition"},
    {23, "Storage Enterprise Server Edition"},
    {24, "Server For SmallBusiness Edition"},
    {25, "Small Business Server Premium Edition"},
    {26, "HomePremium N Edition"},
    {27, "Enterprise N Edition"},
    {28, "Ultimate N Edition"},
    {29, "Web Server Core Edition"},
    {30, "Medium Business Server Management Edition"},
    {31, "Medium Business Server Security Edition"},
    {32, "Medium Business Server Messaging Edition"},
    {33, "Server Foundation Edition"},
    {34, "Home Premium Server Edition"},
    {35, "Server For Small Business V Edition"},
    {36, "Standard Server V Edition"},
    {37, "Datacenter Server V Edition"},
    {38, "Enterprise Server V Edition"},
    {39, "Datacenter Server Core V Edition"},
    {40, "Standard Server Core V Edition"},
    {41, "Enterprise Server Core V Edition"},
    {42, "HyperV Edition"},
    {43, "Storage Express Server Core Edition"},
    {44, "Storage Standard Server Core Edition"},
    {45, "Storage Workgroup Server Core Edition"},
    {46, "Storage Enterprise Server Core Edition"},
    {47, "Starter N Edition"},
    {48, "Professional Edition"},
    {49, "Professional N Edition"},
    {50, "SB Solution Server Edition"},
    {51, "Server For SB Solution Edition"},
    {52, "Standard Server Solutions Edition"},
    {53, "Standard Server Solutions Core Edition"},
    {54, "SB Solution Server EM Edition"},
    {55, "Server For SB Solution EM Edition"},
    {56, "Solution Embedded Server Edition"},
    {57, "Solution Embedded Server Core Edition"},
    {59, "Essential Business Server MGMT Edition"},
    {60, "Essential Business Server ADDL Edition"},
    {61, "Essential Business Server MGMT SVC Edition"},
    {62, "Essential Business Server ADDL SVC Edition"},
    {63, "Small Business Server Premium Core Edition"},
    {64, "Cluster Server V Edition"},
    {65, "Embedded Edition"},
    {66, "Starter E Edition"},
    {67, "Home Basic E Edition"},
    {68, "Home Premium E Edition"},
    {69, "Professional E Edition"},
    {70, "Enterprise E Edition"},
    {71, "Ultimate E Edition"},
    {72, "Enterprise Evaluation Edition"},
    {76, "Multipoint Standard Server Edition"},
    {77, "Multipoint Premium Server Edition"},
    {79, "Standard Evaluation Server Edition"},
    {80, "Datacenter Evaluation Server Edition"},
    {84, "Enterprise N Evaluation Edition"},
    {85, "Embedded Automotive Edition"},
    {86, "Embedded Industry A Edition"},
    {87, "ThinPC Edition"},
    {88, "Embedded A Edition"},
    {89, "Embedded Industry Edition"},
    {90, "Embedded E Edition"},
    {91, "Embedded Industry E Edition"},
    {92, "Embedded Industry A E Edition"},
    {95, "Storage Workgroup Evaluation Server Edition"},
    {96, "Storage Standard Evaluation Server Edition"},
    {97, "Core ARM Edition"},
    {98, "Core N Edition"},
    {99, "Core Country Specific Edition"},
    {100, "Core Single Language Edition"},
    {101, "Core Text Edition"},
    {103, "Professional WMC Edition"},
    {0x10000001, "Home Edition"},
    {0x10000002, "Workstation Edition"},
    {0x10000004, "Server Edition"},
    {0x10000006, "Advanced Server Edition"},
    {0x10000110, "UNKNOWN WINPE EDITION"},
    {0x10000111, "WinPE 2.0"},
    {0x10000112, "WinPE 2.1"},
    {0x10000113, "WinPE 2.2"},
    {0x10000114, "WinPE 3.0"},
};

// Suite-mask bits.
constexpr uint16_t SUITE_ENTERPRISE = 0x0002;
constexpr uint16_t SUITE_DATACENTER = 0x0080;
constexpr uint16_t SUITE_PERSONAL = 0x0200;
constexpr uint16_t SUITE_BLADE = 0x0400;  // the web edition
constexpr uint16_t SUITE_HOME_SERVER = 0x8000;

// Guards the making and discarding of the record. Allocated on first use and never deleted, so it
// is still valid while static objects are being destroyed.
mutex& record_lock() {
  static mutex* m = new mutex;  // lives to the end of the process
  return *m;
}
// Owns the record. It is written under record_lock() but read without it, which is why it is
// atomic.
std::atomic<win_os_version_info*> g_record{nullptr};
// The cached answer of osplatform::kind(); NONE means not determined yet.
std::atomic<int32_t> g_platform_kind{osplatform::NONE};

// Reports the message, then throws E_FAIL as an HRESULT value. Thrown during construction, it
// leaves get() without a record, so the next call tries again.
[[noreturn]] void fail(const char* message) {
  output::msg(output::ERROR, "%s", message);
  throw E_FAIL;
}

// A key that exists but cannot be opened for querying also counts as absent, since any error gives
// false.
bool registry_key_exists(const char* subkey) {
  win_registry::hkey key = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", subkey, win_registry::KEY_QUERY_VALUE, &key) !=
      win_registry::ERROR_SUCCESS)
    return false;
  win_registry::close_key(key);
  return true;
}

}  // namespace

// Takes any number: one outside the table, negative ones included, gives the entry at 0. The text
// is static and must not be freed.
const char* win_os_version_info::kind_name(int32_t kind) {
  if (kind < 1 || kind > KIND_SERVER_2015) return kind_names[0];
  return kind_names[kind];
}

const char* win_os_version_info::edition_name(int32_t edition) {
  for (const edition_row& row : edition_rows)
    if (row.code == edition) return row.name;
  // The '!' tells a code that is not in the table from code 0, whose row reads "UNKNOWN EDITION".
  return "UNKNOWN EDITION!";
}

// Fills the record in one pass whose order matters: the raw version fields come first, then the
// kind, then the edition, which reads the kind under WinPE, and the display texts last. Throws
// through fail() when a needed service gives no answer.
win_os_version_info::win_os_version_info() {
  // Must be known before detect_edition(), which replaces the edition when this is set.
  winpe_ = registry_key_exists("SYSTEM\\CurrentControlSet\\Control\\minint");

  win_version::version_record v;
  v.size = win_version::EXTENDED_SIZE;
  extended_ = win_version::get_version(v) ? 1 : 0;
  if (!extended_) {
    // Start again from a fresh record, so nothing the failed extended call may have written is
    // carried into the basic one.
    v = win_version::version_record{};
    v.size = win_version::BASIC_SIZE;
    if (!win_version::get_version(v)) fail("Unable to obtain Windows version information.");
  }
  major_ = v.major;
  minor_ = v.minor;
  build_ = v.build;
  platform_id_ = v.platform_id;
  csd_ = ustring(v.service_pack);
  sp_major_ = v.sp_major;
  sp_minor_ = v.sp_minor;
  suite_mask_ = v.suite_mask;
  product_type_ = v.product_type;

  // Required for either form of the version record; without the handle construction stops here.
  kernel32_ = win_version::kernel32_handle();
  if (!kernel32_) fail("Unable to obtain interface to system library for system version information.");

  win_version::system_info si;
  win_version::get_system_info(si, win_version::has_native_system_info());
  processor_architecture_ = si.processor_architecture;
  processors_ = si.processors;

  if (extended_)
    detect_kind();
  else
    registry_fallback();
  // Taken after detection; kind_name() copes with a kind that no branch recognised.
  osname_ = kind_name(kind_);
  // For a basic record, registry_fallback() has already dealt with the edition.
  if (extended_) detect_edition();
  editionname_ = edition_name(edition_);
  detect_servicepack();
  // Product type 2 sets this flag and not is_server_; is_server_os() therefore asks for both.
  is_domain_controller_ = product_type_ == 2;
  is_server_ = product_type_ == 3;
  bitness_ = processor_64bit() ? "64 bit" : "32 bit";
}

// Codes 6, 7 and 9 count as 64-bit and any other as 32-bit. This decides bitness_ and the suffix
// in describe(), while detect_kind() tests for 9 alone.
bool win_os_version_info::processor_64bit() const {
  return processor_architecture_ == 6 || processor_architecture_ == 7 || processor_architecture_ == 9;
}

// Turns platform, version, product type and suite mask into a kind number, an index into
// kind_names. A combination that no branch matches leaves kind_ as it was. Needs the processor
// architecture as well, so it runs after get_system_info().
void win_os_version_info::detect_kind() {
  // Tells the revisions on platform 1 apart: version 4.10 with 'A' as first character gives 5,
  // "Windows 98 SE", and with another one gives 4, "Windows 98".
  int csd = csd_.first_char();
  bool workstation = product_type_ == 1;
  switch (platform_id_) {
    case 0:
      kind_ = 1;
      return;
    case 1:
      if (major_ != 4) return;
      if (minor_ == 0)
        kind_ = (csd == 'B' || csd == 'C') ? 3 : 2;
      else if (minor_ == 10)
        kind_ = csd == 'A' ? 5 : 4;
      else if (minor_ == 90)
        kind_ = 6;
      return;
    case 2:
      break;
    default:
      return;
  }
  if (major_ == 3) {
    kind_ = 7;
  } else if (major_ == 4) {
    // Here 1 is a workstation, 2 a domain controller and 3 a server; controllers and servers share
    // kind 9.
    if (product_type_ == 1) kind_ = 8;
    if (product_type_ == 2 || product_type_ == 3) kind_ = 9;
  } else if (major_ == 5) {
    if (minor_ == 0) {
      kind_ = 10;
    } else if (minor_ == 1) {
      kind_ = 11;
    } else if (minor_ == 2) {
      if (suite_mask_ == SUITE_HOME_SERVER)
        kind_ = 13;
      else if (workstation && processor_architecture_ == 9)
        kind_ = 12;
      else
        kind_ = win_version::server_r2_metric() ? 15 : 14;
    }
  } else if (major_ == 6) {
    if (minor_ == 0) {
      // From 6.0 on, client and server share a version number, so the product type picks one of a
      // pair: 6.1 gives 18, "Windows 7", for a workstation and 19, "Windows Server 2008 R2",
      // otherwise.
      kind_ = workstation ? 16 : 17;
    } else if (minor_ == 1) {
      kind_ = workstation ? 18 : 19;
    } else if (minor_ >= 2 && minor_ <= 4) {
      // The version record can report less than the real system, so comparison calls settle these
      // cases. A workstation recorded as 6.2 gets 20 when the system is below 6.3, 24 when it is
      // exactly 10.0, and 22 for the rest.
      if (!win_version::version_at_least(6, 3, 0))
        kind_ = workstation ? 20 : 21;
      else if (win_version::version_exactly(10, 0, 0, 0))
        kind_ = workstation ? 24 : 25;
      else
        kind_ = workstation ? 22 : 23;
    }
  }
}

// Used when only the basic version record could be read. The ProductType text in the registry,
// compared without regard to case, together with the version number picks kind and edition. A
// missing key, an unreadable value or an unknown text throws through fail().
void win_os_version_info::registry_fallback() {
  win_registry::hkey key = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                             win_registry::KEY_QUERY_VALUE, &key) != win_registry::ERROR_SUCCESS)
    fail("Unable to use product options in registry to obtain Windows NT 4.0 SP5 and earlier version information");
  char text[80] = {};
  uint32_t size = sizeof text;
  uint32_t type = 0;
  long rc = win_registry::query_value(key, "ProductType", &type, text, &size);
  // Closed before the result is checked, because fail() throws and would skip a later close.
  win_registry::close_key(key);
  // A value reported as longer than the buffer is refused as well, so a cut-off text is never
  // compared.
  if (rc != win_registry::ERROR_SUCCESS || size > sizeof text)
    fail("Unable to query registry for Windows NT 4.0 SP5 and earlier version information");
  // Registry text need not end in a zero; this makes the comparisons below stop inside the buffer.
  text[sizeof text - 1] = 0;
  if (strcasecmp(text, "WINNT") == 0) {
    if (major_ <= 4) {
      kind_ = 8;
      edition_ = 0x10000002;
    }
  } else if (strcasecmp(text, "LANMANNT") == 0) {
    if (major_ <= 4) {
      kind_ = 8;
      edition_ = 0x10000004;
    } else if (major_ == 5 && minor_ == 0) {
      kind_ = 10;
      edition_ = 0x10000004;
    } else if (major_ == 5 && minor_ == 2) {
      kind_ = 14;
    }
  } else if (strcasecmp(text, "SERVERNT") == 0) {
    if (major_ <= 4) {
      kind_ = 8;
      edition_ = 10;
    } else if (major_ == 5 && minor_ == 0) {
      kind_ = 10;
      edition_ = 0x10000006;
    } else if (major_ == 5 && minor_ == 2) {
      kind_ = 14;
      edition_ = 10;
    }
  } else {
    fail("Unable to determine version information for Windows NT 4.0 SP5 and earlier from registry");
  }
}

// Chooses the edition from the product type and suite mask for versions 4 and 5, and from
// product_info() for version 6. Must follow detect_kind(), because the WinPE case switches on
// kind_.
void win_os_version_info::detect_edition() {
  bool server = product_type_ == 2 || product_type_ == 3;
  if (major_ == 4) {
    if (product_type_ == 1) edition_ = 0x10000002;
    if (server) edition_ = (suite_mask_ & SUITE_ENTERPRISE) ? 10 : 7;
  } else if (major_ == 5) {
    if (product_type_ == 1) {
      // The personal bit marks the home edition; is_windows_XP_Home() relies on this code.
      edition_ = (suite_mask_ & SUITE_PERSONAL) ? 0x10000001 : 48;
    } else if (server && minor_ != 0) {
      // The order decides when several bits are set: a mask of 0x0082 has both the datacenter and
      // the enterprise bit and gives 8, the datacenter edition. With none of the three bits it is
      // 7, the standard server.
      edition_ = (suite_mask_ & SUITE_DATACENTER)   ? 8
                 : (suite_mask_ & SUITE_ENTERPRISE) ? 10
                 : (suite_mask_ & SUITE_BLADE)      ? 17
                                                    : 7;
    } else if (server) {
      // Version 5.0 has its own names: the enterprise bit gives "Advanced Server Edition" and no
      // bit gives "Server Edition".
      edition_ = (suite_mask_ & SUITE_DATACENTER) ? 8 : (suite_mask_ & SUITE_ENTERPRISE) ? 0x10000006 : 0x10000004;
    }
  } else if (major_ == 6) {
    if (!kernel32_) fail("Unexpected internal state encountered - interface to system library is not valid.");
    if (!win_version::has_product_info()) fail("Unable to obtain interface to GetProductInfo function.");
    // The returned number is used directly as a code of edition_rows; a number without a row is
    // kept and shown as "UNKNOWN EDITION!".
    edition_ = static_cast<int32_t>(win_version::product_info(major_, minor_, sp_major_, sp_minor_));
    // Under WinPE the product_info() answer is replaced by the WinPE release that matches the
    // kind.
    if (winpe_) {
      switch (kind_) {
        case 16:
          edition_ = 0x10000111;
          break;
        case 17:
          // Kind 17 covers two releases: without a service pack it is "WinPE 2.1", with one "WinPE
          // 2.2".
          edition_ = sp_major_ ? 0x10000113 : 0x10000112;
          break;
        case 18:
          edition_ = 0x10000114;
          break;
        default:
          edition_ = 0x10000110;
      }
    }
  }
}

// Sets the display text only; csd_ keeps what the system reported.
void win_os_version_info::detect_servicepack() {
  // Service Pack 6a reports itself as "Service Pack 6"; the hotfix key is what tells the two
  // apart.
  if (major_ == 4 && strcasecmp(csd_.c_str(), "Service Pack 6") == 0) {
    servicepack_ = registry_key_exists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009")
                       ? ustring("Service Pack 6a")
                       : csd_;
  } else if (!csd_.isempty()) {
    servicepack_ = csd_;
  } else {
    servicepack_ = "(No Service Pack)";
  }
}

// Joins the three texts with spaces, as in "Windows 7 Ultimate Edition (No Service Pack) 64-bit".
// A 32-bit processor adds no suffix.
ustring win_os_version_info::describe() const {
  std::string text = std::string(osname_.c_str()) + " " + editionname_.c_str() + " " + servicepack_.c_str();
  if (processor_64bit()) text += " 64-bit";
  return ustring(text);
}

namespace {
// The text layer asks for the version kind only of a record someone already made: it never makes
// one itself, and answers as for an old system until then.
int existing_kind() {
  // The acquire load pairs with the release store in get(): whoever sees the pointer also sees the
  // finished record.
  win_os_version_info* r = g_record.load(std::memory_order_acquire);
  return r ? r->kind() : -1;
}
}  // namespace

// Makes the record on the first call and returns the same one until discard(). The usual path
// takes no lock. The record stays owned here, so callers must not delete it; the first call can
// throw E_FAIL.
win_os_version_info* win_os_version_info::get() {
  win_os_version_info* r = g_record.load(std::memory_order_acquire);
  if (r) return r;
  mutex_scope hold(record_lock());
  // Looked at again under the lock, since another thread may have made the record while this one
  // waited. The lock already orders the memory, so a relaxed load is enough.
  r = g_record.load(std::memory_order_relaxed);
  if (!r) {
    r = new win_os_version_info;  // a throwing constructor frees the block and stores nothing
    g_record.store(r, std::memory_order_release);
    // Installed once a record exists. The probe may stay installed after discard(), because
    // existing_kind() answers -1 when there is no record.
    set_os_version_probe(&existing_kind);
  }
  return r;
}

bool win_os_version_info::exists() { return g_record.load(std::memory_order_acquire) != nullptr; }

// Deletes the record and clears the cached platform, so the next get() and osplatform::kind() ask
// the system again. Pointers from an earlier get() are invalid afterwards; no thread may still be
// using one.
void win_os_version_info::discard() {
  mutex_scope hold(record_lock());
  delete g_record.exchange(nullptr);
  g_platform_kind.store(osplatform::NONE);
}

namespace {
// Makes the record if need be, so the is_windows_ tests below can throw E_FAIL on first use.
int32_t kind_of() { return win_os_version_info::get()->kind(); }
}  // namespace

bool win_os_version_info::is_winpe() { return get()->winpe(); }
bool win_os_version_info::is_64bit() { return get()->processor_64bit(); }
bool win_os_version_info::is_server_os() { return get()->is_domain_controller() || get()->is_server(); }
// The plain opposite: a product type other than 2 or 3 counts as a client.
bool win_os_version_info::is_client_os() { return !is_server_os(); }
// The "or newer" tests from here on compare positions in kind_names and do not separate clients
// from servers. Kind 20, "Windows 8", passes is_windows_Server_2008_R2_or_newer() because 20 > 18;
// combine with is_server_os() where that matters.
bool win_os_version_info::is_windows_95_SR2_or_newer() { return kind_of() > 2; }
bool win_os_version_info::is_windows_NT351_or_newer() { return kind_of() > 6; }
bool win_os_version_info::is_windows_NT4_or_newer() { return kind_of() > 7; }
bool win_os_version_info::is_windows_2000_or_newer() { return kind_of() > 9; }
bool win_os_version_info::is_windows_XP_or_newer() { return kind_of() > 10; }
// Needs the edition as well, since kind 11 covers Home and Professional alike; the x64 release is
// kind 12 and fails the test.
bool win_os_version_info::is_windows_XP_Home() { return kind_of() == 11 && get()->edition() == 0x10000001; }
bool win_os_version_info::is_windows_Server_2003_or_newer() { return kind_of() > 13; }
bool win_os_version_info::is_windows_Server_2003() { return kind_of() == 14; }
bool win_os_version_info::is_windows_Vista_or_newer() { return kind_of() > 15; }
bool win_os_version_info::is_windows_Server_2008_or_newer() { return kind_of() > 16; }
bool win_os_version_info::is_windows_7_or_newer() { return kind_of() > 17; }
bool win_os_version_info::is_windows_7() { return kind_of() == 18; }
bool win_os_version_info::is_windows_Server_2008_R2_or_newer() { return kind_of() > 18; }
bool win_os_version_info::is_windows_Server_2008_R2() { return kind_of() == 19; }
bool win_os_version_info::is_windows_8_or_newer() { return kind_of() > 19; }
bool win_os_version_info::is_windows_8() { return kind_of() == 20; }
bool win_os_version_info::is_windows_Server_2012_or_newer() { return kind_of() > 20; }
bool win_os_version_info::is_windows_Server_2012() { return kind_of() == 21; }
bool win_os_version_info::is_windows_81_or_newer() { return kind_of() > 21; }
bool win_os_version_info::is_windows_81() { return kind_of() == 22; }
bool win_os_version_info::is_windows_Server_2012_R2_or_newer() { return kind_of() > 22; }
bool win_os_version_info::is_windows_Server_2012_R2() { return kind_of() == 23; }
bool win_os_version_info::is_windows_10_or_newer() { return kind_of() > 23; }
bool win_os_version_info::is_windows_10() { return kind_of() == 24; }
bool win_os_version_info::is_windows_Server_2015_or_newer() { return kind_of() > 24; }
bool win_os_version_info::is_windows_Server_2015() { return kind_of() == 25; }

// Finds the platform family without making the full record, so failure gives NONE here instead of
// an exception. Threads may run this at the same time: they would ask twice and store their own
// answer, with no lock needed.
int32_t osplatform::kind() {
  int32_t cached = g_platform_kind.load(std::memory_order_relaxed);
  // NONE doubles as "not cached", so an undetermined platform is asked for again on the next call.
  if (cached != NONE) return cached;
  win_version::version_record v;
  v.size = win_version::EXTENDED_SIZE;
  if (!win_version::get_version(v)) {
    v = win_version::version_record{};
    v.size = win_version::BASIC_SIZE;
    if (!win_version::get_version(v)) return NONE;
  }
  // Platforms 0 and 1 are the WIN9X family and 2 is NT; any other id gives NONE.
  int32_t k = (v.platform_id == 0 || v.platform_id == 1) ? WIN9X : v.platform_id == 2 ? NT : NONE;
  g_platform_kind.store(k, std::memory_order_relaxed);
  return k;
}
