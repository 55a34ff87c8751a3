// The server side: opening a set for a statement and moving commands through its device rings.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include "device_set.h"

namespace vdi {
namespace {

constexpr uint32_t kMaxIoDepth = 4;
// Meets the rule of std::aligned_alloc that the size be a multiple of the alignment: open_set asks
// for whole transfers, and a valid transfer size is a multiple of 65536, which is 16 * 4096.
constexpr size_t kAreaAlignment = 4096;

// Waits until done() holds. timeout_ms 0 waits for ever; false on time-out.
template <class Pred>
bool wait_io(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms, Pred done) {
  // Zero needs its own branch because wait_for with a zero duration would return at once instead
  // of waiting for ever.
  if (timeout_ms == 0) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

// The server's handle on an open set. Its shared_ptr keeps the rings and buffers alive for as long
// as the statement holds the handle.
class opened_set final : public server_set {
 public:
  explicit opened_set(std::shared_ptr<device_set> set) : set_(std::move(set)) {}
  ~opened_set() override {
    // A statement that ends without close() failed: the client must not wait for it.
    if (!set_->is_finished()) set_->abort();
  }
  // The index is not checked: it must be below device_count().
  server_device& device(uint32_t index) override { return set_->devices[index].server; }
  uint32_t device_count() const override { return set_->device_count; }
  const VDConfig& config() const override { return set_->config; }
  void close() override { set_->finish(); }
  void abort() override { set_->abort(); }
  bool aborted() const override { return set_->is_aborted(); }

 private:
  std::shared_ptr<device_set> set_;
};

// Waits for the oldest command in flight (the slot at collected) and hands it back.
HRESULT take_oldest(device& d, std::unique_lock<std::mutex>& lock, slot** out, completion* done) {
  device_set& set = *d.set;
  // The counts only grow and the remainder picks the slot: with a ring of 2 and collected at 3,
  // this is slot 1.
  slot& s = d.ring[d.collected % d.ring_size];
  bool ready =
      wait_io(d.cv, lock, set.io_timeout_ms, [&] { return s.state == slot_state::completed || set.is_aborted(); });
  // An abort is tested before the result of the wait, so even a completion that has arrived is
  // dropped once the set is aborted.
  if (set.is_aborted()) return VD_E_ABORT;
  if (!ready) {
    // The device's lock must go first: abort notifies every device, and the lock order is set,
    // then device.
    lock.unlock();
    set.abort();
    return VD_E_TIMEOUT;
  }
  *done = s.done;
  // The slot still reads completed here. The caller must move it to server or free before it
  // releases the lock.
  ++d.collected;
  *out = &s;
  return 0;
}

}  // namespace

uint8_t* slot_buffer(slot* s) { return s->command.buffer; }

const std::u16string& device_server::name() const { return owner->name; }
uint32_t device_server::slots() const { return owner->ring_size; }

HRESULT device_server::acquire(slot** out, completion* previous) {
  device& d = *owner;
  *previous = completion{};
  std::unique_lock<std::mutex> lock(d.mu);
  if (d.set->is_aborted()) return VD_E_ABORT;
  // issued moves on only in issue, so this is the same slot until then. With a ring of 2, issued 2
  // and collected 0, it is slot 0, which is also the oldest in flight; that is why take_oldest can
  // supply it below.
  slot& s = d.ring[d.issued % d.ring_size];
  if (s.state == slot_state::free) {
    s.state = slot_state::server;
    *out = &s;
    return 0;
  }
  if (s.state == slot_state::server) return VD_E_PROTOCOL;  // acquired twice without issue
  HRESULT hr = take_oldest(d, lock, out, previous);
  // Goes straight to server without passing through free, as the caller now owns the slot. Its
  // buffer still holds the data of the completed command.
  if (hr == 0) (*out)->state = slot_state::server;
  return hr;
}

HRESULT device_server::issue(slot* s, uint32_t command_code, uint32_t size, uint64_t position) {
  device& d = *owner;
  const VDConfig& config = d.set->config;
  if (command_code == VDC_Read || command_code == VDC_Write) {
    // Transfers move whole blocks: with a block size of 512, a size of 513 is refused. Other
    // commands, such as a flush, may have size 0.
    if (size == 0 || size % config.blockSize != 0 || size > config.maxTransferSize) return VD_E_INVALID;
  } else if (size > config.maxTransferSize) {
    return VD_E_INVALID;
  }
  std::lock_guard<std::mutex> hold(d.mu);
  if (d.set->is_aborted()) return VD_E_ABORT;
  // Only the next slot in ring order, and only after acquire, can be issued. This keeps
  // completions in the order of issue.
  if (s != &d.ring[d.issued % d.ring_size] || s->state != slot_state::server) return VD_E_PROTOCOL;
  s->command.commandCode = command_code;
  s->command.size = size;
  s->command.position = position;
  // Keeps the requested size, against which completion::ok later compares the bytes the client
  // moved.
  s->done = completion{command_code, size, 0, 0};
  s->state = slot_state::issued;
  ++d.issued;
  d.cv.notify_all();
  return 0;
}

HRESULT device_server::collect(slot** out, completion* done) {
  device& d = *owner;
  std::unique_lock<std::mutex> lock(d.mu);
  if (d.set->is_aborted()) return VD_E_ABORT;
  if (d.collected == d.issued) return 1;
  HRESULT hr = take_oldest(d, lock, out, done);
  // The buffer is left as it is, so the caller can still read a restore's data until it acquires
  // the slot again.
  if (hr == 0) (*out)->state = slot_state::free;
  return hr;
}

bool valid_sizes(uint32_t block_size, uint32_t max_transfer_size, const char** option) {
  // A power of 2 shares no bit with the number below it; 1536 & 1535 is 1024, so 1536 fails.
  bool block_ok = block_size >= kMinBlockSize && block_size <= kMaxBlockSize && (block_size & (block_size - 1)) == 0;
  if (!block_ok) {
    if (option) *option = "BLOCKSIZE";
    return false;
  }
  // Zero is tested by itself because it would pass the remainder test.
  if (max_transfer_size == 0 || max_transfer_size % kTransferUnit != 0 || max_transfer_size > kMaxTransferSize) {
    if (option) *option = "MAXTRANSFERSIZE";
    return false;
  }
  return true;
}

HRESULT open_set(const open_params& p, std::unique_ptr<server_set>* out) {
  if (p.devices.empty() || !valid_sizes(p.block_size, p.max_transfer_size, nullptr)) return VD_E_NOTSUPPORTED;
  auto set = registry_find(instance_key(p.instance), p.devices[0]);
  if (!set) return E_SET_MISSING;
  std::unique_lock<std::mutex> lock(set->mu);
  if (set->is_aborted()) return VD_E_ABORT;
  if (set->server_attached || set->client_closed) return VD_E_RESOURCE;
  const uint32_t n = set->device_count;
  if (p.devices.size() != n) return VD_E_NOTSUPPORTED;

  const uint32_t buffers = p.buffer_count ? p.buffer_count : 2 * n;
  // The division rounds down: 7 buffers for 3 devices make rings of 2. Fewer buffers than devices
  // would make 0, so each ring gets at least one slot.
  const uint32_t per_device = std::max<uint32_t>(1, buffers / n);
  // The larger count covers the case of fewer buffers than devices: 2 buffers for 3 devices need
  // room for 3. The product is taken in size_t, since 1024 buffers of 4 MiB already exceed 32
  // bits.
  const size_t area_size = static_cast<size_t>(std::max(buffers, per_device * n)) * p.max_transfer_size;
  set->area = static_cast<uint8_t*>(std::aligned_alloc(kAreaAlignment, area_size));
  if (set->area == nullptr) return VD_E_MEMORY;
  count_buffer_area();
  set->slots.reset(new slot[static_cast<size_t>(per_device) * n]);
  for (uint32_t i = 0; i < n; ++i) {
    device& d = set->devices[i];
    std::lock_guard<std::mutex> hold(d.mu);  // the client reads the ring under this lock
    d.name = p.devices[i];
    d.ring = &set->slots[static_cast<size_t>(i) * per_device];
    d.ring_size = per_device;
    for (uint32_t j = 0; j < per_device; ++j) {
      // Slots lie one transfer size apart across all devices: with rings of 2, slot 1 of device 1
      // starts at 3 transfers.
      d.ring[j].command.buffer = set->area + (static_cast<size_t>(i) * per_device + j) * p.max_transfer_size;
    }
  }
  VDConfig& c = set->config;
  c.deviceCount = n;
  c.features = p.backup ? VDF_WriteMedia : VDF_ReadMedia;
  c.alignment = kAreaAlignment;
  c.serverTimeOut = p.io_timeout_ms;
  c.blockSize = p.block_size;
  c.maxIODepth = kMaxIoDepth;
  c.maxTransferSize = p.max_transfer_size;
  // The field has 32 bits, so an area of 4 GiB or more is reported as UINT32_MAX.
  c.bufferAreaSize = static_cast<uint32_t>(std::min<size_t>(area_size, UINT32_MAX));
  set->io_timeout_ms = p.io_timeout_ms;
  set->configured = true;
  set->server_attached = true;
  set->cv.notify_all();

  auto opened = std::make_unique<opened_set>(set);
  auto all_open = [&] { return set->opened == n || set->is_aborted() || set->client_closed; };
  // The wait releases the set's lock, which lets the client read the configuration and open its
  // devices meanwhile.
  bool ready = set->cv.wait_for(lock, std::chrono::milliseconds(p.open_timeout_ms), all_open);
  // Tested before ready, because an abort or a close by the client also satisfies all_open.
  if (set->is_aborted() || set->client_closed) {
    lock.unlock();
    set->abort();
    return VD_E_ABORT;
  }
  if (!ready) {
    // The lock stays released up to the return, where opened is destroyed and calls abort once
    // more.
    lock.unlock();
    set->abort();
    return VD_E_TIMEOUT;
  }
  *out = std::move(opened);
  return 0;
}

}  // namespace vdi
