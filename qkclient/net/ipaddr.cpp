/*
 * Converts peer addresses between text, socket structures, raw blocks and one 16-byte form in
 * which IPv4 sits behind a fixed prefix. ipaddr keeps its address bytes in network order, while
 * ipaddr4 keeps a host-order number, so crossing between them swaps bytes; ports are in host order
 * in both. Host names go through the netsys or netsys4 lookups, and parsing picks at random among
 * several results. to_sockaddr follows the process family, which the first sock_address_family()
 * call settles by trying to create an IPv6 socket.
 */
#include "net/ipaddr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "net/netsys.h"
#include "text/format.h"

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills the last 4.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// 0 means not probed yet; a probe stores AF_INET or AF_INET6, neither of which is 0.
std::atomic<int> process_family{0};

// Takes the port as a signed 32-bit value so that the range is tested before callers narrow it to
// 16 bits, where 65536 would turn into 0 and -1 into 65535.
void check_port(int32_t port, const char* source) {
  debug::assertfailed(port >= 0 && port < 0x10000, "port_ < 0x10000", source, __LINE__);
}

// A uniform pick among n (n > 0).
size_t pick(size_t n) { return static_cast<size_t>(rand()) % n; }

void probe_family() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, because the debug calls below may change errno.
    int err = errno;
    if (debug::instance())
      debug::printf(
          "sockaddr_type::sockaddr_type Creating AF_INET6 socket failed with error: '%s'. Setting family to IPv4.",
          ustrerror_text(err).c_str());
    process_family.store(AF_INET);
    return;
  }
  process_family.store(AF_INET6);
  // A refusal here is only reported: the family stays AF_INET6, and the descriptor served just for
  // the probe.
  if (sockaddr_type::unsetipv6_v6only(fd) != 0) output::msg(output::INFO, "Platform allows pure-IPv6 mode only.");
  close(fd);
}

}  // namespace

// ---- the address ----

ip6address ip6address::from_ipv4(uint32_t network_value) {
  ip6address a;
  memcpy(a.bytes, kMappedPrefix, 12);
  memcpy(a.bytes + 12, &network_value, 4);
  return a;
}

bool ip6address::is_v4mapped() const { return memcmp(bytes, kMappedPrefix, 12) == 0; }

bool ip6address::ipv4_value(uint32_t& network_value) const {
  network_value = 0;
  return ipv4_value_keep(network_value);
}

bool ip6address::ipv4_value_keep(uint32_t& network_value) const {
  if (!is_v4mapped()) return false;
  memcpy(&network_value, bytes + 12, 4);
  return true;
}

// Covers fe80 through feff: link-local fe80::/10 and site-local fec0::/10 both have the top bit of
// the second byte set.
bool ip6address::is_link_or_site_local() const { return bytes[0] == 0xFE && (bytes[1] & 0x80) != 0; }

// The low four bits of the second byte are the multicast scope, 0xE being global. The high four
// are flags and are ignored, so ff0e:: and ff1e:: both match.
bool ip6address::is_global_multicast() const { return bytes[0] == 0xFF && (bytes[1] & 0x0F) == 0x0E; }

bool ip6address::is_specified() const {
  for (uint8_t b : bytes)
    if (b) return true;
  return false;
}

bool ip6address::is_any() const {
  uint32_t v4 = 0;
  return !is_specified() || (ipv4_value(v4) && v4 == 0);
}

bool ip6address::is_loopback() const {
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(bytes, kLoop6, 16) == 0 || (is_v4mapped() && bytes[12] == 127);
}

ustring ip6address::text() const { return netsys::address_text(*this); }

uint32_t ip6address::hash(uint32_t seed) const {
  uint32_t h = seed;
  // Each step shifts left by 5 and mixes the top five bits back in, sign-extended by the signed
  // shift. From seed 0 the leading zero bytes leave h at 0, so ::1 hashes to 1; ipaddr passes its
  // port as the seed.
  for (uint8_t b : bytes) h = (h << 5) ^ static_cast<uint32_t>(static_cast<int32_t>(h) >> 27) ^ b;
  return h;
}

fileref ip6address::to_block() const {
  fileref f;
  f.from_bytes(bytes, 16);
  return f;
}

bool ip6address::from_block(const fileref& block) {
  if (block.size() != 16 || !block.constdata()) return false;
  memcpy(bytes, block.constdata(), 16);
  return true;
}

bool ip6address::operator==(const ip6address& other) const { return memcmp(bytes, other.bytes, 16) == 0; }

bool ip6address::operator<(const ip6address& other) const { return memcmp(bytes, other.bytes, 16) < 0; }

// ---- ipaddr ----

ipaddr::ipaddr(const sockaddr* sa, socklen_t length) { set_sockaddr(sa, length); }

