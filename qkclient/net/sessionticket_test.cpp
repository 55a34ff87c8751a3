/*
 * Checks both ticket records, the secure one read from XML and the older plain one, against fixed
 * times and expected log lines. Most secure tickets start from one fixture file, which edited()
 * changes by text replacement so that a row differs from a good ticket in one respect. at_time
 * must be in place before a secure ticket is built, because the constructor already settles
 * valid(); the plain record asks the clock when it is checked. line_capture must likewise exist
 * before the call whose trace lines are examined.
 */
#include "net/sessionticket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "net/securesessionticket.h"
#include "options/name_tables.h"
#include "xml/workorder.h"

namespace {

// The clock hook is a plain function pointer and cannot carry state, so the chosen second lives in
// this global.
int64_t g_now = 1700000000;
int64_t fixed_now() { return g_now; }

// The ticket clock at a chosen second for the test's scope.
class at_time {
 public:
  // Installs fixed_now and remembers the clock it replaced, then sets the second that fixed_now
  // will report.
  explicit at_time(int64_t now) : old_(ticket_clock::set(fixed_now)) { g_now = now; }
  // Only the function is put back; g_now keeps its last value, so an outer at_time would go on
  // with the time of an inner one.
  ~at_time() { ticket_clock::set(old_); }

 private:
  ticket_clock::clock_fn old_;
};

// Finds the file beside this source through __FILE__, so the source tree must be present when the
// test runs. A file that cannot be opened gives an empty string, which shows up as a failed search
// in edited().
std::string fixture() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "secure_ticket.xml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture with the first occurrence of from (every one with all) replaced by to.
std::string edited(const std::string& from, const std::string& to, bool all = false) {
  std::string text = fixture();
  size_t at = text.find(from);
  // Reports an edit that no longer matches the fixture; without it the row would quietly test the
  // unchanged ticket.
  EXPECT_NE(at, std::string::npos) << from;
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    at = all ? text.find(from, at + to.size()) : std::string::npos;
  }
  return text;
}

// The clock stands 100 seconds into the ticket's window of 3600 seconds.
TEST(securesessionticket, reads_every_field_of_a_good_ticket) {
  at_time clock(1700000100);
  securesessionticket t{ustring(fixture())};
  EXPECT_TRUE(t.complete());
  EXPECT_TRUE(t.valid());
  EXPECT_EQ(t.version(), 2u);
  EXPECT_EQ(t.serial_number(), 77u);
  EXPECT_STREQ(t.client().client_id.c_str(), "c-0042");
  EXPECT_TRUE(t.client().target_client_id.isempty());
  EXPECT_STREQ(t.client_ip().c_str(), "10.0.0.5");
  EXPECT_STREQ(t.server_ip().c_str(), "10.0.0.1");
  EXPECT_EQ(t.valid_from(), 1700000000);
  EXPECT_EQ(t.valid_until(), 1700003600);
  EXPECT_EQ(t.payload_version(), 1u);
  // The largest 64-bit value, 2^64 - 1, shows that the id is read as unsigned and without loss.
  EXPECT_EQ(t.sessionid(), 18446744073709551615ull);
  EXPECT_EQ(t.systemid(), 1234u);
  // The fixture writes this path as \acnt:sub; the record gives it back in the slash form.
  EXPECT_STREQ(t.path().image().c_str(), "/acnt/sub");
  // An exact comparison: the enabled right is not part of the secure ticket's mask and appears
  // only in to_sessionticket().
  EXPECT_EQ(t.permissions(), static_cast<uint32_t>(RIGHT_BACKUP | RIGHT_READ));
  EXPECT_TRUE(t.overtime());
  EXPECT_STREQ(t.signatures().signature.c_str(), "q1w2e3&r4");
  EXPECT_STREQ(t.signatures().hash_algorithm.c_str(), "sha256");
  EXPECT_TRUE(is_secure_ticket_text(ustring(fixture())));
  // One leading blank is enough to fail, since the root tag must be the very start of the text.
  EXPECT_FALSE(is_secure_ticket_text(ustring(" " + fixture())));
  EXPECT_FALSE(is_secure_ticket_text(ustring("<session-ticket id='1'/>")));
}

