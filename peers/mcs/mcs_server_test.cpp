// The agent protocol's client (qkclient/agent) against the administrator-server stand-in, over
// plain TCP and TLS: the exchange with its greeting, chunks, continue answers and the empty
// capsule, acknowledgements and their time-out, the classification of answers, binary payloads,
// and what the server makes of frames at its limits.
#include "peers/mcs/mcs_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "base/debug.h"
#include "capture.h"
#include "ctl/agent_info.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "diag/output.h"
#include "peers/common/standin_common.h"
#include "peers/mcs/mcs_test_support.h"

namespace mcs_server_tests {

using events = std::vector<std::string>;

// A server with the rules given, the keys and (for TLS) the certificates of the test, and the
// agent information that reaches it.
class mcs_fixture {
 public:
  // Certificates are set up before the server starts, since its TLS listener needs them. A
  // constructor cannot use ASSERT macros, so the outcome of parsing and starting is kept for ok(),
  // which each test asserts first.
  explicit mcs_fixture(bool tls, const std::string& rules = "", std::set<std::string> binary = {}) : tls_(tls) {
    if (tls) certificates_ = std::make_unique<ctl_test::tls_setup>();
    mcs::options o;
    o.tls = tls;
    o.binary_commands = std::move(binary);
    o.read_timeout_s = 10;
    std::string error;
    parsed_ = o.rules.parse(rules, error);
    server_ = std::make_unique<mcs::server>(o);
    started_ = server_->start();
  }
  bool ok() const { return keys_.ok() && parsed_ && started_ && (!certificates_ || certificates_->ok); }

  // The agent's record of this server (its plain port; TLS adds 2000).
  std::unique_ptr<agent_info> info() const {
    auto i = std::make_unique<agent_info>("127.0.0.1", server_->port(), 0, nullptr);
    i->set_use_ssl(tls_);
    return i;
  }
  agent_messagep send(agent_message& m, bool replace_ip = false) {
    // A new agent_info for each send, so failure counts and connection times do not carry over
    // from one message to the next.
    std::unique_ptr<agent_info> i = info();
    return m.send(*i, 0, 0, replace_ip, false, false);
  }
  // The record of the n-th exchange (0-based), once it has ended.
  mcs::exchange exchange(size_t n = 0) {
    // The client may have its answer before the server has filed the record, hence the wait. If
    // the record never comes, the expectation fails and an empty exchange is returned instead of
    // reading past the end.
    EXPECT_TRUE(server_->wait_for(n + 1, 10000));
    std::vector<mcs::exchange> all = server_->exchanges();
    return all.size() > n ? all[n] : mcs::exchange();
  }
  // The events as the client saw them, with the greeting that TLS adds first.
  events with_greeting(events e) const {
    if (tls_) e.insert(e.begin(), "greeting");
    return e;
  }
  mcs::server& server() { return *server_; }

 private:
  bool tls_;
  // The keys and certificates are declared before server_ and so destroyed after it: the server's
  // threads are joined while what they use still exists.
  test_keys keys_;
  std::unique_ptr<ctl_test::tls_setup> certificates_;
  bool parsed_ = false;
  bool started_ = false;
  std::unique_ptr<mcs::server> server_;
};

// The parameter is whether TLS is used. Expected events are written for plain TCP, and
// with_greeting() adds the one event that differs.
class mcs_exchange : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(tcp_and_tls, mcs_exchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "tls" : "tcp"; });

TEST_P(mcs_exchange, a_message_and_its_acknowledgement) {
  mcs_fixture mcs(GetParam());
  ASSERT_TRUE(mcs.ok());
  line_capture lines;
  agent_message m(ustring("status"));
  m.set_ack();
  m.set("type", "status");
  agent_messagep answer = mcs.send(m);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_SUCCESS);
  EXPECT_EQ(answer->getcommand(), "ack");
  EXPECT_EQ(answer->get_errno(), 0);
  const mcs::exchange e = mcs.exchange();
  // Writing the message again after the send gives the text that went out, so its length predicts
  // the size in the capsule event.
  const std::string sent = m.write_to_string("", false).to_std();
  EXPECT_EQ(e.events, mcs.with_greeting({"capsule " + std::to_string(sent.size()), "answer"}));
  EXPECT_EQ(e.message, sent);
  EXPECT_EQ(e.tls, GetParam());
  EXPECT_TRUE(lines.contains("Successfully connected to 127.0.0.1:" +
                             std::to_string(GetParam() ? mcs.server().tls_port() : mcs.server().port()) + "."));
  EXPECT_EQ(lines.contains("Server greeting message: <hello"), GetParam());
}

