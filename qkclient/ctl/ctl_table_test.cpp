/*
 * Tests the table with managers and supervisors whose threads are not started here. Messages
 * therefore stay on the receive queues, where the tests count them or take them off by hand. The
 * fixture gives each test a fresh table, while the test of the table's end builds its own in an
 * inner scope to control when it is destroyed. Pointer comparisons check that the table returns
 * the same objects that were entered.
 */
#include "ctl/ctl_table.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "ctl/ctl_conn_test_support.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_table_tests {

namespace {

using namespace ctl_test;

// The empty queue handles give each state its own pair of queues, so counts stay separate even for
// states with equal ids.
ctl_statep state_for(const pidtype& pid, const widtype& wid, const id_record& cid = id_record()) {
  return ctl_statep(new ctl_state(cid, pid, wid, "qktar", ctl_queuep(), ctl_queuep()));
}

class ctl_table_test : public ctl_test::table_tracing_test {
 protected:
  ctl_manp manager(ctl_statep state) { return ctl_manp(new idle_manager(&table, std::move(state))); }
  ctl_table table;
};

TEST_F(ctl_table_test, managers_and_connections_by_key) {
  ctl_statep first = state_for(pidtype("mssql", 3060), widtype("W", 1));
  ctl_statep second = state_for(pidtype("mssql", 3060), widtype("W", 2));
  EXPECT_FALSE(table.lookup_manager("3060-W#1"));
  EXPECT_FALSE(table.lookup_manager_statep("3060-W#1"));
  table.enter_manager("3060-W#1", manager(first));
  // Both managers use one key but have different states, so the state pointer shows which of them
  // is in the table.
  table.enter_manager("3060-W#1", manager(second));  // replaces
  EXPECT_EQ(table.lookup_manager_statep("3060-W#1").get(), second.get());
  EXPECT_EQ(table.manager_keys().size(), 1u);
  ctl_manp out = table.remove_manager("3060-W#1");
  ASSERT_TRUE(out);
  // The returned handle keeps the manager usable although its entry is gone.
  EXPECT_EQ(out->get_state().get(), second.get());
  EXPECT_FALSE(table.lookup_manager("3060-W#1"));

  line_capture lines;
  EXPECT_FALSE(table.remove_connection("127.0.0.1:5000"));
  // This line is written only while table tracing is on, so the test depends on the fixture for
  // that.
  EXPECT_TRUE(lines.contains("ctl_table::remove_connection() could not find key '127.0.0.1:5000'"));
  ctl_connectionp c(new ctl_connection(&table, first, ipaddr()));
  table.enter_connection("127.0.0.1:5000", c);
  EXPECT_EQ(table.lookup_connection("127.0.0.1:5000").get(), c.get());
  EXPECT_EQ(table.remove_connection("127.0.0.1:5000").get(), c.get());
  EXPECT_FALSE(table.lookup_connection("127.0.0.1:5000"));
}

TEST_F(ctl_table_test, the_supervisor_and_its_queues) {
  ctl_messagep m(new ctl_message(ctl_mtype::workorder_status));
  // Without a supervisor a post is refused with null_ret; nothing is stored for a supervisor set
  // later.
  EXPECT_EQ(table.post_to_sup(m, ctl_queuep()), ctl_queue::null_ret);
  EXPECT_EQ(table.send_via_sup(m, ctl_queuep()), ctl_queue::null_ret);
  EXPECT_FALSE(table.get_sup_recvq());
  EXPECT_FALSE(table.terminate_plugins());

  client_config_flags* no_options = nullptr;
  ctl_statep sup_state = state_for(pidtype("mssql", 3060), widtype("SUP", 0));
  ctl_supp sup(new idle_sup(no_options, &table, sup_state));
  table.set_sup(sup);
  EXPECT_EQ(sup->get_exit_code(), -1);
  EXPECT_EQ(table.get_sup_recvq().get(), sup_state->recv_queue().get());
  EXPECT_EQ(table.get_sup_sendq().get(), sup_state->send_queue().get());
  EXPECT_EQ(table.post_to_sup(m, ctl_queuep()), ctl_queue::enqueued_ret);
  // No thread empties the queue, so the posted message is still there to be counted.
  EXPECT_EQ(sup_state->recv_queue()->count(), 1);

  line_capture lines;
  ctl_supp other(new idle_sup(no_options, &table, state_for(pidtype("mssql", 3060), widtype("SUP", 1))));
  // The local handle sup keeps the first supervisor alive, so only the table's handle changes
  // here.
  table.set_sup(other);
  EXPECT_TRUE(lines.contains("<6691>CTL: SUP is being overwritten!"));
  EXPECT_EQ(table.get_sup().get(), other.get());
}

// A supervisor whose last holder is the table, and whose end takes a manager of its own out of the
// table (as the work-order driver's browse session does).
class deregistering_sup : public idle_sup {
 public:
  deregistering_sup(ctl_table* table, ctl_statep state) : idle_sup(nullptr, table, std::move(state)), table_(table) {}
  // Runs while the table is being destroyed. The removal succeeds only if the manager map still
  // exists and still holds the entry.
  ~deregistering_sup() override { removed = static_cast<bool>(table_->remove_manager("k-browse")); }
  // Static because the test reads it after the supervisor object is gone.
  static inline bool removed = false;

