#include "ctl/ctl_listen.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "net/sockimpl.h"
#include "net/sslcertificate.h"
#include "net/sslcontext.h"
#include "spawn/qkspawn.h"
#include "text/format.h"

namespace {

bool listen_trace() { return ctl_tracing(0x400); }

// The loopback address every peer is compared with (its port is not).
const ipaddr& loopback_address() {
  static const ipaddr address("127.0.0.1", 0);
  return address;
}

// The parent of a process, from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the fields
  // start after the last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (!close) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// One address of the system's socket tables: hex words as the kernel prints them (the raw
// network-order words in native order), then ":" and the port in hex.
bool parse_table_address(const char* text, ipaddr& out) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  const size_t digits = static_cast<size_t>(colon - text);
  if (digits != 8 && digits != 32) return false;
  uint8_t bytes[16] = {};
  for (size_t word = 0; word < digits / 8; ++word) {
    char hex[9] = {};
    std::memcpy(hex, text + word * 8, 8);
    const uint32_t value = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (digits == 8) {
    uint32_t network_value = 0;
    std::memcpy(&network_value, bytes, 4);
    out.address = ip6address::from_ipv4(network_value);
  } else {
    std::memcpy(out.address.bytes, bytes, 16);
  }
  out.port_ = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 16));
  return true;
}

// The link text of a socket's descriptor under /proc/<pid>/fd.
std::string socket_link(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Whether one of the process's descriptors is the socket whose link text is wanted; false when its
// descriptors cannot be read (gone, or another user's).
bool holds_socket(pid_t pid, const std::string& wanted) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;
  bool found = false;
  while (!found) {
    const dirent* fd = readdir(dir);
    if (!fd) break;
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = readlink((fds + fd->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    found = wanted == target;
  }
  closedir(dir);
  return found;
}

// The children of a process, from the lists of each of its threads; empty when it is gone.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return children;
  while (const dirent* task = readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    FILE* f = std::fopen((tasks + task->d_name + "/children").c_str(), "re");
    if (!f) continue;
    int child = 0;
    while (std::fscanf(f, "%d", &child) == 1) children.push_back(static_cast<pid_t>(child));
    std::fclose(f);
  }
  closedir(dir);
  return children;
}

}  // namespace

bool ctl_listen::socket_owner(const ipaddr& local, const ipaddr& remote, uid_t& uid, unsigned long& inode) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "re");
    if (!f) continue;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      char local_text[64], remote_text[64];
      unsigned long line_uid = 0, line_inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu %*s %lu", local_text, remote_text, &line_uid,
                      &line_inode) != 4)
        continue;
      ipaddr l, r;
      if (!parse_table_address(local_text, l) || !parse_table_address(remote_text, r)) continue;
      if (l.port_ != local.port_ || r.port_ != remote.port_ || !(l.address == local.address) ||
          !(r.address == remote.address))
        continue;
      uid = static_cast<uid_t>(line_uid);
      inode = line_inode;
      found = true;
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

