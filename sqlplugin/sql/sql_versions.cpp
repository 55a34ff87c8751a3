// The installed SMO generations (the installer's assembly registry, both views) and SQL Server
// engines (the WMI product query), from which the helper build is chosen.
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "standins/win/registry_w.h"
#include "standins/win/wmi.h"
#include "text/functrace.h"

namespace {

const char16_t kAssemblies[] = u"Software\\Classes\\Installer\\Assemblies\\Global\\";
const char16_t kAssembliesRooted[] = u"\\Software\\Classes\\Installer\\Assemblies\\Global\\";
// WQL, not T-SQL: "%" in LIKE matches any run of characters, so edition and release words between
// the two fixed parts of the product name do not matter.
const char kEngineQuery[] =
    "Select * FROM Win32_Product WHERE Vendor = 'Microsoft Corporation' AND Name LIKE '%SQL Server%Database Engine "
    "Services'";

// Fixed English texts for the codes expected from opening a key; another code is shown by number,
// for example "Error 87".
ustring error_description(long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    default:
      return ustring("Error ") + ustring(std::to_string(code));
  }
}

// Whether the engine list holds the major version; false, with the warning, when it cannot be read.
bool engine_installed(const char* major) {
  // The list starts empty on each call, so a true answer means the query added at least one
  // version. Nothing is cached: each is_SqlServ_... call runs the whole WMI query again.
  stringlist majors;
  if (!sqlconnectimpl::get_SqlServers_ver(majors)) {
    output::msg(output::MSG_WARNING, "Failed to get SQL data engine version.");
    return false;
  }
  return majors.contains(ustring(major));
}

}  // namespace

