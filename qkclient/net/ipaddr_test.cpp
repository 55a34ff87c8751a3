/*
 * Checks the address types against literal texts, socket structures and byte blocks with known
 * contents. Name lookups are steered through a host table in netsys that the tests fill with
 * set_host, so the expected addresses are fixed here. That table and flag word 6 are shared by the
 * whole process, and the fixture resets both after each test so that no entry reaches the next
 * one. The helpers v4 and v6 turn literals into 16-byte addresses without going through resolve,
 * which keeps the expected values independent of the code under test.
 */
#include "net/ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "base/xflag.h"
#include "net/netsys.h"

namespace {

// inet_addr answers in network byte order, the form from_ipv4 takes here.
ip6address v4(const char* dotted) { return ip6address::from_ipv4(inet_addr(dotted)); }

// The text must be a valid IPv6 literal, since inet_pton's result is not looked at.
ip6address v6(const char* text) {
  ip6address a;
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

class ipaddr_test : public ::testing::Test {
 protected:
  void TearDown() override {
    netsys::clear_hosts();
    xflag[6] = 0;
  }
};

// Port 0 is left out even when the port is asked for, and an IPv6 address gets brackets only in
// the form with a port. An unspecified address reads "(none)" with port 0 but "[::]:7" with port
// 7.
TEST_F(ipaddr_test, images) {
  struct row {
    ipaddr value;
    bool with_port;
    const char* image;
  } rows[] = {
      {ipaddr(), true, "(none)"},
      {ipaddr(), false, "(none)"},
      {ipaddr(v4("10.1.2.3"), 28002), true, "10.1.2.3:28002"},
      {ipaddr(v4("10.1.2.3"), 28002), false, "10.1.2.3"},
      {ipaddr(v6("fe80::1"), 443), true, "[fe80::1]:443"},
      {ipaddr(v6("fe80::1"), 443), false, "fe80::1"},
      {ipaddr(v6("::1"), 0), true, "[::1]"},
      {ipaddr(ip6address(), 7), true, "[::]:7"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.image);
    EXPECT_STREQ(r.value.image(r.with_port).c_str(), r.image);
  }
  // The IPv4 type differs in one case: an address of 0 with a port keeps the word and adds the
  // port, "(none):80".
  EXPECT_STREQ(ipaddr4().image().c_str(), "(none)");
  EXPECT_STREQ(ipaddr4(0, 80).image().c_str(), "(none):80");
  EXPECT_STREQ(ipaddr4(inet_addr("192.168.0.9"), 0).image().c_str(), "192.168.0.9");
}

TEST_F(ipaddr_test, resolve_loopback_literals_without_a_lookup) {
  netsys::set_host("127.0.0.1", {v4("10.9.9.9")});  // would win if a lookup ran
  netsys::set_host("::1", {v4("10.9.9.9")});
  ipaddr a(ip6address(), 99);
  a.resolve("127.0.0.1");
  EXPECT_TRUE(a.address == v4("127.0.0.1"));
  EXPECT_EQ(a.port_, 99);
  a.resolve("::1");
  EXPECT_TRUE(a.address == v6("::1"));
  // An empty text clears the address yet leaves port 99 alone, so a caller's port survives a
  // failed or empty resolve.
  a.resolve("");
  EXPECT_FALSE(a.address.is_specified());
  EXPECT_EQ(a.port_, 99);
  // The bracketed form goes through the lookup.
  netsys::set_host("::1", {});
  a.resolve("[::1]");
  EXPECT_TRUE(a.address == v6("::1"));
}

TEST_F(ipaddr_test, resolve_takes_the_last_piece_that_resolved) {
  netsys::set_host("replica-a", {v4("127.0.0.2")});
  netsys::set_host("replica-b", {v4("127.0.0.3")});
  ipaddr a("replica-a,replica-b", 5000);
  EXPECT_STREQ(a.image().c_str(), "127.0.0.3:5000");
  // The failing second piece does not wipe out the result of the first.
  a.resolve("replica-a,no-such-host.invalid");
  EXPECT_STREQ(a.image().c_str(), "127.0.0.2:5000");
  a.resolve("no-such-host.invalid");
  EXPECT_FALSE(a.address.is_specified());
  // The host-name lookup by flag word 6 answers from the same table.
  xflag[6] = 0x4000000;
  a.resolve("replica-b");
  EXPECT_STREQ(a.image(false).c_str(), "127.0.0.3");
}

TEST_F(ipaddr_test, socket_addresses_round_trip) {
  ipaddr a(v4("10.0.0.1"), 28002);
  sockaddr_storage s;
  ASSERT_EQ(a.to_sockaddr_in(s), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&s)->sin_port, htons(28002));
  EXPECT_TRUE(ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in)) == a);
  // Overwrites the storage with the IPv6 form, which the mismatched-length check below relies on.
  ASSERT_EQ(a.to_sockaddr_in6(s), sizeof(sockaddr_in6));
  EXPECT_TRUE(ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in6)) == a);
  // A wrong length leaves the value unchanged; an IPv6 address has no IPv4 form.
  ipaddr b(v6("fe80::2"), 1);
  b.set_sockaddr(reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in));
  EXPECT_TRUE(b == ipaddr(v6("fe80::2"), 1));
  EXPECT_EQ(b.to_sockaddr_in(s), 0u);
  EXPECT_TRUE(b.to_ipaddr4() == ipaddr4());
  ipaddr4 four = a.to_ipaddr4();
  EXPECT_EQ(four.address, 0x0A000001u);
  EXPECT_EQ(four.port_, 28002);
  EXPECT_TRUE(ipaddr::from_ipaddr4(four) == a);
}

