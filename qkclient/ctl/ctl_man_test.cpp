/*
 * Tests the work-order manager against real queues and a real control table, with an idle
 * supervisor whose receive queue is read by the test itself. The routing and clean-up tests leave
 * the manager's thread unstarted and hand messages to process_message or dequeue_single on the
 * test's own thread, so what was posted can be drained at once without waiting. The thread tests
 * start the manager, let it run shell scripts as the child, and wait on the queues with a time
 * limit under a shortened time scale. Both kinds share one fixture, which makes the state first,
 * then the spawn thread, then the manager, and takes the manager out of the table before letting
 * go of it.
 */
#include "ctl/ctl_man.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_man_tests {

using T = ctl_mtype;
using namespace std::chrono_literals;

const upath kShell("/bin/sh", 1);

ctl_statep new_state(uint32_t flags = 0) {
  ctl_statep state(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype("SQLFULL", 7), "qktar", ctl_queuep(), ctl_queuep()));
  if (flags) state->set_flags(flags, true);
  return state;
}

// The child is a shell script run for the given state; nothing runs until a started manager
// launches the spawn thread, so routing tests can pass one without creating a process.
ctl_spawnp new_spawn(const ctl_statep& state, const std::string& script) {
  return ctl_spawnp(new ctl_spawn(kShell, ctl_test::shell_args(script), upath(), state, nullptr, 0));
}

ctl_messagep request(int32_t type) {
  ctl_messagep m(new ctl_message(type));
  m->set_ack(true);
  return m;
}

// A supervisor whose thread never runs: the test reads what reaches its receive queue.
class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  // Returns at once, so nothing but the test takes messages off this supervisor's receive queue.
  void body() override {}
};

// One message taken off a queue with what came with it.
struct taken {
  ctl_messagep message;
  ctl_queuep reply;
  // An empty message answers -1 instead of being dereferenced, so a wait that timed out shows up
  // as a failed type comparison and not as a crash.
  int32_t type() const { return message ? message->get_type() : -1; }
};

// The messages on a queue, taken without waiting.
std::vector<taken> drain(const ctl_queuep& queue) {
  std::vector<taken> out;
  // The count is checked first so that an empty queue ends the loop instead of costing a dequeue
  // wait. Messages enqueued before a queue was terminated are still read, which the shutdown test
  // relies on.
  while (queue->count() > 0) {
    taken t;
    if (queue->dequeue(t.message, t.reply, 1) != ctl_queue::dequeued_ret) break;
    out.push_back(t);
  }
  return out;
}

std::vector<int32_t> types_of(const std::vector<taken>& messages) {
  std::vector<int32_t> types;
  for (const taken& t : messages) types.push_back(t.type());
  return types;
}

// A table with an idle supervisor, a progress queue and the state of one work order; the manager
// is made by each test (with or without a spawn thread).
class ctl_man_base_fixture : public ::testing::Test {
 protected:
  // The state must exist before the spawn thread and the manager, which both take it. Without
  // with_spawn the spawn member is left as it is, so a test that calls this again after a run with
  // a child has to clear it first.
  void make(uint32_t flags = 0, bool with_spawn = false, const std::string& script = "true") {
    state = new_state(flags);
    if (with_spawn) spawn = new_spawn(state, script);
    man = ctl_man_handle(new ctl_man("3060-SQLFULL#7", &table, state, spawn));
    table.enter_manager("3060-SQLFULL#7", ctl_manp(man));
    man->ctl_queuep_exchange(progress);
  }
  std::vector<taken> to_sup() { return drain(sup->get_recv_queue()); }
  std::vector<taken> to_child() { return drain(state->send_queue()); }
  std::vector<taken> to_progress() { return drain(progress); }

  // Also called directly by tests that make several managers in a loop; the check makes the later
  // call by the test framework do nothing. The table holds a handle of its own, so its entry goes
  // first, under the current key because change_mykey may have moved it, and clearing man then
  // drops the fixture's handle.
  void TearDown() override {
    if (man) {
      table.remove_manager(man->get_mykey());
      man.clear();
    }
  }

