// Cluster and availability-group discovery over the sample estate's cluster SQLCLU (nodes
// SQLNODE1 to SQLNODE3, group AGSALES with the listener AGSALESL), and the replicas of a group.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sql_text_test_support.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "standins/win/clusapi.h"

namespace {

using sql_test::s;

// Holds every test of this class to a balance: the count of open cluster handles after the test
// must equal the count taken before it, so a discovery call that leaks a handle fails the test
// that made it.
class sql_cluster : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    // The estate is made before the count is taken, so only what the test body does to the handles
    // is measured.
    make("ag");
    handles_before_ = cluster_open_handles();
  }
  // Every path of every discovery call closes the cluster handles it opened.
  void TearDown() override {
    // Compared before the base class takes the simulation down. EXPECT rather than ASSERT, because
    // a mismatch must not skip the base cleanup, which later tests rely on.
    EXPECT_EQ(cluster_open_handles(), handles_before_);
    estate_test::TearDown();
  }
  // Flattens each element to "tag fstype name", for example "dir instance SQLDEMO", so that one
  // comparison covers the contents, the number and the order of the results.
  std::vector<std::string> elements(const std::vector<xml_messagep>& out) {
    std::vector<std::string> texts;
    for (const auto& e : out)
      texts.push_back(s(e->tag) + " " + s(e->get_unescaped("fstype")) + " " + s(e->get_unescaped("name")));
    return texts;
  }

  int64_t handles_before_ = 0;
};

TEST_F(sql_cluster, availability_group_network_names) {
  ustring group;
  // The listener is asked for in lower case and still matches; the name handed back is that of the
  // group, not of the listener.
  EXPECT_TRUE(sqlconnect::is_alwayson("agsalesl", group));
  EXPECT_EQ(s(group), "AGSALES");
  // A node of the cluster is no network name of a group.
  EXPECT_FALSE(sqlconnect::is_alwayson("SQLNODE1"));
  // This host has no cluster: stand-alone.
  line_capture lines;
  EXPECT_FALSE(sqlconnect::is_alwayson("SQLDEMO"));
  // The answer false is the same as for the node above; only this line shows that the missing
  // cluster was the reason.
  EXPECT_TRUE(lines.contains("Working on stand alone environment."));
}

TEST_F(sql_cluster, nodes_and_stand_alone_hosts) {
  bool node = false;
  // Two answers come back: the return value says whether the host belongs to a cluster, the flag
  // whether the name is that of a node. The cluster's own name therefore gives true with the flag
  // false.
  EXPECT_TRUE(sqlconnect::is_working_on_node("SQLNODE2", &node));
  EXPECT_TRUE(node);
  EXPECT_TRUE(sqlconnect::is_working_on_node("SQLCLU", &node));
  // The flag was still true from the call before, so this also shows that the call writes it in
  // both cases.
  EXPECT_FALSE(node);
  EXPECT_FALSE(sqlconnect::is_working_on_node("SQLDEMO", &node));
}

