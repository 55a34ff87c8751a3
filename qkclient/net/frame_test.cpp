/*
 * Checks the frame code against fixed hex frames and against frames damaged on purpose. The
 * helpers carry a message to hex through encode and hex back to a message through decode, so a
 * test can cut or alter a frame as text. Each reader starts out having received nothing, and its
 * first frame then settles the scramble state; tests that need a known state set first_received
 * themselves. The last test writes its own check word, because encode does not produce the CRC
 * form.
 */
#include "net/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xflag.h"
#include "net/message_test_support.h"

namespace {

// Two digits make one byte, and an odd digit at the end is dropped. Text that is not hex makes
// std::stoi throw, which fails the test.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t* p, int32_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int32_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Serial 0x01020304, seq 5, command 7, error MSG_ERR_NONE: the key is scramble word 4.
message sample(uint32_t flags = 0) {
  // The low word of 5.0 is zero, so the seed is the serial alone, 0x01020304, and its low byte 4
  // picks the scramble word.
  message m(7);
  m.setserial(0x01020304);
  m.setseq(5.0);
  m.seterror(MSG_ERR_NONE);
  m.setflags(flags);
  return m;
}

void fill_extension(message& m) {
  // No flag is set here, yet the extended golden frame is expected to carry the extension; the
  // helper relies on extra() to mark the message.
  uint8_t* x = m.extra();
  const uint8_t ext[38] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x99, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
                           0xff, 0x7f, 0,    0,    1,    0x62, 0x6d, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0,    0,    0};
  memcpy(x, ext, sizeof ext);
}

std::string encode_hex(message& m, const std::string& data, bool scrambled) {
  fileref block;
  if (!data.empty()) block.from_bytes(data.data(), static_cast<int32_t>(data.size()));
  // Sized for the largest case, an extension and three pad bytes, whichever form the message
  // takes; the answered length then trims what is turned into hex.
  std::vector<uint8_t> out(frame::EXTENDED + data.size() + 3);
  int32_t n = frame::encode(m, block, static_cast<int32_t>(data.size()), scrambled, out.data());
  return to_hex(out.data(), n);
}

// The caller passes the reader, so several frames can be decoded as one connection and the state
// learned from the first applies to the next.
message decode_hex(const std::string& hex, frame::reader& r) {
  std::vector<uint8_t> bytes = from_hex(hex);
  fileref block;
  block.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return frame::decode(block, block.size(), r, ipaddr());
}

// The golden frames are built from sample(), so a change to its serial, seq, command or error
// invalidates all four.
const char* const kEmpty =
    "0700010004030201000000000000144019c46d0719c46d071ec46c0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d07";
const char* const kExtended =
    "a910d7bd04030201000000000000144019c46d0719c66d071ec46c0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d07"
    "91b30b525df74f1680c46d0719c46d07e63b92f866c46d067ba96d0719c46d0719c46d070000";
const char* const kOneByte =
    "b5c4600704030201000000000000144019c46d0719c461071ec46c0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d0719c46d07"
    "b2c46d07";
// The same message and data byte as kOneByte without scrambling. Its check word is zero, which
// differs from the XOR of its words, so a new reader takes the peer as not scrambling.
const char* const kOneBytePlain =
    "000000000403020100000000000014400000000000000c000700010000000000000000000000000000000000000000000000000000000000"
    "ab000000";

TEST(frame_test, golden_frames) {
  struct row {
    const char* name;
    bool extension;
    std::string data;
    bool scrambled;
    const char* hex;
    size_t length;
  } rows[] = {
      {"empty message", false, "", true, kEmpty, 56},
      {"with the extension", true, "", true, kExtended, 94},
      {"one data byte, pad 3", false, "\xab", true, kOneByte, 60},
      {"one data byte, not scrambled", false, "\xab", false, kOneBytePlain, 60},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new message for each row keeps the extension of one row out of the next.
    message m = sample();
    if (r.extension) fill_extension(m);
    EXPECT_EQ(encode_hex(m, r.data, r.scrambled), r.hex);
    // Guards the constants themselves: two hex digits per byte, so 56 bytes need 112 digits.
    EXPECT_EQ(strlen(r.hex) / 2, r.length);
    // The pad count is written into the frame only.
    EXPECT_EQ(m.flags() & MSG_FLAG_PAD, 0u);
  }
  std::vector<uint8_t> plain = from_hex(kOneBytePlain);
  // One data byte takes three pad bytes, and 3 << 18 is 0x000C0000.
  EXPECT_EQ(load_le32(plain.data() + frame::FLAG_OFFSET), 0x000C0000u);
}

TEST(frame_test, decode_reads_back_what_encode_wrote) {
  for (const char* hex : {kEmpty, kExtended, kOneByte, kOneBytePlain}) {
    SCOPED_TRACE(hex);
    // A new reader each round makes every frame a first frame, so the scramble state is learned
    // from it rather than inherited.
    frame::reader r;
    message m = decode_hex(hex, r);
    EXPECT_TRUE(m.isok()) << m.image().c_str();
    EXPECT_EQ(m.command(), 7);
    EXPECT_EQ(m.serial(), 0x01020304u);
    EXPECT_EQ(m.seq(), 5.0);
    // This compares pointers, not text, which works because the loop walks the very constants
    // named here.
    EXPECT_EQ(r.scrambled, hex != kOneBytePlain);
    EXPECT_TRUE(r.first_received);
    if (hex == kOneByte || hex == kOneBytePlain) {
      ASSERT_EQ(m.data().size(), 1);
      EXPECT_EQ(static_cast<uint8_t>(m.data().constdata()[0]), 0xab);
    } else {
      EXPECT_EQ(m.data().size(), 0);
    }
    if (hex == kExtended) {
      // The extension holds the bytes 7f 00 00 01 at this place, which read as a little-endian
      // word give 0x0100007f.
      EXPECT_EQ(load_le32(m.extra() + message::X_ORIGINADDR), 0x0100007fu);
    }
  }
}

