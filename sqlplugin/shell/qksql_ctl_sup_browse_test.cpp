// Browsing the simulated estate (SQLDEMO with its default instance and REPORTING) through the
// supervisor, as the agent browses, against golden answers: the instances (message versions 5 and
// 4), the databases of an instance, unfiltered and through the user's smart filters, one database;
// paths that are not there (a database the instance lacks, a path below a database): nothing
// listed, maxelems -1, the reason naming the path and what its level holds, and the process's
// exit code EXIT_MISC; an instance that cannot be connected to, which fails the same way; an
// availability group's listener; and paths naming a host or an instance
// that is not this host's, which are refused by name (with the host's instances) and answered -1
// without any attempt to connect (the SQL credentials never leave for them), with and without
// instance detection.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "browse/browse_answer.h"
#include "capture.h"
#include "sim/faults.h"
#include "sqlplugin/shell/qksql_ctl_sup_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace qksql_ctl_sup_browse_tests {

namespace {

using namespace sup_test;
using t = ctl_message::type;

class qksql_ctl_sup_browse : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    xflag[14] |= 0x4000;
    // Every attempt to connect fires this rule, which the estate's journal records.
    sim::faults::set("connect -> delay ms=0");
    h = std::make_unique<harness>();
    h->options.hostname = "SQLDEMO";
    h->options.ntorsqlauth = "ntauthentication";
    h->options.sqltimeoutsecs = 15;
    h->options.enable_instance_detection = true;
    h->options.primary = true;
    h->start();
  }
  void TearDown() override {
    h->from_agent(ctl_messagep(new ctl_message(t::cancel)));
    EXPECT_EQ(h->ended(), EXIT_CANCELED);
    h.reset();
    xflag[14] &= ~0x4000u;
    runstage::reset();
    estate_test::TearDown();
  }

  // The answer to a browse of the path in the message version; attempts counts the attempts to
  // connect the browse made.
  ctl_messagep browse(const char* path, int32_t msgver, int* attempts = nullptr) {
    ctl_messagep request(new ctl_message(t::browse_contents));
    request->set_req_browse_contents(pidtype("SQL", 3006), ustring(path));
    request->set_int(ctl_message::attr::msgver, msgver);
    request->set_ack(true);
    request->set_mid("1/1/33");
    return browse(request, attempts);
  }
  ctl_messagep browse(const ctl_messagep& request, int* attempts = nullptr) {
    mark();
    const ctl_queuep reply(new ctl_queue("browse-reply"));
    EXPECT_EQ(h->from_agent(request, reply), ctl_queue::enqueued_ret);
    ctl_messagep answer;
    ctl_queuep none;
    EXPECT_EQ(reply->dequeue(answer, none, 30), ctl_queue::dequeued_ret);
    if (attempts) {
      *attempts = 0;
      for (const std::string& line : journal("fault")) *attempts += line.find("fired at connect") != std::string::npos;
    }
    return answer;
  }

  // The answer's entries as "tag name type" lines.
  static std::vector<std::string> entries(const ctl_messagep& answer) {
    std::vector<std::string> out;
    if (!answer) return out;
    for (const xml_messagep& e : answer->element()->children)
      if (e && e->tag != "header")
        out.push_back(e->tag.to_std() + " " + e->get_unescaped("name").to_std() + " " +
                      e->get_unescaped(e->exists("type") ? "type" : "fstype").to_std());
    return out;
  }

  std::unique_ptr<harness> h;
};

