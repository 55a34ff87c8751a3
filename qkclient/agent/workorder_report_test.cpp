/*
 * Compares the report builders' output with complete golden texts, so a missing, extra or wrongly
 * escaped attribute fails a test. Fixed times, a fixed plug-in and a fixed work order serve all
 * the tests. Tables of rows cover the wrap-up's exit codes and the small builders, with a new
 * message for each row so that nothing carries over. The xflag words that decide about answers are
 * set through guards, because they are process-wide and would otherwise affect the expected "ack".
 */
#include "agent/workorder_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "capture.h"
#include "diag/debug.h"
#include "path/path_test_support.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace workorder_report_tests {

// Attributes do not come out in the order the builders set them: msg_workorder_finished sets wid
// first, yet pid leads the text. A golden text has to follow the written order.
std::string text_of(agent_message& m) { return m.write_to_string("\n", true).to_std(); }

const datetime kStart = datetime::from_unix_seconds(1767323045);   // 2026-01-02 03:04:05 UTC
// 3661 seconds after the start, so hour, minute and second each differ by one and a swap of the
// two times would show.
const datetime kFinish = datetime::from_unix_seconds(1767326706);  // 2026-01-02 04:05:06 UTC
const pidtype kSql("SQL", 3006);
// Written as "SNAP#3": the name, a "#" and the number.
const widtype kWid("SNAP", 3);

TEST(workorder_report, workorder_finished_golden_records) {
  // A good end still carries errormessage and errorrealm as empty attributes. In the second record
  // the work order number is -1, and the wid is then the bare name "W" without "#".
  EXPECT_EQ(workorder_finished_text(kWid, kSql, kStart, kFinish, 0, "", "").to_std(),
            "<workorder_finished pid=\"SQL\" startUTC=\"2026-01-02 03:04:05\" msgver=\"1\" pidnum=\"3006\" "
            "finishUTC=\"2026-01-02 04:05:06\" errorcode=\"0\" wid=\"SNAP#3\" errormessage=\"\" errorrealm=\"\" />\n");
  // An unset plug-in writes neither pid nor pidnum; texts are escaped.
  EXPECT_EQ(workorder_finished_text(widtype("W", -1), pidtype(ustring(), -1), kStart, kFinish, EXIT_CANCELED,
                                    "code 536870925: <cancelled>", "Plugin SQL")
                .to_std(),
            "<workorder_finished startUTC=\"2026-01-02 03:04:05\" msgver=\"1\" finishUTC=\"2026-01-02 04:05:06\" "
            "errorcode=\"536870925\" wid=\"W\" errormessage=\"code 536870925: &lt;cancelled&gt;\" "
            "errorrealm=\"Plugin SQL\" />\n");
}

TEST(workorder_report, builders_that_need_a_command_refuse_another) {
  debug::create("qktest");  // an assertion is reported and returns
  line_capture capture;
  agent_message wrong(ustring("status"));
  msg_workorder_finished(wrong, kWid, kSql, kStart, kFinish, 0, "", "");
  agent_message also_wrong(ustring("client"));
  msg_sessionchk(also_wrong, id_record("c"), kSql, kWid, 1);
  // msgver comes from the message's construction, so this text shows that the refused builder
  // added nothing.
  EXPECT_EQ(text_of(wrong), "<status msgver=\"1\" />\n");
  EXPECT_EQ(text_of(also_wrong), "<client msgver=\"1\" />\n");
  // Matched only up to the word before the number, which changes whenever the builder's source
  // moves.
  EXPECT_TRUE(capture.contains("assert error (m.getcommand() == \"workorder_finished\"), agent_message line"));
  EXPECT_TRUE(capture.contains("assert error (m.getcommand() == xam_kind_image(XAM_WORKORDER)), agent_message line"));
  debug::destroy();
}