  ctl_table table;
  // The initialiser uses table, which therefore has to be declared above it. Members are destroyed
  // in reverse order, so man goes before the supervisor, and the table goes last.
  ctl_supp sup = [this] {
    ctl_supp s(new idle_sup(nullptr, &table, new_state()));
    table.set_sup(s);
    return s;
  }();
  ctl_queuep progress{new ctl_queue("progress")};
  ctl_statep state;
  ctl_spawnp spawn;
  ctl_man_handle man;
};

// ---- Routing, on the test's thread ----

class ctl_man_routing : public ctl_man_base_fixture {};

// Bits, so one row can name several queues: PROGRESS | CHILD is 5, and 0 means that the message
// reaches none of the three.
enum where : uint32_t { CHILD = 1, SUP = 2, PROGRESS = 4 };

struct route_case {
  const char* name;
  int32_t type;
  uint32_t state_flags;
  uint32_t destinations;  // where the message (or what it causes) goes
  bool result;
  int32_t sent_type;  // the type that reaches the progress queue; -1: the message's own
  // Compared for the child and the supervisor only; on the progress queue the test expects no
  // reply queue in any row.
  bool reply_kept;    // the caller's reply queue travels with it
};

// For example, the engine progress row sends a sessionprogress with ENGINE_PROGRESS set: the child
// gets a sessionprogress, the progress queue gets a workorder_status, and neither carries the
// reply queue.
const route_case kRoutes[] = {
    {"browse to the child", T::browse_contents, 0, CHILD, true, -1, true},
    {"cancel to the child", T::cancel, 0, CHILD, true, -1, true},
    {"pause to the child", T::pause, 0, CHILD, true, -1, true},
    {"resume to the child", T::resume, 0, CHILD, true, -1, true},
    {"progress as the state's status", T::sessionprogress, 0, PROGRESS, true, T::workorder_status, false},
    {"engine progress also to the child", T::sessionprogress, ctl_state::ENGINE_PROGRESS, PROGRESS | CHILD, true,
     T::workorder_status, false},
    {"status to the progress queue", T::workorder_status, 0, PROGRESS, true, -1, false},
    {"engine status also to the child", T::workorder_status, ctl_state::ENGINE_PROGRESS, PROGRESS | CHILD, true, -1,
     false},
    {"status for an initiator goes nowhere", T::workorder_status, ctl_state::TO_INITIATOR, 0, false, -1, false},
    {"wrap-up copied to the progress queue", T::status_wrapup_summary, 0, PROGRESS, true, -1, false},
    {"start of engine progress to the supervisor", T::start_progress_qktar, 0, SUP, true, -1, false},
    {"stop of engine progress to the supervisor", T::stop_progress_qktar, 0, SUP, true, -1, false},
    {"remote forward to the supervisor", T::remote_forward, 0, SUP, true, -1, true},
    {"snapup is dropped", T::snapup, 0, 0, false, -1, false},
    {"a type without a handler is dropped", T::workorder_received, 0, 0, false, -1, false},
};

// Each row gets a new state and manager, while the supervisor and the progress queue are shared by
// all rows. A message left on them by one row would be counted in the next, which is why all three
// queues are drained every time.
TEST_F(ctl_man_routing, each_type_reaches_its_destination) {
  for (const route_case& c : kRoutes) {
    SCOPED_TRACE(c.name);
    make(c.state_flags);
    ctl_queuep reply(new ctl_queue("reply"));
    ctl_messagep m = request(c.type);
    EXPECT_EQ(man->process_message(m, reply), c.result);
    // The key is expected on the message in every row, also in those where it is dropped, because
    // it is written before the dispatch.
    EXPECT_EQ(m->get_last_ctl_man_key(), "3060-SQLFULL#7");

    const int32_t arriving = c.sent_type == -1 ? c.type : c.sent_type;
    const std::vector<taken> child = to_child(), sup_in = to_sup(), prog = to_progress();
    // The sizes are compared for zero as well as one, so a message that also lands on a queue the
    // row does not name fails the row.
    ASSERT_EQ(child.size(), (c.destinations & CHILD) ? 1u : 0u);
    ASSERT_EQ(sup_in.size(), (c.destinations & SUP) ? 1u : 0u);
    ASSERT_EQ(prog.size(), (c.destinations & PROGRESS) ? 1u : 0u);
    if (!child.empty()) {
      EXPECT_EQ(child[0].type(), c.type);
      EXPECT_EQ(child[0].reply == reply, c.reply_kept);
      // An unequal reply could still be some other queue, so a row that drops the reply also
      // requires the handle to be empty.
      if (!c.reply_kept) {
        EXPECT_FALSE(child[0].reply);
      }
    }
    if (!sup_in.empty()) {
      EXPECT_EQ(sup_in[0].type(), c.type);
      EXPECT_EQ(sup_in[0].reply == reply, c.reply_kept);
    }
    if (!prog.empty()) {
      EXPECT_EQ(prog[0].type(), arriving);
      EXPECT_FALSE(prog[0].reply);
    }
    TearDown();
  }
}

