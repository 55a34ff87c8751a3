// The application's run: the settings it completes, the mode it chooses, and in agent mode the
// call-home connection to an in-test agent carried through the supervisor the program installs
// (its queues are the connection's, its exit code is the run's).
#include "sqlplugin/shell/qksql_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_agent_peer_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "platform/threadbase.h"
#include "scratch_folder.h"
#include "sqlplugin/sql/sql_settings.h"

namespace qksql_app_tests {

namespace {

constexpr const char* kWorkOrder = "AGT-1734170000123#5";

// A supervisor that takes one work order from its receive queue, answers the agent with a status
// and, once the connection's send thread has taken it, ends with the status of a run that finished
// with errors (as the plug-in's supervisor lets its final summary leave before it ends).
class one_order_sup : public ctl_sup {
 public:
  one_order_sup(client_config_flags* options, ctl_table* table, ctl_statep state, std::atomic<int32_t>* received)
      : ctl_sup(options, table, std::move(state)), received_(received) {}
  ~one_order_sup() override { join(); }
  void body() override {
    ctl_messagep order;
    ctl_queuep reply;
    if (get_recv_queue()->dequeue(order, reply, 20) != ctl_queue::dequeued_ret || !order) return;
    received_->store(order->get_type());
    get_send_queue()->enqueue(ctl_messagep(new ctl_message(ctl_message::type::workorder_status)), ctl_queuep());
    for (int i = 0; i < 1000 && get_send_queue()->count() > 0; ++i) thread_sleep(10);
    code = EXIT_OK_WITH_ERRORS;
  }
  int32_t get_exit_code() override { return code.load(); }

  std::atomic<int32_t>* const received_;
  std::atomic<int32_t> code{EXIT_MISC};
};

// Joins the thread however the test ends.
struct joined {
  std::thread& thread;
  ~joined() {
    if (thread.joinable()) thread.join();
  }
};

class qksql_app_run : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    options_.end_startup();
    options_.ctlinterface = kWorkOrder;
  }
  void TearDown() override {
    qksql_app::set_supervisor_factory(nullptr);
    qksql_app::set_command_line_mode(nullptr);
    sql_options() = sql_settings();
  }
  int32_t run() {
    char name[] = "qksql";
    char* argv[] = {name, nullptr};
    qksql_app app(1, argv, &options_);
    return app.run();
  }

  test_keys keys_;
  qksql_config_flags options_;
};

TEST_F(qksql_app_run, settings_completed_and_command_line_mode_installed) {
  options_.ctlinterface = ustring();
  options_.hostname = "ignored";
  options_.hostname_sql = "AGLISTENER";
  options_.vardir = "/var/qk";
  options_.bindir = "/opt/qk/bin";
  options_.sqlserver = "SQL01";
  ustring seen_wid;
  qksql_app::set_command_line_mode([&](qksql_config_flags& o, const widtype& wid) {
    EXPECT_EQ(&o, &options_);
    seen_wid = wid.image(true);
    return EXIT_OK_WITH_ERRORS;
  });
  EXPECT_EQ(run(), EXIT_OK_WITH_ERRORS);
  EXPECT_EQ(std::string(seen_wid.c_str()).rfind("COD-", 0), 0u) << seen_wid.c_str();
  EXPECT_STREQ(options_.hostname.c_str(), "AGLISTENER");
  EXPECT_STREQ(options_.plugintmpdir.c_str(), "/var/qk/VelmoraSQL");
  EXPECT_STREQ(options_.storageapp.c_str(), "/opt/qk/bin/qktar");
  EXPECT_STREQ(sql_options().sqlserver.c_str(), "SQL01");
  EXPECT_STREQ(sql_options().hostname.c_str(), "AGLISTENER");

  // Values given are kept; without hostname-sql the machine's name is taken.
  options_.hostname_sql = ustring();
  options_.plugintmpdir = "/scratch/sql";
  options_.storageapp = "/opt/other/qktar";
  EXPECT_EQ(run(), EXIT_OK_WITH_ERRORS);
  EXPECT_FALSE(options_.hostname.isempty());
  EXPECT_STRNE(options_.hostname.c_str(), "AGLISTENER");
  EXPECT_STREQ(options_.plugintmpdir.c_str(), "/scratch/sql");
  EXPECT_STREQ(options_.storageapp.c_str(), "/opt/other/qktar");
}

