// The frame operations of ctl_connection: writing one message as a frame, reading the size word
// and the frame, and the size limits agreed after the greeting. The frame layout and the body
// cipher are in ctl_message_header.h.
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_message_header.h"
#include "net/message.h"

namespace {

// Connection trace lines: bit 0x1 of the control channel's trace word.
bool frame_ops_trace() { return ctl_tracing(0x1); }

// Frames up to this size go out in one write (size word, header and data copied together), so a
// small message is one segment and one TLS record; larger ones as the header, then the data in
// place.
constexpr int32_t ONE_WRITE_MAX = 0x10000;
// errno and the write count reported when no write took place.
constexpr int32_t NO_WRITE = 1234;

// Whether the run already carries an exit code that marks a failure: only then are the
// connection's transfer failures worth a user-log line (an ending run closes its peers).
bool run_failed() {
  switch (runstage::exit_code()) {
    case EXIT_OK:
    case EXIT_OK_WITH_OPENFILES:
    case EXIT_OK_WITH_ERRORS:
    case EXIT_CANCELED:
    case EXIT_MCSCANCEL:
    case EXIT_SIGINT:
    case EXIT_SIGTERM:
    case EXIT_LIMIT_EXCEEDED:
      return false;
    default:
      return true;
  }
}

ustring image_of(const ctl_messagep& mess) {
  ustring image;
  if (mess) mess->log_image(image, "\n");
  return image;
}

}  // namespace

bool ctl_connection::keep_going(const tcpsockp& sock, const char* caller) {
  const int32_t stage = runstage::stage();
  const char* why = nullptr;
  if (stage >= RSTAGE_FINAL)
    why = "run stage";
  else if (!sock)
    why = "nul sockp";
  else if (sock->isclosed())
    why = "closed sockp";
  if (!why) return true;
  if (frame_ops_trace()) {
    if (stage >= RSTAGE_FINAL)
      debug::printf("ctl_connection::%s() Exiting due to run stage (%s)", caller, runstage::stage_name(stage).c_str());
    else
      debug::printf("ctl_connection::%s() Exiting due to %s", caller, why);
  }
  return false;
}

void ctl_connection::set_mess_maxsize(int32_t value) {
  const int32_t version = this->version();
  int32_t send = ctl_message_header::max_size_for(version, value);
  const int32_t floor = greeting_size_.load(std::memory_order_relaxed);
  if (version >= 3 && value > 0 && send < floor) send = floor;
  // What we accept stays what we announced in our greeting for the version.
  const int32_t recv = version >= 3 ? ctl_message_header::MAXSIZE_V3 : ctl_message_header::MAXSIZE_V1;
  output::msg(output::MSG_INFO, "Setting ctl max message size to %d", send);
  if (!statep_) {
    output::msg(output::MSG_ERROR, "Internal CTL error: unable to set max message size");
    return;
  }
  send_maxsize_.store(send, std::memory_order_relaxed);
  recv_maxsize_.store(recv, std::memory_order_relaxed);
  if (statep_->send_queue())
    statep_->send_queue()->set_max_size(send);
  else
    output::msg(output::MSG_ERROR, "Internal error: cannot set max CTL message size");
}

void ctl_connection::report_send_failure(const tcpsockp& sock, const ctl_messagep& mess, int32_t retcode,
                                         bool report_internal, int32_t n, int32_t err) {
  if (!run_failed()) {
    if (frame_ops_trace())
      debug::printf("ctl_connection::lowsend failed (n=%d, retcode=%d, errno=%d)", n, retcode, err);
    return;
  }
  if (!sock || sock->isclosed()) {
    output::msg(output::MSG_INFO, "<6668>Send CTL socket is closed (retcode=%d)", retcode);
  } else if (report_internal) {
    // The masked image: the text itself may carry tickets and passwords.
    output::msg(output::MSG_ERROR, "<6666>INTERNAL: Unable to send CTL message (n=%d, retcode=%d, errno=%d): %s", n,
                retcode, err, image_of(mess).c_str());
  } else {
    output::msg(output::MSG_INFO, "<6667>Unable to send CTL message (n=%d, retcode=%d, errno=%d)", n, retcode, err);
  }
}