// The state keeps the message object itself, and a later result replaces an earlier one: first the
// progress message is the saved one, then the wrap-up.
TEST_F(ctl_man_routing, progress_and_wrapup_are_kept_as_the_last_result) {
  make();
  ctl_messagep progress_message = request(T::sessionprogress);
  EXPECT_TRUE(man->process_message(progress_message, ctl_queuep()));
  EXPECT_EQ(state->get_saved_message(), progress_message);
  ctl_messagep wrapup = request(T::status_wrapup_summary);
  EXPECT_TRUE(man->process_message(wrapup, ctl_queuep()));
  EXPECT_EQ(state->get_saved_message(), wrapup);
  // The progress queue gets a copy of the wrap-up, not the message itself.
  const std::vector<taken> prog = to_progress();
  // The first entry comes from the sessionprogress, which arrives as the state's status; the
  // second is the wrap-up.
  ASSERT_EQ(types_of(prog), (std::vector<int32_t>{T::workorder_status, T::status_wrapup_summary}));
  EXPECT_NE(prog[1].message, wrapup);
}

// The two types differ here: a status that has nowhere to go counts as not handled and is traced,
// while a sessionprogress still answers true. The child gets nothing, as ENGINE_PROGRESS is not
// set.
TEST_F(ctl_man_routing, without_a_progress_queue_status_is_not_handled) {
  make();
  man->ctl_queuep_exchange(ctl_queuep());
  line_capture lines;
  EXPECT_FALSE(man->process_message(request(T::workorder_status), ctl_queuep()));
  EXPECT_TRUE(lines.contains("failed to process message type 25 workorder_status"));
  EXPECT_TRUE(man->process_message(request(T::sessionprogress), ctl_queuep()));
  EXPECT_TRUE(to_child().empty());
}

// The longer wait is what turns later silence into a kill: once the state is marked, the next
// dequeue time-out is KILL_TIMEOUT_S, 120 seconds instead of the default.
TEST_F(ctl_man_routing, a_cancel_marks_the_state_and_waits_longer) {
  make();
  EXPECT_EQ(man->dequeue_timeout(), ctl_manbase::DEFAULT_DEQUEUE_TIMEOUT_S);
  EXPECT_TRUE(man->process_message(request(T::cancel), ctl_queuep(new ctl_queue("reply"))));
  EXPECT_TRUE(state->is_cancel_sent());
  EXPECT_EQ(man->dequeue_timeout(), ctl_man::KILL_TIMEOUT_S);
}

