#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_message_header.h"
#include "net/sockimpl.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_connection_frame_tests {

namespace {

using namespace ctl_test;

// A calling-side connection object used only for its frame operations, over a socket pair.
class ctl_frame_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    pair = connected_pair();
    ASSERT_TRUE(pair.accepted && pair.client);
  }
  void TearDown() override { runstage::reset(); }

  // The connection's limits after agreeing on a version with a peer that announced the value.
  void agree(ctl_connection& c, int32_t version, int32_t value) {
    c.set_version(version);
    c.set_mess_maxsize(value);
  }
  // The next frame the receiver reads is a message with that id.
  void next_frame_has(const std::string& mid) {
    ctl_messagep next = receiver.lowrecv_checksize(pair.accepted, 5);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get_mid(), mid);
  }

  test_keys keys;
  sock_pair pair;
  ctl_connection sender{nullptr, new_state("W", 1), ipaddr()};
  ctl_connection receiver{nullptr, new_state("W", 1), ipaddr()};
};

TEST_F(ctl_frame_test, a_version_1_frame_on_the_wire) {
  const std::string text = "<shutdown_connection ack=\"true\" mid=\"9/8/32\" />";
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::shutdown_connection, "9/8/32", true), 1, true));
  const std::string wire = read_bytes(pair.accepted, 10 + static_cast<int32_t>(text.size()));
  ctl_message_header h;
  fileref data, plain;
  plain.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  ASSERT_TRUE(ctl_message_header::build(plain, h, data, 1));
  EXPECT_EQ(wire, le32(static_cast<uint32_t>(6 + text.size())) +
                      std::string(reinterpret_cast<const char*>(h.bytes), 6) + text);
}

TEST_F(ctl_frame_test, frames_of_every_version_read_back_whole_and_enciphered_ones_hide_the_text) {
  agree(receiver, 3, 0);
  for (int32_t v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    ctl_messagep out = message_with_mid(ctl_mtype::cancel, "1/2/33", true);
    out->set_attr(ctl_attr::description, "plain words");
    ASSERT_TRUE(sender.lowsend(pair.client, out, v, true));
    uint32_t size = 0;
    ASSERT_TRUE(receiver.getmsglen(pair.accepted, size, 5));
    const std::string frame = read_bytes(pair.accepted, static_cast<int32_t>(size));
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), v);
    EXPECT_EQ(frame.find("plain words") != std::string::npos, v == 1);
    fileref block;
    block.from_bytes(frame.data(), static_cast<int32_t>(frame.size()));
    ctl_messagep in = receiver.lowdata(block);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->get_type(), ctl_mtype::cancel);
    EXPECT_EQ(in->get_mid(), "1/2/33");
    EXPECT_EQ(in->get_attr(ctl_attr::description), "plain words");
  }
  // lowrecv_checksize reads the same frames whole.
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "5/5/40", false), 3, true));
  ctl_messagep again = receiver.lowrecv_checksize(pair.accepted, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_mid(), "5/5/40");
}

TEST_F(ctl_frame_test, limits_agreed_after_the_greeting) {
  struct row {
    int32_t version, peer_value, send, recv;
  } rows[] = {
      {1, 0, 0xA00000, 0xA00000},
      {2, 0x10000000, 0xA00000, 0xA00000},
      {3, 0, 0x10000000, 0x10000000},
      {3, 0x200000, 0x200000, 0x10000000},
      // What the peer announced bounds what we send, however small (before a greeting there is no
      // greeting's size to keep); it never makes us accept more than we announced.
      {3, 100, 100, 0x10000000},
      {3, 0x7fffffff, 0x7fffffff, 0x10000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.version << " " << r.peer_value);
    ctl_connection c(nullptr, new_state("L", 1), ipaddr());
    line_capture lines;
    agree(c, r.version, r.peer_value);
    EXPECT_EQ(c.send_maxsize(), r.send);
    EXPECT_EQ(c.recv_maxsize(), r.recv);
    EXPECT_EQ(c.get_state()->send_queue()->max_size(), r.send);
    EXPECT_TRUE(lines.contains("Setting ctl max message size to " + std::to_string(r.send)));
  }
  // Without a state nothing is stored.
  ctl_connection stateless(nullptr, ipaddr(), tcpsockp());
  line_capture lines;
  stateless.set_version(3);
  stateless.set_mess_maxsize(0);
  EXPECT_EQ(stateless.send_maxsize(), 0xA00000);
  EXPECT_TRUE(lines.contains("Internal CTL error: unable to set max message size"));
}