TEST(securesessionticket, incomplete_tickets_name_the_first_missing_part) {
  // The row that removes both client_ip and server_ip expects only client_ip in the log, because
  // the check stops at the first missing attribute.
  struct {
    const char* from;
    const char* to;
    const char* message;
  } rows[] = {
      {"<secure_st_connection version=\"2\">", "<secure_st_connection release=\"2\">",
       "securesessionticket::securesessionticket version attribute is missing"},
      {"secure_st_connection", "other",
       "securesessionticket::securesessionticket root element is other not "
       "secure_st_connection"},
      {" overtime=\"yes\"", "", "securesessionticket::element_complete overtime attribute is missing"},
      {" client_ip=\"10.0.0.5\" server_ip=\"10.0.0.1\"", "",
       "securesessionticket::element_complete client_ip attribute is missing"},
      {"payload>", "payload2>", "securesessionticket::securesessionticket payload element is missing"},
      {"signature_metadata", "signature_meta", "signature_metadata element is missing"},
      {"session_ticket", "sessionticket", "securesessionticket::securesessionticket session_ticket element is missing"},
      {" hash_algorithm=\"sha256\"", "", "securesessionticket::element_complete hash_algorithm attribute is missing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    line_capture cap;
    // Replacing every occurrence renames opening and closing tags together, so the XML stays well
    // formed and the missing part is what fails. No clock is set, as an incomplete ticket is
    // invalid at any time.
    securesessionticket t{ustring(edited(r.from, r.to, true))};
    EXPECT_FALSE(t.complete());
    EXPECT_FALSE(t.valid());
    // An incomplete ticket yields no session id, even when the id attribute itself is still in the
    // text.
    EXPECT_EQ(t.sessionid(), 0u);
    EXPECT_TRUE(cap.contains(r.message));
  }
}

// Cuts only the wrapper tags, 9 and 10 characters long, and leaves what they enclosed in place. If
// a tag were not found, replace would throw and the test would fail.
TEST(securesessionticket, payload_directly_under_the_root_counts_as_missing) {
  std::string text = fixture();
  text.replace(text.find("<payload>"), 9, "");
  text.replace(text.find("</payload>"), 10, "");
  securesessionticket t{ustring(text)};
  EXPECT_FALSE(t.complete());
}

TEST(securesessionticket, root_tag_in_another_case_is_accepted) {
  at_time clock(1700000100);
  std::string text = edited("<secure_st_connection", "<SECURE_ST_CONNECTION");
  // The closing tag, 23 characters long, must change with the opening one, or the two would not
  // match.
  text.replace(text.find("</secure_st_connection>"), 23, "</SECURE_ST_CONNECTION>");
  securesessionticket t{ustring(text)};
  EXPECT_TRUE(t.complete());
  EXPECT_TRUE(t.valid());
}

// The time rows sit on the boundaries: one second before the start fails, the start second passes,
// and an end equal to the start passes while an end one second earlier fails. The value "2x"
// passes as version 2, so trailing characters after the digits are tolerated.
TEST(securesessionticket, validity_rules_in_order) {
  struct {
    const char* from;
    const char* to;
    int64_t now;
    const char* message;  // null: valid
  } rows[] = {
      {"version=\"2\"", "version=\"3\"", 1700000100, "bad session ticket version"},
      {"version=\"2\"", "version=\"2x\"", 1700000100, nullptr},
      {"version=\"1\" id=", "version=\"0\" id=", 1700000100, "bad velmora payload version"},
      {"id=\"18446744073709551615\"", "id=\"0\"", 1700000100, "bad sessionid"},
      {"client_id=\"c-0042\"", "client_id=\"\"", 1700000100, "bad clientid"},
      {"path=\"\\acnt:sub\"", "path=\"\"", 1700000100, "bad path"},
      {"path=\"\\acnt:sub\"", "path=\"/a b\"", 1700000100, "bad path"},
      {"permissions=\"backup,read\"", "permissions=\"\"", 1700000100, "bad permissions"},
      {"permissions=\"backup,read\"", "permissions=\"backup,bogus\"", 1700000100, "bad permissions"},
      {"", "", 1699999999, "bad start time"},
      {"", "", 1700000000, nullptr},
      {"valid_time_end=\"1700003600\"", "valid_time_end=\"1700000000\"", 1700000000, nullptr},
      {"valid_time_end=\"1700003600\"", "valid_time_end=\"1699999999\"", 1700000000, "bad end time"},
      // Times after 2038 and after 2106 keep their order.
      {"valid_time_start=\"1700000000\" valid_time_end=\"1700003600\"",
       "valid_time_start=\"2200000000\" valid_time_end=\"2200003600\"", 2200000001, nullptr},
      {"valid_time_start=\"1700000000\" valid_time_end=\"1700003600\"",
       "valid_time_start=\"2200000000\" valid_time_end=\"2200003600\"", 2199999999, "bad start time"},
      {"valid_time_start=\"1700000000\" valid_time_end=\"1700003600\"",
       "valid_time_start=\"5000000000\" valid_time_end=\"5000000001\"", 5000000000, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.to) + " at " + std::to_string(r.now));
    at_time clock(r.now);
    line_capture cap;
    // An empty from stands for the unedited fixture, used by the rows that vary only the clock.
    securesessionticket t{ustring(*r.from ? edited(r.from, r.to) : fixture())};
    // Completeness asks whether the parts are present, not what they hold: client_id="" is
    // complete and yet breaks the client id rule.
    EXPECT_TRUE(t.complete());
    EXPECT_EQ(t.valid(), r.message == nullptr);
    if (r.message) {
      EXPECT_TRUE(cap.contains(std::string("securesessionticket::isvalid ") + r.message));
    }
    // Callers still get the session id of a complete ticket.
    if (r.message && std::string(r.message) == "bad session ticket version") {
      EXPECT_EQ(t.sessionid(), 18446744073709551615ull);
    }
  }
}

