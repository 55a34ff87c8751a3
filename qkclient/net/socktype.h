// tsocktype: the type of a socket (datagram, stream or TLS stream) and the type an encryption
// option value names. A plain value: any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class tsocktype {
 public:
  enum : int32_t { unknown = 0, udp = 1, tcp = 2, ssl = 3 };

  tsocktype() = default;
  tsocktype(int32_t value) : value(value) {}  // NOLINT: a type is its value
  // "proprietary", "tcp" or "" (any case): tcp; text starting with "ssl" or "tls" (exact case):
  // ssl; anything else logs an error and stays unknown.
  explicit tsocktype(const ustring& encryption);

  void clear() { value = unknown; }
  // "sock_unknown", "sock_udp", "sock_tcp", "sock_ssl"; "sock_unknown" out of range.
  ustring image() const;
  operator int32_t() const { return value; }  // NOLINT

  int32_t value = unknown;
};
