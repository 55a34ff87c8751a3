#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/xflag.h"
#include "capture.h"
#include "net/message.h"
#include "net/sock.h"
#include "options/client_config_flags.h"

namespace {

int bound_port(const sockimpl& s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ipaddr(reinterpret_cast<sockaddr*>(&sa), len).port_;
}

// A listener on loopback (or the named interface) and one connected pair.
struct pair {
  std::unique_ptr<tcpsockimpl> server, client, accepted;

  explicit pair(const char* host = "127.0.0.1", const char* netbind = "") {
    server = std::make_unique<tcpsockimpl>(0, 0, false);
    EXPECT_TRUE(server->open(netbind));
    EXPECT_EQ(server->listen(5), 0);
    client = std::make_unique<tcpsockimpl>(ipaddr(host, bound_port(*server)), 0);
    client->conntimeout = 5;
    EXPECT_TRUE(client->open(""));
    ipaddr peer;
    accepted.reset(static_cast<tcpsockimpl*>(server->accept(peer)));
    EXPECT_TRUE(accepted != nullptr);
    EXPECT_TRUE(peer.address.is_loopback());
  }
};

// A message with 4 bytes of room in front for its length.
int32_t send_message(tcpsockimpl& s, const std::string& text) {
  std::vector<char> b(text.size() + 4);
  memcpy(b.data() + 4, text.data(), text.size());
  return s.send(b.data() + 4, static_cast<int32_t>(text.size()), 0);
}

std::string receive_message(tcpsockimpl& s, int32_t timeout = 5) {
  fileref out;
  ipaddr from;
  int32_t r = s.recvfrom(out, timeout, from);
  if (r <= 0) return "<" + std::to_string(r) + ">";
  return std::string(out.constdata(), static_cast<size_t>(r));
}

class tcpsock_test : public ::testing::Test {
 protected:
  void TearDown() override { xflag[7] = xflag[8] = 0; }
};

TEST_F(tcpsock_test, messages_over_ipv4_and_ipv6_loopback) {
  struct row {
    const char* host;
    const char* netbind;
  } rows[] = {{"127.0.0.1", ""}, {"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    pair p(r.host, r.netbind);
    ASSERT_FALSE(p.client->isclosed());
    EXPECT_EQ(send_message(*p.client, "hello"), 5);
    EXPECT_EQ(receive_message(*p.accepted), "hello");
    EXPECT_EQ(send_message(*p.accepted, std::string(3000, 'x')), 3000);
    EXPECT_EQ(receive_message(*p.client), std::string(3000, 'x'));
  }
}

// The option nagle is the switch: --nagle=false turns the algorithm off for new sockets.
TEST_F(tcpsock_test, the_nagle_option_sets_no_delay_on_new_sockets) {
  auto no_delay = [](const sockimpl& s) {
    int on = -1;
    socklen_t len = sizeof on;
    getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
    return on;
  };
  client_config_flags options;
  options.set_streams(tmpfile(), tmpfile());
  {
    pair p;
    EXPECT_EQ(no_delay(*p.client), 0);
  }
  ASSERT_TRUE(options.parse_arg("--nagle=false", ustring(), true));
  EXPECT_FALSE(options.nagle);
  pair p;
  EXPECT_NE(no_delay(*p.client), 0);
}

TEST_F(tcpsock_test, a_default_listener_is_on_loopback_only) {
  tcpsockimpl server(0, 0, false);
  ASSERT_TRUE(server.open(""));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(server.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_TRUE(ipaddr(reinterpret_cast<sockaddr*>(&sa), len).address.is_loopback());
}

TEST_F(tcpsock_test, stream_message_bytes_and_coalesced_reads) {
  pair p;
  // Two stream messages, little-endian lengths, sent in one run: one system receive serves both.
  const char wire[] =
      "\x03\x00\x00\x00"
      "abc"
      "\x02\x00\x00\x00"
      "de";
  ASSERT_EQ(p.client->sendbytes(wire, sizeof wire - 1, 0), static_cast<int32_t>(sizeof wire - 1));
  char probe[16];
  ASSERT_TRUE(p.accepted->waitforsocket(5, true));
  usleep(20000);  // let both arrive before the first read
  EXPECT_EQ(receive_message(*p.accepted), "abc");
  EXPECT_EQ(receive_message(*p.accepted), "de");
  EXPECT_EQ(p.accepted->receives.load(), 1);
  // The length goes in front of the caller's bytes.
  EXPECT_EQ(send_message(*p.accepted, "xyz"), 3);
  ASSERT_EQ(p.client->recvbytes(probe, 7, 5), 7);
  EXPECT_EQ(std::string(probe, 7), std::string("\x03\x00\x00\x00xyz", 7));
}

TEST_F(tcpsock_test, a_byte_run_takes_what_was_read_ahead_first) {
  pair p;
  // A size word and its frame, then a large run: the read-ahead of the word brings the frame and
  // part of the run, which must come back in order before the rest of the run.
  std::string wire("\x05\x00\x00\x00hello", 9);
  std::string large(200000, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(p.client->sendbytes(wire.data(), static_cast<int32_t>(wire.size()), 0), 9);
  ASSERT_TRUE(p.accepted->waitforsocket(5, true));
  usleep(20000);  // let the frame arrive before the first read
  fileref word;
  ipaddr from;
  ASSERT_EQ(p.accepted->rawrecv(word, 4, 5, from), 4);
  EXPECT_EQ(p.accepted->receives.load(), 1);
  char frame[5];
  ASSERT_EQ(p.accepted->recvbytes(frame, 5, 5), 5);
  EXPECT_EQ(std::string(frame, 5), "hello");
  EXPECT_EQ(p.accepted->receives.load(), 1);  // the frame came with its size word

  std::thread sender([&] { p.client->sendbytes(large.data(), static_cast<int32_t>(large.size()), 0); });
  fileref head;
  ASSERT_EQ(p.accepted->rawrecv(head, 4, 5, from), 4);
  std::string rest(large.size() - 4, '\0');
  ASSERT_EQ(p.accepted->recvbytes(rest.data(), static_cast<int32_t>(rest.size()), 5),
            static_cast<int32_t>(rest.size()));
  sender.join();
  EXPECT_TRUE(std::string(head.constdata(), 4) + rest == large);
}

// A size word copied out of the read-ahead buffer into the caller's own bytes comes in with its
// frame as a slice of it does.
TEST_F(tcpsock_test, a_size_word_copied_out_of_the_read_ahead_brings_its_frame) {
  pair p;
  std::string wire("\x05\x00\x00\x00hello\x02\x00\x00\x00ok", 15);
  ASSERT_EQ(p.client->sendbytes(wire.data(), static_cast<int32_t>(wire.size()), 0), 15);
  ASSERT_TRUE(p.accepted->waitforsocket(5, true));
  usleep(20000);  // let both frames arrive before the first read
  ipaddr from;
  char word[4];
  ASSERT_EQ(p.accepted->rawrecv(word, 4, 5, from), 4);
  EXPECT_EQ(std::string(word, 4), std::string("\x05\x00\x00\x00", 4));
  char frame[5];
  ASSERT_EQ(p.accepted->recvbytes(frame, 5, 5), 5);
  EXPECT_EQ(std::string(frame, 5), "hello");
  ASSERT_EQ(p.accepted->rawrecv(word, 4, 5, from), 4);
  EXPECT_EQ(std::string(word, 4), std::string("\x02\x00\x00\x00", 4));
  ASSERT_EQ(p.accepted->recvbytes(frame, 2, 5), 2);
  EXPECT_EQ(std::string(frame, 2), "ok");
  EXPECT_EQ(p.accepted->receives.load(), 1);  // all of it came with the first size word
}

TEST_F(tcpsock_test, read_ahead_compacts_only_when_a_message_would_run_past_the_end) {
  pair p;
  // The largest message (65506 bytes) and one of 22 end exactly at the buffer's end (65536).
  const std::string big(65506, 'a'), small(22, 'c'), next(600, 'b');
  EXPECT_EQ(send_message(*p.client, big), 65506);
  EXPECT_EQ(send_message(*p.client, small), 22);
  EXPECT_EQ(send_message(*p.client, next), 600);
  EXPECT_TRUE(receive_message(*p.accepted) == big);
  EXPECT_TRUE(receive_message(*p.accepted) == small);
  EXPECT_EQ(p.accepted->compactions.load(), 0);
  EXPECT_TRUE(receive_message(*p.accepted) == next);
  EXPECT_EQ(p.accepted->compactions.load(), 1);
}

TEST_F(tcpsock_test, bad_lengths_close_the_connection) {
  line_capture lines;
  struct row {
    std::string wire;
    int32_t result;
  } rows[] = {
      {std::string("\x00\x00\x00\x00", 4), 0},   // length 0: as if the peer had closed
      {std::string("\xff\xff\xff\xff", 4), -1},  // negative
      {std::string("\x00\x00\x01\x00", 4), -1},  // 65536 > 65412 + 94
  };
  for (const row& r : rows) {
    pair p;
    ASSERT_EQ(p.client->sendbytes(r.wire.data(), 4, 0), 4);
    fileref out;
    ipaddr from;
    EXPECT_EQ(p.accepted->recvfrom(out, 5, from), r.result);
    if (r.result < 0) {
      EXPECT_TRUE(p.accepted->isclosed());
    }
  }
}

int64_t g_receive_window_now = 2000000;
int64_t receive_window_clock() { return g_receive_window_now; }

// The receiver bounds a message by the process-wide maximum and its change window, as the sender
// does: while a larger maximum is being put in place, its messages come in whole.
TEST_F(tcpsock_test, the_receive_bound_is_the_process_wide_maximum_and_its_window) {
  const message_clock::clock_fn before = message_clock::set(receive_window_clock);
  ASSERT_EQ(message::getmaxmessagedatasize(), 65412u);
  std::string big(100000, 'm');
  for (size_t i = 0; i < big.size(); i += 991) big[i] = static_cast<char>('a' + i % 26);
  {
    line_capture lines;
    pair p;
    EXPECT_EQ(send_message(*p.client, std::string(65412 + 94 + 1, 'x')), 65507);
    EXPECT_EQ(receive_message(*p.accepted), "<-1>");  // one byte over the default maximum
    EXPECT_TRUE(lines.contains("tcpsockimpl::recvfrom bad length len=65507 maxmessagesize=65506"));
  }
  ASSERT_TRUE(message::changingmaxmessagedatasize(131072));
  {
    pair p;
    std::thread sender([&] { send_message(*p.client, big); });
    const std::string got = receive_message(*p.accepted);
    sender.join();
    EXPECT_TRUE(got == big) << got.size();
    EXPECT_EQ(send_message(*p.client, "after"), 5);  // the buffer goes on serving small messages
    EXPECT_EQ(receive_message(*p.accepted), "after");
  }
  g_receive_window_now += 300;  // the window has ended
  {
    pair p;
    std::thread sender([&] { send_message(*p.client, big); });
    EXPECT_EQ(receive_message(*p.accepted), "<-1>");
    sender.join();
  }
  message_clock::set(before);
}

TEST_F(tcpsock_test, receive_time_out_throws_and_keeps_the_connection) {
  pair p;
  fileref out;
  ipaddr from;
  EXPECT_THROW(p.accepted->recvfrom(out, 1, from), tcpsock::timeout);
  char b[4];
  EXPECT_THROW(p.accepted->recvbytes(b, 4, 1), tcpsock::timeout);
  try {
    throw tcpsock::timeout();
  } catch (const uexception& e) {
    EXPECT_EQ(e.describe().rfind("tcp timeout exception\n", 0), 0u);
  }
  EXPECT_EQ(send_message(*p.client, "late"), 4);
  EXPECT_EQ(receive_message(*p.accepted), "late");
}

TEST_F(tcpsock_test, a_reset_peer_reads_as_closed_without_sigpipe) {
  pair p;
  p.accepted->reset();
  EXPECT_TRUE(p.accepted->isclosed());
  int32_t r = 1;
  std::string big(60000, 'z');
  for (int i = 0; i < 50 && r > 0; ++i) r = send_message(*p.client, big);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(p.client->isclosed());
  EXPECT_EQ(send_message(*p.client, "x"), 0);
}

TEST_F(tcpsock_test, close_and_reset_are_idempotent) {
  pair p;
  p.client->close();
  p.client->close();
  p.client->reset();
  EXPECT_TRUE(p.client->isclosed());
  EXPECT_EQ(p.client->fd(), -1);
  p.accepted->reset();
  p.accepted->reset();
  p.accepted->close();
  EXPECT_EQ(p.accepted->fd(), -1);
  // Opening an open implementation fails and leaves it open.
  line_capture lines;
  EXPECT_FALSE(p.server->open(""));
  EXPECT_TRUE(lines.contains("tcpsockimpl::open socket already open"));
  EXPECT_FALSE(p.server->isclosed());
}

TEST_F(tcpsock_test, connect_failures_and_time_outs) {
  // Nobody listens: refused at once, with or without a time-out.
  int port;
  {
    tcpsockimpl gone(0, 0, false);
    ASSERT_TRUE(gone.open(""));
    port = bound_port(gone);
  }
  for (double seconds : {0.0, 0.0001, 2.0}) {
    SCOPED_TRACE(seconds);
    tcpsockimpl c(ipaddr("127.0.0.1", port), 0);
    c.conntimeout = seconds;
    EXPECT_FALSE(c.open(""));
    EXPECT_TRUE(c.isclosed());
    EXPECT_EQ(c.fd(), -1);
  }
  // A listener whose queue is full lets the next connects wait: a positive time-out however small
  // ends them (it never means "no limit").
  tcpsockimpl full(0, 0, false);
  ASSERT_TRUE(full.open(""));
  ASSERT_EQ(full.listen(0), 0);
  std::vector<std::unique_ptr<tcpsockimpl>> clients;
  bool timed_out = false;
  line_capture lines;
  for (int i = 0; i < 16 && !timed_out; ++i) {
    clients.push_back(std::make_unique<tcpsockimpl>(ipaddr("127.0.0.1", bound_port(full)), 0));
    clients.back()->conntimeout = 0.0001;
    timed_out = !clients.back()->open("");
  }
  EXPECT_TRUE(timed_out);
}

TEST_F(tcpsock_test, descriptors_above_1024_wait_with_poll) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1200";
  std::vector<int> fillers;
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY))
    fillers.push_back(fd);
  {
    pair p;
    EXPECT_GT(p.accepted->fd(), 1024);
    EXPECT_FALSE(p.accepted->waitforsocket(1, true));
    EXPECT_EQ(send_message(*p.client, "high"), 4);
    EXPECT_EQ(receive_message(*p.accepted, 5), "high");
    std::vector<sockimpl*> list{p.client.get(), p.accepted.get()};
    EXPECT_EQ(sockimpl::waitreadable(list, 1), nullptr);
    EXPECT_EQ(send_message(*p.client, "again"), 5);
    EXPECT_EQ(sockimpl::waitreadable(list, 5), p.accepted.get());
  }
  for (int fd : fillers) close(fd);
}

TEST_F(tcpsock_test, injected_faults) {
  // With x07 = 1 and x08 = 0 the countdown starts at 100. A message send passes two points (the
  // single send, then the message), so the 50th send fails, and every later one.
  xflag[7] = 1;
  xflag[8] = 0;
  pair p;
  testing::internal::CaptureStderr();
  int first_failure = 0;
  for (int i = 1; i <= 52; ++i) {
    int32_t r = send_message(*p.client, "m");
    if (r != 1 && first_failure == 0) first_failure = i;
    if (first_failure) {
      EXPECT_EQ(r, -1) << i;
    }
  }
  EXPECT_EQ(first_failure, 50);
  // Receives pass two points each (the single receive and the fill): with one system receive per
  // message the 50th fails, and every later one.
  pair q;
  int received = 0;
  int32_t r = 1;
  for (int i = 1; i <= 52 && r > 0; ++i) {
    const char wire[] = "\x01\x00\x00\x00m";
    ASSERT_EQ(::send(q.client->fd(), wire, 5, MSG_NOSIGNAL), 5);
    fileref out;
    ipaddr from;
    r = q.accepted->recvfrom(out, 5, from);
    if (r > 0) ++received;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(received, 49);
  EXPECT_NE(err.find("*** TCPSEND inserting error (type=2)"), std::string::npos);
  EXPECT_NE(err.find("inserting error (type=1)"), std::string::npos);
}

TEST(tcpsock_threads, close_from_another_thread_wakes_a_blocked_receive) {
  pair p;
  std::thread closer([&] {
    usleep(50000);
    p.accepted->close();
  });
  fileref out;
  ipaddr from;
  EXPECT_EQ(p.accepted->recvfrom(out, 0, from), 0);
  closer.join();
  EXPECT_TRUE(p.accepted->isclosed());
  EXPECT_EQ(p.accepted->fd(), -1);
}

TEST(tcpsock_threads, one_sender_and_one_receiver_at_once) {
  pair p;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) send_message(*p.client, std::to_string(i));
  });
  int i = 0;
  for (; i < 200; ++i)
    if (receive_message(*p.accepted) != std::to_string(i)) break;
  sender.join();
  EXPECT_EQ(i, 200);
}

}  // namespace
