// The data path of tcpsockimpl: stream messages with their 32-bit length, byte runs, the
// read-ahead buffer and the fault-injection points.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/xflag.h"
#include "net/message.h"
#include "net/sockimpl.h"

// Picks how many fault points pass before errors start: xflag[7] = 50 and xflag[8] = 10 give a
// count from 110 to 159. An xflag[7] of 0 stores 0, which inject reads as switched off, and it
// also keeps the modulo from dividing by zero.
void tcpsockimpl::arm_faults() {
  uint32_t x7 = xflag[7];
  countdown_.store(x7 != 0 ? static_cast<int32_t>(xflag[8] + static_cast<uint32_t>(rand()) % x7 + 100) : 0);
}

bool tcpsockimpl::inject(int type) {
  // The send and receive points all draw on this one countdown. Armed at 3 and called in turn, the
  // first call lowers it to 2 and answers false, the second lowers it to 1 and fires, and later
  // calls find 1 and fire as well, until arm_faults stores a new count.
  int32_t c = countdown_.load(std::memory_order_relaxed);
  if (c <= 0) return false;
  if (c != 1) {
    c = countdown_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (c != 1) return false;
  }
  switch (type) {
    case 1:
      break;  // each receive point writes its own line
    case 2:
      fputs("*** TCPSEND inserting error (type=2)\n", stderr);
      break;
    default:
      fputs("*** TCPSEND inserting error (type=3)\n", stderr);
      break;
  }
  return true;
}

// Answers n when the whole message went out, 0 when the socket is closed and a negative value on
// error. The length travels low byte first, so n = 300 is sent as 2C 01 00 00, the order recvfrom
// decodes.
int32_t tcpsockimpl::send(char* bytes, int32_t n, int32_t timeout) {
  if (isclosed()) {
    debug::printf("tcpsockimpl::send sending 0 bytes, socket CLOSED");
    return 0;
  }
  uint32_t length = static_cast<uint32_t>(n);
  // The caller must own four writable bytes in front of the message. With the length placed there,
  // length and body go to sendall as one run, under one hold of the send lock.
  unsigned char* head = reinterpret_cast<unsigned char*>(bytes) - 4;
  head[0] = static_cast<unsigned char>(length);
  head[1] = static_cast<unsigned char>(length >> 8);
  head[2] = static_cast<unsigned char>(length >> 16);
  head[3] = static_cast<unsigned char>(length >> 24);
  int32_t result = sendall(bytes - 4, n + 4, timeout);
  // sendall answers n + 4 on success, so taking off 4 gives the caller's own count. The fault
  // point comes after the bytes have left: the peer may get a message that is reported here as
  // failed.
  if (result > 0) result = inject(3) ? -1 : result - 4;
  if (result != n) {
    // Saved before the logging calls, which may change errno.
    int err = errno;
    if (result == -1)
      debug::printf("tcpsockimpl::send mismatch %d %d %s\n", n, result, ustrerror_text(err).c_str());
    else
      debug::error("tcpsockimpl::send mismatch %d %d %s\n", n, result, ustrerror_text(err).c_str());
  }
  return result;
}

int32_t tcpsockimpl::sendall(const char* bytes, int32_t n, int32_t timeout) {
  std::unique_lock<std::mutex> hold(send_lock_, std::defer_lock);
  // Held across the whole loop, because a partial send would otherwise let another thread's
  // message land in the middle of this one.
  if (!send_without_lock) hold.lock();
  int32_t sent = 0;
  while (sent < n) {
    int32_t r = sendfunc(bytes + sent, n - sent, timeout);
    // A failure drops the count already sent, so the caller can't tell how much of the run reached
    // the stream.
    if (r <= 0) return r;
    sent += r;
  }
  return n;
}

int32_t tcpsockimpl::sendfunc(const char* bytes, int32_t n, int32_t timeout) {
  if (timeout > 0) debug::printf("tcpsockimpl::sendfunc ignoring timeout=%d", timeout);
  io_scope io(*this);
  if (io.fd < 0) return 0;
  ssize_t r;
  // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into EPIPE, which is handled below as a
  // close.
  do r = ::send(io.fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  sends.fetch_add(1, std::memory_order_relaxed);
  if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    // The peer is gone: that is "closed", not a signal.
    close();
    return 0;
  }
  if (r > 0 && inject(2)) return -1;
  return static_cast<int32_t>(r);
}

