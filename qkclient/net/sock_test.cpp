#include "net/sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "diag/debug.h"
#include "diag/debug_aids.h"
#include "net/message_test_support.h"
#include "net/sslcontext.h"
#include "net/sslsockimpl.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace {

// A checker that counts what it is asked and refuses the first privilege test when told to.
struct test_checker : sockpeerchecker {
  std::atomic<int> privilege_calls{0}, timed_out{0};
  std::atomic<int> last_level{-1};
  bool refuse_first = false;
  bool privilege_allowed(int32_t level) override {
    last_level = level;
    return !(refuse_first && privilege_calls++ == 0);
  }
  bool address_allowed(const ipaddr&) override { return true; }
  void peer_timed_out(const ipaddr&) override { ++timed_out; }
};

message sample_message(uint32_t serial, const std::string& data) {
  message m(42);
  m.setserial(serial);
  m.setseq(serial * 2.0);
  m.seterror(MSG_ERR_NONE);
  if (!data.empty()) m.data().from_bytes(data.data(), static_cast<int32_t>(data.size()));
  return m;
}

std::string data_of(message& m) { return std::string(m.data().constdata(), static_cast<size_t>(m.data().size())); }

class sock_pair_test : public ::testing::Test {
 protected:
  void SetUp() override {
    tcpsock::bounce_pause_ms = 0;
    tcpsock::version_wait_seconds = 30;
  }
  void TearDown() override {
    tcpsock::bounce_pause_ms = 30000;
    tcpsock::version_wait_seconds = 30;
  }

  // A listening socket on loopback with the handshake (or without: raw).
  tcpsockp listener(bool handshake = true) {
    tcpsockp s = handshake ? tcpsock::createserverp(kind, 0, 0) : tcpsock::createrawserverp(kind, 0);
    EXPECT_TRUE(s->openserver(""));
    EXPECT_EQ(s->listen(5), 0);
    EXPECT_NE(s->address().port_, 0);  // the port the system chose
    return s;
  }

  static ipaddr loopback(const tcpsockp& server) { return ipaddr("127.0.0.1", server->address().port_); }

  // A client opened on its own thread (its open waits for the server's answer).
  std::future<tcpsockp> connect(const tcpsockp& server, bool handshake = true, uint32_t privilege = 0) {
    ipaddr to = loopback(server);
    return std::async(std::launch::async, [to, handshake, privilege, kind = kind, enctype = enctype] {
      tcpsockp c =
          handshake ? tcpsock::createclientp(kind, to, 0, 0, 5, enctype, "") : tcpsock::createrawclientp(kind, to);
      c->setprivilege(privilege);
      if (!c->open()) c.clear();
      return c;
    });
  }

  // One accepted connection and its client.
  struct pair {
    tcpsockp accepted, client;
  };
  pair connected(const tcpsockp& server, bool handshake = true) {
    std::shared_future<tcpsockp> client = connect(server, handshake).share();
    // A client that gives up closes the listener, so the accept ends instead of waiting for a
    // connection that never comes.
    std::thread guard([client, server] {
      if (!client.get().isset()) server->close();
    });
    ipaddr peer;
    pair p;
    try {
      p.accepted = server->acceptp(peer, nullptr, false);
    } catch (...) {
      // An accept that gives up (a time-out on a loaded machine) fails the test, not the process.
      guard.join();
      throw;
    }
    guard.join();
    p.client = client.get();
    EXPECT_TRUE(p.accepted.isset() && p.client.isset());
    EXPECT_TRUE(peer.address.is_loopback());
    return p;
  }

