// The client objects: the device set the product creates and the devices it serves.
#include <chrono>

#include "device_set.h"

namespace vdi {
namespace {

constexpr HRESULT E_NOINTERFACE_ = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER_ = static_cast<HRESULT>(0x80004003u);

// Waits on cv until done() holds; false on time-out. VD_INFINITE waits for ever.
template <class Lock, class Pred>
bool wait_for(std::condition_variable& cv, Lock& lock, uint32_t timeout_ms, Pred done) {
  // done() is run under the lock and before the first sleep too, so a time-out of 0 is a plain
  // test.
  if (timeout_ms == VD_INFINITE) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

// One object stands for at most one set. set_ is empty until Create succeeds and stays filled
// after Close, so late calls still find the set and its closed flag. The registry shares
// ownership, which keeps a registered set alive after the last Release.
class client_set final : public IClientVirtualDeviceSet2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER_;
    if (iid == IID_IClientVirtualDeviceSet2 || iid == IID_IUnknown) {
      AddRef();
      *object = static_cast<IClientVirtualDeviceSet2*>(this);
      return 0;
    }
    *object = nullptr;
    return E_NOINTERFACE_;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1) - 1;
    // Releasing without Close leaves the set registered: the next set of that name is refused,
    // which is how a leaked set shows.
    if (left == 0) delete this;
    return left;
  }

  HRESULT Create(const char16_t* name, VDConfig* config) override { return CreateEx(nullptr, name, config); }

  HRESULT CreateEx(const char16_t* instance, const char16_t* name, VDConfig* config) override {
    // Also refuses a second Create after Close, as set_ is never reset.
    if (set_) return VD_E_PROTOCOL;
    if (name == nullptr || *name == 0 || config == nullptr) return VD_E_INVALID;
    if (config->deviceCount < 1 || config->deviceCount > kMaxDevices) return VD_E_INVALID;
    std::u16string_view inst = instance ? std::u16string_view(instance) : std::u16string_view();
    if (!instance_known(inst)) return VD_E_INSTANCE_NAME;
    if (HRESULT f = client_fault("vdi.create", name)) return f;
    // Registered before set_ is assigned: if the name is taken, the new set is dropped and the
    // object can try Create again.
    auto set = std::make_shared<device_set>(instance_key(inst), std::u16string(name), config->deviceCount);
    if (!registry_add(set)) return VD_E_INVALID;
    set_ = std::move(set);
    return 0;
  }

  HRESULT GetConfiguration(uint32_t timeout_ms, VDConfig* config) override {
    if (!set_) return VD_E_NOTOPEN;
    if (config == nullptr) return VD_E_INVALID;
    std::unique_lock<std::mutex> lock(set_->mu);
    if (HRESULT f = client_fault("vdi.config", set_->name)) {
      if (f != kFaultNever) return f;
      // The server never configures the set: only an abort or a close ends the wait early.
      wait_for(set_->cv, lock, timeout_ms, [&] { return set_->is_aborted() || set_->client_closed; });
      return set_->is_aborted() ? VD_E_ABORT : VD_E_TIMEOUT;
    }
    bool ready = wait_for(set_->cv, lock, timeout_ms,
                          [&] { return set_->configured || set_->is_aborted() || set_->client_closed; });
    // An abort outranks a configuration that has arrived, and so does a close; the time-out is
    // left for last.
    if (set_->is_aborted()) return VD_E_ABORT;
    if (set_->client_closed) return VD_E_NOTOPEN;
    if (!ready) return VD_E_TIMEOUT;
    *config = set_->config;
    return 0;
  }

  // Opens a device by the name it carries, once each. The pointer handed out is to a member of the
  // set, with no reference counted, so it is valid no longer than the set.
  HRESULT OpenDevice(const char16_t* name, IClientVirtualDevice** out) override {
    if (!set_) return VD_E_NOTOPEN;
    if (name == nullptr || out == nullptr) return VD_E_INVALID;
    std::lock_guard<std::mutex> hold(set_->mu);
    if (set_->is_aborted()) return VD_E_ABORT;
    if (!set_->configured) return VD_E_PROTOCOL;
    std::u16string_view wanted(name);
    for (uint32_t i = 0; i < set_->device_count; ++i) {
      device& d = set_->devices[i];
      if (d.name != wanted) continue;
      if (d.opened) return VD_E_PROTOCOL;
      d.opened = true;
      ++set_->opened;
      set_->cv.notify_all();
      *out = &d.client;
      return 0;
    }
    return VD_E_INVALID;
  }

