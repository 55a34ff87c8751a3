/*
 * Builds whole control frames: one routine frames a text as the channel would, the other enciphers
 * it under the caller's key and frames the result as version 3.
 */
#include "peers/agent/agent_frames.h"

#include <vector>

#include "ctl/ctl_message_header.h"
#include "file/blockformat.h"

namespace agent_standin {

std::string frame_of(const std::string& text, int32_t version) {
  return ctl_message_header::wire_frame(text, version);
}

std::string frame_with_key(const std::string& text, const unsigned char key[16]) {
  // A fixed IV makes the same text and key give the same bytes, which comparing with the channel's
  // own frame relies on.
  static const unsigned char zero_iv[16] = {};
  std::vector<unsigned char> data(text.size() + 16);
  const int32_t n = blockformat::cipher_pass(encmode_1, true, key, 16, zero_iv,
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int32_t>(text.size()), data.data());
  if (n < 0) return {};
  ctl_message_header header;
  ctl_message_header::put(header, 3, n);
  return ctl_message_header::wire_bytes(header, reinterpret_cast<const char*>(data.data()), static_cast<size_t>(n));
}

}  // namespace agent_standin
