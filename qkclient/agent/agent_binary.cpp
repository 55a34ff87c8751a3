// The binary transfer of a message with a payload (result CR_BINARY_MESSAGE): its attributes-only
// element, then the payload in chunks of at most 32000 bytes, each confirmed by the server's
// "continue". sendp sends the closing tag afterwards.
#include <algorithm>

#include "agent/agent_exchange_detail.h"
#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "base/debug.h"
#include "base/output.h"
#include "text/format.h"
#include "text/logstamp.h"

using namespace agent_exchange_detail;

namespace {

// Sends a message and its payload in lockstep: each capsule goes out only after the server has
// confirmed the one before. send_binary_mess sends the preamble, then loops over the payload,
// taking slices of memory or reading a stream into one buffer. binary_reply fetches each reply and
// turns a time-out into an empty one, so it goes through the same parsing as a real reply. The
// latest parsed answer is what the caller gets, unless a local failure sets CR_ERROR.
ustring binary_answer_text(const agent_messagep& m) { return m->write_to_string("\n", true); }

// The %lld format needs exactly long long, while int64_t is plain long on some platforms.
long long as_ll(int64_t v) { return static_cast<long long>(v); }

// The server's reply to what was just sent; an empty one after a time-out.
fileref binary_reply(const tcpsockp& socket, uint32_t timeout, const ustring& trace, bool after_chunk) {
  // Only a time-out is handled here; any other exception passes through to the caller of
  // send_binary_mess.
  try {
    return agent_message::recvcapsule(socket, timeout);
  } catch (const tcpsock::timeout&) {
    if (after_chunk)
      debug::printf("agent_message::send_binary_mess tcp timeout (%u seconds), debug buffer:\n%s", timeout,
                    trace.c_str());
    output::msg(output::WARNING, "<6583>TCP timeout on receive send ack (seconds %u)", timeout);
    return fileref();
  }
}

}  // namespace

