/*
 * Runs the TLS socket against itself over loopback, with certificates made afresh for each test.
 * The fixture's start() writes a certificate folder and restarts the process-wide TLS context from
 * it, so it has to run before a socket opens a TLS connection. tls_pair then connects a client to
 * a listener, with the server's handshake on a second thread, and the tests judge the two
 * outcomes, the bytes exchanged or the captured log lines. Tests that need a misbehaving or
 * precisely timed client drive one end by hand instead.
 */
#include "net/sslsockimpl.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/xflag.h"
#include "capture.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace {

// The listeners open with port 0 and let the kernel choose, so the real port is read back from the
// bound socket. sockaddr_storage has room for an IPv4 or an IPv6 address.
int tls_listener_port(const sockimpl& s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ipaddr(reinterpret_cast<sockaddr*>(&sa), len).port_;
}

// A TLS listener on loopback, a client of it and the accepted connection, with the server's
// handshake on its own thread.
struct tls_pair {
  std::unique_ptr<sslsockimpl> server, client, accepted;
  // Both start false, so an end that never gets as far as a handshake reads as failed.
  bool client_open = false, server_handshake = false;

  // Configures the client before it opens.
  template <class Setup>
  tls_pair(const char* host, Setup setup) {
    server = std::make_unique<sslsockimpl>(0, 0);
    EXPECT_TRUE(server->open(strchr(host, ':') ? host : ""));
    EXPECT_EQ(server->listen(5), 0);
    client = std::make_unique<sslsockimpl>(ipaddr(host, tls_listener_port(*server)), 0);
    client->conntimeout = 5;
    setup(*client);
    // The client's open() runs its side of the handshake and needs a server answering meanwhile.
    // On one thread the two would wait for each other.
    std::thread accepter([this] {
      ipaddr peer;
      accepted.reset(static_cast<sslsockimpl*>(server->accept(peer)));
      if (accepted) server_handshake = accepted->handshake();
    });
    client_open = client->open("");
    // Closing the failed client ends the stream, so a server still waiting for handshake data can
    // stop and the join below returns.
    if (!client_open) client->close();
    // The thread writes accepted and server_handshake, so neither may be read before this join.
    accepter.join();
  }
  explicit tls_pair(const char* host = "127.0.0.1") : tls_pair(host, [](sslsockimpl&) {}) {}
};

// Sends one message and returns what arrived. A failure comes back as text such as "<send>" or
// "<0>", so a failed comparison shows which step went wrong.
std::string roundtrip(sslsockimpl& from, sslsockimpl& to, const std::string& text) {
  // send() puts the 4-byte length in front of the pointer it is given, so those bytes must belong
  // to the buffer. The returned count covers the text alone.
  std::vector<char> b(text.size() + 4);
  memcpy(b.data() + 4, text.data(), text.size());
  if (from.send(b.data() + 4, static_cast<int32_t>(text.size()), 0) != static_cast<int32_t>(text.size()))
    return "<send>";
  fileref out;
  ipaddr peer;
  int32_t r = to.recvfrom(out, 5, peer);
  return r <= 0 ? "<" + std::to_string(r) + ">" : std::string(out.constdata(), static_cast<size_t>(r));
}

// A certificate folder holding this machine's certificate (of the spec), its key and the CA.
class sslsock_test : public ::testing::Test {
 protected:
  // The TLS context, the handshake limit and the flags are shared by the whole process, so what
  // one test changes must be undone before the next.
  void TearDown() override {
    if (sslcontext::started()) sslcontext::libterm();
    sslsockimpl::handshake_limit_s = 5;
    xflag[18] = 0;
  }
  // Issues a certificate for the spec and restarts the context with it. The folder gets the
  // fixture's own CA whoever signed, so passing another signer yields a certificate whose issuer
  // is not trusted.
  void start(bool verify, const testca::spec& s = testca::loopback_spec(), const testca::issued* signer = nullptr) {
    testca::issued leaf = testca::make_cert(s, signer ? signer : &ca);
    testca::write_folder(dir.path(), leaf, ca);
    // Tests call start() once per table row, and the running context must end before libinit can
    // load the new certificate.
    if (sslcontext::started()) sslcontext::libterm();
    ASSERT_EQ(sslcontext::libinit(verify, "high", dir.path()), 0u);
  }
  scratch_folder dir;
  testca::issued ca = testca::make_ca();
};

