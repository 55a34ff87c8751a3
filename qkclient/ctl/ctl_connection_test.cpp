// Two endpoints of the control channel in one process: a calling side with its own table and
// supervisor, an accepting side whose table holds the manager the greeting's key names.
#include "ctl/ctl_connection.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/xflag.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_table.h"
#include "net/sslcontext.h"
#include "net/sslsockimpl.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_connection_tests {

namespace {

using namespace ctl_test;
using clock_type = std::chrono::steady_clock;

constexpr const char* kManKey = "3060-W#7";

// The next message on a queue that is not a notice of the given kinds; empty after the time.
ctl_messagep next_on(const ctl_queuep& q, ctl_queuep* reply = nullptr, uint32_t seconds = 5) {
  ctl_messagep m;
  ctl_queuep r;
  if (q->dequeue(m, r, seconds) != ctl_queue::dequeued_ret) return ctl_messagep();
  if (reply) *reply = r;
  return m;
}

class ctl_endpoints : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    if (tls()) {
      tls_ = std::make_unique<tls_setup>();
      ASSERT_TRUE(tls_->ok);
    }
    options.ctlusessl = tls();
    client_table.set_sup(ctl_supp(new idle_sup(&options, &client_table, new_state("SUP", 0))));
    server_table.enter_manager(kManKey, ctl_manp(new idle_manager(&server_table, server_state)));
    server_sock = listener(kind());
    ASSERT_TRUE(server_sock);
  }
  void TearDown() override {
    if (client) client->terminate(false, true);
    if (server) {
      server->terminate(false, true);
      server_table.remove_connection(server->key());
    }
    client.clear();
    server.clear();
    tls_.reset();
  }

  bool tls() const { return GetParam(); }
  tsocktype kind() const { return tls() ? tsocktype::ssl : tsocktype::tcp; }

  // Both handshakes, the accepting one on a thread of its own.
  void connect(int32_t redirect_port = 0, int32_t client_timeouts_s = 0) {
    std::thread acceptor([this, redirect_port] {
      ipaddr peer;
      tcpsockp accepted = server_sock->acceptp(peer, nullptr, true);
      if (!accepted) return;
      server = ctl_connectionp(new ctl_connection(&server_table, peer, accepted));
      server_table.enter_connection(server->key(), server);
      server_ok = server->handshake(ctl_messagep(), ustring(), 0, redirect_port, ustring());
    });
    client = ctl_connectionp(new ctl_connection(&client_table, client_state, loopback(server_sock)));
    if (client_timeouts_s > 0) client->enable_notify(true, client_timeouts_s, client_timeouts_s);
    client_ok = client->handshake(ctl_messagep(), kManKey, 0, 0, ustring());
    acceptor.join();
  }

  test_keys keys;
  std::unique_ptr<tls_setup> tls_;
  client_config_flags options;
  ctl_table client_table, server_table;
  ctl_statep client_state = new_state("W", 7);
  ctl_statep server_state = new_state("W", 7);
  tcpsockp server_sock;
  ctl_connectionp client, server;
  bool client_ok = false, server_ok = false;
};

