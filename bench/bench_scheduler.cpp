// The task machinery's dispatch: 1,000 one-stream containers at max-parallel 16, each database
// task doing no work, through the scheduler, its wake-up queue, the pool's slots and hand-off and
// an executor thread. Measured per handed-out task: the time from the end of the task whose
// release let it start (the latest release before its start) to its start on a worker; the first
// 16 tasks, which start on free slots, are not counted.
// Counters: dispatch_us_mean, dispatch_us_p50, dispatch_us_p99, and tasks_per_s of the whole run.
//
// The work-order driver's create_wo for a restore work order of 1,000 and of 5,000 databases: a
// sub-work order built, completed from the work order and inserted into the scheduler per target
// (the builder only names the target). Counter: us_per_target, which stays flat while the work
// order grows when create_wo is linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/runstage.h"
#include "ctl/ctl_message.h"
#include "diag/debug.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/qksql_task_factory.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "sqlplugin/tasks/task_settings.h"

namespace {

using clock_type = std::chrono::steady_clock;

void quiet_logs() {
  static const bool done = [] {
    // Trace lines would measure the debug log, not the dispatch.
    debug::create("bench_scheduler");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    return true;
  }();
  (void)done;
}

// The starts and releases of one run, in nanoseconds of the steady clock.
struct timeline {
  std::mutex lock;
  std::vector<int64_t> starts;
  std::vector<int64_t> releases;
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
  }
};

// A database task of one stream that does no work: it reports, notes its release and releases.
class empty_task : public qksql_task_base {
 public:
  empty_task(const upath_sql& target, timeline& times) : qksql_task_base(target, 1), times_(times) {}
  void execute(qksql_thread_poolp pool, ustring) override {
    const int64_t started = timeline::now();
    completed_subtasks_ = 1;
    set_status(task_status::COMPLETED);
    notifyparent(qksql_task_basep(this));
    const int64_t released = timeline::now();
    {
      std::lock_guard<std::mutex> hold(times_.lock);
      times_.starts.push_back(started);
      times_.releases.push_back(released);
    }
    pool->disengage_thread_slots(1);
  }
  void childdone(qksql_task_basep) override {}

 private:
  timeline& times_;
};

class empty_factory : public qksql_task_factory {
 public:
  explicit empty_factory(timeline& times) : times_(times) {}
  qksql_task_basep make_database_task(ctl_table*, const ctl_messagep&, const upath_sql& target,
                                      const qksql_availability_groupp&) override {
    return qksql_task_basep(new empty_task(target, times_));
  }
  bool add_stream_task(ctl_table*, qksql_task_base&, int32_t, int32_t) override { return true; }

 private:
  timeline& times_;
};

class counting_driver : public qksql_task_scheduler::driver {
 public:
  int32_t next_subworkorder_number() override { return ++n_; }
  int32_t status_wrapup_summary_count() override { return 0; }

 private:
  int32_t n_ = 0;
};

void BM_dispatch(benchmark::State& state) {
  quiet_logs();
  const int containers = static_cast<int>(state.range(0));
  constexpr int kParallel = 16;
  std::vector<double> latencies;
  double seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    runstage::reset();
    task_options() = task_settings();
    task_options().max_parallel = kParallel;
    timeline times;
    empty_factory factory(times);
    counting_driver owner;
    qksql_task_schedulerp scheduler(new qksql_task_scheduler(&owner, nullptr, factory));
    const ctl_messagep message(new ctl_message(ctl_mtype::restore));
    for (int i = 0; i < containers; ++i) {
      upath_sql target(ustring("srv/db" + std::to_string(i) + "/f-0"), 3, ustring("/"), false);
      scheduler->insert_database_task(message, target, qksql_availability_groupp());
    }
    state.ResumeTiming();
    const auto begun = clock_type::now();
    scheduler->run();
    seconds += std::chrono::duration<double>(clock_type::now() - begun).count();
    ++runs;
    state.PauseTiming();
    std::sort(times.starts.begin(), times.starts.end());
    std::sort(times.releases.begin(), times.releases.end());
    for (size_t i = kParallel; i < times.starts.size(); ++i) {
      auto after = std::upper_bound(times.releases.begin(), times.releases.end(), times.starts[i]);
      if (after == times.releases.begin()) continue;
      latencies.push_back(static_cast<double>(times.starts[i] - *(after - 1)) / 1000.0);
    }
    scheduler.clear();
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  if (!latencies.empty()) {
    state.counters["dispatch_us_mean"] = sum / static_cast<double>(latencies.size());
    state.counters["dispatch_us_p50"] = latencies[latencies.size() / 2];
    state.counters["dispatch_us_p99"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["tasks_per_s"] =
      seconds > 0 ? static_cast<double>(containers) * static_cast<double>(runs) / seconds : 0;
}
BENCHMARK(BM_dispatch)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A restore driver whose builder only names the target in the sub-work order.
class naming_driver : public qksql_assist {
 public:
  using qksql_assist::qksql_assist;
  ~naming_driver() override { join(); }

 protected:
  bool create_restore_wo(workorder&, ctl_messagep& message, upath_sql& target, bool, const ustring&) override {
    message->element()->set(ustring("target"), target.image(ustring("/")));
    return true;
  }
};

void BM_create_wo(benchmark::State& state) {
  quiet_logs();
  const int targets = static_cast<int>(state.range(0));
  upath_sql_list list;
  for (int i = 0; i < targets; ++i)
    list.push_back(upath_sql(ustring("srv/db" + std::to_string(i) + "/f-0"), 3, ustring("/"), false));
  timeline times;
  empty_factory factory(times);
  qksql_task_factory::install(&factory);
  qksql_config_flags options;
  ctl_messagep order(new ctl_message(ctl_mtype::restore));
  order->set_wid(widtype::parse(ustring("BENCH-1")));
  for (auto _ : state) {
    state.PauseTiming();
    runstage::reset();
    qksql_assistp driver(new naming_driver(nullptr, &options, order));
    target_container work(list, false, false);
    stringlist result1;
    stringlist result2;
    qksql_assist::subworkorder_table table;
    state.ResumeTiming();
    driver->create_wo(work, result1, result2, table);
    state.PauseTiming();
    driver.clear();
    state.ResumeTiming();
  }
  qksql_task_factory::install(nullptr);
  state.counters["us_per_target"] = benchmark::Counter(
      static_cast<double>(targets) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_create_wo)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
