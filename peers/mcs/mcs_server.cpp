/*
 * Listens on loopback, takes one message per connection and answers it as the policy says. An
 * accept thread per listener hands each connection to a thread that runs serve(), which reads
 * frames through read_capsule(), collects chunks or a binary payload, picks the action and sends
 * the answer. What happened gathers in an exchange that only the serving thread touches until
 * finish() journals it and appends it to the shared list. One lock guards that list, the journal
 * counter and the running connections. stop() joins the accept threads before the connection
 * threads, so no connection can be added while it clears up.
 */
#include "peers/mcs/mcs_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "file/fileref.h"
#include "peers/common/standin_common.h"
#include "text/secretmask.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

namespace mcs {

namespace {

// A message's content (all its chunks) is refused beyond this.
constexpr int64_t kMaxContent = 64 << 20;
// Records keep the first events of a long transfer only, and the first bytes of a long message.
constexpr size_t kMaxEvents = 200;
constexpr size_t kMaxRecorded = 1 << 20;

// Events past the 200th are dropped without a sign, so on a long transfer the list may lack its
// last steps; the counters and the error field of the record still tell how it ended.
void note(exchange& r, const std::string& event) {
  if (r.events.size() < kMaxEvents) r.events.push_back(event);
}

// Works on a flattened copy because the content may lie in pieces and f is const. An empty fileref
// returns early, before its data pointer is asked for.
std::string text_of(const fileref& f) {
  if (f.size() == 0) return std::string();
  fileref flat(f);
  flat.flatten();
  return std::string(flat.constdata(), static_cast<size_t>(flat.size()));
}

// What one read of the framing gave.
struct capsule_read {
  // Here empty means that the peer sent a frame of length 0 and is still connected, which ends a
  // chunked content whose last chunk was full. The default is closed, so a result nobody filled in
  // reads as a failure.
  enum kind_t { message, empty, closed, timeout, undecipherable } kind = closed;
  fileref body;
  // Set when the body came as a bare frame, without the one-byte frame that announces a capsule;
  // such a body is not deciphered.
  bool plain = false;
};

// A capsule is two frames: a single PREMESSAGE byte, then the enciphered body. Any other first
// frame is itself the message. A time-out on either frame surfaces as an exception and is turned
// into a kind here, so serve() needs no handler of its own.
capsule_read read_capsule(const tcpsockp& s, uint32_t timeout) {
  capsule_read r;
  try {
    fileref first = agent_message::lowrecv(s, timeout);
    if (first.isnull()) {
      // A frame of length 0 leaves the connection open; every other failure closed it.
      r.kind = s->isclosed() ? capsule_read::closed : capsule_read::empty;
      return r;
    }
    if (first.size() != 1 || static_cast<uint8_t>(*first.constdata()) != agent_wire::PREMESSAGE) {
      r.kind = capsule_read::message;
      r.body = first;
      r.plain = true;
      return r;
    }
    // Each of the two frames gets the full timeout, so one capsule can take up to twice that long
    // before it counts as timed out.
    fileref second = agent_message::lowrecv(s, timeout);
    if (second.isnull()) {
      r.kind = s->isclosed() ? capsule_read::closed : capsule_read::empty;
      return r;
    }
    fileref plain = agent_message::obfuscate(second, false);
    if (plain.size() == 0) {
      r.kind = capsule_read::undecipherable;
      return r;
    }
    // Deciphering a body below one chunk appended a NUL that is not the sender's.
    if (second.size() < agent_wire::CHUNK) plain = plain.getslice(0, plain.size() - 1);
    r.kind = capsule_read::message;
    r.body = plain;
    return r;
  } catch (const tcpsock::timeout&) {
    r.kind = capsule_read::timeout;
    return r;
  }
}

// Callers come here only after testing that the kind is not message, so the default branch stands
// for empty.
const char* failure_of(capsule_read::kind_t kind) {
  switch (kind) {
    case capsule_read::closed:
      return "closed";
    case capsule_read::timeout:
      return "timeout";
    case capsule_read::undecipherable:
      return "undecipherable";
    default:
      return "empty";
  }
}

bool send_text(const tcpsockp& s, const std::string& text, bool plain) {
  fileref body;
  body.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  return plain ? s->send_raw(body) : agent_message::sendcapsule(s, body);
}

// The errno attribute is written even when it is 0, as that is what marks a plain acknowledgement;
// errdesc appears only when there is a text.
std::string ack_text(int32_t errnum, const std::string& errdesc) {
  agent_message ack(ustring("ack"));
  ack.set("errno", std::to_string(errnum).c_str());
  if (!errdesc.empty()) ack.set("errdesc", ustring(errdesc));
  return ack.write_to_string("", false).to_std();
}

// The answer to an ad-hoc request: the work order it asks for (echoed, from a template, or under
// another wid), or the error of the rule.
std::string adhoc_answer(const agent_message& request, const action& what, std::string& error) {
  // The error parameter is for the server's record, not the peer. It is set when the request or
  // the template is unusable; an error played on purpose by a rule leaves it empty.
  agent_message answer(ustring("adhoc"));
  answer.set("type", "workorder");
  if (what.kind == action_kind::error) {
    answer.set("errno", std::to_string(what.number).c_str());
    answer.set("errdesc", ustring(what.text));
    return answer.write_to_string("", false).to_std();
  }
  const xml_messagep asked = request.find_child("adhoc_request");
  if (!asked) {
    error = "no adhoc_request element";
    answer.set("errno", "1");
    answer.set("errdesc", "the request carries no adhoc_request");
    return answer.write_to_string("", false).to_std();
  }
  // An unreadable template file and one that does not parse end the same way, with errno 1. Every
  // action other than a template takes the second branch, so a delayed or plain answer still
  // echoes the request.
  xml_messagep order;
  if (what.kind == action_kind::templ) {
    const std::optional<std::string> text = standin::read_file(what.text);
    if (text) order = xml_messagep(new xml_message(ustring(*text), false, false));
    if (!order || !order->is_valid()) {
      error = "template " + what.text + " is not a work order";
      answer.set("errno", "1");
      answer.set("errdesc", "the work-order template does not parse");
      return answer.write_to_string("", false).to_std();
    }
  } else {
    // The request's type chooses the element name of the work order: restore gives a restore
    // element, anything else a snapup. The type attribute is then removed, since it was copied
    // along with the others but belongs to the request.
    const bool restore = asked->get_unescaped("type").equals(ustring("restore"));
    order = xml_messagep(new xml_message(ustring(restore ? "restore" : "snapup")));
    xml_message::copy_attributes(*order, *asked);
    order->remove("type");
    for (const xml_messagep& c : asked->children)
      if (c) order->add_child(c->clone(true));
  }
  // For the two mismatch actions the name gets a suffix and the sequence number goes up by one:
  // name "job" with sequence 4 becomes "job-mcs" with 5. A negative sequence becomes 1.
  const widtype asked_wid = widtype::parse(request.get_unescaped("wid"));
  widtype wid = asked_wid;
  if (what.kind == action_kind::wrong_wid || what.kind == action_kind::requestwid)
    wid = widtype(asked_wid.get_name() + "-mcs", asked_wid.seq < 0 ? 1 : asked_wid.seq + 1);
  order->set("wid", wid.image());
  // Carries the wid that was asked for, so a client can still match the order to its request
  // although the order's own wid differs.
  if (what.kind == action_kind::requestwid) order->set("requestwid", asked_wid.image());
  answer.set("errno", "0");
  answer.add_child(order);
  return answer.write_to_string("", false).to_std();
}

// A message text for records and journals: its first MiB, the secrets in it masked.
std::string masked(const fileref& content) {
  // The copy is cut to the limit before masking, so mask_secrets() never has to scan a content of
  // many megabytes.
  fileref flat(content);
  flat.flatten();
  const size_t n = std::min(static_cast<size_t>(flat.size()), kMaxRecorded);
  return n == 0 ? std::string() : mask_secrets(std::string_view(flat.constdata(), n));
}

}  // namespace

server::server(options o) : options_(std::move(o)) {}

// Calling stop() again after an explicit one does nothing more, because the first call emptied the
// lists of threads and sockets.
server::~server() { stop(); }

bool server::listen_on(int32_t port, bool tls) {
  tcpsockp s = tcpsock::createrawserverp(tls ? tsocktype::ssl : tsocktype::tcp, port);
  // The port is read back from the socket, since a request for port 0 lets the system choose.
  // Nothing is added to listeners_ unless both the bind and the listen succeeded.
  if (!s || !s->openserver("") || s->listen(16) != 0) return false;
  (tls ? tls_port_ : port_) = s->address().port_;
  listeners_.push_back(s);
  return true;
}

// Both listeners are bound before any accept thread starts, so a client never meets a server with
// only half its ports. With port 0 the system's choice may have no free partner 2000 above it,
// hence up to 50 attempts with a new port each time.
bool server::start() {
  stopping_ = false;
  for (int attempt = 0; attempt < 50; ++attempt) {
    listeners_.clear();
    port_ = tls_port_ = 0;
    if (!listen_on(options_.port, false)) continue;
    if (!options_.tls) break;
    // A plain port above 63535 has no TLS partner: 64000 + 2000 is 66000, past 65535. Such a pick
    // is given up and another one tried.
    if (port_ + 2000 <= 0xFFFF && listen_on(port_ + 2000, true)) break;
    for (const tcpsockp& l : listeners_) l->close();
    listeners_.clear();
    // A fixed port is not retried when its TLS partner fails, as the next attempt would ask for
    // the same pair.
    if (options_.port != 0) break;
  }
  if (listeners_.empty()) {
    error_ = options_.port != 0 ? "cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                      (options_.tls ? " and " + std::to_string(options_.port + 2000) : "")
                                : "no free port pair on 127.0.0.1";
    return false;
  }
  for (const tcpsockp& l : listeners_) acceptors_.emplace_back([this, l] { accept_loop(l, l->isssl()); });
  return true;
}

// The order matters. The flag goes up first so that accept_loop() reads a closed listener as the
// end; the accept threads are joined next, after which connections_ can only shrink.
void server::stop() {
  stopping_ = true;
  for (const tcpsockp& l : listeners_) l->close();
  for (std::thread& t : acceptors_) t.join();
  acceptors_.clear();
  listeners_.clear();
  std::vector<connection> running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Closing the sockets ends reads that are still waiting. The list is swapped out under the
    // lock but joined outside it, because each serving thread needs the same lock in finish() and
    // would otherwise never end.
    for (const connection& c : connections_) c.socket->close();
    running.swap(connections_);
  }
  for (connection& c : running) c.thread.join();
}

