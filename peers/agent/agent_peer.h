// The agents of an availability group's replicas talk to one another: a plug-in hands its agent a
// message for the plug-in on another replica inside a remote_forward, the agent sends it to that
// replica's agent over a control connection of its own, and that agent delivers it (or starts a
// plug-in for a sub-work order) and answers with an error number.
//
// Each agent owns one loopback address (127.0.0.N) and listens there on the port every agent of
// the group shares. It admits only the group's agents: a loopback peer whose socket belongs to the
// agents' own user (or root), found in the system's socket table before its greeting is read, as
// the local control listener does. The receiving agent takes the sender's identity from the
// socket's peer address, never from the message: the inner message's initiator_agent_ip is set
// from it.
//
// Error numbers (errno_attr of the answer): 0 delivered, 2 the agent cannot be reached, 3 no
// session there for the message's work order, 4 no answer in time, 5 the plug-in could not be
// started.
//
// Thread safety: forward_to_peer may run on any number of threads at once. The listener accepts
// on its own thread and serves each connection on one more; route runs there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl_message.h"
#include "net/sock.h"
#include "text/ustring.h"

namespace agent_standin {

enum peer_errno : int32_t {
  peer_delivered = 0,
  peer_unreachable = 2,
  peer_no_session = 3,
  peer_no_answer = 4,
  peer_spawn_failed = 5,
};

// Sends the message to the agent at remote_ip:port, from a connection bound to local_ip (empty:
// any), and answers that agent's error number: 2 when it cannot be reached, 4 when it does not
// answer within timeout_s seconds (scaled by QK_TIME_SCALE).
int32_t forward_to_peer(const ustring& local_ip, const ustring& remote_ip, int32_t port, const ctl_messagep& inner,
                        int32_t timeout_s);

// Whether the address text is one of this machine's loopback addresses (127.0.0.0/8).
bool is_loopback_v4(const ustring& address);

class peer_listener {
 public:
  // Where a delivered message goes: the message with initiator_agent_ip set to the sender's
  // address; answers the error number.
  using route_fn = std::function<int32_t(const ctl_messagep& inner, const ustring& sender)>;
  using note_fn = std::function<void(const std::string& line)>;

  peer_listener(route_fn route, note_fn note);
  ~peer_listener();
  peer_listener(const peer_listener&) = delete;
  peer_listener& operator=(const peer_listener&) = delete;

  // Takes the forwarded messages, but never answers them (the agent that hangs).
  void set_silent(bool silent) { silent_ = silent; }
  // Listens on ip:port; false when it cannot.
  bool start(const ustring& ip, int32_t port);
  int32_t port() const { return port_; }
  void stop();

 private:
  void serve();
  void handle(tcpsockp sock, const ipaddr& peer);

  route_fn route_;
  note_fn note_;
  std::atomic<bool> silent_{false};
  tcpsockp server_;
  int32_t port_ = -1;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::vector<tcpsockp> sockets_;
};

}  // namespace agent_standin
