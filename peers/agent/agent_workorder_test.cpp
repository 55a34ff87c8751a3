// The agent's work orders as they go on the wire, the events of a run, its printed lines and its
// exit code.
#include "peers/agent/agent_workorder.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/exitcodes.h"
#include "xml/xml_message.h"

namespace agent_workorder_tests {

using namespace agent_standin;

// The message text with the message id (new for every message) replaced by "MID".
std::string text_of(const ctl_messagep& m) {
  // The text has one tag to a line, each ended by the "\n" given here, so an expected text must
  // end its last line with "\n" too.
  const std::string text = m->element()->write_to_string("\n", false).to_std();
  // The pattern starts with a space so that it takes a whole attribute named mid, not the tail of
  // a longer name. Every match is replaced, and the rest of the text is compared as it was sent.
  return std::regex_replace(text, std::regex(" mid=\"[^\"]*\""), " mid=\"MID\"");
}

// The whole text is compared, so the order of attributes and sections counts as well as their
// content: a change in make_workorder that only moves an attribute fails here. The key is the
// plug-in number and the work order id joined by "-", as in 3006-AGT-1-ab.
TEST(standin_agent_workorder, a_backup_work_order_as_it_goes_to_the_plugin) {
  workorder_options o;
  o.op = operation::backup;
  // A directive gets a flag without pidnum in its own section, while brtype and the other flags go
  // into free-form with pidnum 3006, brtype first.
  o.directives = {{"expires", "30"}};
  o.brtype = "full";
  o.flags = {{"max-parallel", "3"}};
  o.targets = {"SQLSIM/sales", "SQLSIM/hr"};
  std::string error;
  const ctl_messagep m = make_workorder(o, widtype(ustring("AGT-1-ab"), -1), id_record(ustring("CID-7")), error);
  // An ASSERT, since the next line reads through m; the error text says why no message was made.
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(text_of(m),
            "<snapup pid=\"SQL\" msgver=\"5\" pidnum=\"3006\" key=\"3006-AGT-1-ab\" cid=\"CID-7\" "
            "last_ctl_man_key=\"3006-AGT-1-ab\" mid=\"MID\" wid=\"AGT-1-ab\">\n"
            "<directives>\n"
            "<flag type=\"string\" value=\"30\" name=\"expires\" />\n"
            "</directives>\n"
            "<free-form>\n"
            "<flag type=\"string\" pidnum=\"3006\" value=\"full\" name=\"brtype\" />\n"
            "<flag type=\"string\" pidnum=\"3006\" value=\"3\" name=\"max-parallel\" />\n"
            "</free-form>\n"
            "<targetlist>\n"
            "<path name=\"SQLSIM/sales\" />\n"
            "<path name=\"SQLSIM/hr\" />\n"
            "</targetlist>\n"
            "</snapup>\n");
}

// The same options object goes through the first two parts, so that the second differs from the
// first in one field only.
TEST(standin_agent_workorder, restore_validate_and_a_file_of_ones_own) {
  std::string error;
  const widtype wid(ustring("W"), -1);
  workorder_options o;
  // The backup's number alone is enough here: no target is given and the message is still made.
  o.op = operation::validate;
  o.labelnum = "12";
  const ctl_messagep validate = make_workorder(o, wid, id_record(), error);
  ASSERT_TRUE(validate);
  EXPECT_EQ(validate->get_type(), ctl_mtype::validate);
  // The backup is read by the engine too: it carries no plug-in id.
  EXPECT_NE(text_of(validate).find("<flag type=\"string\" value=\"12\" name=\"labelnum\" />"), std::string::npos)
      << text_of(validate);
  // The operation stays validate, yet the message becomes a restore whose validate flag tells the
  // plug-in only to check. Unlike labelnum above, this flag carries the plug-in's pidnum.
  o.validate_as_restore_flag = true;
  const ctl_messagep as_flag = make_workorder(o, wid, id_record(), error);
  ASSERT_TRUE(as_flag);
  EXPECT_EQ(as_flag->get_type(), ctl_mtype::restore);
  EXPECT_NE(text_of(as_flag).find("<flag type=\"string\" pidnum=\"3006\" value=\"true\" name=\"validate\" />"),
            std::string::npos);

  // A file's work order keeps its content; the header is the agent's.
  o = workorder_options();
  // The file names a work order id and a plug-in of its own, "other" and "X", so the checks below
  // can tell that both are replaced, by W and 3006, while its target path stays.
  o.workorder_file_text =
      "<restore mid=\"1/1/1\" wid=\"other\" pid=\"X\"><targetlist><path name=\"S/db\"/></targetlist></restore>";
  const ctl_messagep file = make_workorder(o, wid, id_record(), error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->get_wid().image(), "W");
  EXPECT_EQ(file->get_pid().number, 3006);
  EXPECT_TRUE(file->element()->find_path(ustring("targetlist/path")));
  // The first text is well-formed XML with another root element, the second is no XML. Both must
  // give no message and a reason.
  for (const char* bad : {"<browse_contents/>", "not xml"}) {
    o.workorder_file_text = bad;
    EXPECT_FALSE(make_workorder(o, wid, id_record(), error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Without its message id it could never be sent: refused, naming what is missing.
  o.workorder_file_text = "<snapup><targetlist><path name=\"S/db\"/></targetlist></snapup>";
  EXPECT_FALSE(make_workorder(o, wid, id_record(), error));
  // rfind with position 0 can match only at the start, so this is a "starts with" test; the words
  // after it may change freely.
  EXPECT_EQ(error.rfind("the work order file's message has no mid", 0), 0u) << error;
}

// The table holds the forms of an event: a plain name takes no number, while progress, bytes and
// seconds need a whole one after the colon. A sign, a trailing letter, nothing after the colon or
// a number of thirteen digits is refused.
TEST(standin_agent_workorder, events_parse_and_fire_in_order) {
  struct row {
    const char* text;
    bool valid;
  } rows[] = {{"greeting", true},       {"workorder-sent", true},
              {"first-progress", true}, {"progress:3", true},
              {"bytes:100", true},      {"seconds:2", true},
              {"final-summary", true},  {"progress", false},
              {"progress:", false},     {"bytes:-1", false},
              {"seconds:1x", false},    {"greeting:1", false},
              {"later", false},         {"bytes:9999999999999", false},
              {"file:/tmp/x", true},    {"file:", false}};
  for (const row& r : rows) EXPECT_EQ(parse_event(r.text).has_value(), r.valid) << r.text;

  // The clock is filled by hand here; in a run, session_reader counts the progress reports and the
  // runner sets the seconds.
  run_clock c;
  const event progress3 = *parse_event("progress:3");
  const event seconds2 = *parse_event("seconds:2");
  c.progress_reports = 2;
  // Five seconds would be enough for seconds:2, but workorder_sent is still false, so the event
  // must not hold yet.
  c.seconds_since_workorder = 5;
  EXPECT_FALSE(event_reached(progress3, c));
  EXPECT_FALSE(event_reached(seconds2, c));  // the clock runs from the work order
  c.progress_reports = 3;
  c.workorder_sent = true;
  // The count is inclusive: progress:3 holds at the third report, not after it.
  EXPECT_TRUE(event_reached(progress3, c));
  EXPECT_TRUE(event_reached(seconds2, c));
  // An event goes on holding once it is reached, here with three reports in. A caller that must
  // act once needs a mark of its own, as the runner keeps for its cancel and its faults.
  EXPECT_TRUE(event_reached(*parse_event("first-progress"), c));
  EXPECT_FALSE(event_reached(*parse_event("final-summary"), c));
  // A file event comes once its path exists.
  EXPECT_FALSE(event_reached(*parse_event("file:/nonexistent/qkagent-event"), c));
  // The root folder is there on every POSIX system, so the test needs no file of its own.
  EXPECT_TRUE(event_reached(*parse_event("file:/"), c));
}

// Most rows are made so that two rules could apply, and the expected code shows which one wins. A
// new outcome needs a row that sets it against the rules around it.
TEST(standin_agent_workorder, the_agents_exit_code_in_order_of_precedence) {
  // A summary left at its defaults counts as a success; a missing one (nullopt) is a different
  // case, with code 0x21.
  final_summary ok, failed;
  failed.errorcode = 10007;
  struct row {
    const char* name;
    run_outcome r;
    int code;
  };
  const auto outcome = [](int32_t status, std::optional<final_summary> s) {
    run_outcome r;
    r.plugin_status = status;
    r.summary = std::move(s);
    return r;
  };
  // The statuses are chosen to compete with the flags set below. EXIT_CANCELED alone gives 13, but
  // with timed_out it must give 0x26; EXIT_FATALSIGNAL alone gives 0x1A, but with interrupted it
  // must give 13.
  run_outcome usage = outcome(0, ok), no_callhome = outcome(EXIT_CANCELED, std::nullopt),
              timed_out = outcome(EXIT_CANCELED, std::nullopt), strict = outcome(0, ok), lax = outcome(0, ok),
              browse = outcome(EXIT_CANCELED, std::nullopt), browse_failed = outcome(EXIT_CANCELED, std::nullopt),
              report = outcome(0, ok), unasked = outcome(0, ok),
              interrupted = outcome(EXIT_FATALSIGNAL, std::nullopt);
  usage.usage_error = true;
  no_callhome.no_callhome = true;
  timed_out.timed_out = true;
  interrupted.interrupted = true;
  // A violation counts only together with strict: this outcome gives 0x23, and lax, with the
  // violation alone, gives 0.
  strict.strict = strict.protocol_violation = true;
  lax.protocol_violation = true;
  browse.browse_answered_then_cancelled = true;
  browse_failed.browse_answered_then_cancelled = browse_failed.browse_failed = true;
  // The same pairing for reports: a failed one gives 0x25 only when reports are required, else 0.
  report.require_report = report.report_failed = unasked.report_failed = true;
  const row rows[] = {
      {"usage", usage, 2},
      {"no call-home", no_callhome, 0x22},
      {"time-out", timed_out, 0x26},
      {"interrupted twice: the plug-in ended by the agent", interrupted, 13},
      {"protocol under strict", strict, 0x23},
      {"protocol without strict", lax, 0},
      {"success", outcome(0, ok), 0},
      {"plug-in byte", outcome(0x20000014, ok), 0x14},
      {"cancelled", outcome(EXIT_CANCELED, std::nullopt), 13},
      {"killed", outcome(EXIT_FATALSIGNAL, std::nullopt), 0x1A},
      {"no final summary", outcome(0, std::nullopt), 0x21},
      {"summary says failure, process 0", outcome(0, failed), 0x24},
      {"browse answered, then our cancel", browse, 0},
      {"browse refused (its path is not there), then our cancel", browse_failed, 7},
      {"a report failed, reports required", report, 0x25},
      {"a report failed, not required", unasked, 0},
  };
  for (const row& r : rows) EXPECT_EQ(agent_exit_code(r.r), r.code) << r.name;

  std::string warning;
  // Exit byte 1 would go with error code 10001, but the summary says 10007. The exit byte still
  // decides the code, and the warning names the other number.
  EXPECT_EQ(agent_exit_code(outcome(0x20000001, failed), &warning), 1);
  EXPECT_NE(warning.find("10007"), std::string::npos);
  // Byte 7 and 10007 agree (10000 + 7), so there is nothing to warn of. The string still held the
  // last call's warning, so this also checks that the call empties it.
  EXPECT_EQ(agent_exit_code(outcome(0x20000007, failed), &warning), 7);
  EXPECT_TRUE(warning.empty());
  // Any summary that is not the exit byte's view is named, not only the literal 1's.
  EXPECT_EQ(agent_exit_code(outcome(0x20000014, failed), &warning), 0x14);
  EXPECT_NE(warning.find("qksql exited 20 while its final summary says error code 10007"), std::string::npos)
      << warning;
}

// A failed run's reason is the plug-in's first Error line of its own: SQL Server's messages it
// passes on, and lines of other kinds, are passed over.
TEST(standin_agent_workorder, the_reason_of_a_failed_run) {
  // Lines come with and without a date in front, and both forms must be read. The first Error line
  // is passed over because its text starts with "Msg"; the last one is a valid reason too, but
  // comes later.
  const std::string log =
      "qksql Info <6673>: CTL listening on port 1\n"
      "qksql Warning <0000>: sqlvdi: the engine stopped reading virtual device 'vd_1'\n"
      "2026-01-02 03:04:05 qksql Error <0000>: Msg 3202, Level 16, State 1, Line 1: Write on \"vd_1\" failed\n"
      "2026-01-02 03:04:05 qksql Error <0000>: SQL plug-in will now terminate due to the following qktar error: "
      "'code 536870913: login failed'\n"
      "qksql Error <14294>: An error occurred when generating sql metadata\n";
  // Only the message is left: the date, the program's name, the kind and the number in brackets
  // are cut off.
  EXPECT_EQ(first_error_line(log),
            "SQL plug-in will now terminate due to the following qktar error: 'code 536870913: login failed'");
  // With no Error line of the plug-in's own the result is empty, and runner::finish then prints no
  // reason line.
  EXPECT_EQ(first_error_line("qksql Info <0000>: fine\nqksql Error <0000>: Msg 3013, Level 16: terminating\n"), "");
  EXPECT_EQ(first_error_line("qksql Error <15760>: No targets after expansion!"), "No targets after expansion!");
}

TEST(standin_agent_workorder, printed_lines) {
  EXPECT_EQ(run_line(EXIT_OK), "qksql exited 0 (" + exit_code_name(EXIT_OK).to_std() + ")");
  EXPECT_EQ(run_line(EXIT_CANCELED).rfind("qksql exited 13 (", 0), 0u);
  // An end by a signal has wording of its own, without an exit number.
  EXPECT_EQ(run_line(EXIT_FATALSIGNAL).rfind("qksql ended by a signal (", 0), 0u);

  final_summary s;
  s.errorcode = 0;
  s.exitcode = 20;
  s.realm = "Plugin";
  s.labelnum = "41";
  s.bytes = "104857600";
  s.errors = 2;
  EXPECT_EQ(final_summary_line(s), "final summary errorcode=0 exitcode=20 realm=Plugin labelnum=41 bytes=104857600 errors=2");

  // A final summary as the plug-in sends it: the counts of its SUMMARY and the session's label.
  xml_messagep summary(new xml_message(ustring("SUMMARY")));
  summary->set(ustring("bytes"), ustring("4096"));
  xml_messagep session(new xml_message(ustring("session")));
  session->set(ustring("labelnum"), ustring("7"));
  summary->add_child(session);
  summary->add_child(xml_messagep(new xml_message(ustring("error"))));
  // The summary's error code is 0 for a success, else 10000 plus the status's low byte: 0x20000014
  // ends in 0x14, which is 20, so 10020.
  for (const int32_t status : {int32_t{EXIT_OK}, int32_t{0x20000014}}) {
    ctl_messagep wrapup(new ctl_message(ctl_mtype::status_wrapup_summary));
    wrapup->set_res_status_wrapup_summary(ustring("3006-K"), id_record(), sql_plugin(), widtype(ustring("K"), -1),
                                          datetime(), datetime(), ustring("Plugin 3006-SQL"), status, summary);
    const std::optional<final_summary> read = read_final_summary(wrapup);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->errorcode, status == EXIT_OK ? 0 : 10020);
    EXPECT_EQ(read->labelnum, "7");
    EXPECT_EQ(read->bytes, "4096");
    // The count comes from the error elements under SUMMARY, of which one was added above.
    EXPECT_EQ(read->errors, 1);
    EXPECT_EQ(final_summary_line(*read).find(" restoring="), std::string::npos);
  }
  // The databases a failed restore left restoring close the line.
  xml_messagep restoring(new xml_message(ustring("restoring")));
  // Names stand escaped in the attribute: &#x5c; is a backslash, and the printed line must show it
  // as one.
  for (const char* name : {"SQLDEMO/Sales", "SQLDEMO&#x5c;REPORTING/Hr"}) {
    xml_messagep database(new xml_message(ustring("database")));
    database->set(ustring("name"), ustring(name));
    restoring->add_child(database);
  }
  // This is the summary the loop used, so its bytes, label and one error are still there and
  // appear in the line below.
  summary->add_child(restoring);
  ctl_messagep failed(new ctl_message(ctl_mtype::status_wrapup_summary));
  failed->set_res_status_wrapup_summary(ustring("3006-K"), id_record(), sql_plugin(), widtype(ustring("K"), -1),
                                        datetime(), datetime(), ustring("Plugin 3006-SQL"), 0x20000007, summary);
  const std::optional<final_summary> read = read_final_summary(failed);
  ASSERT_TRUE(read);
  EXPECT_EQ(final_summary_line(*read),
            "final summary errorcode=10007 exitcode=22 realm=Plugin 3006-SQL labelnum=7 bytes=4096 errors=1 "
            "restoring=SQLDEMO/Sales,SQLDEMO\\REPORTING/Hr");
  // A backup's databases with their levels, after the errors (older readers read up to there);
  // one taken at another level than asked says so, and why.
  xml_messagep backed_up(new xml_message(ustring("backedup")));
  // An empty third value means the level is the one asked for. The &#x2f; is a slash inside a
  // database's name, printed as SQLDEMO/a/b.
  for (const auto& [name, level, asked] : {std::tuple<const char*, const char*, const char*>{"SQLDEMO/Sales", "incremental", ""},
                                           {"SQLDEMO/a&#x2f;b", "full", "incremental"}}) {
    xml_messagep database(new xml_message(ustring("database")));
    database->set(ustring("name"), ustring(name));
    database->set(ustring("level"), ustring(level));
    if (*asked) {
      database->set(ustring("asked"), ustring(asked));
      database->set(ustring("why"), ustring("Last full snapup for target SQLDEMO/a/b not found."));
    }
    backed_up->add_child(database);
  }
  // A fresh SUMMARY, so neither the error nor the restoring list carries over: errors=0, and the
  // label comes from the shared session element.
  xml_messagep backup_summary(new xml_message(ustring("SUMMARY")));
  backup_summary->set(ustring("bytes"), ustring("8192"));
  backup_summary->add_child(session);
  backup_summary->add_child(backed_up);
  ctl_messagep backup(new ctl_message(ctl_mtype::status_wrapup_summary));
  backup->set_res_status_wrapup_summary(ustring("3006-K"), id_record(), sql_plugin(), widtype(ustring("K"), -1),
                                        datetime(), datetime(), ustring(), EXIT_OK, backup_summary);
  const std::optional<final_summary> levels = read_final_summary(backup);
  ASSERT_TRUE(levels);
  // An empty realm keeps its field, "realm=", so the fields after it stay in place for a reader.
  EXPECT_EQ(final_summary_line(*levels),
            "final summary errorcode=0 exitcode=20 realm= labelnum=7 bytes=8192 errors=0 "
            "level=SQLDEMO/Sales:incremental,SQLDEMO/a/b:full");
  // Only the database whose level changed gets a sentence. session_reader prints each of these as
  // a warning before the summary line.
  EXPECT_EQ(levels->level_changes, std::vector<std::string>{"SQLDEMO/a/b was backed up full, not incremental as "
                                                            "asked: Last full snapup for target SQLDEMO/a/b not found."});
  // A message of another type gives no summary at all, rather than one with empty fields.
  EXPECT_FALSE(read_final_summary(make_cancel(widtype(ustring("K"), -1))));

  EXPECT_EQ(make_cancel(widtype(ustring("K"), -1))->get_type(), ctl_mtype::cancel);
  const ctl_messagep browse = make_browse_request("SQLSIM");
  EXPECT_TRUE(browse->get_ack());
  EXPECT_EQ(browse->element()->get_unescaped(ustring("msgver")), "5");
  // The version is 5 unless the caller gives another, which is how --browse-msgver gets the older
  // answer.
  EXPECT_EQ(make_browse_request("SQLSIM", 4)->element()->get_unescaped(ustring("msgver")), "4");
  EXPECT_EQ(new_agent_wid().image().to_std().rfind("AGT-", 0), 0u);
  // Each call makes a new id. The runner compares the key in qksql's greeting with this id, so two
  // runs must not share one.
  EXPECT_NE(new_agent_wid().image(), new_agent_wid().image());
}

}  // namespace agent_workorder_tests