pid_t ctl_listen::socket_process(unsigned long inode) {
  if (inode == 0) return 0;
  const std::string wanted = socket_link(inode);
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t owner = 0;
  while (owner == 0) {
    dirent* process = readdir(proc);
    if (!process) break;
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (holds_socket(static_cast<pid_t>(pid), wanted)) owner = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return owner;
}

pid_t ctl_listen::socket_process_among(unsigned long inode, const std::vector<pid_t>& likely) {
  if (inode == 0) return 0;
  const std::string wanted = socket_link(inode);
  std::vector<pid_t> todo(likely.rbegin(), likely.rend());
  std::vector<pid_t> seen;
  while (!todo.empty() && seen.size() < MAX_LIKELY_PROCESSES) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (pid <= 0 || std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    if (holds_socket(pid, wanted)) return pid;
    for (pid_t child : children_of(pid)) todo.push_back(child);
  }
  return 0;
}

// One accepted peer whose greeting is being read.
class ctl_listen::greeter : public threadbase {
 public:
  greeter(ctl_listen& owner, tcpsockp sock, const ipaddr& peer, unsigned long inode)
      : threadbase(ustring("ctl_listen_greeting")), sock(std::move(sock)), peer(peer), inode(inode), owner_(owner) {}
  ~greeter() override { join(); }
  void body() override {
    owner_.greet(*this);
    done = true;
  }
  // Ends a read still waiting for the greeting.
  void stop() {
    if (!done.load()) sock->close();
  }
  std::atomic<bool> done{false};
  // The peer's process once found (0: none found), -1 before.
  std::atomic<pid_t> peer_pid{-1};
  const tcpsockp sock;
  const ipaddr peer;
  const unsigned long inode;

 private:
  ctl_listen& owner_;
};

ctl_listen::ctl_listen(ctl_table* table) : threadbase(ustring("ctl_listen")), table_(table) {}

ctl_listen::~ctl_listen() {
  stop_ = true;
  if (tcpsockp s = listening_socket()) s->close();
  join();
  stop_greeters();
  std::lock_guard<std::mutex> hold(sock_lock_);
  sockp_.clear();
}

tcpsockp ctl_listen::listening_socket() const {
  std::lock_guard<std::mutex> hold(sock_lock_);
  return sockp_;
}

bool ctl_listen::wait_ready(uint32_t milliseconds) const { return ready_.wait(milliseconds == 0 ? 1 : milliseconds); }

int32_t ctl_listen::wait_port(uint32_t milliseconds) const { return wait_ready(milliseconds) ? port_.load() : -1; }

bool ctl_listen::is_stopping() const { return runstage::stage() >= RSTAGE_FINAL || stop_.load(); }

bool ctl_listen::is_greeting(const ctl_messagep& message) const {
  return message && message->element()->is_valid() && message->get_type() == ctl_message::type::greeting;
}

void ctl_listen::start() {
  threadbase::start();
  if (xflag_bit(21, 0x10000)) return;
  if (!ready_.wait(ctl_scaled_ms(READY_WAIT_MS)))
    output::msg(output::MSG_ERROR, "<14776>Unable to accept incoming connections on port %d",
                static_cast<int>(port_.load()));
}

// ---- who may connect ----

bool ctl_listen::peer_uid_allowed(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool ctl_listen::is_same_or_descendant(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  for (int depth = 0; depth <= MAX_ANCESTRY && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

std::vector<pid_t> ctl_listen::manager_children() const {
  std::vector<pid_t> children;
  if (!table_) return children;
  for (const ustring& key : table_->manager_keys()) {
    const ctl_statep state = table_->lookup_manager_statep(key);
    const int32_t child = state ? state->get_child_pid() : 0;
    if (child > 0) children.push_back(static_cast<pid_t>(child));
  }
  return children;
}

bool ctl_listen::started_by_a_manager(pid_t pid) const {
  if (pid <= 0) return false;
  for (pid_t child : manager_children())
    if (is_same_or_descendant(pid, child)) return true;
  return false;
}

ustring ctl_listen::admit(const ctl_messagep& greeting, pid_t peer_pid) {
  pidtype pid;
  widtype wid;
  ustring build, mankey;
  int32_t processid = 0, version = 0, maxsize = 0;
  greeting->get_req_greeting(pid, wid, build, processid, mankey, version, maxsize);
  if (ctl_is_console_peer(pid)) {
    if (!accept_console_.load()) return "the console path is not enabled on this listener";
    return ustring();
  }
  ctl_statep state = table_ ? table_->lookup_manager_statep(mankey) : ctl_statep();
  if (!state) return ustring();  // the handshake finds no state and fails
  // A child quick to call back may greet before its starter has registered it: held briefly.
  const int32_t child = state->wait_child_pid(CHILD_REGISTER_WAIT_MS);
  if (child <= 0) return format_string_std("manager '%s' has started no process yet", mankey.c_str());
  if (!is_same_or_descendant(peer_pid, static_cast<pid_t>(child)))
    return format_string_std("process %d is not the one manager '%s' started (%d)", static_cast<int>(peer_pid),
                             mankey.c_str(), static_cast<int>(child));
  if (!state->claim_greeting()) return format_string_std("manager '%s' has already been greeted", mankey.c_str());
  return ustring();
}

// ---- the thread ----

bool ctl_listen::uses_tls() { return sslcontext::started() && sslcertificate().has_certificates(); }

void ctl_listen::body() {
  if (listen_trace()) debug::printf("ctl_listen::body");
  // The children are told to call back over TLS on the same condition (ctl_spawn); the option
  // ctlusessl is about this process's own calls to its parent.
  const bool use_ssl = uses_tls();
  if (use_ssl && listen_trace()) debug::printf("ctl_listen::body certificate files are present");
  if (listening_socket()) debug::printf("ctl_listen::body() Socket already open at beginning of thread!");

  tcpsockp sock;
  while (!is_stopping() && (!sock || sock->isclosed())) {
    const int32_t port = port_.load();
    // Accepted connections take the listener's buffer sizes: the system's (ctl_connection.h).
    sock = tcpsock::createrawserverp(use_ssl ? tsocktype::ssl : tsocktype::tcp, port, ctl_connection::SOCKET_BUFFERS);
    if (sock && use_ssl) sock->tls.load_chain = sock->tls.load_certificate = sock->tls.verify = true;
    // An empty interface text binds the loopback address only.
    if (sock && sock->openserver(ustring())) {
      {
        std::lock_guard<std::mutex> hold(sock_lock_);
        sockp_ = sock;
      }
      if (port == 0) {
        port_ = sock->address().port_;
        output::msg(output::MSG_VERBOSE, "Dynamically allocated CTL listen port (%d)", static_cast<int>(port_.load()));
      } else {
        output::msg(output::MSG_VERBOSE, "Allocated CTL listen port (%d)", static_cast<int>(port));
      }
      continue;
    }
    sock.clear();
    debug::printf("ctl_listen::body, cannot create server socket for port %d", static_cast<int>(port));
    output::msg(output::MSG_ERROR,
                "<6671>Cannot create CTL listen port (%d) - waiting 30 minutes, possibly an application is "
                "already using the port",
                static_cast<int>(port));
    // In one-second slices, so that terminate need not wait for the whole pause.
    for (int64_t left = ctl_scaled_ms(RETRY_WAIT_MS); left > 0 && !is_stopping(); left -= 1000) {
      const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(left, 1000));
      if (cancel_event_made() ? cancel_event().wait(slice) : (thread_sleep(slice), false)) break;
    }
    if (is_stopping()) break;
    output::msg(output::MSG_INFO, "<6672>Retrying create of CTL listen port (%d)", static_cast<int>(port));
  }

  // terminate reads the handle under the lock: after it was stored, a stop is seen here or the
  // socket is closed under the accept.
  if (!is_stopping() && sock && !sock->isclosed()) {
    output::msg(output::MSG_INFO, "<6673>CTL listening on port %d", static_cast<int>(port_.load()));
    sock->listen(backlog_.load());
    ready_.set();
    while (!is_stopping()) {
      if (sock->isclosed()) {
        if (listen_trace()) debug::printf("ctl_listen::body, mainsock is closed!");
        output::msg(output::MSG_INFO, "<6674>CTL listen: socket is closed.");
        break;
      }
      if (listen_trace()) debug::printf("ctl_listen::body  calling accept");
      ipaddr peer;
      tcpsockp accepted = sock->acceptp(peer, nullptr, true);
      if (listen_trace()) debug::printf("ctl_listen::back from accept");
      if (is_stopping()) {
        if (accepted) accepted->close();
        break;
      }
      reap_greeters();
      if (!accepted || accepted->isclosed()) continue;
      if (!(peer.address == loopback_address().address)) {
        output::msg(output::MSG_INFO,
                    "<6675>--> Attempted CTL listen connection from non-localhost IP address - %s != '%s'",
                    peer.image(false).c_str(), loopback_address().image(false).c_str());
        accepted->close();
        continue;
      }
      // Whose the other end is, before anything is read from it: the peer's socket is in the
      // system's table with our accepted socket's address as its remote end.
      ipaddr local;
      uid_t peer_uid = static_cast<uid_t>(-1);
      unsigned long inode = 0;
      if (!accepted->getlocalipaddr(local) || !socket_owner(peer, local, peer_uid, inode) ||
          !peer_uid_allowed(peer_uid)) {
        output::msg(output::MSG_WARNING, "CTL listen: refused a connection from %s of user %d", peer.image().c_str(),
                    static_cast<int>(peer_uid));
        accepted->close();
        continue;
      }
      std::lock_guard<std::mutex> hold(greeters_lock_);
      if (greeters_.size() >= MAX_GREETINGS) {
        output::msg(output::MSG_WARNING, "CTL listen: %d greetings are pending, refused a connection from %s",
                    static_cast<int>(greeters_.size()), peer.image().c_str());
        accepted->close();
        continue;
      }
      try {
        greeters_.push_back(std::make_unique<greeter>(*this, accepted, peer, inode));
        greeters_.back()->start();
      } catch (const std::bad_alloc&) {
        if (listen_trace()) debug::printf("Unable to allocate ctl_connection for %s", peer.image().c_str());
        accepted->close();
      }
    }
  }
  ready_.set();
  if (sock && !sock->isclosed()) sock->close();
  if (listen_trace()) debug::printf("ctl_listen thread body exiting");
}

void ctl_listen::greet(greeter& self) {
  const tcpsockp& sock = self.sock;
  const ipaddr& peer = self.peer;
  // The peer's process is found here, not on the accept loop: a search of the process table may
  // take a while on a busy machine, and peers are served side by side. The managers' children,
  // the peers this listener is for, are looked into first: a few descriptor tables instead of
  // those of every process of the machine.
  pid_t peer_pid = socket_process_among(self.inode, manager_children());
  if (peer_pid == 0) peer_pid = socket_process(self.inode);
  self.peer_pid = peer_pid;
  // One process cannot take every slot.
  size_t of_peer = 0;
  {
    std::lock_guard<std::mutex> hold(greeters_lock_);
    for (const auto& g : greeters_) of_peer += !g->done && g->peer_pid == peer_pid;
  }
  if (of_peer > MAX_GREETINGS_PER_PEER) {
    output::msg(output::MSG_WARNING, "CTL listen: process %d has %d greetings pending, refused its connection from %s",
                static_cast<int>(peer_pid), static_cast<int>(of_peer - 1), peer.image().c_str());
    sock->close();
    return;
  }
  // A peer that says nothing at all is let go long before the greeting's own time-out, unless a
  // manager started it: a TLS client, say, first reads its certificates, which a busy machine
  // may make slow.
  sockimpl* impl = sock->getimpl();
  if (!(impl && impl->buffered()) && !started_by_a_manager(peer_pid) &&
      !sock->waitreadable(ctl_scaled_s(FIRST_BYTE_WAIT_S))) {
    output::msg(output::MSG_WARNING, "CTL listen: process %d sent nothing within %d seconds, connection from %s closed",
                static_cast<int>(peer_pid), FIRST_BYTE_WAIT_S, peer.image().c_str());
    sock->close();
    return;
  }
  ctl_connectionp conn;
  try {
    conn = ctl_connectionp(new ctl_connection(table_, peer, sock));
  } catch (const std::bad_alloc&) {
    if (listen_trace()) debug::printf("Unable to allocate ctl_connection for %s", peer.image().c_str());
    sock->close();
    return;
  }
  ctl_messagep greeting;
  try {
    greeting = conn->lowrecv(sock, ctl_scaled_s(ctl_connection::GREETING_WAIT_S), 0);
  } catch (const tcpsock::timeout&) {
    output::msg(output::MSG_WARNING, "<6661>TCP timeout on greeting CTL receive (seconds %d)",
                ctl_connection::GREETING_WAIT_S);
  }
  if (!is_greeting(greeting)) {
    if (greeting && listen_trace()) {
      ustring image;
      greeting->log_image(image, "\n");
      debug::printf("Failed to process greeting message %s", image.c_str());
    }
    sock->close();
    return;
  }
  if (is_stopping()) {
    sock->close();
    return;
  }
  const ustring refusal = admit(greeting, peer_pid);
  if (!refusal.isempty()) {
    output::msg(output::MSG_WARNING, "CTL listen: refused the greeting of process %d: %s", static_cast<int>(peer_pid),
                refusal.c_str());
    sock->close();
    return;
  }
  const ustring key = conn->key();
  table_->enter_connection(key, conn);
  if (!conn->handshake(greeting, ustring(), 0, 0, ustring())) {
    table_->remove_connection(key);
    output::msg(output::MSG_DEBUG, "ctl_listen::body() startup/handshake failed for '%s'", key.c_str());
  }
}

void ctl_listen::reap_greeters() {
  std::vector<std::unique_ptr<greeter>> finished;
  {
    std::lock_guard<std::mutex> hold(greeters_lock_);
    auto done =
        std::stable_partition(greeters_.begin(), greeters_.end(), [](const auto& g) { return !g->done.load(); });
    std::move(done, greeters_.end(), std::back_inserter(finished));
    greeters_.erase(done, greeters_.end());
  }
  // Joined (by their destructors) outside the lock.
}

void ctl_listen::stop_greeters() {
  std::vector<std::unique_ptr<greeter>> all;
  {
    std::lock_guard<std::mutex> hold(greeters_lock_);
    all.swap(greeters_);
  }
  for (auto& g : all) g->stop();
  all.clear();
}

void ctl_listen::terminate() {
  if (listen_trace()) debug::printf("  **************** ctl_listen::terminate  ****************** ");
  output::msg(output::MSG_VERBOSE, "Terminating CTL listen thread");
  if (!stop_.exchange(true)) {
    if (listen_trace()) debug::printf("ctl_listen::terminate");
    if (tcpsockp s = listening_socket()) {
      if (listen_trace()) debug::printf("Closing listen sock");
      s->close();
    }
    if (listen_trace()) debug::printf("Waiting for listen thread");
    join();
    stop_greeters();
  }
  if (listen_trace()) debug::printf("done with ctl_listen wait");
}
