/*
 * Accepts connections on one worker thread and takes each through its greeting: read it, apply a
 * set fault, ask admit_ for a session state, enter that state in the table and answer. Answered
 * connections and sockets held open by a fault are kept in lists under lock_ until stop closes
 * them.
 */
#include "standins/agent/agent_listener.h"

#include "ctl/ctl_manbase.h"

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

}  // namespace

agent_listener::agent_listener(admit_fn admit, note_fn note) : admit_(std::move(admit)), note_(std::move(note)) {}

agent_listener::~agent_listener() { stop(); }

ctl_statep agent_listener::make_session_state(const greeting_info& g) {
  const ctl_statep state(new ctl_state(id_record(), g.pid, g.wid, ustring("qkagent"), ctl_queuep(), ctl_queuep()));
  state->set_flags(ctl_state::NOTIFY, true);
  return state;
}

bool agent_listener::start(int32_t port) {
  server_ = tcpsock::createrawserverp(tsocktype::tcp, port);
  if (!server_ || !server_->openserver(ustring()) || server_->listen(16) != 0) {
    server_.clear();
    return false;
  }
  // Read back from the socket, so a start with port 0 yields the port the system chose.
  port_ = server_->address().port_;
  worker_ = std::thread([this] { serve(); });
  return true;
}

void agent_listener::serve() {
  while (!stop_.load()) {
    ipaddr peer;
    tcpsockp sock = server_->acceptp(peer, nullptr, true);
    // No socket ends the loop for good, and a socket accepted while stopping is not greeted.
    if (!sock || stop_.load()) return;
    handle(sock, peer);
  }
}

void agent_listener::handle(tcpsockp sock, const ipaddr& peer) {
  const ctl_connectionp conn(new ctl_connection(&table_, peer, sock));
  ctl_messagep hello;
  try {
    hello = conn->lowrecv_checksize(sock, kGreetingWaitS);
  } catch (const tcpsock::timeout&) {
    // A timeout leaves no message, so it takes the same refusal path as a wrong first message.
    hello.clear();
  }
  if (!hello || !hello->element()->is_valid() || hello->get_type() != ctl_mtype::greeting) {
    if (note_) note_("refused a connection from " + peer.image().to_std() + ": no greeting");
    sock->close();
    return;
  }
  greeting_info g;
  hello->get_req_greeting(g.pid, g.wid, g.build, g.processid, g.key, g.msgver2, g.max_message_size);

  // Faults come before admit_, so a faulted greeting never gets a session.
  switch (fault_.load()) {
    case greeting_fault::silent: {
      // Read, never answered: the plug-in's wait for the answer runs out.
      if (note_) note_("fault: greeting of " + g.key.to_std() + " left unanswered");
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(sock);
      return;
    }
    case greeting_fault::bad_version: {
      if (note_) note_("fault: greeting of " + g.key.to_std() + " answered with version " +
                       std::to_string(fault_version_.load()));
      hello->set_res_greeting(fault_version_.load(), 0);
      conn->lowsend(sock, hello, conn->version(), true);
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(sock);
      return;
    }
    case greeting_fault::none: break;
  }

  std::string refusal;
  const ctl_statep state = admit_ ? admit_(g, refusal) : ctl_statep();
  if (!state) {
    if (note_) note_("refused the greeting of " + g.key.to_std() + ": " + refusal);
    sock->close();
    return;
  }
  // Entered before the handshake, which needs the state under this key; a failed handshake takes
  // it out again.
  table_.enter_manager(g.key, ctl_manp(new session_holder(&table_, state)));
  const bool ok = conn->handshake(hello, ustring(), 0, 0, ustring());
  // The failure note below runs with lock_ held, so note_ must not call drop_connections or stop.
  std::lock_guard<std::mutex> hold(lock_);
  if (ok) {
    connections_.push_back(conn);
  } else {
    table_.remove_manager(g.key);
    if (note_) note_("the greeting of " + g.key.to_std() + " could not be answered");
  }
}

void agent_listener::drop_connections() {
  std::lock_guard<std::mutex> hold(lock_);
  // The connections stay in the list, so stop terminates them once more before clearing it.
  for (const ctl_connectionp& c : connections_) c->terminate(false, true);
}

void agent_listener::stop() {
  // The flag is set before the close, so a worker coming back from accept sees it. The join comes
  // before lock_ is taken: handle needs that lock to finish, and joining while holding it could
  // deadlock. After the join nothing adds to the lists.
  stop_ = true;
  if (server_) server_->close();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (ctl_connectionp& c : connections_) c->terminate(false, true);
  connections_.clear();
  for (tcpsockp& s : held_) s->close();
  held_.clear();
}

}  // namespace agent_standin
