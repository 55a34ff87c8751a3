/*
 * Opens, accepts, waits on and closes sockets, one descriptor per object, which several threads
 * may use at once. The waits, read_nowait, listen and accept count themselves in through enter_io
 * and out through leave_io; a close that finds the count above zero shuts the socket down and
 * leaves the real close to the last one out. open creates the descriptor and passes it to
 * initclient or initserver, whose first step, initsocket, makes the object its owner. A listener
 * turns an admitted peer into a new object through accept_once and createacceptedsocket.
 */
#include "net/sockimpl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/debug.h"
#include "base/xflag.h"
#include "net/netsys.h"
#include "options/client_config_flags.h"
#include "text/format.h"

namespace {

ustring errtext(int err) { return ustrerror_text(err); }

// Milliseconds of a time-out in seconds; a positive time-out is at least 1 ms.
int seconds_to_ms(double seconds) {
  if (seconds <= 0) return 0;
  // 0.0004 s is 0.4 ms and becomes 1, since 0 would make poll return at once. The INT_MAX test
  // must precede the cast, which is undefined for a double outside the range of int.
  double ms = seconds * 1000.0;
  if (ms >= INT_MAX) return INT_MAX;
  return ms < 1 ? 1 : static_cast<int>(ms);
}

int64_t now_ms() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll on one descriptor, again after a signal with the time left; -1 waits without limit.
int poll_one(int fd, short events, int timeout_ms) {
  int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    pollfd p{fd, events, 0};
    int ret = poll(&p, 1, timeout_ms);
    if (ret >= 0 || errno != EINTR) return ret;
    // A wait of 5000 ms interrupted after 1200 goes on with 3800. The floor of 0 matters: a
    // deadline already passed would give a negative number, which poll takes as no limit.
    if (timeout_ms >= 0) timeout_ms = static_cast<int>(std::max<int64_t>(0, end - now_ms()));
  }
}

bool set_blocking(int fd, bool blocking) {
  // Reads the flags first so that only O_NONBLOCK changes and the other status flags survive.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

const ip6address& mapped_loopback() {
  static const ip6address a = ip6address::from_ipv4(htonl(INADDR_LOOPBACK));
  return a;
}

ip6address ipv6_loopback() {
  ip6address a;
  a.bytes[15] = 1;
  return a;
}

}  // namespace

std::string named_exception::describe() const {
  return std::string(name.c_str()) + " exception\n" + uexception::describe();
}

// ---- sockimpl ----

sockimpl::~sockimpl() {
  std::unique_lock<std::mutex> hold(handle_lock_);
  // A pending close has already been carried out by the last leave_io when this wait ends; fd_ is
  // then NO_SOCKET and nothing is closed twice.
  idle_.wait(hold, [this] { return users_ == 0; });
  int fd = fd_;
  fd_ = NO_SOCKET;
  hold.unlock();
  if (fd >= 0) ::close(fd);
}

// A snapshot only: another thread may close the descriptor as soon as the lock is released. Code
// that must keep it open across a system call uses io_scope instead.
int sockimpl::fd() const {
  std::lock_guard<std::mutex> hold(handle_lock_);
  return fd_;
}

int sockimpl::enter_io() {
  std::lock_guard<std::mutex> hold(handle_lock_);
  // A pending close admits no new user, so users_ can only fall from then on and the close is sure
  // to get its turn.
  if (fd_ < 0 || close_pending_) return NO_SOCKET;
  ++users_;
  return fd_;
}

void sockimpl::leave_io() {
  // The descriptor to close is kept in a local and closed after the lock is released; a waiting
  // destructor may have finished by then, so no member may be touched after the block.
  int fd = NO_SOCKET;
  {
    std::lock_guard<std::mutex> hold(handle_lock_);
    if (--users_ == 0) {
      if (close_pending_) {
        fd = fd_;
        fd_ = NO_SOCKET;
        close_pending_ = false;
      }
      // Notifying under the lock keeps the destructor's wait from returning, and idle_ from being
      // destroyed, while notify_all still runs.
      idle_.notify_all();
    }
  }
  if (fd >= 0 && ::close(fd) != 0) debug::printf("sockimpl::close  close(socket) error %d", errno);
}

// Overwrites fd_ without closing what it held, so the object must have no socket at this point.
void sockimpl::adopt(int fd) {
  std::lock_guard<std::mutex> hold(handle_lock_);
  fd_ = fd;
  close_pending_ = false;
}

