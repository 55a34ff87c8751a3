// The storage-protocol frame: the bytes one message travels as (little-endian throughout).
//
//   0   4  check word
//   4   4  serial
//   8   8  seq (binary64)
//  16  40  body (flag word at 20: 0x200 extension present, 0x1000 CRC leaves the data out, bits 18-19
//          the pad count)
//  56  38  extension, only with flag 0x200
//  56 or 94  D data, then P = (4 - D mod 4) mod 4 zero bytes
//
// Every whole word from offset 16 on may be scrambled (storage/scramble.h): XORed with one word of the
// fixed scramble table, picked by the low byte of serial XOR the low word of seq. The plain check word is the XOR
// of the words as they travel; the CRC form is zlib's CRC-32 over the unscrambled bytes from 16.
// Scrambling hides the bytes from a casual look only: it is neither encryption nor an integrity
// check against anyone who means harm (TLS is the transport for that).
//
// encode and decode are the transport's two halves without the socket: plain functions, any
// thread; decode changes the received bytes in place (it unscrambles them).
#pragma once

#include <cstdint>

#include "file/fileref.h"
#include "net/ipaddr.h"
#include "net/message.h"

namespace frame {

constexpr int32_t HEADER = 16;
constexpr int32_t BASE = 56;      // header and body
constexpr int32_t EXTENDED = 94;  // header, body and extension
constexpr int32_t FLAG_OFFSET = 20;

// The failure kinds of a made-up receive reply.
enum : uint8_t { FAIL_CHECK = 2, FAIL_FORMAT = 4, FAIL_CLOSED = 5 };
// The seq of a reply made up for a short packet or a check-word mismatch.
constexpr double FAILED_SEQ = 3.456;

// The scramble seed of a frame (storage/scramble.h): serial ^ low32(seq).
uint32_t scramble_seed(const uint8_t* frame);
// The XOR of every whole word of the range.
uint32_t xor_words(const uint8_t* words, int32_t bytes);
// zlib's CRC-32 from 0.
uint32_t crc(const uint8_t* bytes, int32_t n);

// The frame of a message with D data bytes (data may be empty), written at frame_out, which has room
// for 94 + D + 3 bytes; scrambled and given its check word when asked. Answers the frame length.
int32_t encode(message& m, const fileref& data, int32_t d, bool scrambled, uint8_t* frame_out);

// What the receiving side knows of the connection.
struct reader {
  bool scrambled = true;  // the implementation's scramble flag; learned from the first frame
  bool first_received = false;
  bool crc = false;  // check the CRC form of the check word
  bool tls = false;  // a TLS connection never scrambles
};

// The message in n received bytes (data as a slice of the block, no copy); on failure a made-up
// reply marked with MSG_ERR_RECVFAILED and its kind. The block's bytes are unscrambled in place.
message decode(const fileref& block, int32_t n, reader& r, const ipaddr& from);

}  // namespace frame
