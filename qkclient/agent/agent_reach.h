// Which local address reaches the administrator server: one ICMP echo to it from the agent's
// configured local address, and the address the echo went out from. Blocks the calling thread for
// the echo (at most a few seconds); any thread.
#pragma once

#include <memory>

#include "agent/agent_message.h"
#include "net/icmp_endpoint.h"
#include "net/ipaddr.h"

class agent_info;

// The IPv4 address (IPv4-mapped, no port) the echo to the administrator server went out from;
// the empty address when the echo failed (its reason in a debug line). A null endpoint means the
// raw ICMP socket, which needs the right to open one.
ipaddr resolve_client_ip(agent_info& info, std::unique_ptr<icmp_endpoint> endpoint = {});
// "ipaddr" of the message from resolve_client_ip; nothing when that gave the empty address.
void set_resolved_ipaddr(agent_message& m, agent_info& info, std::unique_ptr<icmp_endpoint> endpoint = {});
