// The plug-in end to end where it meets what it does not control: the user's scripts (what their
// environment tells them, a cancel or a signal while they run), the peers it talks to (the agent
// that started it, a host a browse path names) and the secrets it hands on. Each test runs the
// programs of the build on a root of its own, as e2e_test.cpp does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_root.h"

namespace {

using e2e::root;

// A run's agent and plug-in output, for the failure messages.
std::string context_of(const root& r, const child_result& agent) {
  return "agent:\n" + agent.out + agent.err + "\nqksql:\n" + r.plugin_output();
}

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Browse sends the SQL Server login only to this host's instances: a path whose host merely starts
// with this host's name is another host, refused without a connection, also when the instances are
// not listed first.
TEST(e2e_browse, a_host_that_only_starts_with_this_hosts_name_is_refused) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result agent = r.agent_run({"--op=browse", "--path=SQLDEMO.evil.example/Sales", "--plugin-flag",
                                          "enable-instance-detection=false", "--plugin-flag", "sqllogin=sa"});
  const std::string plugin = r.plugin_output();
  EXPECT_EQ(agent.exit_byte, 0) << context_of(r, agent);
  EXPECT_TRUE(says(plugin, "Browse of \"SQLDEMO.evil.example/Sales\" refused: \"SQLDEMO.evil.example\" is not a SQL "
                           "Server instance of this host (SQLDEMO)"))
      << context_of(r, agent);
  for (const std::string& bad : r.leftovers()) ADD_FAILURE() << bad;
}

}  // namespace