TEST_P(mcs_exchange, without_an_ack_the_fresh_answer_comes_back) {
  mcs_fixture mcs(GetParam());
  ASSERT_TRUE(mcs.ok());
  agent_message m(ustring("progress"));
  // No set_ack() here, so the server reads the message and ends the exchange without an answer
  // event.
  agent_messagep answer = mcs.send(m);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_SUCCESS);
  // Over TLS the last message received is the greeting; over TCP nothing was received.
  EXPECT_EQ(answer->getcommand(), GetParam() ? "hello" : "");
  EXPECT_EQ(answer->get_unescaped("msgver"), "1");
  // The 23 bytes are the whole element: <progress msgver="1" />.
  EXPECT_EQ(mcs.exchange().events, mcs.with_greeting({"capsule 23"}));
}

TEST_P(mcs_exchange, contents_in_chunks_with_continue_answers_and_the_empty_capsule) {
  struct chunk_case {
    int64_t size;
    events seen;
  };
  // The sizes sit around the chunk border of 32000 bytes. A message of exactly one chunk parses at
  // once and needs no continue; 64000 ends on a full chunk and so needs the empty capsule; 96001
  // is three full chunks and one byte.
  const chunk_case cases[] = {
      {32000, {"capsule 32000", "answer"}},
      {32001, {"capsule 32000", "continue", "chunk 1", "answer"}},
      {64000, {"capsule 32000", "continue", "chunk 32000", "continue", "empty", "answer"}},
      {96001, {"capsule 32000", "continue", "chunk 32000", "continue", "chunk 32000", "continue", "chunk 1", "answer"}},
  };
  // One server takes all the cases, so n picks the record of each exchange in turn.
  mcs_fixture mcs(GetParam());
  ASSERT_TRUE(mcs.ok());
  size_t n = 0;
  for (const chunk_case& c : cases) {
    SCOPED_TRACE(c.size);
    agent_messagep m = mcs_test::message_of_size("status", c.size, true);
    // Guards the case itself: if the helper missed the size by a byte, the expected chunks would
    // be wrong for a reason unrelated to the protocol.
    ASSERT_EQ(m->write_to_file("", false).size64(), c.size);
    agent_messagep answer = mcs.send(*m);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, CR_SUCCESS);
    EXPECT_EQ(answer->getcommand(), "ack");
    const mcs::exchange e = mcs.exchange(n++);
    EXPECT_EQ(e.events, mcs.with_greeting(c.seen));
    EXPECT_EQ(e.content_size, c.size);
    EXPECT_EQ(e.message, m->write_to_string("", false).to_std());
  }
}