TEST_P(ctl_endpoints, greet_exchange_route_replies_and_shut_down_in_order) {
  line_capture lines;
  connect();
  ASSERT_TRUE(client_ok);
  ASSERT_TRUE(server_ok);
  EXPECT_EQ(client->version(), 3);
  EXPECT_EQ(server->version(), 3);
  EXPECT_EQ(client->send_maxsize(), 0x10000000);
  EXPECT_EQ(server->send_maxsize(), 0x10000000);
  EXPECT_EQ(server->get_state().get(), server_state.get());
  EXPECT_EQ(client->socket()->isssl(), tls());
  EXPECT_TRUE(lines.contains("<10684>Setting ctl message version to 3 (from 1)"));

  // The accepting side's manager learns of the connection first.
  ctl_messagep hello = next_on(server_state->recv_queue());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->get_type(), ctl_mtype::connect_notify);
  EXPECT_EQ(hello->get_conn_key(), server->key());

  // A request and its reply, routed by message id to the queue the requester waits on.
  ctl_queuep waiting(new ctl_queue("reply"));
  ctl_messagep request(new ctl_message(ctl_mtype::agent_status));
  request->set_req_agent_status();
  ASSERT_EQ(client_state->enq_send(request, waiting), ctl_queue::enqueued_ret);
  ctl_queuep answer_on;
  ctl_messagep got = next_on(server_state->recv_queue(), &answer_on);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_mid(), request->get_mid());
  ASSERT_TRUE(answer_on);
  ctl_messagep reply(new ctl_message(ctl_mtype::agent_status, got->get_mid()));
  reply->set_ack(false);
  ASSERT_EQ(answer_on->enqueue(reply, ctl_queuep()), ctl_queue::enqueued_ret);
  ctl_messagep replied = next_on(waiting);
  ASSERT_TRUE(replied);
  EXPECT_EQ(replied->get_mid(), request->get_mid());
  EXPECT_EQ(client->replies_pending(), 0);

  // The other way, a large message, and a reply nobody waits for.
  ctl_messagep big(new ctl_message(ctl_mtype::browse_contents));
  big->set_attr(ctl_attr::path, std::string(1 << 20, 'b').c_str());
  ASSERT_EQ(server_state->enq_send(big, ctl_queuep()), ctl_queue::enqueued_ret);
  ctl_messagep stray(new ctl_message(ctl_mtype::agent_status, "77/77/77"));
  ASSERT_EQ(server_state->enq_send(stray, ctl_queuep()), ctl_queue::enqueued_ret);
  // Generous: a sanitizer build on a busy machine writes and parses a large message slowly.
  ctl_messagep big_in = next_on(client_state->recv_queue(), nullptr, 120);
  ASSERT_TRUE(big_in);
  EXPECT_EQ(big_in->get_attr(ctl_attr::path).bytelength(), 1 << 20);
  ctl_messagep stray_in = next_on(client_state->recv_queue());
  ASSERT_TRUE(stray_in);
  EXPECT_EQ(stray_in->get_mid(), "77/77/77");

  // Orderly end: the calling side asks, the accepting side's manager answers with its own.
  const auto start = clock_type::now();
  client_state->shutdown_connection();
  ctl_messagep bye = next_on(server_state->recv_queue());
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->get_type(), ctl_mtype::shutdown_connection);
  server_state->shutdown_connection();
  client->wait();
  server->wait();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(client->shutdown_sent() && client->shutdown_received());
  EXPECT_TRUE(server->shutdown_sent() && server->shutdown_received());
  EXPECT_TRUE(client->socket()->isclosed());
  EXPECT_TRUE(server->socket()->isclosed());
  for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("Error"), std::string::npos) << l;
}

// Small messages go out from the threads that enqueue them while the send thread is idle, large
// ones through the send thread: each thread's messages arrive in its order all the same.
TEST_P(ctl_endpoints, messages_from_many_threads_arrive_in_each_thread_s_order) {
  connect();
  ASSERT_TRUE(client_ok && server_ok);
  ASSERT_TRUE(next_on(server_state->recv_queue()));  // connect_notify
  constexpr int kThreads = 4, kEach = 150;
  const std::string large(ctl_connection::DIRECT_SEND_MAX + 1, 'L');
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ctl_messagep m(new ctl_message(ctl_mtype::sessionprogress));
        m->set_int(ctl_attr::id, t);
        m->set_int(ctl_attr::count, i);
        if (i % 50 == 7) m->set_attr(ctl_attr::description, large.c_str());
        ASSERT_EQ(client_state->enq_send(m, ctl_queuep()), ctl_queue::enqueued_ret);
      }
    });
  std::vector<int> last(kThreads, -1);
  int received = 0;
  while (received < kThreads * kEach) {
    ctl_messagep m = next_on(server_state->recv_queue(), nullptr, 10);
    ASSERT_TRUE(m) << received << " arrived";
    if (m->get_type() != ctl_mtype::sessionprogress) continue;
    const int t = m->get_int(ctl_attr::id), i = m->get_int(ctl_attr::count);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, last[static_cast<size_t>(t)] + 1) << "thread " << t;
    EXPECT_EQ(m->get_attr(ctl_attr::description).bytelength(), i % 50 == 7 ? static_cast<int32_t>(large.size()) : 0);
    last[static_cast<size_t>(t)] = i;
    ++received;
  }
  for (auto& s : senders) s.join();
}

