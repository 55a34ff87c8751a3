// ServiceProvider: the service control manager as the service queries and the service wrapper call
// it (open the manager and a service, read and change a service's state, read its configuration,
// list, create and delete services, run a service's main with its control handler), the event log
// and the clock the waits run on. This machine has no such manager: its provider
// (service_provider_posix.cpp) opens the local manager and knows no service, so every query answers
// as for a service that is not installed and registration is not supported; it runs a service's
// main on a thread of its own, turns SIGTERM and SIGINT into stop controls from a signal thread,
// and writes the event log to syslog. The fake of winfs_fakes.h plays installed services.
//
// Thread safety: providers may be called from any thread; a handle belongs to its opener. Installing
// one is for start-up and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "text/stringlist.h"
#include "text/ustring.h"

using sc_handle = int64_t;  // 0: none

struct service_status {
  uint32_t current_state = 0;  // 1 stopped, 2 start pending, 3 stop pending, 4 running ...
  uint32_t wait_hint_ms = 0;
  // The rest of the record a service reports of itself.
  uint32_t service_type = 0x10;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t specific_exit_code = 0;
  uint32_t check_point = 0;
};

// A service's control handler: (control code, event type) -> NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED.
using service_control_handler = std::function<uint32_t(uint32_t control, uint32_t event_type)>;
// A service's main: the arguments the manager started it with.
using service_main_function = std::function<void(const stringlist& arguments)>;

struct service_entry {
  ustring name;
  ustring display_name;
  uint32_t type = 0;  // 0x10 a service with a process of its own
};

class ServiceProvider {
 public:
  enum : uint32_t {
    // Access rights.
    SC_MANAGER_CONNECT = 0x1,
    SC_MANAGER_CREATE_SERVICE = 0x2,
    SC_MANAGER_LOCK = 0x8,
    SERVICE_DELETE = 0x10000,
    SC_MANAGER_ENUMERATE_SERVICE = 0x4,
    SERVICE_QUERY_CONFIG = 0x1,
    SERVICE_QUERY_STATUS = 0x4,
    SERVICE_START = 0x10,
    SERVICE_STOP = 0x20,
    // States, controls, kinds.
    SERVICE_STOPPED = 1,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTROL_STOP = 1,
    SERVICE_DISABLED = 4,
    SERVICE_WIN32_OWN_PROCESS = 0x10,
    SERVICE_WIN32 = 0x30,
    SERVICE_STATE_ALL = 3,
  };

  virtual ~ServiceProvider() = default;
  // OpenSCManagerW of a machine (empty: this one).
  virtual uint32_t OpenSCManager(const ustring& machine, uint32_t access, sc_handle& manager) = 0;
  virtual uint32_t OpenService(sc_handle manager, const ustring& name, uint32_t access, sc_handle& service) = 0;
  virtual void CloseServiceHandle(sc_handle handle) = 0;
  virtual uint32_t QueryServiceStatus(sc_handle service, service_status& status) = 0;
  virtual uint32_t StartService(sc_handle service) = 0;
  virtual uint32_t ControlService(sc_handle service, uint32_t control, service_status& status) = 0;
  // QueryServiceConfigW into a buffer of `buffer_size` bytes: ERROR_INSUFFICIENT_BUFFER and the
  // bytes needed when it is too small, else the start type.
  virtual uint32_t QueryServiceConfig(sc_handle service, uint32_t buffer_size, uint32_t& needed,
                                      uint32_t& start_type) = 0;
  // EnumServicesStatusW of the services of a kind in some states into a buffer of `buffer_size`
  // bytes: ERROR_MORE_DATA and the bytes needed when they do not fit.
  virtual uint32_t EnumServicesStatus(sc_handle manager, uint32_t type, uint32_t state, uint32_t buffer_size,
                                      uint32_t& needed, std::vector<service_entry>& services) = 0;

  // Registration of a service (its image path started automatically as the local system).
  virtual uint32_t CreateService(sc_handle manager, const ustring& name, const ustring& image_path,
                                 sc_handle& service) = 0;
  virtual uint32_t DeleteService(sc_handle service) = 0;
  virtual uint32_t ChangeServiceDescription(sc_handle service, const ustring& description) = 0;
  virtual uint32_t LockServiceDatabase(sc_handle manager, int64_t& lock) = 0;
  virtual void UnlockServiceDatabase(int64_t lock) = 0;

  // A service's own life: the dispatcher runs its main and returns when the main has returned; the
  // main registers its control handler and reports its status through the handle it gets.
  virtual uint32_t StartServiceCtrlDispatcher(const ustring& name, const service_main_function& main) = 0;
  virtual uint32_t RegisterServiceCtrlHandler(const ustring& name, const service_control_handler& handler,
                                              int64_t& status_handle) = 0;
  virtual uint32_t SetServiceStatus(int64_t status_handle, const service_status& status) = 0;
  // The event log: a source by name, records of a type (1 error, 2 warning, 4 information) and an
  // id with at most one string.
  virtual uint32_t RegisterEventSource(const ustring& name, int64_t& source) = 0;
  virtual uint32_t ReportEvent(int64_t source, uint16_t type, uint32_t id, const ustring* text) = 0;
  virtual void DeregisterEventSource(int64_t source) = 0;

  // The clock of the waits for a service to stop.
  virtual uint64_t tick_ms() = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
};

ServiceProvider& service_provider();
void install_service_provider(ServiceProvider* provider);
ServiceProvider& posix_service_provider();
