// The shared state of one virtual device set: what the client objects and the server side both
// hold, and the process-wide registry that lets them meet by (instance, set name).
//
// Locking: device_set::mu guards the set's phase, configuration and open counts; each device's
// mu guards its ring counters and slot states. The two are never held together except set then
// device (abort and close notify every device).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vdi/server.h"

namespace vdi {

enum class slot_state : uint8_t { free, server, issued, taken, completed };

struct slot {
  VDC_Command command;  // first member: the client's command pointer leads back to its slot
  slot_state state = slot_state::free;
  completion done;
};

struct device_set;
struct device;

class client_device final : public IClientVirtualDevice {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override { return 1; }  // owned by the set
  uint32_t Release() override { return 1; }
  HRESULT GetCommand(uint32_t timeout_ms, VDC_Command** command) override;
  HRESULT CompleteCommand(VDC_Command* command, uint32_t completion_code, uint32_t bytes_transferred,
                          uint64_t position) override;
  device* owner = nullptr;
};

class device_server final : public server_device {
 public:
  const std::u16string& name() const override;
  HRESULT acquire(slot** s, completion* previous) override;
  HRESULT issue(slot* s, uint32_t command_code, uint32_t size, uint64_t position) override;
  HRESULT collect(slot** s, completion* done) override;
  uint32_t slots() const override;
  device* owner = nullptr;
};

struct device {
  device_set* set = nullptr;
  uint32_t index = 0;
  std::u16string name;
  std::mutex mu;
  std::condition_variable cv;  // one producer and one consumer: both wait on it
  slot* ring = nullptr;
  uint32_t ring_size = 0;
  uint64_t issued = 0;     // commands handed to the client so far
  uint64_t taken = 0;      // commands the client has taken
  uint64_t collected = 0;  // completions the server has taken back
  bool opened = false;     // guarded by the set's mu
  client_device client;
  device_server server;
};

struct device_set {
  device_set(std::u16string instance_key, std::u16string set_name, uint32_t count);
  ~device_set();
  // Marks the set aborted and wakes every waiter on either side.
  void abort();
  // The server has finished: clients drain what is issued, then see VD_E_CLOSE.
  void finish();
  bool is_aborted() const { return aborted.load(std::memory_order_acquire); }
  bool is_finished() const { return finished.load(std::memory_order_acquire); }

  const std::u16string instance;
  const std::u16string name;
  const uint32_t device_count;
  std::unique_ptr<device[]> devices;

  std::mutex mu;
  std::condition_variable cv;
  bool configured = false;
  bool server_attached = false;
  bool client_closed = false;
  uint32_t opened = 0;
  VDConfig config{};
  uint32_t io_timeout_ms = 0;

  std::unique_ptr<slot[]> slots;
  uint8_t* area = nullptr;

 private:
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  void wake_devices();
};

// The registry of sets by (instance key, set name).
bool registry_add(const std::shared_ptr<device_set>& set);
std::shared_ptr<device_set> registry_find(const std::u16string& instance, const std::u16string& name);
void registry_remove(const device_set* set);
bool instance_known(std::u16string_view instance);
void count_buffer_area();

}  // namespace vdi