TEST_P(ctl_endpoints, time_out_notices_and_the_disconnect_notice) {
  line_capture lines;
  connect(0, 1);
  ASSERT_TRUE(client_ok && server_ok);
  ASSERT_TRUE(next_on(server_state->recv_queue()));  // connect_notify
  bool send_notice = false, recv_notice = false;
  const auto until = clock_type::now() + std::chrono::seconds(8);
  while ((!send_notice || !recv_notice) && clock_type::now() < until) {
    ctl_messagep n = next_on(client_state->recv_queue(), nullptr, 1);
    if (!n) continue;
    if (n->get_type() == ctl_mtype::send_timeout_notify) send_notice = true;
    if (n->get_type() == ctl_mtype::recv_timeout_notify) recv_notice = true;
    EXPECT_TRUE(n->has_attr(ctl_attr::timestamp));
    EXPECT_TRUE(n->has_attr(ctl_attr::cumlative_duration));
  }
  EXPECT_TRUE(send_notice);
  EXPECT_TRUE(recv_notice);
  EXPECT_TRUE(lines.contains("<6665>TCP receive timeout in CTL (seconds 1)"));

  // The peer goes away: one disconnect notice with the connection's key, and the threads end.
  const ustring key = client->key();
  server->terminate(false, false);
  ctl_messagep gone;
  for (ctl_messagep n; (n = next_on(client_state->recv_queue(), nullptr, 5));)
    if (n->get_type() == ctl_mtype::disconnect_notify) {
      gone = n;
      break;
    }
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->get_conn_key(), key);
  const auto start = clock_type::now();
  client->wait();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
}

TEST_P(ctl_endpoints, terminate_wakes_every_sender_waiting_for_a_reply) {
  connect();
  ASSERT_TRUE(client_ok && server_ok);
  ctl_queuep waiting(new ctl_queue("reply"));
  ctl_messagep request(new ctl_message(ctl_mtype::hfs_status));
  request->set_req_hfs_status();
  ASSERT_EQ(client_state->enq_send(request, waiting), ctl_queue::enqueued_ret);
  ASSERT_TRUE(next_on(server_state->recv_queue()));  // connect_notify
  ASSERT_TRUE(next_on(server_state->recv_queue()));  // the request, left unanswered
  std::thread waiter([&] {
    ctl_messagep m;
    ctl_queuep r;
    EXPECT_EQ(waiting->dequeue(m, r, 0), ctl_queue::terminated_ret);
  });
  const auto start = clock_type::now();
  client->terminate(true, true);
  waiter.join();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(client->socket()->isclosed());
}

TEST_P(ctl_endpoints, a_request_that_cannot_be_sent_is_answered_at_once) {
  connect();
  ASSERT_TRUE(client_ok && server_ok);
  // A request over what the connection may send (its queue takes it): the send thread refuses it,
  // and its requester is not left waiting for a reply that cannot come.
  client->set_version(1);
  client->set_mess_maxsize(0);
  client_state->send_queue()->set_max_size(0x1000000);
  ctl_queuep waiting(new ctl_queue("reply"));
  ctl_messagep request(new ctl_message(ctl_mtype::browse_contents, "1/1/77"));
  request->set_browse_request(std::string(0xA00000, 'p').c_str(), id_record(), pidtype("mssql", 3060), false, false,
                              false);
  const ustring mid = request->get_mid();
  ASSERT_TRUE(request->get_ack());
  ASSERT_EQ(client_state->enq_send(request, waiting), ctl_queue::enqueued_ret);
  ctl_messagep reply;
  ctl_queuep none;
  ASSERT_EQ(waiting->dequeue(reply, none, 10), ctl_queue::dequeued_ret);
  EXPECT_EQ(reply->get_type(), ctl_mtype::error);
  EXPECT_EQ(reply->get_mid(), mid);
  EXPECT_FALSE(reply->get_ack());
  int32_t number = 0;
  ustring description;
  reply->get_error(number, description);
  EXPECT_EQ(number, EXIT_CONNECT);
  EXPECT_EQ(description, "the request could not be sent");
  EXPECT_EQ(client->replies_pending(), 0);
  // The connection goes on.
  ctl_messagep after(new ctl_message(ctl_mtype::sessionprogress));
  ASSERT_EQ(client_state->enq_send(after, ctl_queuep()), ctl_queue::enqueued_ret);
  ctl_messagep m;
  do m = next_on(server_state->recv_queue());
  while (m && m->get_type() != ctl_mtype::sessionprogress);
  EXPECT_TRUE(m);
}

TEST_P(ctl_endpoints, wait_gives_a_silent_peer_a_bounded_time_to_answer_the_shutdown) {
  connect();
  ASSERT_TRUE(client_ok && server_ok);
  client_state->shutdown_connection();
  ctl_messagep m;
  do m = next_on(server_state->recv_queue());
  while (m && m->get_type() != ctl_mtype::shutdown_connection);
  ASSERT_TRUE(m);  // the accepting side's manager does not answer
  const auto start = clock_type::now();
  client->wait();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(client->shutdown_sent());
  EXPECT_FALSE(client->shutdown_received());
  EXPECT_TRUE(client->socket()->isclosed());
}

INSTANTIATE_TEST_SUITE_P(tcp_and_tls, ctl_endpoints, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "tls" : "tcp"; });

}  // namespace

}  // namespace ctl_connection_tests
