/*
 * Installs two callbacks in the vdi registry: one looks an instance name up in the estate, the
 * other turns a configured fault into the result of a client call.
 */
#include "vdi_bridge.h"

#include <cstdlib>
#include <string>

#include "abi_support.h"
#include "estate.h"
#include "faults.h"
#include "vdi/server.h"

namespace sim {

void install_vdi_resolver() {
  vdi::set_instance_resolver([](std::u16string_view instance) {
    std::u16string key = vdi::instance_key(instance);
    std::string name;
    for (char16_t c : key) {
      if (c > 0x7F) return false;  // instance names are ASCII
      name += static_cast<char>(c);
    }
    try {
      estate e(estate::root_from_env());
      e.get_instance(e.this_host(), name);
      return true;
    } catch (const std::exception&) {
      // An estate that cannot be opened gives the same answer as an unknown instance.
      return false;
    }
  });
  // The client-side fault points: "fail code=N" fails the call, "never" withholds the
  // configuration.
  vdi::set_fault_hook([](std::string_view point, std::u16string_view set_name) -> HRESULT {
    const char* root = std::getenv("QKSQL_SIM_ROOT");
    std::string name;
    size_t bad = 0;
    abi::to_utf8(std::u16string(set_name).c_str(), &name, &bad);
    auto f = faults::check(root ? root : "", point, {{"set", name}});
    if (!f) return 0;
    if (f->action == "never") return vdi::kFaultNever;
    // Going through uint32_t keeps a code with its top bit set positive in the int64_t default
    // instead of sign-extended.
    return static_cast<HRESULT>(f->number("code", static_cast<int64_t>(static_cast<uint32_t>(VD_E_INVALID))));
  });
}

}  // namespace sim
