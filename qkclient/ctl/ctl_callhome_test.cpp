// The call-home client against an in-test agent: the greeting with the interface key, traffic both
// ways through the supervisor's queues, terminate while serving, the reconnect switch (one attempt
// without it; a pause that terminate and the application's cancel cut short with it), send's
// rules and TLS with the agent's certificate verified.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "capture.h"
#include "ctl/ctl_callhome.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_table.h"
#include "ctl/ctl_agent_peer_test_support.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_callhome_tests {

namespace {

using namespace ctl_test;

constexpr const char* kInterface = "3060-SUPKEY#12";

class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

ctl_messagep next_on(const ctl_queuep& q, uint32_t seconds = 5) {
  ctl_messagep m;
  ctl_queuep reply;
  if (q->dequeue(m, reply, seconds) != ctl_queue::dequeued_ret) return ctl_messagep();
  return m;
}

// Waits for the condition for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 250; ++i) {
    if (condition()) return true;
    thread_sleep(20);
  }
  return condition();
}

class ctl_callhome_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    table.set_sup(ctl_supp(new idle_sup(&options, &table, new_state("SUP", 0))));
  }
  // The plug-in's state on the supervisor's queues.
  ctl_statep plugin_state() {
    return ctl_statep(new ctl_state(id_record(), pidtype("mssql", 3060), widtype("SUPKEY", 12), "qksql",
                                    table.get_sup_sendq(), table.get_sup_recvq()));
  }

  test_keys keys;
  client_config_flags options;
  ctl_table table;
};

TEST_F(ctl_callhome_test, greets_with_the_interface_key_and_carries_the_supervisors_traffic) {
  ctl_agent_peer agent(kInterface);
  ASSERT_TRUE(agent.ok());
  auto client = std::make_unique<ctl_callhome>(&table, plugin_state(), agent.address(), ustring(kInterface));
  EXPECT_EQ(client->encryption(), ustring("proprietary"));

  // The agent's state learns of the connection: the key routed it there.
  ctl_messagep notice = next_on(agent.state->recv_queue());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_type(), ctl_message::type::connect_notify);

  // A work order from the agent reaches the supervisor's receive queue.
  ASSERT_EQ(agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::snapup)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  ctl_messagep order = next_on(table.get_sup_recvq());
  ASSERT_TRUE(order);
  EXPECT_EQ(order->get_type(), ctl_message::type::snapup);

  // What the supervisor sends reaches the agent.
  ASSERT_EQ(client->send(ctl_messagep(new ctl_message(ctl_message::type::workorder_status)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  ctl_messagep status = next_on(agent.state->recv_queue());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get_type(), ctl_message::type::workorder_status);

  // A request with a reply: the agent answers on the queue the request came with.
  ctl_messagep answer;
  std::thread responder([&] {
    ctl_messagep request;
    ctl_queuep reply_to;
    if (agent.state->recv_queue()->dequeue(request, reply_to, 5) != ctl_queue::dequeued_ret || !reply_to) return;
    reply_to->enqueue(request->copy(true), ctl_queuep());
  });
  ctl_messagep request(new ctl_message(ctl_message::type::status_get));
  request->set_ack(true);
  EXPECT_EQ(client->sendrecv(request, answer, 10), ctl_queue::dequeued_ret);
  responder.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_type(), ctl_message::type::status_get);

  // terminate while serving: a supervisor blocked in its dequeue is released, and the thread ends.
  ctl_messagep none;
  ctl_queuep no_reply;
  std::thread supervisor([&] { EXPECT_EQ(table.get_sup_recvq()->dequeue(none, no_reply, 0), ctl_queue::terminated_ret); });
  thread_sleep(50);
  client->terminate();
  supervisor.join();
  client->join();
  EXPECT_EQ(client->send(ctl_messagep(new ctl_message(ctl_message::type::workorder_status)), ctl_queuep()),
            ctl_queue::terminated_ret);
  EXPECT_EQ(agent.accepted(), 1);
}

TEST_F(ctl_callhome_test, send_checks_its_arguments) {
  ctl_agent_peer agent(kInterface);
  ASSERT_TRUE(agent.ok());
  ctl_callhome client(&table, plugin_state(), agent.address(), ustring(kInterface));
  EXPECT_EQ(client.send(ctl_messagep(), ctl_queuep()), ctl_queue::null_ret);
  ctl_messagep ignored;
  EXPECT_EQ(client.sendrecv(ctl_messagep(), ignored, 1), ctl_queue::null_ret);
  // A message that wants no reply leaves without the reply queue, and sendrecv does not wait.
  ctl_queuep replies(new ctl_queue(ustring("unused")));
  EXPECT_EQ(client.send(ctl_messagep(new ctl_message(ctl_message::type::sessionprogress)), replies),
            ctl_queue::enqueued_ret);
  EXPECT_EQ(client.sendrecv(ctl_messagep(new ctl_message(ctl_message::type::sessionprogress)), ignored, 0),
            ctl_queue::null_ret);
  ASSERT_TRUE(next_on(agent.state->recv_queue()));  // connect_notify
  ctl_messagep m;
  ctl_queuep reply_to;
  ASSERT_EQ(agent.state->recv_queue()->dequeue(m, reply_to, 5), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_type(), ctl_message::type::sessionprogress);
}

