// One control message on a byte stream (all integers little-endian):
//
//   0 u32 size: the bytes that follow (6 + data length)
//   4 u8  magic 0xA5
//   5 u8  version 1, 2 or 3
//   6 u32 CRC-32 of the six header bytes, computed while these four bytes hold the data length
//  10     data: the message's XML text (version 1) or that text enciphered (versions 2 and 3)
//
// The CRC covers the header only. The body cipher is block encryption mode 1 (AES-128-CBC, zero
// initialisation vector, standard padding) with the control body key (ctl/ctl_keys.h); it
// protects nothing against a peer on the path, which is what TLS is for. No NUL travels; the
// receiver appends one after deciphering so that the reader parses the block in place.
//
// Size limits apply to the size word (header plus data): 0xA00000 below version 3, by default
// 0x10000000 at version 3. A size word below 6 cannot even hold the header and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ctl/ctl_message.h"
#include "file/blockformat.h"
#include "file/fileref.h"

class ctl_message_header {
 public:
  static constexpr int32_t version_nul = 0;
  static constexpr int32_t version_newest = 3;
  static constexpr uint8_t MAGIC = 0xA5;
  static constexpr int32_t SIZE = 6;
  static constexpr int32_t SIZE_WORD = 4;
  static constexpr int32_t MAXSIZE_V1 = 0xA00000;
  static constexpr int32_t MAXSIZE_V3 = 0x10000000;

  enum : int32_t { decode = 1, encode = 0 };

  unsigned char bytes[SIZE] = {};

  // The header and the data to send for an XML text; the version is clamped (0 or less, or
  // above 3, becomes 3). False when the text cannot be enciphered (no body key loaded).
  static bool build(const fileref& text, ctl_message_header& header, fileref& data, int32_t version);
  // As build, for a text whose block is the caller's alone (the writer's fresh output): it is
  // enciphered where it lies when the block has room for the padding past its end, and text then
  // holds the data to send. The bytes are those build gives.
  static bool seal(fileref& text, ctl_message_header& header, int32_t version);
  // A frame as it goes on the wire: the size word, the header, the data.
  static std::string wire_bytes(const ctl_message_header& header, const char* data, size_t size);
  // The wire bytes of a whole text's frame at the version (as build makes it); empty when the
  // text cannot be enciphered.
  static std::string wire_frame(const std::string& text, int32_t version);
  // The header of a frame whose data (after the header) is data_size bytes, at version 1..3.
  static void put(ctl_message_header& header, int32_t version, int32_t data_size);
  // The data size of a frame for a text of the length: the text itself at version 1, enciphered
  // (padded to the next multiple of 16) at 2 and 3.
  static int64_t data_size_for(int32_t version, int64_t text_length);
  // The body cipher over a text that is written in pieces as it is sent (the bytes seal gives for
  // the whole text); null when no body key is loaded.
  static std::unique_ptr<blockformat::cipher_stream> body_cipher();
  // Checks the header of a received block (size word removed): the version 1..3, the block then
  // replaced by its plain data; 0 for a bad magic, version or CRC, or data that does not decipher.
  // With in_place the block is a buffer of the caller's alone (the frame just read): its data is
  // deciphered where it lies instead of into a new block, and a plain text (version 1) moved one
  // byte down within it; either way the data then ends with one NUL. With foreign_key, it is set
  // when the frame is sound (magic, version 2 or 3, header CRC) but its data does not decipher
  // under the loaded body key: its sender holds another key.
  static int32_t checkheader(fileref& block, bool in_place = false, bool* foreign_key = nullptr);
  // The data enciphered (encode) or deciphered (decode) with the key of a kind, as a new block
  // in out; a NUL is appended on decode when appendnull is set. Another kind, or no data, gives
  // the data unchanged. False, with out empty, when the key is not loaded or the data does not
  // decipher (a wrong key, damaged or cut text), so no partial plain text is ever handed on.
  static bool obfuscate(const fileref& in, fileref& out, int32_t direction, int32_t keykind, bool appendnull);

  // The limit a connection applies after agreeing on a version with the peer's value (0 or less:
  // the default); the matching trace lines are written.
  static int32_t max_size_for(int32_t version, int32_t value);
  // Whether a received size word may be read: at least the header, at most the limit.
  static bool size_acceptable(uint32_t size, int32_t maxsize) {
    return size >= static_cast<uint32_t>(SIZE) && size <= static_cast<uint32_t>(maxsize);
  }
  static uint32_t crc_of(const unsigned char header[SIZE]);
};

// The message of a received frame (size word removed): header checked, data deciphered and
// parsed. Empty for an empty block, a header that fails the check, or data that does not start
// with '<' (user-log warning <8479>). A message whose text fails to parse is returned all the same
// (is_valid() false on its element) after the user-log warning <6669> with its masked image. Both
// name the sender (empty: "an unnamed peer"): a frame a peer makes unreadable is that peer's
// fault, refused and reported, and no error of the run that receives it. in_place and
// foreign_key as for checkheader.
ctl_messagep ctl_frame_message(fileref block, bool in_place = false, bool* foreign_key = nullptr,
                               const ustring& sender = ustring());
