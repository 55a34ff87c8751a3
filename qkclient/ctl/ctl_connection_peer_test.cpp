// The calling and accepting sides against a scripted peer that speaks raw frames: the greeting on
// the wire, the version choice, redirects, what the receive thread does with odd frames, the key
// file, TLS peers from another CA, and a requester that reads its reply from the socket itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_message_header.h"
#include "ctl/ctl_table.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_connection_peer_tests {

namespace {

using namespace ctl_test;

// A peer on its own listener that accepts one connection, reads the greeting frame and answers
// with the greeting turned into its reply.
class raw_peer {
 public:
  explicit raw_peer(tsocktype kind = tsocktype::tcp) : server(listener(kind)) {}
  ~raw_peer() {
    if (worker.joinable()) worker.join();
    if (sock) sock->close();
  }
  int32_t port() const { return server->address().port_; }
  void serve(int32_t version, int32_t ctlport) {
    worker = std::thread([this, version, ctlport] {
      ipaddr from;
      sock = server->acceptp(from, nullptr, true);
      if (!sock) return;
      uint32_t size = 0;
      if (!frames.getmsglen(sock, size, 5)) return;
      greeting_frame = read_bytes(sock, static_cast<int32_t>(size));
      fileref block;
      block.from_bytes(greeting_frame.data(), static_cast<int32_t>(greeting_frame.size()));
      greeting = frames.lowdata(block);
      if (!greeting) return;
      ctl_messagep reply = greeting->copy(true);
      reply->set_res_greeting(version, ctlport);
      frames.lowsend(sock, reply, version, true);
    });
  }
  void wait() {
    if (worker.joinable()) worker.join();
  }
  // A frame of the text at version 1, written raw.
  bool send_text(const std::string& text, unsigned char magic = 0xA5) {
    const std::string frame = frame_of(text, magic);
    return !frame.empty() && write_bytes(sock, frame);
  }
  static std::string frame_of(const std::string& text, unsigned char magic = 0xA5) {
    ctl_message_header h;
    fileref plain, data;
    plain.from_bytes(text.data(), static_cast<int32_t>(text.size()));
    if (!ctl_message_header::build(plain, h, data, 1)) return std::string();
    h.bytes[0] = magic;
    return le32(static_cast<uint32_t>(6 + text.size())) + std::string(reinterpret_cast<const char*>(h.bytes), 6) + text;
  }

  tcpsockp server, sock;
  ctl_connection frames{nullptr, new_state("P", 1), ipaddr()};
  std::thread worker;
  std::string greeting_frame;
  ctl_messagep greeting;
};

class ctl_peer_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keys.ok()); }
  void TearDown() override {
    if (client) client->terminate(false, true);
    runstage::reset();
  }
  bool call(int32_t port) {
    client = ctl_connectionp(new ctl_connection(&table, state, ipaddr("127.0.0.1", port)));
    return client->handshake(ctl_messagep(), "3060-W#7", 0, 0, ustring());
  }
  // Calls a peer that answers the greeting at version 1.
  bool connected(raw_peer& peer) {
    peer.serve(1, 0);
    const bool ok = call(peer.port());
    peer.wait();
    return ok;
  }
  test_keys keys;
  client_config_flags options;
  ctl_table table;
  ctl_statep state = new_state("W", 7);
  ctl_connectionp client;
};

