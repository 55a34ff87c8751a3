// The frame operations of ctl_connection: writing one message as a frame, reading the size word
// and the frame, and the size limits agreed after the greeting. The frame layout and the body
// cipher are in ctl_message_header.h.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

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

// A message whose text comes to at least this many bytes is written as it is sent: its text is
// counted first (the size word and the header go ahead of it), then written, enciphered and sent
// in pieces of STREAM_PIECE bytes, so no buffer of its size is made.
constexpr int64_t STREAM_MIN = 1 << 20;
constexpr size_t STREAM_PIECE = 256 * 1024;

// A failed write of a streamed frame: the retcode, count and errno lowsend reports.
struct stream_failure {
  int32_t retcode, n, err;
};

// Counts the text.
class text_counter : public xml_message::text_sink {
 public:
  void take(const char*, size_t n) override { count += static_cast<int64_t>(n); }
  void take(const fileref& file) override { count += file.size(); }
  int64_t count = 0;
};

// Sends the text as the frame's data: enciphered into the piece buffer (versions 2 and 3), or
// gathered there when it comes in small runs and sent from where it lies when large (version 1).
class frame_sink : public xml_message::text_sink {
 public:
  frame_sink(const tcpsockp& sock, blockformat::cipher_stream* cipher) : sock_(sock), cipher_(cipher) {
    // The send thread keeps its piece buffer from one large message to the next.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[STREAM_PIECE + 16]);
    piece_ = buffer.get();
  }
  void take(const char* bytes, size_t n) override {
    taken += static_cast<int64_t>(n);
    if (!cipher_ && n >= STREAM_PIECE) {
      flush();
      send(bytes, n);
      return;
    }
    while (n > 0) {
      if (used_ >= STREAM_PIECE) flush();
      const size_t chunk = std::min(n, STREAM_PIECE - used_);
      if (cipher_) {
        const int32_t out = cipher_->update(reinterpret_cast<const unsigned char*>(bytes), static_cast<int32_t>(chunk),
                                            reinterpret_cast<unsigned char*>(piece_ + used_));
        if (out < 0) throw stream_failure{10, NO_WRITE, NO_WRITE};
        used_ += static_cast<size_t>(out);
      } else {
        memcpy(piece_ + used_, bytes, chunk);
        used_ += chunk;
      }
      bytes += chunk;
      n -= chunk;
    }
  }
  // The cipher's last block, and whatever waits in the piece buffer.
  void finish() {
    if (cipher_) {
      if (used_ > STREAM_PIECE) flush();
      const int32_t out = cipher_->finish(reinterpret_cast<unsigned char*>(piece_ + used_));
      if (out < 0) throw stream_failure{10, NO_WRITE, NO_WRITE};
      used_ += static_cast<size_t>(out);
    }
    flush();
  }
  int64_t taken = 0, sent = 0;

 private:
  void flush() {
    if (used_ > 0) send(piece_, used_);
    used_ = 0;
  }
  void send(const char* bytes, size_t n) {
    errno = 0;
    const int32_t r = sock_->sendbytes(bytes, static_cast<int32_t>(n));
    if (r != static_cast<int32_t>(n)) throw stream_failure{5, r, errno};
    sent += static_cast<int64_t>(n);
  }
  const tcpsockp& sock_;
  blockformat::cipher_stream* cipher_;
  char* piece_;
  size_t used_ = 0;
};

// False, with the error line, for a frame (header and data) over the limit the peer announced.
bool fits_send_limit(const ctl_messagep& mess, int64_t cursize, int32_t limit) {
  if (cursize <= limit) return true;
  if (debug::tracing())
    debug::printf("ctl_connection::lowsend() Message too large! (cursize = %lld, max message size = %d)",
                  static_cast<long long>(cursize), limit);
  output::msg(output::MSG_ERROR, "Unable to send CTL message \"%s\": %lld bytes exceed the maximum message size %d",
              ctl_message::type_image(mess->get_type()).c_str(), static_cast<long long>(cursize), limit);
  return false;
}

// What goes ahead of a frame's data: the size word and the header.
using frame_head = unsigned char[ctl_message_header::SIZE_WORD + ctl_message_header::SIZE];
void put_frame_head(frame_head& head, int64_t cursize, const ctl_message_header& header) {
  store_le32(head, static_cast<uint32_t>(cursize));
  memcpy(head + ctl_message_header::SIZE_WORD, header.bytes, ctl_message_header::SIZE);
}

// Sends a frame's size word and header on their own, with what the write gave (its count, its
// errno); false, with the trace line, when they did not all go.
bool send_frame_head(const tcpsockp& sock, const frame_head& head, int32_t& n, int32_t& err) {
  errno = 0;
  n = sock->sendbytes(reinterpret_cast<const char*>(head), static_cast<int32_t>(sizeof head));
  err = errno;
  if (n == static_cast<int32_t>(sizeof head)) return true;
  if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Unable to send message size!");
  return false;
}

ustring image_of(const ctl_messagep& mess) {
  ustring image;
  if (mess) mess->log_image(image, "\n");
  return image;
}

}  // namespace

