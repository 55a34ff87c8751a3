// The service control manager on Linux: there is none, so the local manager opens and holds no
// service, and a remote one cannot be reached. Waits run on the monotonic clock.
#include "winfs/service_provider.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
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
  uint32_t CreateService(sc_handle, const ustring&, const ustring&, sc_handle&) override {
    return win_errors::ERROR_NOT_SUPPORTED;
  }
  uint32_t DeleteService(sc_handle) override { return win_errors::ERROR_NOT_SUPPORTED; }
  uint32_t ChangeServiceDescription(sc_handle, const ustring&) override { return win_errors::ERROR_NOT_SUPPORTED; }
  uint32_t LockServiceDatabase(sc_handle, int64_t&) override { return win_errors::ERROR_NOT_SUPPORTED; }
  void UnlockServiceDatabase(int64_t) override {}

  // The main runs on a thread of its own while a signal thread turns SIGTERM and SIGINT into stop
  // controls. Both signals are blocked in the calling thread first, so the threads made from here on
  // leave them to the signal thread; the caller's mask comes back when the main has returned.
  uint32_t StartServiceCtrlDispatcher(const ustring& name, const service_main_function& main) override {
    sigset_t controls, old;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &controls, &old) != 0) return win_errors::ERROR_GEN_FAILURE;
    std::atomic<bool> done{false};
    std::thread signals([&] {
      const struct timespec poll = {0, 100 * 1000 * 1000};
      while (!done.load()) {
        const int sig = sigtimedwait(&controls, nullptr, &poll);
        if (sig != SIGTERM && sig != SIGINT) continue;
        service_control_handler handler;
        {
          std::lock_guard<std::mutex> hold(lock_);
          handler = handler_;
        }
        if (handler) handler(kControlStop, 0);
      }
    });
    stringlist arguments;
    arguments.push_back(name);
    std::thread service([&] { main(arguments); });
    service.join();
    done.store(true);
    signals.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      handler_ = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
  }
  uint32_t RegisterServiceCtrlHandler(const ustring&, const service_control_handler& handler,
                                      int64_t& status_handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = handler;
    status_handle = 1;
    return 0;
  }
  uint32_t SetServiceStatus(int64_t, const service_status&) override { return 0; }

  // The event log is syslog: one line per record, with the source's name and the event id.
  uint32_t RegisterEventSource(const ustring& name, int64_t& source) override {
    std::lock_guard<std::mutex> hold(lock_);
    sources_.push_back(name.to_std());
    source = static_cast<int64_t>(sources_.size());
    return 0;
  }
  uint32_t ReportEvent(int64_t source, uint16_t type, uint32_t id, const ustring* text) override {
    std::string name;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (source < 1 || static_cast<size_t>(source) > sources_.size()) return win_errors::ERROR_INVALID_HANDLE;
      name = sources_[static_cast<size_t>(source) - 1];
    }
    const int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : LOG_INFO;
    syslog(LOG_DAEMON | priority, "%s: event %u%s%s", name.c_str(), id, text ? ": " : "", text ? text->c_str() : "");
    return 0;
  }
  void DeregisterEventSource(int64_t) override {}

  uint64_t tick_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  static constexpr uint32_t kControlStop = 1;
  std::mutex lock_;
  service_control_handler handler_;
  std::vector<std::string> sources_;
};

}  // namespace

ServiceProvider& posix_service_provider() {
  static auto* provider = new posix_services;
  return *provider;
}
