/*
 * Fills the client messages an agent sends to its administrator server: registration, request,
 * network configuration, status, root certificate and signing request. The caller passes in the
 * message, and each builder sets its type, asks for an acknowledgement and adds its own fields;
 * all but the signing request describe the host through add_hostname. The sources of the host's
 * names and its address list are shared by the whole process under one mutex. Builders work on
 * copies of them, so no lookup runs while the lock is held.
 */
#include "agent/agent_registration.h"

#include <mutex>
#include <string>
#include <utility>

#include "agent/agent_reach.h"
#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/agent_info.h"
#include "file/filedisk.h"
#include "file/fileref.h"
#include "net/netsys.h"
#include "platform/buildinfo.h"
#include "platform/hostinfo.h"
#include "platform/osversion.h"
#include "standins/win/wmi_machine.h"

namespace {

// The program name the registration messages describe.
constexpr const char* kRegisteringProgram = "qkagent";

// The computer's domain (its workgroup outside a domain) and name, as the system's management
// service reports them.
ustring machine_domain_and_name() {
  // With this flag set the name is empty, and add_hostname then writes neither "windomain" nor
  // "machinename".
  if (xflag_bit(21, 0x8000)) {
    debug::printf("WMI::get_domain_and_machine() avoiding any WMI calls");
    return ustring();
  }
  // A version that cannot be read is handled like a kind of 6 or below: the name stays empty and
  // the management query is not made.
  try {
    if (win_os_version_info::get()->kind() <= 6) return ustring();
  } catch (...) {
    return ustring();
  }
  const std::string root = wmi_standin::machine_root().empty() ? "/" : wmi_standin::machine_root();
  // Every path through the body returns, so only the first instance counts.
  for (const wmi_standin::properties& computer : wmi_standin::machine_instances(root, "Win32_ComputerSystem")) {
    std::string domain, workgroup, name;
    for (const auto& [key, value] : computer) {
      if (key == "Domain") domain = value.text;
      if (key == "Workgroup") workgroup = value.text;
      if (key == "Name") name = value.text;
    }
    // The workgroup stands in for a missing domain: an empty domain, workgroup "WG" and name "PC"
    // give "WG\PC". With neither, the result is empty even if the name is known.
    if (domain.empty()) domain = workgroup;
    if (domain.empty()) return ustring();
    return ustring(domain + "\\" + name);
  }
  return ustring();
}

ustring resolver_canonical_name() { return netsys::resolve_currhostname(); }

std::mutex& host_lock() {
  static std::mutex lock;
  return lock;
}
// Gives out a reference to shared state, so callers must hold host_lock() while they use it; the
// same goes for host_addresses().
agent_host_names& host_names() {
  static agent_host_names names{machine_domain_and_name, resolver_canonical_name};
  return names;
}
stringlist& host_addresses() {
  static stringlist addresses;
  return addresses;
}

// 1 on a workstation, 0 on a server or a domain controller (and when the system cannot tell).
int32_t is_client_os() {
  try {
    const win_os_version_info* v = win_os_version_info::get();
    return v->is_server() || v->is_domain_controller() ? 0 : 1;
  } catch (...) {
    return 0;
  }
}

// An empty value leaves the attribute out instead of writing it empty, and does not clear one set
// before.
void set_when_given(agent_message& m, const char* name, const ustring& value) {
  if (!value.isempty()) m.set(name, value);
}

}  // namespace

agent_host_names get_agent_host_names() {
  std::lock_guard<std::mutex> hold(host_lock());
  // Returned as a copy, so the caller can run the lookups, which may be slow, after the lock is
  // released.
  return host_names();
}

// An empty function in either member selects the built-in source again. The previous pair is
// returned so that a caller can put it back later.
agent_host_names set_agent_host_names(const agent_host_names& names) {
  std::lock_guard<std::mutex> hold(host_lock());
  const agent_host_names previous = host_names();
  host_names().domain_and_machine = names.domain_and_machine ? names.domain_and_machine : machine_domain_and_name;
  host_names().canonical_dns_name = names.canonical_dns_name ? names.canonical_dns_name : resolver_canonical_name;
  return previous;
}

stringlist get_agent_host_addresses() {
  std::lock_guard<std::mutex> hold(host_lock());
  return host_addresses();
}

void set_agent_host_addresses(const stringlist& addresses) {
  std::lock_guard<std::mutex> hold(host_lock());
  host_addresses() = addresses;
}

void add_hostname(agent_message& m, const ustring& hostname, bool detail) {
  m.set("hostname", hostname);
  // The plain form ends here: the host name alone, written even when empty, with no lookups made.
  if (!detail) return;
  const agent_host_names names = get_agent_host_names();
  const ustring machine = names.domain_and_machine();
  // A result without a backslash, the empty one included, adds nothing. "CORP\PC1" gives domain
  // "CORP" and machine name "PC1".
  if (machine.contains_char('\\')) {
    ustring domain, name;
    machine.split_at(domain, name, false, '\\');
    set_when_given(m, "windomain", domain);
    set_when_given(m, "machinename", name);
  }
  ustring fqname = names.canonical_dns_name();
  // This matters when the source has been replaced; the built-in source already asks the same
  // resolver.
  if (fqname.isempty()) fqname = netsys::resolve_currhostname();
  if (!fqname.isempty()) {
    const ustring lower = fqname.lower();
    // Only the start is compared, after lowering, so "LocalHost.localdomain" is dropped as well: a
    // loopback name would tell the server nothing about this host.
    if (std::string_view(lower.c_str()).rfind("localhost", 0) != 0) m.set("fqhostname", lower);
  }
  const stringlist addresses = get_agent_host_addresses();
  for (int32_t i = 0; i < addresses.size(); ++i) {
    const ustring entry = addresses[i];
    // A colon marks an IPv6 address; the remaining entries each become a "DNSname" child element.
    if (entry.contains_char(':')) {
      debug::printf("agent_message::add_hostname IPv6 address %s filtered out.", entry.c_str());
      continue;
    }
    xml_messagep dns(new xml_message(ustring("DNSname")));
    dns->set_text(entry);
    m.add_child(dns);
  }
}