void sockimpl::close() { close_socket(SHUT_RDWR); }

// Without a user the descriptor is closed here. With two users, the close is marked pending, the
// first leave_io brings the count to 1, and the second brings it to 0 and closes. A repeated call
// finds no descriptor or a pending close and returns.
void sockimpl::close_socket(int how) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(handle_lock_);
    if (fd_ < 0 || close_pending_) return;
    if (users_ > 0) {
      // Wakes the transfer; its end closes the descriptor.
      shutdown(fd_, how);
      close_pending_ = true;
      return;
    }
    // Taken out of the object under the lock, so of two closing threads only one gets the
    // descriptor.
    fd = fd_;
    fd_ = NO_SOCKET;
  }
  if (::close(fd) != 0) debug::printf("sockimpl::close  close(socket) error %d", errno);
}

// The base class has no stream or datagram transfer and cannot listen or accept; a subclass that
// offers one of these overrides it, and a call that lands here reports a failed assertion.
int32_t sockimpl::send(char*, int32_t, int32_t) {
  debug::assertfailed(false, "false", "sockimpl", __LINE__);
  return 0;
}

int32_t sockimpl::sendto(const char*, int32_t, const ipaddr&) {
  debug::assertfailed(false, "false", "sockimpl", __LINE__);
  return 0;
}

int32_t sockimpl::recvfrom(fileref&, int32_t, ipaddr&) {
  debug::assertfailed(false, "false", "sockimpl", __LINE__);
  return 0;
}

int32_t sockimpl::listen(int32_t) {
  debug::assertfailed(false, "false", "sockimpl", __LINE__);
  return -1;
}

sockimpl* sockimpl::accept(ipaddr&) {
  debug::assertfailed(false, "false", "sockimpl", __LINE__);
  return nullptr;
}

sockimpl* sockimpl::createacceptedsocket(int) { return nullptr; }

