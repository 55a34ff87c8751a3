// One exchange with the administrator server on an open connection (sendp) and the reception
// and classification of an answer (receive_message).
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_exchange_detail.h"
#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "base/debug.h"
#include "base/output.h"
#include "base/strassoc.h"
#include "base/xflag.h"
#include "text/format.h"
#include "text/secretmask.h"

using namespace agent_exchange_detail;

namespace {

// The plug-in number whose browse answers are kept as raw bytes.
constexpr int32_t kRawBrowsePlugin = 3004;

// The server errors in answers to "client" messages that are only informational, by the
// message's type.
struct informational_error {
  const char* type;
  int32_t errnum;
};
// A row counts only as a pair: 100001 is informational for "status" and "networkconfig" but stays
// an error for "root-cert".
const informational_error kClientInformational[] = {
    {"root-cert", 1},   {"root-cert", 100101},     {"status", 1},
    {"status", 100001}, {"networkconfig", 100001}, {"networkconfig", 100202},
};
// The server errors in answers to other messages that are only warnings.
const int32_t kWarningErrors[] = {100004, 100005};

// The seconds every reply of an exchange is awaited: the message's "acktimeoutsecs", else xflag
// word 9 (0: no limit).
uint32_t exchange_ack_timeout(const agent_message& m) {
  // Presence decides, not the value: an explicit 0 overrides xflag word 9.
  if (!m.exists("acktimeoutsecs")) return xflag[9];
  const int32_t seconds = strassoc::to_int(m.get_unescaped("acktimeoutsecs"));
  // A negative number becomes 0, no limit, instead of wrapping: -1 would turn into 4294967295
  // seconds.
  return seconds < 0 ? 0 : static_cast<uint32_t>(seconds);
}

// The null case is real: receive_message returns a null pointer after a timeout, and sendp logs
// that answer through here.
ustring answer_text(const agent_messagep& m) { return m ? m->write_to_string("\n", true) : ustring("NULL"); }

// The logged form of a piece of the content: the secrets found in the whole content masked (a
// secret may begin in one chunk and end in the next). The whole is flattened once, on first use.
class chunk_logger {
 public:
  // One logger is built for each chunked send, even when texts are not logged, so the flattening
  // and the search for secrets wait until piece is called.
  explicit chunk_logger(const fileref& content) : whole_(content) {}
  ustring piece(int64_t offset, int32_t length) {
    if (!flat_) {
      // Flattening has to come first, because text() views the content as one contiguous run of
      // bytes.
      whole_.flatten();
      secrets_ = secret_spans(text());
      flat_ = true;
    }
    // Offsets count from the start of the whole content, not of the chunk: the second full chunk
    // is the range 32000 to 64000.
    return ustring(mask_piece(text(), secrets_, static_cast<size_t>(offset), static_cast<size_t>(offset + length)));
  }

