// One database backed up through the real database task: its streams' data-transfer tasks on the
// thread pool, one engine run per stream through the engine pipe controller (the control channel's
// listener, manager, spawn and sub-work order), the device set, the task's preparation and
// finishing on the simulated server (the database's state, its file names). The database is 2 GiB
// in 1, 4 and 8 streams (and 64 MiB, for the costs of a run besides its bytes); the transfer is
// an externally driven one, so the benchmark is SQL Server: a thread per device issues 4 MiB
// commands through the device stand-in's server side. Each engine is `cat > /dev/null`.
//
// Each iteration also runs the baseline, the VDI transfer alone on the same bytes (as
// bench_vdi_transfer measures it): one device set, each device's transfer loop writing into a
// child `cat > /dev/null` started directly, with the same pipe size and the same background
// priority as the engine pipe's engines. Both sides start SQL Server's statement at the start of
// the run, before the set exists, and wait for their threads without polling. The two go first in
// turn, so neither gains from the order.
//
// Counters, for each side (task_, vdi_): GBps and cpu_s_per_GB (the whole process: the server
// threads, the transfers, the task machinery; the children's own reading is not counted); the run
// in three parts, per run: setup_ms (from the start until SQL Server's statement has every device
// open, the first byte), move_ms (until its last command completed, the last byte) and end_ms
// (until the run has returned: engines awaited, the task finished). ratio: the task's GBps over
// the baseline's, over all iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl_listen.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "ctl/qktarpipe.h"
#include "diag/debug.h"
#include "options/dbplugin_flags.h"
#include "platform/mutex.h"
#include "sim/sample.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/qksql_thread_pool.h"
#include "sqlplugin/tasks/task_settings.h"
#include "vdi/server.h"
#include "vdi_bench.h"

extern char** environ;

namespace {

constexpr uint32_t kTransfer = 4u << 20;

// The estate, the engine's folder with its null engine, a supervisor and a listener, made once.
class task_world {
 public:
  task_world() {
    // Trace lines would measure the debug log, not the task.
    debug::create("bench_database_task");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    char tmpl[] = "/tmp/bench_database_task_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    folder_ = tmpl;
    sim::init_estate({folder_ + "/estate", "default", "SQLDEMO"});
    ::setenv("QKSQL_SIM_ROOT", (folder_ + "/estate").c_str(), 1);
    sql_options().bindir = QKSQLSMO_DIR;
    sql_options().primary = true;
    engine_ = folder_ + "/qktar";
    std::ofstream(engine_) << "#!/bin/sh\nexec cat > /dev/null\n";
    ::chmod(engine_.c_str(), 0700);
    ::mkdir((folder_ + "/var").c_str(), 0700);
    options_.bindir = ustring(folder_);
    options_.vardir = ustring(folder_ + "/var");
    qktarpipe_settings engine;
    engine.options = &options_;
    task_options().engine = std::make_shared<qktarpipe_settings>(engine);
    task_options().vditransfertimeoutsecs = 60;
    state_ =
        ctl_statep(new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), "", ctl_queuep(), ctl_queuep()));
    sup_ = ctl_supp(new draining_sup(&sup_options_, &table, state_));
    table.set_sup(sup_);
    sup_->start();
    listener_ = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener_);
    listener_->start();
  }
  ~task_world() {
    if (ctl_queuep q = table.get_sup_recvq()) q->terminate(false);
    sup_->join();
    std::string cmd = "rm -rf '" + folder_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", folder_.c_str());
  }
  const std::string& engine() const { return engine_; }

  ctl_table table;

 private:
  // The engines' reports and the managers' ends are read and dropped.
  class draining_sup : public ctl_sup {
   public:
    using ctl_sup::ctl_sup;
    ~draining_sup() override { join(); }
    void body() override {
      ctl_queuep queue = get_recv_queue();
      for (;;) {
        ctl_messagep m;
        ctl_queuep reply;
        if (queue->dequeue(m, reply, 1) == ctl_queue::terminated_ret) return;
      }
    }
  };
  std::string folder_;
  std::string engine_;
  client_config_flags sup_options_;
  dbplugin_config_flags options_;
  ctl_statep state_;
  ctl_supp sup_;
  ctl_listenp listener_;
};

task_world& world() {
  static task_world w;
  return w;
}

// When a run's statement opened its set and when its last device's last command completed.
struct statement_times {
  std::chrono::steady_clock::time_point opened{};
  std::chrono::steady_clock::time_point moved{};
};