TEST_F(qksql_app_run, a_mode_the_program_did_not_install_ends_the_run_with_an_error) {
  line_capture lines;
  options_.ctlinterface = ustring();
  EXPECT_EQ(run(), EXIT_MISC);
  EXPECT_TRUE(lines.contains("No work order is run: this qksql takes work orders only from the client agent"));
}

TEST_F(qksql_app_run, terminate_records_the_abort) {
  char name[] = "qksql";
  char* argv[] = {name, nullptr};
  qksql_app app(1, argv, &options_);
  EXPECT_FALSE(app.terminated());
  app.terminate();
  EXPECT_TRUE(app.terminated());
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
  runstage::reset();
}

TEST_F(qksql_app_run, the_agents_port_is_checked_before_any_connection) {
  int calls = 0;
  qksql_app::set_supervisor_factory([&](const pidtype&, const widtype&, qksql_config_flags&, ctl_table&) {
    ++calls;
    return ctl_supp();
  });
  for (int32_t port : {0, -1, 65536, 99999}) {
    line_capture lines;
    options_.ctlcallport = port;
    EXPECT_EQ(run(), EXIT_BAD_FLAGS) << port;
    EXPECT_TRUE(lines.contains("(--ctlcallport) is not a port number (1 to 65535)")) << port;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(qksql_app_run, no_control_channel_without_its_keys) {
  ctl_keys::clear();
  scratch_folder empty;
  setenv("QK_KEYFILE", (empty.path() + "/qkkeys.conf").c_str(), 1);
  int calls = 0;
  qksql_app::set_supervisor_factory([&](const pidtype&, const widtype&, qksql_config_flags&, ctl_table&) {
    ++calls;
    return ctl_supp();
  });
  options_.ctlcallport = 28002;
  EXPECT_EQ(run(), EXIT_CONNECT);
  EXPECT_EQ(calls, 0);
  unsetenv("QK_KEYFILE");
}

// An agent-mode run starts the call-home thread and the supervisor's. (Without a supervisor the
// call-home connection is ended as soon as it starts: the program's test runs that case.)
class qksql_app_threads : public qksql_app_run {};

TEST_F(qksql_app_threads, agent_mode_runs_the_supervisors_work_order) {
  ctl_agent_peer agent{ustring(kWorkOrder)};
  ASSERT_TRUE(agent.ok());
  options_.ctlcallport = agent.port();
  options_.clientid = "c0ffee";
  std::atomic<int32_t> received{-1};
  qksql_app::set_supervisor_factory(
      [&](const pidtype& pid, const widtype& wid, qksql_config_flags& o, ctl_table& table) {
        EXPECT_STREQ(pid.image_number_first().c_str(), "3006-SQL");
        EXPECT_STREQ(wid.image(true).c_str(), kWorkOrder);
        ctl_statep state(new ctl_state(id_record(), pid, wid, "qksql", ctl_queuep(), ctl_queuep()));
        ctl_supp sup(new one_order_sup(&o, &table, state, &received));
        table.set_sup(sup);
        sup->start();
        return sup;
      });
  int32_t code = 0;
  std::thread main_thread([&] { code = run(); });
  joined join_main{main_thread};

  // The connection greets with the work order's id and reaches the supervisor; what the supervisor
  // sends reaches the agent, and the run ends with the supervisor's exit code.
  ctl_messagep m;
  ctl_queuep reply;
  ASSERT_EQ(agent.state->recv_queue()->dequeue(m, reply, 20), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_type(), ctl_message::type::connect_notify);
  ASSERT_EQ(agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::snapup)), ctl_queuep()),
            ctl_queue::enqueued_ret);
  ASSERT_EQ(agent.state->recv_queue()->dequeue(m, reply, 20), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_type(), ctl_message::type::workorder_status);
  main_thread.join();
  EXPECT_EQ(received.load(), ctl_message::type::snapup);
  EXPECT_EQ(code, EXIT_OK_WITH_ERRORS);
  EXPECT_EQ(agent.greeted(), 1);
}

}  // namespace

}  // namespace qksql_app_tests
