// The guard value of CHECK headers: a digest of a fixed text, so that stray data is unlikely to
// look like a header by accident.
#include <openssl/evp.h>

#include <cstring>

#include "base/memman_internal.h"

namespace memman::detail {

void memman_guard_bytes(unsigned char out[20]) {
  static const char text[] = "qkclient memory guard";
  unsigned int len = 0;
  if (EVP_Digest(text, sizeof text - 1, out, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    // Still a fixed, unlikely pattern: the checks work as long as every header carries it.
    memset(out, 0x5a, 20);
  }
}

}  // namespace memman::detail