TEST(securesessionticket, lenient_number_and_flag_reading) {
  at_time clock(1700000100);
  struct {
    const char* from;
    const char* to;
  } rows[] = {{"serial_number=\"77\"", "serial_number=\"abc\""},
              {"overtime=\"yes\"", "overtime=\"no\""},
              {"overtime=\"yes\"", "overtime=\"on\""}};
  securesessionticket serial{ustring(edited(rows[0].from, rows[0].to))};
  // Text without digits reads as 0.
  EXPECT_EQ(serial.serial_number(), 0u);
  EXPECT_FALSE(securesessionticket(ustring(edited(rows[1].from, rows[1].to))).overtime());
  // "on" is not among the accepted words and so reads as false, just like "no".
  EXPECT_FALSE(securesessionticket(ustring(edited(rows[2].from, rows[2].to))).overtime());
  EXPECT_TRUE(securesessionticket(ustring(edited("overtime=\"yes\"", "overtime=\"TRUE\""))).overtime());
}

TEST(securesessionticket, bad_xml_is_logged_by_digest_never_by_text) {
  line_capture cap;
  // The text ends inside a tag, so it cannot be parsed; the marker word in it must not turn up in
  // any captured line.
  std::string secret = "<secure_st_connection version=\"2\"><session_ticket signature=\"TOPSECRET\"";
  securesessionticket t{ustring(secret)};
  EXPECT_FALSE(t.complete());
  EXPECT_TRUE(cap.contains("securesessionticket::securesessionticket invalid xml=ticket of"));
  EXPECT_FALSE(cap.contains("TOPSECRET"));
}