 private:
  std::string_view text() const { return std::string_view(whole_.constdata(), static_cast<size_t>(whole_.size())); }
  fileref whole_;
  bool flat_ = false;
  std::vector<std::pair<size_t, size_t>> secrets_;
};

// The chunked send of a content above one chunk (S > 32000 bytes): each full chunk is answered
// with "continue"; a content of whole chunks ends with an empty capsule. False when the content did
// not go out whole; answer then holds the last reply (or the failure's result).
bool send_in_chunks(agent_message& m, const tcpsockp& socket, const fileref& content, uint32_t timeout,
                    agent_messagep& answer) {
  const int64_t total = content.size64();
  debug::printf("agent_message::sendp msg too large %d", static_cast<int32_t>(total));
  const bool logged = texts_logged();
  chunk_logger log(content);
  int64_t sent = 0;
  int64_t index = 0;
  bool complete = false;
  // 70000 bytes go out as 32000, 32000 and 6000, with a "continue" awaited after each of the first
  // two. 64000 bytes go out as two full chunks, each answered, and then the empty capsule.
  while (sent < total) {
    if (run_cancelled()) {
      // The caller must pass a non-null answer, since this can run before any reply has replaced
      // it. The cancel is looked at between chunks, so a chunk already begun still gets its reply
      // read.
      answer->result = CR_ERROR;
      return false;
    }
    const bool tracing = debug::tracing();
    ustring trace;
    if (tracing)
      trace = format_string_std("BEGIN count=%lld, sent=%lld\n", static_cast<long long>(index),
                                static_cast<long long>(sent));
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(total - sent, agent_wire::CHUNK));
    const fileref chunk = content.getslice64(sent, length);
    if (tracing)
      trace += format_string_std("AFTER READ readbytes=%d, getsize=%lld\n", length, static_cast<long long>(total));
    const bool first = sent == 0;
    const bool last = sent + length >= total;
    // With logging on, a content of ten chunks shows only its first and last piece unless the flag
    // bit is set.
    if (logged && (first || last || xflag_bit(30, 0x10000))) {
      debug::printf("agent_message::sendp\nvvvvvvvvvv split: vvvvvvvvvvv split.size:%d\n", length);
      output::msg(output::INFO5, "%s", log.piece(sent, length).c_str());
      debug::printf("agent_message::sendp\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n\n");
    }
    if (!agent_message::sendcapsule(socket, chunk)) {
      debug::printf("agent_message::sendp sendcapsule failed, debug buffer:\n%s", trace.c_str());
      output::msg(output::ERROR, "<5060>Unable to send message");
      answer->result = CR_ERROR;
      return false;
    }
    sent += length;
    if (tracing) trace += format_string_std("AFTER SEND sent=%lld\n", static_cast<long long>(sent));
    // A shorter chunk can only be the last one and marks the end by its length. No "continue" is
    // read for it here: the next reply is the acknowledgement that sendp collects, and taking it
    // here would leave sendp waiting.
    if (length == agent_wire::CHUNK) {
      fileref reply;
      try {
        // A timeout leaves reply empty and falls through to the same test as a received reply, so
        // a silent server and a refusing one end the loop in the same place.
        reply = agent_message::recvcapsule(socket, timeout);
      } catch (const tcpsock::timeout&) {
        debug::printf("agent_message::sendp caught timeout (%u seconds), debug buffer:\n%s", timeout, trace.c_str());
        output::msg(output::WARNING, "<6583>TCP timeout waiting for continue message (seconds %u)", timeout);
      }
      const int32_t reply_size = reply.size();
      // The result is dereferenced at once and again after the loop, so chunk_answer has to return
      // a message even for an empty reply.
      answer = chunk_answer(reply);
      if (!answer->is_valid()) {
        debug::printf("agent_message::sendp ans2 didn't parse (size %d), debug buffer:\n%s", reply_size, trace.c_str());
        debug::printf("agent_message::sendp ans2:\n%s", answer_text(answer).c_str());
      }
      // Leaving by break keeps complete false, and the block after the loop then reports the
      // failure and sets CR_ERROR.
      if (!says_continue(answer)) {
        debug::printf("agent_message::sendp no continue, debug buffer:\n%s", trace.c_str());
        debug::printf("agent_message::sendp continue NOT defined:\n%s", answer_text(answer).c_str());
        break;
      }
      if (sent == total) {
        // A content of whole chunks: the empty capsule tells the server it has all of it.
        if (!agent_message::sendcapsule(socket, fileref())) {
          debug::printf("agent_message::sendp failed empty sendcapsule failed, debug buffer:\n%s", trace.c_str());
          break;
        }
        complete = true;
        break;
      }
    } else {
      complete = sent == total;
    }
    // Prints the trace for chunks 0, 500, 1000 and so on, and for a short last chunk; a full last
    // chunk has already left the loop by one of the breaks.
    if (index % 500 == 0 || sent >= total)
      debug::printf("agent_message::sendp (count=%lld, index=%lld) debug buffer:\n%s", static_cast<long long>(index),
                    static_cast<long long>(sent), trace.c_str());
    ++index;
  }
  debug::printf("agent_mesage::sendp DONE too large loop");
  if (!complete) {
    // Cut short (no "continue", or the end marker did not go out): the server does not hold
    // the message, whatever it answered.
    output::msg(output::ERROR, "<5060>Unable to send message");
    answer->result = CR_ERROR;
  }
  return complete;
}

}  // namespace

