#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "net/message.h"

namespace agent_capsule_tests {

using ctl_test::le32;

std::string bytes_of(const fileref& f) {
  if (f.size() == 0) return std::string();
  fileref flat(f);
  flat.flatten();
  return std::string(flat.constdata(), static_cast<size_t>(flat.size()));
}

fileref file_of(const std::string& bytes) {
  fileref f;
  f.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return f;
}

// The agent capsule key of the test key file.
constexpr const char* kAckCipher = "\x3e\x9a\xe7\x66\x5f\x46\xa0\xcd\xfc\x88\x48\xdd\xad\x60\xdc\x74";

// Plain frames allowed while in scope.
struct plain_frames_on {
  plain_frames_on() { agent_message::plain_frames = true; }
  ~plain_frames_on() { agent_message::plain_frames = false; }
};

TEST(agent_capsule_threads, the_capsule_on_the_wire) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  ctl_test::sock_pair p = ctl_test::connected_pair();
  ASSERT_TRUE(p.client && p.accepted);

  // The premessage frame, then the text enciphered with the agent capsule key (AES-128-CBC, zero
  // IV): "<ack/>" is one block.
  ASSERT_TRUE(agent_message::sendcapsule(p.client, file_of("<ack/>")));
  const std::string expected = le32(1) + "\x01" + le32(16) + std::string(kAckCipher, 16);
  EXPECT_EQ(ctl_test::read_bytes(p.accepted, static_cast<int32_t>(expected.size())), expected);

  // The empty capsule marks the end of a content of whole chunks.
  ASSERT_TRUE(agent_message::sendcapsule(p.client, fileref()));
  EXPECT_EQ(ctl_test::read_bytes(p.accepted, 9), le32(1) + "\x01" + le32(0));

  // Read back: a body below 32000 bytes deciphers with one NUL more.
  ASSERT_TRUE(agent_message::sendcapsule(p.accepted, file_of("<ack/>")));
  EXPECT_EQ(bytes_of(agent_message::recvcapsule(p.client, 5)), std::string("<ack/>\0", 7));

  // A body longer than the socket layer frames is not sent at all (checked at the end).
  const uint32_t most = ::message::getmaxmessagedatasize();
  ::message::setmaxmessagedatasize(16);
  EXPECT_FALSE(agent_message::sendcapsule(p.client, file_of(std::string(200, 'x'))));  // 208 bytes > 16 + 94
  ::message::setmaxmessagedatasize(most);

  // Nothing goes out without a socket, or without the key: not even the premessage, which would
  // leave the peer waiting for a message.
  EXPECT_FALSE(agent_message::sendcapsule(tcpsockp(), file_of("<ack/>")));
  ctl_keys::clear();
  EXPECT_FALSE(agent_message::sendcapsule(p.client, file_of("<ack/>")));
  p.client->close();
  EXPECT_EQ(ctl_test::read_bytes(p.accepted, 1, 5), "");
}

TEST(agent_capsule, deciphering_appends_a_nul_below_one_chunk) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  // Whole cipher blocks: 31983 plain bytes make 31984, 31999 make 32000.
  for (const int32_t plain_size : {31983, 31999}) {
    const std::string plain(static_cast<size_t>(plain_size), 'x');
    const fileref cipher = agent_message::obfuscate(file_of(plain), true);
    ASSERT_EQ(cipher.size(), plain_size + 1);
    const std::string back = bytes_of(agent_message::obfuscate(cipher, false));
    if (cipher.size() < agent_wire::CHUNK)
      EXPECT_EQ(back, plain + std::string(1, '\0')) << plain_size;
    else
      EXPECT_EQ(back, plain) << plain_size;
  }
  // 31999 cipher bytes are no whole number of blocks: nothing deciphers from them.
  EXPECT_TRUE(agent_message::obfuscate(file_of(std::string(31999, 'x')), false).isnull());
  // Empty data is its own cipher.
  EXPECT_EQ(agent_message::obfuscate(fileref(), true).size(), 0);
}

