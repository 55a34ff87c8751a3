// The protocol version handshake: one 4-byte little-endian word each way, unframed, right after a
// stream connection opens (after the TLS handshake on a TLS socket).
//
//   client word: bits 0-3 privilege, 22 multipart, 23 takes compressed frames (always set),
//                24-31 server buffer size in units of 16384 bytes
//   server word: bits 0-7 version (13; 0 bounces the client), 27 multipart, 28 compression
//                granted, 29 new checksum accepted, 30 frames are not scrambled
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/debug.h"
#include "base/output.h"
#include "net/sock.h"
#include "platform/threadbase.h"
#include "text/format.h"

namespace {

constexpr uint32_t PROTOCOL_VERSION = 13;
constexpr uint32_t CLIENT_MULTIPART = 1u << 22, CLIENT_COMPRESSION = 1u << 23;
constexpr uint32_t SERVER_MULTIPART = 1u << 27, SERVER_COMPRESSION = 1u << 28, SERVER_NEW_CHECKSUM = 1u << 29,
                   SERVER_NO_SCRAMBLE = 1u << 30;
constexpr uint32_t SERVER_ACCEPT = PROTOCOL_VERSION | SERVER_COMPRESSION | SERVER_NEW_CHECKSUM;  // 0x3000000D
constexpr int32_t ANSWER_WAIT_SECONDS = 120;
constexpr int32_t BUFFER_UNIT = 16384;

}  // namespace

std::atomic<uint32_t> tcpsock::bounce_pause_ms{30000};
std::atomic<int32_t> tcpsock::version_wait_seconds{30};
std::atomic<int32_t> tcpsock::max_pending{64};

uint32_t tcpsock::client_word(uint32_t privilege, int64_t server_buffer) {
  uint32_t word = (privilege & 0xF) | CLIENT_COMPRESSION;
  if (server_buffer > 0) {
    // Rounded to the nearest unit; a size past 255 units asks for 255, not a wrapped small buffer.
    int64_t units = (server_buffer * 1024 + 0x800000) >> 24;
    word |= static_cast<uint32_t>(units > 255 ? 255 : units) << 24;
  }
  return word;
}

bool tcpsock::sendversion(uint32_t word) {
  if (!handshake_) return true;
  if (!impl_) return false;
  uint8_t bytes[4];
  store_le32(bytes, word);
  errno = 0;
  int32_t r = tcpimpl()->sendall(reinterpret_cast<const char*>(bytes), 4, 0);
  if (r <= 0) {
    int err = errno;
    debug::printf("tcpsock::sendversion  invalid msg format %d %d %s", r, err, ustrerror_text(err).c_str());
    return false;
  }
  return true;
}

int64_t tcpsock::recvversion() {
  if (!handshake_) return 0;
  if (!impl_) return -1;
  fileref out;
  ipaddr from = addr_;
  int32_t r = tcpimpl()->rawrecv(out, 4, version_timeout_, from);
  if (r == 4) return load_le32(reinterpret_cast<const uint8_t*>(out.constdata()));
  if (r == 0)
    debug::printf("tcpsock::recvversion socket is closed");
  else
    debug::printf("tcpsock::recvversion invalid msg format");
  return -1;
}

bool tcpsock::chkver() {
  if (!handshake_ || !client_) return true;
  if (!sendversion(client_word(privilege_, srvbufsize_))) return false;
  QK_ASSERT(impl_ != 0, "tcpsock");
  if (!impl_) return false;
  if (!impl_->buffered() && !impl_->waitforsocket(ANSWER_WAIT_SECONDS, true)) {
    debug::warn("tcpsock::chkver timed-out reading message version number (waited %d secs) pid=%d", ANSWER_WAIT_SECONDS,
                static_cast<int>(getpid()));
    close();
    return false;
  }
  // The rest of the answer may take as long as a version word may; a late one fails the open as a
  // missing one does.
  version_timeout_ = std::max(1, version_wait_seconds.load());
  int64_t answer = -1;
  try {
    answer = recvversion();
  } catch (const tcpsock::timeout&) {
    debug::warn("tcpsock::chkver timed-out reading message version number (waited %d secs) pid=%d",
                static_cast<int>(version_timeout_), static_cast<int>(getpid()));
    close();
    return false;
  }
  if (answer < 0) return false;
  const uint32_t word = static_cast<uint32_t>(answer);
  impl_->scramble = (word & SERVER_NO_SCRAMBLE) == 0;
  if (!(word & SERVER_NEW_CHECKSUM) && word != 0) debug::warn("tcpsock::chkver MSG_ACCEPT_NEW_CHKSUM was not set");
  if (word & SERVER_MULTIPART) debug::printf("tcpsock::chkver message multipart set");
  compression_ = (word & SERVER_COMPRESSION) != 0;
  const uint32_t version = word & 0xFF;
  if (version == PROTOCOL_VERSION) return true;
  if (version == 0) {
    const uint32_t pause = bounce_pause_ms.load();
    debug::printf("tcpsock::chver message connection refused from bouncer");
    output::msg(output::INFO, "Connection bounced by server, pausing %d seconds before retrying",
                static_cast<int>(pause / 1000));
    // A cancel ends the pause early.
    threadbase::threadsleep_with_cancel_check(pause);
    return false;
  }
  debug::printf("tcpsock::chkver message version mismatch, srv=%d, cli=%d", static_cast<int>(version),
                static_cast<int>(PROTOCOL_VERSION));
  output::msg(output::ERROR, "Message version mismatch, srv=%d, cli=%d", static_cast<int>(version),
              static_cast<int>(PROTOCOL_VERSION));
  return false;
}

bool tcpsock::acceptversion(sockpeerchecker* checker) {
  ipaddr local;
  getlocalipaddr(local);
  const int64_t word = recvversion();
  if (word < 0) {
    debug::printf("tcpsock:accept bad version addr=%s ver=%lld", local.image().c_str(), static_cast<long long>(word));
    return false;
  }
  return answerversion(static_cast<uint32_t>(word), checker);
}

bool tcpsock::answerversion(uint32_t client, sockpeerchecker* checker) {
  ipaddr local;
  getlocalipaddr(local);
  // The level is what the client says of itself; it is kept as data and never grants anything.
  privilege_ = client & 0xF;
  if (privilege_ >= 6) {
    debug::printf("tcpsock:accept bad privilege addr=%s priv=%d", local.image().c_str(), static_cast<int>(privilege_));
    return false;
  }
  if (checker && !checker->privilege_allowed(static_cast<int32_t>(privilege_))) {
    debug::printf("tcpsock:accept bounced addr=%s priv=%d", local.image().c_str(), static_cast<int>(privilege_));
    sendversion(0);
    return false;
  }
  if (client >> 24) impl_->setbuffersize(int64_t(client >> 24) * BUFFER_UNIT);
  if (!sendversion(SERVER_ACCEPT | (impl_->scramble ? 0 : SERVER_NO_SCRAMBLE))) {
    debug::printf("tcpsock::accept sendversion error");
    return false;
  }
  if (client & CLIENT_MULTIPART) debug::printf("tcpsock::accept message multipart set");
  compression_ = (client & CLIENT_COMPRESSION) != 0;
  return true;
}

bool tcpsock::accepthandshake(sockpeerchecker* checker) {
  if (!impl_ || !impl_->handshake()) return false;
  accepted_ = true;
  return acceptversion(checker);
}
