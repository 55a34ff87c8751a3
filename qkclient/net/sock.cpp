// sock and the transfers of tcpsock: frames, raw messages, byte runs, statistics and traces.
#include "net/sock.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/debug.h"
#include "base/xflag.h"
#include "diag/debug_aids.h"
#include "net/frame.h"
#include "text/format.h"

// Looked at when a sock is constructed, so a change does not affect sockets that already exist.
std::atomic<bool> sock::statistics{false};

namespace {

// The size of the block a frame is built in: 4 bytes of stream length, the largest header and the
// data with its padding.
constexpr int32_t FRAME_BLOCK_EXTRA = 102;

// Wraps a receive failure as a message, so callers of recv get a message in every case and tell
// failures apart by its kind and error number.
message recv_failure(uint8_t kind, int err) {
  message m;
  m.setrecvfailed(kind);
  m.seterrnum(static_cast<uint32_t>(err));
  return m;
}

}  // namespace

// Everything but udp is treated as a stream, which later decides between send and sendto.
sock::sock(tsocktype type, const ipaddr& addr, int64_t bufsize, int64_t srvbufsize)
    : addr_(addr), bufsize_(bufsize), srvbufsize_(srvbufsize), type_(type), stream_(type != tsocktype::udp) {
  if (statistics.load(std::memory_order_relaxed)) stats_ = &stats_block_;
}

sock::~sock() {
  // A null stats_ is the off state, tested before each count; such a sock writes no closing line.
  if (!stats_) return;
  ipaddr local;
  local.from_hostname(0);
  debug::printf("SOCKSTATS from=%s to=%s sent=%.0f recv=%.0f", local.image().c_str(), addr_.image().c_str(),
                stats_->bytes_sent.get(), stats_->bytes_received.get());
}

// A sock that has no implementation yet counts as closed, so send and recv refuse it before they
// touch the pointer.
bool sock::isclosed() const {
  sockimpl* impl = getimpl();
  return !impl || impl->isclosed();
}

bool sock::isssl() const {
  sockimpl* impl = getimpl();
  return impl && impl->is_tls();
}

ustring sock::describe() const {
  sockimpl* impl = getimpl();
  if (impl) return impl->describe();
  return format_string_std("unopened %s", stream_ ? "tcp" : "udp");
}

bool sock::waitreadable(int32_t timeout) {
  sockimpl* impl = getimpl();
  return impl && impl->waitforsocket(timeout, true);
}

bool sock::waitwritable(int32_t timeout) {
  sockimpl* impl = getimpl();
  return impl && impl->waitforsocket(timeout, false);
}

// Waits on this sock and the others at once and answers the one that became readable. Null and
// closed entries are dropped, and so are socks that share an implementation already gathered.
sock* sock::waitanyreadable(const std::vector<sock*>& others, int32_t timeout) {
  std::vector<sockimpl*> impls;
  std::vector<sock*> owners;
  auto gather = [&](sock* s) {
    if (!s || s->isclosed()) return;
    sockimpl* impl = s->getimpl();
    for (sockimpl* seen : impls)
      if (seen == impl) return;
    // The two lists grow together, so an index into impls also finds the owner.
    impls.push_back(impl);
    owners.push_back(s);
  };
  // Goes first, so this sock is the one returned when another entry shares its implementation.
  gather(this);
  for (sock* s : others) gather(s);
  sockimpl* ready = sockimpl::waitreadable(impls, timeout);
  // Null implementations were never gathered, so a null result matches nothing and ends in the
  // null return.
  for (size_t i = 0; i < impls.size(); ++i)
    if (impls[i] == ready) return owners[i];
  return nullptr;
}

bool sock::getlocalipaddr(ipaddr& out) const {
  sockimpl* impl = getimpl();
  int fd = impl ? impl->fd() : sockimpl::NO_SOCKET;
  if (fd < 0) return false;
  sockaddr_storage sa{};
  socklen_t len = sockaddr_type::length();
  // getsockname replaces len with the real length of the address, which set_sockaddr then uses.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  out.clear();
  out.set_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
  return true;
}

// The flag lives in the implementation, so it can be set only once there is one. The same holds
// for the other setters below.
void sock::setmunge(bool on) {
  QK_ASSERT(getimpl() != 0, "sock");
  if (getimpl()) getimpl()->scramble = on;
}

bool sock::getmunge() const { return getimpl() && getimpl()->scramble; }

void sock::setnewchecksum(bool on) {
  QK_ASSERT(getimpl() != 0, "sock");
  if (getimpl()) getimpl()->crc_check = on;
}

bool sock::getnewchecksum() const { return getimpl() && getimpl()->crc_check; }

void sock::setrecvnolock(bool on) {
  QK_ASSERT(getimpl() != 0, "sock");
  if (getimpl()) getimpl()->recv_without_lock = on;
}

void sock::setsendnolock(bool on) {
  QK_ASSERT(getimpl() != 0, "sock");
  if (getimpl()) getimpl()->send_without_lock = on;
}