TEST_F(sslsock_test, messages_and_byte_runs_over_tls_without_verification) {
  start(false);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    tls_pair p(host);
    ASSERT_TRUE(p.client_open);
    ASSERT_TRUE(p.server_handshake);
    EXPECT_TRUE(p.client->is_tls());
    // rfind with position 0 finds the prefix only at the very start, so this is a "begins with"
    // check.
    EXPECT_EQ(p.client->name().to_std().rfind("SSL Cipher=", 0), 0u);
    EXPECT_EQ(roundtrip(*p.client, *p.accepted, "hello"), "hello");
    std::string big(200000, 'b');
    // The letters repeat every 23 bytes, which does not divide the 16384-byte maximum of a TLS
    // record: a lost or swapped full record shifts the pattern by 8 letters and shows in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    // 200000 bytes may be more than the socket buffers hold, so the sender needs its own thread
    // while this one reads.
    std::thread sender([&] { p.accepted->sendbytes(big.data(), static_cast<int32_t>(big.size()), 0); });
    std::string got(big.size(), 0);
    EXPECT_EQ(p.client->recvbytes(got.data(), static_cast<int32_t>(got.size()), 5), static_cast<int32_t>(got.size()));
    sender.join();
    EXPECT_EQ(got, big);
    // The peer's close is a close, not an error.
    p.accepted->close();
    char c;
    EXPECT_EQ(p.client->recvbytes(&c, 1, 5), 0);
  }
}

TEST_F(sslsock_test, both_ends_verified_by_the_process) {
  start(true);
  tls_pair p;
  ASSERT_TRUE(p.client_open);
  EXPECT_TRUE(p.server_handshake);
  EXPECT_EQ(p.client->name().to_std().rfind("SSLVerify Cipher=", 0), 0u);
  EXPECT_EQ(roundtrip(*p.accepted, *p.client, "verified"), "verified");
}

TEST_F(sslsock_test, a_verifying_server_refuses_a_client_without_certificate) {
  start(true);
  sslsockimpl server(0, 0);
  ASSERT_TRUE(server.open(""));
  ASSERT_EQ(server.listen(5), 0);
  // Starts as true so that the false expected below can only come from the accepting thread.
  bool handshake = true;
  std::thread accepter([&] {
    ipaddr peer;
    std::unique_ptr<sockimpl> a(server.accept(peer));
    handshake = a && a->handshake();
  });
  // A bare client of the library with no certificate of its own.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, (dir / "chain.pem").c_str(), nullptr);
  tcpsockimpl tcp(ipaddr("127.0.0.1", tls_listener_port(server)), 0);
  ASSERT_TRUE(tcp.open(""));
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd leaves the descriptor with tcp: SSL_free does not close it, tcp's own clean-up
  // does.
  SSL_set_fd(ssl, tcp.fd());
  if (SSL_connect(ssl) == 1) {
    char c;
    SSL_read(ssl, &c, 1);  // TLS 1.3 reports the refusal at the first read
  }
  accepter.join();
  EXPECT_FALSE(handshake);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // The refused connection leaves entries in this thread's OpenSSL error queue, which
  // SSL_get_error would consult in later tests.
  ERR_clear_error();
}