  // Accepts while the silent peers wait: a good client that comes after their time ran out is the
  // one accepted, each silent peer counted as timed out.
  void accept_past_silent_peers(const tcpsockp& server, int silent_peers) {
    test_checker checker;
    std::future<tcpsockp> pending = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      return connect(server).get();
    });
    ipaddr peer;
    tcpsockp accepted = server->acceptp(peer, &checker, false);
    tcpsockp client = pending.get();
    ASSERT_TRUE(accepted.isset() && client.isset());
    EXPECT_EQ(checker.timed_out.load(), silent_peers);
    message out = sample_message(1, "hi");
    ASSERT_TRUE(client->send(out, 0));
    message in = accepted->recv(5);
    EXPECT_EQ(data_of(in), "hi");
  }

  // Accepts while stalled peers wait with part of what they must send: the stall (run while the
  // server accepts) leaves its bytes, and a good client that comes after it is served long before
  // the stalled peers' time runs out.
  template <class Stall>
  void accept_beside_stalled_peers(const tcpsockp& server, Stall stall) {
    tcpsock::version_wait_seconds = 20;
    test_checker checker;
    std::future<tcpsockp> accepting = std::async(std::launch::async, [&] {
      ipaddr peer;
      return server->acceptp(peer, &checker, false);
    });
    stall();
    tcpsockp client = connect(server).get();
    tcpsockp accepted = accepting.get();
    ASSERT_TRUE(accepted.isset() && client.isset());
    EXPECT_EQ(checker.timed_out.load(), 0);
    message out = sample_message(1, "served");
    ASSERT_TRUE(client->send(out, 0));
    message in = accepted->recv(5);
    EXPECT_EQ(data_of(in), "served");
  }

  // A server that sends one byte of its answer and no more: the client's open fails, it does not
  // throw.
  void a_late_answer_fails_the_open() {
    tcpsock::version_wait_seconds = 1;
    tcpsockp server = listener();
    std::future<tcpsockp> opening = connect(server);
    ipaddr peer;
    tcpsockp accepted = server->acceptp(peer, nullptr, true);
    ASSERT_TRUE(accepted.isset());
    ASSERT_TRUE(accepted->getimpl()->handshake());
    ASSERT_EQ(accepted->sendbytes("\x0d", 1), 1);
    tcpsockp client;
    ASSERT_NO_THROW(client = opening.get());
    EXPECT_TRUE(client.isnull());
  }

  // A raw connection of the server that has sent the bytes and says no more.
  tcpsockp stalled_peer(const tcpsockp& server, const char* bytes, int32_t n) {
    tcpsockp peer = tcpsock::createrawclientp(tsocktype::tcp, loopback(server));
    EXPECT_TRUE(peer->open());
    EXPECT_EQ(peer->sendbytes(bytes, n), n);
    return peer;
  }

  tsocktype kind{tsocktype::tcp};
  ustring enctype;
};

TEST_F(sock_pair_test, accept_and_exchange_frames_both_ways) {
  tcpsockp server = listener();
  auto pending = connect(server);
  ipaddr peer;
  tcpsockp accepted = server->acceptp(peer, nullptr, false);
  tcpsockp client = pending.get();
  ASSERT_TRUE(accepted.isset());
  ASSERT_TRUE(client.isset());
  EXPECT_TRUE(peer.address.is_loopback());
  EXPECT_TRUE(client->getmunge());  // answered 0x3000000D
  EXPECT_TRUE(client->compression());
  EXPECT_TRUE(accepted->compression());  // the client takes compressed frames

  for (const std::string& data : {std::string(), std::string("x"), std::string(5000, 'q')}) {
    SCOPED_TRACE(data.size());
    message out = sample_message(7, data);
    ASSERT_TRUE(client->send(out, 0));
    message in = accepted->recv(5);
    ASSERT_TRUE(in.isok()) << in.image().c_str();
    EXPECT_EQ(in.command(), 42);
    EXPECT_EQ(in.serial(), 7u);
    EXPECT_EQ(data_of(in), data);
  }
  EXPECT_TRUE(accepted->getmunge());  // learned from the first frame

  // Data past the maximum goes compressed and arrives as it was sent.
  message big = sample_message(8, std::string(200000, 'z'));
  ASSERT_TRUE(accepted->send(big, 0));
  EXPECT_TRUE(big.testflags(MSG_FLAG_COMPRESSED));
  message back = client->recv(5);
  ASSERT_TRUE(back.isok()) << back.image().c_str();
  EXPECT_FALSE(back.testflags(MSG_FLAG_COMPRESSED));
  EXPECT_EQ(data_of(back), std::string(200000, 'z'));

  // The peer closing gives a made-up reply of kind 5.
  client->close();
  EXPECT_TRUE(client->isclosed());
  message gone = accepted->recv(5);
  EXPECT_EQ(gone.error(), MSG_ERR_RECVFAILED);
  EXPECT_EQ(gone.kind(), 5);
  message again = sample_message(9, "");
  EXPECT_FALSE(client->send(again, 0));  // a closed socket sends nothing
}

