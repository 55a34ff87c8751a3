// Command-line mode: the browse printer (fixed vectors of the table and the XML form), the checks
// of the operation and the account, the ad-hoc request through an agent on a loopback port (the
// administrator server's work order, another work order's, its errors, its silence, no agent at
// all), the local run under a "NAH-" id, and browses of the simulated estate through the
// supervisor.
#include "sqlplugin/shell/cli_man.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "capture.h"
#include "ctl/ctl_agent_peer_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "net/loopback_port_test.h"
#include "sim/faults.h"
#include "sqlplugin/shell/qksql_ctl_sup_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace cli_man_tests {

namespace {

using t = ctl_message::type;

xml_messagep element(const std::string& text) { return xml_messagep(new xml_message(ustring(text), false, false)); }

// The header and items of a browse answer's text.
void answer_parts(const std::string& text, xml_messagep& header, std::vector<xml_messagep>& items) {
  const xml_messagep answer = element(text);
  for (const xml_messagep& child : answer->children) {
    if (child->tag == "header")
      header = child;
    else
      items.push_back(child);
  }
}

// The options of a command line, read as the program reads them.
void parse(qksql_config_flags& options, std::vector<std::string> args) {
  args.insert(args.begin(), "qksql");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  options.parse_command_line(static_cast<int>(argv.size()), argv.data(), ustring());
}

// A driver whose work order ends at once, with one target backed up.
class instant_driver : public qksql_assist {
 public:
  using qksql_assist::qksql_assist;
  ~instant_driver() override { join(); }
  void body() override {
    expanded_targets_count_ = 1;
    snapview_targets_count_ = 1;
    exit();
  }
};

}  // namespace

TEST(cli_man, browse_table_and_xml_form) {
  xml_messagep header;
  std::vector<xml_messagep> items;
  answer_parts(sup_test::read_shell_testdata("browse_instances.xml"), header, items);
  // Columns in their order, each as wide as its widest text, right-aligned.
  EXPECT_EQ(cli_man::browse_response_text("", header, items, false).to_std(),
            "               Name    Date    Size        Type    User  \n"
            " -------------------  ------  ------  ----------  ------ \n"
            "            SQLDEMO                    instance          \n"
            "  SQLDEMO\\REPORTING                    instance          \n");
  EXPECT_EQ(cli_man::browse_response_text("", header, items, true).to_std(),
            "<browse path=\"\">\n"
            "  <dir type=\"instance\" date=\"\" name=\"SQLDEMO\" size=\"\" user=\"\" />\n"
            "  <dir type=\"instance\" date=\"\" name=\"SQLDEMO\\REPORTING\" size=\"\" user=\"\" />\n"
            "</browse>\n");

  // Without column descriptions the first item's attributes are the columns, in the order its
  // attribute table gives them (the writer's); a header of 4 characters over values of up to 10:
  // 2 blanks, 6 blanks, the header, 2 blanks; 12 dashes. A multi-byte value lines up by its
  // characters; escapes are undone.
  std::vector<xml_messagep> plain;
  answer_parts(R"(<a><file name="0123456789" kind="db"/><file name="d&#xe9;j&#xe0;" kind="a&amp;b"/></a>)", header,
               plain);
  EXPECT_EQ(cli_man::browse_response_text("SQLDEMO/x", xml_messagep(), plain, false).to_std(),
            "  kind          name  \n"
            " ------  ------------ \n"
            "    db    0123456789  \n"
            "   a&b          d\xc3\xa9j\xc3\xa0  \n");
  EXPECT_EQ(cli_man::browse_response_text("SQLDEMO/x", xml_messagep(), plain, true).to_std(),
            "<browse path=\"SQLDEMO/x\">\n"
            "  <file kind=\"db\" name=\"0123456789\" />\n"
            "  <file kind=\"a&amp;b\" name=\"d\xc3\xa9j\xc3\xa0\" />\n"
            "</browse>\n");
  // Nothing listed: no columns.
  EXPECT_EQ(cli_man::browse_response_text("p", header, {}, false).to_std(), "\n\n");
}