TEST(workorder_report, wrapup_golden_records) {
  const std::string summary = "<SUMMARY status=\"done\"><db name=\"Sales\"/></SUMMARY>";
  // In the second row 5 is not a run-status code, so it counts as 0x20000007 and gives 7 + 10000 =
  // 10007. In the third, EXIT_CANCELED is 0x2000000d, whose low part 13 gives 10013.
  const struct {
    const char* name;
    int32_t exit_code;
    bool no_ack;
    std::string summary;
    std::string text;
  } rows[] = {
      {"success", EXIT_OK, false, summary,
       "<workorder exitcode=\"20\" pid=\"SQL\" numbytes=\"0\" ack=\"yes\" type=\"wrapup\" startUTC=\"20260102_030405\" "
       "msgver=\"1\" newbytes=\"0\" pidnum=\"3006\" finishUTC=\"20260102_040506\" errorcode=\"0\" "
       "acktimeoutsecs=\"120\" wid=\"SNAP#3\">\n  <SUMMARY status=\"done\">\n    <db name=\"Sales\" />\n  </SUMMARY>\n"
       "</workorder>\n"},
      {"a plain number, no ack asked, a summary that does not parse", 5, true, "not xml",
       "<workorder exitcode=\"22\" pid=\"SQL\" numbytes=\"0\" ack=\"no\" type=\"wrapup\" startUTC=\"20260102_030405\" "
       "msgver=\"1\" newbytes=\"0\" pidnum=\"3006\" finishUTC=\"20260102_040506\" errorcode=\"10007\" wid=\"SNAP#3\" "
       "errormessage=\"" +
           platerror(5).describe().to_std() + "\" errorrealm=\"Tool qksql\" />\n"},
      // An empty text parses (to nothing): the child is an empty summary element.
      {"cancelled, an empty summary", EXIT_CANCELED, false, "",
       "<workorder exitcode=\"21\" pid=\"SQL\" numbytes=\"0\" ack=\"yes\" type=\"wrapup\" startUTC=\"20260102_030405\" "
       "msgver=\"1\" newbytes=\"0\" pidnum=\"3006\" finishUTC=\"20260102_040506\" errorcode=\"10013\" "
       "acktimeoutsecs=\"120\" wid=\"SNAP#3\" errormessage=\"code 536870925: externally cancelled\" "
       "errorrealm=\"Tool qksql\">\n  <summary />\n</workorder>\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set for rows of both kinds: a row that expects an answer needs the bit to be clear, whatever
    // the word held before.
    xflag_guard ack(6, r.no_ack ? 0x40u : 0u);
    agent_message m(ustring("workorder"));
    // The success row passes an empty realm, and its golden text has no errorrealm at all.
    msg_wrapup(m, kSql, kWid, kStart, kFinish, r.exit_code == EXIT_OK ? ustring() : ustring("Tool qksql"), r.exit_code,
               r.summary);
    EXPECT_EQ(text_of(m), r.text);
  }
}

TEST(workorder_report, wrapup_codes_follow_the_exit_code) {
  // errorcode keeps the low part of a run-status code (others count as 0x20000007) plus 10000;
  // exitcode is 20 for the good ends, 21 for the cancels, 22 for the rest.
  const struct {
    // The rows 0x20000040 and 0x20000041 mark the upper edge: the first keeps its low part, 64,
    // and gives 10064, the second is past the range and falls back to 10007.
    int32_t exit_code;
    const char* errorcode;
    const char* exitcode;
  } rows[] = {
      {EXIT_OK, "0", "20"},
      {EXIT_OK_WITH_ERRORS, "10020", "20"},
      {EXIT_OK_WITH_OPENFILES, "10010", "20"},
      {EXIT_CANCELED, "10013", "21"},
      {EXIT_MCSCANCEL, "10019", "21"},
      {EXIT_SIGINT, "10022", "21"},
      {EXIT_SIGTERM, "10023", "21"},
      {EXIT_LIMIT_EXCEEDED, "10032", "21"},
      {0x20000001, "10001", "22"},
      {0x20000040, "10064", "22"},
      {0x20000041, "10007", "22"},
      {5, "10007", "22"},
      {-1, "10007", "22"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exit_code);
    agent_message m(ustring("workorder"));
    // The empty summary parses, so these rows are about the codes alone.
    msg_wrapup(m, kSql, kWid, kStart, kFinish, "realm", r.exit_code, "");
    EXPECT_EQ(m.get_unescaped("errorcode").to_std(), r.errorcode);
    EXPECT_EQ(m.get_unescaped("exitcode").to_std(), r.exitcode);
    // The presence of the two error attributes follows the exit code, not the class of the end:
    // EXIT_OK_WITH_ERRORS has exitcode 20 and both attributes.
    EXPECT_EQ(m.exists("errormessage"), r.exit_code != EXIT_OK);
    EXPECT_EQ(m.exists("errorrealm"), r.exit_code != EXIT_OK);
  }
}

TEST(workorder_report, the_other_builders_golden_records) {
  // With the word at zero the defaults apply: the progress row expects ack "no" and the started
  // rows "yes".
  xflag_guard none(27, 0);
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they use the
    // constants at namespace scope.
    void (*build)(agent_message&);
    std::string text;
  } rows[] = {
      {"sync with a work order", [](agent_message& m) { msg_sync_workorders(m, "W#1"); },
       "<x pid=\"agent\" type=\"workorders\" ack=\"yes\" msgver=\"1\" pidnum=\"0\" sync=\"fg\" wid=\"W#1\" />\n"},
      {"sync without one", [](agent_message& m) { msg_sync_workorders(m, ""); },
       "<x pid=\"agent\" type=\"workorders\" ack=\"yes\" msgver=\"1\" pidnum=\"0\" sync=\"fg\" />\n"},
      {"request", [](agent_message& m) { msg_request(m, kSql); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"request\" msgver=\"1\" pidnum=\"3006\" />\n"},
      {"status", [](agent_message& m) { msg_status(m, kSql, kWid, "half <way>"); },
       "<x pid=\"SQL\" ack=\"no\" type=\"status\" status=\"progress\" msgver=\"1\" pidnum=\"3006\" work=\"backup\" "
       "wid=\"SNAP#3\" msg=\"half &lt;way&gt;\" />\n"},
      {"progress", [](agent_message& m) { msg_progress(m, kSql, kWid, 2, 5); },
       "<x phase=\"2\" pid=\"SQL\" ack=\"no\" type=\"progress\" maxphase=\"5\" msgver=\"1\" pidnum=\"3006\" "
       "wid=\"SNAP#3\" />\n"},
      {"started with an error", [](agent_message& m) { msg_started(m, kSql, kWid, 7, "no disk"); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"started\" msgver=\"1\" errdesc=\"no disk\" pidnum=\"3006\" errno=\"7\" "
       "wid=\"SNAP#3\" />\n"},
      {"started", [](agent_message& m) { msg_started(m, kSql, kWid, 0, ""); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"started\" msgver=\"1\" pidnum=\"3006\" errno=\"0\" wid=\"SNAP#3\" />\n"},
      {"remove a plug-in", [](agent_message& m) { msg_remove(m, kSql); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"remove\" msgver=\"1\" pidnum=\"3006\" />\n"},
      {"remove", [](agent_message& m) { msg_remove(m); }, "<x ack=\"yes\" type=\"remove\" msgver=\"1\" />\n"},
      {"version", [](agent_message& m) { msg_version(m, "plugin", kSql, "10.1", "SQL Server"); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"plugin\" msgver=\"1\" pidnum=\"3006\" desc=\"SQL Server\" version=\"10.1\" "
       "/>\n"},
      {"version without a description", [](agent_message& m) { msg_version(m, "plugin", kSql, "10.1", ""); },
       "<x pid=\"SQL\" ack=\"yes\" type=\"plugin\" msgver=\"1\" pidnum=\"3006\" version=\"10.1\" />\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The tag "x" is no real command, which shows that these builders do not check it.
    agent_message m(ustring("x"));
    r.build(m);
    EXPECT_EQ(text_of(m), r.text);
  }

  // msg_sessionchk insists on the command "workorder", so this message is made from XAM_WORKORDER
  // instead of the "x" used in the table, and needs its own check.
  agent_message check(XAM_WORKORDER, id_record("c", "t", "", ""));
  // The largest 64-bit value: a signed conversion would write it as -1.
  msg_sessionchk(check, id_record("c", "t", "", ""), kSql, kWid, 18446744073709551615ull);
  // The two empty members of the id record leave no attributes behind; cid and targetCid are
  // written.
  EXPECT_EQ(text_of(check),
            "<workorder pid=\"SQL\" ack=\"yes\" type=\"sessionchk\" msgver=\"1\" pidnum=\"3006\" targetCid=\"t\" "
            "sessionid=\"18446744073709551615\" cid=\"c\" wid=\"SNAP#3\" />\n");
}

TEST(workorder_report, acks_of_progress_and_start_follow_xflag_27) {
  // Both bits are set together, and each answer flips from its default in the opposite direction:
  // progress to "yes", started to "no".
  xflag_guard bits(27, 0x400 | 0x800);
  agent_message progress(ustring("x"));
  msg_progress(progress, kSql, kWid, 1, 1);
  EXPECT_EQ(progress.get_unescaped("ack").to_std(), "yes");
  agent_message started(ustring("x"));
  msg_started(started, kSql, kWid, 0, "");
  EXPECT_EQ(started.get_unescaped("ack").to_std(), "no");
}

}  // namespace workorder_report_tests