// A message whose trace identifier the debug log samples leaves one line at each end; others none.
TEST_F(sock_pair_test, sampled_trace_identifiers_are_followed_at_both_ends) {
  tcpsockp server = listener();
  auto pending = connect(server);
  ipaddr peer;
  tcpsockp accepted = server->acceptp(peer, nullptr, false);
  tcpsockp client = pending.get();
  ASSERT_TRUE(accepted.isset() && client.isset());
  debug::set_tracing(true);
  debug::set_hash_sample_rate(10000);
  line_capture lines;
  hashcode id;
  id.from_hex("00112233445566778899aabbccddeeff01020304");
  message traced = sample_message(1, "x");
  traced.sethash(id);
  message plain = sample_message(2, "y");  // an all-zero identifier is never sampled
  ASSERT_TRUE(client->send(traced, 0));
  ASSERT_TRUE(accepted->recv(5).isok());
  ASSERT_TRUE(client->send(plain, 0));
  ASSERT_TRUE(accepted->recv(5).isok());
  debug::clear_hash_selection();
  debug::set_tracing(false);
  int sampled = 0;
  for (const std::string& line : lines.lines())
    if (line.find("tracehash=") != std::string::npos) {
      ++sampled;
      EXPECT_NE(line.find(" request message "), std::string::npos) << line;
      EXPECT_NE(line.find("tracehash=00112233445566778899aabbccddeeff01020304"), std::string::npos) << line;
    }
  EXPECT_EQ(sampled, 2);  // "send" at the client, "recv" at the server
}

TEST_F(sock_pair_test, a_server_that_does_not_scramble_answers_so_and_the_client_follows) {
  tcpsockp server = listener();
  server->setmunge(false);
  auto [accepted, client] = connected(server);
  ASSERT_TRUE(accepted.isset() && client.isset());
  EXPECT_FALSE(client->getmunge());  // answered 0x7000000D
  message out = sample_message(3, "abc");
  ASSERT_TRUE(client->send(out, 0));
  message in = accepted->recv(5);
  EXPECT_TRUE(in.isok());
  EXPECT_FALSE(accepted->getmunge());
  EXPECT_EQ(data_of(in), "abc");
}

TEST_F(sock_pair_test, bounce_and_privilege_range) {
  tcpsockp server = listener();
  test_checker checker;
  checker.refuse_first = true;
  std::promise<tcpsockp> accepted;
  std::thread acceptor([&] {
    ipaddr peer;
    accepted.set_value(server->acceptp(peer, &checker, false));
  });
  line_capture lines;
  // Refused by the checker: bounced with the word 0, after the (here short) pause.
  EXPECT_TRUE(connect(server).get().isnull());
  EXPECT_TRUE(lines.contains("tcpsock::chver message connection refused from bouncer"));
  // Privilege 6 is out of range before the checker is asked; 5 passes.
  EXPECT_TRUE(connect(server, true, 6).get().isnull());
  EXPECT_TRUE(lines.contains("tcpsock:accept bad privilege"));
  EXPECT_EQ(checker.privilege_calls.load(), 1);
  tcpsockp client = connect(server, true, 5).get();
  acceptor.join();
  tcpsockp got = accepted.get_future().get();
  ASSERT_TRUE(client.isset() && got.isset());
  EXPECT_EQ(checker.last_level.load(), 5);
  EXPECT_EQ(got->getprivilege(), 5u);
}

TEST_F(sock_pair_test, a_silent_peer_holds_up_no_other_connection) {
  tcpsock::version_wait_seconds = 1;
  tcpsockp server = listener();
  // A peer that connects and never sends its version word.
  tcpsockp silent = tcpsock::createrawclientp(tsocktype::tcp, loopback(server));
  ASSERT_TRUE(silent->open());
  accept_past_silent_peers(server, 1);
}

TEST_F(sock_pair_test, a_peer_that_stalls_in_its_version_word_holds_up_no_other_connection) {
  tcpsockp server = listener();
  tcpsockp stalled;
  accept_beside_stalled_peers(server, [&] { stalled = stalled_peer(server, "\x05", 1); });
}