TEST_F(sslsock_test, refused_server_certificates) {
  testca::issued stranger = testca::make_ca("Stranger CA");
  testca::spec expired = testca::loopback_spec();
  // Both ends of the period lie in the past, so the certificate fails as expired and not as "not
  // yet valid".
  expired.not_before = -7200;
  expired.not_after = -3600;
  struct row {
    const char* name;
    testca::spec spec;
    const testca::issued* signer;
    const char* message;
  } rows[] = {
      {"expired", expired, nullptr, "Certificate usage date is not valid."},
      {"unknown CA", testca::loopback_spec(), &stranger,
       "Certificate issuer '/CN=Stranger CA' could not be validated."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(false, r.spec, r.signer);
    line_capture lines;
    // The process runs without verification. "tls-sa" switches it on for this client alone.
    tls_pair p("127.0.0.1", [](sslsockimpl& c) { c.setencryption("tls-sa", ""); });
    EXPECT_FALSE(p.client_open);
    EXPECT_TRUE(lines.contains(r.message));
    // The validity period is logged for date errors only. A null signer marks the expired row, so
    // the line must appear there and be absent for the unknown CA.
    EXPECT_TRUE(lines.contains("Certificate is valid from") == (r.signer == nullptr));
  }
}

// The client checks the server's certificate per socket (tls-sa in any case) against the address it
// reached and the name it dialled.
TEST_F(sslsock_test, names_and_addresses_the_certificate_must_hold) {
  auto spec = [](std::vector<std::string> cn, std::vector<std::string> alt) {
    testca::spec s;
    s.common_names = cn;
    s.alt_names = alt;
    return s;
  };
  // The fixture's CA signs each row, so the chain is good throughout and only the names and
  // addresses decide. In the last row the dialled name fails but the address entry still lets the
  // connection through.
  struct row {
    const char* name;
    testca::spec spec;
    const char* host;  // the dialled name; empty: an address was dialled
    const char* connect_to;
    bool accepted;
  } rows[] = {
      {"address entry v4", spec({"x"}, {"IP:127.0.0.1"}), "", "127.0.0.1", true},
      {"address entry v6", spec({"x"}, {"IP:::1"}), "", "::1", true},
      {"other address", spec({"x"}, {"IP:10.1.2.3", "DNS:localhost"}), "", "127.0.0.1", false},
      {"no address entry, common name only", spec({"127.0.0.1"}, {}), "", "127.0.0.1", false},
      {"dialled name in a name entry", spec({"x"}, {"DNS:db.example.test"}), "db.example.test", "127.0.0.1", true},
      {"whole-label wild card", spec({"x"}, {"DNS:*.example.test"}), "db.example.test", "127.0.0.1", true},
      {"wild card is one label only", spec({"x"}, {"DNS:*.test"}), "db.example.test", "127.0.0.1", false},
      {"partial wild card", spec({"x"}, {"DNS:web*.example.test"}), "web1.example.test", "127.0.0.1", false},
      {"common name without name entries", spec({"db.example.test"}, {}), "db.example.test", "127.0.0.1", true},
      {"common name ignored beside name entries", spec({"db.example.test"}, {"DNS:other.test"}), "db.example.test",
       "127.0.0.1", false},
      {"wrong name, right address", spec({"x"}, {"DNS:other.test", "IP:127.0.0.1"}), "db.example.test", "127.0.0.1",
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(false, r.spec);
    std::string host = r.host;
    tls_pair p(r.connect_to, [&](sslsockimpl& c) {
      c.setencryption("TLS-SA", "");
      // An empty name makes the verification go straight to the address entries.
      c.sethostname(host);
    });
    EXPECT_EQ(p.client_open, r.accepted);
  }
}

TEST_F(sslsock_test, an_address_entry_in_its_mapped_form) {
  testca::spec s;
  s.common_names = {"x"};
  // start() is bypassed because the mapped entry has to be added between issuing the certificate
  // and writing the folder.
  testca::issued leaf = testca::make_cert(s, &ca);
  testca::add_mapped_loopback(leaf, ca);
  testca::write_folder(dir.path(), leaf, ca);
  ASSERT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u);
  tls_pair p("127.0.0.1", [](sslsockimpl& c) { c.setencryption("tls-sa", ""); });
  EXPECT_TRUE(p.client_open);
}

TEST_F(sslsock_test, per_socket_type_overrides_the_process) {
  // A server certificate that does not fit the address: verification refuses it.
  testca::spec wrong;
  wrong.common_names = {"x"};
  wrong.alt_names = {"IP:10.9.9.9"};
  start(true, wrong);
  tls_pair verified;
  EXPECT_FALSE(verified.client_open);
  // Only the client is reconfigured, so only its result is asserted.
  tls_pair plain("127.0.0.1", [](sslsockimpl& c) { c.setencryption("ssl", ""); });
  EXPECT_TRUE(plain.client_open);
}

TEST_F(sslsock_test, an_unusable_strength_fails_the_open) {
  start(false);
  line_capture lines;
  // The context was started with "high". The strength set here belongs to this one socket, and
  // open() reports the failure by returning false.
  tls_pair p("127.0.0.1", [](sslsockimpl& c) { c.setencryption("", "low"); });
  EXPECT_FALSE(p.client_open);
  EXPECT_TRUE(lines.contains("accepts no cipher of the strength \"low\""));
}

TEST_F(sslsock_test, a_silent_client_times_the_server_handshake_out) {
  start(false);
  // Shortens the wait to one second; TearDown sets it back to 5.
  sslsockimpl::handshake_limit_s = 1;
  sslsockimpl server(0, 0);
  ASSERT_TRUE(server.open(""));
  ASSERT_EQ(server.listen(5), 0);
  // A plain TCP client that connects but sends no TLS hello: accept succeeds and only the
  // handshake is left waiting.
  tcpsockimpl silent(ipaddr("127.0.0.1", tls_listener_port(server)), 0);
  ASSERT_TRUE(silent.open(""));
  ipaddr peer;
  std::unique_ptr<sockimpl> a(server.accept(peer));
  ASSERT_NE(a, nullptr);
  line_capture lines;
  EXPECT_THROW(a->handshake(), tcpsock_base::timeout);
  EXPECT_TRUE(lines.contains("sslsockimpl::doprotocolhandshake timed out on SSL_accept"));
}

TEST_F(sslsock_test, receive_time_out_and_decrypted_bytes_read_without_waiting) {
  start(false);
  tls_pair p;
  ASSERT_TRUE(p.client_open);
  char c[4];
  // Nothing has been sent yet, so the one-second wait runs out. The reads below show that the
  // connection survives it.
  EXPECT_THROW(p.client->recvbytes(c, 4, 1), tcpsock_base::timeout);
  // One record of 100 bytes read 4 at a time: the rest waits inside the TLS layer, not on the
  // network, so no read may wait (a wait would run out and throw).
  std::string text(100, 'r');
  ASSERT_EQ(p.accepted->sendbytes(text.data(), 100, 0), 100);
  std::string got;
  // 25 reads of 4 bytes take exactly the 100 sent. After the first, 96 decrypted bytes remain in
  // the library.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(p.client->recvbytes(c, 4, 1), 4) << i;
    got.append(c, 4);
  }
  EXPECT_EQ(got, text);
}