// Runs the exchange in a fixed order: greeting, body, acknowledgement. The result field of this
// message selects where the body comes from, while the result of the returned message reports the
// outcome. Callers must test for null, which is passed on when receive_message times out. The
// socket is not hung up here; send does that afterwards.
agent_messagep agent_message::sendp(const tcpsockp& socket) {
  agent_messagep answer(new agent_message());
  if (!socket || socket->isclosed()) {
    debug::printf("agent_message::sendp no server");
    answer->result = CR_NO_CONNECTION;
    return answer;
  }
  output::msg(output::INFO5, "     v------------------v");
  const uint32_t timeout = exchange_ack_timeout(*this);
  const bool greeting_awaited = !xflag_bit(31, 0x20);
  const bool tls = socket->isssl();
  debug::printf("agent_message::sendp <%s> server->isclosed:%d, ssl:%d, listenfirst_flag:%d, listenfirst:%d",
                tag.c_str(), socket->isclosed() ? 1 : 0, tls ? 1 : 0, greeting_awaited ? 1 : 0, listenfirst() ? 1 : 0);

  // Replies are matched to writes by their order alone, so an expected greeting has to be read
  // before anything is sent. Left unread, it would be taken for the first "continue" or for the
  // acknowledgement.
  if (socket->getimpl() && tls && greeting_awaited && listenfirst()) {
    debug::printf("agent_message::sendp listening first for server greeting message");
    answer = receive_message(socket, timeout);
    if (!answer || answer->result != CR_SUCCESS) {
      output::msg(output::ERROR, "Failed to receive greeting message from server");
      debug::printf("agent_message::sendp ret_mess='%s'", answer_text(answer).c_str());
      return answer;
    }
    if (socket->isclosed()) {
      output::msg(output::ERROR, "Socket closed after attempting to receive greeting message from server");
      debug::printf("agent_message::sendp ret_mess='%s'", answer_text(answer).c_str());
      // Replaces the CR_SUCCESS that belongs to the greeting, which would otherwise report a
      // message that was not sent as delivered.
      answer->result = CR_NO_CONNECTION;
      return answer;
    }
    output::msg(output::INFO5, "Server greeting message: %s", answer_text(answer).c_str());
  }

  fileref content;
  // The order of these tests is a precedence: a raw or binary marking wins over a source, and the
  // message is written out as text only when none of the others applies.
  if (result == CR_RAW_MESSAGE) {
    debug::printf("agent_message::sendp using raw message image");
    content = text;
  } else if (result == CR_BINARY_MESSAGE) {
    debug::printf("agent_message::sendp binary message contents for <%s>", tag.c_str());
    agent_messagep sent = send_binary_mess(socket, timeout);
    // Both conditions are needed: an answer with a good result but without "continue" still means
    // that the closing tag must not be sent.
    if ((sent->result != CR_SUCCESS && sent->result != CR_BINARY_MESSAGE) || !says_continue(sent)) {
      debug::printf("agent_message::sendp binary message transmission failed for <%s>", tag.c_str());
      if (sent->result == CR_SUCCESS || sent->result == CR_BINARY_MESSAGE) {
        // The server stopped taking the payload (or did not answer): the message was not delivered.
        output::msg(output::ERROR, "<5060>Unable to send message");
        sent->result = CR_ERROR;
      }
      return sent;
    }
    // Kept because a message that needs no acknowledgement returns this reply as its answer. Only
    // the closing tag is left to send, and it takes the same path as an ordinary body.
    answer = sent;
    content.from_ustring(format_string_std("</%s>", tag.c_str()));
    debug::printf("agent_message::sendp binary message sent, sending </%s>", tag.c_str());
  } else if (source.size64() > 0) {
    content = source;
  } else {
    content = write_to_file("", false);
  }

  const int64_t size = content.size64();
  if (debug::tracing())
    debug::printf("agent_message::sendp about to send xmlsize:%d filerefsize:%d", static_cast<int32_t>(textsize(0)),
                  static_cast<int32_t>(size));
  // Exactly 32000 bytes still fit one capsule, with no "continue" and no empty capsule after it;
  // 32001 bytes become chunks of 32000 and 1.
  if (size <= agent_wire::CHUNK) {
    if (texts_logged()) output::msg(output::INFO5, "sent: %s", body_text(content).c_str());
    if (!sendcapsule(socket, content)) {
      output::msg(output::ERROR, "<5060>Unable to send message");
      answer->result = CR_ERROR;
      return answer;
    }
  } else if (!send_in_chunks(*this, socket, content, timeout, answer)) {
    // Each false return of send_in_chunks has already set CR_ERROR on answer.
    return answer;
  }

  // Without an acknowledgement, answer is still the fresh message, the greeting or the last
  // "continue" reply, and it is marked CR_SUCCESS below because the body went out.
  if (needs_ack()) {
    answer = receive_message(socket, timeout);
    if (!answer || answer->result != CR_SUCCESS) return answer;
    debug::printf("agent_message::sendp recieved <%s> ack", answer->getcommand().c_str());
  }
  debug::printf("agent_message::sendp finish");
  answer->result = CR_SUCCESS;
  output::msg(output::INFO5, "     ^------------------^");
  return answer;
}

