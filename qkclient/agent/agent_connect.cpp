// Connecting to the administrator server: the port and encryption rules, retries of a refused
// connection (ended by a wake-up of the agent or the run's cancel), one exchange per connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "agent/agent_exchange_detail.h"
#include "agent/agent_message.h"
#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/agent_info.h"
#include "net/sockimpl.h"
#include "net/socktype.h"
#include "text/datetime.h"

using namespace agent_exchange_detail;

namespace {

// The TLS ports lie this far above the administrator server's own port.
constexpr int32_t kTlsPortOffset = 2000;
constexpr int32_t kTlsAltPortOffset = 2002;

// The pause between attempts: true when the agent's wake-up (or its end) cut it short. It waits
// in slices of at most a second, so that the run's cancel ends it too.
bool retry_pause_woken(agent_info& info, uint32_t seconds) {
  for (uint64_t left = uint64_t{seconds} * 1000; left > 0 && !run_cancelled();) {
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, 1000));
    if (info.check_wakeup(slice)) return true;
    left -= slice;
  }
  return false;
}

}  // namespace

int32_t agent_message::server_port(int32_t mcsport, bool tls, bool altport) {
  if (mcsport < 1 || mcsport > 0xFFFF) return -1;
  const int64_t port = int64_t{mcsport} + (tls ? (altport ? kTlsAltPortOffset : kTlsPortOffset) : 0);
  return port >= 1 && port <= 0xFFFF ? static_cast<int32_t>(port) : -1;
}

agent_messagep agent_message::send(agent_info& info, uint32_t sleepsecs, int32_t retries, bool replaceIP, bool altport,
                                   bool notls) {
  const ustring server = info.get_mcs_name();
  if (server.isempty()) {
    debug::printf("agent_message::send info.mcsname is empty");
    return agent_messagep();
  }
  const bool use_ssl = info.get_use_ssl();
  const bool tls = use_ssl && !notls;
  const int32_t configured = info.get_mcs_port();
  const int32_t port = server_port(configured, tls, altport);
  const ustring encrypt = tls ? "tls" : "proprietary";
  debug::printf("agent_message::send info.mcsname:'%s' info.mcsport:%d encrypt='%s' use_ssl=%d, replaceIP=%d",
                server.c_str(), port, encrypt.c_str(), use_ssl ? 1 : 0, replaceIP ? 1 : 0);
  if (port < 0) {
    // A configured port (with the TLS offset) that is no port: nothing can be reached there.
    output::msg(output::ERROR, "<5365>Cannot connect to %s: port %d%s is outside 1 to 65535.", server.c_str(),
                configured, tls ? (altport ? " + 2002" : " + 2000") : "");
    info.count_connect_failure();
    return agent_messagep();
  }
  ipaddr address;
  address.resolve(server);
  if (!address.address.is_specified()) {
    output::msg(output::ERROR, "<5336>Unable to resolve mcs server name \"%s\"", server.c_str());
    info.count_connect_failure();
    return agent_messagep();
  }
  address.port_ = static_cast<uint16_t>(port);

  tcpsockp socket = connect(address, encrypt, info);
  for (int32_t attempt = 0; attempt < retries && (!socket || socket->isclosed()); ++attempt) {
    if (run_cancelled()) break;
    output::msg(output::INFO, "<5059>unable to connect, sleep(%u) then retrying", sleepsecs);
    if (retry_pause_woken(info, sleepsecs)) break;
    if (run_cancelled()) break;
    socket = connect(address, encrypt, info);
  }
  if (!socket || socket->isclosed()) return agent_messagep();

  if (replaceIP) {
    local_address.clear();
    if (socket->getimpl()) socket->getlocalipaddr(local_address);
    if (!local_address.isnull()) {
      const ustring now = local_address.image(false);
      debug::printf("agent_message::send replacing orig IP addr '%s' with new IP addr '%s'",
                    get_unescaped("ipaddr").c_str(), now.c_str());
      set("ipaddr", now);
    } else {
      debug::printf("agent_message::send could not get local IP from socket");
    }
  }
  agent_messagep answer = sendp(socket);
  hangup(socket);
  return answer;
}

namespace {

// An exchange is a run of writes each answered before the next: Nagle's rule would only hold back
// the second TLS record of every chunk until the server's delayed acknowledgement of the first.
void send_at_once(tcpsock& socket) {
  const sockimpl* impl = socket.getimpl();
  const int on = 1;
  if (impl && setsockopt(impl->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    debug::printf("agent_message::connect: cannot turn off Nagle's rule: %s", ustrerror_text(errno).c_str());
}

}  // namespace

tcpsockp agent_message::connect(const ipaddr& address, const ustring& encrypt, agent_info& info) {
  const tsocktype type(encrypt);
  debug::printf("agent_message::connect: connecting to %s encrypt='%s' s='%s'", address.image(true).c_str(),
                encrypt.c_str(), type.image().c_str());
  tcpsockp socket = tcpsock::createrawclientp(type, address);
  if (socket) socket->conntimeout = timeout >= 0 ? timeout : static_cast<double>(xflag[9]);
  if (type == tsocktype::ssl) {
    debug::printf("agent_message::connect: socket is ssl");
    if (socket) {
      socket->tls.load_chain = true;
      socket->tls.load_certificate = info.get_ssl_flag();
      socket->tls.verify = true;
    }
  } else {
    // Nothing proves who answers on a plain connection: it is made only where configured.
    output::msg(output::WARNING, "Connecting to the administrator server at %s without TLS",
                address.image(true).c_str());
  }
  const ustring local = info.get_local_address();
  if (!socket || !socket->open(local)) {
    output::msg(output::ERROR, "<5365>Cannot connect to %s.", address.image(true).c_str());
    info.count_connect_failure();
    return tcpsockp();
  }
  if (local.isempty())
    output::msg(output::INFO6, "Successfully connected to %s.", address.image(true).c_str());
  else
    output::msg(output::INFO6, "Successfully connected to %s from %s.", address.image(true).c_str(), local.c_str());
  info.reset_connect_failures();
  info.set_last_connect(datetime::now());
  send_at_once(*socket);
  return socket;
}

void agent_message::hangup(tcpsockp& socket) {
  debug::printf("agent_message::hangup closing socket");
  if (socket && !socket->isclosed()) socket->close();
  debug::printf("agent_message::hangup closed connection");
  socket.clear();
}
