// A packet source for tests: an icmp_endpoint that records what is sent and answers each receive
// with the next canned packet, made from the request that went out (so replies can carry the
// probe's id and sequence). It never sleeps: with no packet left, a wait answers "nothing".
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "net/icmp_endpoint.h"

using packet_bytes = std::vector<uint8_t>;

struct canned_icmp_state {
  // Each maker builds one received packet from the last request sent.
  std::deque<std::function<packet_bytes(const packet_bytes& request)>> replies;
  uint32_t reply_sender = htonl(0x0A000001);  // 10.0.0.1
  // Failures to inject: the negated errno each call answers (0: none).
  int open_error = 0, ttl_error = 0, nonblocking_error = 0, send_error = 0, wait_error = 0, recv_error = 0;
  int64_t send_count = -1;  // bytes reported sent; -1: all of them
  // What happened.
  int protocol = -1, ttl = -1;
  bool nonblocking = false, open = false, closed = false;
  uint32_t bound = 0, destination = 0;
  std::vector<packet_bytes> sent;
  std::vector<int32_t> waits;
};

class canned_icmp_endpoint : public icmp_endpoint {
 public:
  explicit canned_icmp_endpoint(std::shared_ptr<canned_icmp_state> state) : s_(std::move(state)) {}
  static std::unique_ptr<icmp_endpoint> make(const std::shared_ptr<canned_icmp_state>& state) {
    return std::make_unique<canned_icmp_endpoint>(state);
  }

  int open(int protocol) override {
    s_->protocol = protocol;
    if (s_->open_error) return s_->open_error;
    s_->open = true;
    return 0;
  }
  bool is_open() const override { return s_->open; }
  int set_ttl(int ttl) override { return s_->ttl_error ? s_->ttl_error : (s_->ttl = ttl, 0); }
  int set_nonblocking() override { return s_->nonblocking_error ? s_->nonblocking_error : (s_->nonblocking = true, 0); }
  int bind(uint32_t network_address) override { return s_->bound = network_address, 0; }
  int64_t send_to(const uint8_t* data, size_t size, uint32_t network_address) override {
    if (s_->send_error) return s_->send_error;
    s_->destination = network_address;
    s_->sent.emplace_back(data, data + size);
    return s_->send_count >= 0 ? s_->send_count : static_cast<int64_t>(size);
  }
  int wait_readable(int32_t milliseconds) override {
    s_->waits.push_back(milliseconds);
    if (s_->wait_error) return s_->wait_error;
    return s_->replies.empty() ? 0 : 1;
  }
  int64_t recv_from(uint8_t* buffer, size_t size, uint32_t& sender) override {
    if (s_->recv_error) return s_->recv_error;
    if (s_->replies.empty()) return -EAGAIN;
    packet_bytes p = s_->replies.front()(s_->sent.empty() ? packet_bytes() : s_->sent.back());
    s_->replies.pop_front();
    const size_t n = p.size() < size ? p.size() : size;
    if (n > 0) memcpy(buffer, p.data(), n);
    sender = s_->reply_sender;
    return static_cast<int64_t>(n);
  }
  void close() override {
    if (s_->open) s_->closed = true;
    s_->open = false;
  }

 private:
  std::shared_ptr<canned_icmp_state> s_;
};

// Packets as the kernel hands them to a raw socket: an IPv4 header (20 bytes, the given
// time-to-live, source and destination in network order), then the ICMP message.
inline packet_bytes ip_packet(const packet_bytes& icmp_message, uint8_t ttl = 60, uint32_t source = htonl(0x0A000001),
                              uint32_t destination = htonl(0xC0A80105)) {
  packet_bytes p(20, 0);
  p[0] = 0x45;
  p[8] = ttl;
  p[9] = IPPROTO_ICMP;
  memcpy(&p[12], &source, 4);
  memcpy(&p[16], &destination, 4);
  p.insert(p.end(), icmp_message.begin(), icmp_message.end());
  return p;
}

// An echo reply to a request: the request with type 0 (id, sequence and data echoed).
inline packet_bytes echo_reply_to(const packet_bytes& request, uint8_t ttl = 60) {
  packet_bytes m = request;
  m[0] = 0;
  return ip_packet(m, ttl);
}

// An ICMP error message of a type and code quoting the request (IP header and its first 8 bytes).
inline packet_bytes error_about(const packet_bytes& request, uint8_t type, uint8_t code) {
  packet_bytes m = {type, code, 0, 0, 0, 0, 0, 0};
  const packet_bytes quoted = ip_packet(packet_bytes(request.begin(), request.begin() + 8));
  m.insert(m.end(), quoted.begin(), quoted.end());
  return ip_packet(m);
}
