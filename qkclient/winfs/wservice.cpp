/*
 * Answers questions about Windows services and carries out a start or a stop, with handles opened
 * for the call and closed before it returns. Service calls go through the installed
 * ServiceProvider, image paths come from the registry and folder listings from the
 * ReparseProvider. The cluster probe asks for the cluster service's state first and searches the
 * storage folder once that service is found. The search for the agent lists the services, compares
 * image paths with the folder and asks IsServiceDisabled about a match.
 */
#include "winfs/wservice.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "platform/osversion.h"
#include "platform/uwrapper.h"
#include "standins/win/registry.h"
#include "text/uwstring.h"
#include "winfs/service_provider.h"
#include "winfs/win_errors.h"

namespace {

constexpr const char* kClusterService = "ClusSvc";
constexpr const char* kClusterStorage = "ClusterStorage";
constexpr const char* kAgentProgram = "qkagent";
constexpr uint32_t kStopLimitMs = 30000;
// Set in a state that was read, so a state and an error code can share one return value: running
// is 4 and comes back as 0x20000004, while error 1060 (0x424) lacks the bit.
constexpr uint32_t kStateKnown = 0x20000000;
constexpr uint32_t kAttrReparse = 0x400;
constexpr uint32_t kMountPointTag = 0xA0000003;
// The longest image path the registry read takes: 260 UTF-16 units with the terminator.
constexpr int64_t kImagePathUnits = 260;

std::atomic<bool> g_installed_traced{false};

// "%SystemDrive%" expanded: the variable when it is set, else the system drive of this machine's
// Windows form, "C:".
ustring ws_system_drive() {
  const ustring drive = uwrapper::getenv("SystemDrive");
  return drive.isempty() ? ustring("C:") : drive;
}

// A single bit shared with the tag is enough. A symbolic link's tag, 0xA000000C, leaves 0xA0000000
// after the mask and counts; a tag of 0x10 leaves 0 and does not. The attribute is tested first
// because reserved0 holds a tag only for reparse points.
bool ws_counts_as_mount_point(const find_data& entry) {
  return (entry.attributes & kAttrReparse) != 0 && (entry.reserved0 & kMountPointTag) != 0;
}

// The manager and a service opened with the rights the call needs, closed when the scope ends.
class ws_service_scope {
 public:
  ws_service_scope(const ustring& service, const ustring& machine, uint32_t service_access) : sp_(service_provider()) {
    // The first failure is the one kept: when the manager does not open, the service is not tried
    // and its handle stays 0.
    error_ = sp_.OpenSCManager(machine, ServiceProvider::SC_MANAGER_CONNECT, manager_);
    if (error_ == 0) error_ = sp_.OpenService(manager_, service, service_access, service_);
  }
  ~ws_service_scope() {
    if (service_) sp_.CloseServiceHandle(service_);
    if (manager_) sp_.CloseServiceHandle(manager_);
  }
  ws_service_scope(const ws_service_scope&) = delete;
  ws_service_scope& operator=(const ws_service_scope&) = delete;

  uint32_t error() const { return error_; }
  sc_handle service() const { return service_; }
  ServiceProvider& provider() const { return sp_; }

 private:
  ServiceProvider& sp_;
  sc_handle manager_ = 0;
  sc_handle service_ = 0;
  uint32_t error_ = 0;
};

// One sleep of the stop wait: the service's hint, but at least 1 s (a hint of 0 would poll without
// pause) and at most 10 s, and never past the 30-second limit.
uint32_t ws_stop_pause(uint32_t hint, uint64_t waited) {
  const uint32_t pause = std::clamp<uint32_t>(hint, 1000, 10000);
  // The extra millisecond below lets the elapsed time pass the limit, which the callers test with
  // a strict comparison. With a hint of 600000 and exact sleeps the pauses are 10000, 10000, 10000
  // and then 1, so the wait gives up at 30001 ms.
  const uint64_t left = waited >= kStopLimitMs ? 0 : kStopLimitMs - waited;
  return static_cast<uint32_t>(std::min<uint64_t>(pause, left + 1));
}

}  // namespace