bool ctl_connection::keep_going(const tcpsockp& sock, const char* caller, bool last_word) {
  const int32_t stage = runstage::stage();
  const char* why = nullptr;
  if (stage >= RSTAGE_FINAL && !last_word)
    why = "run stage";
  else if (!sock)
    why = "nul sockp";
  else if (sock->isclosed())
    why = "closed sockp";
  if (!why) return true;
  if (frame_ops_trace()) {
    if (stage >= RSTAGE_FINAL && !last_word)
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
  // A socket that is gone sends nothing, nor does an ending run but for its last words; the
  // caller learns it.
  const bool last_word = mess && mess->last_word();
  if (!keep_going(sock, "lowsend", last_word)) return false;
  QK_ASSERT(!mess.isnull(), "ctl_connection.cpp");
  QK_ASSERT(version > ctl_message_header::version_nul && version <= ctl_message_header::version_newest,
            "ctl_connection.cpp");
  if (!mess || version <= ctl_message_header::version_nul || version > ctl_message_header::version_newest)
    return false;
  if (mess->element()->textsize(0) > STREAM_MIN) return lowsend_streamed(sock, mess, version, report_internal);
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
  if (!keep_going(sock, "lowsend", last_word)) return false;

  const int64_t cursize = int64_t{ctl_message_header::SIZE} + data.size();
  if (!fits_send_limit(mess, cursize, send_maxsize())) return false;

  int32_t retcode = 0, n = NO_WRITE, err = NO_WRITE;
  try {
    data.flatten();
    const int32_t length = data.size();
    frame_head head;
    put_frame_head(head, cursize, header);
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
      if (!send_frame_head(sock, head, n, err)) {
        retcode = 1;
      } else if (!keep_going(sock, "lowsend", last_word)) {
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

bool ctl_connection::lowsend_streamed(const tcpsockp& sock, const ctl_messagep& mess, int32_t version,
                                      bool report_internal) {
  const xml_messagep& element = mess->element();
  const bool last_word = mess->last_word();
  if (frame_ops_trace())
    debug::printf("ctl_connection::lowsend sending maxsize=%d socket='%s' ssl=%d", send_maxsize(),
                  sock->describe().c_str(), sock->isssl() ? 1 : 0);
  text_counter counter;
  element->write_to_sink(counter, "", false);
  const int64_t cursize = int64_t{ctl_message_header::SIZE} + ctl_message_header::data_size_for(version, counter.count);
  if (!fits_send_limit(mess, cursize, send_maxsize())) return false;
  std::unique_ptr<blockformat::cipher_stream> cipher;
  if (version >= 2 && !(cipher = ctl_message_header::body_cipher())) {
    output::msg(output::MSG_ERROR, "Unable to send CTL message: %s", ctl_keys::load_error().c_str());
    return false;
  }
  if (frame_ops_trace()) debug::printf("ctl_connection::lowsend:\nsend:%s", image_of(mess).c_str());
  if (!keep_going(sock, "lowsend", last_word)) return false;

  int32_t retcode = 0, n = NO_WRITE, err = NO_WRITE;
  bool begun = false;
  try {
    ctl_message_header header;
    ctl_message_header::put(header, version, static_cast<int32_t>(cursize - ctl_message_header::SIZE));
    frame_head head;
    put_frame_head(head, cursize, header);
    const bool head_sent = send_frame_head(sock, head, n, err);
    begun = n > 0;
    if (!head_sent) {
      retcode = 1;
    } else if (!keep_going(sock, "lowsend", last_word)) {
      retcode = 4;
    } else {
      frame_sink sink(sock, cipher.get());
      element->write_to_sink(sink, "", false);
      sink.finish();
      n = static_cast<int32_t>(std::min<int64_t>(sink.sent, INT32_MAX));
      if (sink.taken != counter.count || sink.sent != cursize - ctl_message_header::SIZE) {
        // The text changed between its count and its writing: the frame does not match its size.
        retcode = 6;
        if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() The message changed while it was sent!");
      }
    }
  } catch (const stream_failure& f) {
    retcode = f.retcode;
    n = f.n;
    err = f.err;
    if (retcode == 5 && frame_ops_trace()) debug::printf("ctl_connection::lowsend() Unable to send message data!");
  } catch (const std::exception&) {
    retcode = 10;
    if (frame_ops_trace()) debug::printf("ctl_connection::lowsend() Caught exception while sending!");
  }
  if (retcode != 0) {
    // Part of the frame went out: the peer cannot read the stream in step any more.
    if (begun && sock && !sock->isclosed()) sock->close();
    report_send_failure(sock, mess, retcode, report_internal, n, err);
  }
  if (frame_ops_trace()) debug::printf("ctl_connection::lowsend retcode=%d", retcode);
  return retcode == 0;
}

bool ctl_connection::getmsglen(const tcpsockp& sock, uint32_t& size, int32_t timeout_s) {
  size = 0;
  if (!keep_going(sock, "getmsglen")) return false;
  // Read ahead: the one receive that brings the size word brings a small frame whole, and
  // lowrecv then takes it from the read-ahead buffer.
  unsigned char word[ctl_message_header::SIZE_WORD];
  const int32_t got = sock->recvahead(reinterpret_cast<char*>(word), ctl_message_header::SIZE_WORD, timeout_s);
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

ctl_messagep ctl_connection::lowrecv(const tcpsockp& sock, int32_t timeout_s, uint32_t size, bool* foreign_key) {
  if (foreign_key) *foreign_key = false;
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
  return ctl_frame_message(std::move(block), true, foreign_key, sender_image());
}

ctl_messagep ctl_connection::lowdata(fileref block) {
  return ctl_frame_message(std::move(block), false, nullptr, sender_image());
}
