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

namespace {

// This thread's open batch of delayed releases: a few objects and the releases each has gathered.
struct delayed_releases {
  static constexpr int kSlots = 8;
  bool open = false;
  int used = 0;
  countptr* objects[kSlots] = {};
  int32_t counts[kSlots] = {};

  // Takes the release of an object held elsewhere too; false when every slot holds another object.
  bool take(countptr* object) {
    for (int i = 0; i < used; ++i)
      if (objects[i] == object) {
        ++counts[i];
        return true;
      }
    if (used == kSlots) return false;
    objects[used] = object;
    counts[used++] = 1;
    return true;
  }
};
thread_local delayed_releases delayed;

}  // namespace

countptr::release_batch::release_batch() noexcept : opened_(!delayed.open) { delayed.open = true; }

countptr::release_batch::~release_batch() {
  if (!opened_) return;
  // Closed before the releases are given back: a destructor they run releases as usual.
  delayed_releases batch = delayed;
  delayed = delayed_releases();
  for (int i = 0; i < batch.used; ++i) {
    countptr* object = batch.objects[i];
    const int32_t n = batch.counts[i];
    if (object->count_.fetch_sub(n, std::memory_order_acq_rel) == n) delete object;
  }
}

int32_t countptr::delref() noexcept {
  // The only reference: no other thread holds one to change the count with, so the last release
  // needs no atomic read-modify-write. The acquire load sees every earlier holder's release.
  const int32_t held = count_.load(std::memory_order_acquire);
  if (held == 1) {
    count_.store(0, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  // Held elsewhere too: a batch of this thread may gather the release (the count it answers is
  // then the one before).
  if (held > 1 && delayed.open && delayed.take(this)) return held - 1;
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