TEST_P(mcs_exchange, a_secret_cut_by_the_chunk_border_stays_out_of_the_log) {
  mcs_fixture mcs(GetParam());
  ASSERT_TRUE(mcs.ok());
  agent_message m(ustring("status"));
  m.set("ack", "yes");
  // The empty pad fixes the order of the attributes, with pad ahead of sessionid. Growing its
  // value later moves the secret by exactly that many bytes.
  m.set("pad", "");
  m.set("sessionid", "S3CRET-SESSION");
  // The offset of the secret while pad is still empty. Filling pad with CHUNK - 5 - bare_at
  // characters puts the secret at 31995, for a chunk of 32000.
  const size_t bare_at = m.write_to_string("", false).to_std().find("S3CRET");
  // The value begins 5 bytes before the first chunk ends: "S3CRE" goes in one chunk, the rest in the next.
  m.set("pad", ustring(std::string(agent_wire::CHUNK - 5 - bare_at, 'p')));
  ASSERT_EQ(m.write_to_string("", false).to_std().find("S3CRET"), size_t{agent_wire::CHUNK - 5});
  // A user log whose texts sent are logged (kind INFO5 on), its console on a scratch file.
  output::create("qkmcs_test");
  FILE* console = tmpfile();
  ASSERT_TRUE(console);
  output::set_console(console, console);
  output::set_level(output::INFO5, 1);
  line_capture lines;
  agent_messagep answer = mcs.send(m);
  // The log is closed before the console file is read back, and before the assertions, so that a
  // failing one does not leave the scratch file set as the console for later tests.
  output::destroy();
  std::string logged;
  rewind(console);
  for (int c; (c = fgetc(console)) != EOF;) logged.push_back(static_cast<char>(c));
  fclose(console);
  // The captured lines are added to the console's text, so the searches below cover both places
  // where a secret could show up.
  for (const std::string& line : lines.lines()) logged += line + "\n";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_SUCCESS);
  // Masking concerns the log only: the server must still receive the content at its full length.
  EXPECT_EQ(mcs.exchange().content_size, static_cast<int64_t>(m.write_to_string("", false).to_std().size()));
  EXPECT_NE(logged.find("pppp"), std::string::npos);  // the chunks were logged
  // Each half is looked for by itself, S3CRE from the end of the first chunk and T-SESSION from
  // the start of the second, because a mask working on single chunks would not recognise either as
  // part of a secret.
  EXPECT_EQ(logged.find("S3CRE"), std::string::npos) << logged.substr(logged.find("split.size"), 200);
  EXPECT_EQ(logged.find("T-SESSION"), std::string::npos);
}

TEST_P(mcs_exchange, a_missing_continue_cuts_the_content_short_and_fails_it) {
  // The limit is 0, so the answer to the first chunk already lacks the continue attribute, and the
  // other 64000 bytes are never sent.
  mcs_fixture mcs(GetParam(), "* no-continue:0\n");
  ASSERT_TRUE(mcs.ok());
  line_capture lines;
  agent_messagep m = mcs_test::message_of_size("status", 96000, true);
  agent_messagep answer = mcs.send(*m);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_ERROR);
  EXPECT_EQ(answer->getcommand(), "nocontinue");  // the server's last word
  EXPECT_TRUE(lines.contains("<5060>Unable to send message"));
  EXPECT_EQ(mcs.exchange().events, mcs.with_greeting({"capsule 32000", "no-continue", "stopped after 1 chunks"}));
}

TEST_P(mcs_exchange, how_answers_are_classified) {
  struct answer_case {
    const char* command;
    const char* type;
    const char* rule;
    int32_t result;
    const char* line;
  };
  // The result tells whether a usable answer came, not whether the server agreed: every errno
  // answer is CR_SUCCESS. How it is logged depends on the message as well as the number, so 100004
  // is an error for client/register but only a warning for status.
  const answer_case cases[] = {
      {"client", "root-cert", "error:1:no root", CR_SUCCESS, "Info: Received from MCS 1:'no root'"},
      {"client", "status", "error:100001:unknown", CR_SUCCESS, "Info: Received from MCS 100001:'unknown'"},
      {"client", "networkconfig", "error:100202:same", CR_SUCCESS, "Info: Received from MCS 100202:'same'"},
      {"client", "register", "error:100004:refused", CR_SUCCESS, "Error: <5320>Received from MCS#100004:refused"},
      {"status", "", "error:100004:busy", CR_SUCCESS, "Warning: Received from MCS 100004:'busy'"},
      {"progress", "", "error:100005:gone", CR_SUCCESS, "Warning: Received from MCS 100005:'gone'"},
      {"started", "", "error:7:no such client", CR_SUCCESS, "Error: <5320>Received from MCS#7:no such client"},
      {"remove", "", "garbage", CR_INVALID_MESSAGE, "Error: <5273>Invalid message."},
      {"version", "", "close", CR_ERROR, "Error: <5061>No response to message"},
  };
  std::string rules;
  // The policy is built from the same table, one rule per case. A case without a type becomes a
  // rule for the bare command, for example "status error:100004:busy".
  for (const answer_case& c : cases)
    rules += std::string(c.command) + (*c.type ? "/" : "") + c.type + " " + c.rule + "\n";
  mcs_fixture mcs(GetParam(), rules);
  ASSERT_TRUE(mcs.ok());
  for (const answer_case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + "/" + c.type);
    line_capture lines;
    agent_message m(ustring(c.command));
    m.set_ack();
    if (*c.type) m.set("type", c.type);
    agent_messagep answer = mcs.send(m);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, c.result);
    EXPECT_TRUE(lines.contains(c.line));
  }
}

