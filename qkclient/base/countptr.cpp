#include "base/countptr.h"

#include <cstdio>

#include "base/debug.h"
#include "text/ustring.h"

void graphable::graphid(ustring& out) const {
  char id[32];
  snprintf(id, sizeof id, "G%p", static_cast<const void*>(this));
  out = id;
}

void graphable::graphlabel(ustring& out) const { out = "???"; }

void graphable::graphcolor(ustring& out) const { out = "white"; }

int32_t countptr::delref() noexcept {
  // The only reference: no other thread holds one to change the count with, so the last release
  // needs no atomic read-modify-write. The acquire load sees every earlier holder's release.
  if (count_.load(std::memory_order_acquire) == 1) {
    count_.store(0, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  // acq_rel: the thread that destroys the object must see every other holder's writes to it.
  int32_t now = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == 0) {
    delete this;
  } else if (now < 0) {
    debug::error_report("too many delrefs count=%d this=%p", now, static_cast<void*>(this));
  }
  return now;
}

int64_t component::sortkey() const {
  QK_ASSERT(false, "component");
  return 0;
}