// The manager's key is written into each forwarded message, but its client id replaces the
// message's own only when the state is for an initiator and the id is not empty. Only the first of
// the three rows meets both conditions, so the other two arrive with "own".
TEST_F(ctl_man_routing, remote_forward_carries_the_key_and_the_client_id_for_an_initiator) {
  struct {
    uint32_t flags;
    const char* client_id;
    const char* expected_client_id;
  } cases[] = {
      {ctl_state::TO_INITIATOR, "client-9", "client-9"},
      {0, "client-9", "own"},                // only for an initiator
      {ctl_state::TO_INITIATOR, "", "own"},  // the message keeps its own
  };
  for (const auto& c : cases) {
    make(c.flags);
    man->set_client_id(c.client_id);
    ctl_messagep m = request(T::remote_forward);
    m->set_client_id("own");
    EXPECT_TRUE(man->process_message(m, ctl_queuep(new ctl_queue("reply"))));
    const std::vector<taken> sup_in = to_sup();
    ASSERT_EQ(sup_in.size(), 1u);
    EXPECT_EQ(sup_in[0].message->get_attr(ctl_attr::key), "3060-SQLFULL#7");
    EXPECT_EQ(sup_in[0].message->get_client_id(), c.expected_client_id);
    TearDown();
  }
}

TEST_F(ctl_man_routing, without_a_supervisor_nothing_is_posted) {
  // Declared before the manager that points to it, so that it is destroyed after it. No set_sup is
  // called on it, so posting to the supervisor has no target and each handler answers false with
  // its own warning.
  ctl_table bare;
  state = new_state();
  ctl_man_handle lone(new ctl_man("k", &bare, state, ctl_spawnp()));
  line_capture lines;
  EXPECT_FALSE(lone->process_message(request(T::start_progress_qktar), ctl_queuep()));
  EXPECT_FALSE(lone->process_message(request(T::stop_progress_qktar), ctl_queuep()));
  EXPECT_FALSE(lone->process_message(request(T::remote_forward), ctl_queuep(new ctl_queue("reply"))));
  EXPECT_TRUE(lines.contains("unable to post to sup while starting progress qktar"));
  EXPECT_TRUE(lines.contains("Unable to post to sup while stopping progress qktar"));
  EXPECT_TRUE(lines.contains("Unable to post remote forward message to sup"));
}

// A connect_notify carries only a key; the handler looks the connection up in the table and fails
// when there is no entry under it. The connection is never started here, since only the lookup
// matters.
TEST_F(ctl_man_routing, the_connection_is_found_by_its_key) {
  make();
  ctl_connectionp connection(new ctl_connection(&table, state, ipaddr("127.0.0.1", 9)));
  table.enter_connection("conn-1", connection);
  ctl_messagep notify(new ctl_message(T::connect_notify));
  notify->set_conn_key("conn-1");
  EXPECT_TRUE(man->process_message(notify, ctl_queuep()));
  EXPECT_EQ(man->get_conn_key(), "conn-1");

  line_capture lines;
  notify->set_conn_key("conn-2");
  EXPECT_FALSE(man->process_message(notify, ctl_queuep()));
  EXPECT_TRUE(lines.contains("ctl_connection object 'conn-2' not found"));
  // No clean-up runs in this test to drop the connection from the table, so it is taken out by
  // hand.
  table.remove_connection("conn-1");
}

// ---- Clean-up and shutdown ----

class ctl_man_cleanup : public ctl_man_base_fixture {};

// The supervisor must see the wrap-up before ctl_man_exit. It receives the saved wrap-up object
// itself, unlike the progress queue, which gets a copy.
TEST_F(ctl_man_cleanup, the_exit_reports_the_wrapup_then_the_manager_exit_and_drops_the_connection) {
  make();
  table.enter_connection("conn-1", ctl_connectionp(new ctl_connection(&table, state, ipaddr("127.0.0.1", 9))));
  ctl_messagep notify(new ctl_message(T::connect_notify));
  notify->set_conn_key("conn-1");
  man->process_message(notify, ctl_queuep());
  ctl_messagep wrapup = request(T::status_wrapup_summary);
  man->process_message(wrapup, ctl_queuep());

  EXPECT_TRUE(man->process_message(ctl_messagep(new ctl_message(T::subprocess_exit_notify)), ctl_queuep()));
  const std::vector<taken> sup_in = to_sup();
  ASSERT_EQ(types_of(sup_in), (std::vector<int32_t>{T::status_wrapup_summary, T::ctl_man_exit}));
  EXPECT_EQ(sup_in[0].message, wrapup);
  EXPECT_EQ(sup_in[1].message->get_attr(ctl_attr::key), "3060-SQLFULL#7");
  EXPECT_FALSE(table.lookup_connection("conn-1"));
  // The loop meets the terminated queue and ends.
  bool terminated = false;
  // The clean-up terminated the receive queue, and dequeue_single answers false and sets the flag
  // on such a queue, which is how the loop ends.
  EXPECT_FALSE(man->dequeue_single(terminated));
  EXPECT_TRUE(terminated);
}

