// The agent stand-in's call-home listener: the accepting side of the plug-in's control connection
// on a loopback port. Each accepted socket's greeting is read here first, so the agent can judge
// it (plug-in id, process id, versions, key) before it answers; an admitted greeting gets a
// session (a state with its two queues, registered under the greeting's key, with disconnect
// notices on) and the standard answer, and from then on the connection's threads carry the
// session's queues. A refused greeting, or one the fault holds unanswered, gets no session.
//
// Thread safety: the accept loop runs on its own thread; admit runs there. The session list and
// drop_connections may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl_connection.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "net/sock.h"

namespace agent_standin {

// What a greeting said.
struct greeting_info {
  pidtype pid;
  widtype wid;
  ustring build, key;
  int32_t processid = 0, msgver2 = 0, max_message_size = 0;
};

class agent_listener {
 public:
  // How the listener answers a greeting instead of the standard way: not at all, at another
  // version, enciphered with another key than the channel's, or sending the plug-in to a TLS port
  // (answered there the standard way).
  enum class greeting_fault { none, silent, bad_version, wrong_key, redirect };

  // The decision on a greeting: empty to refuse it (the reason goes to refusal), else the session
  // state it binds to.
  using admit_fn = std::function<ctl_statep(const greeting_info& g, std::string& refusal)>;
  // Lines the listener has to say (a refused greeting): the agent prints and journals them.
  using note_fn = std::function<void(const std::string& line)>;

  agent_listener(admit_fn admit, note_fn note);
  ~agent_listener();
  agent_listener(const agent_listener&) = delete;
  agent_listener& operator=(const agent_listener&) = delete;

  void set_fault(greeting_fault fault, int32_t version = 0) {
    fault_ = fault;
    fault_version_ = version;
  }
  // Listens on 127.0.0.1:port (0: a free port) and starts accepting, over TLS (with the
  // certificates the process's TLS layer was started with, peers verified) when tls is set; false
  // when it cannot.
  bool start(int32_t port, bool tls = false);
  int32_t port() const { return port_; }
  // The redirect fault: a second, TLS listener on 127.0.0.1:port (0: a free port), whose port the
  // plain greetings are answered with; false when it cannot listen.
  bool start_redirect(int32_t port);
  int32_t redirect_port() const { return redirect_port_; }
  // A greeting was answered wrongly or left unanswered by the fault: that plug-in's call-home
  // cannot succeed any more.
  bool greeting_failed() const { return greeting_failed_.load(); }
  // Writes bytes as they stand on the connection of the admitted session; false without one. A
  // session is admitted before its greeting is answered on the connection: the write waits for
  // that answer (up to 10 s), so the bytes never come before it.
  bool send_raw(const std::string& bytes);
  // Ends every connection from the agent's side (the plug-in sees its socket close).
  void drop_connections();
  // Stops accepting and ends every connection.
  void stop();

  // A state for a session: its queues, disconnect notices on.
  static ctl_statep make_session_state(const greeting_info& g);

 private:
  void serve(tcpsockp server);
  void handle(tcpsockp sock, const ipaddr& peer);
  static tcpsockp open_server(int32_t port, bool tls);

  admit_fn admit_;
  note_fn note_;
  std::atomic<greeting_fault> fault_{greeting_fault::none};
  std::atomic<int32_t> fault_version_{0};
  std::atomic<bool> greeting_failed_{false};
  ctl_table table_;
  tcpsockp server_, redirect_server_;
  int32_t port_ = -1, redirect_port_ = -1;
  std::thread worker_, redirect_worker_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable connected_;  // a connection joined connections_
  std::vector<ctl_connectionp> connections_;
  std::vector<tcpsockp> held_;  // sockets whose greeting the fault leaves unanswered
};

}  // namespace agent_standin
