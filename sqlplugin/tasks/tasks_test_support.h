// The task machinery's tests: stand-ins for the database task and its streams, made by a factory
// the scheduler is given, with a script per target (streams, how long each stream works, failure,
// an exception, a gate the task waits at before it ends), a record of what ran, and a driver
// stand-in. A stand-in database task runs as the real one does: its first stream on its own
// thread, the others queued on the pool without engaging slots, a wait until all have reported,
// then its report to the container and the release of its slots. Every wait gives up once the
// run is stopped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "ctl/ctl_message.h"
#include "platform/mutex.h"
#include "sqlplugin/tasks/qksql_task_factory.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "sqlplugin/tasks/qksql_thread_pool.h"
#include "sqlplugin/tasks/task_settings.h"
#include "text/stringlist.h"

namespace tasks_test {

inline upath_sql sql_target(const std::string& text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

inline bool run_stopped() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// Waits up to ms in small slices; false when the run was stopped first.
inline bool work_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (run_stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !run_stopped();
}

// A task that only counts the reports of its children.
class plain_task : public qksql_task_base {
 public:
  plain_task(const std::string& text, int32_t threads, int32_t completed = 0)
      : qksql_task_base(sql_target(text), threads) {
    completed_subtasks_ = completed;
  }
  void execute(qksql_thread_poolp, ustring) override {}
  void childdone(qksql_task_basep) override { ++reports; }
  int reports = 0;
};

// What one database task does.
struct script {
  int stream_ms = 0;       // each stream works this long
  bool fail = false;       // its first stream fails
  bool throws = false;     // execute throws before it reports
  uevent* gate = nullptr;  // waited for (until the run stops) before the task ends
  // The server's messages of its statement when it fails (a refusal before it wrote, or a
  // failure after it began to write).
  const char* failure = "Msg 3013: the stand-in's statement failed";
  bool cancel_after = false;  // a cancel of the run is recorded as the task ends
  // What the server reports of its statement when it succeeds (one message a line).
  std::vector<const char*> messages = {};
};

// What ran, and the checks made while it ran.
class record {
 public:
  void started(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    order_.push_back(key);
  }
  std::vector<std::string> order() const {
    std::lock_guard<std::mutex> hold(lock_);
    return order_;
  }
  bool has_started(const std::string& key) const {
    const std::vector<std::string> o = order();
    return std::find(o.begin(), o.end(), key) != o.end();
  }
  // Waits (up to 10 s) until the task has started.
  bool wait_started(const std::string& key) const {
    for (int i = 0; i < 5000; ++i) {
      if (has_started(key)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // A stream starts and ends: the slots seen engaged, the streams running at once.
  void stream_begins(qksql_thread_pool& pool) {
    const int32_t now = ++running_streams_;
    int32_t seen = most_streams_.load();
    while (now > seen && !most_streams_.compare_exchange_weak(seen, now)) {
    }
    const int32_t engaged = pool.get_engaged_slots();
    if (engaged < 1 || engaged > pool.get_max_threads()) ++bad_slot_counts_;
  }
  void stream_ends() { --running_streams_; }
  int32_t most_streams() const { return most_streams_; }
  int32_t bad_slot_counts() const { return bad_slot_counts_; }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> order_;
  std::atomic<int32_t> running_streams_{0};
  std::atomic<int32_t> most_streams_{0};
  std::atomic<int32_t> bad_slot_counts_{0};
};

class stream_task : public qksql_task_base {
 public:
  stream_task(const upath_sql& target, int32_t index, const script& s, record& r)
      : qksql_task_base(target, 1), index_(index), script_(s), record_(r) {}
  void execute(qksql_thread_poolp pool, ustring) override {
    record_.stream_begins(*pool);
    const bool worked = work_for(script_.stream_ms);
    record_.stream_ends();
    set_status(worked && !(script_.fail && index_ == 0) ? task_status::COMPLETED : task_status::FAILED);
    notifyparent(qksql_task_basep(this));
  }
  void childdone(qksql_task_basep) override {}

 private:
  int32_t index_;
  script script_;
  record& record_;
};

class database_task : public qksql_task_base {
 public:
  database_task(const upath_sql& target, const script& s, record& r)
      : qksql_task_base(target, target.num_vd_streams), script_(s), record_(r) {}

  void execute(qksql_thread_poolp pool, ustring thread_name) override {
    record_.started(target_image().to_std());
    if (script_.throws) throw std::runtime_error("the stand-in throws");
    for (size_t i = 1; i < subtasks_.size(); ++i) {
      if (!pool->enqueue_task(subtasks_[i], false)) {
        subtasks_[i]->set_status(task_status::FAILED);
        childdone(subtasks_[i]);
      }
    }
    if (!subtasks_.empty()) subtasks_[0]->execute(pool, thread_name);
    // Streams of a stopped run end at once, and a stream the pool refused has reported already.
    if (!subtasks_.empty()) all_done_.wait(0);
    if (script_.gate) {
      while (!script_.gate->wait(5) && !run_stopped()) {
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      const bool completed =
          finished_ == static_cast<int32_t>(subtasks_.size()) && completed_subtasks_ == finished_ && !run_stopped();
      // Its statement is as its streams: one that completed was the server's too.
      stringlist said;
      if (completed)
        for (const char* message : script_.messages) said.push_back(ustring(message));
      set_statement_outcome(completed ? statement_outcome::SUCCEEDED : statement_outcome::FAILED,
                            completed ? ustring() : ustring(script_.failure), said);
      set_status(completed ? task_status::COMPLETED : task_status::FAILED);
    }
    if (script_.cancel_after) RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
    notifyparent(qksql_task_basep(this));
    pool->disengage_thread_slots(get_req_num_threads());
  }

  void childdone(qksql_task_basep child) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++finished_;
    if (child->get_status() == task_status::COMPLETED) ++completed_subtasks_;
    if (finished_ == static_cast<int32_t>(subtasks_.size())) all_done_.set();
  }

 private:
  script script_;
  record& record_;
  std::mutex lock_;
  int32_t finished_ = 0;
  uevent all_done_;
};

// The scripts by target text ("server/database/key"); a target without one works 1 ms.
class factory : public qksql_task_factory {
 public:
  qksql_task_basep make_database_task(ctl_table*, const ctl_messagep& m, const upath_sql& t,
                                      const qksql_availability_groupp&) override {
    if (refuse) return qksql_task_basep();
    messages.push_back(m);
    const auto it = scripts.find(t.image(ustring("/")).to_std());
    script s = it == scripts.end() ? script{1} : it->second;
    qksql_task_basep task(new database_task(t, s, ran));
    // As a database task does: its work from its message's type.
    const int32_t type = m ? m->get_type() : 0;
    if (type >= ctl_mtype::snapup && type <= ctl_mtype::validate) task->set_operation(type - ctl_mtype::snapup + 1);
    return task;
  }
  bool add_stream_task(ctl_table*, qksql_task_base& db, int32_t index, int32_t number) override {
    numbers.push_back(number);
    const auto it = scripts.find(db.target_image().to_std());
    script s = it == scripts.end() ? script{1} : it->second;
    const upath_sql& t = db.target();
    const upath_sql stream = sql_target((t.element0() + "/" + t.element1() + "/" + t.stream_key(index)).to_std());
    db.add_subtask(qksql_task_basep(new stream_task(stream, index, s, ran)));
    return true;
  }

  std::map<std::string, script> scripts;
  record ran;
  std::vector<ctl_messagep> messages;  // the sub-work orders the tasks were made with
  std::vector<int32_t> numbers;
  bool refuse = false;
};

class driver : public qksql_task_scheduler::driver {
 public:
  int32_t next_subworkorder_number() override { return ++subworkorders; }
  int32_t status_wrapup_summary_count() override { return summaries.load(); }
  int32_t subworkorders = 0;
  std::atomic<int32_t> summaries{0};
};

// A sub-work order of a type (11 backup, 12 restore, 13 validate).
inline ctl_messagep message(int32_t type) { return ctl_messagep(new ctl_message(type)); }

// Every test starts with the option defaults and a running run, and leaves them so.
class tasks_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runstage::reset();
    task_options() = task_settings();
  }
  void TearDown() override {
    runstage::reset();
    task_options() = task_settings();
  }
};

}  // namespace tasks_test
