// Base64 and hex text from outside (keys, digests, binary attribute values): decoding never reads
// or writes out of bounds, and encoding then decoding gives the bytes back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/hashcode.h"
#include "fuzz_support.h"
#include "text/ustring.h"

int fuzz_base64(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring input = fuzz_text(data, size);

  // Decoding outside text.
  const bool is64 = input.isbase64();
  ustring bytes = input.base64_decode_bytes();
  ustring text = input.base64_decode();
  if (!is64) FUZZ_CHECK(bytes.isempty() && text.isempty());
  FUZZ_CHECK(bytes.bytelength() <= input.bytelength() / 4 * 3);
  FUZZ_CHECK(text.bytelength() <= input.bytelength() / 4 * 3);
  // The input as bytes: encode, decode, same bytes.
  ustring encoded = input.base64_encode();
  FUZZ_CHECK(encoded.isbase64());
  FUZZ_CHECK(encoded.bytelength() == (input.bytelength() + 2) / 3 * 4);
  ustring decoded = encoded.base64_decode_bytes();
  FUZZ_CHECK(decoded.bytelength() == input.bytelength());
  FUZZ_CHECK(memcmp(decoded.c_str(), input.c_str(), size) == 0);

  // Hex: decoding outside text into a fixed buffer, and the bytes' hex form back to the bytes.
  unsigned char buf[64];
  int32_t got = hex_decode(input, buf, static_cast<int32_t>(sizeof buf));
  FUZZ_CHECK(got >= 0 && got <= static_cast<int32_t>(sizeof buf));
  if (size <= sizeof buf) {
    ustring hex = input.to_hex();
    FUZZ_CHECK(hex.bytelength() == 2 * input.bytelength());
    FUZZ_CHECK(hex_decode(hex, buf, static_cast<int32_t>(sizeof buf)) == static_cast<int32_t>(size));
    FUZZ_CHECK(memcmp(buf, data, size) == 0);
  }
  hashcode h;
  h.from_hex(input);
  if (size == 40 && input.ishexstring()) {
    ustring image = h.to_hex();
    FUZZ_CHECK(image.lower().equals(input.lower()));
  }
  return 0;
}
