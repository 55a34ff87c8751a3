/*
 * Turns host names into addresses and addresses into text, in a dual-stack edition and an
 * IPv4-only one. A lookup asks an in-process host table first and goes to the system resolver only
 * when the table lacks the name. Host-name lookups of both editions share one helper that copies
 * the resolver's answer out under the edition's lock. Questions about this machine feed its own
 * name through the same lookups, so a table entry for that name changes their answers too.
 */
#include "net/netsys.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/xflag.h"
#include "platform/uwrapper.h"
#include "text/format.h"

namespace {

// The edition is the array index and must be 0 (netsys) or 1 (netsys4); host-name lookups of
// different editions do not block each other.
std::mutex& edition_lock(int edition) {
  static std::mutex locks[2];
  return locks[edition];
}

// The lock guards the map. No name is stored with an empty list, because set_host erases it
// instead, so a hit means at least one address.
struct host_table {
  std::mutex lock;
  std::map<std::string, std::vector<ip6address>> hosts;  // keyed by the lower-case name
};

host_table& hosts() {
  static host_table* table = new host_table;  // outlives every static user
  return *table;
}

// gethostbyname_r with a buffer that grows as the answer needs; null when nothing was found.
struct host_answer {
  // The pointers in the entry lead into the buffer, so this object must outlive any use of what
  // lookup returned.
  hostent entry{};
  std::vector<char> buffer = std::vector<char>(8192);

  const hostent* lookup(const char* name) {
    for (;;) {
      hostent* result = nullptr;
      int herr = 0;
      int ret = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &herr);
      // ERANGE means the answer did not fit. The buffer doubles from 8192 bytes up to 1048576,
      // seven steps, and a failure at that size counts as nothing found.
      if (ret == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      return ret == 0 ? result : nullptr;
    }
  }
};

void copy_names(const hostent* h, ustring& name, stringlist& aliases) {
  name = ustring::from_cstring(h->h_name);
  for (char** a = h->h_aliases; a && *a; ++a) aliases.push_back(ustring::from_cstring(*a));
}

// The system host lookup under the edition's lock: the answer's names and family, and its IPv4
// values (network order) in order. An address that is not 4 bytes long ends the list with the
// "weird length" error; false then, or when nothing was found.
bool system_hosts(int edition, const ustring& name, ustring& official, stringlist& aliases, int32_t& addrtype,
                  std::vector<uint32_t>& values) {
  std::lock_guard<std::mutex> hold(edition_lock(edition));
  host_answer answer;
  const hostent* h = answer.lookup(name.c_str());
  if (!h) return false;
  copy_names(h, official, aliases);
  addrtype = h->h_addrtype;
  for (char** p = h->h_addr_list; p && *p; ++p) {
    // The length applies to the whole list, so a 16-byte IPv6 answer fails on its first address
    // and no value has been added when false is returned.
    if (h->h_length != 4) {
      debug::error("%s::gethostbyname weird length sin_addr=%llu h_length=%u", edition ? "netsys4" : "netsys", 4ull,
                   static_cast<unsigned>(h->h_length));
      return false;
    }
    uint32_t v;
    memcpy(&v, *p, 4);
    values.push_back(v);
  }
  return !values.empty();
}

}  // namespace

// ---- shared ----

ustring netsys_common::dotted_quad(uint32_t network_value) {
  uint8_t b[4];
  // In network order the bytes in memory are already the octets from left to right, so no swap is
  // needed.
  memcpy(b, &network_value, 4);
  return format_string_std("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool netsys_common::parse_dotted(const ustring& text, uint32_t& network_value) {
  in_addr_t v = inet_addr(text.c_str());
  if (v == INADDR_NONE) return false;
  network_value = v;
  return true;
}

uint32_t netsys_common::dotted_value(const ustring& text) {
  in_addr_t v = inet_addr(text.c_str());
  return v == INADDR_NONE ? 0 : v;
}

bool netsys_common::getprotobyname(protoentry& entry) {
  std::lock_guard<std::mutex> hold(edition_lock(0));
  protoent storage{};
  protoent* result = nullptr;
  char buffer[1024];
  if (getprotobyname_r("icmp", &storage, buffer, sizeof buffer, &result) != 0 || !result) return false;
  entry.name = ustring::from_cstring(result->p_name);
  entry.number = result->p_proto;
  for (char** a = result->p_aliases; a && *a; ++a) entry.aliases.push_back(ustring::from_cstring(*a));
  return true;
}

void netsys_common::set_host(const ustring& name, const std::vector<ip6address>& addresses) {
  host_table& t = hosts();
  std::lock_guard<std::mutex> hold(t.lock);
  if (addresses.empty())
    t.hosts.erase(name.lower().to_std());
  else
    t.hosts[name.lower().to_std()] = addresses;
}

void netsys_common::clear_hosts() {
  host_table& t = hosts();
  std::lock_guard<std::mutex> hold(t.lock);
  t.hosts.clear();
}

bool netsys_common::table_host(const ustring& name, std::vector<ip6address>& addresses) {
  host_table& t = hosts();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.hosts.empty()) return false;
  auto it = t.hosts.find(name.lower().to_std());
  if (it == t.hosts.end()) return false;
  // Copied while the lock is held, so a later set_host or clear_hosts cannot disturb the caller's
  // list.
  addresses = it->second;
  return true;
}

// ---- dual stack ----

