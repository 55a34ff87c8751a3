// The agents' forwards between replicas: what reaches the other agent, who it says sent it, and
// the error numbers of an agent that is not there or does not answer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_message.h"
#include "standins/agent/agent_peer.h"
#include "xml/ids.h"

namespace {

using namespace agent_standin;

ctl_messagep forged_status() {
  ctl_messagep m(new ctl_message(ctl_message::type::update_fc_status));
  m->set_update_fc_status(14, xml_messagep());
  m->set_wid(widtype::parse(ustring("AGT-7#1")));
  // What a sender claims about itself counts for nothing.
  m->set_initiator_agent_ip(ustring("10.9.9.9"));
  return m;
}

// A free port on 127.0.0.3, which the other addresses of the test share.
int32_t free_port() {
  tcpsockp probe = tcpsock::createrawserverp(tsocktype::tcp, 0);
  if (!probe || !probe->openserver(ustring("127.0.0.3")) || probe->listen(1) != 0) return 0;
  const int32_t port = probe->address().port_;
  probe->close();
  return port;
}

TEST(agent_peer_threads, a_forward_is_delivered_with_the_senders_socket_address) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> delivered;  // (initiator_agent_ip, sender)
  int32_t answer = peer_delivered;
  peer_listener replica(
      [&](const ctl_messagep& inner, const ustring& sender) {
        std::lock_guard<std::mutex> hold(lock);
        delivered.emplace_back(inner->get_initiator_agent_ip().to_std(), sender.to_std());
        int32_t status = 0;
        xml_messagep payload;
        EXPECT_TRUE(inner->get_update_fc_status(status, payload));
        EXPECT_EQ(status, 14);
        return answer;
      },
      nullptr);
  const int32_t port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(replica.start(ustring("127.0.0.3"), port));

  EXPECT_EQ(forward_to_peer(ustring("127.0.0.2"), ustring("127.0.0.3"), port, forged_status(), 30), peer_delivered);
  answer = peer_no_session;
  EXPECT_EQ(forward_to_peer(ustring("127.0.0.4"), ustring("127.0.0.3"), port, forged_status(), 30), peer_no_session);
  std::lock_guard<std::mutex> hold(lock);
  const std::vector<std::pair<std::string, std::string>> wanted{{"127.0.0.2", "127.0.0.2"},
                                                                {"127.0.0.4", "127.0.0.4"}};
  EXPECT_EQ(delivered, wanted);
}

// An agent not started is 2 at once; one that takes the forward and never answers is 4 once the
// wait runs out.
TEST(agent_peer_threads, an_agent_not_there_or_silent) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const int32_t port = free_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(forward_to_peer(ustring("127.0.0.2"), ustring("127.0.0.3"), port, forged_status(), 30),
            peer_unreachable);

  int routed = 0;
  peer_listener silent([&](const ctl_messagep&, const ustring&) { return ++routed, peer_delivered; }, nullptr);
  silent.set_silent(true);
  ASSERT_TRUE(silent.start(ustring("127.0.0.3"), port));
  EXPECT_EQ(forward_to_peer(ustring("127.0.0.2"), ustring("127.0.0.3"), port, forged_status(), 1), peer_no_answer);
  silent.stop();
  EXPECT_EQ(routed, 0);
}

}  // namespace