TEST_F(ctl_peer_test, the_greeting_goes_out_plain_and_the_reply_sets_the_version) {
  raw_peer peer;
  peer.serve(3, 0);
  line_capture lines;
  ASSERT_TRUE(call(peer.port()));
  peer.wait();
  ASSERT_TRUE(peer.greeting);
  EXPECT_EQ(static_cast<unsigned char>(peer.greeting_frame[1]), 1);
  const ctl_messagep& g = peer.greeting;
  EXPECT_EQ(g->get_type(), ctl_mtype::greeting);
  EXPECT_EQ(g->get_attr(ctl_attr::key), "3060-W#7");
  EXPECT_EQ(g->get_attr(ctl_attr::last_ctl_man_key), "3060-W#7");
  EXPECT_EQ(g->get_attr(ctl_attr::msgver), "2");
  EXPECT_EQ(g->get_attr(ctl_attr::msgver2), "3");
  EXPECT_EQ(g->get_attr(ctl_attr::max_message_size), "268435456");
  EXPECT_EQ(g->get_int(ctl_attr::processid), static_cast<int32_t>(getpid()));
  EXPECT_EQ(g->get_wid().image(true), "W#7");
  EXPECT_FALSE(g->has_attr(ctl_attr::ack));
  EXPECT_EQ(client->version(), 3);
  EXPECT_TRUE(lines.contains("<10684>Setting ctl message version to 3 (from 1)"));
}

