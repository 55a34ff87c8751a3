/*
 * Names a chunk's kind, adds the directory flag and gives recipe entry sizes, all from the one
 * stored byte.
 */
#include "storage/chunktype.h"

#include "base/debug.h"

ustring chunktype::image() const {
  const char* name = "unknown";
  // Kinds compared whole have no directory form: 10 is rwheader plus the flag, fails k_ == 2 and
  // stays "unknown", while 9 matches atomic through the mask.
  if (k_ == 0)
    name = "encrypted";
  else if ((k_ & 7) == 1)
    name = "atomic";
  else if (k_ == 2)
    name = "rwheader";
  else if (k_ == 5)
    name = "empty";
  else if (k_ == 4)
    name = "extatomic";
  else if ((k_ & 7) == 6)
    name = "recipe2";
  else if ((k_ & 7) == 7)
    name = "recipe4";
  else if ((k_ & 7) == 3)
    name = "recipe8";
  ustring text(name);
  if (isdir()) text = text + "(dir)";
  return text;
}

void chunktype::setDir() {
  const uint8_t kind = k_ & 7;
  if (kind == 0 || kind == 2 || kind == 4 || kind == 5) {
    // Where the assertion does not throw, the return still keeps k_ unchanged.
    QK_ASSERT(false, "chunktype");
    return;
  }
  k_ |= DIRECTORY;
}

uint32_t chunktype::recipeEntrySize() const {
  switch (k_ & 7) {
    case 3:
      return 28;
    case 6:
      return 22;
    case 7:
      return 24;
    default:
      return 0xFFFFFFFF;
  }
}
