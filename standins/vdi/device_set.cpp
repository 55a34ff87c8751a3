/*
 * Keeps a process-wide registry of device sets under instance key and name, and wakes the threads
 * that wait on a set when its state changes. A set is added once, found by the same pair and
 * shared until it is removed. The registry has its own mutex; the resolver and the fault hook
 * share another and are copied out before they run.
 */
#include "device_set.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace vdi {
namespace {

std::mutex registry_mu;
std::map<std::pair<std::u16string, std::u16string>, std::shared_ptr<device_set>>& registry() {
  static auto* sets = new std::map<std::pair<std::u16string, std::u16string>, std::shared_ptr<device_set>>;
  return *sets;
}

std::mutex resolver_mu;
fault_hook& hooks() {
  static auto* h = new fault_hook;
  return *h;
}
instance_resolver& resolver() {
  static auto* r = new instance_resolver;
  return *r;
}

std::atomic<uint64_t> areas{0};

}  // namespace

device_set::device_set(std::u16string instance_key, std::u16string set_name, uint32_t count)
    : instance(std::move(instance_key)), name(std::move(set_name)), device_count(count), devices(new device[count]) {
  for (uint32_t i = 0; i < count; ++i) {
    devices[i].set = this;
    devices[i].index = i;
    devices[i].client.owner = &devices[i];
    devices[i].server.owner = &devices[i];
  }
}

device_set::~device_set() { std::free(area); }

void device_set::wake_devices() {
  for (uint32_t i = 0; i < device_count; ++i) {
    std::lock_guard<std::mutex> hold(devices[i].mu);
    devices[i].cv.notify_all();
  }
}

// The flag is set before the locks are taken: a waiter that tested it too early is asleep by then
// and gets the wake. Call it with neither mu nor a device's mu held.
void device_set::abort() {
  aborted.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(mu);
    cv.notify_all();
  }
  wake_devices();
}

void device_set::finish() {
  finished.store(true, std::memory_order_release);
  wake_devices();
}

bool registry_add(const std::shared_ptr<device_set>& set) {
  std::lock_guard<std::mutex> hold(registry_mu);
  // emplace keeps an existing entry and then reports false.
  return registry().emplace(std::make_pair(set->instance, set->name), set).second;
}

std::shared_ptr<device_set> registry_find(const std::u16string& instance, const std::u16string& name) {
  std::lock_guard<std::mutex> hold(registry_mu);
  auto it = registry().find({instance, name});
  return it == registry().end() ? nullptr : it->second;
}

void registry_remove(const device_set* set) {
  std::lock_guard<std::mutex> hold(registry_mu);
  auto it = registry().find({set->instance, set->name});
  // The pointer is compared so that a set does not remove another one registered under the same
  // name.
  if (it != registry().end() && it->second.get() == set) registry().erase(it);
}

void set_instance_resolver(instance_resolver r) {
  std::lock_guard<std::mutex> hold(resolver_mu);
  resolver() = std::move(r);
}

bool instance_known(std::u16string_view instance) {
  instance_resolver r;
  {
    std::lock_guard<std::mutex> hold(resolver_mu);
    r = resolver();
  }
  // Without a resolver each instance counts as known. The copy runs outside the lock, so it may
  // itself call set_instance_resolver.
  return !r || r(instance);
}

void set_fault_hook(fault_hook hook) {
  std::lock_guard<std::mutex> hold(resolver_mu);
  hooks() = std::move(hook);
}

HRESULT client_fault(std::string_view point, std::u16string_view set_name) {
  fault_hook h;
  {
    std::lock_guard<std::mutex> hold(resolver_mu);
    h = hooks();
  }
  return h ? h(point, set_name) : 0;
}

// "host\sql1" gives "SQL1"; an empty name gives "MSSQLSERVER", the default instance. Just a to z
// are raised.
std::u16string instance_key(std::u16string_view instance) {
  auto cut = instance.rfind(u'\\');
  if (cut != std::u16string_view::npos) instance.remove_prefix(cut + 1);
  std::u16string key(instance);
  for (auto& c : key) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return key.empty() ? u"MSSQLSERVER" : key;
}

void count_buffer_area() { areas.fetch_add(1, std::memory_order_relaxed); }

namespace testing {
uint64_t buffer_areas_allocated() { return areas.load(std::memory_order_relaxed); }
size_t open_sets() {
  std::lock_guard<std::mutex> hold(registry_mu);
  return registry().size();
}
void reset() {
  std::lock_guard<std::mutex> hold(registry_mu);
  // Drops the registry's references; sets still held elsewhere live on.
  registry().clear();
}
}  // namespace testing

}  // namespace vdi
