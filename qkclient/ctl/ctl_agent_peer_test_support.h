// Tests only, and the base of the agent stand-in: a small agent on a loopback port, the
// accepting side of the plug-in's call-home connection. It accepts connections one after the
// other (TCP, or TLS verifying the caller against the product CA), routes each greeting whose key
// is the expected one to its own state, and lets the test read what the plug-in sent
// (recv_queue) and post what the agent sends (send_queue). Needs the control body key loaded
// (test_keys) for the greeting.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ctl/ctl_connection.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "net/sock.h"

class ctl_agent_peer {
 public:
  explicit ctl_agent_peer(const ustring& key, tsocktype kind = tsocktype::tcp)
      : state(new ctl_state(id_record(), pidtype("agent", 1), widtype("AGENT", 0), "agent", ctl_queuep(), ctl_queuep())) {
    table.enter_manager(key, ctl_manp(new idle(&table, state)));
    server_ = tcpsock::createrawserverp(kind, 0);
    if (server_ && kind == tsocktype::ssl) server_->tls.load_chain = server_->tls.load_certificate = server_->tls.verify = true;
    if (server_ && (!server_->openserver("") || server_->listen(5) != 0)) server_.clear();
    if (server_) worker_ = std::thread([this] { serve(); });
  }
  ~ctl_agent_peer() {
    stop_ = true;
    if (server_) server_->close();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (ctl_connectionp& c : connections_) c->terminate(false, true);
    connections_.clear();
  }
  ctl_agent_peer(const ctl_agent_peer&) = delete;
  ctl_agent_peer& operator=(const ctl_agent_peer&) = delete;

  bool ok() const { return static_cast<bool>(server_); }
  int32_t port() const { return server_->address().port_; }
  ipaddr address() const { return ipaddr("127.0.0.1", port()); }
  // Connections accepted, and those whose handshake succeeded.
  int accepted() const { return accepted_.load(); }
  int greeted() const { return greeted_.load(); }
  // Ends the newest connection from the agent's side (the plug-in sees its socket close).
  void drop_connection() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!connections_.empty()) connections_.back()->terminate(false, true);
  }

  ctl_table table;
  // recv_queue: what the plug-in sent; send_queue: what goes to the plug-in.
  ctl_statep state;

 private:
  class idle : public ctl_manbase {
   public:
    using ctl_manbase::ctl_manbase;
    void body() override {}
  };

  void serve() {
    while (!stop_.load()) {
      ipaddr peer;
      tcpsockp sock = server_->acceptp(peer, nullptr, true);
      if (!sock || stop_.load()) return;
      ++accepted_;
      ctl_connectionp conn(new ctl_connection(&table, peer, sock));
      if (conn->handshake(ctl_messagep(), ustring(), 0, 0, ustring())) ++greeted_;
      std::lock_guard<std::mutex> hold(lock_);
      connections_.push_back(conn);
    }
  }

  tcpsockp server_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, greeted_{0};
  std::mutex lock_;
  std::vector<ctl_connectionp> connections_;
};