// The send thread lives through an ending run: from then on what is queued is refused (a request
// is answered at once, as one that could not be sent) but for the run's last words, which reach
// the peer in their order; an ordinary message after them does not.
TEST_F(ctl_peer_test, an_ending_run_sends_its_last_words_and_nothing_else) {
  raw_peer peer;
  peer.serve(3, 0);
  ASSERT_TRUE(call(peer.port()));
  peer.wait();
  // The run ends while the send thread waits for a message.
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  const auto request = [&](ctl_queuep& answer) {
    answer = ctl_queuep(new ctl_queue("reply"));
    ctl_messagep m(new ctl_message(ctl_mtype::agent_status));
    m->set_req_agent_status();
    return state->enq_send(m, answer);
  };
  const auto last_word = [](int32_t type) {
    ctl_messagep m(new ctl_message(type));
    m->set_last_word();
    return m;
  };
  ctl_queuep first_answer, later_answer;
  ASSERT_EQ(state->enq_send(ctl_messagep(new ctl_message(ctl_mtype::workorder_status)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  ASSERT_EQ(request(first_answer), ctl_queue::enqueued_ret);
  const ctl_messagep summary = last_word(ctl_mtype::status_wrapup_summary);
  const ctl_messagep stop = last_word(ctl_mtype::stop_progress_qktar);
  ASSERT_EQ(state->enq_send(summary, ctl_queuep()), ctl_queue::enqueued_ret);
  ASSERT_EQ(state->enq_send(stop, ctl_queuep()), ctl_queue::enqueued_ret);
  ASSERT_EQ(state->enq_send(ctl_messagep(new ctl_message(ctl_mtype::workorder_status)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  ASSERT_EQ(request(later_answer), ctl_queue::enqueued_ret);
  // The send thread has taken everything once the later request is answered.
  for (const ctl_queuep& answer : {first_answer, later_answer}) {
    ctl_messagep reply;
    ctl_queuep none;
    ASSERT_EQ(answer->dequeue(reply, none, 10), ctl_queue::dequeued_ret);
    EXPECT_EQ(reply->get_type(), ctl_mtype::error);
  }
  const ctl_messagep first = read_frame(peer.sock, peer.frames);
  const ctl_messagep second = read_frame(peer.sock, peer.frames);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_mid(), summary->get_mid());
  EXPECT_EQ(first->get_type(), ctl_mtype::status_wrapup_summary);
  EXPECT_EQ(second->get_mid(), stop->get_mid());
  EXPECT_FALSE(read_frame(peer.sock, peer.frames, 1));
  EXPECT_FALSE(client->socket()->isclosed());
}

TEST_F(ctl_peer_test, peer_versions) {
  ctl_connection c(nullptr, new_state("V", 1), ipaddr());
  c.set_version(0);
  EXPECT_EQ(c.version(), 1);
  c.set_version(5);
  EXPECT_EQ(c.version(), 3);
  c.set_version(-2);
  EXPECT_EQ(c.version(), 3);
  c.set_version(2);
  EXPECT_EQ(c.version(), 2);
}

TEST_F(ctl_peer_test, what_the_receive_thread_makes_of_odd_frames) {
  raw_peer peer;
  ASSERT_TRUE(connected(peer));
  line_capture lines;
  ASSERT_TRUE(peer.send_text("<agent_status mid=\"0\" />"));
  ASSERT_TRUE(peer.send_text("<agent_status mid=\"3/3/33\" ack=\"true\""));
  // Eleven frames in a row that yield no message: the thread pauses before reading on.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(peer.send_text("<pause mid=\"4/4/40\" />", 0xA4));
  ASSERT_TRUE(peer.send_text("<pause mid=\"4/4/41\" />"));
  ctl_messagep m;
  ctl_queuep r;
  ASSERT_EQ(state->recv_queue()->dequeue(m, r, 5), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_mid(), "4/4/41");
  EXPECT_EQ(state->recv_queue()->count(), 0);  // nothing else was delivered
  // Each refusal is a Warning naming the peer that sent the frame: its fault, no error of this run.
  EXPECT_TRUE(lines.contains("<6664>INTERNAL: CTL received empty MID (sent by the peer at 127.0.0.1:"));
  EXPECT_TRUE(lines.contains("<6669>INTERNAL: Invalid CTL message."));
  EXPECT_TRUE(lines.contains("<6663>INTERNAL: Invalid CTL message in send"));
  for (const std::string& l : lines.lines()) {
    EXPECT_EQ(l.find("Error:"), std::string::npos) << l;
    if (l.find("<666") != std::string::npos)
      EXPECT_NE(l.find("(sent by the peer at 127.0.0.1:"), std::string::npos) << l;
  }
  EXPECT_TRUE(lines.contains("<7405>Delaying receive CTL message for 10000 ms"));
  EXPECT_TRUE(lines.contains("<7406>Receive CTL message delay finished"));
}

// A request that asks for a reply on the given queue; its message id.
std::string send_request(const ctl_statep& state, const ctl_queuep& waiting) {
  ctl_messagep request(new ctl_message(ctl_mtype::agent_status));
  request->set_ack(true);
  const std::string mid = request->get_mid().c_str();
  EXPECT_EQ(state->enq_send(request, waiting), ctl_queue::enqueued_ret);
  return mid;
}

std::string status_text(const std::string& mid) { return "<agent_status mid=\"" + mid + "\" />"; }

// The peer reads the request before it answers, as a peer does: a reply written before the send
// thread took the request is no reply of it yet (a busy machine showed that order).
void read_request(raw_peer& peer, const std::string& mid) {
  const ctl_messagep request = read_frame(peer.sock, peer.frames);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->get_mid().c_str(), mid);
}

// The ids of the next messages of the state's receive queue.
std::vector<std::string> received(const ctl_statep& state, int count) {
  std::vector<std::string> mids;
  ctl_messagep m;
  ctl_queuep r;
  while (static_cast<int>(mids.size()) < count && state->recv_queue()->dequeue(m, r, 5) == ctl_queue::dequeued_ret)
    mids.push_back(m->get_mid().c_str());
  return mids;
}

TEST_F(ctl_peer_test, a_waiting_requester_gets_its_reply_and_everything_else_goes_where_it_goes) {
  raw_peer peer;
  ASSERT_TRUE(connected(peer));
  ctl_queuep waiting(new ctl_queue("reply"));
  for (int round = 0; round < 3; ++round) {
    const std::string mid = send_request(state, waiting);
    const std::string before = "9/9/" + std::to_string(2 * round), after = "9/9/" + std::to_string(2 * round + 1);
    // The reply between two other messages, in one write: the one after it comes in with it and
    // must still reach the state's queue with nothing more arriving.
    std::thread peer_side([&] {
      read_request(peer, mid);
      std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : 50));
      write_bytes(peer.sock, raw_peer::frame_of("<pause mid=\"" + before + "\" />") +
                                 raw_peer::frame_of(status_text(mid)) +
                                 raw_peer::frame_of("<pause mid=\"" + after + "\" />"));
    });
    ctl_messagep m;
    ctl_queuep r;
    ASSERT_EQ(waiting->dequeue(m, r, 5), ctl_queue::dequeued_ret);
    peer_side.join();
    EXPECT_EQ(m->get_mid().c_str(), mid);
    EXPECT_EQ(received(state, 2), (std::vector<std::string>{before, after}));
    EXPECT_EQ(waiting->count(), 0);
    EXPECT_EQ(client->replies_pending(), 0);
  }
  // The descriptors that wake a thread reading for its queue are not inherited by children. Each
  // descriptor's kind and flags come from one read of its fdinfo: other threads of this process
  // (connections of earlier tests ending) close descriptors while the list is walked, and a number
  // looked up twice can name two different descriptors.
  int eventfds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line, flags;
    bool eventfd = false;
    while (std::getline(in, line)) {
      if (line.rfind("flags:", 0) == 0) flags = line.substr(6);
      if (line.rfind("eventfd-count:", 0) == 0) eventfd = true;
    }
    if (!eventfd) continue;
    ++eventfds;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << e.path();
  }
  EXPECT_GE(eventfds, 2);
}

TEST_F(ctl_peer_test, a_reply_that_comes_as_its_requester_gives_up_waits_in_its_queue) {
  raw_peer peer;
  ASSERT_TRUE(connected(peer));
  ctl_queuep waiting(new ctl_queue("reply"));
  const std::string mid = send_request(state, waiting);
  std::thread peer_side([&] {
    read_request(peer, mid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    write_bytes(peer.sock, raw_peer::frame_of(status_text(mid)) + raw_peer::frame_of("<pause mid=\"9/9/1\" />"));
  });
  ctl_messagep m;
  ctl_queuep r;
  // Whether the one-second wait ends just before or just after the reply, it is had once.
  const ctl_queue::retcode first = waiting->dequeue(m, r, 1);
  if (first == ctl_queue::timeout_ret)
    ASSERT_EQ(waiting->dequeue(m, r, 5), ctl_queue::dequeued_ret);
  else
    ASSERT_EQ(first, ctl_queue::dequeued_ret);
  peer_side.join();
  EXPECT_EQ(m->get_mid().c_str(), mid);
  EXPECT_EQ(received(state, 1), (std::vector<std::string>{"9/9/1"}));
  EXPECT_EQ(waiting->count(), 0);
}

TEST_F(ctl_peer_test, a_disconnect_while_a_requester_waits_gives_the_notice_and_the_wait_its_time_out) {
  raw_peer peer;
  ASSERT_TRUE(connected(peer));
  client->enable_notify(true, 0, 0);
  ctl_queuep waiting(new ctl_queue("reply"));
  const std::string mid = send_request(state, waiting);
  std::thread peer_side([&] {
    read_request(peer, mid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer.sock->close();
  });
  ctl_messagep m;
  ctl_queuep r;
  EXPECT_EQ(waiting->dequeue(m, r, 2), ctl_queue::timeout_ret);
  peer_side.join();
  bool notified = false;
  while (!notified && state->recv_queue()->dequeue(m, r, 5) == ctl_queue::dequeued_ret)
    notified = m->get_type() == ctl_mtype::disconnect_notify;
  EXPECT_TRUE(notified);
}

TEST_F(ctl_peer_test, an_accepting_side_with_a_redirect_port_answers_a_plain_connection_and_stops) {
  ctl_table server_table;
  ctl_statep server_state = new_state("W", 7);
  server_table.enter_manager("3060-W#7", ctl_manp(new idle_manager(&server_table, server_state)));
  sock_pair p = connected_pair();
  ASSERT_TRUE(p.accepted && p.client);
  ctl_connectionp server(new ctl_connection(&server_table, ipaddr(), p.accepted));
  bool server_ok = true;
  std::thread accepting([&] { server_ok = server->handshake(ctl_messagep(), ustring(), 0, 4321, ustring()); });
  ctl_connection frames(nullptr, new_state("P", 1), ipaddr());
  ctl_messagep hello(new ctl_message(ctl_mtype::greeting));
  hello->set_req_greeting(pidtype("mssql", 3060), widtype("W", 7), "1.0", 99, "3060-W#7");
  ASSERT_TRUE(frames.lowsend(p.client, hello, 1, true));
  frames.set_version(3);
  frames.set_mess_maxsize(0);
  ctl_messagep reply = frames.lowrecv(p.client, 5, 0);
  accepting.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_attr(ctl_attr::ctlport), "4321");
  EXPECT_EQ(reply->get_attr(ctl_attr::msgverres), "3");
  EXPECT_TRUE(reply->get_ack());
  EXPECT_FALSE(server_ok);
}

// The accepting side of a connection, its table holding the manager "3060-W#7" with its state, and
// the peer's end of the socket, on which frames are written and read raw.
struct accepting_side {
  accepting_side() {
    table.enter_manager("3060-W#7", ctl_manp(new idle_manager(&table, state)));
    server = ctl_connectionp(new ctl_connection(&table, ipaddr(), p.accepted));
  }
  ~accepting_side() { server->terminate(false, false); }
  // The greeting of the manager's child.
  static ctl_messagep greeting() {
    ctl_messagep hello(new ctl_message(ctl_mtype::greeting));
    hello->set_req_greeting(pidtype("mssql", 3060), widtype("W", 7), "1.0", 99, "3060-W#7");
    return hello;
  }
  // The answer to the greeting, read at version 3.
  ctl_messagep answer() {
    frames.set_version(3);
    frames.set_mess_maxsize(0);
    return frames.lowrecv(p.client, 5, 0);
  }

  ctl_table table;
  ctl_statep state = new_state("W", 7);
  sock_pair p = connected_pair();
  ctl_connectionp server;
  ctl_connection frames{nullptr, new_state("P", 1), ipaddr()};
};

TEST_F(ctl_peer_test, the_accepting_side_takes_the_greeting_as_a_received_frame) {
  accepting_side a;
  ctl_messagep hello = accepting_side::greeting();
  // The frame as the listener read it: header and data, the size word taken off.
  const std::string text = hello->element()->write_to_file("", false).to_ustring().c_str();
  ctl_message_header h;
  fileref plain, data;
  plain.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  ASSERT_TRUE(ctl_message_header::build(plain, h, data, 1));
  const std::string frame = std::string(reinterpret_cast<const char*>(h.bytes), 6) + text;
  fileref block;
  block.from_bytes(frame.data(), static_cast<int32_t>(frame.size()));
  ASSERT_TRUE(a.server->handshake(block, ustring(), 0, 0));
  EXPECT_EQ(a.server->get_state().get(), a.state.get());
  EXPECT_EQ(a.server->version(), 3);
  ctl_messagep reply = a.answer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_attr(ctl_attr::msgverres), "3");
}

TEST_F(ctl_peer_test, what_a_peer_announces_bounds_what_is_sent_to_it_down_to_the_greetings_size) {
  // The greeting's answer must still go out; anything above what the peer can take need not.
  struct row {
    int32_t announced;
    bool above_greeting;
  } rows[] = {{3000, true}, {10, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.announced);
    accepting_side a;
    ctl_messagep hello = accepting_side::greeting();
    hello->set_int(ctl_attr::max_message_size, r.announced);
    ASSERT_TRUE(a.frames.lowsend(a.p.client, hello, 1, true));
    ASSERT_TRUE(a.server->handshake(ctl_messagep(), ustring(), 0, 0, ustring()));
    ctl_messagep reply = a.answer();
    ASSERT_TRUE(reply);  // the answer went out
    const int32_t answer = static_cast<int32_t>(reply->text_size()) + 6;
    if (r.above_greeting) {
      EXPECT_EQ(a.server->send_maxsize(), r.announced);
    } else {
      EXPECT_GE(a.server->send_maxsize(), answer);
      EXPECT_LE(a.server->send_maxsize(), answer + 16);
    }
    EXPECT_EQ(a.server->recv_maxsize(), 0x10000000);
    // However little the peer can take, terminating wakes the send thread from its wait for the
    // next message: the connection's threads are joined here, not after the send wait runs out.
    a.server->terminate(true, false);
  }
}

TEST_F(ctl_peer_test, a_console_peer_talks_to_the_supervisor) {
  ctl_table server_table;
  ctl_statep sup_state = new_state("SUP", 0);
  server_table.set_sup(ctl_supp(new idle_sup(nullptr, &server_table, sup_state)));
  sock_pair p = connected_pair();
  ctl_connectionp server(new ctl_connection(&server_table, ipaddr(), p.accepted));
  ctl_connection frames(nullptr, new_state("P", 1), ipaddr());
  ctl_messagep hello(new ctl_message(ctl_mtype::greeting));
  hello->set_req_greeting(pidtype("SCC", 101), widtype("C", 1), "1.0", 4242, "whatever");
  ASSERT_TRUE(frames.lowsend(p.client, hello, 1, true));
  ASSERT_TRUE(server->handshake(ctl_messagep(), ustring(), 0, 0, ustring()));
  EXPECT_TRUE(server->notify_enabled());
  EXPECT_EQ(server->get_state()->recv_queue().get(), sup_state->recv_queue().get());
  EXPECT_EQ(server->get_state()->get_program(), "101-SCC-4242");
  server->terminate(false, false);
}

TEST_F(ctl_peer_test, connect_attempts_pause_on_the_scaled_wait) {
  tcpsockp closed = listener();
  const int32_t port = closed->address().port_;
  closed->close();
  ctl_connection::connect_attempts = 3;
  line_capture lines;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(call(port));
  const auto took = std::chrono::steady_clock::now() - start;
  ctl_connection::connect_attempts = 1;
  // Two pauses of 20 s each, shortened 100 times.
  EXPECT_GE(took, std::chrono::milliseconds(380));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(lines.contains("ctl_connection::connect attempt 3"));
  EXPECT_TRUE(lines.contains("<6658>Unable to connect to 127.0.0.1:" + std::to_string(port) + " for CTL messages"));
}

TEST_F(ctl_peer_test, an_unknown_manager_key_is_refused) {
  ctl_table server_table;
  sock_pair p = connected_pair();
  ctl_connectionp server(new ctl_connection(&server_table, ipaddr(), p.accepted));
  ctl_connection frames(nullptr, new_state("P", 1), ipaddr());
  ctl_messagep hello(new ctl_message(ctl_mtype::greeting));
  hello->set_req_greeting(pidtype("mssql", 3060), widtype("W", 7), "1.0", 99, "3060-nobody");
  ASSERT_TRUE(frames.lowsend(p.client, hello, 1, true));
  EXPECT_FALSE(server->handshake(ctl_messagep(), ustring(), 0, 0, ustring()));
}

TEST_F(ctl_peer_test, a_key_file_open_to_others_stops_the_channel_naming_the_file) {
  scratch_folder dir;
  const std::string path = dir.write("qkkeys.conf", "ctl_body_key=000102030405060708090a0b0c0d0e0f\n");
  chmod(path.c_str(), 0644);
  line_capture lines;
  EXPECT_FALSE(ctl_keys::load(ustring(path.c_str())));
  raw_peer peer;
  EXPECT_FALSE(call(peer.port()));
  EXPECT_TRUE(lines.contains("The control channel cannot start: control channel key file '" + path +
                             "' is open to group or others"));
  // Nothing was dialled.
  EXPECT_FALSE(client->socket());
}

// ---- TLS ----

// The product's certificate folder and TLS with peer verification for the process.
class ctl_tls_peer_test : public ctl_peer_test {
 protected:
  void SetUp() override {
    ctl_peer_test::SetUp();
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
    testca::write_folder(dir.path(), leaf, ca);
    if (sslcontext::started()) sslcontext::libterm();
    ASSERT_EQ(sslcontext::libinit(true, "high", dir.path()), 0u);
  }
  void TearDown() override {
    ctl_peer_test::TearDown();
    client.clear();
    if (sslcontext::started()) sslcontext::libterm();
  }
  scratch_folder dir;
  testca::issued ca = testca::make_ca("Product CA");
};

TEST_F(ctl_tls_peer_test, a_redirect_is_followed_over_tls_once) {
  raw_peer first, second(tsocktype::ssl);
  first.serve(1, second.port());
  second.serve(3, second.port());
  ASSERT_TRUE(call(first.port()));
  first.wait();
  second.wait();
  EXPECT_TRUE(client->socket()->isssl());
  EXPECT_EQ(client->peer().port_, second.port());
  EXPECT_EQ(client->version(), 3);
}

TEST_F(ctl_tls_peer_test, a_second_redirect_is_not_followed) {
  raw_peer first, second(tsocktype::ssl), third(tsocktype::ssl);
  first.serve(1, second.port());
  second.serve(3, third.port());
  line_capture lines;
  EXPECT_FALSE(call(first.port()));
  first.wait();
  second.wait();
  EXPECT_TRUE(lines.contains("redirected again, to port " + std::to_string(third.port())));
}

// A TLS server of another CA, made with the library directly: the calling side refuses it.
TEST_F(ctl_tls_peer_test, a_peer_from_another_ca_is_refused_by_either_side) {
  testca::issued stranger_ca = testca::make_ca("Stranger CA");
  testca::issued stranger = testca::make_cert(testca::loopback_spec(), &stranger_ca);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_use_certificate(ctx, stranger.cert);
  SSL_CTX_use_PrivateKey(ctx, stranger.key);
  options.ctlusessl = true;
  table.set_sup(ctl_supp(new idle_sup(&options, &table, new_state("SUP", 0))));

  // Our calling side against a stranger's server.
  {
    tcpsockp plain = listener();
    std::thread serving([&] {
      ipaddr from;
      tcpsockp s = plain->acceptp(from, nullptr, true);
      if (!s) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, s->getimpl()->fd());
      SSL_accept(ssl);
      SSL_free(ssl);
      s->close();
    });
    line_capture lines;
    EXPECT_FALSE(call(plain->address().port_));
    serving.join();
    EXPECT_TRUE(lines.contains("Certificate issuer '/CN=Stranger CA' could not be validated."));
    EXPECT_TRUE(lines.contains("<6658>Unable to connect to"));
  }

  // Our accepting side against a stranger's client: the TLS handshake, which runs with the
  // greeting's read, fails, and so does the connection's handshake.
  {
    ctl_table server_table;
    server_table.enter_manager("3060-W#7", ctl_manp(new idle_manager(&server_table, new_state("W", 7))));
    tcpsockp tls = listener(tsocktype::ssl);
    bool server_ok = true;
    line_capture lines;
    std::thread accepting([&] {
      ipaddr from;
      tcpsockp accepted = tls->acceptp(from, nullptr, true);
      if (!accepted) return;
      ctl_connectionp server(new ctl_connection(&server_table, from, accepted));
      server_ok = server->handshake(ctl_messagep(), ustring(), 0, 0, ustring());
    });
    tcpsockp raw = tcpsock::createrawclientp(tsocktype::tcp, loopback(tls));
    ASSERT_TRUE(raw->open());
    const int fd = raw->getimpl()->fd();
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char c;
      SSL_read(ssl, &c, 1);  // TLS 1.3 reports the refusal at the first read
    }
    SSL_free(ssl);
    raw->close();
    accepting.join();
    EXPECT_FALSE(server_ok);
    EXPECT_TRUE(lines.contains("Certificate issuer '/CN=Stranger CA' could not be validated."));
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

}  // namespace

}  // namespace ctl_connection_peer_tests