// Each test builds a plug-in with its supervisor and local listener; the agent, when there is
// one, listens on a loopback port and answers the ad-hoc request as the plan says.
class cli_man_threads : public sup_test::traced_test {
 protected:
  void SetUp() override {
    traced_test::SetUp();
    ASSERT_TRUE(keys_.ok());
    options_.afterfinalwrapupdelaysecs = 1;
    options_.primary = true;
  }
  // The drivers of this test: each records the work order it was given.
  qksql_assist::factory drivers() {
    return [this](int32_t, ctl_table& table, qksql_config_flags& o, const ctl_messagep& order) {
      received_.push_back(order);
      return qksql_assistp(new instant_driver(&table, &o, order));
    };
  }
  // A loopback port nobody listens on, held by this process so that no other program takes it.
  static int32_t closed_port() { return nettest::closed_loopback_port(); }

  test_keys keys_;
  qksql_config_flags options_;
  std::vector<ctl_messagep> received_;
};

TEST_F(cli_man_threads, operation_and_account_are_checked_first) {
  struct row {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{}, "<12550>Invalid or missing operation type."},
      {{"--operation=archive"}, "<12550>Invalid or missing operation type."},
      {{"--operation=restore", "--id=admin", "--password=secret"},
       "Missing required authentication parameter(s): 'id', 'password' and 'account' flags must be specified"},
      {{"--operation=Backup"},
       "Missing required authentication parameter(s): 'id', 'password' and 'account' flags must be specified"},
      // The flag target is a directed restore's destination: no backup's or browse's targets.
      {{"--operation=backup", "--account=ACME/sql", "--id=admin", "--password=secret", "--target=SQLDEMO/Sales"},
       "The flag --target names the destination of a directed restore (--operation=restore) and means nothing to a "
       "backup: the databases it works on are the command line's free arguments (qksql --operation=backup "
       "[Options] SQLDEMO/Sales SQLDEMO/Inventory), and with none every database of the host; nothing was run"},
      {{"--operation=browse", "--target=SQLDEMO"},
       "The flag --target names the destination of a directed restore (--operation=restore) and means nothing to a "
       "browse: the path a browse lists is the command line's free argument"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
    qksql_config_flags options;
    parse(options, r.args);
    line_capture lines;
    cli_man cli(options, widtype::parse("COD-1"), drivers());
    EXPECT_EQ(cli.run(), EXIT_BAD_FLAGS);
    EXPECT_TRUE(lines.contains(r.message));
    if (r.args.empty()) EXPECT_TRUE(lines.contains("<12551>Re-run program with the --help flag specified"));
  }
  EXPECT_TRUE(received_.empty());
}