// The state's last result is forwarded only when it is a wrap-up; here it is a sessionprogress, so
// the exit is reported alone.
TEST_F(ctl_man_cleanup, without_a_wrapup_only_the_manager_exit_is_reported) {
  make();
  man->process_message(request(T::sessionprogress), ctl_queuep());  // the last result, not a wrap-up
  man->exit_cleanup();
  EXPECT_EQ(types_of(to_sup()), (std::vector<int32_t>{T::ctl_man_exit}));
}

// With TO_INITIATOR the wrap-up goes to forward_to_initiator_agent, which answers false, and is
// not posted to the supervisor instead. WRAPUP_DELIVERED is set beforehand so that the test can
// see it cleared at the end.
TEST_F(ctl_man_cleanup, an_initiators_wrapup_is_not_delivered_by_this_manager) {
  make(ctl_state::TO_INITIATOR | ctl_state::WRAPUP_DELIVERED);
  man->process_message(request(T::status_wrapup_summary), ctl_queuep());
  line_capture lines;
  man->exit_cleanup();
  EXPECT_TRUE(lines.contains("<9919>Sending wrapup message to initiator agent"));
  EXPECT_EQ(types_of(to_sup()), (std::vector<int32_t>{T::ctl_man_exit}));
  EXPECT_FALSE(state->get_flags() & ctl_state::WRAPUP_DELIVERED);
}

// With a spawn thread the end of the connection is not the end of the child, so the manager has to
// keep its receive queue open for the exit notice. Without one, the disconnect is the last event
// and runs the clean-up.
TEST_F(ctl_man_cleanup, a_disconnect_cleans_up_only_without_a_spawn_thread) {
  for (const bool with_spawn : {false, true}) {
    SCOPED_TRACE(with_spawn ? "with spawn" : "without spawn");
    make(0, with_spawn);
    EXPECT_TRUE(man->process_message(ctl_messagep(new ctl_message(T::disconnect_notify)), ctl_queuep()));
    EXPECT_EQ(types_of(to_sup()), with_spawn ? std::vector<int32_t>{} : std::vector<int32_t>{T::ctl_man_exit});
    // Accepted exactly when the receive queue is still open, that is, when no clean-up ran.
    EXPECT_EQ(man->post_to_self(request(T::pause), ctl_queuep()), with_spawn);
    TearDown();
    spawn.clear();
  }
}

// The echo has to be enqueued before the send queue is terminated, or it would be refused. It
// keeps the request's message id but has its ack flag cleared.
TEST_F(ctl_man_cleanup, shutdown_connection_is_echoed_only_when_asked_and_ends_the_send_queue) {
  for (const bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "with ack" : "without ack");
    make();
    ctl_messagep m(new ctl_message(T::shutdown_connection));
    m->set_ack(ack);
    const ustring mid = m->get_mid();
    EXPECT_TRUE(man->process_message(m, ctl_queuep()));
    const std::vector<taken> child = to_child();
    ASSERT_EQ(child.size(), ack ? 1u : 0u);
    if (ack) {
      EXPECT_EQ(child[0].type(), T::shutdown_connection);
      EXPECT_FALSE(child[0].message->get_ack());
      EXPECT_EQ(child[0].message->get_mid(), mid);
      EXPECT_FALSE(child[0].reply);
    }
    EXPECT_FALSE(man->post_message(request(T::pause), ctl_queuep()));  // the send queue is terminated
    TearDown();
  }
}