TEST_P(mcs_exchange, an_ack_that_comes_too_late) {
  // The server answers after 2 seconds while the client waits only 1, so send() gives back a null
  // message rather than one with an error result.
  mcs_fixture mcs(GetParam(), "status delay:2\n");
  ASSERT_TRUE(mcs.ok());
  line_capture lines;
  agent_message m(ustring("status"));
  m.set_ack();
  m.set("acktimeoutsecs", "1");
  EXPECT_TRUE(mcs.send(m).isnull());
  EXPECT_TRUE(lines.contains("<6584>TCP timeout on receive message (seconds 1)"));
}

TEST_P(mcs_exchange, the_connections_local_address_replaces_the_messages) {
  mcs_fixture mcs(GetParam());
  ASSERT_TRUE(mcs.ok());
  agent_message m(ustring("status"));
  m.set_ack();
  m.set("ipaddr", "10.9.9.9");
  std::unique_ptr<agent_info> info = mcs.info();
  // One failure is counted beforehand, so the zero checked at the end shows that a good connection
  // reset the count and not that it was never raised.
  info->count_connect_failure();
  // Sent directly rather than through the fixture's send(), because the same agent_info is
  // examined afterwards. The fourth argument asks for the address to be replaced.
  agent_messagep answer = m.send(*info, 0, 0, true, false, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_SUCCESS);
  EXPECT_EQ(m.get_unescaped("ipaddr"), "127.0.0.1");
  EXPECT_EQ(m.local_address.image(false), "127.0.0.1");
  EXPECT_NE(mcs.exchange().message.find("ipaddr=\"127.0.0.1\""), std::string::npos);
  // A good connection clears the failure count and notes its time.
  EXPECT_EQ(info->get_connect_failures(), 0);
  EXPECT_FALSE(info->get_last_connect().isillegal());
}

TEST_P(mcs_exchange, an_answer_outside_a_capsule_is_taken_only_where_configured) {
  mcs_fixture mcs(GetParam(), "status plain\n");
  ASSERT_TRUE(mcs.ok());
  agent_message m(ustring("status"));
  m.set_ack();
  line_capture lines;
  agent_messagep refused = mcs.send(m);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, CR_ERROR);
  EXPECT_TRUE(lines.contains("came outside a capsule"));
  // The switch is static and so shared by every test in the process. It is set back right after
  // the send, before any assertion that could leave the function early.
  agent_message::plain_frames = true;
  agent_messagep taken = mcs.send(m);
  agent_message::plain_frames = false;
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->result, CR_SUCCESS);
  EXPECT_EQ(taken->getcommand(), "ack");
}

