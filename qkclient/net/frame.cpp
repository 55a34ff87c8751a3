/*
 * Turns a message into the bytes of one frame, and received bytes back into a message. Both
 * directions derive the scramble key from the serial and seq, which stay readable in the first 16
 * bytes. The order in decode matters: the scramble state is settled first, then the rest is
 * unscrambled, and only then can the flags tell where extension, data and padding lie. The reader
 * carries what the first frame taught over to later calls.
 */
#include "net/frame.h"

#include <zlib.h>

#include <cstring>

#include "base/debug.h"
#include "storage/scramble.h"

namespace frame {

namespace {

message failed(uint8_t kind, uint32_t err) {
  message m;
  m.setrecvfailed(kind);
  m.seterrnum(err);
  return m;
}

}  // namespace

uint32_t scramble_seed(const uint8_t* f) { return load_le32(f + 4) ^ load_le32(f + 8); }

uint32_t xor_words(const uint8_t* words, int32_t bytes) {
  uint32_t sum = 0;
  // Bytes after the last whole word are left out: 78 bytes give 19 words and 2 ignored bytes.
  for (int32_t i = 0; i < bytes / 4; ++i) sum ^= load_le32(words + 4 * i);
  return sum;
}

uint32_t crc(const uint8_t* bytes, int32_t n) {
  // A negative n counts as 0, because uInt is unsigned and would turn it into a huge length.
  return static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(n > 0 ? n : 0)));
}

int32_t encode(message& m, const fileref& data, int32_t d, bool scrambled, uint8_t* f) {
  const bool extended = m.testflags(MSG_FLAG_EXTRA);
  memcpy(f, m.header(), msg::HEADER_SIZE);
  memcpy(f + HEADER, m.bodyblock(), msg::BODY_SIZE);
  int32_t length = BASE;
  if (extended) {
    memcpy(f + BASE, m.extra(), msg::EXTRA_SIZE);
    length = EXTENDED;
  }
  // Old pad bits are dropped first, since the new count is ORed in below and would mix with them.
  uint32_t flags = load_le32(f + FLAG_OFFSET) & ~MSG_FLAG_PAD;
  if (d > 0) {
    const int32_t pad = (4 - d % 4) % 4;
    data.getdata(0, d, f + length);
    memset(f + length + d, 0, static_cast<size_t>(pad));
    // One data byte needs pad 3, so 3 << 18 = 0xC0000 joins the flags and the length grows from 56
    // to 60.
    flags |= static_cast<uint32_t>(pad) << 18;
    length += d + pad;
  }
  // The flags must be final before the next step, because scrambling and check word both cover
  // them.
  store_le32(f + FLAG_OFFSET, flags);
  if (scrambled) store_le32(f, scramble_words(scramble_seed(f), f + HEADER, length - HEADER));
  return length;
}

message decode(const fileref& block, int32_t n, reader& r, const ipaddr& from) {
  if (n < HEADER) {
    debug::printf("sock::recv header too short nbytes=%u", static_cast<unsigned>(n));
    return failed(FAIL_FORMAT, 0);
  }
  uint8_t* f = reinterpret_cast<uint8_t*>(block.data());
  message m;
  memcpy(m.header(), f, msg::HEADER_SIZE);
  const uint32_t check = load_le32(f);
  if (!r.first_received) {
    // The first frame tells whether the peer scrambles: its check word is then the XOR of its words.
    r.scrambled = xor_words(f + HEADER, n - HEADER) == check;
    r.first_received = true;
  }
  bool xor_due = false;
  uint32_t xor_sum = 0;
  if (r.scrambled && !r.tls) {
    xor_sum = unscramble_words(scramble_seed(f), f + HEADER, n - HEADER);
    xor_due = true;
  }
  m.peer() = from;
  if (n - HEADER < msg::BODY_SIZE) {
    debug::printf("sock::recv body too short nbytes=%u", static_cast<unsigned>(n));
    m.setrecvfailed(FAIL_FORMAT);
    return m;
  }
  const int32_t pad = static_cast<int32_t>((load_le32(f + FLAG_OFFSET) >> 18) & 3);
  memcpy(m.bodyblock(), f + HEADER, msg::BODY_SIZE);
  int32_t rest = n - BASE;
  int32_t offset = BASE;
  if (m.testflags(MSG_FLAG_EXTRA)) {
    if (rest < msg::EXTRA_SIZE) {
      debug::printf("sock::recv extra too short nbytes=%u", static_cast<unsigned>(n));
      m.setrecvfailed(FAIL_FORMAT);
      return m;
    }
    memcpy(m.extra(), f + BASE, msg::EXTRA_SIZE);
    rest -= msg::EXTRA_SIZE;
    offset = EXTENDED;
  }
  if (rest > 0) {
    // At least one data byte must remain once the padding is taken off: rest 4 with pad 3 leaves
    // one, rest 3 with pad 3 is refused.
    if (rest <= pad) {
      debug::error("sock::recv, RECVERROR: Short packet %u <= %u", static_cast<unsigned>(rest),
                   static_cast<unsigned>(pad));
      m.setrecvfailed(FAIL_CHECK);
      m.setseq(FAILED_SEQ);
      return m;
    }
    m.data() = block.getslice(offset, rest - pad);
  }
  bool check_due = xor_due;
  uint32_t computed = xor_sum;
  if (r.crc) {
    int32_t covered = n - HEADER;
    // rest still includes the padding here, so the CRC then covers the body and extension alone.
    if (m.testflags(MSG_FLAG_CRC_NODATA) && rest > 0) covered -= rest;
    computed = crc(f + HEADER, covered);
    check_due = true;
  }
  if (check_due && computed != check) {
    debug::warn("sock::recv RECV_CRC_ERROR %x != %x %s", computed, check, m.image().c_str());
    m.setrecvfailed(FAIL_CHECK);
    m.setseq(FAILED_SEQ);
    return m;
  }
  // Decompression comes after the check, so data that failed it is not decoded; clearing the flag
  // afterwards tells later readers that the data is plain.
  if (m.testflags(MSG_FLAG_COMPRESSED)) {
    // Compressed data that does not decode is refused rather than handed on as if it were plain.
    if (m.data().size() > 0 && !m.data().ucompress(fileref())) {
      debug::error("sock::recv ucompress failed datasize=%d %s", m.data().size(), m.image().c_str());
      m.setrecvfailed(FAIL_CHECK);
      return m;
    }
    m.clearflags(MSG_FLAG_COMPRESSED);
  }
  return m;
}

}  // namespace frame