void server::accept_loop(tcpsockp listener, bool tls) {
  while (!stopping_) {
    ipaddr peer;
    tcpsockp accepted = listener->acceptp(peer, nullptr, true);
    if (!accepted) {
      if (stopping_ || listener->isclosed()) return;
      continue;  // a peer that failed its TLS handshake
    }
    // Also covers a connection accepted just as stop() began; it is closed here and no thread is
    // started for it.
    if (stopping_ || !peer.address.is_loopback()) {
      accepted->close();
      continue;
    }
    // Connections served to their end are joined here, outside the lock, so threads do not pile up
    // over a long run.
    std::vector<connection> finished;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      // The flag is shared between the thread and its list entry, since entries move when the
      // vector grows or erases. The thread is entered in the list under the lock, so stop() cannot
      // miss it. The last connections of a run have no later accept to join them and are joined by
      // stop().
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({accepted, std::thread([this, accepted, peer, tls, done] {
                                serve(accepted, peer, tls);
                                done->store(true);
                              }),
                              done});
    }
    for (connection& c : finished) c.thread.join();
  }
}

// The journal file is written before the record is published, so when wait_for() returns, the
// files of the exchanges it counted have already been dealt with.
void server::finish(exchange record) {
  if (!options_.journal_dir.empty()) {
    xml_message doc(ustring("exchange"));
    doc.set("peer", ustring(record.peer));
    doc.set("tls", record.tls ? "true" : "false");
    doc.set("command", ustring(record.command));
    doc.set("type", ustring(record.type));
    doc.set("wid", ustring(record.wid));
    doc.set("content_size", std::to_string(record.content_size).c_str());
    doc.set("chunks", std::to_string(record.chunks).c_str());
    if (record.binary) {
      doc.set("payload_size", std::to_string(record.payload_size).c_str());
      doc.set("payload_sha256", ustring(record.payload_sha256));
    }
    if (!record.error.empty()) doc.set("error", ustring(record.error));
    xml_messagep message(new xml_message(ustring("message")));
    message->set_text(ustring(record.message));
    doc.add_child(message);
    xml_messagep answer(new xml_message(ustring("answer")));
    answer->set_text(ustring(record.answer));
    doc.add_child(answer);
    for (const std::string& e : record.events) {
      xml_messagep event(new xml_message(ustring("event")));
      event->set_text(ustring(e));
      doc.add_child(event);
    }
    int64_t seq = 0;
    {
      // Only the number is taken under the lock; writing happens outside it so that a slow disk
      // does not hold up other connections. Numbers can therefore differ from the order of
      // exchanges_.
      std::lock_guard<std::mutex> hold(lock_);
      seq = ++journal_seq_;
    }
    const std::string name = options_.journal_dir + "/" + std::to_string(seq) + "-" +
                             (record.command.empty() ? std::string("none") : record.command) + ".xml";
    standin::write_file_atomically(name, doc.write_to_string("\n", true).to_std());
  }
  std::lock_guard<std::mutex> hold(lock_);
  exchanges_.push_back(std::move(record));
  ended_.notify_all();
}