TEST(frame_test, the_first_frame_decides_the_scramble_state) {
  // A receiver that learned "not scrambled" reads a scrambled frame as garbage, without a check.
  frame::reader r;
  // This frame only serves to teach the reader; its message is not needed.
  decode_hex(kOneBytePlain, r);
  EXPECT_FALSE(r.scrambled);
  message m = decode_hex(kOneByte, r);
  EXPECT_FALSE(r.scrambled);
  EXPECT_NE(m.command(), 7);
  // The header is never scrambled.
  EXPECT_EQ(m.serial(), 0x01020304u);
  EXPECT_EQ(m.seq(), 5.0);
}

TEST(frame_test, damaged_and_short_frames_are_refused) {
  // The cuts count hex digits: 30 leave 15 bytes, one short of a header; 100 leave 34 of the 40
  // body bytes; 150 leave 19 of the 38 extension bytes.
  struct row {
    const char* name;
    std::string hex;
    uint8_t kind;
  } rows[] = {
      {"header too short", std::string(kEmpty).substr(0, 30), frame::FAIL_FORMAT},
      {"body too short", std::string(kEmpty).substr(0, 100), frame::FAIL_FORMAT},
      {"extension too short", std::string(kExtended).substr(0, 150), frame::FAIL_FORMAT},
      {"check word mismatch", "08" + std::string(kEmpty).substr(2), frame::FAIL_CHECK},
      {"data byte flipped", std::string(kOneByte).substr(0, 112) + "b3c46d07", frame::FAIL_CHECK},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    frame::reader reader;
    // Otherwise the mismatched check word would be read as the sign of a peer that does not
    // scramble, and the damage rows would not reach the comparison.
    reader.first_received = true;  // the socket already knows its peer scrambles
    message m = decode_hex(r.hex, reader);
    EXPECT_FALSE(m.isok());
    EXPECT_EQ(m.error(), MSG_ERR_RECVFAILED);
    EXPECT_TRUE(m.testflags(MSG_FLAG_ERROR | MSG_FLAG_RESPONSE));
    EXPECT_EQ(m.kind(), r.kind);
    if (r.kind == frame::FAIL_CHECK) {
      EXPECT_EQ(m.seq(), frame::FAILED_SEQ);
    }
  }
}

TEST(frame_test, pad_rule) {
  // Data length equal to the pad count is a short packet; no data with pad 0 is a message without data.
  std::vector<uint8_t> f = from_hex(kOneBytePlain);
  struct row {
    const char* name;
    int32_t length;
    uint32_t pad;
    bool ok;
  } rows[] = {{"data as long as its padding", 59, 3, false}, {"no data, pad 0", 56, 0, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cutting at 59 leaves three bytes after the body, which pad 3 uses up entirely; cutting at 56
    // leaves none.
    std::vector<uint8_t> g(f.begin(), f.begin() + r.length);
    store_le32(g.data() + frame::FLAG_OFFSET, r.pad << 18);
    fileref block;
    block.from_bytes(g.data(), r.length);
    frame::reader reader;
    reader.first_received = true;
    // With scrambling and CRC both off no check word is compared, so the flags can be rewritten
    // and the pad rule alone decides.
    reader.scrambled = false;
    message m = frame::decode(block, r.length, reader, ipaddr());
    EXPECT_EQ(m.isok(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(m.kind(), frame::FAIL_CHECK);
    }
    if (r.ok) {
      EXPECT_EQ(m.data().size(), 0);
    }
  }
}

TEST(frame_test, crc_mode_with_and_without_the_data) {
  // serial 9, seq 2, flag 0x1000, eight data bytes; CRC of bytes 16..56 and of 16..end.
  message m(7);
  m.setserial(9);
  m.setseq(2.0);
  m.seterror(MSG_ERR_NONE);
  std::string data = "abcdefgh";
  for (bool leave_out_data : {true, false}) {
    SCOPED_TRACE(leave_out_data ? "flag 0x1000" : "no flag");
    // Both rounds share one message, so the second has to clear the flag that the first set.
    if (leave_out_data)
      m.setflags(MSG_FLAG_CRC_NODATA);
    else
      m.clearflags(MSG_FLAG_CRC_NODATA);
    std::vector<uint8_t> f = from_hex(encode_hex(m, data, false));
    // Eight data bytes need no padding, so the frame has 64 bytes and the CRC covers either the 40
    // body bytes or all 48 after the header.
    uint32_t crc = frame::crc(f.data() + 16, leave_out_data ? 40 : static_cast<int32_t>(f.size()) - 16);
    if (leave_out_data) {
      EXPECT_EQ(crc, 0x22e38867u);
    }
    store_le32(f.data(), crc);
    for (int damaged : {-1, 30, 60}) {  // nothing, a body byte, a data byte
      SCOPED_TRACE(damaged);
      // The damage goes into a copy, because f must stay intact for the next round.
      std::vector<uint8_t> g = f;
      if (damaged >= 0) g[damaged] ^= 1;
      fileref block;
      block.from_bytes(g.data(), static_cast<int32_t>(g.size()));
      frame::reader r;
      r.crc = true;
      message got = frame::decode(block, block.size(), r, ipaddr());
      // Byte 30 lies in the body and is covered both ways. Byte 60 lies in the data, so with the
      // flag set its change goes unnoticed and the message is accepted.
      bool detected = damaged == 30 || (damaged == 60 && !leave_out_data);
      EXPECT_EQ(got.isok(), !detected);
    }
  }
}

}  // namespace
