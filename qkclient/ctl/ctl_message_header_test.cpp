#include "ctl/ctl_message_header.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_keys_test_support.h"
#include "file/cipher_test_support.h"
#include "file/filemem.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_message_header_tests {

namespace {

using cipher_vectors::from_hex;

fileref block_of(const std::string& s) {
  fileref f;
  f.from_bytes(s.data(), static_cast<int32_t>(s.size()));
  return f;
}

std::string bytes_of(const fileref& f) {
  fileref c(f);
  c.flatten();
  return c.size() ? std::string(c.constdata(), static_cast<size_t>(c.size())) : std::string();
}

// The whole frame as it goes on the stream: size word, header, data.
std::string frame_of(const std::string& text, int32_t version) {
  ctl_message_header h;
  fileref data;
  EXPECT_TRUE(ctl_message_header::build(block_of(text), h, data, version));
  const uint32_t size = static_cast<uint32_t>(ctl_message_header::SIZE + data.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(size >> (8 * i));
  return out + std::string(reinterpret_cast<const char*>(h.bytes), 6) + bytes_of(data);
}

// The text as the writer hands it over: a growing block with room past its end.
fileref written(const std::string& text, int32_t room) {
  fileref f;
  f.attach(new filelist(static_cast<int32_t>(text.size()) + room));
  f.appendbuf(text.data(), static_cast<int32_t>(text.size()));
  return f;
}

bool saw_user_error(const line_capture& lines) {
  for (const std::string& l : lines.lines())
    if (l.find("Error:") != std::string::npos) return true;
  return false;
}

TEST(ctl_message_header_test, version_1_frame_vector) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const std::string text = "<ab c='1'/>";
  ASSERT_EQ(text.size(), 11u);
  EXPECT_EQ(frame_of(text, 1), from_hex("11000000a5014f8f7212") + text);
  // The CRC is the one of A5 01 0B 00 00 00, the data length standing in the crc bytes.
  const unsigned char with_length[6] = {0xa5, 0x01, 0x0b, 0x00, 0x00, 0x00};
  EXPECT_EQ(ctl_message_header::crc_of(with_length), 0x12728F4Fu);
  // Versions out of range become the newest.
  for (int32_t v : {0, 7, -1}) EXPECT_EQ(static_cast<unsigned char>(frame_of(text, v)[5]), 3) << v;
}

TEST(ctl_message_header_test, enciphered_versions_use_the_shared_mode_1_vector) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const std::string plain = cipher_vectors::mode1_plain;
  for (int32_t v : {2, 3}) {
    SCOPED_TRACE(v);
    std::string frame = frame_of(plain, v);
    ASSERT_EQ(frame.size(), 4u + 6u + 32u);
    EXPECT_EQ(frame.substr(10), from_hex(cipher_vectors::mode1_cipher_hex));
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 38);
    // Received: the header checks, the data deciphers and gains exactly one NUL.
    fileref block = block_of(frame.substr(4));
    EXPECT_EQ(ctl_message_header::checkheader(block), v);
    EXPECT_EQ(bytes_of(block), plain + std::string(1, '\0'));
    // Deciphered inside the block it came in: the same plain text and NUL.
    fileref own = block_of(frame.substr(4));
    EXPECT_EQ(ctl_message_header::checkheader(own, true), v);
    EXPECT_EQ(bytes_of(own), plain + std::string(1, '\0'));
    // Sealed where it lies (room for the padding) or, without the room, into a new block: the
    // header and data build gives.
    for (int32_t room : {100, 16, 15, 0}) {
      SCOPED_TRACE(room);
      fileref text = written(plain, room);
      ctl_message_header h;
      ASSERT_TRUE(ctl_message_header::seal(text, h, v));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes), 6) + bytes_of(text), frame.substr(4));
    }
  }
  // Version 1 data stays as sent, without a NUL.
  fileref block = block_of(frame_of(plain, 1).substr(4));
  EXPECT_EQ(ctl_message_header::checkheader(block), 1);
  EXPECT_EQ(bytes_of(block), plain);
}

