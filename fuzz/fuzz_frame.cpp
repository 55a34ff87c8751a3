// The storage-protocol frame reader on received bytes: scramble detection, descrambling, the
// length, pad and extension checks, the check word and decompression.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "net/frame.h"

int fuzz_frame(const uint8_t* data, size_t size) {
  fuzz_setup();
  message::initstaticmessageinfo();  // what the socket library's start builds
  if (size < 1 || size > 70000) return 0;
  // The first byte chooses what the connection already knows.
  frame::reader r;
  r.first_received = data[0] & 1;
  r.scrambled = data[0] & 2;
  r.crc = data[0] & 4;
  r.tls = data[0] & 8;
  const int32_t n = static_cast<int32_t>(size - 1);
  fileref block;
  if (n > 0) block.from_bytes(data + 1, n);
  message m = frame::decode(block, n, r, ipaddr());
  FUZZ_CHECK(r.first_received || n < frame::HEADER);
  if (m.isok()) {
    // An accepted frame holds its header and body; its data lies inside the bytes received.
    FUZZ_CHECK(n >= frame::BASE);
    FUZZ_CHECK(!m.testflags(MSG_FLAG_COMPRESSED));
    (void)m.image();
  }
  // Written again and read back unscrambled, the message keeps its fields and data.
  if (m.isok()) {
    const int32_t d = m.data().size();
    if (d <= 65412) {
      uint8_t* out = new uint8_t[frame::EXTENDED + d + 3];
      message copy = m;
      const int32_t length = frame::encode(copy, m.data(), d, true, out);
      fileref again;
      again.from_bytes(out, length);
      delete[] out;
      frame::reader fresh;
      message back = frame::decode(again, length, fresh, ipaddr());
      FUZZ_CHECK(back.isok());
      FUZZ_CHECK(fresh.scrambled);
      FUZZ_CHECK(back.command() == m.command() && back.serial() == m.serial());
      FUZZ_CHECK(back.data().size() == d);
      FUZZ_CHECK(d == 0 || memcmp(back.data().constdata(), m.data().constdata(), static_cast<size_t>(d)) == 0);
    }
  }
  return 0;
}