bool sockimpl::waitforsocket(int32_t seconds, bool readable) {
  io_scope io(*this);
  if (io.fd < 0) return false;
  // poll also reports errors and hang-ups that were not asked for, and these count as ready: true
  // means the next call will not block, not that it will succeed.
  short events = readable ? POLLIN : POLLOUT;
  if (seconds <= 0) {
    for (;;) {
      int ret = poll_one(io.fd, events, 60000);
      if (ret < 0) return false;
      if (ret > 0) return true;
    }
  }
  // The product would overflow above 2147483 seconds, so a longer time-out becomes INT_MAX
  // milliseconds, about 24.8 days.
  int ret = poll_one(io.fd, events, seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
  if (ret < 0) {
    debug::printf("sockimpl::waitforsocket failed ret=%d timeout=%d isread=%d %s", ret, seconds, readable ? 1 : 0,
                  describe().c_str());
    return false;
  }
  return ret > 0;
}

int sockimpl::waitreadable_or(int other_fd, int timeout_ms) {
  io_scope io(*this);
  // A socket closed meanwhile is "readable": the read that follows finds it closed.
  if (io.fd < 0) return 1;
  pollfd p[2] = {{io.fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
  const int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    const int ret = poll(p, other_fd >= 0 ? 2 : 1, timeout_ms);
    // The result is a mask: 1 for the socket, 2 for the other descriptor, 3 when both are ready.
    if (ret > 0) return (p[0].revents ? 1 : 0) | (other_fd >= 0 && p[1].revents ? 2 : 0);
    if (ret == 0) return 0;
    // A failed poll is reported as a readable socket, which sends the caller on to a read instead
    // of another wait.
    if (errno != EINTR) return 1;
    if (timeout_ms >= 0) timeout_ms = static_cast<int>(std::max<int64_t>(0, end - now_ms()));
  }
}

sockimpl* sockimpl::waitreadable(const std::vector<sockimpl*>& list, int32_t seconds) {
  std::vector<pollfd> fds;
  std::vector<sockimpl*> owners;
  for (sockimpl* s : list) {
    // Null and closed entries are skipped, so fds and owners are filled side by side and share an
    // index that may differ from the one in list. Each entry taken here is released after the
    // wait.
    int fd = s ? s->enter_io() : NO_SOCKET;
    if (fd < 0) continue;
    fds.push_back(pollfd{fd, POLLIN, 0});
    owners.push_back(s);
  }
  sockimpl* ready = nullptr;
  if (!fds.empty()) {
    int64_t end = now_ms() + int64_t(seconds) * 1000;
    for (;;) {
      int wait = seconds <= 0 ? 60000 : static_cast<int>(std::max<int64_t>(0, end - now_ms()));
      int ret = poll(fds.data(), fds.size(), wait);
      if (ret < 0 && errno == EINTR) continue;
      if (ret > 0) {
        // The first ready one in list order wins; when several are ready, the earlier entry is
        // preferred on each call.
        for (size_t i = 0; i < fds.size(); ++i)
          if (fds[i].revents) {
            ready = owners[i];
            break;
          }
      }
      // Without a limit, a 60-second round that ends with 0 starts another; a failed poll ends the
      // wait with null either way.
      if (ret != 0 || seconds > 0) break;
    }
  }
  for (sockimpl* s : owners) s->leave_io();
  return ready;
}

int sockimpl::waitany(std::vector<waiter>& list, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<waiter*> held;
  for (waiter& w : list) {
    // Cleared for each entry, so one that is skipped below does not keep the events of an earlier
    // wait.
    w.revents = 0;
    int fd = w.impl ? w.impl->enter_io() : NO_SOCKET;
    if (fd < 0) continue;
    fds.push_back(pollfd{fd, w.events, 0});
    held.push_back(&w);
  }
  int ret = 0;
  // When no entry has an open socket the result is 0 at once, even with a time-out of -1; a caller
  // that loops on it must allow for that.
  if (!fds.empty()) {
    const int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    int wait = timeout_ms;
    for (;;) {
      ret = poll(fds.data(), fds.size(), wait);
      if (ret >= 0 || errno != EINTR) break;
      if (timeout_ms >= 0) wait = static_cast<int>(std::max<int64_t>(0, end - now_ms()));
    }
    for (size_t i = 0; ret > 0 && i < fds.size(); ++i) held[i]->revents = fds[i].revents;
  }
  for (waiter* w : held) w->impl->leave_io();
  return ret;
}

sockimpl::step sockimpl::read_nowait(char* buffer, int32_t n, int32_t& got) {
  got = 0;
  io_scope io(*this);
  if (io.fd < 0) return step::failed;
  ssize_t r;
  // MSG_DONTWAIT makes this one call non-blocking and leaves the descriptor's mode alone. It reads
  // straight from the socket, not from the read-ahead buffer.
  do r = ::recv(io.fd, buffer, static_cast<size_t>(n), MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r > 0) {
    got = static_cast<int32_t>(r);
    return step::done;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step::want_read;
  // Reached on an error and also when recv returns 0, the peer's orderly end. A request for n = 0
  // bytes would end here too, so n must be positive.
  return step::failed;
}

bool sockimpl::initsocket(int fd) {
  if (fd < 0) {
    debug::error("sockimpl::initsock null socket");
    return false;
  }
  // Ownership passes before anything can fail, so after a false result the descriptor belongs to
  // the object and is released by its close, not by the caller.
  adopt(fd);
  if (bufsize_ == 0) bufsize_ = DEFAULT_BUFFER_SIZE;
  setbufferopt(SO_RCVBUF, bufsize_, "recv");
  setbufferopt(SO_SNDBUF, bufsize_, "send");
  int on = 1;
  // Lets a server bind its port again while connections of an earlier run are still in TIME_WAIT.
  int res = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (res != 0) {
    debug::error("sockimpl::initsocket, setsockopt got error res=%d, %s", res, errtext(errno).c_str());
    return false;
  }
  return true;
}

// The size is remembered in bufsize_, so a call before open takes effect when initsocket applies
// it; -1 leaves the system's default.
void sockimpl::setbuffersize(int64_t bytes) {
  bufsize_ = bytes;
  setbufferopt(SO_RCVBUF, bytes, "recv");
  setbufferopt(SO_SNDBUF, bytes, "send");
}

// Buffer sizes are a matter of speed only: a refusal is logged and the result is true all the
// same.
bool sockimpl::setbufferopt(int option, int64_t bytes, const char* name) {
  int fd = this->fd();
  int request = static_cast<int>(bytes);
  if (bytes > INT_MAX) {
    request = INT_MAX;
    debug::printf("Socket buffer size %s requested, will set to %d", name, request);
  }
  if (request != -1 && setsockopt(fd, SOL_SOCKET, option, &request, sizeof request) != 0) {
    int err = errno;
    debug::printf("setsockopt %s = %d errno=%d %s", name, request, err, errtext(err).c_str());
  }
  int actual = 0;
  socklen_t len = sizeof actual;
  getsockopt(fd, SOL_SOCKET, option, &actual, &len);
  if (request == -1) {
    debug::printf("System default %s socket buffer size is %u", name, static_cast<unsigned>(actual));
  } else {
    if (request != DEFAULT_BUFFER_SIZE)
      debug::printf("Socket buffer size (%s) requested %u, was set to %u", name, static_cast<unsigned>(request),
                    static_cast<unsigned>(actual));
    // Linux reports twice the size it granted: 60000 reads back as 120000, while 8000000 under a
    // limit of 212992 reads back as 425984 and is logged as too small.
    if (actual < request) {
      debug::printf("%s socket buffer too small, request=%d actual=%d", name, request, actual);
      debug::printf("add to rc.d: /sbin/sysctl -w net.core.rmem_max=8388608");
      debug::printf("add to rc.d: /sbin/sysctl -w net.core.wmem_max=8388608");
    }
  }
  return true;
}

// Starts from the wildcard address; the first address netbind resolves to replaces it, length
// included. Port 0 lets the system choose, as initclient wants.
int sockimpl::bindlocal(int fd, int32_t port, const ustring& netbind) {
  sockaddr_storage sa;
  sockaddr_type family(sa);
  sockaddr_type::set_wildcard(sa);
  sockaddr_type::set_port(sa, static_cast<uint16_t>(port));
  socklen_t len = sockaddr_type::length();
  if (!netbind.isempty()) {
    netsys::addrlist list;
    if (netsys::resolve(netbind, netsys::hints(), list) && !list.addresses.empty()) {
      ipaddr local(list.addresses.front().address, static_cast<uint16_t>(port));
      socklen_t n = local.to_sockaddr(sa);
      if (n) len = n;
    }
  }
  return bind(fd, reinterpret_cast<const sockaddr*>(&sa), len);
}

namespace {

// The text of 127.0.0.1 becomes ::1 on an IPv6 process whose sockets refuse IPv4-mapped peers.
ustring substitute_loopback(int fd, const ustring& netbind, bool& v4mapped_refused) {
  // Besides testing, this clears the IPv6-only option on fd, so it must run before the bind or
  // connect that relies on mapped addresses.
  v4mapped_refused = sock_address_family() == AF_INET6 && sockaddr_type::unsetipv6_v6only(fd) != 0;
  if (v4mapped_refused && netbind.equals("127.0.0.1")) return "::1";
  return netbind;
}

}  // namespace

bool sockimpl::initserver(int fd, const ustring& netbind) {
  if (!initsocket(fd)) return false;
  bool refused = false;
  ustring used = substitute_loopback(fd, netbind, refused);
  // A listener without a named interface is reachable from this machine only.
  if (used.isempty()) used = refused ? "::1" : "127.0.0.1";
  debug::printf("sockimpl::initserver netbind:%s, modified_netbind:%s", netbind.c_str(), used.c_str());
  int ret = bindlocal(fd, port_, used);
  if (ret != 0) {
    debug::printf("sockimpl::initserver() bind returns %d '%s'", ret, errtext(errno).c_str());
    return false;
  }
  return true;
}

bool sockimpl::initclient(int fd, const ipaddr& peer, double seconds, const ustring& netbind) {
  if (!initsocket(fd)) return false;
  bool refused = false;
  ustring used = substitute_loopback(fd, netbind, refused);
  ipaddr target = peer;
  if (refused && target.address == mapped_loopback()) target.address = ipv6_loopback();
  sockaddr_storage sa;
  socklen_t len = target.to_sockaddr(sa);
  if (!used.isempty()) bindlocal(fd, 0, used);
  debug::printf("sockimpl::initclient connect timeout = %g ipaddr:%s netbind:%s, modified_netbind:%s", seconds,
                peer.image().c_str(), netbind.c_str(), used.c_str());
  if (len == 0) {
    errno = EAFNOSUPPORT;
    debug::printf("sockimpl::init connect returns %d errno=%d %s\n", -1, errno, errtext(errno).c_str());
    return false;
  }
  if (seconds == 0) {
    int res;
    do res = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    while (res != 0 && errno == EINTR);
    if (res != 0) {
      int err = errno;
      debug::printf("connect() %s", errtext(err).c_str());
      debug::printf("sockimpl::init connect returns %d errno=%d %s\n", res, err, errtext(err).c_str());
    }
    return res == 0;
  }
  // With a time-out: a non-blocking connect and a wait for writability.
  int ms = seconds_to_ms(seconds);
  set_blocking(fd, false);
  int res = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  bool expired = false;
  int err = res == 0 ? 0 : errno;
  if (res != 0 && err == EINPROGRESS) {
    int ready = poll_one(fd, POLLOUT, ms);
    if (ready == 0) {
      expired = true;
      err = ETIMEDOUT;
      debug::printf("socktimer::body closing socket");
    } else if (ready < 0) {
      err = errno;
    } else {
      // Writable means only that the attempt is over. SO_ERROR tells how: 0 when connected,
      // otherwise the reason, such as ECONNREFUSED.
      socklen_t n = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
    }
  }
  // The non-blocking mode served the connect alone; later calls on this descriptor expect to
  // block.
  set_blocking(fd, true);
  if (err != 0) debug::printf("connect() %s", errtext(err).c_str());
  debug::printf("back from connect");
  debug::printf("res = %d, expired = %d", err == 0 ? 0 : -1, expired ? 1 : 0);
  // The calls and log lines since the connect may have changed errno, so the result is put back
  // for open to pass on.
  errno = err;
  return err == 0;
}

// ---- tcpsockimpl: the connection side ----

tcpsockimpl::tcpsockimpl(const ipaddr& peer, int64_t bufsize)
    : sockimpl(peer.port_, bufsize), client_(true), shutdown_on_close_(true), address_(peer) {
  arm_faults();
}

tcpsockimpl::tcpsockimpl(int32_t port, int64_t bufsize, bool local_host) : sockimpl(port, bufsize) {
  if (local_host)
    address_.from_hostname(port);
  else
    address_.port_ = static_cast<uint16_t>(port);
  arm_faults();
}

// Takes over a descriptor that is already connected, so closed_ goes to 0 without an open. The
// peer comes from the listener's accepted_peer_, so this must run before that listener accepts
// again; address_ joins the peer's address with the listener's port.
tcpsockimpl::tcpsockimpl(int fd, const tcpsockimpl& listener)
    : sockimpl(listener.port_, listener.bufsize_), shutdown_on_close_(true) {
  closed_.store(0);
  address_ = listener.address_;
  address_.address = listener.accepted_peer_;
  accepted_peer_ = listener.accepted_peer_;
  initsocket(fd);
  arm_faults();
}

tcpsockimpl::~tcpsockimpl() {
  // The lock protects nothing here: taking and dropping it waits until its present holder is done.
  if (!isclosed() && !recv_without_lock) std::lock_guard<std::mutex> wait_for_receive(recv_lock_);
}

bool tcpsockimpl::open(const ustring& netbind) {
  if (!isclosed()) {
    debug::error("tcpsockimpl::open socket already open");
    return false;
  }
  if (client_ && address_.address.is_any()) {
    // The unspecified address (what a host name that did not resolve leaves) would reach this
    // machine.
    debug::error("tcpsockimpl::open no address to connect to: %s is unspecified (a host name that did not resolve?)",
                 address_.image().c_str());
    errno = EDESTADDRREQ;
    return false;
  }
  int fd = socket(sock_address_family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    debug::error("tcpsockimpl::open failed to allocate socket, %s", errtext(errno).c_str());
    return false;
  }
  // Nagle's algorithm stays on for new sockets unless the option nagle turned it off.
  if (const client_config_flags* options = config_flags(); options && !options->nagle) {
    int on = 1;
    int ret = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (ret != 0)
      debug::error("tcpsockimpl::open failed to turn off nagle'ing, ret=%d, %s", ret, errtext(errno).c_str());
  }
  bool ok;
  if (client_) {
    ok = initclient(fd, address_, conntimeout, netbind);
  } else {
    debug::assertfailed(conntimeout == 0, "conntimeout == 0", "tcpsockimpl", __LINE__);
    ok = initserver(fd, netbind);
    // Emptied on each open, so a server opened again does not admit the addresses of its former
    // interface. All addresses of the name are kept, though bindlocal binds only the first.
    netbind_addresses_.clear();
    netsys::addrlist list;
    if (ok && !netbind.isempty() && netsys::resolve(netbind, netsys::hints(), list))
      for (const ipaddr& a : list.addresses) netbind_addresses_.push_back(a.address);
  }
  if (ok) {
    closed_.store(0);
  } else {
    int err = errno;
    // The base close is called by name because closed_ is still 1, and tcpsockimpl::close would
    // return at once and leave the descriptor open.
    sockimpl::close();  // initsocket adopted the descriptor
    closed_.store(1);
    errno = err;
  }
  return ok;
}

void tcpsockimpl::close() {
  {
    std::lock_guard<std::mutex> hold(close_lock_);
    // The exchange lets one caller through; close and reset share closed_, so whichever comes
    // first decides how the connection ends.
    if (closed_.exchange(1) != 0) return;
  }
  int fd = this->fd();
  if (fd < 0) return;
  // ENOTCONN is no news: the connection has already ended.
  if (shutdown_on_close_ && shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
    debug::printf("tcpsockimpl::close shutdown error %d %s", errno, errtext(errno).c_str());
  sockimpl::close();
}

void tcpsockimpl::reset() {
  int fd = this->fd();
  debug::printf("tcpsockimpl::reset++ s=%d", fd);
  bool was_open;
  {
    std::lock_guard<std::mutex> hold(close_lock_);
    was_open = closed_.exchange(1) == 0;
  }
  if (was_open && fd >= 0) {
    // Linger on with zero seconds makes the close drop unsent data and send a reset. It must be
    // set before close_socket, which may close the descriptor at once.
    linger l{1, 0};
    int ret = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (ret != 0) debug::warn("tcpsockimpl::reset SO_LINGER ret=%d errobj=%s", ret, errtext(errno).c_str());
    // Only the read side is shut down to wake a transfer; shutting the write side would send the
    // peer an orderly end before the reset.
    close_socket(SHUT_RD);
  }
  debug::printf("tcpsockimpl::reset--");
}

// The descriptor is printed unsigned, so a closed socket shows fd=4294967295, which is -1.
ustring tcpsockimpl::describe() const {
  return format_string_std("tcp servaddr=%s fd=%u bufsize=%d isclosed=%d", address_.image().c_str(),
                           static_cast<unsigned>(fd()), static_cast<int>(bufsize_), closed_.load());
}

int32_t tcpsockimpl::listen(int32_t backlog) {
  io_scope io(*this);
  int ret = io.fd < 0 ? -1 : ::listen(io.fd, backlog);
  // Without a descriptor no system call ran and errno means nothing, so EBADF supplies the text.
  if (ret != 0) debug::error("tcpsockimpl::listen error = %s", errtext(io.fd < 0 ? EBADF : errno).c_str());
  return ret;
}

// Admits loopback peers and those whose address is one of the named interface's own, which means
// connections from this machine.
bool tcpsockimpl::expected_peer(const ip6address& peer) const {
  if (peer.is_loopback()) return true;
  for (const ip6address& a : netbind_addresses_)
    if (a.is_specified() && a == peer) return true;
  return false;
}

int tcpsockimpl::accept_once(ipaddr& peer, bool& refused) {
  refused = false;
  io_scope io(*this);
  if (io.fd < 0) return NO_SOCKET;
  for (;;) {
    sockaddr_storage sa{};
    // Set anew in each round because accept4 overwrites it with the length of the address it
    // stored.
    socklen_t len = sockaddr_type::length();
    int fd = accept4(io.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      debug::printf("tcpsockimpl::genAccept %s", errtext(errno).c_str());
      return NO_SOCKET;
    }
    peer.clear();
    peer.set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
    if (!expected_peer(peer.address)) {
      debug::printf("Socket peer '%s' refused", peer.image().c_str());
      ::close(fd);
      // Tells this NO_SOCKET apart from a failed accept: genAccept tries again after a refusal but
      // gives up on an error.
      refused = true;
      return NO_SOCKET;
    }
    accepted_peer_ = peer.address;
    return fd;
  }
}

int tcpsockimpl::genAccept(ipaddr& peer) {
  for (;;) {
    bool refused = false;
    int fd = accept_once(peer, refused);
    if (!refused) return fd;
  }
}

sockimpl* tcpsockimpl::accept(ipaddr& peer) {
  int fd = genAccept(peer);
  return fd < 0 ? nullptr : createacceptedsocket(fd);
}

sockimpl* tcpsockimpl::accept_ready(ipaddr& peer, bool& refused) {
  // One attempt only: after a refusal the queue may be empty, and a second accept would block a
  // caller that was told the listener is ready.
  int fd = accept_once(peer, refused);
  return fd < 0 ? nullptr : createacceptedsocket(fd);
}

// Virtual, so a subclass can build its own kind of connection here; the caller owns the new
// object.
sockimpl* tcpsockimpl::createacceptedsocket(int fd) { return new tcpsockimpl(fd, *this); }