addrinfo netsys::hints::to_addrinfo() const {
  addrinfo a;
  // The system call requires the hint members not set below to be zero or null, so everything is
  // cleared first.
  memset(&a, 0, sizeof a);
  a.ai_flags = flags;
  a.ai_family = family;
  a.ai_socktype = socktype;
  a.ai_protocol = protocol;
  return a;
}

bool netsys::gethostbyname(const ustring& name, hostentry& entry) {
  std::vector<ip6address> table;
  if (table_host(name, table)) {
    entry.name = name;
    entry.addrtype = AF_INET;
    for (const ip6address& a : table) entry.addresses.push_back(ipaddr(a, 0));
    return !entry.addresses.empty();
  }
  std::vector<uint32_t> values;
  bool ok = system_hosts(0, name, entry.name, entry.aliases, entry.addrtype, values);
  for (uint32_t v : values)
    entry.addresses.push_back(ipaddr(entry.addrtype == AF_INET ? ip6address::from_ipv4(v) : ip6address(), 0));
  return ok;
}

bool netsys::getaddrinfo(const ustring& name, const hints& request, addrlist& list) {
  addrinfo want = request.to_addrinfo();
  // A process limited to IPv4 overrides the family the caller asked for, even AF_INET6.
  if (sock_address_family() == AF_INET) want.ai_family = AF_INET;
  std::vector<ip6address> table;
  if (table_host(name, table)) {
    list.name = name;
    // For an IPv4 request the filter may leave nothing, yet the result is still true, so callers
    // must check the list as currhostaddr does.
    for (const ip6address& a : table)
      if (want.ai_family != AF_INET || a.is_v4mapped()) list.addresses.push_back(ipaddr(a, 0));
    return true;
  }
  addrinfo* results = nullptr;
  int ret = ::getaddrinfo(name.c_str(), nullptr, &want, &results);
  if (ret != 0) {
    debug::printf("netsys::getaddrinfo failed for %s: %s", name.c_str(),
                  ret == EAI_SYSTEM ? strerror(errno) : gai_strerror(ret));
    return false;
  }
  // The resolver puts the canonical name in the first result, and only when the canonname flag was
  // requested.
  list.name = results && results->ai_canonname ? ustring::from_cstring(results->ai_canonname) : ustring();
  // A result of another family or size adds a blank address, so the list keeps the resolver's
  // count and order.
  for (const addrinfo* r = results; r; r = r->ai_next) {
    if ((r->ai_family == AF_INET && r->ai_addrlen == sizeof(sockaddr_in)) ||
        (r->ai_family == AF_INET6 && r->ai_addrlen == sizeof(sockaddr_in6)))
      list.addresses.push_back(ipaddr(r->ai_addr, r->ai_addrlen));
    else
      list.addresses.push_back(ipaddr());
  }
  freeaddrinfo(results);
  return true;
}

bool netsys::resolve(const ustring& name, const hints& request, addrlist& list) {
  if (!xflag_bit(6, 0x4000000)) return getaddrinfo(name, request, list);
  // The request is not used on this path. Name and addresses replace what the list held, on
  // failure too, whereas getaddrinfo appends its addresses and leaves the list alone when it
  // fails.
  hostentry entry;
  bool ok = gethostbyname(name, entry);
  list.name = entry.name;
  list.addresses = entry.addresses;
  return ok;
}

ustring netsys::currhostname() { return uwrapper::host_name("netsys"); }

ustring netsys::resolve_currhostname() {
  addrlist list;
  hints request;
  request.canonname();
  if (!resolve(currhostname(), request, list)) return ustring();
  return list.name.lower();
}

ustring netsys::currhostaddr() {
  addrlist list;
  if (!resolve(currhostname(), hints(), list) || list.addresses.empty()) return ustring();
  return list.addresses.front().image(false);
}

ustring netsys::address_text(const ip6address& address) {
  uint32_t v = 0;
  if (address.ipv4_value(v)) return dotted_quad(v);
  sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  memcpy(&sa.sin6_addr, address.bytes, 16);
  char text[65];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
      0)
    return ustring();
  return ustring::from_cstring(text);
}

// ---- IPv4 only ----

bool netsys4::gethostbyname(const ustring& name, hostentry& entry) {
  std::vector<ip6address> table;
  if (table_host(name, table)) {
    entry.name = name;
    entry.addrtype = AF_INET;
    for (const ip6address& a : table) {
      uint32_t v = 0;
      // Table addresses without an IPv4 value are skipped; if none is left, the lookup fails
      // without asking the system resolver.
      if (a.ipv4_value(v)) entry.addresses.push_back(ipaddr4(v, 0));
    }
    return !entry.addresses.empty();
  }
  std::vector<uint32_t> values;
  bool ok = system_hosts(1, name, entry.name, entry.aliases, entry.addrtype, values);
  for (uint32_t v : values) entry.addresses.push_back(ipaddr4(v, 0));
  return ok;
}

ustring netsys4::currhostname() { return uwrapper::host_name("netsys4"); }

ustring netsys4::resolve_currhostname() {
  hostentry entry;
  if (!gethostbyname(currhostname(), entry)) return ustring();
  return entry.name.lower();
}

ustring netsys4::currhostaddr() {
  hostentry entry;
  if (!gethostbyname(currhostname(), entry)) return ustring();
  // front needs a non-empty list, which a true result from gethostbyname guarantees.
  return dotted_quad(entry.addresses.front().network_value());
}
