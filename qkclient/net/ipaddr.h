// Addresses of peers: ipaddr, an address of either IP version with a port, held in one
// IPv6-shaped form (an IPv4 address a.b.c.d as ::ffff:a.b.c.d) so IPv4 and IPv6 peers are handled
// alike, and ipaddr4, the IPv4-only form of the storage protocol and ping. sockaddr_type decides
// once per process which address family every socket uses (the counter lockedint of the same
// family is in base/countptr.h).
//
// ipaddr and ipaddr4 are plain values: any thread, no locks. The process family is probed once;
// concurrent first users may both probe and write the same answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "file/fileref.h"
#include "text/ustring.h"

class ipaddr4;

// The 16 address bytes, network order.
struct ip6address {
  uint8_t bytes[16] = {};

  ip6address() = default;
  // The IPv4-mapped form of an IPv4 value given in network order.
  static ip6address from_ipv4(uint32_t network_value);

  bool is_v4mapped() const;
  // The IPv4 value (network order) of an IPv4-mapped address; false otherwise. The first form zeroes
  // the out value before it looks, the second leaves it alone when the address is not mapped.
  bool ipv4_value(uint32_t& network_value) const;
  bool ipv4_value_keep(uint32_t& network_value) const;
  bool is_link_or_site_local() const;
  bool is_global_multicast() const;
  bool is_specified() const;
  // The unspecified address of either version (:: or ::ffff:0.0.0.0), what a host name that did not
  // resolve leaves: a connect to it reaches this machine.
  bool is_any() const;
  bool is_loopback() const;
  // The numeric text (netsys::address_text).
  ustring text() const;
  // The address hash, starting from seed.
  uint32_t hash(uint32_t seed = 0) const;
  // 16 raw bytes; from_block succeeds only for a block of exactly 16 bytes.
  fileref to_block() const;
  bool from_block(const fileref& block);

  bool operator==(const ip6address& other) const;
  bool operator<(const ip6address& other) const;
};

class ipaddr {
 public:
  ipaddr() = default;
  ipaddr(const ip6address& address, uint16_t port) : address(address), port_(port) {}
  ipaddr(const sockaddr* sa, socklen_t length);
  explicit ipaddr(const sockaddr_in& sa);
  explicit ipaddr(const sockaddr_in6& sa);
  // resolve(text), then the port; asserts "port_ < 0x10000".
  ipaddr(const ustring& text, int32_t port);
  // The ipaddr of an ipaddr4 (IPv4-mapped, same port).
  static ipaddr from_ipaddr4(const ipaddr4& v4);

  void clear() { *this = ipaddr(); }
  // AF_INET with length 16 or AF_INET6 with length 28 (sizeof the system structures); any other
  // address leaves the value unchanged.
  void set_sockaddr(const sockaddr* sa, socklen_t length);
  // The socket address of the process family; answers its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // An IPv6 socket address whatever the process family.
  socklen_t to_sockaddr_in6(sockaddr_storage& out) const;
  // An IPv4 socket address for an IPv4-mapped address; 0 (nothing written) otherwise.
  socklen_t to_sockaddr_in(sockaddr_storage& out) const;
  // The ipaddr4 of an IPv4-mapped address; the null ipaddr4 otherwise.
  ipaddr4 to_ipaddr4() const;

  bool is_v4mapped() const { return address.is_v4mapped(); }
  bool isnull() const { return !address.is_specified() && port_ == 0; }
  ustring text() const { return address.text(); }
  // "(none)" for the null value; the address text (IPv6 in brackets when with_port), then ":port"
  // when with_port and the port is not 0.
  ustring image(bool with_port = true) const;
  // Sets the address from a host text (a comma list of names or literals); the port stays.
  void resolve(const ustring& text);
  // This host's first address, with the port.
  void from_hostname(int32_t port);

  uint32_t hash() const { return address.hash(port_); }
  fileref to_block() const;
  bool from_block(const fileref& block);
  bool operator<(const ipaddr& other) const;
  bool operator==(const ipaddr& other) const { return address == other.address && port_ == other.port_; }

  ip6address address;
  uint16_t port_ = 0;
};
static_assert(sizeof(ipaddr) == 18, "ipaddr is 18 bytes without padding");

class ipaddr4 {
 public:
  ipaddr4() = default;
  // From a network-order value; asserts "port_ < 0x10000".
  ipaddr4(uint32_t network_value, int32_t port);
  explicit ipaddr4(const sockaddr_in& sa);

  void clear() { *this = ipaddr4(); }
  uint32_t network_value() const { return htonl(address); }
  bool valid() const { return network_value() != 0 && network_value() != 0xFFFFFFFFu; }
  bool operator<(const ipaddr4& other) const;
  bool operator==(const ipaddr4& other) const { return address == other.address && port_ == other.port_; }
  uint32_t hash() const { return address ^ port_; }
  // 6 raw bytes (address, then port, host order); reading asserts the block is 6 bytes.
  fileref to_block() const;
  void from_block(const fileref& block);
  // "(none)" for address 0, else the dotted text; ":port" whenever the port is not 0.
  ustring image() const;
  // The first dotted piece of a comma list, else one piece looked up by name.
  void parse(const ustring& text);
  void from_hostname(int32_t port);

  uint32_t address = 0;  // host order, 0 = none
  uint16_t port_ = 0;
};

// The address family of every socket of the process: AF_INET6 with IPv4-mapped peers when the
// machine allows IPv6 sockets, else AF_INET.
int sock_address_family();

class sockaddr_type {
 public:
  // Zeroes the storage and writes the process family into it (probing it first).
  explicit sockaddr_type(sockaddr_storage& storage);
  // Clears IPV6_V6ONLY so an IPv6 socket also carries IPv4-mapped peers; the system result.
  static int unsetipv6_v6only(int fd);
  // The unspecified address (IPv6 :: or IPv4 0) of the storage's family, the port field, and the
  // 16-byte form of the storage's address.
  static void set_wildcard(sockaddr_storage& storage);
  static void set_port(sockaddr_storage& storage, uint16_t port);
  static ip6address address16(const sockaddr_storage& storage);
  // The length of a socket address of the process family.
  static socklen_t length();
  // Tests: forces the process family (0 probes again on next use).
  static void set_family_for_tests(int family);
};
