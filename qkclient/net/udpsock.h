// The datagram socket: udpsock carries the storage-protocol frames of net/sock.h one per datagram,
// without the stream length, to and from the addresses held in each message; udpsockimpl binds a
// UDP socket to a port (optionally allowed to broadcast) and sends and receives single datagrams.
//
// Thread safety: as sock. One receiver at a time; a close from another thread wakes a waiting
// receive, which then answers 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/sock.h"

class udpsockimpl : public sockimpl {
 public:
  QK_ALLOC_TAG("udpsockimpl")

  // The largest frame: the largest header and the maximum message data size.
  static constexpr int32_t MAX_DATAGRAM = 65506;

  udpsockimpl(int32_t port, int64_t bufsize, bool broadcast) : sockimpl(port, bufsize), broadcast_(broadcast) {}

  bool open(const ustring& netbind) override;
  void close() override;
  bool isclosed() const override { return closed_.load() || fd() < 0; }
  ustring describe() const override;
  ustring name() const override { return "UDP"; }
  // One datagram to the address; the count sent or -1.
  int32_t sendto(const char* bytes, int32_t n, const ipaddr& to) override;
  // One datagram into out (a block of its size) and its sender; 0 when nothing came in time (0
  // seconds: no limit) or the socket was closed meanwhile, negative on error.
  int32_t recvfrom(fileref& out, int32_t timeout, ipaddr& from) override;

 private:
  bool broadcast_;
  std::atomic<bool> closed_{false};
  std::vector<char> buffer_;
};

class udpsock : public sock {
 public:
  QK_ALLOC_TAG("udpsock")

  udpsock(int32_t port, int64_t bufsize, bool broadcast);
  ~udpsock() override;

  bool open() override { return open(ustring()); }
  // Makes the implementation and binds it to the port on the local interface (empty: loopback).
  bool open(const ustring& netbind);
  void close() override;
  sockimpl* getimpl() const override { return impl_; }
  // The bound port (the system's choice for port 0); 0 without an implementation.
  int32_t port() const;

 private:
  bool broadcast_;
  udpsockimpl* impl_ = nullptr;
};