TEST_F(ctl_frame_test, a_message_over_the_send_limit_is_a_reported_failure_and_nothing_goes_out) {
  agree(sender, 3, 0x10000);
  // Exactly the limit goes; one byte more does not.
  ctl_messagep m = message_with_mid(ctl_mtype::browse_contents, "1/1/50", false);
  const int32_t base = static_cast<int32_t>(m->element()->write_to_file("", false).size());
  m->set_attr(ctl_attr::path, std::string(static_cast<size_t>(0x10000 - 6 - base - 8), 'p').c_str());
  const int32_t fits = static_cast<int32_t>(m->element()->write_to_file("", false).size()) + 6;
  ASSERT_EQ(fits, 0x10000);
  EXPECT_TRUE(sender.lowsend(pair.client, m, 1, true));
  m->set_attr(ctl_attr::path, std::string(static_cast<size_t>(0x10000 - 6 - base - 7), 'p').c_str());
  line_capture lines;
  EXPECT_FALSE(sender.lowsend(pair.client, m, 1, true));
  EXPECT_TRUE(lines.contains("exceed the maximum message size 65536"));
  // The stream holds the first frame and then the next one sent, nothing of the refused one.
  EXPECT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/51", false), 1, true));
  agree(receiver, 3, 0);
  ctl_messagep first = receiver.lowrecv_checksize(pair.accepted, 5);
  ctl_messagep second = receiver.lowrecv_checksize(pair.accepted, 5);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_mid(), "1/1/50");
  EXPECT_EQ(second->get_mid(), "1/1/51");
}

// A message past a megabyte goes out as it is written, in pieces behind its size word and header:
// the frame holds the bytes of the whole text, sealed at once, and reads back whole.
TEST_F(ctl_frame_test, a_large_message_is_sent_as_it_is_written_with_the_bytes_of_the_whole_text) {
  agree(sender, 3, 0);
  agree(receiver, 3, 0);
  std::string big(3 << 20, 'v');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  for (int32_t v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    ctl_messagep out = message_with_mid(ctl_mtype::browse_contents, "1/1/70", false);
    out->set_attr(ctl_attr::path, big.c_str());
    // A value stored with raw quotes is written with entities, a text body after the children.
    out->element()->set_escaped("raw", "\"a\"b");
    xml_messagep child(new xml_message("entry"));
    child->set_text(ustring(std::string(70000, 't').c_str()));
    out->element()->add_child(child);
    fileref text = out->element()->write_to_file("", false);
    ctl_message_header h;
    fileref data;
    ASSERT_TRUE(ctl_message_header::build(text, h, data, v));
    data.flatten();
    const std::string expected = le32(static_cast<uint32_t>(6 + data.size())) +
                                 std::string(reinterpret_cast<const char*>(h.bytes), 6) +
                                 std::string(data.constdata(), static_cast<size_t>(data.size()));
    auto wire = std::async(std::launch::async,
                           [&] { return read_bytes(pair.accepted, static_cast<int32_t>(expected.size()), 30); });
    ASSERT_TRUE(sender.lowsend(pair.client, out, v, true));
    EXPECT_TRUE(wire.get() == expected);
  }
  ctl_messagep out = message_with_mid(ctl_mtype::browse_contents, "1/1/71", false);
  out->set_attr(ctl_attr::path, big.c_str());
  auto in = std::async(std::launch::async, [&] { return receiver.lowrecv_checksize(pair.accepted, 30); });
  ASSERT_TRUE(sender.lowsend(pair.client, out, 3, true));
  ctl_messagep back = in.get();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_mid(), "1/1/71");
  EXPECT_TRUE(back->get_attr(ctl_attr::path).to_std() == big);

  // Over the limit nothing goes out, and the stream goes on with the next frame.
  agree(sender, 3, 2 << 20);
  line_capture lines;
  EXPECT_FALSE(sender.lowsend(pair.client, out, 3, true));
  EXPECT_TRUE(lines.contains("exceed the maximum message size 2097152"));
  EXPECT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/72", false), 3, true));
  next_frame_has("1/1/72");
}