agent_messagep agent_message::send_binary_mess(const tcpsockp& socket, uint32_t timeout) {
  agent_messagep answer(new agent_message());
  // The preamble: this element with its attributes only (no children, no text).
  xml_messagep head = clone(false);
  // The text is released on the clone, so this message keeps its payload for the loop below.
  head->text.release();
  const fileref preamble = head->write_to_file("", false);
  debug::printf("agent_message::send_binary_mess about to send preamble:\n%s", body_text(preamble).c_str());
  // The preamble travels as a single capsule: 32000 bytes still pass, 32001 do not.
  if (preamble.size64() > agent_wire::CHUNK) {
    debug::printf("agent_message::send_binary_mess preamble exceeds maxsize, bailing!");
    answer->result = CR_ERROR;
    return answer;
  }
  if (!sendcapsule(socket, preamble)) {
    output::msg(output::ERROR, "<5060>Unable to send message");
    answer->result = CR_ERROR;
    return answer;
  }
  debug::printf("agent_message::send_binary_mess preamble sent, receive send ack, timeout %u", timeout);
  const fileref first = binary_reply(socket, timeout, ustring(), false);
  debug::printf("agent_message::send_binary_mess after recv");
  if (texts_logged()) {
    debug::printf("agent_message::send_binary_mess recv:\n%s", body_text(first).c_str());
    output::msg(output::INFO5, "recv: %s", body_text(first).c_str());
  }
  answer = chunk_answer(first);
  if (!answer->is_valid()) debug::printf("agent_message::send_binary_mess ans2 didn't parse");
  // No payload byte has been sent yet, and the server's own answer goes back to the caller
  // unchanged.
  if (!says_continue(answer)) {
    debug::printf("agent_message::send_binary_mess continue NOT defined:\n%s", binary_answer_text(answer).c_str());
    return answer;
  }

  const fileref payload = text;
  const int64_t size = payload.size64();
  // A null payload is grouped with the contiguous ones so that the stream calls are never made
  // through a null reference.
  const bool contiguous = payload.isnull() || payload.hasdirectdata();
  debug::printf("agent_message::send_binary_mess contig:%d, size:%s", contiguous ? 1 : 0,
                format_string_std("%lld", as_ll(size)).c_str());
  const double start = current_time_seconds();
  if (contiguous && size == 0) {
    // Nothing to send: the closing tag follows at once (a chunk loop would never be done).
    debug::printf("agent_message::send_binary_mess DONE (0 bytes)");
    return answer;
  }
  fileref buffer;
  if (!contiguous) buffer.alloc(agent_wire::CHUNK);
  int64_t sent = 0;
  int64_t index = 0;
  bool done = false;
  for (;;) {
    if (run_cancelled()) {
      answer->result = CR_ERROR;
      return answer;
    }
    const bool tracing = debug::tracing();
    ustring trace;
    if (tracing) trace = format_string_std("BEGIN count=%lld, sent=%lld\n", as_ll(index), as_ll(sent));
    // A known size of 70000 gives 32000, 32000 and 6000. With size 0, a stream of unknown length,
    // a full chunk is asked for every time.
    const int32_t wanted =
        size > 0 && size - sent <= agent_wire::CHUNK ? static_cast<int32_t>(size - sent) : agent_wire::CHUNK;
    fileref chunk;
    int32_t got = wanted;
    if (contiguous) {
      chunk = payload.getslice64(sent, wanted);
    } else {
      got = payload->readfilenext(wanted, buffer.data());
      if (got < wanted) {
        const bool failed = payload->failed(0);
        debug::printf(
            "agent_message::send_binary_mess DONE count=%lld, readbytes=%d, getsize=%lld, m.iserror():%d, "
            "sent=%lld",
            as_ll(index), got, as_ll(size), failed ? 1 : 0, as_ll(sent));
        // With a known size, wanted never exceeds what remains, so a short read means lost data.
        // With an unknown size it is the normal end, unless the stream reports a failure.
        if (got < 0 || size > 0 || failed) {
          output::msg(output::ERROR, "Unable to send message");
          answer->result = CR_ERROR;
          return answer;
        }
        done = true;
        // A stream of 64000 bytes and unknown size ends here: two full chunks, then an empty read.
        // The answer returned is the one that confirmed the last chunk.
        if (got == 0) return answer;
      }
      chunk = buffer.getslice(0, got);
    }
    if (tracing) trace += format_string_std("AFTER READ readbytes=%d, getsize=%lld\n", got, as_ll(size));
    if (!sendcapsule(socket, chunk)) {
      debug::printf("agent_message::send_binary_mess sendcapsule failed, debug buffer:\n%s", trace.c_str());
      output::msg(output::ERROR, "Unable to send message");
      answer->result = CR_ERROR;
      return answer;
    }
    sent += chunk.size();
    if (tracing) trace += format_string_std("AFTER SEND sent=%lld\n", as_ll(sent));
    // This ends payloads of known size; a stream of unknown size sets done at its short read
    // instead. Either way the last chunk still waits for its reply.
    if (size > 0 && sent >= size) done = true;
    const fileref reply = binary_reply(socket, timeout, trace, true);
    answer = chunk_answer(reply);
    if (!answer->is_valid()) {
      debug::printf("agent_message::send_binary_mess ans2 (size %d) didn't parse, debug buffer:\n%s", reply.size(),
                    trace.c_str());
      debug::printf("agent_message::send_binary_mess ans2:\n%s", binary_answer_text(answer).c_str());
    }
    if (!says_continue(answer)) {
      debug::printf("agent_message::send_binary_mess no continue defined, debug buffer:\n%s", trace.c_str());
      debug::printf("agent_message::send_binary_mess continue NOT defined:\n%s", binary_answer_text(answer).c_str());
      return answer;
    }
    // Traces the first chunk and then every 500th, which keeps the log of a long transfer short.
    if (index % 500 == 0)
      debug::printf("agent_message::send_binary_mess (count=%lld, index=%lld) debug buffer:\n%s", as_ll(index),
                    as_ll(sent), trace.c_str());
    if (done) {
      // The lower bound avoids a division by zero when the clock has not moved.
      const double elapsed = std::max(current_time_seconds() - start, 1e-6);
      debug::printf("agent_message::send_binary_mess DONE (%lld bytes, %f secs, %f kBps)", as_ll(sent), elapsed,
                    static_cast<double>(sent) / 1000 / elapsed);
      return answer;
    }
    ++index;
  }
}
