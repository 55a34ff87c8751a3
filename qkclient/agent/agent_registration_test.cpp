/*
 * Checks the attributes and children that the registration builders put into a message, by
 * flattening each message into "name=value" and "tag:text" strings and comparing those with
 * expected lists. The machine's names are replaced for the length of a test by a scoped object, so
 * the outcome does not depend on the host's domain or DNS name. Where a value does depend on the
 * build or the machine, the expectation is computed from the same source. Log lines are captured
 * to check what is reported, and canned echo endpoints take the place of the network. The replaced
 * names and the address list are process-wide, so they must be put back when a test ends.
 */
#include "agent/agent_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent_reach.h"
#include "base/debug.h"
#include "capture.h"
#include "ctl/agent_info.h"
#include "net/icmp_canned.h"
#include "net/netsys.h"
#include "path/path_test_support.h"
#include "platform/buildinfo.h"
#include "platform/hostinfo.h"
#include "scratch_folder.h"

namespace agent_registration_tests {

// The attributes as sorted "name=value" texts, and the children as "tag:text".
std::vector<std::string> fields_of(const agent_message& m) {
  // Only the attributes are sorted. The children are appended afterwards in document order, so an
  // expected list needs its attributes in alphabetical order first and its children last.
  std::vector<std::string> out;
  for (const ustring& k : m.keys()) out.push_back(k.to_std() + "=" + m.get_unescaped(k).to_std());
  std::sort(out.begin(), out.end());
  for (const xml_messagep& c : m.children) out.push_back(c->tag.to_std() + ":" + c->get_text().to_std());
  return out;
}

bool has(const std::vector<std::string>& fields, const std::string& field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// Asks for presence alone, because an attribute may be there with an empty text: the status
// message carries "csn=", for example.
bool has_name(const agent_message& m, const char* name) { return m.exists(ustring(name)); }

// The machine's names as a test sets them, while in scope.
struct machine_names {
  // Static because agent_host_names holds plain function pointers, and a lambda that captures
  // cannot become one. Two objects alive at once would therefore share these texts, the later one
  // overwriting the earlier one's.
  static inline std::string domain_and_machine, canonical;
  machine_names(const std::string& domain, const std::string& dns) {
    domain_and_machine = domain;
    canonical = dns;
    previous_ = set_agent_host_names({[] { return ustring(domain_and_machine); }, [] { return ustring(canonical); }});
  }
  // Puts the previous names back, but empties the address list instead of restoring it. A test may
  // thus set addresses without cleaning up, provided a machine_names object is in scope.
  ~machine_names() {
    set_agent_host_names(previous_);
    set_agent_host_addresses(stringlist());
  }
  agent_host_names previous_;
};

TEST(agent_registration, host_names_with_and_without_detail) {
  struct host_case {
    const char* domain_and_machine;
    const char* canonical;
    std::vector<std::string> fields;  // besides hostname and msgver
  };
  // The name is put in lower case before the prefix test: "LocalHost.example" begins with
  // "localhost" and is left out, while "host.localhost" merely contains it and is written. Text
  // without a backslash, "PC1", gives neither windomain nor machinename, and an empty half, as in
  // "\PC1" or "ACME\", leaves out its own attribute.
  const host_case cases[] = {
      {"WORKGROUP\\PC1", "LocalHost.example", {"machinename=PC1", "windomain=WORKGROUP"}},
      {"\\PC1", "host.localhost", {"fqhostname=host.localhost", "machinename=PC1"}},
      {"PC1", "Host.Example.COM", {"fqhostname=host.example.com"}},
      {"ACME\\", "localhost", {"windomain=ACME"}},
  };
  for (const host_case& c : cases) {
    SCOPED_TRACE(c.domain_and_machine);
    machine_names names(c.domain_and_machine, c.canonical);
    agent_message m(ustring("client"));
    add_hostname(m, "pc1", true);
    // Each row lists what varies. The host name and the msgver that a new message already carries
    // are added here, and the list is sorted again to match fields_of.
    std::vector<std::string> expected = c.fields;
    expected.push_back("hostname=pc1");
    expected.push_back("msgver=1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fields_of(m), expected);

    // The replaced names are still installed here, so their absence is due to the detail argument
    // alone.
    agent_message plain(ustring("client"));
    add_hostname(plain, "pc1", false);
    EXPECT_EQ(fields_of(plain), (std::vector<std::string>{"hostname=pc1", "msgver=1"}));
  }
}

TEST(agent_registration, host_addresses_become_dns_names_without_ipv6) {
  // An empty domain text and a canonical name of "localhost" add no attributes, which leaves the
  // address children as the sole detail in the message.
  machine_names names("", "localhost");
  stringlist addresses;
  addresses.push_back("10.0.0.5");
  addresses.push_back("fe80::1");
  addresses.push_back("host.example.com");
  set_agent_host_addresses(addresses);
  // Tracing is on just around the call, so that the notice about the dropped address is produced
  // and later tests do not inherit the setting.
  debug::set_tracing(true);
  line_capture lines;
  agent_message m(ustring("client"));
  add_hostname(m, "pc1", true);
  debug::set_tracing(false);
  // The filter takes out the IPv6 entry and nothing else: "host.example.com" is no address at all,
  // yet it becomes a DNSname too, and the order of the list is kept.
  EXPECT_EQ(fields_of(m),
            (std::vector<std::string>{"hostname=pc1", "msgver=1", "DNSname:10.0.0.5", "DNSname:host.example.com"}));
  EXPECT_TRUE(lines.contains("agent_message::add_hostname IPv6 address fe80::1 filtered out."));
  EXPECT_EQ(m.write_to_string("", false).to_std(),
            "<client msgver=\"1\" hostname=\"pc1\"><DNSname>10.0.0.5</DNSname><DNSname>host.example.com</DNSname>"
            "</client>");
}

TEST(agent_registration, an_empty_canonical_name_falls_back_to_the_resolvers) {
  machine_names names("", "");
  agent_message m(ustring("client"));
  add_hostname(m, "pc1", true);
  // What the resolver answers depends on the machine running the test, so the expectation is
  // worked out from that answer, including whether the attribute should be there at all.
  const ustring resolved = netsys::resolve_currhostname();
  // rfind with position 0 can match only at the start, which makes it a prefix test:
  // "localhost.example" is refused, "host.localhost" is not.
  const bool written = !resolved.isempty() && resolved.lower().to_std().rfind("localhost", 0) != 0;
  EXPECT_EQ(has_name(m, "fqhostname"), written);
  if (written) EXPECT_EQ(m.get_unescaped("fqhostname"), resolved.lower());
}

// An agent with a listener: plain port 7001, TLS port 7443.
struct listener_info : agent_info {
  // The constructor sets 7001 as the plain port and set_port adds 7443 for TLS. The opened flag is
  // set for the kind that tls selects, the same kind msg_client looks at; a flag set for the other
  // kind would make the listener count as closed.
  listener_info(bool tls, bool open) : agent_info("mcs.example", 28001, 7001, nullptr) {
    set_use_ssl(tls);
    set_port(7443, true);
    set_port_opened(open, tls, false);
  }
};

TEST(agent_registration, the_client_message) {
  machine_names names("WORKGROUP\\PC1", "pc1.example.com");
  agent_info info("mcs.example", 28001, 0, nullptr);
  info.set_hostname("pc1");
  info.set_mcsgroup("group a");
  const buildinfo build{ustring("qkagent")};
  ustring profile;
  // Also fills profile, which the expected list below uses when the machine is not portable.
  const bool portable = is_portable_machine(profile);
  stringlist acl;
  acl.push_back("a");
  acl.push_back("b");

  listener_info tls(true, true);
  agent_message m(xam_kind_image(XAM_CLIENT));
  msg_client(m, "register", "the desk", "zel.example", acl, info, tls, false, ipaddr("10.0.0.9", 0), false, "CSN1");
  // The isclientos value is read back from the message, so the comparison proves that the
  // attribute exists but not that its value is right. With TLS on, listenport is 7443 while
  // wubport stays at the plain 7001.
  std::vector<std::string> expected = {"ack=yes",
                                       "csn=CSN1",
                                       "description=the desk",
                                       "fqhostname=pc1.example.com",
                                       "hostname=pc1",
                                       "ipaddr=10.0.0.9",
                                       "isclientos=" + m.get_unescaped("isclientos").to_std(),
                                       "listenport=7443",
                                       "machinename=PC1",
                                       "mcsaddr=mcs.example",
                                       "mcsgroup=group a",
                                       "msgver=1",
                                       "os_type=" + build.osname().to_std(),
                                       "secure-st-version=2",
                                       "type=register",
                                       "version=" + build.appversion().to_std(),
                                       "windomain=WORKGROUP",
                                       "wubport=7001",
                                       "zelacl=a,b",
                                       "zeldomain=zel.example"};
  // A profile is expected only from a machine that is not portable and has one; the list is sorted
  // afterwards because this entry goes on at the end.
  if (!portable && !profile.isempty()) expected.push_back("profile=" + profile.to_std());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fields_of(m), expected);
  EXPECT_TRUE(info.get_browse_enabled());

  // Without TLS both ports are the plain one; an empty list and empty texts leave theirs out.
  xflag_guard secure(31, 0x80);
  listener_info plain(false, true);
  agent_message p(xam_kind_image(XAM_CLIENT));
  // The names are still installed, so windomain and fqhostname are missing because nohostdetail is
  // true; the other absent attributes had an empty text, an empty list or a null address.
  msg_client(p, "register", "", "", stringlist(), info, plain, true, ipaddr(), false, "");
  const std::vector<std::string> f = fields_of(p);
  EXPECT_TRUE(has(f, "listenport=7001"));
  EXPECT_TRUE(has(f, "wubport=7001"));
  // Word 31 has bit 0x80 set for this message, and the version is 1 where the first message had 2.
  EXPECT_TRUE(has(f, "secure-st-version=1"));
  for (const char* absent : {"zelacl", "description", "zeldomain", "csn", "ipaddr", "windomain", "fqhostname"})
    EXPECT_FALSE(has_name(p, absent)) << absent;
}

TEST(agent_registration, a_closed_listener_turns_browsing_off) {
  machine_names names("", "");
  line_capture lines;
  agent_info info("mcs.example", 28001, 0, nullptr);
  listener_info closed(true, false);
  agent_message quiet(ustring("client"));
  // The quiet call has to come first: both calls share info, and the second one turns browsing off
  // in it, after which the check below would fail.
  msg_client(quiet, "register", "", "", stringlist(), info, closed, true, ipaddr("10.0.0.9", 0), true, "");
  EXPECT_TRUE(info.get_browse_enabled());
  EXPECT_FALSE(lines.contains("<5621>"));

  agent_message m(ustring("client"));
  // Differs from the call above in the quiet argument alone, so the report and the disabled
  // browsing come from that.
  msg_client(m, "register", "", "", stringlist(), info, closed, true, ipaddr("10.0.0.9", 0), false, "");
  EXPECT_TRUE(
      lines.contains("<5621>Listen port not opened, IP/Port not sent to MCS, browsing disabled for this client"));
  EXPECT_FALSE(info.get_browse_enabled());
  // An address was passed in, yet it is left out together with both ports, since nothing is
  // listening there.
  for (const char* absent : {"ipaddr", "listenport", "wubport"}) EXPECT_FALSE(has_name(m, absent)) << absent;
}

TEST(agent_registration, request_network_configuration_root_certificate_and_signing_request) {
  machine_names names("WORKGROUP\\PC1", "pc1.example.com");
  agent_info info("mcs.example", 28001, 0, nullptr);
  info.set_hostname("pc1");
  line_capture lines;

  agent_message request(ustring("client"));
  msg_client_request(request, "", false);
  EXPECT_TRUE(lines.contains("<5436>Hostname unknown"));
  // The replacement name is this machine's own, so it is asked for here rather than written as a
  // constant.
  EXPECT_EQ(fields_of(request), (std::vector<std::string>{"ack=yes", "hostname=" + netsys::currhostname().to_std(),
                                                          "msgver=1", "type=request"}));
  agent_message detailed(ustring("client"));
  msg_client_request(detailed, "pc1", true);
  EXPECT_TRUE(has(fields_of(detailed), "windomain=WORKGROUP"));

  agent_message config(ustring("client"));
  msg_client_networkconfig(config, info, ipaddr("10.0.0.9", 0));
  EXPECT_EQ(fields_of(config),
            (std::vector<std::string>{"ack=yes", "hostname=pc1", "ipaddr=10.0.0.9", "msgver=1", "type=networkconfig"}));

  const buildinfo build{ustring("qkagent")};
  agent_message root(ustring("client"));
  msg_client_rootcert(root, info, "", ipaddr());
  // Checked field by field instead of as a whole list, so attributes that are not named here do
  // not fail the test.
  const std::vector<std::string> r = fields_of(root);
  for (const std::string& field : {std::string("type=root-cert"), std::string("ack=yes"), std::string("bestalg=rsa"),
                                   "version=" + build.appversion().to_std(), "os_type=" + build.osname().to_std(),
                                   std::string("mcsaddr=mcs.example"), std::string("hostname=pc1")})
    EXPECT_TRUE(has(r, field)) << field;
  EXPECT_TRUE(has_name(root, "isclientos"));
  EXPECT_FALSE(has_name(root, "zeldomain"));
  EXPECT_FALSE(has_name(root, "ipaddr"));

  scratch_folder dir;
  // The line ends are part of the expected value: the file's text must arrive unchanged, including
  // the last newline.
  const std::string csr_text = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
  agent_message csr(ustring("client"));
  msg_client_csr(csr, ustring(dir.write("req.pem", csr_text)), "rsa");
  EXPECT_EQ(fields_of(csr),
            (std::vector<std::string>{"ack=yes", "alg=rsa", "csr=" + csr_text, "msgver=1", "type=csr"}));
  debug::set_tracing(true);
  agent_message missing(ustring("client"));
  // The file is never written to the scratch folder. The message still gets its type, ack and alg;
  // only csr is missing, so a caller has to look for that attribute to notice the failure.
  msg_client_csr(missing, ustring(dir / "none.pem"), "rsa");
  debug::set_tracing(false);
  EXPECT_EQ(fields_of(missing), (std::vector<std::string>{"ack=yes", "alg=rsa", "msgver=1", "type=csr"}));
  EXPECT_TRUE(lines.contains("agent_message::msg_client_csr cannot open signing request '" + (dir / "none.pem") + "'"));
}

TEST(agent_registration, the_status_carries_the_address_that_reaches_the_server) {
  machine_names names("", "");
  agent_info info("10.1.2.3", 28001, 0, nullptr);
  info.set_hostname("pc1");
  auto answered = std::make_shared<canned_icmp_state>();
  // One scripted answer, built from the request itself so that it matches the echo that was sent.
  answered->replies = {[](const packet_bytes& r) { return echo_reply_to(r); }};
  agent_message m(ustring("client"));
  msg_client_status(m, info, "RSN", "", canned_icmp_endpoint::make(answered));
  // An empty csn is written as "csn=" here, whereas msg_client leaves an empty one out.
  EXPECT_EQ(fields_of(m), (std::vector<std::string>{"ack=yes", "csn=", "hostname=pc1", "ipaddr=192.168.1.5", "msgver=1",
                                                    "rsn=RSN", "type=status"}));

  // No answer to the echo: no address, and the reason in a trace line.
  debug::set_tracing(true);
  line_capture lines;
  // This state has no replies, so the echo goes unanswered and no address can be learned.
  auto silent = std::make_shared<canned_icmp_state>();
  agent_message unreached(ustring("client"));
  set_resolved_ipaddr(unreached, info, canned_icmp_endpoint::make(silent));
  debug::set_tracing(false);
  EXPECT_FALSE(has_name(unreached, "ipaddr"));
  EXPECT_TRUE(lines.contains("agent_message::resolve_client_ip ping to MCS 10.1.2.3 failed"));
  // The same failure seen one level down: resolve_client_ip answers a null address. It gets an
  // endpoint of its own, as the earlier one was handed over to the call before.
  EXPECT_TRUE(resolve_client_ip(info, canned_icmp_endpoint::make(std::make_shared<canned_icmp_state>())).isnull());
}

}  // namespace agent_registration_tests
