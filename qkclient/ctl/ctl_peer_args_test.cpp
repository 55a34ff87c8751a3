// Federation and peer-session message arguments: the forms peers read, and a round trip of every
// session accessor through the text form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "ctl/ctl_message.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_peer_args_tests {

namespace {

using a = ctl_message::attr;
using t = ctl_message::type;
using client = ctl_message::federation_client;

// The second constructor argument is the same in each test, so messages made here differ only by
// type.
ctl_messagep make(int32_t type) { return ctl_messagep(new ctl_message(type, "1/1/32")); }
ctl_messagep parse(const char* text) { return ctl_messagep(new ctl_message(ustring(text))); }
// Writes the message out and parses the text again. What the checks see has therefore passed
// through the text form, escaping included, and is not left over from the sender's object.
ctl_messagep received(const ctl_messagep& m) { return ctl_messagep(new ctl_message(m->xml->write_to_string())); }
std::string text_of(const ctl_messagep& m) { return m->xml->write_to_string().to_std(); }
// Keeps a missing attribute apart from an empty one: the first reads "(none)", the second is an
// empty string. Without this the test could not show that token and status are present but empty.
std::string attr_of(const xml_messagep& e, const char* name) {
  return e->exists(name) ? e->get_unescaped(name).to_std() : std::string("(none)");
}

TEST(ctl_peer_args, federation_request_round_trip) {
  // The header source has different cid and targetCid values, so a mix-up of the two would show.
  // Its wid 'W#1' is the text form of widtype("W", 1).
  ctl_messagep from = parse("<snapup cid='C1' targetCid='T1' pid='SQL' pidnum='3016' wid='W#1'/>");
  ctl_messagep m = make(t::federate_clients);
  // The first client has a token and a status on purpose, to show that neither reaches the
  // message; the second leaves them empty.
  ASSERT_TRUE(m->set_req_federate_clients(*from, {{"node-a", "10.0.0.1", 7937, "tok", "ok"},
                                                   {"node-b", "10.0.0.2", 7938, "", ""}}));
  EXPECT_EQ(m->get_attr(a::type).to_std(), "request");
  EXPECT_TRUE(m->get_ack());
  // T1 occurs only in the source message, so finding it here proves that the ids were copied over.
  EXPECT_EQ(m->get_attr(a::targetCid).to_std(), "T1");
  EXPECT_EQ(m->get_wid(), widtype("W", 1));
  ASSERT_EQ(m->xml->children.size(), 2u);
  const xml_messagep& first = m->xml->children[0];
  EXPECT_EQ(first->tag.to_std(), "client");
  // The token and status given are not sent: both go out empty.
  EXPECT_EQ(attr_of(first, "ip") + " " + attr_of(first, "port") + " " + attr_of(first, "cid") + " [" +
                attr_of(first, "token") + "] [" + attr_of(first, "status") + "]",
            "10.0.0.1 7937 node-a [] []");

  ustring type;
  std::vector<client> clients;
  ASSERT_TRUE(received(m)->get_req_federate_clients(type, clients));
  EXPECT_EQ(type.to_std(), "request");
  ASSERT_EQ(clients.size(), 2u);
  // Checking the second client shows that the order is kept and that the loop goes past the first
  // child.
  EXPECT_EQ(clients[1].cid.to_std(), "node-b");
  EXPECT_EQ(clients[1].ip.to_std(), "10.0.0.2");
  EXPECT_EQ(clients[1].port, 7938);

  // Without children, or with a child lacking its ip or port: false, and no client produced.
  const char* bad[] = {
      "<federate_clients type='request'/>",
      "<federate_clients type='request'><client ip='1.2.3.4' port='1'/><client ip='' port='2'/></federate_clients>",
      "<federate_clients type='request'><client ip='1.2.3.4'/></federate_clients>",
  };
  // The second text starts with a usable client and then has one with an empty ip, so an empty
  // result there proves that clients are not handed over one by one. The third lacks the port
  // attribute altogether.
  for (const char* text : bad) {
    std::vector<client> none;
    // Cleared in each round, so the "request" expected below must come from this call and not from
    // an earlier one.
    type = ustring();
    EXPECT_FALSE(parse(text)->get_req_federate_clients(type, none)) << text;
    EXPECT_TRUE(none.empty()) << text;
    EXPECT_EQ(type.to_std(), "request") << "the type is read first";
  }
  std::vector<client> untouched;
  EXPECT_FALSE(make(t::snapup)->get_req_federate_clients(type, untouched));
}

TEST(ctl_peer_args, federation_reply_answers_each_client) {
  const char* request =
      "<federate_clients type='request'><client ip='a' port='1' cid='' status='' token=''/>"
      "<client ip='b' port='2' cid='' status='' token=''/><client ip='c' port='3' cid='' status='' token=''/>"
      "<client ip='d' port='4' cid='' status='' token=''/></federate_clients>";
  // The reply is written into the request itself, so the test starts from a parsed request with
  // four clients and empty cid and status.
  ctl_messagep m = parse(request);
  // Four answers cover the branches: a client id, the two error words that share one status, and
  // the timeout.
  ASSERT_TRUE(m->set_res_federate_clients({"node-a", "cid_query_error", "error", "timeout"}));
  const auto& c = m->xml->children;
  // A successful answer fills cid and leaves status empty; the failures below do the reverse. The
  // slash keeps the two values apart in one comparison.
  EXPECT_EQ(attr_of(c[0], "cid") + "/" + attr_of(c[0], "status"), "node-a/");
  EXPECT_EQ(attr_of(c[1], "cid") + "/" + attr_of(c[1], "status"), "/error");
  EXPECT_EQ(attr_of(c[2], "cid") + "/" + attr_of(c[2], "status"), "/error");
  EXPECT_EQ(attr_of(c[3], "cid") + "/" + attr_of(c[3], "status"), "/timeout");

  // A list of another length changes nothing and says so in the user log.
  for (const std::vector<ustring>& answers : {std::vector<ustring>{"x", "y"}, std::vector<ustring>(5, "x")}) {
    // A new message per round, so a change made in the first round could not hide in the second.
    // The lengths 2 and 5 lie on either side of the four clients.
    ctl_messagep fresh = parse(request);
    const std::string before = text_of(fresh);
    // Must exist before the call, since it has to be in place when the message is logged.
    line_capture lines;
    EXPECT_FALSE(fresh->set_res_federate_clients(answers));
    // Comparing the whole text would also reveal a change to a client that no single check names.
    EXPECT_EQ(text_of(fresh), before);
    EXPECT_TRUE(lines.contains("CID list size doesn't match the client list size!"));
  }

  ustring type;
  EXPECT_TRUE(m->get_federate_clients_type(type));
  // Filling in the answers does not touch the type attribute, so the message still says "request"
  // after it has become a reply.
  EXPECT_EQ(type.to_std(), "request");
  EXPECT_TRUE(m->set_federate_clients_initiator_agent_ip("10.1.1.1"));
  EXPECT_EQ(m->get_initiator_agent_ip().to_std(), "10.1.1.1");
  EXPECT_FALSE(make(t::snapup)->set_federate_clients_initiator_agent_ip("10.1.1.1"));
}

// Every session accessor: written on a message of its type, sent as text, read back equal; on a
// message of another type the setter writes nothing and the reader reads nothing.
TEST(ctl_peer_args, every_session_accessor_round_trips) {
  const id_record cid("C1", "T1");
  const pidtype pid("SQL", 3016);
  const widtype wid("W", 3);
  using M = ctl_message;
  // One table row per accessor pair. Both functions return the accessor's own result, which lets
  // the loop use the same writer for the case that must succeed and the one that must fail.
  struct row {
    const char* name;
    int32_t type;
    // Writes the arguments; answers the setter's result.
    std::function<bool(M&)> write;
    // Reads them back and checks them; answers the reader's result.
    std::function<bool(const M&)> read_and_check;
  };

  // Field values differ from each other so that two exchanged table rows would show. 1700000000123
  // does not fit in 32 bits, and -5 checks that the sign survives.
  M::tvp_backup_request breq{"srv", "cli", 2, 1, true, "daily", "pool1", "J9", 1700000000123LL, -5, "ss"};
  M::tvp_backup_reply bres{"SS-1", 3, "dev-host", "/dev/x", 65536, 7, 0, "fine"};
  M::tvp_recover_request rreq{"srv", "cli", 4, "SS-1", "CL-2", "J10"};
  // The saveset size of 5000000000 is above the 32-bit limit, so it would come back wrong if that
  // field went through the 32-bit accessors.
  M::tvp_recover_reply rres{5, "dh", "/dp", 4096, 9, "SS-1", "name", 1700000000LL, "client", 5000000000LL, 2, 11,
                            "partial"};
  M::tvp_end_request ereq{"backup", 9000000000LL, 12};
  M::tvp_end_reply eres{"backup", 3, "err"};
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so the last counter has to
  // travel as 64 bits.
  M::tvp_progress prog{1, 2, 3, 4000000000LL};
  // The text holds characters that XML must escape, so it returns intact only if writing and
  // parsing agree on the escaping.
  M::tvp_log log{true, 3, "line <1> & \"two\""};

  // The lambdas capture the ids and records above by reference, so the table must not outlive this
  // test body.
  const row rows[] = {
      {"start backup request", t::tvp_start_backup_session,
       [&](M& m) {
         M::params_map p;
         p.set("k", "v");
         return m.set_req_tvp_start_backup_session(cid, pid, wid, breq, p);
       },
       [&](const M& m) {
         M::tvp_backup_request r;
         M::params_map p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_start_backup_session(c, pd, w, r, p);
         // The ids are compared in detail in this row only. The other session readers take them
         // through the same path, so their rows concentrate on the record.
         EXPECT_EQ(c.target_client_id.to_std(), "T1");
         EXPECT_EQ(pd, pid);
         EXPECT_EQ(w, wid);
         // Joining six texts checks them in one comparison; a missing or exchanged field changes
         // the joined string.
         EXPECT_EQ(r.server_hostname.to_std() + r.client_hostname.to_std() + r.policy_name.to_std() +
                       r.media_pool.to_std() + r.jobid.to_std() + r.saveset_name.to_std(),
                   "srvclidailypool1J9ss");
         EXPECT_EQ(r.backup_type, 2);
         EXPECT_EQ(r.backup_level, 1);
         EXPECT_TRUE(r.policy_backup);
         EXPECT_EQ(r.browse_time, 1700000000123LL);
         EXPECT_EQ(r.retention_time, -5);
         EXPECT_EQ(p.get("k").to_std(), "v");
         return ok;
       }},
      {"start backup reply", t::tvp_start_backup_session,
       [&](M& m) {
         // The map is left empty here to cover the case in which no list element is written.
         M::params_map p;
         return m.set_res_tvp_start_backup_session(cid, pid, wid, bres, p);
       },
       [&](const M& m) {
         M::tvp_backup_reply r;
         M::params_map p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_res_tvp_start_backup_session(c, pd, w, r, p);
         EXPECT_EQ(r.saveset_id.to_std() + r.device_hostname.to_std() + r.device_path.to_std() +
                       r.errormessage.to_std(),
                   "SS-1dev-host/dev/xfine");
         EXPECT_EQ(r.device_type, 3);
         EXPECT_EQ(r.device_block_size, 65536);
         EXPECT_EQ(r.device_fd, 7);
         EXPECT_EQ(p.size(), 0);
         EXPECT_FALSE(m.xml->find_child("params")) << "an empty list is not sent";
         return ok;
       }},
      {"start recover request", t::tvp_start_recover_session,
       [&](M& m) {
         M::params_map p;
         return m.set_req_tvp_start_recover_session(cid, pid, wid, rreq, p);
       },
       [&](const M& m) {
         M::tvp_recover_request r;
         M::params_map p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_start_recover_session(c, pd, w, r, p);
         EXPECT_EQ(r.server_hostname.to_std() + r.client_hostname.to_std() + r.saveset_id.to_std() +
                       r.cloneid.to_std() + r.jobid.to_std(),
                   "srvcliSS-1CL-2J10");
         EXPECT_EQ(r.recover_type, 4);
         return ok;
       }},
      {"start recover reply", t::tvp_start_recover_session,
       [&](M& m) {
         M::params_map ss, p;
         // Each map gets its own key. Together with the size checks in the reader, this shows that
         // the two lists are neither merged nor exchanged.
         ss.set("level", "full");
         p.set("a", "1");
         return m.set_res_tvp_start_recover_session(cid, pid, wid, rres, ss, p);
       },
       [&](const M& m) {
         M::tvp_recover_reply r;
         M::params_map ss, p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_res_tvp_start_recover_session(c, pd, w, r, ss, p);
         EXPECT_EQ(r.device_type, 5);
         EXPECT_EQ(r.device_block_size, 4096);
         EXPECT_EQ(r.device_fd, 9);
         EXPECT_EQ(r.saveset_time, 1700000000LL);
         EXPECT_EQ(r.saveset_size, 5000000000LL);
         EXPECT_EQ(r.saveset_nclones, 2);
         EXPECT_EQ(r.errorcode, 11);
         EXPECT_EQ(r.device_hostname.to_std() + r.device_path.to_std() + r.saveset_id.to_std() +
                       r.saveset_name.to_std() + r.saveset_client.to_std() + r.errormessage.to_std(),
                   "dh/dpSS-1nameclientpartial");
         EXPECT_EQ(ss.get("level").to_std(), "full");
         // A size of 1 rules out that the entry of the other list was read into this map as well.
         EXPECT_EQ(ss.size(), 1);
         EXPECT_EQ(p.get("a").to_std(), "1");
         EXPECT_EQ(p.size(), 1);
         return ok;
       }},
      {"end request", t::tvp_end_session,
       [&](M& m) {
         M::params_map p;
         return m.set_req_tvp_end_session(cid, pid, wid, ereq, p);
       },
       [&](const M& m) {
         M::tvp_end_request r;
         M::params_map p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_end_session(c, pd, w, r, p);
         EXPECT_EQ(r.type.to_std(), "backup");
         EXPECT_EQ(r.bytes_done, 9000000000LL);
         EXPECT_EQ(r.files_done, 12);
         return ok;
       }},
      {"end reply", t::tvp_end_session,
       [&](M& m) {
         M::params_map p;
         return m.set_res_tvp_end_session(cid, pid, wid, eres, p);
       },
       [&](const M& m) {
         M::tvp_end_reply r;
         M::params_map p;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_res_tvp_end_session(c, pd, w, r, p);
         EXPECT_EQ(r.type.to_std() + r.errormessage.to_std(), "backuperr");
         EXPECT_EQ(r.errorcode, 3);
         return ok;
       }},
      {"abort", t::tvp_abort_session, [&](M& m) { return m.set_req_tvp_abort_session(cid, pid, wid, "user stop"); },
       [&](const M& m) {
         ustring reason;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_abort_session(c, pd, w, reason);
         EXPECT_EQ(reason.to_std(), "user stop");
         return ok;
       }},
      {"progress", t::tvp_update_session_progress,
       [&](M& m) { return m.set_req_tvp_update_session_progress(cid, pid, wid, prog); },
       [&](const M& m) {
         M::tvp_progress r;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_update_session_progress(c, pd, w, r);
         // The three small counters are checked by their sum, 1 + 2 + 3 = 6, and the large one
         // separately.
         EXPECT_EQ(r.bytes_done + r.total_bytes + r.files_done, 6);
         EXPECT_EQ(r.total_files, 4000000000LL);
         return ok;
       }},
      {"log options", t::tvp_set_log_options, [&](M& m) { return m.set_req_tvp_set_log_options(cid, pid, wid, 4); },
       [&](const M& m) {
         // Starts at a value other than the one sent, so 4 can only come from the message.
         int32_t level = 0;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_set_log_options(c, pd, w, level);
         EXPECT_EQ(level, 4);
         return ok;
       }},
      {"log message", t::tvp_log_message, [&](M& m) { return m.set_req_tvp_log_message(cid, pid, wid, log); },
       [&](const M& m) {
         M::tvp_log r;
         id_record c;
         pidtype pd;
         widtype w;
         bool ok = m.get_req_tvp_log_message(c, pd, w, r);
         EXPECT_TRUE(r.send_to_server);
         EXPECT_EQ(r.log_level, 3);
         EXPECT_EQ(r.log_message.to_std(), "line <1> & \"two\"");
         return ok;
       }},
  };
  // Each row is checked twice: on a message of its own type and on one of another type. The log
  // message row takes the abort type for the second check and the others take the log type, so the
  // two types always differ.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ctl_messagep m = make(r.type);
    // An assertion that ends the test, because reading back a message that was not written would
    // only add misleading failures.
    ASSERT_TRUE(r.write(*m));
    EXPECT_EQ(m->get_attr(a::cid).to_std(), "C1");
    // The value checks inside the reader are non-fatal expectations, so its returned result is
    // tested here on its own.
    EXPECT_TRUE(r.read_and_check(*received(m)));

    // Another type: nothing written, nothing read.
    ctl_messagep other = make(r.type == t::tvp_log_message ? t::tvp_abort_session : t::tvp_log_message);
    // The text is saved before the refused write, so even a header attribute set too early would
    // show as a difference.
    const std::string before = text_of(other);
    EXPECT_FALSE(r.write(*other));
    EXPECT_EQ(text_of(other), before);
  }
}

// Covers the fields marked to be written only when set. The empty clone and job ids must leave no
// attribute behind, not even an empty one.
TEST(ctl_peer_args, a_recover_request_without_clone_or_job_carries_neither) {
  ctl_messagep m = make(t::tvp_start_recover_session);
  ctl_message::params_map none;
  ctl_message::tvp_recover_request r{"srv", "cli", 1, "SS-1", "", ""};
  ASSERT_TRUE(m->set_req_tvp_start_recover_session(id_record("C1"), pidtype("SQL", 3016), widtype("W", -1), r, none));
  EXPECT_FALSE(m->has_attr(a::jobid));
  EXPECT_FALSE(m->has_attr(a::cloneid));
  // An ordinary field from the same table is present, so the two missing attributes are not the
  // result of nothing having been written.
  EXPECT_TRUE(m->has_attr(a::saveset_id));
}

}  // namespace

}  // namespace ctl_peer_args_tests
