// ServiceProvider: the service control manager as the service queries call it (open the manager and a
// service, read and change a service's state, read its configuration, list the services), and the
// clock their waits run on. This machine has no such manager: its provider
// (service_provider_posix.cpp) opens the local manager and knows no service, so every query answers
// as for a service that is not installed. The fake of winfs_fakes.h plays installed services.
//
// Thread safety: providers may be called from any thread; a handle belongs to its opener. Installing
// one is for start-up and tests.
#pragma once

#include <cstdint>
#include <vector>

#include "text/ustring.h"

using sc_handle = int64_t;  // 0: none

struct service_status {
  uint32_t current_state = 0;  // 1 stopped, 2 start pending, 3 stop pending, 4 running ...
  uint32_t wait_hint_ms = 0;
};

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

  // The clock of the waits for a service to stop.
  virtual uint64_t tick_ms() = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
};

ServiceProvider& service_provider();
void install_service_provider(ServiceProvider* provider);
ServiceProvider& posix_service_provider();
