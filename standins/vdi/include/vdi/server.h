// The server side of the virtual device sets: what the simulated SQL Server's BACKUP and RESTORE
// statements use to find the set the client created, configure it and move data through its
// devices. The buffers are the commands' buffers: the server fills (backup) or reads (restore)
// them in place, and no call on the data path allocates.
//
// Threads: open_set on the statement's thread; one thread per server_device for acquire, issue
// and collect; abort and close from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vdi/vdi.h"

namespace vdi {

// Status of a missing set, as the operating system reports a missing file (0x80070002).
inline constexpr HRESULT E_SET_MISSING = static_cast<HRESULT>(0x80070002u);

// Limits of the statement options.
inline constexpr uint32_t kMinBlockSize = 512;
inline constexpr uint32_t kMaxBlockSize = 65536;
inline constexpr uint32_t kTransferUnit = 65536;
inline constexpr uint32_t kMaxTransferSize = 4u << 20;
inline constexpr uint32_t kMaxDevices = 64;

// What a command came back with.
struct completion {
  uint32_t command_code = 0;
  uint32_t requested = 0;  // the command's size
  uint32_t code = 0;       // the client's Windows completion code
  uint32_t bytes = 0;      // bytes the client moved
  bool ok() const { return code == 0 && bytes == requested; }
};

// One command slot of a device: its record is what the client's GetCommand returns.
struct slot;
uint8_t* slot_buffer(slot* s);

class server_device {
 public:
  virtual ~server_device() = default;
  virtual const std::u16string& name() const = 0;
  // The next slot to fill, in ring order. When every slot of the device is in flight this waits
  // for the oldest one to complete and returns it with that completion in *previous (otherwise
  // previous->command_code is 0). Restore reads its data from the returned buffer.
  virtual HRESULT acquire(slot** s, completion* previous) = 0;
  // Hands the slot to the client. size: a multiple of the block size, at most the transfer size.
  virtual HRESULT issue(slot* s, uint32_t command_code, uint32_t size, uint64_t position) = 0;
  // Waits for the oldest command in flight; S_FALSE (1) when none is in flight.
  virtual HRESULT collect(slot** s, completion* done) = 0;
  virtual uint32_t slots() const = 0;
};

struct open_params {
  std::u16string instance;              // "" or "MSSQLSERVER": the default instance
  std::vector<std::u16string> devices;  // the statement's device list; devices[0] names the set
  bool backup = true;                   // VDF_WriteMedia, else VDF_ReadMedia
  uint32_t block_size = 65536;
  uint32_t max_transfer_size = 1u << 20;
  uint32_t buffer_count = 0;  // 0: two per device
  uint32_t open_timeout_ms = 120000;
  uint32_t io_timeout_ms = 0;  // 0: wait for completions for ever
};

class server_set {
 public:
  virtual ~server_set() = default;
  virtual server_device& device(uint32_t index) = 0;
  virtual uint32_t device_count() const = 0;
  virtual const VDConfig& config() const = 0;
  // Ends the transfer normally: the client's next GetCommand answers VD_E_CLOSE.
  virtual void close() = 0;
  // Ends it abnormally: pending and later calls on either side answer VD_E_ABORT.
  virtual void abort() = 0;
  virtual bool aborted() const = 0;
};

// Opens the set named devices[0] that the client created on this instance, fills its
// configuration (waking GetConfiguration) and waits until the client has opened every device.
// Errors: E_SET_MISSING when no such set exists, VD_E_NOTSUPPORTED when the device count differs
// or the sizes are out of range, VD_E_RESOURCE when another statement holds the set, VD_E_TIMEOUT
// when the devices were not all opened in time (the set is then aborted), VD_E_ABORT.
HRESULT open_set(const open_params& params, std::unique_ptr<server_set>* out);

// True when the sizes are valid statement options (block size a power of 2 in 512..65536,
// transfer size a multiple of 64 KiB up to 4 MiB); *option names the first bad one.
bool valid_sizes(uint32_t block_size, uint32_t max_transfer_size, const char** option);

// The instance names this host has. Without a resolver every name is accepted. The simulator
// installs one that reads its estate.
using instance_resolver = std::function<bool(std::u16string_view instance)>;
void set_instance_resolver(instance_resolver resolver);

// Faults of the client calls, decided by the simulator: the hook answers 0 to go on, a result
// code to fail the call with, or kFaultNever ("vdi.config": the configuration never comes, so
// GetConfiguration times out). Points: "vdi.create" (CreateEx), "vdi.config" (GetConfiguration).
inline constexpr HRESULT kFaultNever = 1;
using fault_hook = std::function<HRESULT(std::string_view point, std::u16string_view set_name)>;
void set_fault_hook(fault_hook hook);
HRESULT client_fault(std::string_view point, std::u16string_view set_name);

// The registry key form of an instance text: "" and "MSSQLSERVER" are the default instance,
// "HOST\INST" is INST, and letters compare without regard to case.
std::u16string instance_key(std::u16string_view instance);

namespace testing {
// Buffer areas allocated since the process started (one per opened set).
uint64_t buffer_areas_allocated();
// Sets created and never closed.
size_t open_sets();
// Forgets every set (between test cases).
void reset();
}  // namespace testing

}  // namespace vdi
