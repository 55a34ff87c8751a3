// Registry and system queries: registry values and sub-key lists, the file-system settings of 8.3
// names and last-access times, the protected-file list, terminal services, large pages and WOW64.
// The registry is the stand-in of standins/win; this machine has no protected-file library.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "standins/win/registry.h"
#include "standins/win/winversion.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"

namespace {

// Reads settings through short-lived registry handles, each closed before its function returns. A
// setting that cannot be read falls back to a fixed answer, such as short names being enabled, so
// callers get no error code. The one function that writes to the registry remembers its success
// for the life of the process. The protected-file functions share a loader that yields no handle,
// and so they answer "none". The remaining queries ask the version data or the security provider.
const char* const kNsRegistryRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                        "HKEY_CURRENT_CONFIG"};
const char* const kNsFileSystemKey = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
const char* const kNsSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char* const kNsProductOptionsKey = "System\\CurrentControlSet\\Control\\ProductOptions";

ustring ns_error_text(uint32_t error) { return platerror(static_cast<int32_t>(error)).describe(); }

// Reads a value into a buffer of `first` bytes, once more at twice the reported size when it does
// not fit.
long ns_query(win_registry::hkey key, const char* name, uint32_t first, uint32_t& type, std::vector<char>& data) {
  // A value of 600 bytes does not fit in 510: the first call reports 600 and the second gets a
  // buffer of 1200. The doubling leaves room for a value that grows between the two calls.
  data.assign(first, 0);
  uint32_t size = first;
  long status = win_registry::query_value(key, name, &type, data.data(), &size);
  if (status == win_registry::ERROR_MORE_DATA) {
    data.assign(static_cast<size_t>(size) * 2, 0);
    size = static_cast<uint32_t>(data.size());
    status = win_registry::query_value(key, name, &type, data.data(), &size);
  }
  // Trims the buffer to the bytes really read and empties it on failure, so callers can rely on
  // data.size().
  data.resize(status == win_registry::ERROR_SUCCESS ? size : 0);
  return status;
}

}  // namespace

bool registry_split_root(const ustring& key, const ustring& value, ustring& text) {
  text = ustring();
  const std::string path = key.to_std();
  // "HKEY_LOCAL_MACHINE\SOFTWARE\X" splits into the root and "SOFTWARE\X". Without a backslash the
  // whole key is taken as the root and the sub-key is empty.
  const size_t cut = path.find('\\');
  const ustring root(path.substr(0, cut));
  const char* known = nullptr;
  for (const char* r : kNsRegistryRoots)
    if (root.equals_nocase(ustring(r))) known = r;
  if (!known) return false;
  const std::string subkey = cut == std::string::npos ? std::string() : path.substr(cut + 1);
  win_registry::hkey handle = 0;
  if (win_registry::open_key(known, subkey.c_str(), win_registry::KEY_QUERY_VALUE, &handle) !=
      win_registry::ERROR_SUCCESS)
    return false;
  uint32_t type = 0;
  std::vector<char> data;
  const long status = ns_query(handle, value.c_str(), 510, type, data);
  win_registry::close_key(handle);
  if (status == win_registry::ERROR_SUCCESS && !data.empty()) {
    // Stops at the first null within the bytes read, so a list of strings yields only its first
    // one.
    text = ustring(std::string(data.data(), strnlen(data.data(), data.size())));
    return true;
  }
  // With an empty value name the call also serves as a test for the key: it succeeds once the key
  // opens, even if the key has no default value. A named value must exist and hold data.
  return value.isempty();
}

// Found names are added to the end of the list, and whatever the caller already had in it stays.
void ntsecurity::registry_enum_subkeys(const ustring& key, stringlist& names) {
  win_registry::hkey handle = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", key.c_str(),
                             win_registry::KEY_ENUMERATE_SUB_KEYS | win_registry::KEY_QUERY_VALUE,
                             &handle) != win_registry::ERROR_SUCCESS) {
    output::msg(output::MSG_ERROR, "<11039>ntsecurity::registry_enum_subkeys RegOpenKeyEx failed");
    return;
  }
  uint32_t count = 0, longest = 0;
  long status = win_registry::query_info(handle, &count, &longest);
  if (status != win_registry::ERROR_SUCCESS) {
    output::msg(output::MSG_ERROR, "<11038>ntsecurity::registry_enum_subkeys RegQueryInfoKey failed with error %d",
                static_cast<int>(status));
  } else {
    for (uint32_t index = 0;; ++index) {
      std::string name;
      status = win_registry::enum_key(handle, index, &name);
      if (status != win_registry::ERROR_SUCCESS) break;
      names.push_back(ustring(name));
    }
    // Running out of items is the normal end of the loop. Any other status is reported, but the
    // names collected up to then are kept.
    if (status != win_registry::ERROR_NO_MORE_ITEMS)
      output::msg(output::MSG_ERROR, "<11037>ntsecurity::registry_enum_subkeys RegEnumKey failed with error %d",
                  static_cast<int>(status));
  }
  win_registry::close_key(handle);
}

bool ntsecurity::registry_get_dword(const ustring& key, const ustring& value, uint32_t& out) {
  win_registry::hkey handle = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", key.c_str(), win_registry::KEY_QUERY_VALUE, &handle) !=
      win_registry::ERROR_SUCCESS)
    return false;
  uint32_t type = 0, read = 0, size = sizeof read;
  const long status = win_registry::query_value(handle, value.c_str(), &type, &read, &size);
  win_registry::close_key(handle);
  // The value must be a DWORD of exactly four bytes. On every failure the caller's variable is
  // left untouched, so a default set beforehand survives.
  if (status != win_registry::ERROR_SUCCESS || type != win_registry::REG_DWORD || size != 4) return false;
  out = read;
  return true;
}