// Compresses the data in place when it exceeds the limit, and updates d because send lays out the
// frame by it. A maxdatasize_ of 0 means the general message limit. When compression fails the
// message stays as it was and is left to the size check in send.
void sock::checkcompression(message& m, int32_t& d) {
  if (m.testflags(MSG_FLAG_COMPRESSED)) return;
  const uint32_t limit = maxdatasize_ ? maxdatasize_ : message::getmaxmessagedatasize();
  if (d <= static_cast<int64_t>(limit)) return;
  bool compressed = false;
  // The share of the present size that the result may have: a limit of 1000000 and 4000000 bytes
  // of data give 25. The product is taken in 64 bits because limit * 100 can exceed 32.
  const int32_t percent = static_cast<int32_t>(int64_t(limit) * 100 / d);
  if (m.data().compress(percent, compressed, fileref())) {
    m.setflags(MSG_FLAG_COMPRESSED);
    d = m.data().size();
  } else {
    debug::error("sock::checkcompression failed datasize=%d %s", d, m.image().c_str());
  }
}

void sock::trace(message& m, const char* name, const ipaddr& peer) {
  const uint32_t bits = xflag[1];
  // Bit 1 traces each message; bit 2 alone traces only those with an empty hash whose command is
  // not 1.
  if ((bits & 1) || ((bits & 2) && m.hash() == hashcode() && m.command() != 1)) {
    // The arrow comes from the first letter of name: "send" points outward, other names inward,
    // and null gives "--".
    const char* direction = !name ? "--" : (name[0] == 's' ? "->" : "<-");
    debug::printf("TRACE: %-2s %-4s (%s) %s %s", direction, name ? name : "", m.hash().short_hex().c_str(),
                  peer.image().c_str(), m.image().c_str());
  }
  // A message whose trace identifier the debug log samples is followed through every hop.
  if (m.command() != 218 && debug::hash_selected(m.hash()))
    debug::printf("%s %s message %s tracehash=%s", name ? name : "", m.testflags(0x40) ? "response" : "request",
                  m.commandname().c_str(), m.hash().to_hex().lower().c_str());
}

// Compresses if asked, checks the size, encodes the frame into a fresh block and hands it to the
// implementation. True only when the whole frame went out.
bool sock::send(message& m, int32_t timeout) {
  if (isclosed()) return false;
  sockimpl* impl = getimpl();
  QK_ASSERT(impl != 0, "sock");
  m.unshare();
  int32_t d = m.data().size();
  if (compression_) checkcompression(m, d);
  // Rounds up to a multiple of 4: 10 bytes need 2 more, 12 need none. The outer remainder turns a
  // pad of 4 into 0.
  const int32_t pad = (4 - d % 4) % 4;
  if (!message::checkmaxmessagedatasize(static_cast<uint32_t>(d + pad))) {
    debug::error("sock::send message data too large datasize=%d %s", d + pad, m.image().c_str());
    return false;
  }
  fileref block;
  block.alloc(d + FRAME_BLOCK_EXTRA);
  // The frame starts 4 bytes into the block, leaving room in front for the stream length.
  uint8_t* f = reinterpret_cast<uint8_t*>(block.data()) + 4;
  // Scrambling is left out on a TLS connection even when the flag is set.
  const int32_t length = frame::encode(m, m.data(), d, impl->scramble && !impl->is_tls(), f);
  if (length > block.size() - 4) {
    debug::error("sock::send message exceeds buffer msgsize=%d datasize=%d bufsize=%d %s", length, d, block.size(),
                 m.image().c_str());
    return false;
  }
  // The first comparison keeps the subtraction from going below zero, which as an unsigned number
  // would look like a huge size.
  if (length > frame::EXTENDED && !message::checkmaxmessagedatasize(static_cast<uint32_t>(length - frame::EXTENDED))) {
    debug::error("sock::send message too large in send msgsize=%d datasize=%d maxsize=%d %s", length, d,
                 static_cast<int32_t>(message::getmaxmessagedatasize() + frame::EXTENDED), m.image().c_str());
    return false;
  }
  // Placed after the size checks, so a refused message leaves an error line but no send trace.
  trace(m, "send", addr_);
  char* bytes = reinterpret_cast<char*>(f);
  // A stream goes to its connected peer; a datagram goes to the peer named in the message.
  const int32_t r = stream_ ? impl->send(bytes, length, timeout) : impl->sendto(bytes, length, m.peer());
  if (r < 0) return false;
  if (stats_) {
    stats_->sent.increment();
    stats_->bytes_sent.add(r);
  }
  // A partial write is counted in the statistics above but reported as a failure.
  return r == length;
}