ipaddr::ipaddr(const sockaddr_in& sa) {
  if (sa.sin_family == AF_INET) set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

ipaddr::ipaddr(const sockaddr_in6& sa) {
  if (sa.sin6_family == AF_INET6) set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

ipaddr::ipaddr(const ustring& text, int32_t port) {
  resolve(text);
  check_port(port, "ipaddr");
  port_ = static_cast<uint16_t>(port);
}

// network_value() swaps to network order first, since from_ipv4 copies the four bytes as they lie
// in memory.
ipaddr ipaddr::from_ipaddr4(const ipaddr4& v4) { return ipaddr(ip6address::from_ipv4(v4.network_value()), v4.port_); }

void ipaddr::set_sockaddr(const sockaddr* sa, socklen_t length) {
  if (!sa) return;
  // The length must match exactly: passing sizeof(sockaddr_storage) for an IPv4 peer changes
  // nothing. For IPv6 the flow label and scope id are not kept.
  if (sa->sa_family == AF_INET && length == sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    address = ip6address::from_ipv4(in->sin_addr.s_addr);
    port_ = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && length == sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    memcpy(address.bytes, &in6->sin6_addr, 16);
    port_ = ntohs(in6->sin6_port);
  }
}

// In an AF_INET process an address that is not IPv4-mapped answers 0 and leaves out untouched, so
// callers must check the length before using it.
socklen_t ipaddr::to_sockaddr(sockaddr_storage& out) const {
  if (sock_address_family() == AF_INET6) return to_sockaddr_in6(out);
  return to_sockaddr_in(out);
}

socklen_t ipaddr::to_sockaddr_in6(sockaddr_storage& out) const {
  // Clears the flow label and scope id as well, which ipaddr does not hold.
  memset(&out, 0, sizeof out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  memcpy(&in6->sin6_addr, address.bytes, 16);
  return sizeof(sockaddr_in6);
}

socklen_t ipaddr::to_sockaddr_in(sockaddr_storage& out) const {
  if (!address.is_v4mapped()) return 0;
  memset(&out, 0, sizeof out);
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port_);
  memcpy(&in->sin_addr, address.bytes + 12, 4);
  return sizeof(sockaddr_in);
}

ipaddr4 ipaddr::to_ipaddr4() const {
  uint32_t v = 0;
  if (!address.ipv4_value(v)) return ipaddr4();
  ipaddr4 r;
  r.address = ntohl(v);
  r.port_ = port_;
  return r;
}

ustring ipaddr::image(bool with_port) const {
  if (!address.is_specified() && port_ == 0) return "(none)";
  ustring result = "(error)";
  ustring t = text();
  if (!t.isempty()) {
    // Brackets keep the port apart from the colons of an IPv6 address: ::1 with port 80 reads
    // "[::1]:80". A mapped address goes without them.
    bool brackets = with_port && !address.is_v4mapped();
    result = format_string_std("%s%s%s", brackets ? "[" : "", t.c_str(), brackets ? "]" : "");
  }
  if (with_port && port_ != 0) result = format_string_std("%s:%d", result.c_str(), port_);
  return result;
}

// The address is cleared first, so a text that resolves to nothing leaves it unspecified. The two
// loopback literals are answered without a lookup. In a comma list a piece that fails keeps the
// address found so far, and a later one that resolves replaces it.
void ipaddr::resolve(const ustring& text) {
  address = ip6address();
  if (text.isempty()) return;
  if (text.equals_nocase("127.0.0.1")) {
    address = ip6address::from_ipv4(htonl(INADDR_LOOPBACK));
    return;
  }
  if (text.equals("::1")) {
    address.bytes[15] = 1;
    return;
  }
  bool by_hostname = xflag_bit(6, 0x4000000);
  for (const ustring& whole : text.split(',')) {
    ustring piece = whole;
    if (piece.c_str()[0] == '[') {
      // The leading '[' and every trailing ']'.
      size_t n = strlen(piece.c_str());
      size_t end = n;
      while (end > 1 && piece.c_str()[end - 1] == ']') --end;
      // For "[fe80::1]" n is 9 and end stops at 8, so the 7 characters "fe80::1" remain. "[]"
      // stops at end 1 and gives an empty piece.
      piece = ustring(std::string(piece.c_str() + 1, end - 1));
    }
    std::vector<ipaddr> found;
    if (by_hostname) {
      netsys::hostentry entry;
      if (netsys::gethostbyname(piece, entry)) found = entry.addresses;
    } else {
      netsys::addrlist list;
      if (netsys::getaddrinfo(piece, netsys::hints(), list)) found = list.addresses;
    }
    // A random pick spreads connections over the addresses of one name; only the address is taken,
    // so port_ stays.
    if (!found.empty()) address = found[pick(found.size())].address;
  }
}

void ipaddr::from_hostname(int32_t port) {
  check_port(port, "ipaddr");
  port_ = static_cast<uint16_t>(port);
  address = ip6address();
  netsys::addrlist list;
  if (netsys::resolve(netsys::currhostaddr(), netsys::hints(), list) && !list.addresses.empty())
    address = list.addresses.front().address;
}

// The block is the object's own memory: 16 address bytes, then the port in host order. The size
// assertion in the header guarantees that no padding gets in, and from_block accepts only that
// size.
fileref ipaddr::to_block() const {
  fileref f;
  f.from_bytes(this, sizeof *this);
  return f;
}

bool ipaddr::from_block(const fileref& block) {
  if (block.size() != static_cast<int32_t>(sizeof *this) || !block.constdata()) return false;
  memcpy(static_cast<void*>(this), block.constdata(), sizeof *this);
  return true;
}

bool ipaddr::operator<(const ipaddr& other) const {
  // The bytes are in network order, so memcmp sorts addresses numerically; the port decides only
  // between equal addresses.
  int c = memcmp(address.bytes, other.address.bytes, 16);
  return c != 0 ? c < 0 : port_ < other.port_;
}

// ---- ipaddr4 ----

ipaddr4::ipaddr4(uint32_t network_value, int32_t port) : address(ntohl(network_value)) {
  check_port(port, "ipaddr4");
  port_ = static_cast<uint16_t>(port);
}

ipaddr4::ipaddr4(const sockaddr_in& sa) : address(ntohl(sa.sin_addr.s_addr)), port_(ntohs(sa.sin_port)) {}

bool ipaddr4::operator<(const ipaddr4& other) const {
  return address != other.address ? address < other.address : port_ < other.port_;
}

fileref ipaddr4::to_block() const {
  // Packed field by field, because the object itself is padded to 8 bytes.
  char raw[6];
  memcpy(raw, &address, 4);
  memcpy(raw + 4, &port_, 2);
  fileref f;
  f.from_bytes(raw, 6);
  return f;
}

void ipaddr4::from_block(const fileref& block) {
  bool ok = block.size() == 6 && block.constdata();
  debug::assertfailed(ok, "f.size() == sizeof(*this)", "ipaddr4", __LINE__);
  if (!ok) return;
  memcpy(&address, block.constdata(), 4);
  memcpy(&port_, block.constdata() + 4, 2);
}

// The port is added even without an address, so address 0 with port 80 reads "(none):80".
ustring ipaddr4::image() const {
  ustring result = "(none)";
  if (address != 0) {
    ustring t = netsys4::dotted_quad(network_value());
    result = t.isempty() ? ustring("(error)") : t;
  }
  if (port_ != 0) result = format_string_std("%s:%d", result.c_str(), port_);
  return result;
}

void ipaddr4::parse(const ustring& text) {
  address = 0;
  port_ = 0;
  if (text.isempty()) return;
  stringlist pieces = text.split(',');
  for (const ustring& piece : pieces) {
    uint32_t v = 0;
    if (netsys4::parse_dotted(piece, v) && v != 0) {
      address = ntohl(v);
      return;
    }
  }
  if (pieces.isempty()) return;
  // No piece was a usable dotted address, so one piece is chosen at random and looked up; if that
  // fails, the address stays 0.
  netsys4::hostentry entry;
  if (netsys4::gethostbyname(pieces[pick(pieces.size())], entry))
    address = entry.addresses[pick(entry.addresses.size())].address;
}

void ipaddr4::from_hostname(int32_t port) {
  check_port(port, "ipaddr4");
  port_ = static_cast<uint16_t>(port);
  address = ntohl(netsys4::dotted_value(netsys4::currhostaddr()));
}

// ---- the process family ----

int sock_address_family() {
  // Threads that get here together may each probe; the atomic keeps their loads and stores well
  // defined.
  if (process_family.load() == 0) probe_family();
  return process_family.load();
}

sockaddr_type::sockaddr_type(sockaddr_storage& storage) {
  memset(&storage, 0, sizeof storage);
  storage.ss_family = static_cast<sa_family_t>(sock_address_family());
}

// Call it before bind, since Linux refuses to change this option on a bound socket.
int sockaddr_type::unsetipv6_v6only(int fd) {
  int off = 0;
  int ret = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (ret != 0)
    debug::printf(
        "sockaddr_type::unsetipv6_v6only setsockopt to unset IPV6_V6ONLY returns %d '%s'. IPv4-mapped mode is "
        "unavailable.",
        ret, ustrerror_text(errno).c_str());
  return ret;
}

// Goes by the storage's own family, so ss_family must be set first, as the constructor does;
// whatever is not AF_INET6 is treated as IPv4. set_port and address16 follow the same rule.
void sockaddr_type::set_wildcard(sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6)
    memset(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, 0, 16);
  else
    reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr = 0;
}

void sockaddr_type::set_port(sockaddr_storage& storage, uint16_t port) {
  if (storage.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
}

ip6address sockaddr_type::address16(const sockaddr_storage& storage) {
  ip6address a;
  if (storage.ss_family == AF_INET6)
    memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, 16);
  else
    a = ip6address::from_ipv4(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
  return a;
}

socklen_t sockaddr_type::length() {
  return sock_address_family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void sockaddr_type::set_family_for_tests(int family) { process_family.store(family); }
