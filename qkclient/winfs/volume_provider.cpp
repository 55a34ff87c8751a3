/*
 * Decides who answers the volume, reparse, service and security calls: an installed provider, or
 * this machine's while none is installed. Each kind has one process-wide slot that holds a pointer
 * without owning it, so an installed provider must outlive its use. Installing a volume or reparse
 * provider sets the slot first and then runs winfs_state::forget(), which empties what was built
 * from earlier answers; the service and security slots do no such clearing.
 */
#include "winfs/volume_provider.h"

#include <atomic>
#include <cerrno>

#include "base/exceptions.h"
#include "text/uwstring.h"
#include "winfs/reparse_provider.h"
#include "winfs/security_provider.h"
#include "winfs/service_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"
#include "winfs/winfs_state.h"

namespace {

// The provider installed for one kind of call; none: this machine's.
template <class Provider>
class provider_slot {
 public:
  // Takes a function, so this machine's provider is asked for only when the slot is empty.
  Provider& get(Provider& (*machines)()) const {
    Provider* p = slot_.load(std::memory_order_acquire);
    return p ? *p : machines();
  }
  void set(Provider* p) { slot_.store(p, std::memory_order_release); }

 private:
  std::atomic<Provider*> slot_{nullptr};
};

provider_slot<VolumeProvider> g_volume_provider;
provider_slot<ReparseProvider> g_reparse_provider;
provider_slot<ServiceProvider> g_service_provider;
provider_slot<SecurityProvider> g_security_provider;

}  // namespace

VolumeProvider& volume_provider() { return g_volume_provider.get(linux_volume_provider); }

void install_volume_provider(VolumeProvider* provider) {
  g_volume_provider.set(provider);
  winfs_state::forget();
}

ReparseProvider& reparse_provider() { return g_reparse_provider.get(linux_reparse_provider); }

void install_reparse_provider(ReparseProvider* provider) {
  g_reparse_provider.set(provider);
  winfs_state::forget();
}

ServiceProvider& service_provider() { return g_service_provider.get(posix_service_provider); }

void install_service_provider(ServiceProvider* provider) { g_service_provider.set(provider); }

SecurityProvider& security_provider() { return g_security_provider.get(linux_security_provider); }

void install_security_provider(SecurityProvider* provider) { g_security_provider.set(provider); }

bool fits_units(const ustring& text, uint32_t capacity) {
  return static_cast<uint64_t>(uwstring(-2, text).length()) + 1 <= capacity;
}

uint32_t list_units(const stringlist& texts) {
  uint64_t units = 1;
  for (const ustring& t : texts) units += static_cast<uint64_t>(uwstring(-2, t).length()) + 1;
  return units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
}

void winfs_state::forget() {
  VolumeInfo::clearVolInfoCache();
  forget_volume_names();
  forget_exclusions();
  forget_reparse_reads();
}

uint32_t win_errors::from_errno(int err) {
  if (err == ENOMEDIUM) return ERROR_NOT_READY;
  // An errno with no positive code becomes ERROR_GEN_FAILURE, since 0 would read as success.
  const int32_t code = system_error_from_errno(err);
  return code > 0 ? static_cast<uint32_t>(code) : ERROR_GEN_FAILURE;
}