// terminate refuses further posts but leaves the receive queue open, and only puts an empty
// message on it to end a pending wait. That one message is expected by the loop and passes without
// an error line.
TEST_F(ctl_man_cleanup, terminate_stops_posting_and_wakes_the_loop) {
  make();
  man->terminate();
  EXPECT_TRUE(man->is_terminated());
  EXPECT_FALSE(man->post_message(request(T::pause), ctl_queuep()));
  EXPECT_FALSE(man->post_to_self(request(T::pause), ctl_queuep()));
  line_capture lines;
  bool terminated = false;
  EXPECT_TRUE(man->dequeue_single(terminated));  // the empty wake-up message, expected: no error
  EXPECT_FALSE(lines.contains("<6676>"));
  // An empty message nobody announced still is one.
  ASSERT_EQ(state->enq_recv(ctl_messagep(), ctl_queuep()), ctl_queue::enqueued_ret);
  EXPECT_TRUE(man->dequeue_single(terminated));
  EXPECT_TRUE(lines.contains("<6676>Null CTL message received on non-terminated queue"));
}

TEST_F(ctl_man_cleanup, a_manager_without_state_is_terminated) {
  ctl_man_handle lone(new ctl_man("k", &table, ctl_statep(), ctl_spawnp()));
  EXPECT_TRUE(lone->is_terminated());
  EXPECT_FALSE(lone->post_message(request(T::pause), ctl_queuep()));
  EXPECT_EQ(lone->getname(), "ctl_man-k");
  EXPECT_EQ(lone->get_pid(), -1);
}

// The first two rows are left out because of the peer, the third because of NOTIFY alone: its peer
// is the same as in new_state, which does get a spawn thread.
TEST_F(ctl_man_cleanup, the_second_form_makes_its_own_spawn_thread_except_for_peers_without_a_child) {
  ctl_man_handle own(new ctl_man("own", &table, new_state()));
  EXPECT_TRUE(own->get_spawn());
  EXPECT_FALSE(own->is_terminated());
  EXPECT_EQ(own->get_state()->args[0], "qktar");  // the state's program, named in its own list
  struct row {
    pidtype pid;
    uint32_t flags;
  } none[] = {{pidtype(102), 0}, {pidtype(101), 0}, {pidtype("mssql", 3060), ctl_state::NOTIFY}};
  for (const row& r : none) {
    SCOPED_TRACE(r.pid.image().c_str());
    ctl_statep peer(new ctl_state(id_record(), r.pid, widtype("P", 1), "qktar", ctl_queuep(), ctl_queuep()));
    if (r.flags) peer->set_flags(r.flags, true);
    ctl_man_handle m(new ctl_man("peer", &table, peer));
    EXPECT_FALSE(m->get_spawn());
  }
  line_capture lines;
  ctl_man_handle lone(new ctl_man("k", &table, ctl_statep()));
  EXPECT_TRUE(lone->is_terminated());
  EXPECT_TRUE(lines.contains("ctl_man::ctl_man() null statep, terminating thread"));
}

// The table entry and the manager's own key have to change together, since messages are stamped
// with the manager's key and the supervisor finds the manager by it. Giving the current key again
// must not lose the entry.
TEST_F(ctl_man_cleanup, change_mykey_moves_the_table_entry) {
  make();
  man->change_mykey("3060-SQLFULL#7");  // the same key: nothing moves
  EXPECT_EQ(table.lookup_manager("3060-SQLFULL#7"), ctl_manp(man));
  man->change_mykey("3060-SQLFULL#7-c2");
  EXPECT_FALSE(table.lookup_manager("3060-SQLFULL#7"));
  EXPECT_EQ(table.lookup_manager("3060-SQLFULL#7-c2"), ctl_manp(man));
  EXPECT_EQ(man->get_mykey(), "3060-SQLFULL#7-c2");
  ctl_messagep m = request(T::pause);
  man->process_message(m, ctl_queuep(new ctl_queue("reply")));
  EXPECT_EQ(m->get_last_ctl_man_key(), "3060-SQLFULL#7-c2");

  // A manager the table does not hold still takes the new key.
  table.remove_manager("3060-SQLFULL#7-c2");
  man->change_mykey("other");
  EXPECT_EQ(man->get_mykey(), "other");
  EXPECT_FALSE(table.lookup_manager("other"));
}