void ctl_connection::report_recv_failure(const tcpsockp& sock) {
  if (!run_failed()) return;
  if (!sock || sock->isclosed()) {
    if (debug::tracing()) debug::printf("Recv socket is nul/closed");
  } else {
    output::msg(output::MSG_ERROR, "<6670>INTERNAL: Unable to receive CTL message");
  }
}

bool ctl_connection::lowsend(const tcpsockp& sock, const ctl_messagep& mess, int32_t version, bool report_internal) {
  // A socket that is gone or an ending run sends nothing, and the caller learns it.
  if (!keep_going(sock, "lowsend")) return false;
  QK_ASSERT(!mess.isnull(), "ctl_connection.cpp");
  QK_ASSERT(version > ctl_message_header::version_nul && version <= ctl_message_header::version_newest,
            "ctl_connection.cpp");
  if (!mess || version <= ctl_message_header::version_nul || version > ctl_message_header::version_newest)
    return false;
  fileref text = mess->element()->write_to_file("", false);
  if (frame_ops_trace())
    debug::printf("ctl_connection::lowsend sending maxsize=%d socket='%s' ssl=%d", send_maxsize(),
                  sock->describe().c_str(), sock->isssl() ? 1 : 0);
  // The writer's text is enciphered where it lies and goes out from there.
  ctl_message_header header;
  fileref data = std::move(text);
  if (!ctl_message_header::seal(data, header, version)) {
    output::msg(output::MSG_ERROR, "Unable to send CTL message: %s", ctl_keys::load_error().c_str());
    return false;
  }
  if (frame_ops_trace()) debug::printf("ctl_connection::lowsend:\nsend:%s", image_of(mess).c_str());
  if (!keep_going(sock, "lowsend")) return false;

  const int64_t cursize = int64_t{ctl_message_header::SIZE} + data.size();
  if (cursize > send_maxsize()) {
    if (debug::tracing())
      debug::printf("ctl_connection::lowsend() Message too large! (cursize = %lld, max message size = %d)",
                    static_cast<long long>(cursize), send_maxsize());
    output::msg(output::MSG_ERROR, "Unable to send CTL message \"%s\": %lld bytes exceed the maximum message size %d",
                ctl_message::type_image(mess->get_type()).c_str(), static_cast<long long>(cursize), send_maxsize());
    return false;
  }

  int32_t retcode = 0, n = NO_WRITE, err = NO_WRITE;
  try {
    data.flatten();
    const int32_t length = data.size();
    unsigned char head[ctl_message_header::SIZE_WORD + ctl_message_header::SIZE];
    store_le32(head, static_cast<uint32_t>(cursize));
    memcpy(head + ctl_message_header::SIZE_WORD, header.bytes, ctl_message_header::SIZE);
    if (length <= ONE_WRITE_MAX) {
      char whole[sizeof head + ONE_WRITE_MAX];
      memcpy(whole, head, sizeof head);
      if (length > 0) memcpy(whole + sizeof head, data.constdata(), static_cast<size_t>(length));
      const int32_t total = static_cast<int32_t>(sizeof head) + length;
      errno = 0;
      n = sock->sendbytes(whole, total);
      err = errno;
      if (n != total) {
        retcode = 1;
        if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Unable to send message size!");
      }
    } else {
      errno = 0;
      n = sock->sendbytes(reinterpret_cast<const char*>(head), static_cast<int32_t>(sizeof head));
      err = errno;
      if (n != static_cast<int32_t>(sizeof head)) {
        retcode = 1;
        if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Unable to send message size!");
      } else if (!keep_going(sock, "lowsend")) {
        retcode = 4;
      } else {
        errno = 0;
        n = sock->sendbytes(data.constdata(), length);
        err = errno;
        if (n != length) {
          retcode = 5;
          if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Unable to send message data!");
        }
      }
    }
  } catch (const std::exception&) {
    retcode = 10;
    if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Caught exception while sending!");
  }
  if (retcode != 0) report_send_failure(sock, mess, retcode, report_internal, n, err);
  if (frame_ops_trace()) debug::printf("ctl_connection::lowsend retcode=%d", retcode);
  return retcode == 0;
}