TEST(mcs_greeting, what_goes_wrong_before_the_message_is_sent) {
  struct greeting_case {
    const char* rule;
    bool answer;
    int32_t result;
    const char* line;
  };
  // Each rule spoils the greeting in its own way. Garbage gives an invalid message, silence gives
  // no message at all, and an errno in place of the hello is logged as a warning while the result
  // stays CR_SUCCESS.
  const greeting_case cases[] = {
      {"greeting garbage", true, CR_INVALID_MESSAGE, "Failed to receive greeting message from server"},
      {"greeting silent", false, 0, "Failed to receive greeting message from server"},
      {"greeting error:100004:busy", true, CR_SUCCESS, "Warning: Received from MCS 100004:'busy'"},
  };
  for (const greeting_case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Always TLS, since the server sends no greeting over plain TCP. The fixture lives inside the
    // loop body, so each server is gone before the next one sets up TLS.
    mcs_fixture mcs(true, c.rule);
    ASSERT_TRUE(mcs.ok());
    line_capture lines;
    agent_message m(ustring("status"));
    m.set_ack();
    m.set("acktimeoutsecs", "1");
    agent_messagep answer = mcs.send(m);
    ASSERT_EQ(answer.isnull(), !c.answer);
    if (answer) EXPECT_EQ(answer->result, c.result);
    EXPECT_TRUE(lines.contains(c.line));
  }
  // browse and logdir do not wait for it: over plain TCP (where no greeting comes) a browse of
  // plug-in 3004 has its answer kept unparsed.
  mcs_fixture mcs(false, "browse garbage\n");
  ASSERT_TRUE(mcs.ok());
  agent_message browse(ustring("browse"));
  browse.set_ack();
  browse.set_pid(pidtype("files", 3004));
  agent_messagep raw = mcs.send(browse);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->result, CR_RAW_MESSAGE);
  const std::vector<char> body = raw->get_text_fileref().to_vector();
  // The text has 20 characters and the body 21: deciphering a capsule shorter than one chunk adds
  // a NUL at the end. The explicit length keeps that NUL in the expected string.
  EXPECT_EQ(std::string(body.begin(), body.end()), std::string("<ack this is not xml\0", 21));
}

class mcs_binary : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(tcp_and_tls, mcs_binary, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "tls" : "tcp"; });

TEST_P(mcs_binary, payloads_go_in_chunks_each_confirmed) {
  struct payload_case {
    const char* name;
    fileref payload;
    int64_t length;
    events seen;
  };
  // Gives a payload held in memory in one block, as opposed to the streams of the later cases,
  // whose bytes are produced while they are read.
  auto contiguous = [](int64_t n) {
    const std::string bytes = mcs_test::payload_bytes(n);
    fileref f;
    f.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    return f;
  };
  // The number of continue answers is one more than the number of payload chunks: 70000 bytes go
  // as 32000, 32000 and 6000, with four continues. A payload ending on a full chunk needs no empty
  // capsule, because the closing element marks the end.
  const payload_case cases[] = {
      {"contiguous, two whole chunks",
       contiguous(64000),
       64000,
       {"capsule 44", "preamble", "continue", "payload 32000", "continue", "payload 32000", "continue", "closing",
        "answer"}},
      {"contiguous, a chunk and a byte",
       contiguous(32001),
       32001,
       {"capsule 44", "preamble", "continue", "payload 32000", "continue", "payload 1", "continue", "closing",
        "answer"}},
      {"a stream of unknown size",
       mcs_test::stream_of(70000, 0),
       70000,
       {"capsule 44", "preamble", "continue", "payload 32000", "continue", "payload 32000", "continue", "payload 6000",
        "continue", "closing", "answer"}},
      {"an empty stream", mcs_test::stream_of(0, 0), 0, {"capsule 44", "preamble", "continue", "closing", "answer"}},
      {"no payload at all", fileref(), 0, {"capsule 44", "preamble", "continue", "closing", "answer"}},
  };
  // Naming upload as a binary command is what makes the server expect a payload after the element;
  // otherwise it would answer the element at once.
  mcs_fixture mcs(GetParam(), "", {"upload"});
  ASSERT_TRUE(mcs.ok());
  size_t n = 0;
  for (const payload_case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_message m(ustring("upload"));
    m.set_ack();
    m.set("file", "f.bin");
    m.set_text_fileref(c.payload);
    // Set before sending: this marks the message as one whose attached content goes out as a
    // binary payload after the element.
    m.result = CR_BINARY_MESSAGE;
    agent_messagep answer = mcs.send(m);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, CR_SUCCESS);
    EXPECT_EQ(answer->getcommand(), "ack");
    const mcs::exchange e = mcs.exchange(n++);
    EXPECT_EQ(e.events, mcs.with_greeting(c.seen));
    EXPECT_EQ(e.payload_size, c.length);
    // Holds for the two cases without bytes too, where the digest is that of empty input.
    EXPECT_EQ(e.payload_sha256, standin::sha256_hex(mcs_test::payload_bytes(c.length)));
    // The recorded message is the 44-byte preamble alone; payload bytes are counted and hashed but
    // not kept.
    EXPECT_EQ(e.message, "<upload ack=\"yes\" msgver=\"1\" file=\"f.bin\" />");
  }
}

