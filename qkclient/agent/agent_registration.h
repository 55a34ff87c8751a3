// The messages with which a client announces itself to the administrator server: the client
// message (who it is, its version, operating system, listener, group, domain and access list), a
// request, its network configuration, its status, a request for the root certificate and a
// certificate signing request. Each builder fills a message the caller made (and tagged; "client"
// for the client message, whose answers the exchange classifies by it) and sends nothing.
//
// The machine's names come through agent_host_names, which tests replace; the host-address list
// is process-wide and empty unless set. Every builder may run on any thread, each on its own
// message; the host names and the address list are read under their lock.
#pragma once

#include <memory>

#include "agent/agent_message.h"
#include "net/icmp_endpoint.h"
#include "net/ipaddr.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class agent_info;

// Where add_hostname learns the machine's names: the domain (or workgroup), a backslash and the
// machine's name; and the host's canonical DNS name. Empty texts when they cannot be had.
struct agent_host_names {
  ustring (*domain_and_machine)();
  ustring (*canonical_dns_name)();
};
// The names in use: by default the machine facts of the system's management stand-in (empty with
// xflag word 21 bit 0x8000, or on a system of version code 6 or lower) and the resolver's canonical
// name of this host.
agent_host_names get_agent_host_names();
// Replaces them (a null member keeps the default); answers the previous ones.
agent_host_names set_agent_host_names(const agent_host_names& names);

// The process-wide host-address list that add_hostname turns into "DNSname" elements.
stringlist get_agent_host_addresses();
void set_agent_host_addresses(const stringlist& addresses);

// "hostname"; with detail also "windomain" and "machinename" (split at the first backslash of the
// domain-and-machine text), "fqhostname" (the canonical DNS name in lower case, unless it begins
// with "localhost") and one "DNSname" child per IPv4 entry of the host-address list.
void add_hostname(agent_message& m, const ustring& hostname, bool detail);

// The client message. The listener's TLS switch picks its TLS or plain port and opened flag; a
// listener that is not open (unless quiet) is reported and turns browsing off in info. The access
// list is joined with ",".
void msg_client(agent_message& m, const ustring& type, const ustring& description, const ustring& zeldomain,
                stringlist acl, agent_info& info, agent_info& listener, bool nohostdetail, const ipaddr& addr,
                bool quiet, const ustring& csn);
// A request; an empty host name is reported ("<5436>Hostname unknown") and replaced by this host's.
void msg_client_request(agent_message& m, const ustring& hostname, bool detail);
void msg_client_networkconfig(agent_message& m, agent_info& info, const ipaddr& addr);
// The status, with the local address that reaches the administrator server (resolve_client_ip;
// the endpoint as there).
void msg_client_status(agent_message& m, agent_info& info, const ustring& rsn, const ustring& csn,
                       std::unique_ptr<icmp_endpoint> endpoint = {});
void msg_client_rootcert(agent_message& m, agent_info& info, const ustring& zeldomain, const ipaddr& addr);
// A certificate signing request: "csr" holds the file's whole text; left out (with a debug line)
// when the file cannot be read.
void msg_client_csr(agent_message& m, const ustring& path, const ustring& alg);
