/*
 * Routes messages between the agents of a group. Incoming forwards pass from the listener to
 * route, which starts a plug-in or delivers to a session in the table. Outgoing ones go through
 * forward, which waits for the peer's answer and writes it into the request, or through relay,
 * which sends on a thread of its own. One lock guards the session table and the list of relay
 * threads, which stop joins.
 */
#include "peers/agent/agent_group.h"

#include "xml/workorder.h"

namespace agent_standin {

namespace {

// The SQL plug-in's id, which its sub-work orders' flags carry.
constexpr int32_t kSqlPidnum = 3006;

}  // namespace

// note_ is copied before listener_ takes the original by move. Members initialize in declaration
// order, so declaring listener_ above note_ would break this.
group_router::group_router(const ustring& own, int32_t port, start_fn start, note_fn note)
    : own_(own),
      port_(port),
      start_(std::move(start)),
      note_(note),
      listener_([this](const ctl_messagep& inner, const ustring& sender) { return route(inner, sender); },
                std::move(note)) {}

group_router::~group_router() { stop(); }

bool group_router::start(bool silent) {
  listener_.set_silent(silent);
  return listener_.start(own_, port_);
}

void group_router::stop() {
  listener_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.swap(relays_);
  }
  // Joined outside the lock, so a slow peer does not hold up route or changes to the session
  // table.
  for (std::thread& t : threads) t.join();
}

void group_router::add_session(const ustring& wid_name, deliver_fn deliver) {
  std::lock_guard<std::mutex> hold(lock_);
  sessions_[wid_name.to_std()] = std::move(deliver);
}

void group_router::remove_session(const ustring& wid_name) {
  std::lock_guard<std::mutex> hold(lock_);
  sessions_.erase(wid_name.to_std());
}

int32_t group_router::route(const ctl_messagep& inner, const ustring& sender) {
  const int32_t type = inner->get_type();
  if (type == ctl_mtype::snapup || type == ctl_mtype::restore) return start_ ? start_(inner, sender) : peer_spawn_failed;
  deliver_fn deliver;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(inner->get_wid().name.to_std());
    if (it != sessions_.end()) deliver = it->second;
  }
  // The copy is called outside the lock, so it may still run after remove_session has returned.
  return deliver && deliver(inner) ? peer_delivered : peer_no_session;
}

void group_router::forward(const ctl_messagep& request) {
  ctl_messagep inner;
  ustring address;
  int32_t port = 0, browsetimeout = 0;
  int32_t answer = peer_unreachable;
  // With no answer timeout set, a browsetimeout of 60 gives 60 and one of 0 gives 180; an envelope
  // that cannot be read leaves peer_unreachable.
  if (request->get_req_remote_forward(inner, address, port, browsetimeout) && inner)
    answer = forward_to_peer(own_, address, port, inner,
                             answer_timeout_s_ > 0 ? answer_timeout_s_ : browsetimeout > 0 ? browsetimeout : 180);
  if (note_)
    note_("forward " + (inner ? ctl_message::type_image(inner->get_type()).to_std() : std::string("(nothing)")) +
          " to " + address.to_std() + " -> errno " + std::to_string(answer));
  request->set_res_remote_forward(answer, ctl_messagep());
}

void group_router::relay(const ustring& to, const ctl_messagep& message) {
  // The thread works on a clone, so the caller may go on changing its message.
  const ctl_messagep copy(new ctl_message(message->element()->clone(true)));
  std::lock_guard<std::mutex> hold(lock_);
  relays_.emplace_back([this, to, copy] {
    const int32_t answer = forward_to_peer(own_, to, port_, copy, 180);
    if (note_)
      note_("relay " + ctl_message::type_image(copy->get_type()).to_std() + " to " + to.to_std() + " -> errno " +
            std::to_string(answer));
  });
}

ctl_messagep group_router::with_vardir(const ctl_messagep& order, const std::string& vardir) {
  if (!order || vardir.empty()) return order;
  workorder copy(order->element()->clone(true));
  copy.removeflag(ustring("vardir"));
  copy.add_agent_directive(ustring("vardir"), ustring(vardir.c_str()), kSqlPidnum, ustring("string"));
  const xml_messagep merged = copy.merge_into_message(xml_messagep());
  if (!merged) return order;
  const ctl_messagep out(new ctl_message(merged));
  // The new message is built from the merged element alone, so the initiator's address is carried
  // over separately.
  out->set_initiator_agent_ip(order->get_initiator_agent_ip());
  return out;
}

}  // namespace agent_standin
