// Tests only: the plug-in's supervisor over in-process queues. A driver stand-in takes the place
// of the backup and restore drivers: it holds its counters as the test plans them, runs until the
// test lets it finish or the supervisor terminates it, and then posts ctl_assist_exit as a driver
// does. The harness builds a supervisor on a control table of its own, feeds it as the agent does
// (through its agent queue) and reads what it sends to the agent. The supervisor's waits run
// QK_TIME_SCALE times faster (100, as the control channel's tests run theirs).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "browse/browse_test_support.h"
#include "ctl/ctl_table.h"
#include "diag/output.h"
#include "platform/mutex.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "sqlplugin/shell/wrapup_test_support.h"

namespace sup_test {

inline const bool time_scaled = [] {
  setenv("QK_TIME_SCALE", "100", 0);
  return true;
}();

// What a driver reports when it ends: the counters of the final summary.
struct driver_plan {
  uint64_t expanded = 0;
  uint64_t lost = 0;  // cancelled or aborted
  uint64_t snapview = 0;
  int32_t metadata_exitcode = -1;
  int32_t skipped_with_error = 0;
  ustring ticket_id;
  int32_t posted = 0;  // a run status the driver posts (0: none), as an empty expansion posts its own
};

class driver_standin : public qksql_assist {
 public:
  driver_standin(ctl_table* table, qksql_config_flags* options, ctl_messagep order, const driver_plan& plan)
      : qksql_assist(table, options, std::move(order)), plan_(plan) {}
  ~driver_standin() override {
    finish();
    join();
  }
  void body() override {
    go_.wait(0);
    expanded_targets_count_ = plan_.expanded;
    cancelled_or_aborted_targets_count_ = plan_.lost;
    snapview_targets_count_ = plan_.snapview;
    restore_metadata_exitcode_ = plan_.metadata_exitcode;
    skip_db_error_count_ = plan_.skipped_with_error;
    ticket_id_ = plan_.ticket_id;
    if (plan_.posted != 0) RunStage::current().set_exit(plan_.posted, "posted by the driver", false);
    exit();
  }
  void terminate() override {
    qksql_assist::terminate();
    terminated = true;
    go_.set();
  }
  // The driver's steps are over: it posts ctl_assist_exit.
  void finish() { go_.set(); }

  std::atomic<bool> terminated{false};

 private:
  const driver_plan plan_;
  uevent go_;
};

// A supervisor whose drivers are stand-ins following the plan, on a table of its own.
class harness {
 public:
  explicit harness(const driver_plan& plan = driver_plan()) : plan_(plan) {
    options.afterfinalwrapupdelaysecs = 1;
    options.primary = true;
    const ctl_statep state(new ctl_state(id_record(), pidtype("SQL", 3006), widtype::parse(kWorkOrder), ustring(),
                                         ctl_queuep(), ctl_queuep()));
    sup = new qksql_ctl_sup(&options, &table, state,
                            [this](int32_t type, ctl_table& t, qksql_config_flags& o, const ctl_messagep& order) {
                              auto* driver = new driver_standin(&t, &o, order, plan_);
                              driver_types.push_back(type);
                              made_.store(driver);
                              ++drivers_made;
                              return qksql_assistp(driver);
                            });
    table.set_sup(ctl_supp(sup));
  }
  // The supervisor first (a driver then posts its end into a closed queue), then its driver.
  ~harness() {
    table.terminate_sup();
    if (driver_standin* d = driver()) {
      d->finish();
      d->join();
    }
  }

  void start() { sup->start(); }
  // As the agent sends it; the reply, when the message wants one, comes back on reply.
  ctl_queue::retcode from_agent(const ctl_messagep& message, const ctl_queuep& reply = ctl_queuep()) {
    return sup->agent_queue()->enqueue(message, reply);
  }
  // As a local process (an engine's manager) posts it.
  ctl_queue::retcode from_local(const ctl_messagep& message) { return table.post_to_sup(message, ctl_queuep()); }
  // The next message the supervisor sends to the agent; empty after seconds (at least 1).
  ctl_messagep sent(uint32_t seconds = 10) {
    ctl_messagep m;
    ctl_queuep reply;
    if (sup->get_send_queue()->dequeue(m, reply, seconds) != ctl_queue::dequeued_ret) return ctl_messagep();
    return m;
  }
  // The driver the supervisor made; null before the first work order.
  driver_standin* driver() { return made_.load(); }
  // Waits for the supervisor's thread; its exit code.
  int32_t ended() {
    sup->join();
    return sup->get_exit_code();
  }

  qksql_config_flags options;
  ctl_table table;
  qksql_ctl_sup* sup = nullptr;
  std::atomic<int> drivers_made{0};
  std::vector<int32_t> driver_types;  // read once drivers_made says so

 private:
  const driver_plan plan_;
  std::atomic<driver_standin*> made_{nullptr};
};

// The supervisor's traces on for the test (bit 0x4000 of the control channel's word), off after.
class traced_test : public ::testing::Test {
 protected:
  void SetUp() override { xflag[14] |= 0x4000; }
  void TearDown() override {
    xflag[14] &= ~0x4000u;
    runstage::reset();
  }
};

// A user log while in scope (its counts start at 0), its console lines on a scratch file; the
// lines it shows are kept for the test.
class user_log {
 public:
  user_log() : console_(tmpfile()) {
    output::create("qksql");
    output::set_console(console_, console_);
    output::set_hook(&user_log::keep, this);
  }
  ~user_log() {
    output::set_hook(nullptr, nullptr);
    output::set_console(nullptr, nullptr);
    output::destroy();
    if (console_) fclose(console_);
  }
  user_log(const user_log&) = delete;
  user_log& operator=(const user_log&) = delete;

  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void keep(void* data, int, int, bool, const char* line) {
    auto* self = static_cast<user_log*>(data);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.emplace_back(line);
  }

  FILE* console_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// A message's content for comparison (browse_test_support::canonical) without its message id,
// which every message takes afresh.
inline std::string canonical_without_mid(const ctl_messagep& m) {
  if (!m) return "(none)";
  const xml_messagep copy = m->element()->clone(true);
  copy->remove("mid");
  return browse_test_support::canonical(copy);
}

inline std::string read_shell_testdata(const std::string& name) {
  std::ifstream in((std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace sup_test
