#include "peers/agent/agent_listener.h"

#include <openssl/rand.h>

#include <chrono>
#include <string>

#include "ctl/ctl_manbase.h"
#include "peers/agent/agent_frames.h"

namespace agent_standin {

namespace {

// A session's manager: it only holds the state the connection finds by key; the agent reads and
// writes the state's queues itself.
class session_holder : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  void body() override {}
};

// How long a greeting may take once a socket is accepted: the protocol's 300 s, not shortened for
// tests (the plug-in sends it as soon as it is connected; a loaded machine may still be slow).
constexpr int32_t kGreetingWaitS = 300;

// The answer to a greeting the agent will not take: a greeting reply with the error and its
// cause, in plain text (version 1), which the plug-in reads whatever key it holds, so that it can
// say why it got no channel. The cause is no secret.
void refuse_greeting(ctl_connection& conn, const tcpsockp& sock, const std::string& cause) {
  const int32_t version = 1;
  const ctl_messagep answer(new ctl_message(ctl_mtype::greeting));
  answer->set_res_greeting(version, 0);
  answer->set_int(ctl_message::attr::errno_attr, ctl_connection::GREETING_REFUSED);
  answer->set_attr(ctl_message::attr::errdesc, ustring(cause.c_str()));
  conn.lowsend(sock, answer, version, true);
}

}  // namespace

agent_listener::agent_listener(admit_fn admit, note_fn note) : admit_(std::move(admit)), note_(std::move(note)) {}

agent_listener::~agent_listener() { stop(); }

ctl_statep agent_listener::make_session_state(const greeting_info& g) {
  const ctl_statep state(new ctl_state(id_record(), g.pid, g.wid, ustring("qkagent"), ctl_queuep(), ctl_queuep()));
  state->set_flags(ctl_state::NOTIFY, true);
  return state;
}

tcpsockp agent_listener::open_server(int32_t port, bool tls) {
  tcpsockp s = tcpsock::createrawserverp(tls ? tsocktype::ssl : tsocktype::tcp, port);
  if (s && tls) s->tls.load_chain = s->tls.load_certificate = s->tls.verify = true;
  if (!s || !s->openserver(ustring()) || s->listen(16) != 0) return tcpsockp();
  return s;
}

bool agent_listener::start(int32_t port, bool tls) {
  server_ = open_server(port, tls);
  if (!server_) return false;
  port_ = server_->address().port_;
  worker_ = std::thread([this, s = server_] { serve(s); });
  return true;
}

bool agent_listener::start_redirect(int32_t port) {
  redirect_server_ = open_server(port, true);
  if (!redirect_server_) return false;
  redirect_port_ = redirect_server_->address().port_;
  redirect_worker_ = std::thread([this, s = redirect_server_] { serve(s); });
  return true;
}

void agent_listener::serve(tcpsockp server) {
  while (!stop_.load()) {
    ipaddr peer;
    tcpsockp sock = server->acceptp(peer, nullptr, true);
    if (stop_.load()) return;
    if (!sock || sock->isclosed()) {
      // A TLS peer that failed the handshake costs its connection, not the listener.
      if (server->isclosed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    handle(sock, peer);
  }
}

void agent_listener::handle(tcpsockp sock, const ipaddr& peer) {
  const ctl_connectionp conn(new ctl_connection(&table_, peer, sock));
  ctl_messagep hello;
  try {
    hello = conn->lowrecv_checksize(sock, kGreetingWaitS);
  } catch (const tcpsock::timeout&) {
    hello.clear();
  }
  if (!hello || !hello->element()->is_valid() || hello->get_type() != ctl_mtype::greeting) {
    if (note_) note_("refused a connection from " + peer.image().to_std() + ": no greeting");
    sock->close();
    return;
  }
  greeting_info g;
  hello->get_req_greeting(g.pid, g.wid, g.build, g.processid, g.key, g.msgver2, g.max_message_size);

  switch (fault_.load()) {
    case greeting_fault::silent: {
      // Read, never answered: the plug-in's wait for the answer runs out.
      if (note_) note_("fault: greeting of " + g.key.to_std() + " left unanswered");
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(sock);
      greeting_failed_ = true;
      return;
    }
    case greeting_fault::bad_version: {
      if (note_) note_("fault: greeting of " + g.key.to_std() + " answered with version " +
                       std::to_string(fault_version_.load()));
      hello->set_res_greeting(fault_version_.load(), 0);
      conn->lowsend(sock, hello, conn->version(), true);
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(sock);
      greeting_failed_ = true;
      return;
    }
    case greeting_fault::wrong_key: {
      // The standard answer, enciphered with a key of its own: the plug-in cannot read it.
      if (note_) note_("fault: greeting of " + g.key.to_std() + " answered under another key");
      unsigned char key[16] = {};
      RAND_bytes(key, sizeof key);
      hello->set_res_greeting(3, 0);
      const std::string frame = frame_with_key(hello->element()->write_to_string("", false).to_std(), key);
      sock->sendbytes(frame.data(), static_cast<int32_t>(frame.size()));
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(sock);
      greeting_failed_ = true;
      return;
    }
    case greeting_fault::redirect:
      if (!sock->isssl()) {
        if (note_) note_("fault: greeting of " + g.key.to_std() + " sent to TLS port " +
                         std::to_string(redirect_port_));
        hello->set_res_greeting(3, redirect_port_);
        conn->lowsend(sock, hello, 3, true);
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(sock);
        return;
      }
      break;
    case greeting_fault::none: break;
  }

  std::string refusal;
  const ctl_statep state = admit_ ? admit_(g, refusal) : ctl_statep();
  if (!state) {
    if (note_) note_("refused the greeting of " + g.key.to_std() + ": " + refusal);
    refuse_greeting(*conn, sock, refusal);
    sock->close();
    return;
  }
  table_.enter_manager(g.key, ctl_manp(new session_holder(&table_, state)));
  const bool ok = conn->handshake(hello, ustring(), 0, 0, ustring());
  std::lock_guard<std::mutex> hold(lock_);
  if (ok) {
    connections_.push_back(conn);
    connected_.notify_all();
  } else {
    table_.remove_manager(g.key);
    if (note_) note_("the greeting of " + g.key.to_std() + " could not be answered");
  }
}

bool agent_listener::send_raw(const std::string& bytes) {
  std::unique_lock<std::mutex> hold(lock_);
  connected_.wait_for(hold, std::chrono::seconds(10), [this] { return !connections_.empty() || stop_.load(); });
  for (const ctl_connectionp& c : connections_) {
    const tcpsockp s = c->socket();
    if (s && !s->isclosed())
      return s->sendbytes(bytes.data(), static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
  }
  return false;
}

void agent_listener::drop_connections() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const ctl_connectionp& c : connections_) c->terminate(false, true);
}

void agent_listener::stop() {
  stop_ = true;
  if (server_) server_->close();
  if (redirect_server_) redirect_server_->close();
  if (worker_.joinable()) worker_.join();
  if (redirect_worker_.joinable()) redirect_worker_.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (ctl_connectionp& c : connections_) c->terminate(false, true);
  connections_.clear();
  for (tcpsockp& s : held_) s->close();
  held_.clear();
}

}  // namespace agent_standin
