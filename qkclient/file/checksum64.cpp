#include "file/checksum64.h"

#include <cstring>

uint64_t checksum64(const void* data, int64_t length) {
  if (length <= 0) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  auto n = static_cast<uint64_t>(length);
  // XOR is associative: four independent lanes of 32 bytes a step keep the loads in flight.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    memcpy(w, p + i, 32);
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    a ^= w;
  }
  if (i < n) {
    uint64_t w = 0;
    memcpy(&w, p + i, n - i);
    a ^= w;
  }
  uint64_t sum = a ^ b ^ c ^ d;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  sum = __builtin_bswap64(sum);
#endif
  return sum ^ n;
}