// Answers the byte count, 0 for a closed socket or the end of the stream, and negative on error. A
// timeout is thrown instead of returned; it passes through fill, whose caller's count already
// includes the pieces that arrived, so take_ahead keeps them in unread_ for the next call.
int32_t tcpsockimpl::recvfunc(char* buffer, int32_t size, int32_t timeout, ipaddr& from) {
  io_scope io(*this);
  if (io.fd < 0) {
    errno = 0;
    return 0;
  }
  if (timeout > 0 && !waitforsocket(timeout, true)) throw tcpsock_base::timeout();
  sockaddr_storage sa{};
  // Kept apart because recvfrom overwrites len with the size of the address it found.
  socklen_t base = sockaddr_type::length();
  socklen_t len = base;
  ssize_t r;
  do r = ::recvfrom(io.fd, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  while (r < 0 && errno == EINTR);
  receives.fetch_add(1, std::memory_order_relaxed);
  if (r >= 0 && len > base) debug::error("tcpsockimpl::recvfunc bad address addrsize=%d addrbase=%d", len, base);
  // A connected stream socket reports no source; the peer stays as it was.
  if (r >= 0 && len > 0 && len <= base) from.set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
  if (r > 0 && inject(1)) {
    debug::printf("*** tcpsockimpl::recvfunc inserting error (type=1)\n");
    errno = EINTR;
    return -1;
  }
  return static_cast<int32_t>(r);
}

// Reads until count reaches n, asking each time for all the room left up to size, so it may take
// in more than n: with n = 4 a single read can leave count at 100. count and offset belong to the
// caller and are updated in place. When count already covers n, nothing is read.
int32_t tcpsockimpl::fill(char* buffer, int32_t n, int32_t timeout, ipaddr& from, int32_t& count, int32_t& offset,
                          int32_t size) {
  int32_t result = 0;
  while (count < n) {
    errno = 0;
    result = recvfunc(buffer + offset + count, size - offset - count, timeout, from);
    // Makes a reset by the peer take the same path as a broken pipe: close and answer 0.
    if (result < 0 && errno == ECONNRESET) errno = EPIPE;
    if (result == 0 || (result < 0 && (errno == EPIPE || errno == ETIMEDOUT))) {
      close();
      return 0;
    }
    if (result < 0) break;
    if (inject(1)) {
      fputs("*** TCPRECV inserting error (type=1)\n", stderr);
      errno = EINTR;
      result = -1;
      break;
    }
    count += result;
  }
  if (count >= n) return count;
  int err = errno;
  // Other errors give up the partly read run, so the caller's position starts again from zero.
  offset = 0;
  count = 0;
  // A failure that left no errno, or that came while the socket was being closed, counts as closed
  // and not as an error.
  if (err == 0 || isclosed()) return 0;
  debug::printf("tcpsockimpl::rawrecv %p recvfrom=%d errno=%s", static_cast<void*>(this), result,
                ustrerror_text(err).c_str());
  errno = err;
  return result;
}

// Moves the unread bytes to the front of a new block, so that need bytes fit from offset 0.
// unread_ takes part in the maximum because fill reads ahead and may hold more than the caller
// asks for. The copy must come before readahead_ is replaced, as it reads from the old block.
void tcpsockimpl::compact(int32_t need) {
  fileref fresh;
  fresh.alloc(std::max({READ_AHEAD_SIZE, need, unread_}));
  if (unread_ > 0) memcpy(fresh.data(), readahead_.constdata() + read_offset_, static_cast<size_t>(unread_));
  readahead_ = std::move(fresh);
  read_offset_ = 0;
  compactions.fetch_add(1, std::memory_order_relaxed);
}

// Common part of both rawrecv forms: brings n contiguous bytes into the read-ahead buffer, hands
// their offset to take, then marks them consumed. Unread data lies from read_offset_ for unread_
// bytes. Unless recv_without_lock is set, take runs under the receive lock.
template <class Take>
int32_t tcpsockimpl::take_ahead(int32_t n, int32_t timeout, ipaddr& from, Take take) {
  std::unique_lock<std::mutex> hold(recv_lock_, std::defer_lock);
  if (!recv_without_lock) hold.lock();
  // The buffer holds the largest message the process-wide maximum admits, in its change window too.
  if (n < 0 || (n > READ_AHEAD_SIZE && !message::checkmaxmessagesize(static_cast<uint32_t>(n)))) {
    debug::error("tcpsockimpl::rawrecv bad message length max=%d len=%d",
                 static_cast<int32_t>(std::max<int64_t>(
                     READ_AHEAD_SIZE, int64_t(message::getmaxmessagedatasize()) + message::BLOCKS_SIZE)),
                 n);
    return -1;
  }
  if (readahead_.isnull() || readahead_.size() == 0) {
    readahead_.alloc(READ_AHEAD_SIZE);
    read_offset_ = 0;
    unread_ = 0;
  }
  // With a buffer of 1000, an offset of 900 and n = 200, the run would end at 1100, so the unread
  // bytes are moved to the front first.
  if (read_offset_ + n > readahead_.size()) compact(n);
  int32_t r = fill(readahead_.data(), n, timeout, from, unread_, read_offset_, readahead_.size());
  if (r == 0) return 0;
  if (r < 0) {
    // fill has already zeroed unread_ and read_offset_ through its references, so no counted bytes
    // are lost with the buffer.
    readahead_.release();
    return r;
  }
  if (read_offset_ + n > readahead_.size()) {
    debug::error("tcpsockimpl::rawrecv bufoff + len > buffer.size()");
    return -1;
  }
  // Must run before the offset moves on, since the bytes start at the old one.
  take(read_offset_);
  read_offset_ += n;
  unread_ -= n;
  return n;
}

int32_t tcpsockimpl::rawrecv(fileref& out, int32_t n, int32_t timeout, ipaddr& from) {
  return take_ahead(n, timeout, from, [&](int32_t offset) { out = readahead_.getslice(offset, n); });
}

int32_t tcpsockimpl::rawrecv(char* buffer, int32_t n, int32_t timeout, ipaddr& from) {
  return take_ahead(n, timeout, from, [&](int32_t offset) {
    if (n > 0) memcpy(buffer, readahead_.constdata() + offset, static_cast<size_t>(n));
  });
}

// Reads the four length bytes, then the body. Each rawrecv takes the lock on its own, so callers
// must receive one at a time to keep a length together with its body.
int32_t tcpsockimpl::recvfrom(fileref& out, int32_t timeout, ipaddr& from) {
  fileref head;
  int32_t r = rawrecv(head, 4, timeout, from);
  if (r <= 0) return r;
  if (r != 4) {
    int err = errno;
    debug::warn("tcpsockimpl::recvfrom wrong size nbytes=%d addr=%s", r, from.image().c_str());
    close();
    errno = err;
    return -1;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(head.constdata());
  // Bytes 2C 01 00 00 give 300. The top byte is widened to unsigned first, so shifting it by 24
  // can't run into a sign bit.
  uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
  // The bound is the process-wide maximum, which a change announced by the peer widens for a while.
  if (static_cast<int32_t>(length) < 0 || !message::checkmaxmessagesize(length)) {
    debug::warn("tcpsockimpl::recvfrom bad length len=%d maxmessagesize=%u addr=%s", static_cast<int32_t>(length),
                message::getmaxmessagedatasize() + message::BLOCKS_SIZE, from.image().c_str());
    // With the length refused there is no telling where the next message starts, so the connection
    // can't go on.
    close();
    return -1;
  }
  r = rawrecv(out, static_cast<int32_t>(length), timeout, from);
  if (r == 0)
    debug::printf("tcpsockimpl::recvfrom wrong length len=%d nbytes=%d addr=%s", static_cast<int32_t>(length), 0,
                  from.image().c_str());
  return r;
}

// Fills the buffer with exactly n bytes, or answers 0 or a negative value. With 3 bytes read ahead
// and n = 10, three are copied and fill starts at count 3 to read the other seven.
int32_t tcpsockimpl::recvbytes(char* buffer, int32_t n, int32_t timeout) {
  // What the read-ahead buffer holds comes first: it was read from the stream before the rest.
  int32_t count = 0;
  {
    std::unique_lock<std::mutex> hold(recv_lock_, std::defer_lock);
    if (!recv_without_lock) hold.lock();
    if (unread_ > 0 && n > 0) {
      count = std::min(unread_, n);
      memcpy(buffer, readahead_.constdata() + read_offset_, static_cast<size_t>(count));
      read_offset_ += count;
      unread_ -= count;
    }
  }
  if (count == n) return n;
  int32_t offset = 0;
  // A copy, so that fill can't change address_.
  ipaddr from = address_;
  // Passing n as the size stops fill at the end of the caller's buffer, with nothing read beyond
  // the run.
  return fill(buffer, n, timeout, from, count, offset, n);
}