TEST_P(mcs_binary, a_payload_that_cannot_go_out_whole_fails) {
  // Each server in a block of its own: a TLS fixture sets up the process's TLS afresh, which must
  // not happen while an earlier server still serves or closes a TLS connection.
  {
    mcs_fixture mcs(GetParam(), "", {"upload"});
    ASSERT_TRUE(mcs.ok());
    line_capture lines;
    // A stream whose size is known but that ends early.
    agent_message short_read(ustring("upload"));
    short_read.set_ack();
    // The stream announces 70000 bytes and delivers 40000, so the client has to notice the
    // shortfall itself and report the message as not sent.
    short_read.set_text_fileref(mcs_test::stream_of(40000, 70000));
    short_read.result = CR_BINARY_MESSAGE;
    agent_messagep answer = mcs.send(short_read);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, CR_ERROR);
    EXPECT_TRUE(lines.contains("Error: Unable to send message"));
  }
  // The server stops asking for more after the first chunk: not delivered.
  mcs_fixture stopping(GetParam(), "* no-continue:1\n", {"upload"});
  ASSERT_TRUE(stopping.ok());
  agent_message m(ustring("upload"));
  m.set_ack();
  const std::string bytes = mcs_test::payload_bytes(96000);
  fileref payload;
  payload.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  m.set_text_fileref(payload);
  m.result = CR_BINARY_MESSAGE;
  agent_messagep stopped = stopping.send(m);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->result, CR_ERROR);
  // The preamble is 31 bytes here, against 44 in the test above, because it has no file attribute.
  EXPECT_EQ(stopping.exchange().events, stopping.with_greeting({"capsule 31", "preamble", "continue", "payload 32000",
                                                                "no-continue", "stopped after 1 chunks"}));
}

// Raw frames at the server: the longest frame it takes, and one byte more.
TEST(mcs_frames, the_server_takes_frames_up_to_0x500000_bytes) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  mcs::options o;
  // Default options: a free port, plain TCP only and no rules, so a valid message is simply
  // acknowledged.
  mcs::server server(o);
  ASSERT_TRUE(server.start());
  for (const bool too_long : {false, true}) {
    SCOPED_TRACE(too_long ? "0x500001" : "0x500000");
    const std::string head = "<status ack=\"yes\" pad=\"", tail = "\"/>";
    // The padding fills whatever head and tail leave, so the frame is exactly 0x500000 bytes. The
    // extra byte of the second round is a space after the element, which keeps the XML well
    // formed, so only the length can be the reason for a refusal.
    std::string frame = head + std::string(0x500000 - head.size() - tail.size(), 'p') + tail;
    if (too_long) frame += ' ';
    tcpsockp s = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", server.port()));
    ASSERT_TRUE(s && s->open());
    // The frame is written by hand, a little-endian 32-bit length and then the bytes, on a thread
    // of its own so that this one can already read the answer or notice the close while a large
    // write is still under way.
    std::thread writer([&] { ctl_test::write_bytes(s, ctl_test::le32(static_cast<uint32_t>(frame.size())) + frame); });
    const fileref answer = agent_message::recvcapsule(s, 10);
    // The thread refers to s and frame by reference, so it must end before either goes out of
    // scope.
    writer.join();
    EXPECT_EQ(answer.isnull(), too_long);
    s->close();
  }
  ASSERT_TRUE(server.wait_for(2, 10000));
  const std::vector<mcs::exchange> seen = server.exchanges();
  // The frame came without a capsule and is not exactly one chunk long, so the server takes all
  // 5242880 bytes as a single message, with no continue answers.
  EXPECT_EQ(seen[0].events, (events{"plain 5242880", "answer"}));
  // The overlong frame is never read as a message: the connection is closed, and the record holds
  // that one event.
  EXPECT_EQ(seen[1].events, (events{"closed"}));
}

}  // namespace mcs_server_tests