TEST_F(sql_cluster, instances_offered_for_browsing) {
  // The two expected lists differ for a listener: its element is named listener\group, while the
  // plain list gets the listener alone.
  struct row {
    const char* host;
    std::vector<std::string> elements;
    std::vector<std::string> names;
  } rows[] = {
      {"SQLDEMO", {"dir instance SQLDEMO", "dir instance SQLDEMO\\REPORTING"}, {"SQLDEMO", "SQLDEMO\\REPORTING"}},
      {"AGSALESL", {"dir Availability Group AGSALESL\\AGSALES"}, {"AGSALESL"}},
      {"SQLNODE1", {"dir instance SQLNODE1"}, {"SQLNODE1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    std::vector<xml_messagep> out;
    stringlist names;
    // The return value is the number of elements offered, so it is checked against the same row.
    EXPECT_EQ(sqlconnect::get_available_instances(out, &names, r.host), static_cast<int32_t>(r.elements.size()));
    EXPECT_EQ(elements(out), r.elements);
    std::vector<std::string> got;
    for (const auto& n : names) got.push_back(s(n));
    EXPECT_EQ(got, r.names);
  }
  std::vector<xml_messagep> out;
  // An unknown host answers -1, which keeps it apart from a count of zero. The list of names may
  // be null here.
  EXPECT_EQ(sqlconnect::get_available_instances(out, nullptr, "NOHOST"), -1);
}

TEST_F(sql_cluster, resources_are_brought_online_with_retries) {
  // The scripted results are taken in turn per resource, so each row scripts a resource of its own.
  struct row {
    const char* faults;
    const char* resource;
    // Goes into sqlclusterservicetimeoutsecs, which bounds the attempts. With 60, the answers 997
    // and 5023 are followed by another try and the third answer, 0, succeeds; with 1, the answer
    // 997 is final and the 0 behind it is not reached.
    int32_t tries;
    int answer;
    const char* line;  // a user-log line that must be written ("" none)
  } rows[] = {
      {"", "AGSALES_AGSALESL", 60, 1, ""},
      {"cluster.online name=AGSALES_AGSALESL -> results list=997,5023,0", "AGSALES_AGSALESL", 60, 1, ""},
      // One try only: the first answer that is not success ends it.
      {"cluster.online name=AGSALES -> results list=997,0", "AGSALES", 1, 0, ""},
      {"cluster.online name=AGSALES -> fail code=5", "AGSALES", 60, 0,
       "Cluster resource 'AGSALES' could not be put online. Error code:5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.faults);
    sim::faults::set(r.faults);
    sql_options().sqlclusterservicetimeoutsecs = r.tries;
    line_capture lines;
    EXPECT_EQ(sqlconnect::online_cluster_resource("SQLCLU", r.resource), r.answer);
    // An empty text means that the row makes no demand on the log, not that the log must stay
    // empty.
    if (*r.line) {
      EXPECT_TRUE(lines.contains(r.line));
    }
  }
  // The script outlives the loop, so it is cleared before the unscripted calls below.
  sim::faults::set("");
  EXPECT_EQ(sqlconnect::offline_cluster_resource("SQLCLU", "AGSALES_AGSALESL"), 1);
  line_capture lines;
  EXPECT_EQ(sqlconnect::online_cluster_resource("SQLCLU", "NOSUCH"), 0);
  // The text shows that the call failed on opening the resource, before any attempt to bring it
  // online.
  EXPECT_TRUE(lines.contains("Error opening cluster resource: 5007"));
}

TEST_F(sql_cluster, a_group_listener_connection_and_its_replicas) {
  sqlconnect c(true, "SQLNODE1", "", "", "AGSALES");
  // Everything below needs the connection, so the test stops here without one.
  ASSERT_TRUE(c.is_connected());
  EXPECT_EQ(s(c.get_port()), "1433");
  std::vector<qksql_replicap> replicas;
  ustring preference;
  stringlist listeners;
  // The return value and the size of the vector must both be 3, because the checks below index the
  // replicas up to 2.
  ASSERT_EQ(c.get_replicas_info("AGSALES", replicas, preference, listeners), 3);
  ASSERT_EQ(replicas.size(), 3u);
  EXPECT_EQ(s(replicas[0]->get_name()), "SQLNODE1");
  EXPECT_TRUE(replicas[0]->is_primary());
  EXPECT_EQ(s(replicas[0]->get_availability_mode()), "synchronouscommit");
  EXPECT_EQ(replicas[0]->get_backup_priority(), 50);
  EXPECT_FALSE(replicas[1]->is_primary());
  EXPECT_EQ(s(replicas[1]->get_secondary_connection_mode()), "allowallconnections");
  EXPECT_EQ(s(replicas[2]->get_name()), "SQLNODE3");
  EXPECT_EQ(s(replicas[2]->get_availability_mode()), "asynchronouscommit");
  EXPECT_EQ(replicas[2]->get_backup_priority(), 70);
  EXPECT_EQ(s(preference), "Secondary");
  EXPECT_EQ(s(listeners.join(',')), "AGSALESL");
  EXPECT_TRUE(c.is_sql2012_or_later());
}

}  // namespace

namespace {

// One connection is used throughout while the group's file changes beneath it, so each call must
// pick up the current state of the replicas rather than that of an earlier call.
TEST_F(sql_cluster, only_connected_replicas_are_kept) {
  // Edits the secondary's row of the group's file.
  auto secondary = [&](const std::string& from, const std::string& to) {
    const std::string path = dir() / "ags/AGSALES.conf";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    // The search starts at the row of SQLNODE2, so the same state text in an earlier row is left
    // alone.
    const size_t at = conf.find(from, conf.find("SQLNODE2\t"));
    // A failed ASSERT leaves only this lambda; the test itself goes on with the file unedited.
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, from.size(), to);
    sim::write_file_atomic(path, conf);
  };
  sqlconnect c(true, "SQLNODE1", "", "", "AGSALES");
  ASSERT_TRUE(c.is_connected());
  // The names are joined in the order returned, each followed by a space, hence the trailing space
  // in the expected texts.
  auto kept = [&] {
    std::vector<qksql_replicap> replicas;
    ustring preference;
    stringlist listeners;
    c.get_replicas_info("AGSALES", replicas, preference, listeners);
    std::string names;
    for (const auto& r : replicas) names += s(r->get_name()) + " ";
    return names;
  };
  // Connected in any mix of case is connected.
  secondary("\tConnected\tOnline", "\tcONNECTED\tOnline");
  EXPECT_EQ(kept(), "SQLNODE1 SQLNODE2 SQLNODE3 ");
  // Edits build on each other: the text searched for is the mixed-case one that the first edit
  // left behind.
  secondary("\tcONNECTED\tOnline", "\tDisconnected\tOffline");
  line_capture lines;
  EXPECT_EQ(kept(), "SQLNODE1 SQLNODE3 ");
  EXPECT_TRUE(
      lines.contains("Skipping replica 'SQLNODE2' connection state: 'Disconnected' operational state: 'Offline'."));
}

TEST_F(sql_cluster, database_membership_in_a_group) {
  const upath_sql orders("SQLNODE1/Orders", 3, "/", false);
  EXPECT_TRUE(sqlconnect::is_db_in_avgroup(orders));
  EXPECT_TRUE(sqlconnect::is_db_in_avgroup(orders, "AGSALES", "SQLNODE2"));
  // The same database and replica as above, so the group name alone turns the answer to false.
  EXPECT_FALSE(sqlconnect::is_db_in_avgroup(orders, "AGOTHER", "SQLNODE2"));
  // A restore under a new name asks about the new name.
  sql_options().newdbname = "Orders2";
  // The path is the one that answered true above; only the option differs. The fixture resets the
  // options after the test.
  EXPECT_FALSE(sqlconnect::is_db_in_avgroup(orders));
}

}  // namespace
