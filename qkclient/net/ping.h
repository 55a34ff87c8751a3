// ICMP echo ("ping") over raw IPv4 sockets, two independent facilities:
// - pingsock: a small echo socket with a time-out in whole seconds, used through the one-call
//   pingsock::ping of a host name; one sequence counter per name-resolution edition.
// - ping: a one-shot probe that sends one echo request with time-to-live 30, optionally from a
//   given local address, waits up to six seconds, explains ICMP error answers in texts and keeps
//   its findings (path works, host answered, the local address the answer came to, reply time,
//   hop estimate).
// Both need the right to open raw sockets (CAP_NET_RAW); without it the socket cannot be made and
// they report that. Each takes an icmp_endpoint, so tests run them on canned packets.
//
// Thread safety: the sequence counters are process-wide atomics; a pingsock or ping object belongs
// to the thread that made it and blocks it while waiting (at most a few seconds per packet).
#pragma once

#include <cstdint>
#include <memory>

#include "net/icmp_endpoint.h"
#include "text/ustring.h"

class pingsock {
 public:
  enum edition : int { dual_stack = 0, ipv4_only = 1 };  // netsys, netsys4
  static constexpr size_t REQUEST_SIZE = 64;
  static constexpr size_t RECEIVE_SIZE = 1088;
  static constexpr uint8_t FILL = 0x0F;

  // Resolves the host (dotted text, else the IPv4 name lookup) and opens the socket; network and
  // broadcast addresses (last byte 0 or 255) are never pinged. Time-out 0 means 2 seconds. A null
  // endpoint means a raw socket.
  pingsock(const ustring& host, int32_t timeout, edition e = dual_stack, std::unique_ptr<icmp_endpoint> endpoint = {});
  ~pingsock();
  pingsock(const pingsock&) = delete;
  pingsock& operator=(const pingsock&) = delete;

  bool has_socket() const { return socket_ && socket_->is_open(); }
  // True when the whole request went out.
  bool send();
  // 1 our echo reply; 0 someone else's packet; -1 nothing within the time-out; -2 the receive
  // failed; -3 shorter than an IP header and 8 bytes; -4 a time-exceeded report about our request;
  // -5 any other ICMP type.
  int32_t recv();
  // Sends, then receives while packets are not ours and the time-out has not passed: 1 for an
  // answer, else the last recv result; -1 when sending failed.
  int32_t probe();
  // A pingsock on the host, probed when it has a socket; -1 when it has none.
  static int32_t ping(const ustring& host, int32_t timeout, edition e = dual_stack,
                      std::unique_ptr<icmp_endpoint> endpoint = {});

  // The 64-byte request: type 8, code 0, checksum, id and sequence as stored in memory, 56 bytes
  // of 0x0F.
  static void build_request(uint16_t id, uint16_t sequence, uint8_t (&out)[REQUEST_SIZE]);
  // Steps 3 to 6 of recv on a received packet (IP header included).
  static int32_t interpret(const uint8_t* packet, int64_t size, uint16_t id, uint16_t sequence);
  // Takes the next number of the edition's counter (the first is 1).
  static uint16_t next_sequence(edition e);

  int32_t timeout() const { return timeout_; }
  uint16_t id() const { return id_; }
  uint16_t sequence() const { return sequence_; }
  uint32_t destination() const { return destination_; }  // network order; 0 when unresolved

 private:
  int32_t timeout_;
  uint16_t id_;
  uint16_t sequence_;
  std::unique_ptr<icmp_endpoint> socket_;
  uint32_t destination_ = 0;
};

class ping {
 public:
  static constexpr size_t REQUEST_SIZE = 40;
  static constexpr size_t RECEIVE_SIZE = 1024;
  static constexpr int TTL = 30;
  static constexpr int MAX_FOREIGN = 6;
  // Result bits of a probe.
  enum : int32_t { TTL_EXPIRED = 1, NOT_OURS = 2, ECHO_REPLY = 4, ERROR_ANSWER = 8, NOT_SENT = 16, STOPPING = 32 };

  // The whole probe runs here; the findings are left in the members. A null endpoint means a raw
  // socket.
  ping(const ustring& host, const ustring& source, std::unique_ptr<icmp_endpoint> endpoint = {});
  virtual ~ping() = default;
  ping(const ping&) = delete;
  ping& operator=(const ping&) = delete;

  const ustring& get_target() const { return host_; }
  const ustring& get_target_address() const { return host_address_; }
  const ustring& get_local_ip() const { return local_address_text_; }
  // The last error or ICMP explanation, ending with a line feed; empty when none.
  const ustring& get_error() const { return error_; }
  const ustring& source() const { return source_; }
  bool path_ok() const { return path_ok_; }
  bool answered() const { return answered_; }
  int64_t hops() const { return hops_; }
  int32_t reply_time() const { return reply_time_; }
  uint32_t local_address() const { return local_address_; }  // network order

  // The 40-byte request: type 8, code 0, checksum, id, sequence, the tick count at sending (4
  // bytes as stored in memory) and 28 bytes of 'A'.
  static void build_request(uint16_t id, uint16_t sequence, uint32_t tick, uint8_t (&out)[REQUEST_SIZE]);
  // The explanation of a destination-unreachable code.
  static const char* unreachable_text(int32_t code);

 private:
  int32_t probe(icmp_endpoint& socket, uint32_t address);
  int32_t interpret(const uint8_t* packet, int64_t size, uint32_t sender, uint16_t id, uint16_t sequence,
                    uint32_t sent_tick);
  void set_error(const ustring& text) { error_ = text + "\n"; }

  ustring host_;
  ustring host_address_;
  ustring local_address_text_;
  ustring error_;
  ustring source_;
  bool path_ok_ = false;
  bool answered_ = false;
  int64_t hops_ = 0;
  int32_t reply_time_ = 0;
  uint32_t local_address_ = 0;
};