void csv_find_handle::close() {
  // After the first close the pointer is empty, so the destructor can call this again without
  // closing or reporting twice.
  if (!search_) return;
  const uint32_t error = search_->close();
  search_.reset();
  if (error != 0)
    output::msg(output::MSG_ERROR, "Failed to close file handle for CSV volume: %s",
                platerror(static_cast<int32_t>(error)).describe().c_str());
}

bool is_csv_mount_point(const ustring& folder) {
  find_data entry;
  uint32_t error = 0;
  csv_find_handle search(reparse_provider().FindFirstFile(upath(folder + "\\*"), entry, error));
  if (!search.get()) {
    if (error == win_errors::ERROR_PATH_NOT_FOUND)
      debug::printf("is_csv_mount_point: Directory does not exist: '%s'", folder.c_str());
    else
      debug::printf("is_csv_mount_point: Error calling FindFirstFile, status=%d", static_cast<int32_t>(error));
    return false;
  }
  if (entry.attributes & kAttrReparse) {
    // The first entry, when it is a reparse point, decides alone.
    if (ws_counts_as_mount_point(entry)) {
      debug::printf("is_csv_mount_point: Return true FindFirstFile");
      return true;
    }
  } else {
    while (search.get()->next(entry) == 0) {
      if (ws_counts_as_mount_point(entry)) {
        debug::printf("is_csv_mount_point: Return true FindNextFile");
        return true;
      }
    }
  }
  search.close();
  debug::printf("is_csv_mount_point: No CSV mount points have been found, return false");
  return false;
}

bool wservice::is_csv_service_installed(ustring& storage_folder) {
  try {
    if (win_os_version_info::is_winpe()) return false;
  } catch (...) {
    // A version that cannot be told is no Preinstallation Environment.
  }
  const int32_t state = query_service_state(kClusterService, ustring());
  // The answer -1 has all its bits set and so passes as installed: the service opened and only its
  // state could not be read.
  if ((static_cast<uint32_t>(state) & kStateKnown) == 0) {
    // exchange returns the old value, so one caller prints even when several threads arrive
    // together. Both outcomes use the same flag.
    if (!g_installed_traced.exchange(true))
      debug::printf("wservice::is_csv_service_installed: '%s' service NOT installed", kClusterService);
    return false;
  }
  if (!g_installed_traced.exchange(true))
    debug::printf("wservice::is_csv_service_installed: '%s' service installed", kClusterService);
  storage_folder = ws_system_drive() + "\\" + kClusterStorage;
  debug::printf("wservice::is_csv_service_installed: Looking for CSV storage path dir: %s", storage_folder.c_str());
  if (is_csv_mount_point(storage_folder)) return true;
  debug::printf("wservice::is_csv_service_installed: CSV mount point does not exist");
  return false;
}

int32_t query_service_state(const ustring& service, const ustring& machine) {
  ws_service_scope scope(service, machine, ServiceProvider::SERVICE_QUERY_STATUS);
  if (scope.error()) return static_cast<int32_t>(scope.error());
  service_status status;
  if (scope.provider().QueryServiceStatus(scope.service(), status) != 0) return -1;
  return static_cast<int32_t>(status.current_state | kStateKnown);
}

uint32_t start_service(const ustring& service, const ustring& machine) {
  ws_service_scope scope(service, machine, ServiceProvider::SERVICE_START);
  if (scope.error()) return scope.error();
  return scope.provider().StartService(scope.service());
}

