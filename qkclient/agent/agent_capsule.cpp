// The frames and the capsule of the agent protocol (agent/agent_wire.h): reading one frame,
// writing and reading a capsule, and the capsule's cipher.
#include <climits>
#include <cstring>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_message_header.h"
#include "net/frame.h"
#include "net/message.h"
#include "net/sock.h"
#include "storage/lebytes.h"
#include "text/format.h"

namespace {

// The socket layer takes its waits as signed seconds.
// The premessage frame and the message frame's length.
constexpr int32_t CAPSULE_HEAD = 4 + 1 + 4;

int32_t capsule_wait(uint32_t timeout) { return timeout > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout); }

}  // namespace

std::atomic<bool> agent_message::plain_frames{false};

fileref agent_message::obfuscate(const fileref& data, bool encode) {
  fileref out;
  const bool with_nul = !encode && data.size() < agent_wire::CHUNK;
  if (!ctl_message_header::obfuscate(data, out, encode ? ctl_message_header::encode : ctl_message_header::decode,
                                     ctl_keys::kind_agent_capsule, with_nul))
    out.release();
  return out;
}

fileref agent_message::lowrecv(const tcpsockp& socket, uint32_t timeout) {
  if (!socket || socket->isclosed()) {
    debug::printf("agent_message::lowrecv() Unable to read from tcpsockp.  nul:%d, closed:%d", socket ? 0 : 1,
                  socket ? 1 : 0);
    return fileref();
  }
  const int32_t wait = capsule_wait(timeout);
  uint8_t length[4];
  if (socket->recvbytes(reinterpret_cast<char*>(length), 4, wait) != 4) {
    debug::printf("agent_message::lowrecv() Unable to recv message size!");
    socket->close();
    return fileref();
  }
  const uint32_t n = load_le32(length);
  if (n > static_cast<uint32_t>(agent_wire::MAX_FRAME)) {
    debug::printf("agent_message::lowrecv() recv message size too large (%d)!", static_cast<int32_t>(n));
    socket->close();
    return fileref();
  }
  if (n == 0) {
    // Nothing follows a length of 0, so the stream is still in step: the connection stays open.
    debug::printf("agent_message::lowrecv() Unable to recv message data!");
    return fileref();
  }
  fileref body;
  body.alloc(static_cast<int32_t>(n));
  if (socket->recvbytes(body.data(), static_cast<int32_t>(n), wait) != static_cast<int32_t>(n)) {
    // Part of the body may have been read: what follows on the stream is no longer a frame.
    debug::printf("agent_message::lowrecv() Unable to recv message data!");
    socket->close();
    return fileref();
  }
  return body;
}

bool agent_message::sendcapsule(const tcpsockp& socket, const fileref& message) {
  const bool tracing = debug::tracing();
  ustring trace;
  if (tracing)
    trace =
        format_string_std("agent_message::sendcapsule capsule: sending message obfuscated=%d, %d, server avail?:%d\n",
                          1, message.size(), socket ? 1 : 0);
  bool sent = false;
  if (socket) {
    // Both frames go out in one write: the premessage alone would wait for the peer's delayed
    // acknowledgement of it (Nagle's rule) before the message could follow, once per chunk.
    if (tracing) trace += format_string_std("agent_message::sendcapsule sending premessage, size %d\n", 1);
    const fileref enciphered = obfuscate(message, true);
    const int32_t n = enciphered.size();
    if (tracing) trace += format_string_std("agent_message::sendcapsule sending message, size %d\n", n);
    // A message that does not encipher (no key) is not sent in the clear; a body the socket layer
    // would not frame is not sent at all.
    if ((n > 0 || message.size() == 0) &&
        static_cast<int64_t>(n) <= int64_t{::message::getmaxmessagedatasize()} + frame::EXTENDED) {
      fileref capsule;
      capsule.alloc(CAPSULE_HEAD + n);
      uint8_t* head = reinterpret_cast<uint8_t*>(capsule.data());
      store_le32(head, 1);
      head[4] = agent_wire::PREMESSAGE;
      store_le32(head + 5, static_cast<uint32_t>(n));
      if (n > 0) memcpy(head + CAPSULE_HEAD, enciphered.constdata(), static_cast<size_t>(n));
      sent = socket->sendbytes(capsule.constdata(), CAPSULE_HEAD + n) == CAPSULE_HEAD + n;
    }
  }
  if (!sent) debug::printf("%s", trace.c_str());
  return sent;
}

fileref agent_message::recvcapsule(const tcpsockp& socket, uint32_t timeout) {
  fileref body;
  if (socket) {
    body = lowrecv(socket, timeout);
    if (body.size() == 1 && static_cast<uint8_t>(*body.constdata()) == agent_wire::PREMESSAGE) {
      body = obfuscate(lowrecv(socket, timeout), false);
    } else if (body.size() > 0 && !plain_frames.load(std::memory_order_relaxed)) {
      // Outside a capsule nothing says the peer holds the key: a plain message is taken only
      // where it is configured.
      output::msg(output::WARNING,
                  "Refused a message of %d bytes that came outside a capsule (plain frames are not allowed)",
                  body.size());
      body.release();
    }
  }
  if (body.size() == 0)
    debug::printf("agent_message::recvcapsule capsule: server_avail:%d, ret.size=%s", socket ? 1 : 0,
                  format_string_std("%d", body.size()).c_str());
  return body;
}
