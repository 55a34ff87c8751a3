// The guard value of CHECK headers: a digest of a fixed text, so that stray data is unlikely to
// look like a header by accident.
#include <cstring>

#include "base/hashcode.h"
#include "base/memman_internal.h"

namespace memman::detail {

void memman_guard_bytes(unsigned char out[20]) {
  static const char text[] = "qkclient memory guard";
  hashcode h;
  lowhash::hash_buffer(h, text, sizeof text - 1);
  memcpy(out, h.data(), hashcode::SIZE);
}

}  // namespace memman::detail
