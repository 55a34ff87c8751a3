// The agents' forwards between replicas: what reaches the other agent, who it says sent it, and
// the error numbers of an agent that is not there or does not answer.
#include "peers/agent/agent_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_message_header.h"
#include "peers/agent/agent_group.h"
#include "xml/ids.h"
#include "xml/workorder.h"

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

// Only the group's agents forward: a local process of another user that connects to the peer port
// and sends an agent's greeting and a sub-work order is refused before its greeting is read, and
// nothing it sent is routed (serve mode would run it as a plug-in run).
TEST(agent_peer_threads, a_process_of_another_user_is_refused) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  if (geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  const int32_t port = free_port();
  ASSERT_GT(port, 0);
  std::mutex lock;
  int routed = 0;
  std::vector<std::string> notes;
  peer_listener replica([&](const ctl_messagep&, const ustring&) { return ++routed, peer_delivered; },
                        [&](const std::string& line) {
                          std::lock_guard<std::mutex> hold(lock);
                          notes.push_back(line);
                        });
  ASSERT_TRUE(replica.start(ustring("127.0.0.3"), port));
  // The frames an agent sends, made before the fork: the child only writes bytes.
  ctl_messagep hello(new ctl_message(ctl_message::type::greeting));
  hello->set_req_greeting(pidtype(ustring("agent"), 0), widtype(ustring("AGENT"), 0), ustring("1"), 1, ustring("peer"));
  workorder order(ustring("snapup"), pidtype(ustring("SQL"), 3006), widtype::parse(ustring("AGT-7#1")));
  ctl_messagep forward(new ctl_message(ctl_message::type::remote_forward));
  forward->set_req_remote_forward(ctl_messagep(new ctl_message(order.get_message())), ustring("127.0.0.3"), port, true);
  const std::string bytes = ctl_message_header::wire_frame(hello->element()->write_to_string("", false).to_std(), 1) +
                            ctl_message_header::wire_frame(forward->element()->write_to_string("", false).to_std(), 3);
  ASSERT_FALSE(bytes.empty());
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  if (child == 0) {
    // As the user nobody: connect, send, and report whether the agent closed the connection.
    char closed = 'n';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(0x7f000003);
    // The socket is made as that user: the system's socket table names its maker.
    int fd = -1;
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
        (fd = socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      ssize_t ignored = write(fd, bytes.data(), bytes.size());
      (void)ignored;
      pollfd p{fd, POLLIN, 0};
      char byte;
      for (int i = 0; i < 100 && closed == 'n'; ++i)
        if (poll(&p, 1, 100) > 0 && read(fd, &byte, 1) <= 0) closed = 'y';
    } else {
      closed = 'e';
    }
    ssize_t ignored = write(result[1], &closed, 1);
    (void)ignored;
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(result[1]);
  char closed = 0;
  ASSERT_EQ(read(result[0], &closed, 1), 1);
  close(result[0]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(closed, 'y') << "the connection stayed open";
  replica.stop();
  EXPECT_EQ(routed, 0);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("peer: refused a connection from 127.0.0.1 of user 65534: not the agents' user"),
            std::string::npos)
      << notes[0];
}

// The group's routes at the receiving agent: a sub-work order starts a plug-in (with the sender as
// its initiator), anything else goes to the session of its wid name, or answers 3 without one. The
// sending agent turns its plug-in's remote_forward into the answer the plug-in waits for.
TEST(agent_peer_threads, the_group_routes_by_kind_and_work_order) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  const int32_t port = free_port();
  ASSERT_GT(port, 0);
  std::mutex lock;
  std::vector<std::string> seen;
  group_router replica(
      ustring("127.0.0.3"), port,
      [&](const ctl_messagep& order, const ustring& initiator) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back("start " + ctl_message::type_image(order->get_type()).to_std() + " for " + initiator.to_std());
        return static_cast<int32_t>(peer_delivered);
      },
      nullptr);
  ASSERT_TRUE(replica.start(false));
  replica.add_session(ustring("AGT-7"), [&](const ctl_messagep& m) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back("session " + m->get_initiator_agent_ip().to_std());
    return true;
  });
  group_router primary(ustring("127.0.0.2"), port, nullptr, nullptr);

  const auto plugin_forward = [&](const ctl_messagep& inner) {
    ctl_messagep request(new ctl_message(ctl_message::type::remote_forward));
    request->set_req_remote_forward(inner, ustring("127.0.0.3"), port, true);
    primary.forward(request);
    int32_t answer = -1;
    EXPECT_TRUE(request->get_res_remote_forward(answer));
    EXPECT_FALSE(request->get_ack());
    return answer;
  };
  workorder order(ustring("snapup"), pidtype(ustring("SQL"), 3006), widtype::parse(ustring("AGT-7#1")));
  EXPECT_EQ(plugin_forward(ctl_messagep(new ctl_message(order.get_message()))), peer_delivered);
  EXPECT_EQ(plugin_forward(forged_status()), peer_delivered);
  ctl_messagep other = forged_status();
  other->set_wid(widtype::parse(ustring("AGT-8#1")));
  EXPECT_EQ(plugin_forward(other), peer_no_session);
  replica.remove_session(ustring("AGT-7"));
  EXPECT_EQ(plugin_forward(forged_status()), peer_no_session);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"start snapup for 127.0.0.2", "session 127.0.0.2"}));
}

// Replicas on one machine: the sub-work order's vardir names the receiving agent's folder.
TEST(agent_peer, a_sub_work_order_gets_this_replicas_var_folder) {
  workorder order(ustring("snapup"), pidtype(ustring("SQL"), 3006), widtype::parse(ustring("AGT-7#1")));
  order.add_agent_directive(ustring("vardir"), ustring("\\tmp\\primary"), 3006, ustring("string"));
  order.add_agent_directive(ustring("primary"), ustring("false"), 3006, ustring("bool"));
  ctl_messagep in(new ctl_message(order.merge_into_message(xml_messagep())));
  in->set_initiator_agent_ip(ustring("127.0.0.2"));
  const ctl_messagep out = group_router::with_vardir(in, "/tmp/replica3");
  workorder read(out->element());
  EXPECT_EQ(read.findflag(ustring("vardir"), 3006, 0).to_std(), "/tmp/replica3");
  EXPECT_EQ(read.findflag(ustring("primary"), 3006, 0).to_std(), "false");
  EXPECT_EQ(out->get_initiator_agent_ip().to_std(), "127.0.0.2");
  EXPECT_EQ(out->get_type(), ctl_message::type::snapup);
}

}  // namespace