 private:
  ctl_table* table_;
};

TEST(ctl_table_end, the_supervisor_ends_while_the_table_is_whole) {
  {
    ctl_table table;
    table.enter_manager("k-browse", ctl_manp(new idle_manager(&table, state_for(pidtype("mssql", 3060), widtype("B", 1)))));
    // The temporary handle is moved into the table, which makes the table the last holder. Leaving
    // the scope then runs ~ctl_table, whose release of the supervisor triggers the removal of
    // "k-browse".
    table.set_sup(ctl_supp(new deregistering_sup(&table, state_for(pidtype("mssql", 3060), widtype("SUP", 0)))));
  }
  EXPECT_TRUE(deregistering_sup::removed);
}

TEST_F(ctl_table_test, terminating_the_plugins_cancels_every_work_order_manager_once) {
  ctl_statep a = state_for(pidtype("mssql", 3060), widtype("A", 1));
  ctl_statep b = state_for(pidtype("mssql", 3060), widtype("B", 1));
  // A second state with the same work order B#1, entered under another key, makes the search by id
  // ambiguous.
  ctl_statep b_again = state_for(pidtype("mssql", 3060), widtype("B", 1));
  table.enter_manager("k-a", manager(a));
  table.enter_manager("k-b", manager(b));
  table.enter_manager("k-b2", manager(b_again));
  ctl_supp sup(new idle_sup(nullptr, &table, state_for(pidtype("mssql", 3060), widtype("SUP", 0))));
  table.set_sup(sup);

  // By id: exactly one manager, even when two carry the id.
  sup->cancel_all_plugins("B#1");
  EXPECT_EQ(a->recv_queue()->count(), 0);
  // Which of the two comes first depends on the order of the map's keys, so only the sum is
  // checked.
  EXPECT_EQ(b->recv_queue()->count() + b_again->recv_queue()->count(), 1);
  sup->cancel_all_plugins("nobody#3");
  // An unknown id reaches nobody, so the total stays at the 1 from before.
  EXPECT_EQ(a->recv_queue()->count() + b->recv_queue()->count() + b_again->recv_queue()->count(), 1);

  // This goes to all three managers. It is the first cancel for a, so the dequeue below must
  // return it; one of the two B#1 managers now has its second.
  EXPECT_TRUE(table.terminate_plugins());
  ctl_messagep cancel;
  ctl_queuep reply;
  ASSERT_EQ(a->recv_queue()->dequeue(cancel, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(cancel->get_type(), ctl_mtype::cancel);
  EXPECT_EQ(cancel->get_attr(ctl_attr::requestfrom), "qkagent");
  EXPECT_EQ(cancel->get_wid().image(true), "A#1");

  // A manager that is ending refuses it, which is reported.
  b->recv_queue()->terminate(false);
  line_capture lines;
  sup->cancel_all_plugins("");
  EXPECT_TRUE(lines.contains("<6621>CTL: Unable to cancel plug-in 3060-mssql:B#1 (terminated_ret"));
}

TEST_F(ctl_table_test, browse_managers_are_found_by_plugin_and_target_client) {
  const pidtype pid("mssql", 3060);
  ctl_statep cancelled = state_for(pid, widtype("Browse", -1), id_record("c1", "T1"));
  // This manager differs from t1 in what matters only by the flag, so a search for T1 has two
  // candidates and the flag alone decides.
  cancelled->set_flags(ctl_state::CANCEL_SENT, true);
  ctl_statep t1 = state_for(pid, widtype("browse", -1), id_record("c1", "T1"));
  ctl_statep other_work = state_for(pid, widtype("W", 1), id_record("c1", "T2"));
  table.enter_manager("cancelled", manager(cancelled));
  table.enter_manager("t1", manager(t1));
  table.enter_manager("work", manager(other_work));

  // The searched client id is "x" and the manager's is "c1": only the target client is compared.
  EXPECT_EQ(table.find_browse_manager(pid, id_record("x", "T1"))->get_state().get(), t1.get());
  // "0" counts as no target, so the filter is off; the cancelled manager and W#1 are still passed
  // over, which leaves t1.
  EXPECT_EQ(table.find_browse_manager(pid, id_record("x", "0"))->get_state().get(), t1.get());
  EXPECT_FALSE(table.find_browse_manager(pid, id_record("x", "t1")));  // case matters
  // T2 belongs only to W#1, which is not a browse work order.
  EXPECT_FALSE(table.find_browse_manager(pid, id_record("x", "T2")));
  // The empty record asks for no target, so it is the number 3061 against 3060 that rules t1 out.
  EXPECT_FALSE(table.find_browse_manager(pidtype("mssql", 3061), id_record()));
}

TEST_F(ctl_table_test, the_listen_port_waits_for_a_ready_listener) {
  EXPECT_EQ(table.get_listen_port(10), -1);
  table.set_listen(ctl_listenp(new silent_listener(&table)));
  // With a listener set, the call waits up to 20 milliseconds for a port before it gives -1. The
  // -1 above came from having no listener, so callers cannot tell the two cases apart.
  EXPECT_EQ(table.get_listen_port(20), -1);
}

}  // namespace

}  // namespace ctl_table_tests