// SQL Server's statement over the set of these devices: opened once the set exists, then a thread
// per device.
std::thread statement(std::vector<std::u16string> devices, uint64_t database, statement_times* times) {
  return std::thread([devices, database, times] {
    vdi::open_params p;
    p.devices = devices;
    p.backup = true;
    p.block_size = 65536;
    p.max_transfer_size = kTransfer;
    std::unique_ptr<vdi::server_set> server;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (vdi::open_set(p, &server) != 0) {
      if (std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    times->opened = std::chrono::steady_clock::now();
    const uint64_t share = database / devices.size();
    std::vector<std::thread> streams;
    for (size_t i = 0; i < devices.size(); ++i)
      streams.emplace_back(vdi_bench::server_stream, std::ref(server->device(static_cast<int>(i))), true, share,
                           kTransfer);
    for (auto& t : streams) t.join();
    times->moved = std::chrono::steady_clock::now();
    server->close();
  });
}

std::vector<std::u16string> device_names(const std::string& set, int devices) {
  std::vector<std::u16string> out{to_utf16(ustring(set))};
  for (int i = 1; i < devices; ++i) out.push_back(to_utf16(ustring("vd_" + std::to_string(i))));
  return out;
}

// The container of the run's database task, which says when the task has reported.
class waited_container : public qksql_database_task_container {
 public:
  using qksql_database_task_container::qksql_database_task_container;
  void childdone(qksql_task_basep child) override {
    qksql_database_task_container::childdone(child);
    reported_.set();
  }
  void wait() { reported_.wait(0); }

 private:
  uevent reported_;
};
QK_HANDLE(waited_container);

// One backup through the database task; true when it completed.
bool task_run(int streams, uint64_t database, int run, statement_times* times) {
  const std::string set = "bench_task_" + std::to_string(run);
  task_options().external_vdi_transfer = ustring(set);
  upath_sql target(ustring("SQLDEMO/Sales/f-1"), 3, ustring("/"), false);
  target.num_vd_streams = streams;
  if (streams > 1) target.stream_mark = "stream";
  ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  order->set_pid(pidtype("SQL", 3006));
  order->set_wid(widtype(ustring("BENCH-" + std::to_string(run)), -1));

  qksql_database_task_factory factory;
  qksql_task_basep task = factory.make_database_task(&world().table, order, target, qksql_availability_groupp());
  for (int i = 0; i < streams; ++i) factory.add_stream_task(&world().table, *task, i, i + 1);
  waited_containerp container(new waited_container(ustring("SQLDEMO/Sales")));
  container->add_database_subtask(task);
  qksql_thread_poolp pool(new qksql_thread_pool(streams, nullptr));
  std::thread server = statement(device_names(set, streams), database, times);
  if (!pool->start_threads() || !pool->enqueue_task(task, true)) std::abort();
  container->wait();
  pool->wait_for_finish();
  server.join();
  return task->get_status() == task_status::COMPLETED;
}

// The same bytes through the device set alone, each device into a child engine of its own.
bool transfer_run(int streams, uint64_t database, int run, statement_times* times) {
  const std::string name = "bench_vdi_" + std::to_string(run);
  // The statement starts as in the task's run, before the set exists.
  std::thread server = statement(device_names(name, streams), database, times);
  sqlvdi set("", ustring(name), streams);
  if (!set.is_ready()) {
    server.join();
    return false;
  }
  std::atomic<bool> ok{true};
  std::vector<std::thread> transfers;
  for (int i = 0; i < streams; ++i) {
    transfers.emplace_back([&, i] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      ::fcntl(fds[1], F_SETPIPE_SZ, qksql_qktarpipe_ctl::PIPE_SIZE);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      char* argv[] = {const_cast<char*>(world().engine().c_str()), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
      posix_spawn_file_actions_destroy(&actions);
      // The engine pipe starts its engines at the background priority; so does the baseline.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), qkspawn::priority_class(0));
      ::close(fds[0]);
      sql_vd& vd = *set.device(i);
      if (!vd.open_device(60000) || !vd.performTransfer(fds[1], 60000)) ok = false;
      ::close(fds[1]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    });
  }
  for (auto& t : transfers) t.join();
  server.join();
  return ok;
}

void BM_database_task(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const int streams = static_cast<int>(state.range(0));
  const uint64_t database = static_cast<uint64_t>(state.range(1)) << 20;
  world();
  static int runs = 0;
  // Per side (0 the task, 1 the transfer alone): the whole run, its parts and processor time.
  struct side {
    double run_s = 0, setup_s = 0, move_s = 0, end_s = 0, cpu_s = 0;
  } sides[2];
  bool task_first = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const bool task = (arm == 0) == task_first;
      statement_times times;
      const double c0 = vdi_bench::cpu_seconds();
      const clock::time_point t0 = clock::now();
      const bool ok =
          task ? task_run(streams, database, ++runs, &times) : transfer_run(streams, database, ++runs, &times);
      const clock::time_point t1 = clock::now();
      const double cpu = vdi_bench::cpu_seconds() - c0;
      if (!ok) {
        state.SkipWithError(task ? "the task failed" : "the transfer failed");
        return;
      }
      auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
      };
      side& s = sides[task ? 0 : 1];
      s.run_s += seconds(t0, t1);
      s.setup_s += seconds(t0, times.opened);
      s.move_s += seconds(times.opened, times.moved);
      s.end_s += seconds(times.moved, t1);
      s.cpu_s += cpu;
    }
    task_first = !task_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double gb = static_cast<double>(database) * n / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(database) * state.iterations());
  const char* names[2] = {"task_", "vdi_"};
  for (int i = 0; i < 2; ++i) {
    const std::string name = names[i];
    state.counters[name + "GBps"] = gb / sides[i].run_s;
    state.counters[name + "cpu_s_per_GB"] = sides[i].cpu_s / gb;
    state.counters[name + "setup_ms"] = sides[i].setup_s * 1e3 / n;
    state.counters[name + "move_ms"] = sides[i].move_s * 1e3 / n;
    state.counters[name + "end_ms"] = sides[i].end_s * 1e3 / n;
  }
  state.counters["ratio"] = sides[1].run_s / sides[0].run_s;
}

// The 2 GiB runs measure the goal; the 64 MiB runs, whose bytes take a few milliseconds, show what
// a run costs besides its bytes.
BENCHMARK(BM_database_task)
    ->ArgsProduct({{1, 4, 8}, {2048, 64}})
    ->ArgNames({"streams", "MiB"})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