TEST_F(ctl_frame_test, small_frames_come_in_with_their_size_words) {
  agree(receiver, 3, 0);
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/80", false), 3, true));
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/81", false), 3, true));
  ASSERT_TRUE(pair.accepted->waitreadable(5));
  usleep(20000);  // both frames arrive before the first read
  auto* impl = static_cast<tcpsockimpl*>(pair.accepted->getimpl());
  const int64_t before = impl->receives.load();
  ctl_messagep first = receiver.lowrecv_checksize(pair.accepted, 5);
  ctl_messagep second = receiver.lowrecv_checksize(pair.accepted, 5);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_mid(), "1/1/80");
  EXPECT_EQ(second->get_mid(), "1/1/81");
  EXPECT_EQ(impl->receives.load() - before, 1);
}

TEST_F(ctl_frame_test, size_words_the_receiver_refuses) {
  // 0xA00001 is over the limit below version 3: refused, and since the frame stays unread the
  // connection is closed.
  ASSERT_TRUE(write_bytes(pair.client, le32(0xA00001)));
  EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
  EXPECT_TRUE(pair.accepted->isclosed());

  // A size word of 0 is refused before any further read, and the stream goes on.
  pair = connected_pair();
  ASSERT_TRUE(write_bytes(pair.client, le32(0)));
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/60", false), 1, true));
  EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
  EXPECT_FALSE(pair.accepted->isclosed());
  next_frame_has("1/1/60");

  // A size word too small for the header: its bytes cannot be read in step, the connection ends.
  pair = connected_pair();
  ASSERT_TRUE(write_bytes(pair.client, le32(5) + "\xa5\x01\x00\x00\x00"));
  EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
  EXPECT_TRUE(pair.accepted->isclosed());
}

TEST_F(ctl_frame_test, a_frame_just_over_the_version_1_limit_is_read_at_version_3) {
  agree(receiver, 3, 0);
  ctl_messagep m = message_with_mid(ctl_mtype::browse_contents, "1/1/70", false);
  const int32_t base = static_cast<int32_t>(m->element()->write_to_file("", false).size());
  m->set_attr(ctl_attr::path, std::string(static_cast<size_t>(0xA00001 - 6 - base - 8), 'q').c_str());
  agree(sender, 3, 0);
  std::thread writer([&] { EXPECT_TRUE(sender.lowsend(pair.client, m, 1, true)); });
  // The writer serialises 10 MB first, slowly in a sanitizer build.
  ctl_messagep in = receiver.lowrecv_checksize(pair.accepted, 120);
  writer.join();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->get_attr(ctl_attr::path).bytelength(), 0xA00001 - 6 - base - 8);
}

TEST_F(ctl_frame_test, frames_with_a_bad_header_are_consumed_quietly_and_the_stream_stays_in_step) {
  const std::string text = "<pause mid=\"1/1/80\" />";
  ctl_message_header h;
  fileref plain, data;
  plain.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  ASSERT_TRUE(ctl_message_header::build(plain, h, data, 1));
  const std::string good(reinterpret_cast<const char*>(h.bytes), 6);
  struct row {
    const char* name;
    std::string header;
  } rows[] = {
      {"magic 0xA4", "\xa4" + good.substr(1)},
      {"version 4", good.substr(0, 1) + "\x04" + good.substr(2)},
      {"CRC of another length", good.substr(0, 2) + good.substr(3) + "\x01"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    line_capture lines;
    ASSERT_TRUE(write_bytes(pair.client, le32(static_cast<uint32_t>(6 + text.size())) + r.header + text));
    EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
    for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("Error"), std::string::npos) << l;
  }
  // A data block without '<' is an internal error of the sender: a Warning naming it.
  line_capture lines;
  const std::string blank = " " + text;
  plain.from_bytes(blank.data(), static_cast<int32_t>(blank.size()));
  ASSERT_TRUE(ctl_message_header::build(plain, h, data, 1));
  ASSERT_TRUE(write_bytes(pair.client, le32(static_cast<uint32_t>(6 + blank.size())) +
                                           std::string(reinterpret_cast<const char*>(h.bytes), 6) + blank));
  EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
  EXPECT_TRUE(lines.contains("<8479>INTERNAL: Invalid CTL message. Missing '<' (sent by the peer at "));
  for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("Error"), std::string::npos) << l;
  // And the next good frame is read.
  ASSERT_TRUE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/81", false), 1, true));
  next_frame_has("1/1/81");
}