TEST_F(ctl_man_cleanup, the_extra_strings_are_kept_in_order) {
  make();
  EXPECT_TRUE(man->get_strings().isempty());
  man->append_string("a");
  man->append_string("b");
  EXPECT_EQ(man->get_strings().join(','), "a,b");
}

// ---- Threads: time-outs, a real child, destruction ----

// QK_TIME_SCALE 120: the 60-second dequeue and the 120-second kill wait take one second.
class ctl_man_threads : public ctl_man_base_fixture {
 protected:
  // Waits are divided by the scale: the destructor's two limits of 60000 ms become 500 ms each,
  // and KILL_TIMEOUT_S becomes one second. It has to be set before the manager starts to wait.
  void SetUp() override { ::setenv("QK_TIME_SCALE", "120", 1); }
  // A test that failed half-way may leave the loop running, and joining it would then block.
  // Terminating the receive queue ends the loop without waiting for the child; a child still
  // running is ended by the destructor.
  void TearDown() override {
    if (man) {
      state->terminate_recv();
      man->join();
    }
    // The manager's destructor runs in this call and its waits are scaled too, so the variable
    // stays set until afterwards.
    ctl_man_base_fixture::TearDown();
    ::unsetenv("QK_TIME_SCALE");
  }

  // The next message that reaches a queue within the time; empty when none came.
  static taken next(const ctl_queuep& queue, uint32_t seconds = 10) {
    taken t;
    if (queue->dequeue(t.message, t.reply, seconds) != ctl_queue::dequeued_ret) t.message.clear();
    return t;
  }
};

// The exit code is read only after the join, when the child's end has already been handled by the
// manager's loop.
TEST_F(ctl_man_threads, a_child_that_ends_is_reported_to_the_supervisor) {
  make(0, true, "exit 0");
  man->start();
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  man->join();
  EXPECT_EQ(spawn->retcode(), 0);
  EXPECT_FALSE(state->get_finish_time().isnull());
}

// Shows both steps in order: one silent wait sends the cancel, the next one, 120 / 120 = 1 second,
// kills the child. The whole takes a few seconds.
TEST_F(ctl_man_threads, a_silent_child_is_cancelled_then_killed) {
  make(0, true, "sleep 30");
  man->set_subprocess_timeout_secs(1);
  line_capture lines;
  const auto started = std::chrono::steady_clock::now();
  man->start();
  const taken cancel = next(state->send_queue());
  ASSERT_EQ(cancel.type(), T::cancel);
  EXPECT_EQ(cancel.message->get_wid().image(true), "SQLFULL#7");
  EXPECT_TRUE(state->is_cancel_sent());
  EXPECT_EQ(man->dequeue_timeout(), ctl_man::KILL_TIMEOUT_S);
  // The child ignores the cancel: the scaled kill wait later it is killed, and its exit ends the
  // manager through the clean-up.
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  // The script sleeps for 30 seconds, so an exit within 10 can only come from the kill and not
  // from the script's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(
      lines.contains("<6678>CTL: Unable to cancel timed-out Plugin:3060-mssql Workorder:SQLFULL#7, killing process"));
  man->join();
}

// No subprocess time-out is set, so the manager would not cancel by itself. A cancel that passes
// through it marks the state just the same, and the silence after it leads to the kill.
TEST_F(ctl_man_threads, a_cancel_from_the_plugin_is_followed_by_a_kill_after_silence) {
  make(0, true, "sleep 30");
  line_capture lines;
  man->start();
  ASSERT_TRUE(man->post_to_self(request(T::cancel), ctl_queuep(new ctl_queue("reply"))));
  EXPECT_EQ(next(state->send_queue()).type(), T::cancel);
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  EXPECT_TRUE(lines.contains("<6678>"));
  man->join();
}

// The counterpart of the two tests above: dequeue time-outs alone neither send a cancel nor report
// an exit. The test kills the child itself so that the loop can end.
TEST_F(ctl_man_threads, a_silent_child_is_never_cancelled_without_a_subprocess_timeout) {
  make(0, true, "sleep 30");
  man->start();
  // Three scaled dequeue time-outs pass without a word from the child.
  EXPECT_FALSE(next(state->send_queue(), 3).message);
  EXPECT_FALSE(state->is_cancel_sent());
  EXPECT_TRUE(to_sup().empty());
  spawn->killit();
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  man->join();
}