TEST_F(cli_man_threads, the_administrator_servers_answers) {
  struct row {
    const char* plan;
    int32_t code;
    const char* message;  // a user-log line, or ""
  } rows[] = {
      {"echo", EXIT_OK, ""},
      {"requestwid", EXIT_OK, ""},
      {"wrong-wid", EXIT_MISC, "Workorder received is not the response to the original request"},
      {"error", EXIT_MISC, "Workorder request failed (Error 33): administrator server unreachable"},
      {"ack", EXIT_MISC, "Internal message routing error: expected workorder, but received request acknowledgement"},
      {"validate", EXIT_MISC, "Workorder request failed, invalid response"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.plan);
    received_.clear();
    const std::string plan = r.plan;
    qksql_config_flags options;
    options.afterfinalwrapupdelaysecs = 1;
    parse(options, {"--operation=backup", "--account=ACME/sql", "--id=admin", "--password=secret",
                    "--clientid=c0ffee", "--brtype=full", "SQLDEMO/Sales"});
    const widtype wid = widtype::parse("COD-1734170000123");
    ctl_agent_peer agent(ctl_message::make_key(pidtype("SQL", 3006), wid, ustring()));
    ASSERT_TRUE(agent.ok());
    options.ctlcallport = agent.port();
    ctl_messagep request;
    std::thread mcs([&] {
      ctl_messagep m;
      ctl_queuep reply_to;
      while (agent.state->recv_queue()->dequeue(m, reply_to, 10) == ctl_queue::dequeued_ret) {
        if (m->get_type() != t::adhoc_request) continue;
        request = m;
        ctl_messagep answer;
        if (plan == "error" || plan == "ack") {
          answer = ctl_messagep(new ctl_message(t::adhoc_request));
          answer->set_res_adhoc_request(plan == "error" ? 33 : 0, "workorder", "",
                                        plan == "error" ? "administrator server unreachable" : "");
        } else {
          answer = ctl_messagep(new ctl_message(plan == "validate" ? t::validate : t::snapup));
          answer->set_wid(plan == "wrong-wid" ? widtype::parse("MCS-9") : plan == "requestwid" ? widtype::parse("MCS-7")
                                                                                              : m->get_wid());
          if (plan == "requestwid") answer->set_requestwid(m->get_wid());
          answer->element()->set(ustring("ticket"), ustring("from-mcs"));
        }
        answer->set_mid(m->get_attr(ctl_message::attr::mid));
        if (reply_to) reply_to->enqueue(answer, ctl_queuep());
        return;
      }
    });
    line_capture lines;
    cli_man cli(options, wid, drivers());
    EXPECT_EQ(cli.run(), r.code);
    mcs.join();
    if (*r.message) EXPECT_TRUE(lines.contains(r.message));
    ASSERT_TRUE(request);
    // The request carries the local work order with its targets, without the "id" flag.
    EXPECT_EQ(request->get_wid(), wid);
    ustring image;
    request->log_image(image, "\n");
    const std::string text = image.to_std();
    EXPECT_NE(text.find("SQLDEMO/Sales"), std::string::npos) << text;
    EXPECT_EQ(text.find("name=\"id\""), std::string::npos) << text;
    if (r.code == EXIT_OK) {
      // The server's work order runs, without what an ad-hoc work order must not carry, with what
      // it lacks of the local one's header.
      ASSERT_EQ(received_.size(), 1u);
      EXPECT_STREQ(received_[0]->get_attr(ctl_message::attr::ticket).c_str(), "");
      EXPECT_EQ(received_[0]->get_pid(), pidtype("SQL", 3006));
      EXPECT_STREQ(received_[0]->get_attr(ctl_message::attr::cid).c_str(), "c0ffee");
    } else {
      EXPECT_TRUE(lines.contains("<12554>No valid workorder for this operation"));
      EXPECT_TRUE(received_.empty());
    }
  }
}

TEST_F(cli_man_threads, without_the_administrator_server_the_work_order_runs_locally) {
  // No agent on the port, and an agent that does not answer within adhoc-timeoutsecs: the local
  // work order runs under a new "NAH-" id. Without an agent the request's connection has failed
  // and no answer can come: the wait ends then, not at its time-out (which once held a shell's
  // run two minutes in silence).
  for (bool silent_agent : {false, true}) {
    SCOPED_TRACE(silent_agent ? "silent agent" : "no agent");
    received_.clear();
    qksql_config_flags options;
    options.afterfinalwrapupdelaysecs = 1;
    parse(options, {"--operation=restore", "--account=ACME/sql", "--id=admin", "--password=secret",
                    silent_agent ? "--adhoc-timeoutsecs=1" : "--adhoc-timeoutsecs=30", "SQLDEMO/Sales/f-1"});
    const widtype wid = widtype::parse("COD-1734170000123");
    std::unique_ptr<ctl_agent_peer> agent;
    if (silent_agent) agent = std::make_unique<ctl_agent_peer>(ctl_message::make_key(pidtype("SQL", 3006), wid, ustring()));
    options.ctlcallport = agent ? agent->port() : closed_port();
    line_capture lines;
    cli_man cli(options, wid, drivers());
    EXPECT_EQ(cli.run(), EXIT_OK);
    EXPECT_TRUE(lines.contains("<12592>Sending adhoc request to the MCS"));
    EXPECT_TRUE(lines.contains("<12593>Unable to contact the MCS, proceeding with operation"));
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0]->get_type(), t::restore);
    EXPECT_TRUE(received_[0]->get_wid().is_new()) << received_[0]->get_wid().image(true).c_str();
    EXPECT_TRUE(lines.contains("adhoc_man::request_workorder reset wid from 'COD-1734170000123' to 'NAH-"));
    EXPECT_EQ(lines.contains("adhoc_man::request_workorder the connection to the agent has ended"), !silent_agent);
  }

  // With send-adhoc-request false no request is made, and the id is a "NAH-" one from the start.
  received_.clear();
  qksql_config_flags options;
  options.afterfinalwrapupdelaysecs = 1;
  parse(options, {"--operation=replicate", "--account=ACME/sql", "--id=admin", "--password=secret",
                  "--send-adhoc-request=false"});
  options.ctlcallport = closed_port();
  line_capture lines;
  cli_man cli(options, widtype::parse("COD-1"), drivers());
  EXPECT_TRUE(cli.wid().is_new());
  EXPECT_EQ(cli.run(), EXIT_OK);
  EXPECT_TRUE(lines.contains("<12591>Not requesting a workorder from the MCS"));
  EXPECT_FALSE(lines.contains("<12592>"));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0]->get_type(), t::snapup);
  EXPECT_EQ(received_[0]->get_wid(), cli.wid());
}