TEST_F(ctl_callhome_test, without_the_reconnect_switch_one_failed_attempt_ends_the_thread) {
  line_capture lines;
  tcpsockp closed_port = ctl_test::listener();
  ASSERT_TRUE(closed_port);
  const ipaddr nobody = loopback(closed_port);
  closed_port->close();
  ctl_callhome client(&table, plugin_state(), nobody, ustring(kInterface));
  client.join();  // returns: the thread has ended after its one attempt
  EXPECT_TRUE(client.has_ended());
  EXPECT_TRUE(lines.contains("<6658>Unable to connect to"));
}

// A caller that gives up on a call-home only when the thread has (the engine does) must not see
// an end while the agent is still to answer, however long that takes.
TEST_F(ctl_callhome_test, has_not_ended_while_the_greeting_waits_for_its_answer) {
  tcpsockp silent = ctl_test::listener();  // takes the connection, never answers
  ASSERT_TRUE(silent);
  ctl_callhome client(&table, plugin_state(), loopback(silent), ustring(kInterface));
  ASSERT_TRUE(eventually([&] {
    const ctl_connectionp c = client.connection();
    return c && c->socket();
  }));
  thread_sleep(100);
  EXPECT_FALSE(client.has_ended());
  client.terminate();
  client.join();
  EXPECT_TRUE(client.has_ended());
}

TEST_F(ctl_callhome_test, reconnects_after_the_pause_and_terminate_cuts_the_pause_short) {
  ctl_agent_peer agent(kInterface);
  ASSERT_TRUE(agent.ok());
  auto client = std::make_unique<ctl_callhome>(&table, plugin_state(), agent.address(), ustring("proprietary"),
                                               ustring(kInterface), true);
  ASSERT_TRUE(eventually([&] { return agent.greeted() == 1; }));
  // The agent ends the connection: after the (scaled) 60-second pause the client connects again.
  agent.drop_connection();
  ASSERT_TRUE(eventually([&] { return agent.greeted() == 2; }));
  // The next pause is cut short by terminate: the destructor does not wait it out.
  agent.drop_connection();
  thread_sleep(50);
  client.reset();
  EXPECT_EQ(agent.greeted(), 2);
}

// A supervisor that runs the dispatch loop and records the work orders it is handed.
class recording_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~recording_sup() override { join(); }
  void body() override { dequeue_loop(); }
  bool process_snapup(ctl_messagep, ctl_queuep) override {
    ++snapups;
    return true;
  }
  std::atomic<int> snapups{0};
};

TEST(ctl_callhome_sup, a_work_order_from_the_agent_reaches_the_supervisors_handler_and_cancel_ends_it) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  client_config_flags options;
  ctl_table table;
  auto* sup = new recording_sup(&options, &table, new_state("SUP", 0));
  table.set_sup(ctl_supp(sup));
  sup->set_dequeue_timeout(0);
  sup->start();
  ctl_agent_peer agent(kInterface);
  ASSERT_TRUE(agent.ok());
  ctl_callhome client(&table,
                      ctl_statep(new ctl_state(id_record(), pidtype("mssql", 3060), widtype("SUPKEY", 12), "qksql",
                                               table.get_sup_sendq(), table.get_sup_recvq())),
                      agent.address(), ustring(kInterface));
  ASSERT_TRUE(eventually([&] { return agent.greeted() == 1; }));
  ASSERT_EQ(agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::snapup)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  EXPECT_TRUE(eventually([&] { return sup->snapups.load() == 1; }));
  ASSERT_EQ(agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::cancel)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  sup->join();  // the cancel ended the supervisor's loop
  EXPECT_EQ(sup->get_exit_code(), -1);
  client.terminate();
}

TEST_F(ctl_callhome_test, with_ctlusessl_the_agent_is_verified) {
  tls_setup tls;
  ASSERT_TRUE(tls.ok);
  options.ctlusessl = true;
  ctl_agent_peer agent(kInterface, tsocktype::ssl);
  ASSERT_TRUE(agent.ok());
  ctl_callhome client(&table, plugin_state(), agent.address(), ustring(kInterface));
  ctl_messagep notice = next_on(agent.state->recv_queue());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_type(), ctl_message::type::connect_notify);
  ctl_connectionp conn = client.connection();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->socket()->isssl());
  client.terminate();
}

TEST_F(ctl_callhome_test, terminate_may_come_at_any_moment_of_the_start) {
  // The agent has answered the greeting; meanwhile the calling side makes its connection's threads
  // and may be told to terminate: each round ends in a bounded time, and (under ThreadSanitizer)
  // without touching what the handshake sets unguarded.
  tls_setup tls;
  ASSERT_TRUE(tls.ok);
  options.ctlusessl = true;
  ctl_agent_peer agent(kInterface, tsocktype::ssl);
  ASSERT_TRUE(agent.ok());
  for (uint32_t round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ctl_statep state(
        new ctl_state(id_record(), pidtype("mssql", 3060), widtype("SUPKEY", 12), "qksql", ctl_queuep(), ctl_queuep()));
    const auto t0 = std::chrono::steady_clock::now();
    {
      ctl_callhome client(&table, state, agent.address(), ustring(kInterface));
      ctl_messagep notice;
      do notice = next_on(agent.state->recv_queue());
      while (notice && notice->get_type() != ctl_message::type::connect_notify);
      EXPECT_TRUE(notice);
      thread_sleep(round % 13);
      client.terminate();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

}  // namespace

}  // namespace ctl_callhome_tests