// A listener on every interface takes peers of this machine's loopback only; one that comes from
// another address is refused, and the connections already waiting are served all the same.
TEST_F(sock_pair_test, a_refused_peer_does_not_stop_the_waiting_connections) {
  in_addr outside{};
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) {
      outside = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      break;
    }
  freeifaddrs(list);
  if (outside.s_addr == 0) GTEST_SKIP() << "no address of this machine away from loopback";
  tcpsock::version_wait_seconds = 20;
  tcpsockp server = tcpsock::createserverp(tsocktype::tcp, 0, 0);
  ASSERT_TRUE(server->openserver("::"));
  ASSERT_EQ(server->listen(5), 0);
  const int32_t port = server->address().port_;
  std::future<tcpsockp> accepting = std::async(std::launch::async, [&] {
    ipaddr peer;
    return server->acceptp(peer, nullptr, false);
  });
  // A client that has connected and not yet sent its word, then the refused peer, then the word.
  tcpsockp waiting = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(waiting->open());
  int refused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = outside;
  to.sin_port = htons(static_cast<uint16_t>(port));
  line_capture lines;
  ASSERT_EQ(::connect(refused, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The word comes once the server has let the refused peer go.
  for (int i = 0; i < 500 && !lines.contains("refused"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(lines.contains("refused"));
  uint8_t word[4];
  store_le32(word, tcpsock::client_word(0, 0));
  ASSERT_EQ(waiting->sendbytes(reinterpret_cast<const char*>(word), 4), 4);
  if (accepting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) server->close();
  EXPECT_TRUE(accepting.get().isset());
  close(refused);
}

TEST_F(sock_pair_test, a_late_version_answer_fails_the_open) { a_late_answer_fails_the_open(); }

TEST_F(sock_pair_test, a_full_waiting_set_leaves_new_connections_queued) {
  tcpsock::version_wait_seconds = 1;
  tcpsock::max_pending = 2;
  tcpsockp server = listener();
  std::vector<tcpsockp> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(tcpsock::createrawclientp(tsocktype::tcp, loopback(server)));
    ASSERT_TRUE(silent.back()->open());
  }
  // Two wait out their time; the third is taken only then, and is still waiting when the good
  // client is served.
  accept_past_silent_peers(server, 2);
  tcpsock::max_pending = 64;
}

TEST_F(sock_pair_test, raw_sockets_exchange_byte_runs_and_raw_messages_without_a_handshake) {
  tcpsockp server = listener(false);
  auto [accepted, client] = connected(server, false);
  ASSERT_TRUE(accepted.isset() && client.isset());
  // The first bytes on the wire are the caller's.
  ASSERT_EQ(client->sendbytes("\x04\x00\x00\x00ping", 8), 8);
  char buffer[8];
  ASSERT_EQ(accepted->recvbytes(buffer, 8, 5), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("\x04\x00\x00\x00ping", 8));
  fileref raw;
  raw.from_bytes("pong", 4);
  ASSERT_TRUE(accepted->send_raw(raw));
  fileref got = client->recv_raw(5);
  EXPECT_EQ(got.to_ustring(), "pong");
  EXPECT_THROW(client->recvbytes(buffer, 4, 1), tcpsock::timeout);

  line_capture lines;
  struct row {
    const char* name;
    char* buffer;
    int32_t n, timeout;
    const char* line;
  } rows[] = {{"no buffer", nullptr, 4, 0, "tcpsock::recvbytes(): Nul data pointer"},
              {"negative length", buffer, -1, 0, "tcpsock::recvbytes(): Negative len"},
              {"no data", buffer, 0, 0, "tcpsock::recvbytes(): No data"},
              {"negative time-out", buffer, 4, -1, "tcpsock::recvbytes(): Negative timeoutsecs"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(client->recvbytes(r.buffer, r.n, r.timeout), -1);
    EXPECT_TRUE(lines.contains(r.line));
  }
  client->close();
  EXPECT_EQ(client->sendbytes("x", 1), -1);
  EXPECT_TRUE(lines.contains("tcpsock::sendbytes(): Closed"));
}

TEST_F(sock_pair_test, waitanyreadable_names_the_socket_with_data) {
  tcpsockp server = listener(false);
  auto [a, ca] = connected(server, false);
  auto [b, cb] = connected(server, false);
  EXPECT_EQ(a->waitanyreadable({b.get()}, 1), nullptr);
  ASSERT_EQ(cb->sendbytes("!", 1), 1);
  EXPECT_EQ(a->waitanyreadable({b.get(), a.get()}, 5), b.get());
}

TEST(sock_factory_test, types_cancel_and_tls_texts) {
  ipaddr to("127.0.0.1", 9);
  EXPECT_EQ(tcpsock::createclient(tsocktype::udp, to, 0, 0), nullptr);
  tcpsockp tcp = tcpsock::createclientp(tsocktype::tcp, to, 0, 65536, 2.5, "tls", "high");
  EXPECT_EQ(tcp->serverbuffersize(), 65536);
  EXPECT_EQ(tcp->conntimeout, 2.5);
  EXPECT_TRUE(tcp->tls.enctype.isempty());
  tcpsockp ssl = tcpsock::createclientp(tsocktype::ssl, to, 0, 65536, 0, "tls", "high");
  EXPECT_EQ(ssl->serverbuffersize(), 0);  // a TLS client asks for no server buffer
  EXPECT_EQ(ssl->tls.identity, "127.0.0.1");
  EXPECT_TRUE(ssl->tls.peer_identity);
  EXPECT_STREQ(ssl->describe().c_str(), "unopened tcp");
  EXPECT_STREQ(ssl->image().c_str(), "Not open");

  RunStage::current().set_exit(EXIT_CANCELED, "test", false);
  EXPECT_EQ(tcpsock::createrawclient(tsocktype::tcp, to), nullptr);
  tcpsockp server = tcpsock::createserverp(tsocktype::tcp, 0, 0);
  EXPECT_TRUE(server.isset());
  runstage::reset();
}

TEST(sock_factory_test, client_word_encodes_privilege_and_rounded_buffer) {
  struct row {
    uint32_t privilege;
    int64_t buffer;
    uint32_t word;
  } rows[] = {
      {0, 0, 0x00800000},
      {5, 0, 0x00800005},
      {0, 8191, 0x00800000},
      {0, 8192, 0x01800000},
      {0, 255 * 16384, 0xFF800000},
      {0, 255 * 16384 + 8192, 0xFF800000},
      {0, int64_t(1) << 40, 0xFF800000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.buffer);
    EXPECT_EQ(tcpsock::client_word(r.privilege, r.buffer), r.word);
  }
}

TEST(sock_factory_test, libinit_reads_the_encryption_option) {
  struct row {
    const char* option;
    int32_t type;
    bool warning, verify;
  } rows[] = {{"tcp", tsocktype::tcp, false, false},
              {"proprietary", tsocktype::tcp, false, false},
              {"tls-sa:RC4-MD5", tsocktype::ssl, true, true},
              {"TLS", tsocktype::ssl, false, false},
              {"sslverify", tsocktype::ssl, false, true}};
  scratch_folder dir;
  testca::issued ca = testca::make_ca();
  testca::write_folder(dir.path(), testca::make_cert(testca::loopback_spec(), &ca), ca);
  for (const row& r : rows) {
    SCOPED_TRACE(r.option);
    line_capture lines;
    EXPECT_EQ(sock::libinit(r.option, dir.path(), "high"), 0);
    EXPECT_EQ(sock::libtype().value, r.type);
    EXPECT_EQ(lines.contains("Discarding old-style cipher option (RC4-MD5), using 'high' instead"), r.warning);
    EXPECT_NE(messageinfo, nullptr);
    // Only TLS starts the TLS context, with the verification the option names.
    EXPECT_EQ(sslcontext::started(), r.type == tsocktype::ssl);
    if (r.type == tsocktype::ssl) {
      EXPECT_EQ(sslcontext::verifypeer(), r.verify);
    }
    sock::libterm();
    EXPECT_FALSE(sslcontext::started());
    EXPECT_EQ(messageinfo, nullptr);
  }
  sock::libterm();  // a second end finds nothing to release
  EXPECT_EQ(messageinfo, nullptr);
  // Verification without a certificate folder cannot start.
  EXPECT_EQ(sock::libinit("tls-sa", dir.path() + "/none", "high"), int32_t(EXIT_SSL_ERROR));
  sock::libterm();
}

// What listens on this machine is never reached through the address a host name that did not
// resolve leaves, nor through an unspecified one.
TEST(sock_factory_test, a_host_without_an_address_fails_the_open) {
  tcpsockp local = tcpsock::createrawserverp(tsocktype::tcp, 0);
  ASSERT_TRUE(local->openserver(""));
  ASSERT_EQ(local->listen(5), 0);
  const int32_t port = local->address().port_;
  for (const char* host : {"no-such-host.invalid", "0.0.0.0", "::"}) {
    SCOPED_TRACE(host);
    line_capture lines;
    for (tsocktype type : {tsocktype(tsocktype::tcp), tsocktype(tsocktype::ssl)}) {
      tcpsockp raw = tcpsock::createrawclientp(type, ipaddr(host, port));
      EXPECT_FALSE(raw->open());
    }
    EXPECT_TRUE(lines.contains("tcpsockimpl::open no address to connect to"));
    EXPECT_EQ(tcpsock::connectportrange(tsocktype::tcp, host, port, 1), nullptr);
    EXPECT_TRUE(lines.contains(std::string("tcpsock::connectportrange() can't resolve address '") + host + "'"));
  }
}

// A listener whose queue is full drops new attempts, as a filtered host does: the probe of its port
// ends at the bound.
TEST(sock_factory_test, a_port_probe_that_gets_no_answer_ends_at_its_bound) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int32_t port = ntohs(sa.sin_port);
  // Fills the queue: attempts until one gets no answer.
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;
  }
  tcpsock::probe_connect_seconds = 1;
  std::future<int32_t> probe =
      std::async(std::launch::async, [port] { return tcpsock::getserverportfromrange("127.0.0.1", port, 1); });
  EXPECT_EQ(probe.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(probe.get(), port);  // nothing accepted it
  tcpsock::probe_connect_seconds = 5;
  for (int fd : queued) close(fd);
  close(listener);
}

TEST(sock_factory_test, port_ranges) {
  tcpsockp busy = tcpsock::createserverp(tsocktype::tcp, 0, 0);
  ASSERT_TRUE(busy->openserver(""));
  ASSERT_EQ(busy->listen(5), 0);
  const int32_t port = busy->address().port_;
  std::future<tcpsockp> accepted = std::async(std::launch::async, [&] {
    ipaddr peer;
    return busy->acceptp(peer, nullptr, false);
  });
  EXPECT_EQ(tcpsock::getserverportfromrange("127.0.0.1", port, 1), -1);
  if (port < 65000) {
    // Another process may hold the next ports: the answer is some later one.
    const int32_t next = tcpsock::getserverportfromrange("127.0.0.1", port, 50);
    EXPECT_GT(next, port);
  }
  EXPECT_EQ(tcpsock::getserverportfromrange("127.0.0.1", 65536, 3), -1);  // no valid port in the range
  EXPECT_EQ(tcpsock::connectportrange(tsocktype::tcp, "127.0.0.1", 65536, 3), nullptr);
  EXPECT_EQ(tcpsock::connectportrange(tsocktype::tcp, "127.0.0.1", port, 0), nullptr);
  tcpsockp client = tcpsock::connectportrangep(tsocktype::tcp, "127.0.0.1", port, 1);
  ASSERT_TRUE(client.isset());
  EXPECT_FALSE(client->isclosed());
  EXPECT_TRUE(accepted.get().isset());
}

// The same pairs over TLS, made by the factories, with this machine's certificate (issued by a
// test CA for the loopback addresses) in the certificate folder.
class sslsock_pair_test : public sock_pair_test {
 protected:
  void SetUp() override {
    sock_pair_test::SetUp();
    kind = tsocktype::ssl;
    // Handshakes of instrumented builds on a busy machine can take seconds.
    sslsockimpl::handshake_limit_s = 30;
  }
  void TearDown() override {
    sock::libterm();
    sslsockimpl::handshake_limit_s = 5;
    sock_pair_test::TearDown();
  }
  // The library start of the encryption option, on a folder whose certificate the signer issued.
  void start(const char* option, const testca::issued* signer = nullptr) {
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), signer ? signer : &ca);
    testca::write_folder(dir.path(), leaf, ca);
    ASSERT_EQ(sock::libinit(option, dir.path(), "high"), 0);
  }
  scratch_folder dir;
  testca::issued ca = testca::make_ca();
};

