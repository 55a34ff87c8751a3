// The agent's part in an availability group: the route of what the replicas' plug-ins send one
// another. A plug-in's remote_forward goes to the agent it names (agent_peer); what another agent
// forwards here is a sub-work order, which starts a plug-in of its own, or a message for the local
// session of the same work order (sub-work orders keep the primary's wid name). The results of a
// session started for a peer (its progress and its wrap-up) go back to that peer as well.
//
// Thread safety: any thread; the session table has its own lock, held for one look-up.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl_message.h"
#include "peers/agent/agent_peer.h"
#include "text/ustring.h"

namespace agent_standin {

class group_router {
 public:
  // Hands a message to a local session's plug-in; false when it cannot.
  using deliver_fn = std::function<bool(const ctl_messagep& message)>;
  // Starts a plug-in for a peer's sub-work order; the error number of the answer (0 or 5).
  using start_fn = std::function<int32_t(const ctl_messagep& order, const ustring& initiator)>;
  using note_fn = peer_listener::note_fn;

  // own: this agent's address text ("127.0.0.2"); port: the port every agent of the group shares.
  group_router(const ustring& own, int32_t port, start_fn start, note_fn note);
  ~group_router();
  group_router(const group_router&) = delete;
  group_router& operator=(const group_router&) = delete;

  // The longest wait for another agent's answer to a forward; 0 (the default): the wait the
  // plug-in's envelope names (browsetimeout).
  void set_answer_timeout(int32_t seconds) { answer_timeout_s_ = seconds; }
  // Listens at own:port; silent takes the forwards and never answers them.
  bool start(bool silent);
  void stop();
  const ustring& own() const { return own_; }

  // The sessions forwards can reach, by their work order's wid name.
  void add_session(const ustring& wid_name, deliver_fn deliver);
  void remove_session(const ustring& wid_name);

  // A plug-in's remote_forward: sent on to the agent it names, from this agent's address. The
  // request itself becomes the answer (errno_attr), which the caller sends back to the plug-in.
  void forward(const ctl_messagep& request);
  // A copy of the message to the agent at the address (results of a session started for it),
  // sent on a thread of its own so the session never waits for that agent.
  void relay(const ustring& to, const ctl_messagep& message);

  // The sub-work order's copy for this replica: its vardir flag names this agent's var folder
  // (replicas on one machine would otherwise share the primary's).
  static ctl_messagep with_vardir(const ctl_messagep& order, const std::string& vardir);

 private:
  int32_t route(const ctl_messagep& inner, const ustring& sender);

  const ustring own_;
  const int32_t port_;
  int32_t answer_timeout_s_ = 0;
  start_fn start_;
  note_fn note_;
  peer_listener listener_;
  std::mutex lock_;
  std::map<std::string, deliver_fn> sessions_;
  std::vector<std::thread> relays_;
};

}  // namespace agent_standin