// Reads one answer, either the greeting or the acknowledgement, and classifies it by the tag, type
// and plug-in number of this message, the one being answered. A timeout is the only case that
// returns null; the other failures return a message whose result names them.
agent_messagep agent_message::receive_message(const tcpsockp& socket, uint32_t timeout) {
  agent_messagep answer(new agent_message());
  debug::printf("agent_message::receive_message needs_ack:%d", needs_ack() ? 1 : 0);
  if (!socket || socket->isclosed()) {
    answer->result = CR_NO_CONNECTION;
    output::msg(output::INFO5, "     ^------ ERROR -----^");
    return answer;
  }
  if (run_cancelled()) {
    answer->result = CR_ERROR;
    return answer;
  }
  debug::printf("agent_message::receive_message message sent, recv ack, timeout %u", timeout);
  fileref body;
  try {
    // The timeout is handed anew to each read of a length and of a body, so a capsule arriving
    // slowly can take longer than that in total.
    body = recvcapsule(socket, timeout);
  } catch (const tcpsock::timeout&) {
    output::msg(output::WARNING, "<6584>TCP timeout on receive message (seconds %u)", timeout);
    return agent_messagep();
  }
  debug::printf("agent_message::receive_message after recv");
  if (texts_logged()) output::msg(output::INFO5, "recv: %s", body_text(body).c_str());
  // Several causes meet here: a connection that ended, a frame of bad length, a plain frame that
  // was refused, a capsule that did not decipher, or an empty one.
  if (body.size() == 0) {
    output::msg(output::ERROR, "<5061>No response to message");
    answer->result = CR_ERROR;
    return answer;
  }
  // Tested before parsing, so the bytes stay as received. CR_RAW_MESSAGE is not CR_SUCCESS, so
  // sendp returns this answer right after its acknowledgement check with the marking intact.
  if (get_pid().number == kRawBrowsePlugin && tag.equals(ustring("browse"))) {
    answer->set_text_fileref(body);
    answer->result = CR_RAW_MESSAGE;
    debug::printf("agent_message::receive_message raw message size %d", answer->get_text_fileref().size());
    return answer;
  }
  if (!answer->parse_file(body, true)) {
    const ustring shown = answer->write_to_string("\n", true);
    output::msg(output::ERROR, "<5273>Invalid message. '%s'", shown.c_str());
    debug::printf("agent_message::receive_message Invalid message '%s'", shown.c_str());
    answer->result = CR_INVALID_MESSAGE;
    return answer;
  }
  const int32_t errnum = strassoc::to_int(answer->get_unescaped("errno"));
  if (errnum > 0) {
    const ustring errdesc = answer->get_unescaped("errdesc");
    bool informational = false;
    int kind = output::ERROR;
    // The two lists are not combined: 100004 is a warning for other messages but an error in the
    // answer to a "client" message.
    if (tag.equals(ustring("client"))) {
      const ustring type = get_unescaped("type");
      for (const informational_error& e : kClientInformational)
        informational = informational || (type.equals(ustring(e.type)) && errnum == e.errnum);
      if (informational) kind = output::INFO;
    } else {
      informational =
          std::find(std::begin(kWarningErrors), std::end(kWarningErrors), errnum) != std::end(kWarningErrors);
      if (informational) kind = output::WARNING;
    }
    if (informational)
      output::msg(kind, "Received from MCS %d:'%s'", errnum, errdesc.c_str());
    else
      output::msg(output::ERROR, "<5320>Received from MCS#%d:%s", errnum, errdesc.c_str());
  }
  // Success means that an answer arrived and parsed. A server error number is only logged above,
  // so a caller that depends on the server's verdict has to read "errno" from the answer.
  answer->result = CR_SUCCESS;
  return answer;
}