TEST_F(cli_man_threads, flags_go_into_the_work_order_and_secrets_stay_out_of_the_traces) {
  xflag[27] |= 0x4000;
  struct restore_bit {
    ~restore_bit() { xflag[27] &= ~0x4000u; }
  } restore;
  qksql_config_flags options;
  options.afterfinalwrapupdelaysecs = 1;
  parse(options,
        {"--operation=backup", "--account=ACME/sql", "--id=admin", "--password=Pa55-word", "--sqlpassword=Sq1-secret",
         "--brtype=full", "--send-adhoc-request=false", "--[qkother]colour=blue", "--newdbname=Sales_copy"});
  options.ctlcallport = closed_port();
  line_capture lines;
  cli_man cli(options, widtype::parse("COD-1"), drivers());
  EXPECT_EQ(cli.run(), EXIT_OK);
  EXPECT_TRUE(lines.contains("cli_man::set_flags() adding --brtype=full to workorder free-form"));
  EXPECT_TRUE(lines.contains("cli_man::set_flags() adding --account=ACME/sql to workorder directives"));
  EXPECT_TRUE(lines.contains("cli_man::set_flags() adding --password=****"));
  EXPECT_TRUE(lines.contains("cli_man::set_flags() adding --sqlpassword=****"));
  // A flag of another operation is named as ignored and left out.
  EXPECT_TRUE(
      lines.contains("The flag --newdbname is not an option of a backup (qksql --help --operation=backup "
                     "lists them): it is ignored"));
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find("Pa55-word"), std::string::npos) << line;
    EXPECT_EQ(line.find("Sq1-secret"), std::string::npos) << line;
  }
  ASSERT_EQ(received_.size(), 1u);
  // The command line's targets and flags are the work order's; the flags the agent's program
  // takes are its directives.
  workorder order(received_[0]->element());
  EXPECT_STREQ(order.findflag(ustring("brtype"), 3006, 0).c_str(), "full");
  EXPECT_STREQ(order.findflag(ustring("account"), 3006, 0).c_str(), "ACME/sql");
  EXPECT_STREQ(order.findflag(ustring("newdbname"), 3006, 0).c_str(), "");
  // Each flag goes in once (the program's flags were once collected twice, each flag added twice).
  for (const auto& [section, flag] : {std::pair{workorder::section_type::free_form, "brtype"},
                                      std::pair{workorder::section_type::directives, "account"}}) {
    const xml_messagep flags = order.get_section(section);
    ASSERT_TRUE(flags) << flag;
    const ustring name(flag);
    EXPECT_EQ(std::count_if(flags->children.begin(), flags->children.end(),
                            [&name](const xml_messagep& f) { return f->get_unescaped(ustring("name")).equals(name); }),
              1)
        << flag;
  }
  const xml_messagep targets = order.get_section(workorder::section_type::targetlist);
  ASSERT_TRUE(targets);
  EXPECT_TRUE(targets->children.empty());
}