TEST_F(ipaddr_test, address_predicates_order_and_hash) {
  EXPECT_TRUE(v4("1.2.3.4").is_v4mapped());
  EXPECT_FALSE(v6("::1").is_v4mapped());
  uint32_t value = 5;
  EXPECT_FALSE(v6("::1").ipv4_value(value));
  EXPECT_EQ(value, 0u);
  value = 5;
  // Both getters refuse an address that is not IPv4-mapped; ipv4_value zeroes the output, this one
  // leaves the 5 in place.
  EXPECT_FALSE(v6("::1").ipv4_value_keep(value));
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(v6("fe80::1").is_link_or_site_local());
  EXPECT_TRUE(v6("fec0::1").is_link_or_site_local());
  EXPECT_FALSE(v6("fe40::1").is_link_or_site_local());
  EXPECT_TRUE(v6("ff0e::1").is_global_multicast());
  EXPECT_FALSE(v6("ff02::1").is_global_multicast());
  EXPECT_FALSE(ip6address().is_specified());
  // Bytes compare unsigned; equal addresses order by port.
  EXPECT_TRUE(ipaddr(v4("10.0.0.1"), 9) < ipaddr(v4("200.0.0.1"), 1));
  EXPECT_TRUE(ipaddr(v4("10.0.0.1"), 1) < ipaddr(v4("10.0.0.1"), 2));
  // h := port, then (h << 5) ^ (h >> 27 signed) ^ byte: a port with the top bits set drags the sign.
  ipaddr zero(ip6address(), 0);
  EXPECT_EQ(zero.hash(), 0u);
  ip6address last;
  last.bytes[15] = 0x7f;
  ip6address ones;
  memset(ones.bytes, 0xff, 16);
  // Sixteen rounds of 5 bits move the port's single bit by 80 places, which is 16 modulo 32: 1
  // becomes 0x10000, and the last byte adds 0x7f.
  EXPECT_EQ(ipaddr(last, 1).hash(), 0x1007fu);
  EXPECT_EQ(ipaddr(ones, 0xffff).hash(), 0x8d945df7u);  // the sign fills in from the right shift
  EXPECT_EQ(ipaddr(v4("10.1.2.3"), 28002).hash(), 0xace718bdu);
}

TEST_F(ipaddr_test, blocks) {
  ipaddr a(v6("2001:db8::5"), 0x1234);
  fileref f = a.to_block();
  ASSERT_EQ(f.size(), 18);
  EXPECT_EQ(static_cast<uint8_t>(f.constdata()[16]), 0x34);  // port least significant byte first
  ipaddr b;
  EXPECT_TRUE(b.from_block(f));
  EXPECT_TRUE(a == b);
  // One byte short of the 16 address bytes plus 2 port bytes, so it is refused.
  fileref short_block = f.getslice(0, 17);
  EXPECT_FALSE(b.from_block(short_block));
  ip6address c;
  EXPECT_TRUE(c.from_block(a.address.to_block()));
  EXPECT_TRUE(c == a.address);
  ipaddr4 d(inet_addr("10.0.0.7"), 99), e;
  e.from_block(d.to_block());
  EXPECT_TRUE(d == e);
}

TEST_F(ipaddr_test, ipaddr4_parse_prefers_a_dotted_piece) {
  netsys::set_host("backup-host", {v4("10.7.7.7")});
  struct row {
    const char* text;
    uint32_t address;
  } rows[] = {
      {"", 0},
      {"backup-host,10.0.0.1", 0x0A000001},
      {"0.0.0.0,255.255.255.255,10.0.0.2", 0x0A000002},
      {"backup-host", 0x0A070707},
      {"no-such-host.invalid", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    ipaddr4 a;
    // A port other than 0 beforehand shows that parse itself resets it.
    a.port_ = 5;
    a.parse(r.text);
    EXPECT_EQ(a.address, r.address);
    EXPECT_EQ(a.port_, 0);
  }
}

TEST_F(ipaddr_test, process_family_is_written_into_the_storage) {
  int family = sock_address_family();
  EXPECT_TRUE(family == AF_INET6 || family == AF_INET);
  sockaddr_storage s;
  // The filler ensures that the family read back was written by the constructor and was not there
  // by chance.
  memset(&s, 0x55, sizeof s);
  sockaddr_type t(s);
  EXPECT_EQ(s.ss_family, family);
  sockaddr_type::set_wildcard(s);
  sockaddr_type::set_port(s, 80);
  EXPECT_FALSE(sockaddr_type::address16(s).is_specified() && family == AF_INET6);
}

}  // namespace