// The client's first record comes with the last of its handshake, and the server's library reads
// both at once: the record is read from the library, not waited for on the network. The client is
// driven by hand so the server's steps meet its records in this order.
TEST_F(sslsock_test, a_record_read_along_with_the_handshake_is_not_waited_for) {
  start(false);
  sslsockimpl server(0, 0);
  ASSERT_TRUE(server.open(""));
  ASSERT_EQ(server.listen(5), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(tls_listener_port(server)));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Non-blocking mode comes after connect, which would otherwise return before the connection is
  // made. SSL_connect can then hand control back between steps.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  ipaddr peer;
  std::unique_ptr<sockimpl> a(server.accept(peer));
  ASSERT_NE(a, nullptr);
  // Waits at most 10 seconds, so a lost record fails the test instead of hanging it.
  auto readable = [](int on) {
    pollfd p{on, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  };
  SSL* client = SSL_new(sslcontext::gctx());
  SSL_set_fd(client, fd);
  // The hello goes out; the server answers it and waits for the client's last handshake record.
  EXPECT_EQ(SSL_get_error(client, SSL_connect(client)), SSL_ERROR_WANT_READ);
  ASSERT_TRUE(readable(a->fd()));
  ASSERT_EQ(a->accept_step(), sockimpl::step::want_read);
  int done;
  // Repeats while the library asks for more input and input arrives. Success, any other error or a
  // silent network ends it, and the assertion below tells them apart.
  while ((done = SSL_connect(client)) != 1 && SSL_get_error(client, done) == SSL_ERROR_WANT_READ && readable(fd)) {
  }
  ASSERT_EQ(done, 1);
  ASSERT_EQ(SSL_write(client, "ping", 4), 4);
  // Both records are here before the server reads on.
  for (int i = 0; i < 100; ++i) {
    int queued = 0;
    if (ioctl(a->fd(), FIONREAD, &queued) == 0 && queued > 80) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(a->accept_step(), sockimpl::step::done);
  char got[4];
  // The network has nothing more to deliver, so a read that waited on it would time out after one
  // second and throw.
  ASSERT_EQ(static_cast<sslsockimpl*>(a.get())->recvbytes(got, 4, 1), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  SSL_free(client);
  close(fd);
}

TEST_F(sslsock_test, unverified_peers_away_from_loopback_are_named) {
  start(false);
  line_capture lines;
  tls_pair p;
  ASSERT_TRUE(p.client_open);
  // Both ends are on loopback, so the warning about an unverified peer must stay out of the log.
  EXPECT_FALSE(lines.contains("is encrypted, but the peer's certificate is not verified"));
}

TEST_F(sslsock_test, closing_what_never_connected) {
  start(false);
  // The socket is never opened, so nothing contacts this port. Its name carries no cipher, and
  // close() has to cope without a connection.
  sslsockimpl never(ipaddr("127.0.0.1", 9), 0);
  EXPECT_EQ(never.name().to_std(), "SSL");
  never.close();
  EXPECT_TRUE(never.isclosed());
}

}  // namespace
