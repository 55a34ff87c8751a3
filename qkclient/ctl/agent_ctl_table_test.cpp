/*
 * Checks that the agent's table keeps remote and local managers apart and that a greeting's key
 * reaches the remote ones only. The tests use the table both directly and through its base class,
 * since the static type decides which manager map the non-state calls work on.
 */
#include "ctl/agent_ctl_table.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "ctl/ctl_conn_test_support.h"

namespace agent_ctl_table_tests {

class agent_ctl_table_test : public ctl_test::table_tracing_test {};

TEST_F(agent_ctl_table_test, a_greeting_key_finds_remote_managers_only) {
  agent_ctl_table table;
  ctl_table& as_control_table = table;  // the connection's greeting sees the base class
  ctl_statep remote_state = ctl_test::new_state("R", 1);
  ctl_statep local_state = ctl_test::new_state("L", 1);
  table.enter_manager("3060-R#1", ctl_remotep(new ctl_remote(remote_state)));
  // Through the base reference this stores into the local map; called on table itself, the name
  // would find only the form that takes a ctl_remotep.
  as_control_table.enter_manager("3060-L#1", ctl_manp(new ctl_test::idle_manager(&table, local_state)));

  line_capture lines;
  EXPECT_EQ(as_control_table.lookup_manager_statep("3060-R#1").get(), remote_state.get());
  EXPECT_TRUE(lines.contains("agent_ctl_table::lookup_manager_statep(3060-R#1)"));
  // The local manager stays in the base table's map, but the agent routes greetings to remote
  // managers alone.
  EXPECT_FALSE(as_control_table.lookup_manager_statep("3060-L#1"));
  // The same key is found through the base and missed through the derived type: two maps, chosen
  // by the type of the expression.
  EXPECT_TRUE(as_control_table.lookup_manager("3060-L#1"));
  EXPECT_FALSE(table.lookup_manager("3060-L#1"));
  EXPECT_FALSE(as_control_table.lookup_manager_statep("3060-nobody#1"));
}

TEST_F(agent_ctl_table_test, remote_managers_by_key) {
  agent_ctl_table table;
  ctl_statep first = ctl_test::new_state("W", 1);
  ctl_statep second = ctl_test::new_state("W", 2);
  table.enter_manager("k", ctl_remotep(new ctl_remote(first)));
  table.enter_manager("k", ctl_remotep(new ctl_remote(second)));  // replaces
  EXPECT_EQ(table.lookup_manager("k")->get_state().get(), second.get());
  EXPECT_EQ(table.lookup_manager_statep("k").get(), second.get());

  ctl_remotep out = table.remove_manager("k");
  ASSERT_TRUE(out);
  // The replaced first manager does not come back: after this removal the key is empty.
  EXPECT_EQ(out->get_state().get(), second.get());
  EXPECT_FALSE(table.lookup_manager("k"));
  EXPECT_FALSE(table.lookup_manager_statep("k"));

  line_capture lines;
  EXPECT_FALSE(table.remove_manager("k"));
  EXPECT_TRUE(lines.contains("agent_ctl_table::remove_manager() could not find key 'k'"));
}

}  // namespace agent_ctl_table_tests