message sock::recv(int32_t timeout) {
  if (isclosed()) return recv_failure(frame::FAIL_CLOSED, 0);
  sockimpl* impl = getimpl();
  fileref block;
  ipaddr from = addr_;
  // Cleared first, so the number reported with a failure does not stem from some earlier call.
  errno = 0;
  const int32_t n = impl->recvfrom(block, timeout, from);
  // Saved at once, because the trace line below could change errno.
  const int err = errno;
  if (n == 0) return recv_failure(frame::FAIL_CLOSED, err);
  if (n < 0) {
    debug::printf("sock::recv RECV_UNKNOWN recvbytes=%d", n);
    return recv_failure(frame::FAIL_FORMAT, err);
  }
  if (stats_) {
    stats_->received.increment();
    stats_->bytes_received.add(n);
  }
  frame::reader r;
  r.scrambled = impl->scramble;
  r.first_received = first_received_;
  r.crc = impl->crc_check;
  r.tls = impl->is_tls();
  message m = frame::decode(block, n, r, from);
  // decode may change these two states, so they are written back for the frames that follow; the
  // scramble flag also governs what send does next.
  impl->scramble = r.scrambled;
  first_received_ = r.first_received;
  // A message that stands for a failed receive is not traced.
  if (!(m.error() == MSG_ERR_RECVFAILED && m.testflags(MSG_FLAG_ERROR))) trace(m, "recv", addr_);
  return m;
}

bool sock::send_raw(const fileref& data) {
  QK_ASSERT(stream_, "sock");
  if (!stream_ || isclosed()) return false;
  const int32_t n = data.size();
  // Compared in 64 bits, so adding the header size to the limit cannot wrap.
  if (static_cast<int64_t>(n) > int64_t(message::getmaxmessagedatasize()) + frame::EXTENDED) {
    debug::error("sock::send_raw() fileref too large!");
    return false;
  }
  // The copy below reads one run of n bytes from the start, so data split over several pieces is
  // refused.
  if (n > 0 && data.directlen(0) < n) {
    debug::error("sock::send_raw() fileref not contiguous!");
    QK_ASSERT(false, "sock");
    return false;
  }
  // The implementation writes the length into the 4 bytes in front of the data.
  fileref block;
  block.alloc(n + 4);
  if (n > 0) memcpy(block.data() + 4, data.constdata(), static_cast<size_t>(n));
  return getimpl()->send(block.data() + 4, n, 0) == n;
}

fileref sock::recv_raw(int32_t timeout) {
  fileref out;
  sockimpl* impl = getimpl();
  if (!impl || impl->isclosed()) return out;
  ipaddr from = addr_;
  // Closed, timed out and failed all look the same to the caller: an empty fileref.
  if (impl->recvfrom(out, timeout, from) <= 0) out.release();
  return out;
}

// ---- tcpsock: byte runs and image ----

namespace {

// The argument check of the byte transfers; -1 after its trace line, 0 when the call may go on.
int32_t checkargs(const char* name, bool check_pointer, const void* p, int32_t n, int32_t timeout,
                  const sockimpl* impl) {
  // The first failing test names the problem. A length of 0 counts as an error too, so the byte
  // transfers never pass on an empty request.
  const char* what = nullptr;
  if (check_pointer && !p)
    what = "Nul data pointer";
  else if (n < 0)
    what = "Negative len";
  else if (n == 0)
    what = "No data";
  else if (timeout < 0)
    what = "Negative timeoutsecs";
  else if (!impl)
    what = "No impl";
  else if (impl->isclosed())
    what = "Closed";
  if (!what) return 0;
  debug::printf("%s: %s", name, what);
  return -1;
}

}  // namespace

int32_t tcpsock::sendbytes(const char* bytes, int32_t n) {
  // The check also covers a missing or closed implementation, so it must come before tcpimpl() is
  // used.
  if (checkargs("tcpsock::sendbytes()", true, bytes, n, 0, impl_) != 0) return -1;
  return tcpimpl()->sendbytes(bytes, n, 0);
}

int32_t tcpsock::recvbytes(char* buffer, int32_t n, int32_t timeout) {
  if (checkargs("tcpsock::recvbytes()", true, buffer, n, timeout, impl_) != 0) return -1;
  return tcpimpl()->recvbytes(buffer, n, timeout);
}

int32_t tcpsock::recvfileref(fileref& out, int32_t n, int32_t timeout) {
  // There is no buffer pointer to test here, as the result goes into a reference.
  if (checkargs("tcpsock::recvfileref()", false, nullptr, n, timeout, impl_) != 0) return -1;
  // A working copy: whatever the call writes into it, addr_ stays unchanged.
  ipaddr from = addr_;
  return tcpimpl()->rawrecv(out, n, timeout, from);
}

// Takes the same arguments as recvbytes but goes through rawrecv, as recvfileref does, with a
// plain buffer as the target.
int32_t tcpsock::recvahead(char* buffer, int32_t n, int32_t timeout) {
  if (checkargs("tcpsock::recvahead()", true, buffer, n, timeout, impl_) != 0) return -1;
  ipaddr from = addr_;
  return tcpimpl()->rawrecv(buffer, n, timeout, from);
}

ustring tcpsock::image() const {
  if (!impl_) return "Not open";
  return format_string_std("%s, Priv=%d, %s", tcpimpl()->address().image().c_str(), static_cast<int>(privilege_),
                           impl_->name().c_str());
}
