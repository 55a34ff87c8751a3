/*
 * Maps the encryption setting's text to a socket type, and a type back to its name for display.
 */
#include "net/socktype.h"

#include <cstring>

#include "base/debug.h"

tsocktype::tsocktype(const ustring& encryption) {
  if (encryption.isempty() || encryption.equals_nocase("proprietary") || encryption.equals_nocase("tcp")) {
    value = tcp;
  } else if (strncmp(encryption.c_str(), "ssl", 3) == 0 || strncmp(encryption.c_str(), "tls", 3) == 0) {
    value = ssl;
  } else {
    debug::error("tsocktype invalid socktype <%s>", encryption.c_str());
  }
}

ustring tsocktype::image() const {
  static const char* const kNames[] = {"sock_unknown", "sock_udp", "sock_tcp", "sock_ssl"};
  // The names are indexed by value, so their order must match it; others give sock_unknown.
  return value >= 0 && value < 4 ? kNames[value] : kNames[0];
}
