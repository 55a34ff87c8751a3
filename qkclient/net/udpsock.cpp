/*
 * Binds a UDP socket to a port and moves single datagrams through it, with waiting, retry on
 * interruption and wake-up on close. udpsock owns one udpsockimpl, which open creates anew and the
 * destructor deletes, while close only shuts it and keeps the object. The atomic closed_ flag
 * links a closing thread to a waiting receiver: it is set before the descriptor is closed, and
 * recvfrom checks it to tell a close from an error. open must come before any transfer.
 */
#include "net/udpsock.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/debug.h"
#include "text/format.h"

namespace {

ipaddr udp_port_only(int32_t port) {
  ipaddr a;
  a.port_ = static_cast<uint16_t>(port);
  return a;
}

}  // namespace

// ---- udpsockimpl ----

bool udpsockimpl::open(const ustring& netbind) {
  debug::printf("udpsockimpl::open UDP socket requested");
  int fd = socket(sock_address_family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    debug::error("udpsockimpl::open failed to allocate socket, %s", ustrerror_text(errno).c_str());
    return false;
  }
  // A refused broadcast option is only logged; the socket still opens without it.
  if (broadcast_) {
    debug::printf("udpsockimpl::open broadcast option requested s=%d", fd);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      debug::error("udpsockimpl::open SO_BROADCAST errno=%d %s", errno, ustrerror_text(errno).c_str());
  }
  // Clears what an earlier close left, since recvfrom would otherwise answer 0 for each datagram.
  closed_.store(false);
  if (!initserver(fd, netbind)) {
    sockimpl::close();
    return false;
  }
  if (port_ == 0) {
    // The port the system chose.
    sockaddr_storage sa{};
    socklen_t len = sockaddr_type::length();
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ipaddr(reinterpret_cast<const sockaddr*>(&sa), len).port_;
  }
  return true;
}

void udpsockimpl::close() {
  // Set before the descriptor goes, so a receive woken by the close finds the flag and answers 0
  // instead of reporting an error.
  closed_.store(true);
  sockimpl::close();
}

ustring udpsockimpl::describe() const {
  return format_string_std("udp port=%d fd=%u bufsize=%d isclosed=%d", static_cast<int>(port_),
                           static_cast<unsigned>(fd()), static_cast<int>(bufsize_), isclosed() ? 1 : 0);
}

int32_t udpsockimpl::sendto(const char* bytes, int32_t n, const ipaddr& to) {
  sockaddr_storage sa{};
  socklen_t len;
  if (sock_address_family() == AF_INET6) {
    len = to.to_sockaddr_in6(sa);
  } else {
    len = to.to_sockaddr_in(sa);
    if (len == 0) {
      // Not an IPv4 peer: the unspecified IPv4 address with the port.
      sockaddr_type family(sa);
      sockaddr_type::set_wildcard(sa);
      sockaddr_type::set_port(sa, to.port_);
      len = sockaddr_type::length();
    }
  }
  // Logged only; the send is still tried.
  if (to.port_ == 0) debug::error("port is zero in sendto %s", to.image().c_str());
  io_scope io(*this);
  if (io.fd < 0) return -1;
  int ready;
  // The 60-second limit just starts another round, so this waits until the socket can take data. A
  // failing poll answers 0, a failing send -1.
  do {
    pollfd p{io.fd, POLLOUT, 0};
    ready = poll(&p, 1, 60000);
  } while (ready == 0 || (ready < 0 && errno == EINTR));
  if (ready < 0) return 0;
  ssize_t sent;
  do sent = ::sendto(io.fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    debug::error("udpsockimpl::sendto, ::sendto returned -1, size=%d %s, errno = %d, %s", n, to.image().c_str(), err,
                 ustrerror_text(err).c_str());
    return -1;
  }
  if (sent != n)
    debug::error("udpsockimpl::sendto, ::sendto mismatch %s (req: %d  sent: %d)", to.image().c_str(), n,
                 static_cast<int>(sent));
  return static_cast<int32_t>(sent);
}

int32_t udpsockimpl::recvfrom(fileref& out, int32_t timeout, ipaddr& from) {
  out.release();
  // A wait that ended because of a close goes on to the closed branch below, which logs it.
  if (!waitforsocket(timeout, true) && !closed_.load()) return 0;
  io_scope io(*this);
  ssize_t r = -1;
  // Stands as the error when the descriptor is already gone and recvfrom is never called.
  int err = EBADF;
  if (io.fd >= 0) {
    // The buffer is a member reused by each receive, one reason for allowing a single receiver at
    // a time.
    buffer_.resize(MAX_DATAGRAM);
    sockaddr_storage sa{};
    socklen_t len;
    do {
      // Reset for each try, because recvfrom overwrites it.
      len = sockaddr_type::length();
      r = ::recvfrom(io.fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    } while (r < 0 && errno == EINTR);
    err = errno;
    // A datagram that arrives while the socket is being closed is dropped.
    if (r > 0 && !closed_.load()) {
      from.clear();
      from.set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
      out.from_bytes(buffer_.data(), static_cast<int32_t>(r));
      return static_cast<int32_t>(r);
    }
  }
  if (closed_.load()) {
    debug::printf("udpsockimpl::recvfrom, someone closed us during a recv (errno=%d, errstr=%s)!", err,
                  ustrerror_text(err).c_str());
    return 0;
  }
  // An empty datagram also ends here, and looks to the caller like a timeout.
  if (r >= 0) return 0;
  if (err == ECONNREFUSED)
    debug::printf("udpsockimpl::recvfrom, size=%d %s, returned %d, errno=%d %s", MAX_DATAGRAM, from.image().c_str(),
                  static_cast<int>(r), err, ustrerror_text(err).c_str());
  else
    debug::error("udpsockimpl::recvfrom, size=%d %s, returned %d, errno=%d %s", MAX_DATAGRAM, from.image().c_str(),
                 static_cast<int>(r), err, ustrerror_text(err).c_str());
  return static_cast<int32_t>(r);
}

// ---- udpsock ----

udpsock::udpsock(int32_t port, int64_t bufsize, bool broadcast)
    : sock(tsocktype::udp, udp_port_only(port), bufsize, 0), broadcast_(broadcast) {}

udpsock::~udpsock() {
  if (impl_) impl_->close();
  delete impl_;
}

// Opening again deletes the previous implementation, so a pointer from getimpl must not be kept
// across this call. After a failed open the new object stays in impl_.
bool udpsock::open(const ustring& netbind) {
  if (impl_) {
    impl_->close();
    delete impl_;
  }
  impl_ = new udpsockimpl(addr_.port_, bufsize_, broadcast_);
  return impl_->open(netbind);
}

void udpsock::close() {
  // The object isn't deleted here, as another thread may still be inside its recvfrom.
  if (impl_) impl_->close();
}

int32_t udpsock::port() const { return impl_ ? impl_->port() : 0; }
