// Browsing the simulated estate (SQLDEMO with its default instance and REPORTING) through the
// supervisor, as the agent browses: the instances, the databases of an instance, one database, a
// path below a database (nothing listed: maxelems -1 and the process's exit code EXIT_MISC), the
// older answer of message version 4, and paths naming a host or an instance that is not this
// host's, which are answered -1 without any attempt to connect (the SQL credentials never leave
// for them), with and without instance detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/exitcodes.h"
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
    mark();
    ctl_messagep request(new ctl_message(t::browse_contents));
    request->set_req_browse_contents(pidtype("SQL", 3006), ustring(path));
    request->set_int(ctl_message::attr::msgver, msgver);
    request->set_ack(true);
    request->set_mid("1/1/33");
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

TEST_F(qksql_ctl_sup_browse, instances_databases_and_a_path_below_a_database) {
  int attempts = -1;
  // No path: the instances of this host, without a connection.
  ctl_messagep answer = browse("", 5, &attempts);
  EXPECT_EQ(canonical_without_mid(answer), browse_test_support::canonical(read_shell_testdata("browse_instances.xml")));
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(h->sup->get_exit_code(), 0);
  answer = browse("", 4);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), 2);
  EXPECT_STREQ(answer->get_attr(ctl_message::attr::msgver).c_str(), "3");
  EXPECT_EQ(entries(answer), (std::vector<std::string>{"dir SQLDEMO instance", "dir SQLDEMO\\REPORTING instance"}));

  // An instance: its databases, through one connection.
  answer = browse("SQLDEMO\\REPORTING", 5, &attempts);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), 6);
  const std::vector<std::string> databases = entries(answer);
  ASSERT_EQ(databases.size(), 6u);
  for (const char* name : {"dir master db", "dir ReportServer db", "dir ReportServerTempDB db"})
    EXPECT_NE(std::find(databases.begin(), databases.end(), name), databases.end()) << name;
  ASSERT_TRUE(answer->element()->find_child("header"));
  EXPECT_STREQ(answer->element()->find_child("header")->get("numcolumns").c_str(), "5");

  // A database: its information.
  answer = browse("SQLDEMO/Sales", 5, &attempts);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(entries(answer), std::vector<std::string>{"file DBinfo info"});
  EXPECT_EQ(h->sup->get_exit_code(), 0);

  // Below a database nothing is listed: the answer keeps what the instance detection found and
  // reads as incomplete; the process's exit code records the failure.
  answer = browse("SQLDEMO/Sales/f-0", 5, &attempts);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
  EXPECT_EQ(entries(answer), (std::vector<std::string>{"dir SQLDEMO instance", "dir SQLDEMO\\REPORTING instance"}));
  EXPECT_EQ(h->sup->get_exit_code(), EXIT_MISC);
}

TEST_F(qksql_ctl_sup_browse, a_path_off_this_host_is_never_connected) {
  struct row {
    const char* path;
    bool detection;
  } rows[] = {
      {"OTHERHOST", true},
      {"OTHERHOST/Sales", true},
      {"SQLDEMO\\NOSUCH", true},
      {"10.0.0.7\\SQLDEMO", true},
      {"OTHERHOST", false},
      {"OTHERHOST\\SQLDEMO/Sales", false},
      {"/", true},
      {"/", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + (r.detection ? " with detection" : " without detection"));
    h->options.enable_instance_detection = r.detection;
    int attempts = -1;
    const ctl_messagep answer = browse(r.path, 5, &attempts);
    EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
    EXPECT_EQ(attempts, 0);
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