TEST(ctl_message_header_test, headers_that_fail_the_check_are_refused_quietly) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const std::string good = frame_of("<ab c='1'/>", 1).substr(4);
  std::string magic = good, version4 = good, version0 = good;
  magic[0] = static_cast<char>(0xa4);
  version4[1] = 4;
  version0[1] = 0;
  std::string enciphered = frame_of(cipher_vectors::mode1_plain, 3).substr(4);
  std::string cut = enciphered.substr(0, enciphered.size() - 1);
  // The CRC fixed up for the shorter length, so only the cipher sees the cut.
  {
    unsigned char h[6];
    memcpy(h, cut.data(), 6);
    const uint32_t n = static_cast<uint32_t>(cut.size() - 6);
    for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<unsigned char>(n >> (8 * i));
    const uint32_t crc = ctl_message_header::crc_of(h);
    for (int i = 0; i < 4; ++i) cut[2 + i] = static_cast<char>(crc >> (8 * i));
  }
  std::string damaged = enciphered;
  damaged.back() ^= 1;
  struct row {
    const char* name;
    std::string block;
  } rows[] = {
      {"magic 0xA4", magic},
      {"version 4", version4},
      {"version 0", version0},
      {"CRC of a wrong length", good.substr(0, good.size() - 1)},
      {"CRC of a longer block", good + "x"},
      {"shorter than a header", good.substr(0, 5)},
      {"cipher text cut short", cut},
      {"damaged last cipher block", damaged},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    line_capture lines;
    fileref block = block_of(r.block);
    EXPECT_EQ(ctl_message_header::checkheader(block), 0);
    fileref own = block_of(r.block);
    EXPECT_EQ(ctl_message_header::checkheader(own, true), 0);
    EXPECT_TRUE(ctl_frame_message(block_of(r.block)).isnull());
    EXPECT_TRUE(ctl_frame_message(block_of(r.block), true).isnull());
    EXPECT_FALSE(saw_user_error(lines));
  }
  // Without the body key nothing enciphers or deciphers.
  ctl_keys::clear();
  fileref block = block_of(enciphered);
  EXPECT_EQ(ctl_message_header::checkheader(block), 0);
  fileref own = block_of(enciphered);
  EXPECT_EQ(ctl_message_header::checkheader(own, true), 0);
  fileref text = written("<a/>", 100);
  ctl_message_header sealed;
  EXPECT_FALSE(ctl_message_header::seal(text, sealed, 3));
  ctl_message_header h;
  fileref data;
  EXPECT_FALSE(ctl_message_header::build(block_of("<a/>"), h, data, 3));
  EXPECT_TRUE(ctl_message_header::build(block_of("<a/>"), h, data, 1));
}

TEST(ctl_message_header_test, obfuscate_appends_a_nul_only_when_deciphering) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const fileref plain = block_of(cipher_vectors::mode1_plain);
  const std::string cipher = from_hex(cipher_vectors::mode1_cipher_hex);
  fileref out;
  for (bool nul : {false, true}) {
    ASSERT_TRUE(ctl_message_header::obfuscate(plain, out, ctl_message_header::encode, ctl_keys::kind_ctl_body, nul));
    EXPECT_EQ(bytes_of(out), cipher);
    ASSERT_TRUE(ctl_message_header::obfuscate(block_of(cipher), out, ctl_message_header::decode,
                                              ctl_keys::kind_ctl_body, nul));
    EXPECT_EQ(bytes_of(out), cipher_vectors::mode1_plain + (nul ? std::string(1, '\0') : std::string()));
  }
  // The capsule key is another key: the same text enciphers differently.
  ASSERT_TRUE(ctl_message_header::obfuscate(plain, out, ctl_message_header::encode, ctl_keys::kind_agent_capsule, false));
  EXPECT_NE(bytes_of(out), cipher);
  EXPECT_EQ(out.size(), 32);
  // Another kind, or no data: unchanged.
  ASSERT_TRUE(ctl_message_header::obfuscate(plain, out, ctl_message_header::encode, 3, false));
  EXPECT_EQ(bytes_of(out), cipher_vectors::mode1_plain);
  ASSERT_TRUE(ctl_message_header::obfuscate(fileref(), out, ctl_message_header::decode, ctl_keys::kind_ctl_body, true));
  EXPECT_EQ(out.size(), 0);
}