// An answer's content for comparison with a golden answer: the estate's databases take their
// creation times from the clock of the day the estate was made, so those read "(created)".
std::string golden_form(const ctl_messagep& answer) {
  return std::regex_replace(canonical_without_mid(answer), std::regex(R"re(date="[0-9][^"]*")re"),
                            R"re(date="(created)")re");
}

TEST_F(qksql_ctl_sup_browse, instances_databases_and_a_path_below_a_database) {
  int attempts = -1;
  // No path: the instances of this host, without a connection; the older answer for message
  // version 4.
  ctl_messagep answer = browse("", 5, &attempts);
  EXPECT_EQ(canonical_without_mid(answer), browse_test_support::canonical(read_shell_testdata("browse_instances.xml")));
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(h->sup->get_exit_code(), 0);
  answer = browse("", 4);
  EXPECT_EQ(canonical_without_mid(answer),
            browse_test_support::canonical(read_shell_testdata("browse_instances_msgver4.xml")));

  // An instance: its databases, through one connection.
  answer = browse("SQLDEMO\\REPORTING", 5, &attempts);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(golden_form(answer), browse_test_support::canonical(read_shell_testdata("browse_databases.xml")));

  // The same through the user's smart filters (a pattern, a number, a date), named in the label.
  answer = browse(browse_test_support::message_of(read_shell_testdata("browse_databases_filtered_request.xml")));
  EXPECT_EQ(golden_form(answer), browse_test_support::canonical(read_shell_testdata("browse_databases_filtered.xml")));

  // A database: its information.
  answer = browse("SQLDEMO/Sales", 5, &attempts);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(entries(answer), std::vector<std::string>{"file DBinfo info"});
  EXPECT_EQ(h->sup->get_exit_code(), 0);

  // A path that is not there lists nothing, not even what the instance detection found for its
  // check: the answer's reason (and the user log's Error) names the path and what its level holds;
  // the process's exit code records the failure. Both message versions say it.
  const std::string databases = "; its databases: HumanResources, Inventory, master, model, msdb, Sales, tempdb";
  const struct {
    const char* path;
    std::string why;
  } missing[] = {
      {"SQLDEMO/Salse", "the instance SQLDEMO has no database Salse" + databases},
      {"SQLDEMO/Salse/f-0", "the instance SQLDEMO has no database Salse" + databases},
      {"SQLDEMO/Sales/f-0", "a browse lists no deeper than a database (SQLDEMO/Sales is one)"},
  };
  for (const auto& m : missing) {
    for (int32_t msgver : {5, 4}) {
      SCOPED_TRACE(std::string(m.path) + " version " + std::to_string(msgver));
      line_capture lines;
      answer = browse(m.path, msgver);
      EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
      EXPECT_EQ(entries(answer), std::vector<std::string>{});
      EXPECT_EQ(answer->get_int(ctl_message::attr::errno_), kBrowsePathNotThere);
      EXPECT_EQ(answer->get_attr(ctl_message::attr::errdesc).to_std(), m.why);
      EXPECT_TRUE(lines.contains(std::string("Browse of \"") + m.path + "\" refused: " + m.why));
      EXPECT_EQ(h->sup->get_exit_code(), EXIT_MISC);
    }
  }
}

// An instance of this host that cannot be connected to (its logins refused, or it is stopped) fails
// the browse of it and of its databases, naming that: it is neither an instance without databases
// nor one that lacks the database.
TEST_F(qksql_ctl_sup_browse, an_instance_that_cannot_be_connected_to_fails_its_browse) {
  sim::faults::set("connect -> fail code=18456");
  for (const char* path : {"SQLDEMO", "SQLDEMO/Sales"}) {
    SCOPED_TRACE(path);
    line_capture lines;
    const ctl_messagep answer = browse(path, 5);
    EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
    EXPECT_EQ(entries(answer), std::vector<std::string>{});
    EXPECT_EQ(answer->get_attr(ctl_message::attr::errdesc).to_std(), "the instance SQLDEMO could not be connected to");
    EXPECT_TRUE(lines.contains(std::string("Browse of \"") + path +
                               "\" refused: the instance SQLDEMO could not be connected to"));
    EXPECT_EQ(h->sup->get_exit_code(), EXIT_MISC);
  }
}

// On an availability group's listener the listener's own name is browsed: its group's instance
// element is cut to the host, which is connected to; another host still is not.
TEST_F(qksql_ctl_sup_browse, the_listener_of_an_availability_group) {
  make("ag");
  sim::faults::set("connect -> delay ms=0");
  h->options.hostname = "AGSALESL";
  h->options.show_db_in_availability_group = true;
  line_capture lines;
  int attempts = -1;
  ctl_messagep answer = browse("", 5, &attempts);
  EXPECT_EQ(entries(answer), std::vector<std::string>{"dir AGSALESL\\AGSALES Availability Group"});
  answer = browse("AGSALESL\\AGSALES", 5, &attempts);
  EXPECT_TRUE(lines.contains("availability_cluster connect to listener AGSALESL of availability group: AGSALES"));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(entries(answer), std::vector<std::string>{"dir Orders db"});
  answer = browse("SQLNODE1\\AGSALES", 5, &attempts);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
}

TEST_F(qksql_ctl_sup_browse, a_path_off_this_host_is_never_connected) {
  constexpr const char* kNone = "the path names no SQL Server instance";
  struct row {
    const char* path;
    bool detection;
    const char* refusal;
  } rows[] = {
      {"OTHERHOST", true,
       "\"OTHERHOST\" is not a SQL Server instance of this host (SQLDEMO), and is not connected to; the host's "
       "instances: SQLDEMO, SQLDEMO\\REPORTING"},
      {"OTHERHOST/Sales", true, "\"OTHERHOST\" is not a SQL Server instance of this host (SQLDEMO)"},
      {"SQLDEMO\\NOSUCH", true, "\"SQLDEMO\\NOSUCH\" is not a SQL Server instance of this host (SQLDEMO)"},
      {"10.0.0.7\\SQLDEMO", true, "\"10.0.0.7\\SQLDEMO\" is not a SQL Server instance of this host (SQLDEMO)"},
      {"OTHERHOST", false, "\"OTHERHOST\" is not a SQL Server instance of this host (SQLDEMO)"},
      {"OTHERHOST\\SQLDEMO/Sales", false,
       "\"OTHERHOST\\SQLDEMO\" is not a SQL Server instance of this host (SQLDEMO)"},
      // A longer name that starts with this host's is another host.
      {"SQLDEMO.evil.example/Sales", false,
       "\"SQLDEMO.evil.example\" is not a SQL Server instance of this host (SQLDEMO)"},
      {"/", true, kNone},
      {"/", false, kNone},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + (r.detection ? " with detection" : " without detection"));
    h->options.enable_instance_detection = r.detection;
    int attempts = -1;
    line_capture lines;
    const ctl_messagep answer = browse(r.path, 5, &attempts);
    EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
    EXPECT_EQ(entries(answer), std::vector<std::string>{});
    EXPECT_EQ(attempts, 0);
    // The refusal names the server and this host, in the user log and in the answer.
    EXPECT_TRUE(lines.contains(std::string("Browse of \"") + r.path + "\" refused: " + r.refusal)) << r.refusal;
    EXPECT_EQ(answer->get_attr(ctl_message::attr::errdesc).to_std().rfind(r.refusal, 0), 0u);
    EXPECT_EQ(lines.contains("instance is not available..."), r.detection);
  }
  // Without detection an instance of this host is still listed.
  h->options.enable_instance_detection = false;
  int attempts = -1;
  const ctl_messagep answer = browse("sqldemo\\REPORTING", 5, &attempts);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), 6);
  EXPECT_EQ(attempts, 1);
}

}  // namespace

}  // namespace qksql_ctl_sup_browse_tests
