/*
 * Builds wire frames from message text. One way has ctl_message_header make header and data; the
 * other ciphers the text with the caller's key and fills in the header by hand. Both share one
 * framing step and answer an empty string on failure.
 */
#include "standins/agent/agent_frames.h"

#include <vector>

#include "ctl/ctl_message_header.h"
#include "file/blockformat.h"

namespace agent_standin {

namespace {

// Size word, header and data as they go on the wire.
std::string framed(const ctl_message_header& header, const char* data, size_t size) {
  // The word counts header and data but not itself, and goes low byte first: 300 begins with the
  // bytes 2C 01.
  const uint32_t word = static_cast<uint32_t>(ctl_message_header::SIZE + size);
  std::string out(ctl_message_header::SIZE_WORD, '\0');
  for (int i = 0; i < ctl_message_header::SIZE_WORD; ++i) out[static_cast<size_t>(i)] = static_cast<char>(word >> (8 * i));
  out.append(reinterpret_cast<const char*>(header.bytes), ctl_message_header::SIZE);
  out.append(data, size);
  return out;
}

}  // namespace

std::string frame_of(const std::string& text, int32_t version) {
  fileref in;
  in.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  ctl_message_header header;
  fileref data;
  if (!ctl_message_header::build(in, header, data, version)) return {};
  data.flatten();
  return framed(header, data.size() > 0 ? reinterpret_cast<const char*>(data.constdata()) : "",
                static_cast<size_t>(data.size()));
}

std::string frame_with_key(const std::string& text, const unsigned char key[16]) {
  static const unsigned char zero_iv[16] = {};
  // Leaves 16 bytes beyond the text, for cipher output longer than its input.
  std::vector<unsigned char> data(text.size() + 16);
  const int32_t n = blockformat::cipher_pass(encmode_1, true, key, 16, zero_iv,
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int32_t>(text.size()), data.data());
  if (n < 0) return {};
  ctl_message_header header;
  header.bytes[0] = ctl_message_header::MAGIC;
  header.bytes[1] = 3;
  for (int i = 0; i < 4; ++i) header.bytes[2 + i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (8 * i));
  // The sum is taken while bytes 2 to 5 hold the data length and then overwrites them, so the
  // order matters; afterwards only the size word carries the length.
  const uint32_t crc = ctl_message_header::crc_of(header.bytes);
  for (int i = 0; i < 4; ++i) header.bytes[2 + i] = static_cast<unsigned char>(crc >> (8 * i));
  return framed(header, reinterpret_cast<const char*>(data.data()), static_cast<size_t>(n));
}

}  // namespace agent_standin