// Two records take part: info supplies the host name, group and server address, while listener is
// asked only about its ports.
void msg_client(agent_message& m, const ustring& type, const ustring& description, const ustring& zeldomain,
                stringlist acl, agent_info& info, agent_info& listener, bool nohostdetail, const ipaddr& addr,
                bool quiet, const ustring& csn) {
  const buildinfo build{ustring(kRegisteringProgram)};
  m.set("ack", "yes");
  m.set("type", type);
  m.set("version", build.appversion());
  add_hostname(m, info.get_hostname(), !nohostdetail);
  // The TLS setting picks which port must be open and is sent as "listenport". "wubport" is the
  // non-TLS port in either case, so without TLS the two are equal.
  const bool tls = listener.get_use_ssl();
  if (listener.get_port_opened(tls, false)) {
    m.set_ipaddr(addr);
    m.set("listenport", std::to_string(listener.get_port(tls)).c_str());
    m.set("wubport", std::to_string(listener.get_port(false)).c_str());
  } else if (!quiet) {
    output::msg(output::INFO,
                "<5621>Listen port not opened, IP/Port not sent to MCS, browsing disabled for this client");
    info.set_browse_enabled(false);
  }
  m.set("os_type", build.osname());
  m.set("isclientos", std::to_string(is_client_os()).c_str());
  ustring profile;
  // The profile is sent only when the call returns false and has left a non-empty text in it.
  if (!is_portable_machine(profile)) set_when_given(m, "profile", profile);
  set_when_given(m, "description", description);
  set_when_given(m, "zeldomain", zeldomain);
  set_when_given(m, "mcsgroup", info.get_mcsgroup());
  set_when_given(m, "mcsaddr", info.get_mcs_name());
  if (acl.size() > 0) m.set("zelacl", acl.join(','));
  m.set("secure-st-version", xflag_bit(31, 0x80) ? "1" : "2");
  set_when_given(m, "csn", csn);
  m.set("ack", "yes");
}

void msg_client_request(agent_message& m, const ustring& hostname, bool detail) {
  m.set("type", "request");
  m.set("ack", "yes");
  ustring name = hostname;
  // The warning and the fallback apply only to an empty name; the message then carries this
  // computer's current host name.
  if (name.isempty()) {
    output::msg(output::WARNING, "<5436>Hostname unknown");
    name = netsys::currhostname();
  }
  add_hostname(m, name, detail);
}

void msg_client_networkconfig(agent_message& m, agent_info& info, const ipaddr& addr) {
  m.set("type", "networkconfig");
  m.set("ack", "yes");
  add_hostname(m, info.get_hostname(), false);
  m.set_ipaddr(addr);
}

// The address comes from a live echo to the server, so the call can block; if the echo fails,
// "ipaddr" is not set. Unlike msg_client, it writes "csn" even when empty.
void msg_client_status(agent_message& m, agent_info& info, const ustring& rsn, const ustring& csn,
                       std::unique_ptr<icmp_endpoint> endpoint) {
  m.set("type", "status");
  m.set("ack", "yes");
  m.set("rsn", rsn);
  m.set("csn", csn);
  add_hostname(m, info.get_hostname(), false);
  m.set_ipaddr(resolve_client_ip(info, std::move(endpoint)));
}

// Sends no host details beyond the name, and omits the server address and "zeldomain" when they
// are empty.
void msg_client_rootcert(agent_message& m, agent_info& info, const ustring& zeldomain, const ipaddr& addr) {
  m.set("type", "root-cert");
  m.set("ack", "yes");
  m.set("bestalg", "rsa");
  m.set("isclientos", std::to_string(is_client_os()).c_str());
  const buildinfo build{ustring(kRegisteringProgram)};
  m.set("version", build.appversion());
  m.set("os_type", build.osname());
  set_when_given(m, "mcsaddr", info.get_mcs_name());
  set_when_given(m, "zeldomain", zeldomain);
  add_hostname(m, info.get_hostname(), false);
  m.set_ipaddr(addr);
}

void msg_client_csr(agent_message& m, const ustring& path, const ustring& alg) {
  m.set("type", "csr");
  m.set("ack", "yes");
  m.set("alg", alg);
  fileref request;
  request.attach(new filedisk(path));
  // Type, acknowledgement and algorithm are already set by now, so after a failed open the message
  // is filled except for "csr". The caller gets no other sign than that missing attribute and the
  // debug line.
  if (request->failed(0)) {
    debug::printf("agent_message::msg_client_csr cannot open signing request '%s'", path.c_str());
    return;
  }
  ustring text;
  // An empty file skips the read but still yields an empty "csr", which sets it apart from a file
  // that could not be opened.
  if (request.size() > 0) request.read_into_ustring(0, request.size(), text);
  m.set("csr", text);
}
