// Pieces shared by the transport benchmarks (TCP and TLS). Each benchmark runs on one thread of
// its own plus the echo thread below.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "net/ipaddr.h"
#include "net/sockimpl.h"

// The port a socket is bound to.
inline int local_port(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ipaddr(reinterpret_cast<sockaddr*>(&sa), len).port_;
}

// A loopback pair of blocking TCP sockets: the listener, the client and the accepted end.
struct tcp_connection {
  std::unique_ptr<tcpsockimpl> server, client, accepted;
  tcp_connection() {
    server = std::make_unique<tcpsockimpl>(0, 0, false);
    server->open("");
    server->listen(1);
    client = std::make_unique<tcpsockimpl>(ipaddr("127.0.0.1", local_port(server->fd())), 0);
    client->open("");
    ipaddr peer;
    accepted.reset(static_cast<tcpsockimpl*>(server->accept(peer)));
  }
};

// The request/response loop: the accepted socket echoes every run of n bytes on a thread of its
// own, while the client sends one run and reads it back per iteration. The echo ends when the
// loop goes, which closes the client.
template <class Client, class Accepted>
class echo_loop {
 public:
  echo_loop(Client& client, Accepted& accepted, int32_t n)
      : client_(client),
        echo_([&accepted, n] {
          std::vector<char> b(static_cast<size_t>(n));
          while (accepted.recvbytes(b.data(), n, 0) == n && accepted.sendbytes(b.data(), n, 0) == n) {
          }
        }),
        n_(n) {}
  ~echo_loop() {
    client_.close();
    echo_.join();
  }

  void run(benchmark::State& state) {
    std::vector<char> b(static_cast<size_t>(n_), 'x');
    for (auto _ : state) {
      client_.sendbytes(b.data(), n_, 0);
      client_.recvbytes(b.data(), n_, 0);
    }
  }

 private:
  Client& client_;
  std::thread echo_;
  int32_t n_;
};