TEST(ctl_message_header_test, size_limits_per_version) {
  EXPECT_EQ(ctl_message_header::max_size_for(1, 0x10000000), 0xA00000);
  EXPECT_EQ(ctl_message_header::max_size_for(2, 0), 0xA00000);
  EXPECT_EQ(ctl_message_header::max_size_for(3, 0), 0x10000000);
  EXPECT_EQ(ctl_message_header::max_size_for(3, -4), 0x10000000);
  EXPECT_EQ(ctl_message_header::max_size_for(3, 0x200000), 0x200000);
  struct row {
    uint32_t size;
    int32_t version;
    bool ok;
  } rows[] = {
      {0, 1, false},        {5, 3, false},         {6, 1, true},          {0xA00000, 1, true},
      {0xA00001, 1, false}, {0xA00001, 2, false},  {0xA00001, 3, true},   {0x10000000, 3, true},
      {0x10000001, 3, false}, {0xFFFFFFFF, 3, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(ctl_message_header::size_acceptable(r.size, ctl_message_header::max_size_for(r.version, 0)), r.ok)
        << r.size << " at version " << r.version;
}

TEST(ctl_message_header_test, frames_become_messages) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  ctl_message sent(ctl_message::type_of_name("greeting"), ustring("10/20/30"));
  sent.set_ticket(ustring("T-secret-42"));
  const std::string text = bytes_of(sent.element()->write_to_file("", false));
  for (int32_t v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    ctl_messagep got = ctl_frame_message(block_of(frame_of(text, v).substr(4)));
    ASSERT_FALSE(got.isnull());
    EXPECT_TRUE(got->element()->is_valid());
    EXPECT_EQ(got->get_type(), sent.get_type());
    EXPECT_EQ(std::string(got->get_mid().c_str()), "10/20/30");
  }

  line_capture lines;
  EXPECT_TRUE(ctl_frame_message(fileref()).isnull());
  EXPECT_FALSE(saw_user_error(lines));
  // A frame its sender made unreadable is refused with a Warning naming the sender: the peer's
  // fault, no error of the run that receives it.
  EXPECT_TRUE(ctl_frame_message(block_of(frame_of(" " + text, 3).substr(4))).isnull());
  EXPECT_TRUE(lines.contains("<8479>INTERNAL: Invalid CTL message. Missing '<' (sent by an unnamed peer; dropped)"));
  EXPECT_TRUE(ctl_frame_message(block_of(frame_of(" " + text, 3).substr(4)), false, nullptr,
                                ustring("the peer at 127.0.0.1:40123"))
                  .isnull());
  EXPECT_TRUE(
      lines.contains("<8479>INTERNAL: Invalid CTL message. Missing '<' (sent by the peer at 127.0.0.1:40123; dropped)"));
  EXPECT_FALSE(saw_user_error(lines));

  // Text that does not parse still comes back, after a warning that shows no secret.
  lines.clear();
  const std::string broken = text.substr(0, text.size() - 2);
  ctl_messagep bad = ctl_frame_message(block_of(frame_of(broken, 3).substr(4)), false, nullptr,
                                       ustring("the peer at 127.0.0.1:40123"));
  ASSERT_FALSE(bad.isnull());
  EXPECT_FALSE(bad->element()->is_valid());
  EXPECT_TRUE(lines.contains("<6669>INTERNAL: Invalid CTL message."));
  EXPECT_TRUE(lines.contains("(sent by the peer at 127.0.0.1:40123)"));
  EXPECT_FALSE(saw_user_error(lines));
  for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("T-secret-42"), std::string::npos) << l;
}

// A plain frame read into a buffer of its own gives its text, moved down within the buffer, with
// one NUL after it, so the message parses where it lies; a frame shared with others is left as it is.
TEST(ctl_message_header_test, a_plain_frame_of_its_own_is_parsed_where_it_lies) {
  ctl_message sent(ctl_message::type_of_name("greeting"), ustring("10/20/30"));
  const std::string text = bytes_of(sent.element()->write_to_file("", false));
  const std::string frame = frame_of(text, 1).substr(4);
  fileref own = block_of(frame);
  EXPECT_EQ(ctl_message_header::checkheader(own, true), 1);
  EXPECT_EQ(bytes_of(own), text + std::string(1, '\0'));
  fileref shared = block_of(frame);
  EXPECT_EQ(ctl_message_header::checkheader(shared), 1);
  EXPECT_EQ(bytes_of(shared), text);
  ctl_messagep got = ctl_frame_message(block_of(frame), true);
  ASSERT_FALSE(got.isnull());
  EXPECT_TRUE(got->element()->is_valid());
  EXPECT_EQ(std::string(got->get_mid().c_str()), "10/20/30");
}

}  // namespace

// A caller that cannot read the answer to its greeting tells a frame enciphered under another key
// (a sound header, data that does not decipher) from any other bad frame: the two sides read
// different key files, and it can say so.
TEST(ctl_message_header_test, a_frame_under_another_key_is_told_apart) {
  // Told alike whether the frame is checked in a block of its own or where it was read.
  const auto under_another_key = [](const std::string& frame) {
    bool foreign = false, foreign_in_place = false;
    fileref block = block_of(frame), own = block_of(frame);
    ctl_message_header::checkheader(block, false, &foreign);
    ctl_messagep in_place = ctl_frame_message(own, true, &foreign_in_place);
    EXPECT_EQ(foreign, foreign_in_place) << frame.size();
    return foreign;
  };
  std::string theirs, plain;
  {
    test_keys keys;
    ASSERT_TRUE(keys.ok());
    theirs = frame_of("<greeting ack=\"true\"/>", 3).substr(4);
    plain = frame_of("<greeting ack=\"true\"/>", 1).substr(4);
    EXPECT_FALSE(under_another_key(theirs));  // the same key reads it
  }
  scratch_folder folder;
  const std::string other = folder.write("qkkeys.conf", "ctl_body_key=0102030405060708090a0b0c0d0e0f10\n");
  chmod(other.c_str(), 0600);
  ASSERT_TRUE(ctl_keys::load(ustring(other.c_str())));
  EXPECT_TRUE(under_another_key(theirs));
  EXPECT_FALSE(under_another_key(plain));  // plain text reads under any key
  std::string damaged = theirs;
  damaged[2] ^= 1;  // its header's CRC no longer holds
  EXPECT_FALSE(under_another_key(damaged));
  EXPECT_FALSE(under_another_key(theirs.substr(0, 6)));  // no data
  ctl_keys::clear();
}

}  // namespace ctl_message_header_tests