  // Marks the set closed, aborts a statement in progress and frees the name. VD_E_OPEN reports
  // that devices had been opened when the statement was cut short; the set is closed all the same.
  HRESULT Close() override {
    if (!set_) return VD_E_NOTOPEN;
    HRESULT result = 0;
    bool abort = false;
    {
      std::lock_guard<std::mutex> hold(set_->mu);
      if (set_->client_closed) return VD_E_NOTOPEN;
      set_->client_closed = true;
      set_->cv.notify_all();
      // A statement still running would wait for a client that has gone: end it.
      if (set_->server_attached && !set_->is_finished() && !set_->is_aborted()) {
        abort = true;
        if (set_->opened > 0) result = VD_E_OPEN;
      }
    }
    // Called outside the block because abort() locks mu itself, and a std::mutex must not be
    // locked twice by one thread.
    if (abort) set_->abort();
    registry_remove(set_.get());
    return result;
  }

  HRESULT SignalAbort() override {
    if (!set_) return VD_E_NOTOPEN;
    set_->abort();
    return 0;
  }

 private:
  ~client_set() = default;
  std::atomic<uint32_t> refs_{1};
  std::shared_ptr<device_set> set_;
};

}  // namespace

// Adds no reference: the device is a part of its device_set and lives as long as that.
HRESULT client_device::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER_;
  if (iid == IID_IUnknown) {
    *object = static_cast<IUnknown*>(this);
    return 0;
  }
  *object = nullptr;
  return E_NOINTERFACE_;
}

HRESULT client_device::GetCommand(uint32_t timeout_ms, VDC_Command** command) {
  if (command == nullptr) return VD_E_INVALID;
  device& d = *owner;
  device_set& set = *d.set;
  std::unique_lock<std::mutex> lock(d.mu);
  bool ready =
      wait_for(d.cv, lock, timeout_ms, [&] { return d.taken < d.issued || set.is_aborted() || set.is_finished(); });
  // The order matters: an abort drops commands still waiting, while after finish() those already
  // issued are handed out before VD_E_CLOSE.
  if (set.is_aborted()) return VD_E_ABORT;
  if (d.taken < d.issued) {
    // issued and taken are running counts, not indexes; the modulus maps them to the ring: taken 5
    // with ring_size 4 is slot 1.
    slot& s = d.ring[d.taken % d.ring_size];
    s.state = slot_state::taken;
    ++d.taken;
    *command = &s.command;
    return 0;
  }
  if (set.is_finished()) return VD_E_CLOSE;
  return ready ? VD_E_UNEXPECTED : VD_E_TIMEOUT;
}

HRESULT client_device::CompleteCommand(VDC_Command* command, uint32_t completion_code, uint32_t bytes_transferred,
                                       uint64_t /*position*/) {
  device& d = *owner;
  device_set& set = *d.set;
  // The cast relies on command lying at the start of slot. Nothing is read through s until the
  // range check has passed.
  slot* s = reinterpret_cast<slot*>(command);
  std::lock_guard<std::mutex> hold(d.mu);
  if (command == nullptr || d.ring == nullptr || s < d.ring || s >= d.ring + d.ring_size) return VD_E_INVALID;
  if (set.is_aborted()) return VD_E_ABORT;
  // A command is completed once, after GetCommand took it. The results are written before the
  // state changes and the waiters wake.
  if (s->state != slot_state::taken) return VD_E_PROTOCOL;
  s->done.code = completion_code;
  s->done.bytes = bytes_transferred;
  s->state = slot_state::completed;
  d.cv.notify_all();
  return 0;
}

// The new object starts with one reference, the caller's, so no AddRef follows. The out pointer is
// cleared first and stays null on an unknown interface.
HRESULT vdi_create_client_set_impl(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER_;
  *object = nullptr;
  if (!(iid == IID_IClientVirtualDeviceSet2) && !(iid == IID_IUnknown)) return E_NOINTERFACE_;
  *object = static_cast<IClientVirtualDeviceSet2*>(new client_set);
  return 0;
}

}  // namespace vdi

HRESULT vdi_create_client_set(REFIID iid, void** object) { return vdi::vdi_create_client_set_impl(iid, object); }
