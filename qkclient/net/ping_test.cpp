/*
 * Checks the packet layouts, results and error texts of pingsock and ping, nearly always on canned
 * packets instead of a network. A test fills a shared canned state with reply makers or injected
 * errors, hands an endpoint built on it to the object under test, and afterwards reads from the
 * same state what was sent, waited for, bound or closed. Reply makers receive the request that
 * went out, so they can answer with its real id and sequence. Outcome tables run one fresh state
 * per row. The last test uses a real raw socket and skips itself where none can be opened.
 */
#include "net/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "icmp_canned.h"

namespace {

// The identifier expected in requests is the low 16 bits of the process id, so a pid of 70000
// gives 4464.
uint16_t our_id() { return static_cast<uint16_t>(getpid() & 0xFFFF); }

std::shared_ptr<canned_icmp_state> canned_state() { return std::make_shared<canned_icmp_state>(); }

// Copies two bytes in memory order, without a network byte swap, because the requests store id and
// sequence that way too. The caller must make sure that at + 2 lies within the packet.
uint16_t field16(const packet_bytes& p, size_t at) {
  uint16_t v;
  memcpy(&v, &p[at], 2);
  return v;
}

// A reply maker that changes the echoed sequence, so the packet is someone else's.
packet_bytes foreign_reply(const packet_bytes& request) {
  packet_bytes r = request;
  // Byte 6 is the first byte of the sequence, and an exclusive-or with a non-zero value is certain
  // to change it: 0x01 becomes 0x54. The id stays ours, so the sequence alone has to give the
  // packet away.
  r[6] ^= 0x55;
  return echo_reply_to(r);
}

TEST(ping_packets, checksum_and_request_vectors) {
  // Worked sum: 0001 + F203 + F4F5 + F6F7 = 2DDF0, the carry folds in to DDF2, and the complement
  // is 220D. The result is compared byte by byte as it lies in memory, which holds for either byte
  // order of the machine.
  const uint8_t rfc1071[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  const uint16_t sum = icmp::checksum(rfc1071, sizeof rfc1071);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&sum);
  EXPECT_EQ(b[0], 0x22);
  EXPECT_EQ(b[1], 0x0D);

  uint8_t small[pingsock::REQUEST_SIZE];
  pingsock::build_request(0x1234, 1, small);
  // The words 0800, 3412 and 0100 plus 28 words of 0F0F add up to 1E2B6, folded E2B7, complement
  // 1D48. Id 0x1234 appears as 34 12, so this vector assumes a little-endian machine.
  const uint8_t head[] = {0x08, 0x00, 0x1D, 0x48, 0x34, 0x12, 0x01, 0x00};
  EXPECT_EQ(memcmp(small, head, sizeof head), 0);
  for (size_t i = 8; i < sizeof small; ++i) ASSERT_EQ(small[i], 0x0F) << i;
  // Summing a packet with its checksum in place gives FFFF, here E2B7 + 1D48, whose complement is
  // 0. A receiver verifies a packet in the same way.
  EXPECT_EQ(icmp::checksum(small, sizeof small), 0);

  uint8_t probe[ping::REQUEST_SIZE];
  ping::build_request(0x1234, 7, 0x01020304, probe);
  // The tick 0x01020304 follows the sequence as 04 03 02 01 and is part of the sum: with 14 words
  // of 4141 the total is 3DAA4, folded DAA7, complement 2558.
  const uint8_t probe_head[] = {0x08, 0x00, 0x25, 0x58, 0x34, 0x12, 0x07, 0x00, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(memcmp(probe, probe_head, sizeof probe_head), 0);
  for (size_t i = 12; i < sizeof probe; ++i) ASSERT_EQ(probe[i], 'A') << i;
}

// ---- pingsock

TEST(pingsock, network_and_broadcast_addresses_get_no_socket) {
  for (const char* host : {"10.1.2.255", "10.1.2.0"}) {
    SCOPED_TRACE(host);
    auto s = canned_state();
    EXPECT_EQ(pingsock::ping(host, 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), -1);
    // A time-out or a failed send would also return -1. The untouched protocol and the empty list
    // of sent packets show that the address was refused before the socket was opened.
    EXPECT_EQ(s->protocol, -1);
    EXPECT_TRUE(s->sent.empty());
  }
}

TEST(pingsock, answers_our_echo_reply_after_foreign_packets) {
  auto s = canned_state();
  // Two packets with a wrong sequence come first, so probe has to receive three times before it
  // may return 1.
  s->replies = {foreign_reply, foreign_reply, [](const packet_bytes& r) { return echo_reply_to(r); }};
  pingsock sock("10.1.2.3", 0, pingsock::ipv4_only, canned_icmp_endpoint::make(s));
  ASSERT_TRUE(sock.has_socket());
  EXPECT_EQ(sock.timeout(), 2);
  EXPECT_EQ(sock.probe(), 1);
  EXPECT_EQ(s->protocol, IPPROTO_ICMP);
  EXPECT_EQ(s->destination, inet_addr("10.1.2.3"));
  // Passing over foreign packets must not send the request again: three waits, one packet.
  ASSERT_EQ(s->sent.size(), 1u);
  ASSERT_EQ(s->sent[0].size(), 64u);
  EXPECT_EQ(field16(s->sent[0], 4), our_id());
  EXPECT_EQ(field16(s->sent[0], 6), sock.sequence());
  // Time-out 0 means two seconds per wait.
  EXPECT_EQ(s->waits, (std::vector<int32_t>{2000, 2000, 2000}));
}

TEST(pingsock, what_each_received_packet_means) {
  using maker = std::function<packet_bytes(const packet_bytes&)>;
  // One row is one run of pingsock::ping: the packets that arrive in order, the final result and a
  // log line. Where a skipped packet is the last one, the result is -1, because the next wait
  // finds nothing; the log line then proves that the packet was seen and rejected.
  struct row {
    const char* name;
    std::vector<maker> replies;
    int32_t result;
    const char* line;  // a debug line that must be written, or null
  } rows[] = {
      {"no answer", {}, -1, nullptr},
      {"time exceeded about ours", {[](const packet_bytes& r) { return error_about(r, 11, 0); }}, -4, nullptr},
      {"unreachable", {[](const packet_bytes& r) { return error_about(r, 3, 1); }}, -5, nullptr},
      {"shorter than headers",
       {[](const packet_bytes&) {
         // Three bytes behind a 20-byte IP header make 23, below the 28 that recv needs for the
         // header and 8 bytes of ICMP.
         return ip_packet({0, 0, 0});
       }},
       -3,
       "pingsock::recv too small bytes=23"},
      // Someone else's packets are skipped until nothing more comes.
      {"foreign reply", {foreign_reply}, -1, "pingsock::recv wrong reply"},
      {"echo request seen on the wire",
       {[](const packet_bytes& r) { return ip_packet(r); }},
       -1,
       "pingsock::recv wrong reply"},
      {"time exceeded about another request",
       {[](const packet_bytes& r) {
         packet_bytes other = r;
         // Flipping the lowest bit of the second sequence byte makes the quoted request differ
         // from ours in the sequence alone, so the report must not count as -4.
         other[7] ^= 1;
         return error_about(other, 11, 0);
       }},
       -1,
       "pingsock::recv wrong reply"},
      // A report cut inside the quoted request is not ours: nothing past the bytes is read.
      {"truncated time exceeded",
       {[](const packet_bytes& r) {
         packet_bytes p = error_about(r, 11, 0);
         p.resize(p.size() - 3);
         return p;
       }},
       -1,
       "pingsock::recv wrong reply"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = canned_state();
    s->replies.assign(r.replies.begin(), r.replies.end());
    debug::set_tracing(true);
    line_capture lines;
    EXPECT_EQ(pingsock::ping("10.1.2.3", 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), r.result);
    // Switched off before the log is examined. EXPECT_EQ does not leave the function on a
    // mismatch, so this line is reached and later rows and tests do not inherit tracing.
    debug::set_tracing(false);
    if (r.line) {
      EXPECT_TRUE(lines.contains(r.line));
    }
    // The pingsock lives inside the static ping call and is gone when that returns. The state is
    // shared and outlives the endpoint, so it can still be read here.
    EXPECT_TRUE(s->closed);
  }
}

TEST(pingsock, failures_of_the_socket) {
  auto s = canned_state();
  s->send_error = -ENETUNREACH;
  // One capture spans all the cases below, so each log check looks for a text that the earlier
  // cases do not produce.
  line_capture lines;
  EXPECT_EQ(pingsock::ping("10.1.2.3", 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), -1);
  EXPECT_TRUE(lines.contains("pingsock::send sendto failed dest=10.1.2.3 ("));

  s = canned_state();
  // The endpoint claims that 10 of the 64 bytes went out. A partial send counts as a failure, so
  // probe returns -1 without receiving.
  s->send_count = 10;
  EXPECT_EQ(pingsock::ping("10.1.2.3", 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), -1);
  EXPECT_TRUE(lines.contains("pingsock::send malformed packet ss=10 len=64"));

  s = canned_state();
  // A packet has to be queued so that the wait succeeds and the receive is reached; with an empty
  // queue the result would be the time-out, -1, instead of -2.
  s->replies = {foreign_reply};
  s->recv_error = -EIO;
  EXPECT_EQ(pingsock::ping("10.1.2.3", 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), -2);
  EXPECT_TRUE(lines.contains("pingsock::recv failed ("));

  s = canned_state();
  s->open_error = -EPERM;
  EXPECT_EQ(pingsock::ping("10.1.2.3", 1, pingsock::dual_stack, canned_icmp_endpoint::make(s)), -1);
  EXPECT_TRUE(s->sent.empty());
}

// The counters belong to the process and other tests advance them, so only differences are
// compared. The cast keeps the check right at the wrap: after 65535 the next number is 0, not
// 65536.
TEST(pingsock, each_edition_counts_its_own_sequence) {
  const uint16_t dual = pingsock::next_sequence(pingsock::dual_stack);
  const uint16_t v4 = pingsock::next_sequence(pingsock::ipv4_only);
  EXPECT_EQ(pingsock::next_sequence(pingsock::dual_stack), static_cast<uint16_t>(dual + 1));
  EXPECT_EQ(pingsock::next_sequence(pingsock::ipv4_only), static_cast<uint16_t>(v4 + 1));
}

// ---- ping

TEST(ping, an_echo_reply) {
  auto s = canned_state();
  s->replies = {[](const packet_bytes& r) { return echo_reply_to(r, 60); }};
  ping p("10.1.2.3", "", canned_icmp_endpoint::make(s));
  EXPECT_TRUE(p.answered());
  EXPECT_TRUE(p.path_ok());
  EXPECT_STREQ(p.get_error().c_str(), "");
  EXPECT_STREQ(p.get_target_address().c_str(), "10.1.2.3");
  EXPECT_STREQ(p.get_local_ip().c_str(), "192.168.1.5");
  EXPECT_EQ(p.local_address(), inet_addr("192.168.1.5"));
  // The reply carries a time-to-live of 60, and the estimate is 256 - 60 = 196.
  EXPECT_EQ(p.hops(), 196);
  // A canned reply can arrive within the same clock tick, so zero is a legal reply time.
  EXPECT_GE(p.reply_time(), 0);
  EXPECT_EQ(s->ttl, 30);
  EXPECT_TRUE(s->nonblocking);
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(s->bound, 0u);
  ASSERT_EQ(s->sent.size(), 1u);
  ASSERT_EQ(s->sent[0].size(), 40u);
  EXPECT_EQ(field16(s->sent[0], 4), our_id());
  EXPECT_EQ(s->sent[0][39], 'A');
}

TEST(ping, outcomes_of_a_probe) {
  using maker = std::function<packet_bytes(const packet_bytes&)>;
  const maker ours = [](const packet_bytes& r) { return echo_reply_to(r); };
  // The rows separate path_ok from answered: silence or foreign packets leave the path good, while
  // a report that the host is unreachable clears it. Five foreign packets still leave room for our
  // reply, but the sixth reaches MAX_FOREIGN and ends the probe with our reply unread in the
  // queue.
  struct row {
    const char* name;
    std::vector<maker> replies;
    bool path_ok, answered;
    std::string error;
  } rows[] = {
      {"five foreign, then ours",
       {foreign_reply, foreign_reply, foreign_reply, foreign_reply, foreign_reply, ours},
       true,
       true,
       ""},
      {"six foreign",
       {foreign_reply, foreign_reply, foreign_reply, foreign_reply, foreign_reply, foreign_reply, ours},
       true,
       false,
       ""},
      {"time to live expired",
       {[](const packet_bytes& r) { return error_about(r, 11, 0); }},
       true,
       false,
       "time to live expired \n"},
      {"reassembly time exceeded counts as an answer",
       {[](const packet_bytes& r) { return error_about(r, 11, 1); }},
       true,
       true,
       ""},
      {"host unreachable",
       {[](const packet_bytes& r) { return error_about(r, 3, 1); }},
       false,
       false,
       " Destination Host Unreachable - It may be turned off or misconfigured.\n"},
      {"administratively prohibited",
       {[](const packet_bytes& r) { return error_about(r, 3, 13); }},
       false,
       false,
       std::string(ping::unreachable_text(13)) + "\n"},
      {"unreachable, unknown code",
       {[](const packet_bytes& r) { return error_about(r, 3, 9); }},
       false,
       false,
       " Destination Unreachable - A router or Firewall may be misconfigured or your gateway setting may be wrong\n"},
      {"parameter problem",
       {[](const packet_bytes& r) { return error_about(r, 12, 0); }},
       false,
       false,
       "non-echo type 12recvd\n"},
      {"no answer", {}, true, false, "timed out on receive\n"},
      {"too short",
       {[](const packet_bytes&) {
         return packet_bytes{0x45, 0, 0};
       }},
       true,
       false,
       "Too few bytes from 10.0.0.1\n"},
      // Our own request seen on the loopback, then the reply.
      {"own request, then reply", {[](const packet_bytes& r) { return ip_packet(r); }, ours}, true, true, ""},
      {"truncated unreachable is not ours",
       {[](const packet_bytes& r) {
         packet_bytes p = error_about(r, 3, 1);
         // With the end of the quoted request cut off, the report cannot be matched to ours. It is
         // skipped, and the probe times out with the path still good, unlike the whole report in
         // the row above that clears it.
         p.resize(p.size() - 4);
         return p;
       }},
       true,
       false,
       "timed out on receive\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = canned_state();
    s->replies.assign(r.replies.begin(), r.replies.end());
    ping p("10.1.2.3", "", canned_icmp_endpoint::make(s));
    EXPECT_EQ(p.path_ok(), r.path_ok);
    EXPECT_EQ(p.answered(), r.answered);
    // Whole texts are compared, including the line feed that set_error appends.
    EXPECT_EQ(p.get_error().to_std(), r.error);
    EXPECT_TRUE(s->closed);
  }
}

TEST(ping, failures_before_anything_is_received) {
  // Each inject sets one fault in the state before the probe starts. The faults are negative errno
  // values, while the error texts show them positive: -EPERM is reported as 1.
  struct row {
    const char* name;
    void (*inject)(canned_icmp_state&);
    std::string error;
  } rows[] = {
      {"no raw socket", [](canned_icmp_state& s) { s.open_error = -EPERM; }, "WSASocket() failed with error code: 1\n"},
      {"time to live", [](canned_icmp_state& s) { s.ttl_error = -EINVAL; },
       "Program malfunction, failed to set time to live with error code: 22\n"},
      {"non-blocking", [](canned_icmp_state& s) { s.nonblocking_error = -EBADF; },
       "Program malfunction, could not make socket nonblocking: 9\n"},
      {"send timed out", [](canned_icmp_state& s) { s.send_error = -ETIMEDOUT; }, "timed out on send\n"},
      {"send failed", [](canned_icmp_state& s) { s.send_error = -ENETUNREACH; },
       "sendto failed with error code " + std::to_string(ENETUNREACH) + "\n"},
      {"short send", [](canned_icmp_state& s) { s.send_count = 20; }, "Wrote 20 bytes\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = canned_state();
    r.inject(*s);
    ping p("10.1.2.3", "", canned_icmp_endpoint::make(s));
    EXPECT_FALSE(p.path_ok());
    EXPECT_FALSE(p.answered());
    EXPECT_EQ(p.get_error().to_std(), r.error);
    // Holds for a socket that never opened as well as for one that had to be closed after a later
    // step failed.
    EXPECT_FALSE(s->open);
  }

  auto s = canned_state();
  s->replies = {foreign_reply};
  // An interrupted wait is not retried: the probe ends with an error although a packet is queued.
  s->wait_error = -EINTR;
  ping waited("10.1.2.3", "", canned_icmp_endpoint::make(s));
  EXPECT_FALSE(waited.path_ok());
  EXPECT_EQ(waited.get_error().to_std(), "select failed with error code " + std::to_string(EINTR) + "\n");

  s = canned_state();
  s->replies = {foreign_reply};
  s->recv_error = -EIO;
  ping received("10.1.2.3", "", canned_icmp_endpoint::make(s));
  EXPECT_FALSE(received.path_ok());
  EXPECT_EQ(received.get_error().to_std(), "recvfrom failed with error code " + std::to_string(EIO) + "\n");
}

TEST(ping, an_unresolvable_host) {
  auto s = canned_state();
  // The top-level name invalid is reserved and never resolves, so this needs no particular DNS
  // setup.
  ping p("nosuchhost.invalid", "", canned_icmp_endpoint::make(s));
  EXPECT_EQ(p.get_error().to_std(), "Unable to resolve hostname nosuchhost.invalid(Check your DNS setting and server)\n");
  EXPECT_FALSE(p.path_ok());
  EXPECT_FALSE(p.answered());
  EXPECT_EQ(s->protocol, -1);
}

TEST(ping, the_source_address_is_bound) {
  auto s = canned_state();
  ping from_address("10.1.2.3", "127.0.0.2", canned_icmp_endpoint::make(s));
  EXPECT_EQ(s->bound, inet_addr("127.0.0.2"));
  s = canned_state();
  ping unknown("10.1.2.3", "nosuchhost.invalid", canned_icmp_endpoint::make(s));
  // A source name that does not resolve is replaced by the loopback address; the socket is not
  // left unbound.
  EXPECT_EQ(s->bound, inet_addr("127.0.0.1"));
}

TEST(ping, a_stopping_application_ends_the_probe_as_stopped) {
  runstage::reset();
  // The run stage is shared by the process. It is reset first to drop what earlier tests left, and
  // again right after the probe, before the checks, so that later probes do not stop as well.
  RunStage::current().set_exit(EXIT_CANCELED, "test", false);
  auto s = canned_state();
  // This reply would count as an answer in a running application, so answered() being false shows
  // that the stop took precedence.
  s->replies = {[](const packet_bytes& r) { return echo_reply_to(r); }};
  ping p("10.1.2.3", "", canned_icmp_endpoint::make(s));
  runstage::reset();
  EXPECT_FALSE(p.answered());
  EXPECT_TRUE(p.path_ok());
}

// A real echo of the loopback address, where the process may open raw sockets.
TEST(ping, live_loopback_echo) {
  const int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  // The skip leaves the test at once, so close is not reached with a negative descriptor.
  if (probe < 0) GTEST_SKIP() << "no CAP_NET_RAW: raw ICMP sockets are refused";
  close(probe);
  // With no endpoint given, a raw socket is used. On the loopback it also sees our outgoing
  // request, which has to be passed over before the reply counts.
  EXPECT_EQ(pingsock::ping("127.0.0.1", 2), 1);
  ping p("127.0.0.1", "");
  EXPECT_TRUE(p.answered()) << p.get_error().c_str();
  EXPECT_STREQ(p.get_local_ip().c_str(), "127.0.0.1");
}

}  // namespace