TEST(securesessionticket, system_id_check_and_older_record) {
  at_time clock(1700000100);
  securesessionticket t{ustring(fixture())};
  EXPECT_TRUE(t.isvalid(tzelid(ustring("1234@00:1A:2B:3C:4D:5E"))));
  // The capture starts after the matching check, so it sees only the line of the failing one:
  // creation time 1235 against system id 1234.
  line_capture cap;
  EXPECT_FALSE(t.isvalid(tzelid(ustring("1235@00:1A:2B:3C:4D:5E"))));
  EXPECT_TRUE(cap.contains("securesessionticket::isvalid bad zelid 1235@00:1A:2B:3C:4D:5E does not match 1234"));

  sessionticket old = t.to_sessionticket();
  EXPECT_EQ(old.sessionid, t.sessionid());
  EXPECT_EQ(old.systemid, 1234);
  EXPECT_EQ(old.permissions, static_cast<uint32_t>(RIGHT_ENABLED | RIGHT_BACKUP | RIGHT_READ));
  // The window moves but keeps its length: 1700003600 - 1700000000 is 3600, so it runs from the
  // clock's 1700000100 to 1700003700.
  EXPECT_EQ(old.starttime, 1700000100);
  EXPECT_EQ(old.endtime, 1700003700);
  EXPECT_STREQ(old.path.c_str(), "/acnt/sub");

  // This ticket ended 99 seconds before the clock's time and is still expected to be valid,
  // because its end is compared with its start and not with the clock. The empty signature block
  // does not matter to the rules either.
  securesessionticket made(2, 1, id_record(ustring("c")), ustring("a"), ustring("b"), 1700000000, 1700000001, 1, 5, 9,
                           ustring("/p"), ustring("read"), false, {});
  EXPECT_TRUE(made.complete());
  EXPECT_TRUE(made.valid());
}

TEST(securesessionticket, work_orders_and_messages_read_secure_tickets_through_the_installed_readers) {
  EXPECT_TRUE(secure_ticket_readers_installed());
  // The expected values for a refused ticket are an empty id and version -1; the loop below uses
  // the negative version as the sign of refusal. In the second row only the opening signatures tag
  // is renamed.
  struct {
    const char* name;
    std::string ticket;
    const char* session_id;
    int32_t version;
  } rows[] = {
      {"complete", fixture(), "18446744073709551615", 2},
      {"no signature block", edited("<signatures>", "<signings>"), "", -1},
      {"no payload attribute", edited(" zel_id=\"1234\"", ""), "", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    line_capture lines;
    xml_messagep body(new xml_message("snapup"));
    body->set("ticket", ustring(r.ticket));
    workorderp order(new workorder(body));
    EXPECT_STREQ(order->get_sessionticket_attr("id").c_str(), r.session_id);
    EXPECT_EQ(order->get_session_ticket_version(), r.version);
    // A ticket beside a message: kept when complete, refused (and named only by digest) otherwise.
    xml_message m(ustring("<m/>" + r.ticket), true, false);
    // A refused ticket does not spoil the message beside it: the message stays valid and only its
    // ticket is left empty.
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.ticket.isempty(), r.version < 0);
    EXPECT_EQ(lines.contains("secure session ticket has an invalid format"), r.version < 0);
    // The searched text is the start of the fixture's signature value, so this shows that the
    // signature stays out of the log in each row.
    EXPECT_FALSE(lines.contains("q1w2e3"));
  }
}

