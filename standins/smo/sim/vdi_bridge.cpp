#include "vdi_bridge.h"

#include <string>

#include "estate.h"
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
      return false;
    }
  });
}

}  // namespace sim
