/*
 * Checks the hand-built frames against fixed bytes, the channel's own frames and the header check,
 * with the test keys loaded first.
 */
#include "peers/agent/agent_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_message_header.h"
#include "file/cipher_test_support.h"

namespace {

using cipher_vectors::from_hex;

// The header check of a received frame: 0 when it is refused.
int32_t received(const std::string& frame) {
  // The size word is skipped, so the frame must hold at least those 4 bytes.
  fileref block;
  block.from_bytes(frame.data() + 4, static_cast<int32_t>(frame.size() - 4));
  return ctl_message_header::checkheader(block);
}

TEST(agent_frames, frames_are_the_channels_to_the_byte) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const std::string text = "<ab c='1'/>";
  // The size word counts what follows it: 0x11 is 17, the 6 header bytes plus the 11 of the text.
  EXPECT_EQ(agent_standin::frame_of(text, 1), from_hex("11000000a5014f8f7212") + text);
  // The same key gives the channel's own version-3 frame, byte for byte.
  const std::string key = cipher_vectors::mode1_key();
  const std::string plain = cipher_vectors::mode1_plain;
  const std::string own = agent_standin::frame_with_key(plain, reinterpret_cast<const unsigned char*>(key.data()));
  EXPECT_EQ(own, agent_standin::frame_of(plain, 3));
  EXPECT_EQ(own.substr(10), from_hex(cipher_vectors::mode1_cipher_hex));
  EXPECT_NE(received(own), 0);
}

TEST(agent_frames, another_key_gives_a_sound_header_whose_data_does_not_decipher) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const unsigned char other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string frame = agent_standin::frame_with_key("<greeting ack=\"true\"/>", other);
  ASSERT_GT(frame.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(frame[4]), ctl_message_header::MAGIC);
  EXPECT_EQ(frame[5], 3);
  // Magic and version stand in the clear and are right, yet the check refuses the frame, which was
  // enciphered under a key other than the loaded one.
  EXPECT_EQ(received(frame), 0);
}

}  // namespace
