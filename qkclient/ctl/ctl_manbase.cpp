#include "ctl/ctl_manbase.h"

#include <utility>

#include "base/debug.h"
#include "base/xflag.h"

namespace {

bool manbase_trace() { return debug::tracing() && xflag_bit(14, 0x800); }

ustring manbase_name(const ctl_statep& state) {
  return state ? ustring("ctl_manbase-") + state->get_wid().image(true) : ustring("ctl_manbase");
}

}  // namespace

ctl_manbase::ctl_manbase(ctl_table* table, ctl_statep state)
    : threadbase(manbase_name(state)), table_(table), statep_(std::move(state)) {
  if (manbase_trace()) debug::printf("ctl_manbase::ctl_manbase()");
}

ctl_manbase::~ctl_manbase() {
  if (manbase_trace()) debug::printf("ctl_manbase::~ctl_manbase()");
  statep_.clear();
}