TEST_F(sslsock_pair_test, frames_and_byte_runs_over_tls) {
  struct row {
    const char* option;
    const char* enctype;
    const char* name;
  } rows[] = {{"tls", "tls", "SSL Cipher="}, {"tls-sa", "tls-sa", "SSLVerify Cipher="}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.option);
    start(r.option);
    enctype = r.enctype;
    tcpsockp server = listener();
    auto [accepted, client] = connected(server);
    ASSERT_TRUE(accepted.isset() && client.isset());
    EXPECT_TRUE(client->isssl());
    EXPECT_TRUE(accepted->isssl());
    EXPECT_EQ(client->getimpl()->name().to_std().rfind(r.name, 0), 0u);
    EXPECT_TRUE(client->getmunge());  // the version handshake ran over TLS
    message out = sample_message(5, std::string(3000, 'v'));
    ASSERT_TRUE(client->send(out, 0));
    message in = accepted->recv(5);
    ASSERT_TRUE(in.isok()) << in.image().c_str();
    EXPECT_EQ(data_of(in), std::string(3000, 'v'));
    message big = sample_message(6, std::string(200000, 'w'));
    ASSERT_TRUE(accepted->send(big, 0));
    message back = client->recv(5);
    EXPECT_EQ(data_of(back), std::string(200000, 'w'));
    sock::libterm();
  }
}

