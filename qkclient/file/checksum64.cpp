#include "file/checksum64.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint64_t checksum64(const void* data, int64_t length) {
  if (length <= 0) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  auto n = static_cast<uint64_t>(length);
  uint64_t sum = 0;
  uint64_t i = 0;
  // XOR is associative and commutative: the words can be folded in any grouping, so independent
  // lanes keep several loads in flight. Every lane starts at a multiple of 8 bytes from the start.
#if defined(__SSE2__)
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (; i + 64 <= n; i += 64) {
    a = _mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    b = _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    c = _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    d = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
  }
  uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d)));
  sum = halves[0] ^ halves[1];
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    sum ^= w;
  }
  if (i < n) {
    uint64_t w = 0;
    memcpy(&w, p + i, n - i);
    sum ^= w;
  }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  sum = __builtin_bswap64(sum);
#endif
  return sum ^ n;
}
