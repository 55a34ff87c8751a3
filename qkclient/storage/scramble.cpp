#include "storage/scramble.h"

#include <bit>
#include <cstring>

#include "base/debug.h"
#include "base/hashcode.h"
#include "base/scramble_table.h"

static_assert(std::endian::native == std::endian::little, "the words are read as host words");

namespace {

// XORs the key into every whole word; answers the XOR of the words after the change (after_xor) or
// before it. Eight words a round in four independent 64-bit lanes, which the compiler keeps in vector
// registers; the 32-bit answer is the two halves of the lanes' XOR folded.
template <bool after_xor>
uint32_t xor_key(uint8_t* p, int32_t length, uint32_t key) {
  const int32_t words = length > 0 ? length / 4 : 0;
  const uint64_t key2 = uint64_t(key) << 32 | key;
  uint64_t sum[4] = {0, 0, 0, 0};
  int32_t i = 0;
  for (; i + 8 <= words; i += 8) {
    for (int lane = 0; lane < 4; ++lane) {
      uint64_t w;
      memcpy(&w, p + 4 * i + 8 * lane, 8);
      const uint64_t x = w ^ key2;
      sum[lane] ^= after_xor ? x : w;
      memcpy(p + 4 * i + 8 * lane, &x, 8);
    }
  }
  const uint64_t all = sum[0] ^ sum[1] ^ sum[2] ^ sum[3];
  uint32_t total = static_cast<uint32_t>(all) ^ static_cast<uint32_t>(all >> 32);
  for (; i < words; ++i) {
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    const uint32_t x = w ^ key;
    total ^= after_xor ? x : w;
    memcpy(p + 4 * i, &x, 4);
  }
  return total;
}

}  // namespace

uint32_t scramble_words(uint32_t seed, void* buffer, int32_t length) {
  return xor_key<true>(static_cast<uint8_t*>(buffer), length, scramble_table[seed & 0xFF]);
}

uint32_t unscramble_words(uint32_t seed, void* buffer, int32_t length) {
  return xor_key<false>(static_cast<uint8_t*>(buffer), length, scramble_table[seed & 0xFF]);
}

void hash_window(uint32_t& hash, const fileref& file, int32_t offset) {
  const int64_t size = file.size();
  if (file.hasdirectdata() && offset >= 0 && int64_t(offset) + 32 <= size) {
    block_checksum(hash, reinterpret_cast<const unsigned char*>(file.constdata()) + offset);
    return;
  }
  unsigned char window[32] = {};
  if (file.isnull()) {
    (void)file.dataat(offset);  // the file layer's report of the empty handle
  } else if (offset < 0 || int64_t(offset) + 32 > size) {
    // Fewer than 32 bytes are there: the failed check, and a zero byte for each missing one, as for
    // the empty handle; no byte after the file is read.
    debug::assertfailed(false, "offset >= 0 && offset + 32 <= size", "fileref", __LINE__);
    if (offset >= 0 && offset < size) file.getdata(offset, static_cast<int32_t>(size - offset), window);
  } else {
    file.getdata(offset, 32, window);
  }
  block_checksum(hash, window);
}