TEST_F(sslsock_pair_test, a_verifying_client_refuses_a_server_of_another_authority) {
  testca::issued stranger = testca::make_ca("Other CA");
  start("tls-sa", &stranger);
  enctype = "tls-sa";
  tcpsockp server = listener();
  auto pending = connect(server);
  std::thread acceptor([&] {
    ipaddr peer;
    server->acceptp(peer, nullptr, false);
  });
  EXPECT_TRUE(pending.get().isnull());
  server->close();
  acceptor.join();
}

TEST_F(sslsock_pair_test, silent_peers_before_and_after_the_tls_handshake_hold_up_no_other_connection) {
  start("tls");
  enctype = "tls";
  tcpsock::version_wait_seconds = 1;
  tcpsockp server = listener();
  // One peer sends nothing at all; one finishes the TLS handshake and never sends its version word.
  tcpsockp silent = tcpsock::createrawclientp(tsocktype::tcp, loopback(server));
  ASSERT_TRUE(silent->open());
  sslsockimpl quiet(loopback(server), 0);
  quiet.conntimeout = 5;
  std::future<bool> quiet_open = std::async(std::launch::async, [&] { return quiet.open(""); });
  accept_past_silent_peers(server, 2);
  EXPECT_TRUE(quiet_open.get());
}