TEST(sessionticket, record_checks_in_order) {
  at_time clock(1700000000);
  tzelid system(ustring("99@00:00:00:00:00:01"));
  sessionticket good(5, id_record(ustring("c")), 99, false, ustring("/a"), ustring("backup"), 1700000000 - 3600,
                     1700000000 + 3600);
  // Filled beforehand to show that a successful check leaves reason alone.
  ustring reason("unchanged");
  EXPECT_TRUE(good.isvalid(system, reason));
  EXPECT_STREQ(reason.c_str(), "unchanged");
  // An id given without an address shows up in the message with an all-zero one.
  EXPECT_FALSE(good.isvalid(tzelid(ustring("98")), reason));
  EXPECT_STREQ(reason.c_str(), "bad zelid 99 != 98@00:00:00:00:00:00");

  // Each row breaks one rule and satisfies those before it, so the reason shows which rule was
  // hit. The last row has overtime set and still fails on its end time.
  struct {
    sessionticket ticket;
    const char* reason;
  } rows[] = {
      {sessionticket(0, id_record(ustring("c")), 99, false, ustring("/a"), ustring("backup"), 0, 1800000000),
       "bad sessionid"},
      {sessionticket(5, id_record(), 99, false, ustring("/a"), ustring("backup"), 0, 1800000000), "bad clientid"},
      {sessionticket(5, id_record(ustring("c")), 99, false, ustring(""), ustring("backup"), 0, 1800000000), "bad path"},
      {sessionticket(5, id_record(ustring("c")), 99, false, ustring("/a"), ustring("nope"), 0, 1800000000),
       "bad permissions"},
      {sessionticket(5, id_record(ustring("c")), 99, false, ustring("/a"), ustring("read"), 1700000001, 1800000000),
       "bad start time"},
      {sessionticket(5, id_record(ustring("c")), 99, true, ustring("/a"), ustring("read"), 0, 1699999999),
       "bad end time"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    EXPECT_FALSE(r.ticket.isvalid(system, reason));
    EXPECT_STREQ(reason.c_str(), r.reason);
  }
  // Overtime keeps a ticket current after its end time.
  EXPECT_TRUE(rows[5].ticket.is_current());
  // This ticket starts one second from now and isvalid rejects it, yet is_current looks only at
  // the end.
  EXPECT_TRUE(rows[4].ticket.is_current());
  // The end equals the clock's second, which is already too late for is_current without overtime.
  sessionticket ended(5, id_record(ustring("c")), 99, false, ustring("/a"), ustring("read"), 0, 1700000000);
  EXPECT_FALSE(ended.is_current());
}

// A server created after 2038 has a creation time past INT32_MAX; its tickets are checked after
// 2038 too.
TEST(sessionticket, record_checks_after_2038) {
  const int64_t now = 4000000000;  // 2096
  at_time clock(now);
  // The values are the first one past INT32_MAX, one in between and the largest 32-bit one. The
  // last lies after the clock's time, which is fine because the creation time is only compared
  // with the system id.
  for (uint32_t created : {2147483648u, 3000000000u, 4294967295u}) {
    SCOPED_TRACE(created);
    tzelid system(created, tmacaddr());
    sessionticket t(5, id_record(ustring("c")), created, false, ustring("/a"), ustring("backup"), now - 3600,
                    now + 3600);
    ustring reason("unchanged");
    EXPECT_TRUE(t.isvalid(system, reason)) << reason.c_str();
    // Off by one, so only an exact match of the two ids can pass.
    sessionticket other(5, id_record(ustring("c")), created - 1, false, ustring("/a"), ustring("backup"), now - 3600,
                        now + 3600);
    EXPECT_FALSE(other.isvalid(system, reason));
    EXPECT_EQ(reason.find("bad zelid"), 0);
  }
}

TEST(sessionticket, older_text_form_is_not_read) {
  line_capture cap;
  sessionticket t{ustring("<session-ticket id=\"7\" secret=\"TOPSECRET\"/>")};
  EXPECT_EQ(t.sessionid, 0u);
  ustring reason;
  // The empty system id never comes into play: session id 0 fails first.
  EXPECT_FALSE(t.isvalid(tzelid(), reason));
  EXPECT_STREQ(reason.c_str(), "bad sessionid");
  EXPECT_FALSE(t.iscomplete(reason));
  EXPECT_STREQ(reason.c_str(), "missing attribute 'id'");
  EXPECT_TRUE(t.image().isempty());
  EXPECT_TRUE(cap.contains("sessionticket::sessionticket Badly formed xml"));
  EXPECT_FALSE(cap.contains("TOPSECRET"));
}

TEST(sessionticket, helpers) {
  for (const char* yes : {"true", "TRUE", "1", "Yes"}) EXPECT_TRUE(text_is_true(ustring(yes))) << yes;
  // The whole text must match: "true " fails for its trailing blank, as nothing is trimmed.
  for (const char* no : {"", "0", "no", "y", "true "}) EXPECT_FALSE(text_is_true(ustring(no))) << no;
  // SHA-1 of "abc" followed by 20 zero bytes.
  hashcode zero;
  // 40 hex digits make the 20 bytes of code, so the digest below covers 3 + 20 = 23 bytes.
  zero.from_hex(ustring("0000000000000000000000000000000000000000"));
  EXPECT_STREQ(ticket_digest(ustring("abc"), zero).to_hex().c_str(), "5bd14f0a54e2221ca532ac409843d290082a87e8");
}

}  // namespace
