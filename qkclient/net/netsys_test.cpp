/*
 * Checks address formatting and parsing, the order of host table before system resolver, the
 * IPv4-only restriction and the answers about this machine. The tests steer lookups through
 * process-wide state: the host table, the address family and one xflag word. Resolver tests use
 * loopback literals or a reserved name, so they need no particular network setup.
 */
#include "net/netsys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/xflag.h"
#include "capture.h"

namespace {

class netsys_test : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so table entries, a forced family or the flag cannot
  // leak into the next test.
  void TearDown() override {
    netsys::clear_hosts();
    sockaddr_type::set_family_for_tests(0);
    xflag[6] = 0;
  }
};

TEST_F(netsys_test, address_texts) {
  EXPECT_STREQ(netsys::address_text(ip6address::from_ipv4(inet_addr("10.1.2.3"))).c_str(), "10.1.2.3");
  ip6address loop;
  loop.bytes[15] = 1;
  EXPECT_STREQ(netsys::address_text(loop).c_str(), "::1");
  EXPECT_STREQ(netsys::dotted_quad(inet_addr("192.168.1.250")).c_str(), "192.168.1.250");
}

TEST_F(netsys_test, dotted_parsing) {
  uint32_t v = 7;
  EXPECT_FALSE(netsys::parse_dotted("255.255.255.255", v));
  // The earlier 7 must survive, which shows that a failed parse does not write its output.
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(netsys::parse_dotted("not an address", v));
  EXPECT_EQ(netsys::dotted_value("255.255.255.255"), 0u);
  EXPECT_TRUE(netsys::parse_dotted("10.0.0.1", v));
  EXPECT_EQ(v, inet_addr("10.0.0.1"));
}

TEST_F(netsys_test, host_table_answers_before_the_system) {
  netsys::set_host("SQLREPLICA2", {ip6address::from_ipv4(inet_addr("127.0.0.2"))});
  netsys::addrlist list;
  ASSERT_TRUE(netsys::getaddrinfo("sqlreplica2", netsys::hints(), list));
  ASSERT_EQ(list.addresses.size(), 1u);
  EXPECT_STREQ(list.addresses[0].image().c_str(), "127.0.0.2");
  netsys4::hostentry entry;
  ASSERT_TRUE(netsys4::gethostbyname("SqlReplica2", entry));
  EXPECT_EQ(entry.addresses[0].address, 0x7F000002u);
}

TEST_F(netsys_test, system_lookups_of_loopback) {
  netsys::addrlist list;
  ASSERT_TRUE(netsys::getaddrinfo("::1", netsys::hints(), list));
  ASSERT_FALSE(list.addresses.empty());
  EXPECT_STREQ(list.addresses[0].image(false).c_str(), "::1");
  netsys::hostentry entry;
  ASSERT_TRUE(netsys::gethostbyname("127.0.0.1", entry));
  EXPECT_STREQ(entry.addresses[0].image().c_str(), "127.0.0.1");
  EXPECT_EQ(entry.addresses[0].port_, 0);
}

TEST_F(netsys_test, an_ipv4_process_asks_only_for_ipv4) {
  sockaddr_type::set_family_for_tests(AF_INET);
  // The second address is all zeros and not IPv4-mapped, so the filter drops it and one of the two
  // remains.
  netsys::set_host("dual", {ip6address::from_ipv4(inet_addr("127.0.0.5")), ip6address()});
  netsys::addrlist list;
  netsys::hints want;
  want.ipv6();
  ASSERT_TRUE(netsys::getaddrinfo("dual", want, list));
  ASSERT_EQ(list.addresses.size(), 1u);
  EXPECT_TRUE(list.addresses[0].is_v4mapped());
  // The system resolver is asked for IPv4 too: "::1" has no IPv4 answer.
  line_capture lines;
  netsys::addrlist none;
  EXPECT_FALSE(netsys::getaddrinfo("::1", want, none));
}

TEST_F(netsys_test, failures_are_quiet_results) {
  netsys::addrlist list;
  EXPECT_FALSE(netsys::getaddrinfo("no-such-host.invalid", netsys::hints(), list));
  netsys::hostentry entry;
  EXPECT_FALSE(netsys::gethostbyname("no-such-host.invalid", entry));
  EXPECT_TRUE(entry.addresses.empty());
  // Sends resolve down the host-name lookup; the first call in this test covered the address-info
  // lookup.
  xflag[6] = 0x4000000;
  EXPECT_FALSE(netsys::resolve("no-such-host.invalid", netsys::hints(), list));
}

TEST_F(netsys_test, this_host) {
  ustring name = netsys::currhostname();
  EXPECT_FALSE(name.isempty());
  EXPECT_STREQ(name.c_str(), name.lower().c_str());
  // Gives this machine's name a known address, so the checks below do not depend on how the
  // machine is configured.
  netsys::set_host(name, {ip6address::from_ipv4(inet_addr("127.0.0.9"))});
  EXPECT_STREQ(netsys::currhostaddr().c_str(), "127.0.0.9");
  EXPECT_STREQ(netsys4::currhostaddr().c_str(), "127.0.0.9");
  ipaddr a;
  a.from_hostname(28002);
  EXPECT_STREQ(a.image().c_str(), "127.0.0.9:28002");
  ipaddr4 b;
  b.from_hostname(1);
  EXPECT_STREQ(b.image().c_str(), "127.0.0.9:1");
  netsys::protoentry proto;
  // A system without a protocol database may not know the name, so the number is checked only on
  // success.
  if (netsys::getprotobyname(proto)) {
    EXPECT_EQ(proto.number, 1);
  }
}

}  // namespace