// A replicate, which has no usage of its own, names the whole help as the list of its flags.
TEST_F(cli_man_threads, a_replicate_names_the_help_that_lists_its_flags) {
  qksql_config_flags options;
  options.afterfinalwrapupdelaysecs = 1;
  parse(options, {"--operation=replicate", "--account=ACME/sql", "--id=admin", "--password=secret",
                  "--send-adhoc-request=false", "--newdbname=Sales_copy"});
  options.ctlcallport = closed_port();
  line_capture lines;
  cli_man cli(options, widtype::parse("COD-1"), drivers());
  EXPECT_EQ(cli.run(), EXIT_OK);
  EXPECT_TRUE(
      lines.contains("The flag --newdbname is not an option of a replicate (qksql --help lists them): it is ignored"))
      << ::testing::PrintToString(lines.lines());
}

TEST_F(cli_man_threads, a_work_order_no_driver_takes_ends_the_run) {
  qksql_config_flags options;
  parse(options, {"--operation=backup", "--account=ACME/sql", "--id=admin", "--password=secret",
                  "--send-adhoc-request=false", "SQLDEMO/Sales"});
  options.ctlcallport = closed_port();
  line_capture lines;
  cli_man cli(options, widtype::parse("COD-1"), qksql_assist::factory());
  EXPECT_EQ(cli.run(), EXIT_MISC);
  EXPECT_TRUE(lines.contains("No driver for snapup work orders is built into this qksql"));
}

// Browses of the simulated estate, as the program's start leaves the options for them.
class cli_man_browse : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    sim::faults::set("connect -> delay ms=0");
    ASSERT_TRUE(keys_.ok());
  }
  void TearDown() override {
    runstage::reset();
    estate_test::TearDown();
  }
  int32_t browse(const std::vector<std::string>& args, int32_t timeout_seconds = 300) {
    qksql_config_flags options;
    parse(options, args);
    options.snapupbrowsetimeoutsecs = timeout_seconds;
    options.hostname = "SQLDEMO";
    options.ntorsqlauth = "ntauthentication";
    options.sqltimeoutsecs = 15;
    options.enable_instance_detection = true;
    options.primary = true;
    cli_man cli(options, widtype::parse("COD-1"), qksql_assist::factory());
    return cli.run();
  }
  test_keys keys_;
};

TEST_F(cli_man_browse, the_answer_is_printed_as_a_table_or_as_xml) {
  sup_test::user_log log;
  EXPECT_EQ(browse({"--operation=BROWSE"}), EXIT_OK);
  EXPECT_TRUE(log.contains("<12552>Browse response:\n"
                           "               Name    Date    Size        Type    User  \n"
                           " -------------------  ------  ------  ----------  ------ \n"
                           "            SQLDEMO                    instance          \n"
                           "  SQLDEMO\\REPORTING                    instance          \n"));
  EXPECT_EQ(browse({"--operation=browse", "--format=XML", "SQLDEMO\\REPORTING", "SQLDEMO"}), EXIT_OK);
  EXPECT_TRUE(log.contains("<12553>Only one browse target can be specified at a time."));
  EXPECT_TRUE(log.contains("<12552>Browse response:\n<browse path=\"SQLDEMO\\REPORTING\">\n"));
  EXPECT_TRUE(log.contains(" name=\"ReportServer\" "));
  // Nothing below a database: the path is named, and the run fails.
  EXPECT_EQ(browse({"--operation=browse", "SQLDEMO/Sales/f-0"}), EXIT_MISC);
  EXPECT_TRUE(log.contains("Specified path 'SQLDEMO/Sales/f-0' does not exist or is not accessible"));
}

TEST_F(cli_man_browse, an_answer_that_does_not_come_ends_the_wait) {
  // The connection to the instance takes longer than the browse may wait.
  sim::faults::set("connect -> delay ms=3000");
  sup_test::user_log log;
  EXPECT_EQ(browse({"--operation=browse", "SQLDEMO\\REPORTING"}, 1), EXIT_MISC);
  EXPECT_TRUE(log.contains("No browse answer came within 1 seconds (--snapupbrowsetimeoutsecs)"));
  EXPECT_TRUE(log.contains("Specified path 'SQLDEMO\\REPORTING' does not exist or is not accessible"));
}

}  // namespace cli_man_tests
