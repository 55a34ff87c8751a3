// Name resolution: host names to addresses, addresses to numeric text, this machine's name. Two
// editions share one design: netsys (dual stack, ipaddr results) and netsys4 (IPv4 only, ipaddr4
// results, for ipaddr4 and ping).
//
// Every operation may be called from any thread and none throws. The host-name and protocol
// lookups of each edition are serialised by that edition's lock; the address-info lookup runs
// without one. A host table set by tests is consulted before the system resolver, so names such
// as replica hosts resolve to loopback addresses without touching the machine's configuration.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <vector>

#include "net/ipaddr.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// What both editions share: the dotted-quad forms and the protocol lookup.
class netsys_common {
 public:
  struct protoentry {
    ustring name;
    int32_t number = 0;
    stringlist aliases;
  };

  // "%u.%u.%u.%u" of a network-order IPv4 value's bytes in memory order.
  static ustring dotted_quad(uint32_t network_value);
  // inet_addr of the text: false (value untouched) when it answers INADDR_NONE, which it also does
  // for 255.255.255.255.
  static bool parse_dotted(const ustring& text, uint32_t& network_value);
  // inet_addr of the text, 0 in place of INADDR_NONE.
  static uint32_t dotted_value(const ustring& text);
  // The protocol "icmp"; true when the system knows it.
  static bool getprotobyname(protoentry& entry);

  // The test host table: a name (compared without regard to case) answers these addresses before
  // any system lookup. An empty list removes the name; clear_hosts removes all.
  static void set_host(const ustring& name, const std::vector<ip6address>& addresses);
  static void clear_hosts();
  static bool table_host(const ustring& name, std::vector<ip6address>& addresses);
};

class netsys : public netsys_common {
 public:
  struct hints {
    int32_t flags = 0;
    int32_t family = 0;  // 0 any, AF_INET, AF_INET6
    int32_t socktype = 0;
    int32_t protocol = 0;

    hints& addrconfig() { return flags |= AI_ADDRCONFIG, *this; }
    hints& v4mapped() { return flags |= AI_V4MAPPED, *this; }
    hints& canonname() { return flags |= AI_CANONNAME, *this; }
    hints& passive() { return flags |= AI_PASSIVE, *this; }
    hints& ipv4() { return family = AF_INET, *this; }
    hints& ipv6() { return family = AF_INET6, *this; }
    void clear() { *this = hints(); }
    // A zeroed system request carrying the four fields.
    addrinfo to_addrinfo() const;
  };

  struct hostentry {
    ustring name;
    stringlist aliases;
    int32_t addrtype = 0;
    std::vector<ipaddr> addresses;  // port 0
  };

  struct addrlist {
    ustring name;  // canonical name of the first result
    std::vector<ipaddr> addresses;
  };

  // True when at least one address was found.
  static bool gethostbyname(const ustring& name, hostentry& entry);
  static bool getaddrinfo(const ustring& name, const hints& request, addrlist& list);
  // The host-name lookup when xflag[6] bit 0x4000000 is set, else the address-info lookup.
  static bool resolve(const ustring& name, const hints& request, addrlist& list);
  // gethostname in lower case; empty on failure.
  static ustring currhostname();
  // The canonical name of this host in lower case; empty when it cannot be had.
  static ustring resolve_currhostname();
  // The text of this host's first address; empty when there is none.
  static ustring currhostaddr();
  // Dotted text of an IPv4-mapped address, getnameinfo's numeric text of any other; empty on
  // failure.
  static ustring address_text(const ip6address& address);
  static ustring address_text(const ipaddr& address) { return address_text(address.address); }
};

class netsys4 : public netsys_common {
 public:
  struct hostentry {
    ustring name;
    stringlist aliases;
    int32_t addrtype = 0;
    std::vector<ipaddr4> addresses;  // host order, port 0
  };

  static bool gethostbyname(const ustring& name, hostentry& entry);
  static ustring currhostname();
  static ustring resolve_currhostname();
  static ustring currhostaddr();
};
