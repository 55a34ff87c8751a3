#include "dirrec/mapiwalk.h"

mapiwalk::mapiwalk(const ELEMID& position) : position_(position) {}

mapiwalk::~mapiwalk() = default;

bool mapiwalk::getnext(DIRELEM&) {
  // Nothing once the walk has failed, nor while it has no state, which only the mail-store session
  // gives it; the element is left as it is.
  return false;
}

int mapiwalk::count() { return 0; }

upath mapiwalk::root() const { return upath(); }
