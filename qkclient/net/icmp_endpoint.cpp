/*
 * Sends and receives ICMP through a raw IPv4 socket, and computes the checksum a message carries.
 * The endpoint must be opened first, since the other calls work on the descriptor that open
 * stores. Options, sends, waits and receives turn a failed system call into a negated errno, so
 * callers never read errno themselves.
 */
#include "net/icmp_endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

uint16_t icmp::checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    uint16_t word;
    memcpy(&word, data + i, 2);
    sum += word;
  }
  // An odd last byte goes first in memory in a zeroed word, as if a zero byte followed it.
  if (i < size) {
    uint16_t word = 0;
    memcpy(&word, data + i, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The fold above repeats because adding the carry can carry again: 0x1FFFF gives 0x10000, then
  // 1. No bytes at all give 0xFFFF.
  return static_cast<uint16_t>(~sum);
}

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
int failed() { return -errno; }

class raw_icmp_endpoint final : public icmp_endpoint {
 public:
  ~raw_icmp_endpoint() override { close(); }

  int open(int protocol) override {
    // Drops a descriptor from an earlier open, which the assignment below would otherwise leak.
    close();
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    return fd_ < 0 ? failed() : 0;
  }
  bool is_open() const override { return fd_ >= 0; }
  int set_ttl(int ttl) override { return setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : failed(); }
  int set_nonblocking() override {
    const int flags = fcntl(fd_, F_GETFL);
    return flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : failed();
  }
  int bind(uint32_t network_address) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = network_address;
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : failed();
  }
  int64_t send_to(const uint8_t* data, size_t size, uint32_t network_address) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = network_address;
    const ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n < 0 ? failed() : n;
  }
  int wait_readable(int32_t milliseconds) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, milliseconds);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed();
      // poll reports these flags unasked and counts them as ready, so without this test a broken
      // socket would look readable.
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return -EIO;
      return r > 0 ? 1 : 0;
    }
  }
  // A raw IPv4 socket delivers the IP header too, so the ICMP message starts after it. A packet
  // longer than size is cut, and sender is written only on success.
  int64_t recv_from(uint8_t* buffer, size_t size, uint32_t& sender) override {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    const ssize_t n = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
    if (n < 0) return failed();
    sender = sa.sin_addr.s_addr;
    return n;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second close harmless, which open and the destructor rely on.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<icmp_endpoint> icmp_endpoint::make_raw() { return std::make_unique<raw_icmp_endpoint>(); }