void server::serve(tcpsockp s, const ipaddr& peer, bool tls) {
  exchange r;
  r.peer = peer.image(true).to_std();
  r.tls = tls;
  const uint32_t wait = static_cast<uint32_t>(options_.read_timeout_s);
  // Every path out of serve() goes through this once. It moves the record away, so r must not be
  // used afterwards; that is why each call is a return statement.
  auto end = [&](const std::string& error) {
    if (!error.empty()) {
      r.error = error;
      note(r, error);
    }
    s->close();
    finish(std::move(r));
  };
  // Handles the two actions that send nothing, for the greeting and the answer alike. True means
  // the exchange is over and the caller must end it.
  auto refused = [&](const action& a) {
    if (a.kind == action_kind::close) {
      note(r, "closed");
      return true;
    }
    if (a.kind == action_kind::silent) {
      // Nothing is sent: the peer gives up and leaves.
      capsule_read::kind_t k;
      // Reads and discards until the peer closes, sends something undecipherable, or stays quiet
      // for the read time-out; without the reading, a departing peer would go unnoticed.
      do k = read_capsule(s, wait).kind;
      while (k == capsule_read::message || k == capsule_read::empty);
      note(r, "silent");
      return true;
    }
    return false;
  };

  if (tls) {
    const action a = options_.rules.for_greeting();
    if (refused(a)) return end(std::string());
    if (a.kind == action_kind::garbage) {
      send_text(s, "<hello this is not xml", false);
      note(r, "garbage");
    } else {
      // An error rule replaces the hello with an ack element that carries the errno. Kinds with no
      // meaning for a greeting, such as delay, send the normal one.
      send_text(s, a.kind == action_kind::error ? ack_text(a.number, a.text) : std::string(GREETING),
                a.kind == action_kind::plain);
      note(r, "greeting");
    }
  }

  capsule_read first = read_capsule(s, wait);
  if (first.kind != capsule_read::message) return end(failure_of(first.kind));
  fileref content = first.body;
  note(r, (first.plain ? "plain " : "capsule ") + std::to_string(content.size()));
  agent_messagep parsed(new agent_message(content));
  const action chunk_rule = options_.rules.for_message("*", std::string());
  auto go_on = [&](int32_t answered) {
    // The rule of the message is not known yet while its first chunks arrive: a no-continue rule
    // for "*" applies to them.
    const bool stop = chunk_rule.kind == action_kind::no_continue && answered >= chunk_rule.number;
    send_text(s, stop ? std::string("<nocontinue msgver=\"1\"/>") : std::string(CONTINUE_REPLY), false);
    note(r, stop ? "no-continue" : "continue");
    return !stop;
  };

  // A full chunk that parses is a complete message of exactly that size and gets no continue
  // answer. Only a full chunk that does not parse is taken as the start of something longer.
  if (content.size() == agent_wire::CHUNK && !parsed->is_valid()) {
    // The first of a content's chunks: the rest follows, each full one answered.
    std::string whole = text_of(content);
    r.chunks = 1;
    for (;;) {
      if (!go_on(r.chunks)) return end("stopped after " + std::to_string(r.chunks) + " chunks");
      capsule_read next = read_capsule(s, wait);
      // A content that is an exact multiple of the chunk size has no short last chunk, so an empty
      // capsule marks its end: 64000 bytes arrive as 32000, 32000 and an empty one.
      if (next.kind == capsule_read::empty) {
        note(r, "empty");
        break;
      }
      if (next.kind != capsule_read::message) return end(failure_of(next.kind));
      ++r.chunks;
      note(r, "chunk " + std::to_string(next.body.size()));
      // Tested before appending, so memory stays within the 64 MiB limit; that limit also keeps
      // the size within the 32-bit cast below.
      if (static_cast<int64_t>(whole.size()) + next.body.size() > kMaxContent) return end("content too large");
      whole += text_of(next.body);
      if (next.body.size() < agent_wire::CHUNK) break;
    }
    content.from_bytes(whole.data(), static_cast<int32_t>(whole.size()));
    parsed = agent_messagep(new agent_message(content));
  }
  // Recorded before the validity test, so that a message that does not parse still shows its size
  // and text in the record.
  r.content_size = content.size();
  r.message = masked(content);
  if (!parsed->is_valid()) return end("invalid message");
  r.command = parsed->getcommand().to_std();
  r.type = parsed->get_unescaped("type").to_std();
  r.wid = parsed->get_unescaped("wid").to_std();

  if (options_.binary_commands.count(r.command)) {
    r.binary = true;
    note(r, "preamble");
    standin::sha256 hash;
    const std::string closing = "</" + r.command + ">";
    // The preamble is answered with a continue before any payload, and every payload chunk gets
    // one too, so n chunks bring n + 1 continue answers. Zero chunks are valid: the closing
    // element may follow at once.
    for (int32_t answered = 0;; ++answered) {
      if (!go_on(answered)) return end("stopped after " + std::to_string(answered) + " chunks");
      capsule_read next = read_capsule(s, wait);
      if (next.kind != capsule_read::message) return end(failure_of(next.kind));
      // The end is a capsule holding exactly the closing tag, such as </upload> with its 9 bytes.
      // Comparing sizes first spares a copy of every payload chunk.
      if (next.body.size() == static_cast<int32_t>(closing.size()) && text_of(next.body) == closing) {
        note(r, "closing");
        break;
      }
      fileref flat(next.body);
      flat.flatten();
      if (options_.hash_payload) hash.update(flat.constdata(), static_cast<size_t>(flat.size()));
      r.payload_size += flat.size();
      ++r.payload_chunks;
      note(r, "payload " + std::to_string(flat.size()));
    }
    if (options_.hash_payload) r.payload_sha256 = hash.hex_digest();
  }

  // The rule is looked up only now, because command and type are known only from the whole
  // content. A payload is therefore read in full even when the action is to close or stay silent.
  const action a = options_.rules.for_message(r.command, r.type);
  const bool adhoc = r.command == "adhoc";
  // Messages that do not ask for an acknowledgement end here without an answer; an adhoc request
  // is answered regardless, as the work order is its purpose.
  if (!parsed->needs_ack() && !adhoc) return end(std::string());
  if (refused(a)) return end(std::string());
  // Sleeps on the connection's own thread, so other connections go on. The sleep is not
  // interrupted, so stop() waits for it to finish.
  if (a.kind == action_kind::delay) std::this_thread::sleep_for(std::chrono::seconds(a.number));
  if (a.kind == action_kind::garbage) {
    send_text(s, "<ack this is not xml", false);
    note(r, "garbage");
    return end(std::string());
  }
  std::string error;
  r.answer = adhoc ? adhoc_answer(*parsed, a, error)
                   : ack_text(a.kind == action_kind::error ? a.number : 0,
                              a.kind == action_kind::error ? a.text : std::string());
  send_text(s, r.answer, a.kind == action_kind::plain);
  note(r, "answer");
  // The peer hangs up once it has the answer; waiting for that keeps the answer from being cut
  // off by a close that overtakes it.
  capsule_read::kind_t k;
  do k = read_capsule(s, 5).kind;
  while (k == capsule_read::message || k == capsule_read::empty);
  end(error);
}

// Returns a copy made under the lock, so the caller can go through it while other connections add
// records.
std::vector<exchange> server::exchanges() const {
  std::lock_guard<std::mutex> hold(lock_);
  return exchanges_;
}

// Counts the records now held, so after clear() the count starts again from zero.
bool server::wait_for(size_t n, int32_t milliseconds) const {
  std::unique_lock<std::mutex> hold(lock_);
  return ended_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return exchanges_.size() >= n; });
}

// The journal number is left alone, so files written after a clear do not take the names of
// earlier ones.
void server::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  exchanges_.clear();
}

}  // namespace mcs
