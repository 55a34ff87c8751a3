// The service control manager on Linux: there is none, so the local manager opens and holds no
// service, and a remote one cannot be reached. Waits run on the monotonic clock.
#include "winfs/service_provider.h"

#include <chrono>
#include <thread>

#include "winfs/win_errors.h"

namespace {

class posix_services final : public ServiceProvider {
 public:
  uint32_t OpenSCManager(const ustring& machine, uint32_t, sc_handle& manager) override {
    if (!machine.isempty()) return win_errors::RPC_S_SERVER_UNAVAILABLE;
    manager = 1;
    return 0;
  }
  uint32_t OpenService(sc_handle, const ustring&, uint32_t, sc_handle&) override {
    return win_errors::ERROR_SERVICE_DOES_NOT_EXIST;
  }
  void CloseServiceHandle(sc_handle) override {}
  uint32_t QueryServiceStatus(sc_handle, service_status&) override { return win_errors::ERROR_INVALID_HANDLE; }
  uint32_t StartService(sc_handle) override { return win_errors::ERROR_INVALID_HANDLE; }
  uint32_t ControlService(sc_handle, uint32_t, service_status&) override { return win_errors::ERROR_INVALID_HANDLE; }
  uint32_t QueryServiceConfig(sc_handle, uint32_t, uint32_t&, uint32_t&) override {
    return win_errors::ERROR_INVALID_HANDLE;
  }
  uint32_t EnumServicesStatus(sc_handle, uint32_t, uint32_t, uint32_t, uint32_t& needed,
                              std::vector<service_entry>& services) override {
    needed = 0;
    services.clear();
    return 0;
  }
  uint64_t tick_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

ServiceProvider& posix_service_provider() {
  static auto* provider = new posix_services;
  return *provider;
}