bool ctl_connection::getmsglen(const tcpsockp& sock, uint32_t& size, int32_t timeout_s) {
  size = 0;
  if (!keep_going(sock, "getmsglen")) return false;
  unsigned char word[ctl_message_header::SIZE_WORD];
  const int32_t got = sock->recvbytes(reinterpret_cast<char*>(word), ctl_message_header::SIZE_WORD, timeout_s);
  if (got == ctl_message_header::SIZE_WORD) {
    size = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    if (size < static_cast<uint32_t>(ctl_message_header::SIZE)) {
      if (debug::tracing())
        debug::printf("ctl_connection::getmsglen() recv message size too small even for header (%u)!", size);
      // Bytes of a frame too short for its header follow: the stream cannot be read in step.
      if (size != 0) sock->close();
      return false;
    }
    if (frame_ops_trace()) debug::printf("ctl_connection::getmsglen msglen=%u", size);
    return true;
  }
  if (keep_going(sock, "getmsglen") && debug::tracing())
    debug::printf("ctl_connection::getmsglen() Unable to recv message size!");
  return false;
}

ctl_messagep ctl_connection::lowrecv_checksize(const tcpsockp& sock, int32_t timeout_s) {
  uint32_t size = 0;
  if (!getmsglen(sock, size, timeout_s)) return ctl_messagep();
  if (size > static_cast<uint32_t>(recv_maxsize())) {
    if (debug::tracing()) debug::printf("ctl_connection::lowrecv_checksize() recv message size too large (%u)!", size);
    report_recv_failure(sock);
    // The frame stays unread, so nothing after it can be read in step: the connection ends.
    sock->close();
    return ctl_messagep();
  }
  return lowrecv(sock, timeout_s, size);
}

ctl_messagep ctl_connection::lowrecv(const tcpsockp& sock, int32_t timeout_s, uint32_t size) {
  if (size == 0) {
    if (!getmsglen(sock, size, timeout_s)) {
      report_recv_failure(sock);
      return ctl_messagep();
    }
    if (size > static_cast<uint32_t>(recv_maxsize())) {
      if (debug::tracing()) debug::printf("ctl_connection::lowrecv_checksize() recv message size too large (%u)!", size);
      report_recv_failure(sock);
      sock->close();
      return ctl_messagep();
    }
  }
  if (!keep_going(sock, "lowrecv")) {
    report_recv_failure(sock);
    return ctl_messagep();
  }
  fileref block;
  block.alloc_large(static_cast<int32_t>(size));
  if (!block.data()) {
    output::msg(output::MSG_ERROR, "Unable to receive CTL message: no memory for %u bytes", size);
    sock->close();
    return ctl_messagep();
  }
  int32_t got;
  try {
    got = sock->recvbytes(block.data(), static_cast<int32_t>(size), timeout_s);
  } catch (const tcpsock::timeout&) {
    // Part of the frame may have come: the stream is out of step for good.
    sock->close();
    throw;
  }
  if (got != static_cast<int32_t>(size)) {
    if (keep_going(sock, "lowrecv") && frame_ops_trace())
      debug::printf("ctl_connection::lowrecv() Unable to recv message header & data!");
    report_recv_failure(sock);
    return ctl_messagep();
  }
  if (!keep_going(sock, "lowrecv")) {
    report_recv_failure(sock);
    return ctl_messagep();
  }
  // The block is this read's own: it is deciphered and parsed where it lies.
  return ctl_frame_message(std::move(block), true);
}

ctl_messagep ctl_connection::lowdata(fileref block) { return ctl_frame_message(std::move(block)); }