// Looks through the value names under the installer's assembly key for SMO and ORs one bit per
// generation into bits. The caller's bits are not cleared, so two calls can collect both registry
// views. When the key cannot be opened the return value is 0, but bits keeps what it held.
int32_t sqlconnectimpl::get_smo_version(int32_t& bits, bool view32) {
  outputtrace trace("sqlconnectimpl::get_smo_version");
  const char* view = view32 ? "32-bit" : "64-bit";
  debug::printf("Checking %s registry", view);
  // The WOW64 flag selects the registry view explicitly, so the result does not depend on whether
  // this process is 32-bit or 64-bit.
  const uint32_t sam = KEY_READ | (view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAssemblies, 0, sam, &key);
  if (rc != ERROR_SUCCESS) {
    output::msg(output::MSG_INFO,
                "First attempt to open the key (%s view): 'Software\\Classes\\Installer\\Assemblies\\Global\\'. Error "
                "returned: '%s'",
                view, error_description(rc).c_str());
    // Second try with a leading backslash; the warning comes only when both spellings fail.
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAssembliesRooted, 0, sam, &key);
    if (rc != ERROR_SUCCESS) {
      output::msg(output::MSG_WARNING,
                  "Could not open key (%s view): '\\Software\\Classes\\Installer\\Assemblies\\Global\\'. Error "
                  "returned: '%s'",
                  view, error_description(rc).c_str());
      return 0;
    }
  }
  // Stays 0 if the query for the number of values fails, and the loop below then does nothing.
  DWORD count = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                   nullptr);
  static constexpr DWORD kNameUnits = 16383;
  std::u16string name(kNameUnits, u'\0');
  for (DWORD i = 0; i < count; ++i) {
    // RegEnumValueW overwrites len with the length of the name it returned, so the capacity has to
    // be set again for each value.
    DWORD len = kNameUnits;
    if (RegEnumValueW(key, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
    const ustring text = from_utf16(name.c_str());
    // The comma ends the assembly's simple name, which keeps out longer names such as
    // Microsoft.SqlServer.SmoExtended.
    if (text.find("Microsoft.SqlServer.Smo,") < 0) continue;
    struct pattern {
      const char* text;
      int32_t bit;
    } patterns[] = {{"Version=\"9.0", 2}, {"version=\"10.0", 4}, {"version=\"11.0", 8}, {"version=\"12.0", 16}};
    // The bits are independent flags: finding 10.0 and 11.0 gives 4 | 8 = 12. A second assembly of
    // the same generation changes nothing.
    for (const auto& p : patterns) {
      if (text.find(p.text) >= 0) {
        bits |= p.bit;
        output::msg(output::MSG_INFO, "Found assembly: '%s'", text.c_str());
      }
    }
  }
  RegCloseKey(key);
  output::msg(output::MSG_INFO, "Returning from SMO version check with value: %d", bits);
  return bits;
}

// Merges both registry views into one mask: 4 from the 32-bit view and 16 from the 64-bit view
// give 20. A result of 0 means no known generation was found, and an error has been logged.
int32_t sqlconnectimpl::check_smo_version() {
  outputtrace trace("sqlconnectimpl::check_smo_version");
  int32_t bits = 0;
  get_smo_version(bits, true);
  get_smo_version(bits, false);
  if (bits != 0) {
    debug::printf("Returning SMO version value: %d", bits);
  } else if (const std::string why = registry_estate_problem(); !why.empty()) {
    // The machine has no SQL Server at all: say why, and what sets it.
    output::msg(output::MSG_ERROR, "Unable to retrieve the installed SMO version: %s.", why.c_str());
  } else {
    output::msg(output::MSG_ERROR, "Unable to retrieve the installed SMO version.");
  }
  return bits;
}

// Asks WMI for the installed database engines and adds their distinct major versions to majors.
// The answer is true only if a version was added and the enumeration ran to its end without an
// error. After an error majors still holds the versions read so far.
bool sqlconnectimpl::get_SqlServers_ver(stringlist& majors) {
  outputtrace trace("sqlconnectimpl::get_SqlServers_ver");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for COM already initialized on this thread, is not negative and passes; it too needs
  // the CoUninitialize at the end. A failed call must not be paired with one, hence the direct
  // return.
  if (hr < 0) {
    output::msg(output::MSG_WARNING, "Failed to initialize COM library. Error code = %lx",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return false;
  }
  bool answer = false;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* results = nullptr;
  auto code = [](HRESULT h) { return static_cast<unsigned long>(static_cast<uint32_t>(h)); };
  try {
    // Runs once: a break at a failed step leads to the common release code below, where the
    // pointers not yet obtained are still null.
    do {
      // RPC_C_AUTHN_LEVEL_DEFAULT 0, RPC_C_IMP_LEVEL_IMPERSONATE 3, EOAC_NONE 0.
      hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
      if (hr < 0) {
        output::msg(output::MSG_WARNING, "Failed to initialize security. Error code = %lx", code(hr));
        break;
      }
      hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(&locator));
      if (hr < 0 || !locator) {
        output::msg(output::MSG_WARNING, "Failed to create IWbemLocator object.. Error code = %lx", code(hr));
        break;
      }
      BSTR ns = SysAllocString(u"ROOT\\CIMV2");
      hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
      // The name is no longer needed once the call returns, so it is freed before the result is
      // checked.
      SysFreeString(ns);
      if (hr < 0 || !services) {
        output::msg(output::MSG_WARNING, "Could not connect. Error code = %lx", code(hr));
        break;
      }
      output::msg(output::MSG_INFO, "Connected to ROOT\\CIMV2 WMI namespace.");
      // RPC_C_AUTHN_WINNT 10, RPC_C_AUTHZ_NONE 0, RPC_C_AUTHN_LEVEL_CALL 3, impersonate 3.
      hr = CoSetProxyBlanket(services, 10, 0, nullptr, 3, 3, nullptr, 0);
      if (hr < 0) {
        output::msg(output::MSG_WARNING, "Could not set proxy blanket. Error code = %lx", code(hr));
        break;
      }
      BSTR wql = SysAllocString(u"WQL");
      const std::u16string query = to_utf16(kEngineQuery);
      BSTR q = SysAllocString(query.c_str());
      // WBEM_FLAG_FORWARD_ONLY 0x20 | WBEM_FLAG_RETURN_IMMEDIATELY 0x10.
      hr = services->ExecQuery(wql, q, 0x30, nullptr, &results);
      SysFreeString(wql);
      SysFreeString(q);
      if (hr < 0 || !results) {
        output::msg(output::MSG_WARNING, "Query for SQL Server engines failed. Error code = %lx", code(hr));
        break;
      }
      for (;;) {
        IWbemClassObject* object = nullptr;
        uint32_t returned = 0;
        hr = results->Next(WBEM_INFINITE, 1, &object, &returned);
        // The end of the results is a success code with no object returned, so it has to be told
        // apart from an error before hr is tested.
        if (hr >= 0 && returned == 0) {
          output::msg(output::MSG_INFO, "Reach the end of wmi qurery enumerator object.");
          break;
        }
        if (hr < 0) {
          output::msg(output::MSG_WARNING, "Failed to enumerate from the WMI result object. err = %lx", code(hr));
          answer = false;
          break;
        }
        if (!object) {
          output::msg(output::MSG_INFO, "Object is empty.");
          answer = false;
          break;
        }
        VARIANT value;
        VariantInit(&value);
        hr = object->Get(u"Version", 0, &value, nullptr, nullptr);
        // bstrVal may be read only when the variant really holds a string; a product without a
        // version gives another type.
        if (hr < 0 || value.vt != VT_BSTR) {
          output::msg(output::MSG_ERROR, "Failed to get Version property. err=%lx", code(hr));
          VariantClear(&value);
          object->Release();
          answer = false;
          break;
        }
        const ustring version = from_utf16(value.bstrVal);
        output::msg(output::MSG_INFO, "Detected version: %s", version.c_str());
        // "11.0.2100.60" becomes "11"; a version without a dot is taken whole.
        const int32_t dot = version.find_char(0, '.');
        const ustring major = dot < 0 ? version : ustring(version.c_str(), dot);
        if (!majors.contains(major)) {
          output::msg(output::MSG_INFO, "Add (%s) to major version list.", major.c_str());
          majors.push_back(major);
          answer = true;
        }
        // Frees the string inside the variant; version and major are separate texts used only
        // above.
        VariantClear(&value);
        object->Release();
      }
    } while (false);
  } catch (...) {
    output::msg(output::MSG_WARNING, "Failed to get SQL server version.");
    answer = false;
  }
  // The interfaces must be released before CoUninitialize, after which their code may be unloaded.
  if (results) results->Release();
  if (services) services->Release();
  if (locator) locator->Release();
  CoUninitialize();
  return answer;
}

bool sqlconnectimpl::is_SqlServ_2005() {
  outputtrace trace("sqlconnectimpl::is_SqlServ_2005");
  return engine_installed("9");
}

// Only the major number is compared, so versions 10.0 and 10.50 both count here.
bool sqlconnectimpl::is_SqlServ_2008() {
  outputtrace trace("sqlconnectimpl::is_SqlServ_2008");
  return engine_installed("10");
}

// Major version 11 is the release sold as SQL Server 2012.
bool sqlconnectimpl::is_SqlServ_2011() {
  outputtrace trace("sqlconnectimpl::is_SqlServ_2011");
  return engine_installed("11");
}

bool sqlconnectimpl::is_SqlServ_2014() {
  outputtrace trace("sqlconnectimpl::is_SqlServ_2014");
  return engine_installed("12");
}

int32_t sqlconnectimpl::get_sql_generation() {
  outputtrace trace("sqlconnectimpl::get_sql_generation");
  stringlist majors;
  // The result is not checked: an empty list simply leads to 1, and versions read before an error
  // still count.
  sqlconnectimpl::get_SqlServers_ver(majors);
  for (const char* m : {"11", "10", "9"})
    if (majors.contains(ustring(m))) return 2;
  return 1;
}