struct frame_case {
  const char* name;
  std::string written;  // by the peer
  bool peer_closes;     // after writing
  bool plain;           // plain frames configured
  bool got;             // a body came
  std::string body;
  bool closed;  // the reader's socket afterwards
};

TEST(agent_capsule_threads, frames_a_reader_takes_and_refuses) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const std::string capsule_of_ack = le32(1) + "\x01" + le32(16) + std::string(kAckCipher, 16);
  const frame_case cases[] = {
      {"a one-byte 02 frame is a plain message", le32(1) + "\x02", false, true, true, "\x02", false},
      {"only the one byte 01 is the premessage", le32(2) + std::string("\x01\x00", 2), false, true, true,
       std::string("\x01\x00", 2), false},
      {"a capsule", capsule_of_ack, false, false, true, std::string("<ack/>\0", 7), false},
      {"plain frames refused unless configured", le32(1) + "\x02", false, false, false, "", false},
      {"a length of 0 keeps the stream in step", le32(0), false, true, false, "", false},
      {"a length above 0x500000 closes", le32(0x500001), false, true, false, "", true},
      {"a short length closes", std::string("\x05\x00", 2), true, true, false, "", true},
      {"a short body closes", le32(10) + "abcde", true, true, false, "", true},
      {"a capsule that does not decipher", le32(1) + "\x01" + le32(5) + "abcde", false, true, false, "", false},
      {"a premessage and then nothing", le32(1) + "\x01", true, true, false, "", true},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_test::sock_pair p = ctl_test::connected_pair();
    ASSERT_TRUE(p.client && p.accepted);
    agent_message::plain_frames = c.plain;
    line_capture lines;
    ASSERT_TRUE(ctl_test::write_bytes(p.client, c.written));
    if (c.peer_closes) p.client->close();
    const fileref body = agent_message::recvcapsule(p.accepted, 5);
    EXPECT_EQ(body.size() > 0, c.got);
    EXPECT_EQ(bytes_of(body), c.body);
    EXPECT_EQ(p.accepted->isclosed(), c.closed);
    if (!c.plain && !c.got && !c.closed && c.written.size() == 5)
      EXPECT_TRUE(lines.contains("Refused a message of 1 bytes that came outside a capsule"));
    if (!c.closed && !c.peer_closes) {
      // Still in step: the next frame reads whole.
      ASSERT_TRUE(ctl_test::write_bytes(p.client, capsule_of_ack));
      EXPECT_EQ(bytes_of(agent_message::recvcapsule(p.accepted, 5)), std::string("<ack/>\0", 7));
    }
  }
  agent_message::plain_frames = false;
}

TEST(agent_capsule_threads, the_longest_frame_is_read_whole) {
  plain_frames_on plain;
  ctl_test::sock_pair p = ctl_test::connected_pair();
  ASSERT_TRUE(p.client && p.accepted);
  const std::string body(agent_wire::MAX_FRAME, 'b');
  std::thread writer([&] { ctl_test::write_bytes(p.client, le32(agent_wire::MAX_FRAME) + body); });
  const fileref got = agent_message::lowrecv(p.accepted, 10);
  writer.join();
  EXPECT_EQ(got.size(), agent_wire::MAX_FRAME);
  EXPECT_TRUE(bytes_of(got) == body);
  EXPECT_FALSE(p.accepted->isclosed());
}

TEST(agent_capsule_threads, a_silent_peer_ends_the_read_with_the_socket_time_out) {
  ctl_test::sock_pair p = ctl_test::connected_pair();
  ASSERT_TRUE(p.client && p.accepted);
  EXPECT_THROW(agent_message::lowrecv(p.accepted, 1), tcpsock::timeout);
  // Without a socket, or on a closed one, nothing is read.
  EXPECT_TRUE(agent_message::lowrecv(tcpsockp(), 1).isnull());
  EXPECT_TRUE(agent_message::recvcapsule(tcpsockp(), 1).isnull());
  p.accepted->close();
  EXPECT_TRUE(agent_message::lowrecv(p.accepted, 1).isnull());
}

}  // namespace agent_capsule_tests
