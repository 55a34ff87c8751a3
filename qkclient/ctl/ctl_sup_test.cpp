#include "ctl/ctl_sup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "capture.h"
#include "ctl/ctl_table.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_sup_tests {

namespace {

using T = ctl_mtype;
using namespace std::chrono_literals;

ctl_statep new_state(const char* wid_name, int32_t seq) {
  return ctl_statep(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype(wid_name, seq), "qktar", ctl_queuep(), ctl_queuep()));
}

// The plain base with a thread body that runs the dequeue loop.
class looping_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~looping_sup() override { terminate(); }
  void body() override { dequeue_loop(); }
};

// A work-order manager that records the cancel it gets and ends its loop with it.
class cancel_recorder : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  ~cancel_recorder() override { join(); }
  void body() override { dequeue_loop(); }

  std::vector<std::string> cancels;  // "<plug-in>:<wid> from <requestfrom>"

 protected:
  bool process_cancel(ctl_messagep message, ctl_queuep) override {
    cancels.push_back(std::string(message->get_pid().image_number_first().c_str()) + ":" +
                      message->get_wid().image(true).c_str() + " from " +
                      message->get_attr(ctl_attr::requestfrom).c_str());
    statep_->recv_queue()->terminate(false);
    return true;
  }
};

// Runs the call on another thread; false when it has not returned within the time, after which
// unblock is run so that the call can end.
template <typename F, typename U>
bool returns_within(std::chrono::seconds limit, F&& call, U&& unblock) {
  auto done = std::async(std::launch::async, std::forward<F>(call));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unblock();
  return false;
}

TEST(ctl_sup_base, the_exit_code_of_the_base_is_all_bits_set_and_the_name_is_fixed) {
  ctl_table table;
  looping_sup sup(nullptr, &table, new_state("SUP", 0));
  EXPECT_EQ(sup.get_exit_code(), -1);
  EXPECT_EQ(sup.getname(), "ctl_sup");
}

TEST(ctl_sup_base, a_cancel_without_a_state_is_not_handled) {
  looping_sup sup(nullptr, nullptr, ctl_statep());
  line_capture lines;
  EXPECT_FALSE(sup.process_message(ctl_messagep(new ctl_message(T::cancel)), ctl_queuep()));
  EXPECT_TRUE(lines.contains("failed to process message type 8 cancel"));
  EXPECT_FALSE(sup.get_recv_queue());
  EXPECT_FALSE(sup.get_send_queue());
}

TEST(ctl_sup_threads, a_cancel_ends_the_supervisor_loop) {
  ctl_statep state = new_state("SUP", 0);
  looping_sup sup(nullptr, nullptr, state);
  sup.set_dequeue_timeout(0);  // only the cancel can end the wait
  line_capture lines;
  sup.start();
  EXPECT_EQ(sup.enq_recv(ctl_messagep(new ctl_message(T::cancel)), ctl_queuep()), ctl_queue::enqueued_ret);
  EXPECT_TRUE(returns_within(
      10s, [&] { sup.join(); }, [&] { state->recv_queue()->terminate(false); }));
  EXPECT_TRUE(state->recv_queue()->is_terminated());
  EXPECT_FALSE(lines.contains("failed to process message type 8"));
  // The cancel ended the supervisor, not its conversation with the agent.
  EXPECT_FALSE(state->send_queue()->is_terminated());
}

TEST(ctl_sup_threads, terminate_says_goodbye_once_and_joins_at_once) {
  ctl_statep state = new_state("SUP", 0);
  looping_sup sup(nullptr, nullptr, state);
  sup.set_dequeue_timeout(0);
  sup.start();
  ASSERT_TRUE(returns_within(
      10s, [&] { sup.terminate(); }, [&] { state->recv_queue()->terminate(false); }));
  EXPECT_TRUE(state->recv_queue()->is_terminated());
  EXPECT_TRUE(state->send_queue()->is_terminated());

  // A second terminate neither blocks nor sends another shutdown.
  EXPECT_TRUE(returns_within(
      10s, [&] { sup.terminate(); }, [] {}));
  ctl_messagep goodbye;
  ctl_queuep reply;
  ASSERT_EQ(state->deq_send(goodbye, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(goodbye->get_type(), T::shutdown_connection);
  EXPECT_TRUE(goodbye->get_ack());
  EXPECT_EQ(state->deq_send(goodbye, reply, 1), ctl_queue::terminated_ret);
}

TEST(ctl_sup_threads, a_terminate_before_start_and_one_of_a_stateless_supervisor_return) {
  looping_sup stateless(nullptr, nullptr, ctl_statep());
  EXPECT_TRUE(returns_within(
      10s, [&] { stateless.terminate(); }, [] {}));
  looping_sup unstarted(nullptr, nullptr, new_state("SUP", 0));
  EXPECT_TRUE(returns_within(
      10s, [&] { unstarted.terminate(); }, [] {}));
}

TEST(ctl_sup_threads, cancel_all_plugins_reaches_every_work_order_manager) {
  ctl_table table;
  std::vector<ctl_statep> states = {new_state("A", 1), new_state("B", 2), new_state("C", 3)};
  std::vector<refcounter<cancel_recorder>> managers;
  for (const ctl_statep& state : states) {
    refcounter<cancel_recorder> man(new cancel_recorder(&table, state));
    man->set_dequeue_timeout(0);
    table.enter_manager(ustring("key-") + state->get_wid().image(true), ctl_manp(man.get()));
    managers.push_back(man);
    man->start();
  }
  ctl_statep sup_state = new_state("SUP", 0);
  ctl_supp sup(new looping_sup(nullptr, &table, sup_state));
  table.set_sup(sup);

  sup->cancel_all_plugins("");
  for (auto& man : managers) {
    EXPECT_TRUE(returns_within(
        10s, [&] { man->join(); }, [&] { man->get_state()->recv_queue()->terminate(false); }));
  }
  EXPECT_EQ(managers[0]->cancels, std::vector<std::string>{"3060-mssql:A#1 from qkagent"});
  EXPECT_EQ(managers[1]->cancels, std::vector<std::string>{"3060-mssql:B#2 from qkagent"});
  EXPECT_EQ(managers[2]->cancels, std::vector<std::string>{"3060-mssql:C#3 from qkagent"});
  // The supervisor is not among the managers.
  EXPECT_EQ(sup_state->recv_queue()->count(), 0);
}

}  // namespace

}  // namespace ctl_sup_tests