uint32_t stop_service(const ustring& service, const ustring& machine) {
  ws_service_scope scope(service, machine, ServiceProvider::SERVICE_STOP | ServiceProvider::SERVICE_QUERY_STATUS);
  if (scope.error()) return scope.error();
  ServiceProvider& sp = scope.provider();
  // Both waits below measure from this moment, so time spent on a stop already pending is taken
  // off the 30 seconds.
  const uint64_t start = sp.tick_ms();
  service_status status;
  if (uint32_t error = sp.QueryServiceStatus(scope.service(), status)) return error;
  if (status.current_state == ServiceProvider::SERVICE_STOPPED) return 0;
  // A stop under way gets no second control. Should the service leave this state without stopping,
  // the loop ends and the control below is sent.
  while (status.current_state == ServiceProvider::SERVICE_STOP_PENDING) {
    sp.sleep_ms(ws_stop_pause(status.wait_hint_ms, sp.tick_ms() - start));
    if (uint32_t error = sp.QueryServiceStatus(scope.service(), status)) return error;
    if (status.current_state == ServiceProvider::SERVICE_STOPPED) return 0;
    // Tested after the state, so a stop seen by the last read still counts as success.
    if (sp.tick_ms() - start > kStopLimitMs) return win_errors::ERROR_TIMEOUT;
  }
  if (uint32_t error = sp.ControlService(scope.service(), ServiceProvider::SERVICE_CONTROL_STOP, status)) return error;
  while (status.current_state != ServiceProvider::SERVICE_STOPPED) {
    sp.sleep_ms(ws_stop_pause(status.wait_hint_ms, sp.tick_ms() - start));
    if (uint32_t error = sp.QueryServiceStatus(scope.service(), status)) return error;
    if (status.current_state == ServiceProvider::SERVICE_STOPPED) return 0;
    if (sp.tick_ms() - start > kStopLimitMs) return win_errors::ERROR_TIMEOUT;
  }
  return 0;
}

// Look at failed before the answer: a manager or service that does not open gives true, an
// unreadable configuration gives false, and neither says anything about the start type.
bool IsServiceDisabled(const ustring& service, ustring& message, int32_t& failed) {
  failed = 0;
  ServiceProvider& sp = service_provider();
  sc_handle manager = 0, handle = 0;
  if (sp.OpenSCManager(ustring(), ServiceProvider::SC_MANAGER_CONNECT, manager) != 0) {
    failed = 1;
    message = "Failed to open Service Control Manager.";
    return true;
  }
  if (sp.OpenService(manager, service, ServiceProvider::SERVICE_QUERY_CONFIG, handle) != 0) {
    sp.CloseServiceHandle(manager);
    failed = 1;
    message = "Failed to open service.";
    return true;
  }
  bool disabled = false;
  uint32_t needed = 0, start_type = 0;
  // The first call passes size 0 and is expected to fail with the needed size, which the second
  // call passes back. Any other first answer is a failure.
  if (sp.QueryServiceConfig(handle, 0, needed, start_type) == win_errors::ERROR_INSUFFICIENT_BUFFER &&
      sp.QueryServiceConfig(handle, needed, needed, start_type) == 0) {
    disabled = start_type == ServiceProvider::SERVICE_DISABLED;
  } else {
    failed = 1;
    message = "QueryServiceConfig failed.";
  }
  sp.CloseServiceHandle(handle);
  sp.CloseServiceHandle(manager);
  return disabled;
}

ustring service_image_path(const ustring& service) {
  if (service.isempty()) return ustring();
  const std::string key_path = "System\\CurrentControlSet\\Services\\" + service.to_std();
  win_registry::hkey key = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", key_path.c_str(), win_registry::KEY_QUERY_VALUE, &key) !=
      win_registry::ERROR_SUCCESS)
    return ustring();
  uint32_t type = 0, size = 0;
  std::string value;
  long status = win_registry::query_value(key, "ImagePath", &type, nullptr, &size);
  if (status == win_registry::ERROR_SUCCESS) {
    value.assign(size, '\0');
    status = win_registry::query_value(key, "ImagePath", &type, value.data(), &size);
  }
  win_registry::close_key(key);
  constexpr uint32_t kExpandSz = 2, kMultiSz = 7;
  // Numbers and binary data are refused. Of a multi-string value the first string is taken, since
  // the text below ends at the first NUL.
  if (status != win_registry::ERROR_SUCCESS || (type != win_registry::REG_SZ && type != kExpandSz && type != kMultiSz))
    return ustring();
  const ustring text(value.c_str());  // up to the first NUL
  // Counted in UTF-16 units, not bytes, with one for the terminator: 259 letters give 260 and
  // pass, 260 give 261 and answer empty.
  if (uwstring(-2, text).length() + 1 > kImagePathUnits) return ustring();
  return text;
}