TEST_F(sslsock_pair_test, peers_that_stall_in_the_tls_handshake_or_the_version_word_hold_up_no_other_connection) {
  start("tls");
  enctype = "tls";
  tcpsockp server = listener();
  tcpsockp header;
  sslsockimpl word_piece(loopback(server), 0);
  word_piece.conntimeout = 5;
  accept_beside_stalled_peers(server, [&] {
    // The header of a TLS record whose body never comes; a peer through its handshake that sends
    // one byte of its version word.
    header = stalled_peer(server, "\x16\x03\x01\x02\x00", 5);
    ASSERT_TRUE(word_piece.open(""));
    ASSERT_EQ(word_piece.sendbytes("\x05", 1, 0), 1);
  });
}

TEST_F(sslsock_pair_test, a_late_version_answer_fails_the_open) {
  start("tls");
  enctype = "tls";
  a_late_answer_fails_the_open();
}

TEST_F(sslsock_pair_test, twenty_clients_at_once_are_all_served) {
  start("tls");
  enctype = "tls";
  tcpsock::version_wait_seconds = 20;
  tcpsockp server = listener();
  ASSERT_EQ(server->listen(32), 0);
  constexpr int kClients = 20;
  std::vector<std::future<tcpsockp>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect(server));
  test_checker checker;
  std::vector<tcpsockp> accepted;
  for (int i = 0; i < kClients; ++i) {
    ipaddr peer;
    tcpsockp s = server->acceptp(peer, &checker, false);
    ASSERT_TRUE(s.isset()) << i;
    accepted.push_back(s);
  }
  for (auto& c : clients) EXPECT_TRUE(c.get().isset());
  EXPECT_EQ(checker.timed_out.load(), 0);
}

}  // namespace