bool ntsecurity::short_names_enabled() {
  uint32_t v = 0;
  if (!registry_get_dword(ustring(kNsFileSystemKey), ustring("NtfsDisable8dot3NameCreation"), v)) return true;
  // Under 2 and 3 the setting can differ from volume to volume, so the answer is yes and
  // setShortName deals with a volume that refuses. A missing value also counts as enabled, while 1
  // and unlisted values do not.
  return v == 0 || v == 2 || v == 3;
}

bool ntsecurity::last_access_updates_enabled() {
  uint32_t v = 0;
  // Only a stored 1 answers false. A value that is missing or of another type leaves updates
  // counted as enabled.
  return !(registry_get_dword(ustring(kNsFileSystemKey), ustring("NtfsDisableLastAccessUpdate"), v) && v == 1);
}

bool ntsecurity::allow_protected_renames() {
  static std::mutex lock;
  static bool done = false;
  // The lock is held across the registry write, so threads arriving together wait, and then find
  // the work done or try it themselves.
  std::lock_guard<std::mutex> hold(lock);
  // Once the value is set the process need not set it again; a failed attempt answers false every
  // time it is asked, never true as if the renames were allowed.
  if (done) return true;
  output::msg(output::MSG_INFO,
              "<7568>Setting AllowProtectedRenames entry in the Registry to permit restore of WFP files on the next "
              "reboot.");
  win_registry::hkey handle = 0;
  // Asks for the right to set values as well, so missing permission shows up here at the open and
  // gets its own message.
  long status = win_registry::open_key("HKEY_LOCAL_MACHINE", kNsSessionManagerKey,
                                       win_registry::KEY_QUERY_VALUE | win_registry::KEY_SET_VALUE, &handle);
  if (status != win_registry::ERROR_SUCCESS) {
    output::msg(output::MSG_WARNING,
                "<11034>Could not open the Session Manager key in Registry (%s); WFP files will not be restored on "
                "reboot",
                ns_error_text(static_cast<uint32_t>(status)).c_str());
    return false;
  }
  const uint32_t one = 1;
  status = win_registry::set_value(handle, "AllowProtectedRenames", win_registry::REG_DWORD, &one, sizeof one);
  win_registry::close_key(handle);
  if (status != win_registry::ERROR_SUCCESS) {
    output::msg(output::MSG_WARNING,
                "<7571>Could not set AllowProtectedRenames key in Registry (%s); WFP files will not be restored on "
                "reboot",
                ns_error_text(static_cast<uint32_t>(status)).c_str());
    return false;
  }
  // Reached only after a successful write, which is what makes later calls try again after a
  // failure.
  done = true;
  return true;
}

void* ntsecurity::get_sfc_handle() {
  // This machine has no protected-file library; the failed load is told once.
  static std::once_flag once;
  std::call_once(once, [] { debug::printf("ntsecurity::get_sfc_handle: Could not load SFC.DLL"); });
  return nullptr;
}

bool ntsecurity::IsProtectedFile(const upath&) {
  // Without the protected-file library no file is protected.
  get_sfc_handle();
  return false;
}

stringlist ntsecurity::get_protected_files() {
  // Both ways out return an empty list. They differ only in the debug line that is written.
  if (windows_version_code() > 15) {
    debug::printf("SfcGetNextProtectedFile is not supported post-Vista or Windows 2008, ignoring request");
    return stringlist();
  }
  get_sfc_handle();
  return stringlist();
}

bool ntsecurity::product_suite_terminal_server() {
  win_registry::hkey handle = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", kNsProductOptionsKey, win_registry::KEY_QUERY_VALUE, &handle) !=
      win_registry::ERROR_SUCCESS)
    return false;
  uint32_t type = 0, size = 0;
  bool found = false;
  // The first query passes no buffer and learns the type and size, which the second one needs for
  // its allocation. If the value grew in between, the second query fails and the answer is false.
  if (win_registry::query_value(handle, "ProductSuite", &type, nullptr, &size) == win_registry::ERROR_SUCCESS &&
      type == win_registry::REG_MULTI_SZ) {
    std::vector<char> data(size);
    if (win_registry::query_value(handle, "ProductSuite", &type, data.data(), &size) == win_registry::ERROR_SUCCESS) {
      for (size_t at = 0; at < size && !found;) {
        // A multi-string is a run of null-terminated strings. "Terminal Server" has 15 characters,
        // so the next string starts 16 bytes on. Limiting the length to size - at keeps an
        // unterminated last string inside the buffer, and the + 1 moves past empty strings so that
        // the loop ends.
        const size_t n = strnlen(data.data() + at, size - at);
        // The whole string must match, including letter case, so a longer suite name that contains
        // these words does not count.
        found = std::string(data.data() + at, n) == "Terminal Server";
        at += n + 1;
      }
    }
  }
  win_registry::close_key(handle);
  return found;
}

bool ntsecurity::is_terminal_server() {
  const win_version::identity id = win_version::current();
  if (id.platform_id != 2) return false;  // the 9x family
  // Systems before major version 5 are judged by the registry's product suite, later ones by one
  // bit of the suite mask.
  if (id.major < 5) return product_suite_terminal_server();
  return (id.suite_mask & 0x10) != 0;
}

uint64_t ntsecurity::large_page_minimum() {
  SecurityProvider& provider = security_provider();
  // The function is called only if the system exports it. Zero tells the caller that large pages
  // are not available.
  return provider.exports("GetLargePageMinimum") ? provider.GetLargePageMinimum() : 0;
}

bool ntsecurity::is_wow64_process() {
  // A 64-bit program is never a 32-bit process on a 64-bit system.
  return false;
}
