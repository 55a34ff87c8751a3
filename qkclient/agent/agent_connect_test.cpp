/*
 * Drives agent_message::send, connect and server_port against loopback and checks the port
 * calculation, the cases given up before an attempt, the option set on a fresh connection, and the
 * retry loop with its two early exits. Nothing here answers an exchange: outcomes are read from
 * the null result, from the failure counter of agent_info and from captured output lines counted
 * by their text. Ports that must refuse come from a listener opened and closed again. The last
 * test changes the run stage, which has to be reset before other tests run.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/agent_message.h"
#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/agent_info.h"
#include "ctl/ctl_conn_test_support.h"
#include "net/sockimpl.h"

namespace agent_connect_tests {

size_t lines_with(const line_capture& lines, const std::string& text) {
  size_t n = 0;
  // Adds one for each line that holds the text, however often the text occurs in it.
  for (const std::string& line : lines.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// A loopback port on which nothing listens: one the system handed out and that was let go again.
int32_t refusing_port() {
  tcpsockp server = ctl_test::listener();
  const int32_t port = server->address().port_;
  server->close();
  return port;
}

// The agent information of a server on loopback, without TLS (nothing answers to prove itself).
struct plain_agent : agent_info {
  // Without TLS no offset is added, so the port given here is the very port that is connected to.
  explicit plain_agent(int32_t port) : agent_info("127.0.0.1", port, 0, nullptr) { set_use_ssl(false); }
};

TEST(agent_connect, the_port_rule) {
  struct port_case {
    int32_t mcsport;
    bool tls, altport;
    int32_t port;
  };
  // Both edges of the range are covered: 63535 + 2000 = 65535 still passes, 63536 gives 65536 and
  // so -1, and the alternate offset 2002 moves the edge down to 63533. Port 0 with TLS would add
  // up to 2000 but yields -1, because the configured port is checked before the offset is added.
  for (const port_case c :
       {port_case{28001, true, false, 30001}, port_case{28001, true, true, 30003}, port_case{28001, false, true, 28001},
        port_case{63535, true, false, 65535}, port_case{63533, true, true, 65535}, port_case{63534, true, true, -1},
        port_case{63536, true, false, -1}, port_case{65535, false, false, 65535}, port_case{65536, false, false, -1},
        port_case{0, false, false, -1}, port_case{0, true, false, -1}, port_case{-5, true, false, -1}}) {
    EXPECT_EQ(agent_message::server_port(c.mcsport, c.tls, c.altport), c.port)
        << c.mcsport << " tls " << c.tls << " alt " << c.altport;
  }
}

TEST(agent_connect, what_is_never_tried) {
  line_capture lines;
  agent_message m(ustring("status"));

  // No server name: nothing but a trace line.
  agent_info unnamed("", 28001, 0, nullptr);
  EXPECT_TRUE(m.send(unnamed, 0, 3, false, false, false).isnull());
  EXPECT_EQ(unnamed.get_connect_failures(), 0);

  // A port past 65535 once the TLS offset is added is refused from the configuration.
  agent_info high("127.0.0.1", 64000, 0, nullptr);
  // 64000 + 2000 = 66000 is no port, so send returns ahead of its retry loop: one failure is
  // counted although three retries were allowed.
  EXPECT_TRUE(m.send(high, 0, 3, false, false, false).isnull());
  EXPECT_TRUE(lines.contains("<5365>Cannot connect to 127.0.0.1: port 64000 + 2000 is outside 1 to 65535."));
  EXPECT_EQ(high.get_connect_failures(), 1);
  EXPECT_EQ(lines_with(lines, "<5059>"), 0u);

  // A name that does not resolve.
  agent_info nowhere("nosuchhost.invalid", 28001, 0, nullptr);
  EXPECT_TRUE(m.send(nowhere, 0, 3, false, false, false).isnull());
  EXPECT_TRUE(lines.contains("<5336>Unable to resolve mcs server name \"nosuchhost.invalid\""));
  EXPECT_EQ(nowhere.get_connect_failures(), 1);
  EXPECT_EQ(lines_with(lines, "<5059>"), 0u);
}

TEST(agent_connect, a_connection_sends_each_write_at_once) {
  tcpsockp server = ctl_test::listener();
  ASSERT_TRUE(server);
  plain_agent info(server->address().port_);
  agent_message m(ustring("status"));
  // Calls connect directly because send would hang up before the option could be read.
  tcpsockp socket = m.connect(ctl_test::loopback(server), "proprietary", info);
  ASSERT_TRUE(socket);
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(getsockopt(socket->getimpl()->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_EQ(on, 1);
  agent_message::hangup(socket);
}

TEST(agent_connect, a_refused_connection_is_retried_as_often_as_asked) {
  const int32_t port = refusing_port();
  const std::string cannot = "<5365>Cannot connect to 127.0.0.1:" + std::to_string(port) + ".";
  agent_message m(ustring("status"));
  {
    plain_agent info(port);
    line_capture lines;
    EXPECT_TRUE(m.send(info, 0, 0, false, false, false).isnull());
    EXPECT_EQ(lines_with(lines, cannot), 1u);
    EXPECT_EQ(lines_with(lines, "<5059>"), 0u);
    EXPECT_EQ(info.get_connect_failures(), 1);
    EXPECT_TRUE(
        lines.contains("Connecting to the administrator server at 127.0.0.1:" + std::to_string(port) + " without TLS"));
  }
  {
    plain_agent info(port);
    line_capture lines;
    // The first attempt stands outside the retry loop, so 3 retries make 1 + 3 = 4 attempts and 4
    // counted failures, with 3 pauses between them.
    EXPECT_TRUE(m.send(info, 0, 3, false, false, false).isnull());
    EXPECT_EQ(lines_with(lines, cannot), 4u);
    EXPECT_EQ(lines_with(lines, "<5059>unable to connect, sleep(0) then retrying"), 3u);
    EXPECT_EQ(info.get_connect_failures(), 4);
    EXPECT_TRUE(info.get_last_connect().isillegal());
  }
  {
    // TLS goes to the port 2000 above; the encryption word names it.
    agent_info info("127.0.0.1", port - 2000, 0, nullptr);
    line_capture lines;
    EXPECT_TRUE(m.send(info, 0, 0, false, false, false).isnull());
    EXPECT_EQ(lines_with(lines, cannot), 1u);
    EXPECT_FALSE(lines.contains("without TLS"));
  }
}

TEST(agent_connect_threads, a_wake_up_or_a_cancel_ends_the_retries) {
  const int32_t port = refusing_port();
  agent_message m(ustring("status"));
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "wake-up");
    plain_agent info(port);
    line_capture lines;
    // The delay lets the first attempt be refused, so that the signal arrives during the 30 second
    // pause. A wake-up ends the wait itself, while a cancel is noticed between slices of at most a
    // second.
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (cancel)
        RunStage::current().set_exit(EXIT_CANCELED, "test", false);
      else
        info.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.send(info, 30, 5, false, false, false).isnull());
    other.join();
    // One attempt and one pause, cut short well before its 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(lines_with(lines, "<5059>"), 1u);
    EXPECT_EQ(info.get_connect_failures(), 1);
    // Without the reset the cancelled state would carry over into later tests of the same process.
    runstage::reset();
  }
}

}  // namespace agent_connect_tests
