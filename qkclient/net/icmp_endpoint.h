// icmp_endpoint: where ping's packets go out and come in. The real endpoint is a raw IPv4 socket
// (which needs CAP_NET_RAW); tests hand ping an endpoint of their own that answers with canned
// packets, so the interpreters run without privileges or a network. Also the ICMP layout constants
// and the Internet checksum both ping facilities share.
//
// Thread safety: an endpoint belongs to the one probe that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace icmp {

// ICMP types read or written here.
constexpr uint8_t ECHO_REPLY = 0;
constexpr uint8_t DEST_UNREACHABLE = 3;
constexpr uint8_t ECHO_REQUEST = 8;
constexpr uint8_t TIME_EXCEEDED = 11;

// Offsets in an ICMP header (after the IP header): type, code, checksum, id, sequence; 8 bytes.
constexpr size_t TYPE = 0, CODE = 1, CHECKSUM = 2, ID = 4, SEQ = 6, HEADER = 8;
// Offsets in an IPv4 header: time-to-live, destination address.
constexpr size_t IP_TTL_AT = 8, IP_DEST = 16;

// The Internet checksum (RFC 1071) of the bytes, in memory order: stored as it is, it makes the
// checksum of the whole packet 0.
uint16_t checksum(const uint8_t* data, size_t size);
// The IP header length from a packet's first byte: (byte & 0x0F) * 4.
inline size_t ip_header_length(const uint8_t* packet) { return static_cast<size_t>(packet[0] & 0x0F) * 4; }

}  // namespace icmp

class icmp_endpoint {
 public:
  virtual ~icmp_endpoint() = default;

  // Every call answers a count or 0 on success and the negated errno on failure.
  // Opens a raw IPv4 socket of the protocol.
  virtual int open(int protocol) = 0;
  virtual bool is_open() const = 0;
  virtual int set_ttl(int ttl) = 0;
  virtual int set_nonblocking() = 0;
  virtual int bind(uint32_t network_address) = 0;
  virtual int64_t send_to(const uint8_t* data, size_t size, uint32_t network_address) = 0;
  // 1 readable, 0 nothing within the time.
  virtual int wait_readable(int32_t milliseconds) = 0;
  // The sender's IPv4 address (network order) goes to sender.
  virtual int64_t recv_from(uint8_t* buffer, size_t size, uint32_t& sender) = 0;
  virtual void close() = 0;

  // A raw socket endpoint (not yet open).
  static std::unique_ptr<icmp_endpoint> make_raw();
};