ustring wservice::strip_quotes(const ustring& text) {
  const int32_t n = text.bytelength();
  // A lone quote is its own first and last character; without this check it would pass the test
  // below and ask for a length of -1.
  if (n <= 1) return text;
  const char first = text.c_str()[0];
  if ((first == '"' || first == '\'') && text.c_str()[n - 1] == first) return text.substr(1, n - 2);
  return text;
}

bool wservice::query_service_names_by_bindir(const ustring& folder, ustring& service, ustring& display) {
  ServiceProvider& sp = service_provider();
  sc_handle manager = 0;
  if (sp.OpenSCManager(ustring(), ServiceProvider::SC_MANAGER_CONNECT | ServiceProvider::SC_MANAGER_ENUMERATE_SERVICE,
                       manager) != 0)
    return false;
  std::vector<service_entry> services;
  uint32_t needed = 0;
  // Called with size 0 to learn how many bytes the list takes. Two error codes may carry that
  // size; any other outcome ends in false.
  const uint32_t first = sp.EnumServicesStatus(manager, ServiceProvider::SERVICE_WIN32,
                                               ServiceProvider::SERVICE_STATE_ALL, 0, needed, services);
  const bool sized =
      (first == win_errors::ERROR_INSUFFICIENT_BUFFER || first == win_errors::ERROR_MORE_DATA) && needed > 0;
  if (!sized || sp.EnumServicesStatus(manager, ServiceProvider::SERVICE_WIN32, ServiceProvider::SERVICE_STATE_ALL,
                                      needed, needed, services) != 0) {
    sp.CloseServiceHandle(manager);
    return false;
  }
  const ustring target = folder + "\\" + kAgentProgram + ".exe";
  bool answer = false, accepted = false;
  for (const service_entry& s : services) {
    if (s.type != ServiceProvider::SERVICE_WIN32_OWN_PROCESS) continue;
    // The image is a command line, so its first piece is the program. Without quotes, C:\Program
    // Files\... splits at the blank and its first piece, C:\Program, cannot match.
    const stringlist pieces = service_image_path(s.name).split_quoted(' ', true);
    if (pieces.isempty() || !strip_quotes(pieces[0]).equals_nocase(target)) continue;
    // accepted stays true to the end, so after a second match the answer cannot become true again,
    // and service and display keep the first match's names.
    if (accepted) {
      output::msg(output::MSG_DEBUG, "wservice::query_service_names_by_bindir() Multiple services found '%s' '%s' '%s'",
                  pieces[0].c_str(), target.c_str(), s.display_name.c_str());
      answer = false;
      continue;
    }
    ustring message;
    int32_t failed = 0;
    const bool disabled = IsServiceDisabled(s.name, message, failed);
    // Tested before disabled, which is true when the service could not be opened. A service that
    // cannot be judged is skipped and does not count as a match.
    if (failed) {
      output::msg(output::MSG_ERROR,
                  "<8033>wservice::query_service_names_by_bindir() error calling IsServiceDisabled: '%s'.",
                  message.c_str());
      continue;
    }
    if (disabled) continue;
    accepted = true;
    answer = true;
    service = s.name;
    display = s.display_name;
  }
  sp.CloseServiceHandle(manager);
  return answer;
}
