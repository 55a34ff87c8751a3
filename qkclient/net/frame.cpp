#include "net/frame.h"

#include <zlib.h>

#include <bit>
#include <cstring>

#include "base/debug.h"
#include "base/scramble_table.h"

static_assert(std::endian::native == std::endian::little, "frame words are read as host words");

namespace frame {

namespace {

inline uint32_t load_word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

inline void store_word(uint8_t* p, uint32_t w) { memcpy(p, &w, 4); }

// XORs the key into every whole word; answers the XOR of the words before (after_xor false) or
// after the change. Eight bytes at a time in four independent lanes, so the compiler keeps the loop in
// vector registers; the 32-bit answer is the two halves of the 64-bit sum folded.
template <bool after_xor>
uint32_t xor_key(uint8_t* p, int32_t bytes, uint32_t key) {
  const int32_t words = bytes / 4;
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
    const uint32_t w = load_word(p + 4 * i);
    const uint32_t x = w ^ key;
    total ^= after_xor ? x : w;
    store_word(p + 4 * i, x);
  }
  return total;
}

message failed(uint8_t kind, uint32_t err) {
  message m;
  m.setrecvfailed(kind);
  m.seterrnum(err);
  return m;
}

}  // namespace

uint32_t scramble_key(const uint8_t* f) {
  uint32_t serial = load_le32(f + 4);
  uint32_t seq_low = load_le32(f + 8);
  return scramble_table[(serial ^ seq_low) & 0xFF];
}

uint32_t scramble(uint8_t* words, int32_t bytes, uint32_t key) { return xor_key<true>(words, bytes, key); }

uint32_t unscramble(uint8_t* words, int32_t bytes, uint32_t key) { return xor_key<false>(words, bytes, key); }

uint32_t xor_words(const uint8_t* words, int32_t bytes) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < bytes / 4; ++i) sum ^= load_word(words + 4 * i);
  return sum;
}

uint32_t crc(const uint8_t* bytes, int32_t n) {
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
  uint32_t flags = load_le32(f + FLAG_OFFSET) & ~MSG_FLAG_PAD;
  if (d > 0) {
    const int32_t pad = (4 - d % 4) % 4;
    data.getdata(0, d, f + length);
    memset(f + length + d, 0, static_cast<size_t>(pad));
    flags |= static_cast<uint32_t>(pad) << 18;
    length += d + pad;
  }
  store_le32(f + FLAG_OFFSET, flags);
  if (scrambled) store_le32(f, scramble(f + HEADER, length - HEADER, scramble_key(f)));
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
    xor_sum = unscramble(f + HEADER, n - HEADER, scramble_key(f));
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
