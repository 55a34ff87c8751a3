// mcs_server: the administrator-server stand-in. It listens on 127.0.0.1 (plain TCP on its port
// and, with TLS, TLS on the port 2000 above it, the agent protocol's port rule), takes one message
// per connection in the protocol's framing (agent/agent_wire.h): capsules or plain frames, chunked
// contents, binary payloads for the commands named so, greets first over TLS, and answers as its
// policy says. Each exchange is kept as a record (what happened, in order) and, with a journal
// folder, written there as one XML document with secret values masked.
//
// Test equipment: peers from outside the loopback network are refused; message contents are
// capped; the capsule key is the process's (ctl_keys), as the client's is.
//
// Thread safety: start and stop from the owner's thread; every connection runs on a thread of its
// own; the records are guarded by one lock and may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/sock.h"
#include "peers/mcs/mcs_policy.h"

namespace mcs {

struct options {
  int32_t port = 0;  // 0: a free port (with TLS one whose TLS port is free too)
  bool tls = false;  // also listen for TLS on port + 2000
  std::string journal_dir;
  std::set<std::string> binary_commands;
  policy rules;
  int32_t read_timeout_s = 30;  // the wait for each frame of a message
  bool hash_payload = true;     // SHA-256 of binary payloads (benchmarks turn it off)
};

// One exchange as the server saw it.
struct exchange {
  std::string peer;
  bool tls = false;
  // In order: "greeting" (sent), "capsule N" / "plain N" (a message or first chunk of N bytes),
  // "chunk N", "continue" and "no-continue" (sent), "empty" (the empty capsule), "preamble",
  // "payload N", "closing", "answer", "garbage", "closed", and the error that ended it.
  std::vector<std::string> events;
  std::string command, type, wid;
  int64_t content_size = 0;
  int32_t chunks = 0;
  bool binary = false;
  int64_t payload_size = 0;
  int64_t payload_chunks = 0;
  std::string payload_sha256;
  std::string message;  // the received text (its first MiB), secrets masked, without a binary payload
  std::string answer;   // the answer's text; empty when none was sent
  std::string error;    // why the exchange ended early
};

class server {
 public:
  explicit server(options o);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds and starts listening; false with the cause in error().
  bool start();
  // Stops listening, ends the connections and waits for their threads.
  void stop();

  int32_t port() const { return port_; }
  int32_t tls_port() const { return tls_port_; }
  const std::string& error() const { return error_; }

  // Serves one accepted connection on the calling thread (the accept loop's work for each).
  void serve(tcpsockp socket, const ipaddr& peer, bool tls);

  std::vector<exchange> exchanges() const;
  // Waits until n exchanges have ended (or the milliseconds have passed); false on time-out.
  bool wait_for(size_t n, int32_t milliseconds) const;
  void clear();

 private:
  bool listen_on(int32_t port, bool tls);
  void accept_loop(tcpsockp listener, bool tls);
  void finish(exchange record);

  options options_;
  int32_t port_ = 0;
  int32_t tls_port_ = 0;
  std::string error_;
  std::vector<tcpsockp> listeners_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  std::vector<exchange> exchanges_;
  // The connections being served; a finished one is joined when the next is accepted.
  struct connection {
    tcpsockp socket;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<connection> connections_;
  int64_t journal_seq_ = 0;
};

// The element a server sends as its greeting, and the one that lets the sender go on.
constexpr const char* GREETING = "<hello msgver=\"1\" server=\"qkmcs-standin\"/>";
constexpr const char* CONTINUE_REPLY = "<continue continue=\"yes\" msgver=\"1\"/>";

}  // namespace mcs
