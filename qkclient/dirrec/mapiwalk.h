// mapiwalk: the walker of a mail store, from the folder an element id names. The table walk comes
// with the mail-store session; until a session gives the walk its tables, a walk has no state: it
// yields no element and counts no entries.
//
// Thread safety: a walk belongs to the thread that drives it.
#pragma once

#include "base/memman.h"
#include "dirrec/treewalk.h"
#include "path/elemid.h"

class mapiwalk : public treewalk {
 public:
  QK_ALLOC_TAG("mapiwalk")

  // The walk of the folder the element id names; the id is copied.
  explicit mapiwalk(const ELEMID& position);
  ~mapiwalk() override;

  // False while the walk has failed or has no state.
  bool getnext(DIRELEM& element) override;
  // 0 while no folder is open.
  int count() override;
  // The empty Windows path.
  upath root() const override;

  const ELEMID& position() const { return position_; }

 private:
  ELEMID position_;
};