// When the cancel cannot be enqueued there is no point in waiting for an answer, so the child is
// killed at that time-out. Its exit still goes through the clean-up, which needs only the
// supervisor's queue.
TEST_F(ctl_man_threads, a_refused_cancel_kills_the_child_and_still_reports_the_exit) {
  make(0, true, "sleep 30");
  state->terminate_send();  // the child's connection is gone: nothing can be sent to it
  man->set_subprocess_timeout_secs(1);
  // May run on the test's thread because the manager is not started yet. It saves a wrap-up, which
  // must then reach the supervisor ahead of the exit.
  man->process_message(request(T::status_wrapup_summary), ctl_queuep());
  line_capture lines;
  man->start();
  const taken first = next(sup->get_recv_queue());
  EXPECT_EQ(first.type(), T::status_wrapup_summary);
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  EXPECT_TRUE(lines.contains("<6678>"));
  man->join();
  EXPECT_NE(spawn->retcode(), 0);
}

// With no child to kill, no exit notice would ever arrive to end the loop, so the time-out
// handling has to run the clean-up itself. Otherwise the join below would hang.
TEST_F(ctl_man_threads, a_refused_cancel_without_a_child_cleans_up_and_ends_the_loop) {
  make();
  state->terminate_send();
  man->set_subprocess_timeout_secs(1);
  man->start();
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  man->join();  // the loop ended by itself
}

// The script ignores TERM, so the child does not go away on a polite request and the destructor
// has to end it by force once its wait of 500 ms has run out.
TEST_F(ctl_man_threads, destruction_while_the_child_runs_ends_it_within_the_bounded_waits) {
  make(0, true, "trap '' TERM; sleep 30");
  man->start();
  ASSERT_TRUE(spawn->wait_started(5000));
  const int32_t pid = spawn->get_pid();
  // The loop ends without the child's exit (as after a shutdown_connection); the owner lets go.
  state->terminate_recv();
  man->join();
  // The table's handle would keep the manager alive; with it gone, clearing man runs the
  // destructor here, on the test's thread, as the destructor must not run on the manager's own.
  table.remove_manager(man->get_mykey());
  const auto started = std::chrono::steady_clock::now();
  man.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  int32_t retcode = 0;
  EXPECT_TRUE(spawn->wait_finished(1, retcode));
  // Ended: kept unreaped only while the spawn thread's object lives, then gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, run_state;
  // Z is the state of a process that has ended but was not yet reaped. When the entry cannot be
  // read there is nothing to check.
  if (stat >> id >> name >> run_state) EXPECT_EQ(run_state, "Z");
  spawn.clear();
  // Signal 0 delivers nothing and only asks whether the process exists; it fails once the child
  // has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The spawn thread is launched by body, which never ran, so there is no start or end of a child to
// wait for.
TEST_F(ctl_man_threads, destruction_of_a_manager_never_started_does_not_wait) {
  make(0, true, "sleep 30");
  table.remove_manager(man->get_mykey());
  const auto started = std::chrono::steady_clock::now();
  man.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Put together by hand because make uses the shell as the program. A failed start has to be
// reported like an exit, otherwise the manager would wait for a child that does not exist.
TEST_F(ctl_man_threads, a_child_that_cannot_start_ends_its_manager) {
  state = new_state();
  spawn = ctl_spawnp(
      new ctl_spawn(upath("/nonexistent/qktar", 1), ctl_test::shell_args("true"), upath(), state, nullptr, 0));
  man = ctl_man_handle(new ctl_man("3060-SQLFULL#7", &table, state, spawn));
  man->start();
  EXPECT_EQ(next(sup->get_recv_queue()).type(), T::ctl_man_exit);
  man->join();
  const auto started = std::chrono::steady_clock::now();
  man.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace ctl_man_tests
