// A loopback TCP port of a test's own: bound, so that no other program takes it while the test
// uses its number, and listening where the test needs a port another program holds. A port that is
// bound but not listening refuses a dial at once: the port of a peer that is not there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

class loopback_port {
 public:
  explicit loopback_port(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (!listening || ::listen(fd_, 1) == 0) && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~loopback_port() {
    if (fd_ >= 0) ::close(fd_);
  }
  loopback_port(const loopback_port&) = delete;
  loopback_port& operator=(const loopback_port&) = delete;

  // The port's number; 0 when none could be had.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on, held for the whole process.
inline int closed_loopback_port() {
  static const loopback_port held(false);
  return held.port();
}

}  // namespace nettest