TEST_F(ctl_frame_test, time_outs_closed_sockets_and_the_run_stage) {
  // Nothing comes: the wait runs out.
  EXPECT_THROW(receiver.lowrecv_checksize(pair.accepted, 1), tcpsock::timeout);
  // The peer closes: no message, no exception.
  pair.client->close();
  EXPECT_FALSE(receiver.lowrecv_checksize(pair.accepted, 5));
  EXPECT_FALSE(ctl_connection::keep_going(pair.client, "lowsend"));
  EXPECT_FALSE(ctl_connection::keep_going(tcpsockp(), "lowsend"));
  // A closed socket sends nothing, and says so.
  EXPECT_FALSE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/90", false), 1, true));
}

// An ending run stops the traffic but for its last words: a work order's final summary and the
// progress stop still go out, as frames of any size; nothing goes on a closed socket.
TEST_F(ctl_frame_test, an_ending_run_sends_only_its_last_words) {
  EXPECT_TRUE(ctl_connection::keep_going(pair.client, "lowsend"));
  RunStage::current().set_exit(EXIT_TARGETLIST, "test", false);
  EXPECT_FALSE(ctl_connection::keep_going(pair.client, "lowsend"));
  EXPECT_TRUE(ctl_connection::keep_going(pair.client, "lowsend", true));
  EXPECT_FALSE(sender.lowsend(pair.client, message_with_mid(ctl_mtype::pause, "1/1/91", false), 1, true));
  ctl_messagep summary = message_with_mid(ctl_mtype::status_wrapup_summary, "1/1/92", false);
  summary->set_last_word();
  // Small, and past the size that is sent as it is written.
  for (const size_t length : {size_t{10}, size_t{3} << 19}) {
    SCOPED_TRACE(length);
    summary->set_attr(ctl_attr::description, std::string(length, 'd').c_str());
    auto sent = std::async(std::launch::async, [&] { return sender.lowsend(pair.client, summary, 1, true); });
    ctl_messagep in = read_frame(pair.accepted, receiver);
    EXPECT_TRUE(sent.get());
    // The refused message never reached the wire: the next frame is the summary.
    ASSERT_TRUE(in);
    EXPECT_EQ(in->get_mid(), "1/1/92");
    EXPECT_EQ(in->get_attr(ctl_attr::description).bytelength(), static_cast<int32_t>(length));
  }
  pair.client->close();
  EXPECT_FALSE(ctl_connection::keep_going(pair.client, "lowsend", true));
  EXPECT_FALSE(sender.lowsend(pair.client, summary, 1, true));
}

TEST_F(ctl_frame_test, a_failed_send_names_the_message_by_its_masked_image_only_once_the_run_failed) {
  ctl_messagep m = message_with_mid(ctl_mtype::snapup, "1/1/95", true);
  m->set_ticket("s3cr3t-ticket");
  {
    line_capture lines;
    ctl_connection::report_send_failure(pair.client, m, 5, true, -1, 104);
    EXPECT_FALSE(lines.contains("6666"));
  }
  RunStage::current().set_exit(EXIT_ABORT, "test", false);
  line_capture lines;
  ctl_connection::report_send_failure(pair.client, m, 5, true, -1, 104);
  ctl_connection::report_send_failure(pair.client, m, 3, false, 2, 11);
  pair.client->close();
  ctl_connection::report_send_failure(pair.client, m, 1, true, 0, 32);
  EXPECT_TRUE(lines.contains("<6666>INTERNAL: Unable to send CTL message (n=-1, retcode=5, errno=104): <snapup"));
  EXPECT_TRUE(lines.contains("ticket=\""));
  EXPECT_FALSE(lines.contains("s3cr3t"));
  EXPECT_TRUE(lines.contains("<6667>Unable to send CTL message (n=2, retcode=3, errno=11)"));
  EXPECT_TRUE(lines.contains("<6668>Send CTL socket is closed (retcode=1)"));
}

}  // namespace

}  // namespace ctl_connection_frame_tests
