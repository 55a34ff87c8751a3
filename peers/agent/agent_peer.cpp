#include "peers/agent/agent_peer.h"

#include <string>

#include "ctl/ctl_common.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "net/netsys.h"

namespace agent_standin {

namespace {

// The agents' greeting: plug-in id "agent"/0 and the key every peer connection uses.
const char* const kPeerKey = "peer";

// A connection's manager: it only holds the state the accepting side finds by key.
class peer_holder : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  void body() override {}
};

ctl_statep peer_state() {
  return ctl_statep(new ctl_state(id_record(), pidtype(ustring("agent"), 0), widtype(ustring("AGENT"), 0),
                                  ustring("qkagent"), ctl_queuep(), ctl_queuep()));
}

// How long a connected agent may take to greet, and a connection to carry its one message: the
// protocol's greeting wait, scaled.
int32_t greeting_wait_s() { return ctl_scaled_s(300); }

}  // namespace

bool is_loopback_v4(const ustring& address) {
  uint32_t value = 0;
  if (!netsys_common::parse_dotted(address, value)) return false;
  return (reinterpret_cast<const unsigned char*>(&value))[0] == 127;
}

int32_t forward_to_peer(const ustring& local_ip, const ustring& remote_ip, int32_t port, const ctl_messagep& inner,
                        int32_t timeout_s) {
  if (!inner) return peer_unreachable;
  ctl_table table;
  const ctl_statep state = peer_state();
  const ctl_connectionp conn(new ctl_connection(&table, state, ipaddr(remote_ip, port)));
  if (!conn->handshake(ctl_messagep(), ustring(kPeerKey), 0, 0, local_ip)) {
    conn->terminate(false, true);
    return peer_unreachable;
  }
  const ctl_messagep envelope(new ctl_message(ctl_message::type::remote_forward));
  envelope->set_req_remote_forward(ctl_messagep(new ctl_message(inner->element()->clone(true))), remote_ip, port,
                                   true);
  const ctl_queuep reply(new ctl_queue(ustring("peer-reply")));
  int32_t answer_errno = peer_unreachable;
  if (state->enq_send(envelope, reply) == ctl_queue::enqueued_ret) {
    ctl_messagep answer;
    ctl_queuep none;
    const uint32_t wait_s = static_cast<uint32_t>(ctl_scaled_s(timeout_s));
    if (reply->dequeue(answer, none, wait_s) != ctl_queue::dequeued_ret || !answer) {
      answer_errno = peer_no_answer;
    } else if (!answer->get_res_remote_forward(answer_errno)) {
      answer_errno = peer_no_answer;
    }
  }
  conn->terminate(false, true);
  return answer_errno;
}

peer_listener::peer_listener(route_fn route, note_fn note) : route_(std::move(route)), note_(std::move(note)) {}

peer_listener::~peer_listener() { stop(); }

bool peer_listener::start(const ustring& ip, int32_t port) {
  server_ = tcpsock::createrawserverp(tsocktype::tcp, port);
  if (!server_ || !server_->openserver(ip) || server_->listen(16) != 0) {
    server_.clear();
    return false;
  }
  port_ = server_->address().port_;
  worker_ = std::thread([this] { serve(); });
  return true;
}

void peer_listener::serve() {
  while (!stop_.load()) {
    ipaddr peer;
    tcpsockp sock = server_->acceptp(peer, nullptr, true);
    if (!sock || stop_.load()) return;
    std::lock_guard<std::mutex> hold(lock_);
    sockets_.push_back(sock);
    connections_.emplace_back([this, sock, peer] { handle(sock, peer); });
  }
}

void peer_listener::handle(tcpsockp sock, const ipaddr& peer) {
  const ustring sender = peer.text();
  // Only another agent of this machine may forward: the sender is known by its own address.
  if (!is_loopback_v4(sender)) {
    if (note_) note_("peer: refused a connection from " + sender.to_std() + ": not a loopback address");
    sock->close();
    return;
  }
  // And only an agent: a process of the agents' own user (or root), as the local listener admits,
  // before a byte of its greeting is read. Any other local process could forward a sub-work order
  // that this agent would run as a plug-in run.
  ipaddr local;
  uid_t uid = 0;
  unsigned long inode = 0;
  if (!sock->getlocalipaddr(local) || !ctl_listen::socket_owner(peer, local, uid, inode) ||
      !ctl_listen::peer_uid_allowed(uid)) {
    if (note_)
      note_("peer: refused a connection from " + sender.to_std() + " of user " + std::to_string(uid) +
            ": not the agents' user");
    sock->close();
    return;
  }
  ctl_table table;
  const ctl_connectionp conn(new ctl_connection(&table, peer, sock));
  ctl_messagep hello;
  try {
    hello = conn->lowrecv_checksize(sock, greeting_wait_s());
  } catch (const tcpsock::timeout&) {
    hello.clear();
  }
  pidtype pid;
  widtype wid;
  ustring build, key;
  int32_t processid = 0, msgver2 = 0, max_size = 0;
  if (!hello || !hello->element()->is_valid() || hello->get_type() != ctl_mtype::greeting ||
      !hello->get_req_greeting(pid, wid, build, processid, key, msgver2, max_size) ||
      !pid.name.equals(ustring("agent")) || !key.equals(ustring(kPeerKey))) {
    if (note_) note_("peer: refused a connection from " + sender.to_std() + ": not an agent's greeting");
    sock->close();
    return;
  }
  const ctl_statep state = peer_state();
  table.enter_manager(key, ctl_manp(new peer_holder(&table, state)));
  if (!conn->handshake(hello, ustring(), 0, 0, ustring())) {
    if (note_) note_("peer: the greeting of " + sender.to_std() + " could not be answered");
    conn->terminate(false, true);
    return;
  }
  // One forwarded message per connection; the connection's own notices come first.
  ctl_messagep message;
  for (;;) {
    ctl_queuep reply;
    message.clear();
    if (state->deq_recv(message, reply, static_cast<uint32_t>(greeting_wait_s())) != ctl_queue::dequeued_ret ||
        !message || message->get_type() == ctl_mtype::remote_forward ||
        message->get_type() == ctl_mtype::disconnect_notify)
      break;
  }
  ctl_messagep inner;
  ustring remote_ip;
  int32_t port = 0, browsetimeout = 0;
  if (message && message->get_type() == ctl_mtype::remote_forward &&
      message->get_req_remote_forward(inner, remote_ip, port, browsetimeout) && inner) {
    inner->set_initiator_agent_ip(sender);
    if (silent_.load()) {
      if (note_) note_("fault: the forward from " + sender.to_std() + " left unanswered");
      // Held until the listener stops: the sender's wait for the answer runs out.
      while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      const int32_t answer = route_ ? route_(inner, sender) : peer_no_session;
      if (note_)
        note_("peer: " + ctl_message::type_image(inner->get_type()).to_std() + " from " + sender.to_std() +
              " -> errno " + std::to_string(answer));
      message->set_res_remote_forward(answer, ctl_messagep());
      state->enq_send(message, ctl_queuep());
    }
  } else if (note_) {
    note_("peer: " + sender.to_std() + " sent no forward");
  }
  // The answer leaves before the socket closes.
  conn->terminate(true, false);
}

void peer_listener::stop() {
  stop_ = true;
  if (server_) server_->close();
  if (worker_.joinable()) worker_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.swap(connections_);
    for (tcpsockp& s : sockets_) s->close();
    sockets_.clear();
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace agent_standin
