/*
 * Maps class ids to factory functions in one table guarded by a mutex; registration adds or
 * replaces an entry, and creation looks the factory up there and lets it build the object and
 * answer the result.
 */
#include "standins/win/com.h"

#include <mutex>
#include <utility>
#include <vector>

#include "standins/win/wmi.h"
#include "vdi/vdi.h"

namespace win_com {
namespace {

std::mutex classes_mu;
std::vector<std::pair<CLSID, factory>>& classes() {
  static auto* table =
      new std::vector<std::pair<CLSID, factory>>{{CLSID_MSSQL_ClientVirtualDeviceSet, &vdi_create_client_set},
                                                 {CLSID_WbemLocator, &wmi_create_locator}};
  return *table;
}

}  // namespace

void register_class(const CLSID& clsid, factory make) {
  std::lock_guard<std::mutex> hold(classes_mu);
  for (auto& entry : classes()) {
    if (entry.first == clsid) {
      entry.second = make;
      return;
    }
  }
  classes().emplace_back(clsid, make);
}

}  // namespace win_com

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  // The factory is copied out under the lock and called after its release, so a factory may itself
  // create objects or register classes without deadlocking on the non-recursive mutex.
  win_com::factory make = nullptr;
  {
    std::lock_guard<std::mutex> hold(win_com::classes_mu);
    for (const auto& entry : win_com::classes()) {
      if (entry.first == clsid) make = entry.second;
    }
  }
  return make ? make(iid, object) : REGDB_E_CLASSNOTREG;
}
