// The stored block format's reader on outside bytes: a received message body in any of the three
// forms. The last input byte picks the key (none, 16 or 32 bytes); the rest is the block.
#include <cstdint>
#include <cstring>
#include <string>

#include "file/blockformat.h"
#include "fuzz_support.h"

int fuzz_ucompress(const uint8_t* data, size_t size) {
  fuzz_setup();
  // A smaller limit than the protocol's keeps each run small and quick; the checks are the same.
  static const int32_t limit = [] {
    blockformat::set_max_uncompressed_size(1 << 16);
    return blockformat::max_uncompressed_size();
  }();
  if (size == 0) return 0;
  uint8_t pick = data[size - 1] % 3;
  size_t n = size - 1;

  fileref key;
  if (pick > 0) {
    unsigned char k[32];
    for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i);
    key.from_bytes(k, pick == 1 ? 16 : 32);
  }
  fileref block;
  block.from_bytes(data, static_cast<int32_t>(n));
  int32_t mode = fileref::is_encrypted(block);
  FUZZ_CHECK(mode >= -4 && mode <= 4);
  bool ok = block.ucompress(key);
  if (!ok) return 0;
  FUZZ_CHECK(block.isset());
  FUZZ_CHECK(block.size() <= limit || block.size() <= static_cast<int32_t>(n));

  // What was read writes back to a form that reads to the same bytes.
  std::string bytes(static_cast<size_t>(block.size()), '\0');
  if (!bytes.empty()) block.getall(bytes.data());
  if (bytes.size() < 11) return 0;
  fileref again;
  again.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  bool compressed = false;
  FUZZ_CHECK(again.compress(100, compressed, fileref()));
  FUZZ_CHECK(again.ucompress(fileref()));
  FUZZ_CHECK(again.size() == static_cast<int32_t>(bytes.size()));
  std::string back(bytes.size(), '\0');
  again.getall(back.data());
  FUZZ_CHECK(back == bytes);
  return 0;
}
