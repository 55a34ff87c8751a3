/*
 * Finds the local address that reaches the administrator server by sending it one echo, and writes
 * that address into a message. Success and failure both leave a debug line.
 */
#include "agent/agent_reach.h"

#include <utility>

#include "base/debug.h"
#include "ctl/agent_info.h"
#include "net/ping.h"

ipaddr resolve_client_ip(agent_info& info, std::unique_ptr<icmp_endpoint> endpoint) {
  const ustring local = info.get_local_address();
  const ustring server = info.get_mcs_name();
  const ping echo(server, local, std::move(endpoint));
  if (!echo.answered()) {
    debug::printf("agent_message::resolve_client_ip ping to MCS %s failed, %s", server.c_str(),
                  echo.get_error().c_str());
    return ipaddr();
  }
  debug::printf("agent_message::resolve_client_ip ping to MCS %s:%s using local IP:%s was successful",
                echo.get_target().c_str(), echo.get_target_address().c_str(), echo.get_local_ip().c_str());
  return ipaddr(ip6address::from_ipv4(echo.local_address()), 0);
}

void set_resolved_ipaddr(agent_message& m, agent_info& info, std::unique_ptr<icmp_endpoint> endpoint) {
  // After a failed echo set_ipaddr gets the empty address and does nothing, so an "ipaddr" already
  // in the message stays.
  m.set_ipaddr(resolve_client_ip(info, std::move(endpoint)));
}
