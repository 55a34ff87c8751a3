/*
 * Checks how the typed setters and getters of ctl_message map arguments to XML attributes and
 * child elements. A test builds a message through make(), fills it with a setter or a plain
 * set_attr, and then looks at raw attribute text, which pins the written form, or at the matching
 * getter, which pins defaults and fallbacks. Many output variables start at values the getter
 * would not produce, so an output left alone can be told from one set to a default. No state
 * passes between tests, but within a test a message is often reused, so the order of its steps
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "ctl/ctl_message.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_message_args_tests {

namespace {

using a = ctl_message::attr;
using t = ctl_message::type;

// Gives the comparisons a std::string, so that they compare contents and print readable text on
// failure.
std::string atext(const ustring& u) { return u.c_str(); }

// The second argument becomes the message's mid, which later tests read back or expect to survive.
ctl_messagep make(int32_t type) { return ctl_messagep(new ctl_message(type, "1/1/32")); }

// A strict accessor checks the message type first: on a mismatch it returns false, writes no
// attribute and leaves its output argument alone. A lenient one ignores the type.
TEST(ctl_message_args, strict_accessors_refuse_another_type_lenient_ones_go_on) {
  ctl_messagep m = make(t::snapup);
  EXPECT_FALSE(m->set_send_max_changed_date("2026-01-01"));
  EXPECT_FALSE(m->has_attr(a::max_changed_date));
  // The marker text would be lost if the refused getter cleared or assigned its output before
  // checking the type.
  ustring date = "untouched";
  EXPECT_FALSE(m->get_send_max_changed_date(date));
  EXPECT_EQ(atext(date), "untouched");
  EXPECT_FALSE(m->set_update_fc_status(3, xml_messagep()));
  EXPECT_FALSE(m->has_attr(a::status));

  // A lenient setter writes whatever the type.
  EXPECT_TRUE(m->set_req_greeting(pidtype("SQL", 3016), widtype("W", 1), "9.9", 77, "3016-W#1"));
  EXPECT_EQ(atext(m->get_attr(a::version)), "9.9");

  // The same call on the right type succeeds, so the refusals above come from the type and not
  // from the date text.
  ctl_messagep right = make(t::send_max_changed_date);
  EXPECT_TRUE(right->set_send_max_changed_date("2026-01-01"));
  EXPECT_TRUE(right->get_send_max_changed_date(date));
  EXPECT_EQ(atext(date), "2026-01-01");
}

// Covers both directions of the greeting: the request with its two version numbers, and the reply
// with its optional redirect port.
TEST(ctl_message_args, greeting) {
  ctl_messagep m = make(t::greeting);
  m->set_req_greeting(pidtype("SQL", 3016), widtype("SNAP", 2), "10.1", 4321, "3016-SNAP#2");
  EXPECT_FALSE(m->has_attr(a::ack));  // the request writes no ack
  // Two version numbers travel side by side, 2 in msgver and 3 in msgver2. The getter below
  // prefers msgver2 and so returns 3.
  EXPECT_EQ(atext(m->get_attr(a::msgver)), "2");
  EXPECT_EQ(atext(m->get_attr(a::msgver2)), "3");
  // Written in decimal: 268435456 is the 0x10000000 that the getter returns as maxsize.
  EXPECT_EQ(atext(m->get_attr(a::max_message_size)), "268435456");
  EXPECT_EQ(atext(m->get_attr(a::last_ctl_man_key)), "3016-SNAP#2");
  pidtype pid;
  widtype wid;
  ustring version, key;
  int32_t processid = 0, msgver = 0, maxsize = 0;
  EXPECT_TRUE(m->get_req_greeting(pid, wid, version, processid, key, msgver, maxsize));
  EXPECT_EQ(pid, pidtype("SQL", 3016));
  EXPECT_EQ(wid, widtype("SNAP", 2));
  EXPECT_EQ(atext(version), "10.1");
  EXPECT_EQ(processid, 4321);
  EXPECT_EQ(atext(key), "3016-SNAP#2");
  EXPECT_EQ(msgver, 3);
  EXPECT_EQ(maxsize, 0x10000000);
  // Removing the attribute imitates a peer that sends msgver alone.
  m->xml->remove("msgver2");
  m->get_req_greeting(pid, wid, version, processid, key, msgver, maxsize);
  EXPECT_EQ(msgver, 2);  // without msgver2 the older number counts

  ctl_messagep reply = make(t::greeting);
  reply->set_res_greeting(3, 0);
  EXPECT_TRUE(reply->get_ack());
  EXPECT_FALSE(reply->has_attr(a::ctlport));
  // Starting port at -1 shows that the getter really writes 0 when ctlport is absent, instead of
  // leaving the variable as it was.
  int32_t res = 0, port = -1;
  reply->get_res_greeting(res, port);
  EXPECT_EQ(res, 3);
  EXPECT_EQ(port, 0);
  reply->set_res_greeting(3, 40001);
  reply->get_res_greeting(res, port);
  EXPECT_EQ(port, 40001);

  // A greeting that carries a ctlport of its own, turned into a reply without a redirect: the
  // caller must not read its own number back as a redirect.
  ctl_messagep hello = make(t::greeting);
  hello->set_attr(a::ctlport, "3");
  // Port 0 has to delete an existing ctlport; merely not writing one would leave the "3" in place.
  hello->set_res_greeting(3, 0);
  EXPECT_FALSE(hello->has_attr(a::ctlport));
}

// Reads header fields from a message that lacks most of them, so this pins what absent or
// incomplete attributes turn into.
TEST(ctl_message_args, header_readers) {
  ctl_messagep m = make(t::status_get);
  m->set_attr(a::pid, "SQL");
  EXPECT_EQ(m->get_pid().number, 0);  // no pidnum reads as 0
  // A wid without a "#" part has seq -1. Writing it back must give "Browse" again, with no number
  // appended.
  m->set_attr(a::wid, "Browse");
  EXPECT_EQ(m->get_wid().seq, -1);
  m->set_wid(m->get_wid());
  EXPECT_EQ(atext(m->get_attr(a::wid)), "Browse");
  EXPECT_FALSE(m->get_ack());
  // An empty ack counts as false, the same as a missing one.
  m->set_attr(a::ack, "");
  EXPECT_FALSE(m->get_ack());

  m->set_cid(id_record("c1", "t", "0", "0"));
  id_record cid = m->get_cid();
  EXPECT_EQ(atext(cid.client_id), "c1");
  EXPECT_EQ(atext(cid.target_client_id), "t");
  // The "0" arguments given to id_record do not come back as a vc_client_id; it reads as empty.
  EXPECT_TRUE(cid.vc_client_id.isempty());

  ustring sid, ticket;
  // With neither a session id nor a ticket the call fails. A ticket alone also serves as the
  // session id, giving "T9"; once a real session id is set, it takes precedence and gives "S1".
  EXPECT_FALSE(m->get_session_ids(sid, ticket));
  m->set_attr(a::ticketid, "T9");
  EXPECT_TRUE(m->get_session_ids(sid, ticket));
  EXPECT_EQ(atext(sid), "T9");
  m->set_sessionid("S1");
  EXPECT_TRUE(m->get_session_ids(sid, ticket));
  EXPECT_EQ(atext(sid), "S1");

  EXPECT_EQ(atext(m->get_mid_or_new()), "1/1/32");
  // Without a stored mid the reader has to supply a non-empty one, so callers need not handle an
  // empty id.
  m->xml->remove("mid");
  EXPECT_FALSE(m->get_mid_or_new().isempty());
  // An absent version reads as major 0, and an absent boolean returns the default passed in, here
  // true.
  EXPECT_EQ(m->get_mcs_version().major, 0);
  EXPECT_TRUE(m->get_bool_attr(a::popup, true));
}

// The text is split at its last colon, so "fe80::1:443" gives host "fe80::1" and port 443. A
// missing or empty port reads as 0, and an empty host is accepted if a port follows.
TEST(ctl_message_args, endpoint_reader) {
  struct {
    const char* text;
    bool ok;
    const char* host;
    int32_t port;
  } rows[] = {
      {":8080", true, "", 8080},
      {"host", true, "host", 0},
      {"host:", true, "host", 0},
      {"fe80::1:443", true, "fe80::1", 443},
      {"10.0.0.1:28002", true, "10.0.0.1", 28002},
      {"", false, "keep", 99},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since the rows share the same expectations.
    SCOPED_TRACE(row.text);
    ctl_messagep m = make(t::mcs_status);
    m->set_attr(a::ip, row.text);
    // Host "keep" and port 99 are markers: the row with empty text must return false and leave
    // both unchanged.
    ustring host = "keep";
    int32_t port = 99;
    EXPECT_EQ(m->get_endpoint_attr(a::ip, host, port), row.ok);
    EXPECT_EQ(atext(host), row.host);
    EXPECT_EQ(port, row.port);
  }
  // A missing attribute behaves like an empty one: false, with the outputs kept.
  ctl_messagep absent = make(t::mcs_status);
  ustring host = "keep";
  int32_t port = 99;
  EXPECT_FALSE(absent->get_endpoint_attr(a::ip, host, port));
  EXPECT_EQ(port, 99);
}

// Covers the status, settings, activation and client id messages, mainly for attributes that are
// left out or that depend on an argument.
TEST(ctl_message_args, status_replies) {
  ctl_messagep mcs = make(t::mcs_status);
  mcs->set_attr(a::ip, "h:1");
  ustring host, version;
  int32_t port = 0;
  // Both flags start false, so reading true proves that the getter supplied the default.
  bool adhoc = false, user = false;
  mcs->get_res_mcs_status(host, port, version, adhoc, user);
  EXPECT_TRUE(adhoc);  // absent reads true
  EXPECT_TRUE(user);
  mcs->set_res_mcs_status("h", 2, "v", false, true);
  mcs->get_res_mcs_status(host, port, version, adhoc, user);
  EXPECT_FALSE(adhoc);
  EXPECT_TRUE(user);
  // The reply writes ack as an explicit "false" instead of leaving it out.
  EXPECT_EQ(atext(mcs->get_attr(a::ack)), "false");

  ctl_messagep agent = make(t::agent_status);
  datetime when = datetime::from_unix_seconds(1700000000);
  agent->set_res_agent_status(id_record("c"), "v1", "127.0.0.1", 28002, 1, 2, 3, when, 4, 5);
  id_record cid;
  ustring v;
  int32_t w = 0, e = 0, f = 0, r = 0, tr = 0;
  datetime last;
  agent->get_res_agent_status(cid, v, host, port, w, e, f, last, r, tr);
  EXPECT_EQ(atext(host), "127.0.0.1");
  EXPECT_EQ(port, 28002);
  // The counters went in as 1, 2, 3, 4 and 5, which add up to 15; one left at its initial 0 would
  // lower the sum.
  EXPECT_EQ(w + e + f + r + tr, 15);
  EXPECT_EQ(last, when);

  ctl_messagep change = make(t::change_settings);
  // Index 2 is not stored: the setter adds nothing but the ack, and the getter then returns false.
  // Index 1 on the same message is stored and read back.
  change->set_req_change_settings(2, true);
  EXPECT_EQ(change->xml->keys().size(), 2u);  // mid and ack "false" only
  EXPECT_EQ(atext(change->get_attr(a::ack)), "false");
  int32_t index = -1;
  bool value = false;
  EXPECT_FALSE(change->get_req_change_settings(index, value));
  change->set_req_change_settings(1, true);
  EXPECT_TRUE(change->get_req_change_settings(index, value));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(value);

  ctl_messagep act = make(t::activation);
  // With the first argument false, uninit is written and an ack is requested. With it true, as in
  // the second message, uninit is left out although the second argument is still true, and ack
  // reads false.
  act->set_req_activation(false, true, "z", "srv", 9, "/p");
  EXPECT_EQ(atext(act->get_attr(a::type)), "update");
  EXPECT_EQ(atext(act->get_attr(a::uninit)), "true");
  EXPECT_TRUE(act->get_ack());
  ctl_messagep upd = make(t::activation);
  upd->set_req_activation(true, true, "z", "srv", 9, "/p");
  EXPECT_FALSE(upd->has_attr(a::uninit));
  EXPECT_FALSE(upd->get_ack());

  ctl_messagep q = make(t::cid_query);
  // The initial "x" must be replaced by the stored client id. The target "t9" is not carried by
  // this query, so it comes back empty.
  id_record got("x");
  EXPECT_FALSE(q->get_cid_query(got));
  q->set_cid_query(id_record("c9", "t9"));
  EXPECT_TRUE(q->get_cid_query(got));
  EXPECT_EQ(atext(got.client_id), "c9");
  EXPECT_TRUE(got.target_client_id.isempty());
}

// A cancel message without its attributes is refused. The wid given to the setter comes back as
// target, the last of the ids, and the origin text is an optional extra output.
TEST(ctl_message_args, cancel) {
  ctl_messagep m = make(t::cancel);
  id_record cid;
  pidtype pid;
  widtype wid, target;
  ustring from = "none";
  EXPECT_FALSE(m->get_req_cancel(cid, pid, wid, target));
  m->set_req_cancel(pidtype("SQL", 3016), widtype("SNAP", 1), "console");
  EXPECT_TRUE(m->get_req_cancel(cid, pid, wid, target, from));
  EXPECT_EQ(target, widtype("SNAP", 1));
  EXPECT_EQ(atext(from), "console");
}

TEST(ctl_message_args, workorder_list) {
  ctl_messagep reply = make(t::workorder_list);
  std::vector<ctl_messagep> list{make(t::snapup), make(t::restore)};
  reply->set_res_workorder_list(list);
  // The setter takes the messages over and leaves the caller's vector empty.
  EXPECT_TRUE(list.empty());
  int32_t count = 0;
  std::vector<ctl_messagep> got;
  EXPECT_TRUE(reply->get_res_workorder_list(count, got));
  EXPECT_EQ(count, 2);
  // An assertion and not an expectation, because the next line indexes got[1].
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->get_type(), t::restore);
  reply->set_int(a::count, 3);  // malformed: count and children differ
  // Emptied first so that entries from the successful read do not mix with the second attempt.
  got.clear();
  EXPECT_FALSE(reply->get_res_workorder_list(count, got));
}

// Sends every field through setter and getter once, then repeats the setter on a message of the
// wrong type.
TEST(ctl_message_args, workorder_status_reply_round_trip) {
  ctl_messagep m = make(t::workorder_status);
  datetime start = datetime::from_unix_seconds(1700000000);
  // The finish lies 100 seconds after the start, which agrees with the duration of 1 minute 40
  // seconds passed below and written as "00:01:40".
  datetime finish = datetime::from_unix_seconds(1700000100);
  ctl_messagep wo = make(t::snapup);
  EXPECT_TRUE(m->set_res_workorder_status(id_record("c"), pidtype("SQL", 3016), widtype("W", 0), start,
                                          timespan_from_hms(0, 1, 40, 0), wo, "snapup", true, finish, 3, "failed"));
  EXPECT_EQ(atext(m->get_attr(a::cumlative_duration)), "00:01:40");
  id_record cid;
  pidtype pid;
  widtype wid;
  datetime st, fi;
  timespan span = 0;
  ctl_messagep got;
  bool finished = false;
  int32_t code = 0;
  ustring err, work;
  EXPECT_TRUE(m->get_res_workorder_status(cid, pid, wid, st, span, got, finished, fi, code, err, work));
  EXPECT_EQ(st, start);
  EXPECT_EQ(fi, finish);
  EXPECT_TRUE(finished);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(atext(err), "failed");
  EXPECT_EQ(atext(work), "snapup");
  // Compares pointers: the work order is attached as the same element, not as a copy.
  EXPECT_EQ(got->xml.get(), wo->xml.get());
  EXPECT_EQ(span, timespan_from_hms(0, 1, 40, 0));

  // The wrong type is reported, but written all the same.
  ctl_messagep other = make(t::snapup);
  EXPECT_FALSE(other->set_res_workorder_status(id_record("c"), pidtype("SQL", 1), widtype("W", 0), start, 0,
                                               ctl_messagep(), "none", false, finish, 0, ""));
  // The false result does not mean that nothing was written. finishUTC is missing because the
  // finished argument is false, not because of the type.
  EXPECT_EQ(atext(other->get_attr(a::work)), "none");
  EXPECT_FALSE(other->has_attr(a::finishUTC));
}

// The getter wants exactly one child, while the setter appends one per call and judges the type of
// what it appended. The two results therefore differ: after validate the setter fails but the
// getter succeeds with one child, and after snapup the setter succeeds but the getter fails with
// two.
TEST(ctl_message_args, start_progress_needs_one_child) {
  ctl_messagep m = make(t::start_progress_qktar);
  ctl_messagep got;
  EXPECT_FALSE(m->get_arg_start_progress_qktar(got));
  EXPECT_FALSE(m->set_arg_start_progress_qktar(make(t::validate)));  // appended, but not a snapup or restore
  EXPECT_TRUE(m->get_arg_start_progress_qktar(got));
  EXPECT_TRUE(m->set_arg_start_progress_qktar(make(t::snapup)));
  EXPECT_FALSE(m->get_arg_start_progress_qktar(got));
}

// Covers progress with and without a body element, then the request that asks for progress.
TEST(ctl_message_args, sessionprogress) {
  ctl_messagep m = make(t::sessionprogress);
  datetime when = datetime::from_unix_seconds(1700000000);
  // A byte count of -1 and an empty file name mean unknown and leave their attributes out. The
  // estimate 1e9 must appear as plain digits, not in exponent form, and paused is written as "1".
  m->set_sessionprogress(xml_messagep(), -1, "", 1e9, "srv", when, true);
  EXPECT_FALSE(m->has_attr(a::bytes));
  EXPECT_FALSE(m->has_attr(a::filename));
  EXPECT_EQ(atext(m->get_attr(a::estimatedbytes)), "1000000000");
  EXPECT_EQ(atext(m->get_attr(a::paused)), "1");
  EXPECT_FALSE(m->is_keepalive());
  m->set_attr(a::keepalive, "true");
  EXPECT_TRUE(m->is_keepalive());

  // A body element takes the message's place and keeps its mid.
  xml_messagep body(new xml_message(ustring("sessionprogress")));
  body->set("dataprocessed", "1.0000");
  // 4096.4 is stored as a whole number and reads back as 4096.
  m->set_sessionprogress(body, 4096.4, "f.bak", 0, "srv", when, false);
  EXPECT_EQ(m->xml.get(), body.get());
  EXPECT_EQ(atext(m->get_mid()), "1/1/32");
  double bytes = 0, est = -1;
  ustring file, server;
  datetime at;
  bool paused = true;
  xml_messagep whole;
  EXPECT_TRUE(m->get_sessionprogress(bytes, file, est, server, at, paused, whole));
  EXPECT_EQ(bytes, 4096);
  EXPECT_EQ(atext(file), "f.bak");
  EXPECT_FALSE(paused);
  EXPECT_EQ(at, when);
  // The last output is the message's own element, which is the body passed in.
  EXPECT_EQ(whole.get(), body.get());

  ctl_messagep req = make(t::progress_request);
  // The phase name literal is split in two because "c" is a hex digit and would otherwise be read
  // as part of the \xa9 escape.
  req->set_req_progress_request(false, id_record("c"), pidtype("SQL", 1), widtype("W", 0),
                                "Verifi\xc3\xa9" "cation");
  EXPECT_EQ(atext(req->get_attr(a::ack)), "no");
  // The name is cut to 8 characters, not 8 bytes: the two bytes of the accented letter count as
  // one, so the "c" after it is kept, 9 bytes in total.
  EXPECT_EQ(atext(req->get_attr(a::phaseName)), "Verifi\xc3\xa9" "c");
  EXPECT_EQ(atext(req->get_attr(a::type)), "progress");
}

// Pins how a process exit value is translated into the errorcode and exitcode attributes of the
// summary.
TEST(ctl_message_args, wrapup_summary) {
  // From 0x20000000 on, a low part up to 0x40 is added to 10000, so 0x20000040 gives 10064. One
  // higher, 0x20000041, falls back to 10007, as do 5 and -1. The exitcode sorts the rows into 20
  // for the OK values, 21 for cancels, signals and the limit, and 22 for the rest.
  struct {
    int32_t exit;
    int32_t errorcode;
    int32_t exitcode;
  } rows[] = {
      {EXIT_OK, 0, 20},
      {0x20000041, 10007, 22},
      {EXIT_OK_WITH_ERRORS, 10020, 20},
      {EXIT_OK_WITH_OPENFILES, 10010, 20},
      {EXIT_CANCELED, 10013, 21},
      {EXIT_MCSCANCEL, 10019, 21},
      {EXIT_SIGINT, 10022, 21},
      {EXIT_SIGTERM, 10023, 21},
      {EXIT_LIMIT_EXCEEDED, 10032, 21},
      {0x20000001, 10001, 22},
      {0x20000040, 10064, 22},
      {5, 10007, 22},
      {-1, 10007, 22},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exit);
    ctl_messagep m = make(t::status_wrapup_summary);
    xml_messagep summary(new xml_message(ustring("summary")));
    m->set_res_status_wrapup_summary("3016-W#0", id_record("c"), pidtype("SQL", 3016), widtype("W", 0),
                                     datetime::from_unix_seconds(1), datetime::from_unix_seconds(2), "qksql", row.exit,
                                     summary);
    EXPECT_EQ(m->get_int(a::errorcode), row.errorcode);
    EXPECT_EQ(m->get_int(a::exitcode), row.exitcode);
    // The summary element here is empty, so the byte counts are written as "0" while backuptime is
    // left out.
    EXPECT_EQ(atext(m->get_attr(a::numbytes)), "0");
    EXPECT_EQ(atext(m->get_attr(a::newbytes)), "0");
    EXPECT_FALSE(m->has_attr(a::backuptime));
    // Message and realm depend on the raw exit value, not on the translated exitcode.
    EXPECT_EQ(m->has_attr(a::errormessage), row.exit != 0);
    EXPECT_EQ(m->has_attr(a::errorrealm), row.exit != 0);
    datetime st, fi;
    ustring realm;
    int32_t exitcode = 0, errorcode = 0, nb = -1, nn = -1;
    // Returns the summary child itself, the same object that was attached.
    EXPECT_EQ(m->get_res_status_wrapup_summary(st, fi, realm, exitcode, errorcode, nb, nn).get(), summary.get());
    EXPECT_EQ(exitcode, row.exitcode);
  }
  // Without a summary child the getter returns a null pointer. The restart flag reads false until
  // it has been set.
  ctl_messagep none = make(t::status_wrapup_summary);
  EXPECT_FALSE(none->get_res_status_wrapup_summary());
  EXPECT_FALSE(none->get_push_update_pre_restart());
  none->set_push_update_pre_restart();
  EXPECT_TRUE(none->get_push_update_pre_restart());
}

TEST(ctl_message_args, remote_forward_and_vmware) {
  ctl_messagep m = make(t::remote_forward);
  ctl_messagep fwd = make(t::browse_contents);
  m->set_req_remote_forward(fwd, "10.0.0.2", 28002, true, "cid");
  ctl_messagep got;
  ustring ip;
  int32_t port = 0, timeout = 0;
  EXPECT_TRUE(m->get_req_remote_forward(got, ip, port, timeout));
  EXPECT_EQ(got->xml.get(), fwd->xml.get());
  // No timeout was passed to the setter, yet the getter reports 180.
  EXPECT_EQ(timeout, 180);
  EXPECT_TRUE(m->get_ack());
  ctl_messagep answer = make(t::browse_contents);
  // The response reuses the request message: the answer must replace the forwarded child, not join
  // it, and ack turns from true to false.
  m->set_res_remote_forward(7, answer);
  ASSERT_EQ(m->xml->children.size(), 1u);
  EXPECT_EQ(m->xml->children[0].get(), answer->xml.get());
  int32_t err = 0;
  m->get_res_remote_forward(err);
  EXPECT_EQ(err, 7);
  EXPECT_FALSE(m->get_ack());

  ctl_messagep snap = make(t::snapup);
  // The element name "vmware" in the snapup request is what makes vmware() true; the
  // remote_forward message has no such element.
  snap->set_req_snapup(pidtype("SQL", 1), widtype("W", 0), xml_messagep(new xml_message(ustring("vmware"))));
  EXPECT_TRUE(snap->vmware());
  EXPECT_FALSE(m->vmware());
}

}  // namespace

}  // namespace ctl_message_args_tests
