// One database backed up through the real database task: its streams' data-transfer tasks on the
// thread pool, one engine run per stream through the engine pipe controller (the control channel's
// listener, manager, spawn and sub-work order), the device set, the task's preparation and
// finishing on the simulated server (the database's state, its file names). The database is 2 GiB
// in 1, 4 and 8 streams; the transfer is an externally driven one, so the benchmark is SQL Server:
// a thread per device issues 4 MiB commands through the device stand-in's server side. Each engine
// is `cat > /dev/null`.
//
// Each iteration also runs the baseline, the VDI transfer alone on the same bytes (as
// bench_vdi_transfer measures it): one device set, each device's transfer loop writing into a
// child `cat > /dev/null` started directly, with the same pipe size as the engine pipe's. The two
// go first in turn, so neither gains from the order.
//
// Counters: GBps of each, cpu_s_per_GB of each (the whole process: the server threads, the
// transfers, the task machinery; the children's own reading is not counted) and ratio (task GBps
// over the baseline's, over all iterations).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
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
#include "sim/sample.h"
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

constexpr uint64_t kDatabase = 2ull << 30;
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

// SQL Server's statement over the set of these devices: opened once the set exists, then a thread
// per device.
std::thread statement(std::vector<std::u16string> devices) {
  return std::thread([devices] {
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
    const uint64_t share = kDatabase / devices.size();
    std::vector<std::thread> streams;
    for (size_t i = 0; i < devices.size(); ++i)
      streams.emplace_back(vdi_bench::server_stream, std::ref(server->device(static_cast<int>(i))), true, share,
                           kTransfer);
    for (auto& t : streams) t.join();
    server->close();
  });
}

std::vector<std::u16string> device_names(const std::string& set, int devices) {
  std::vector<std::u16string> out{to_utf16(ustring(set))};
  for (int i = 1; i < devices; ++i) out.push_back(to_utf16(ustring("vd_" + std::to_string(i))));
  return out;
}

// One backup through the database task; true when it completed.
bool task_run(int streams, int run) {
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
  qksql_database_task_containerp container(new qksql_database_task_container(ustring("SQLDEMO/Sales")));
  container->add_database_subtask(task);
  qksql_thread_poolp pool(new qksql_thread_pool(streams, nullptr));
  std::thread server = statement(device_names(set, streams));
  if (!pool->start_threads() || !pool->enqueue_task(task, true)) std::abort();
  while (container->get_next_subtask_index() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  pool->wait_for_finish();
  server.join();
  return task->get_status() == task_status::COMPLETED;
}

// The same bytes through the device set alone, each device into a child engine of its own.
bool transfer_run(int streams, int run) {
  const std::string name = "bench_vdi_" + std::to_string(run);
  sqlvdi set("", ustring(name), streams);
  if (!set.is_ready()) return false;
  std::thread server = statement(device_names(name, streams));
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
  const int streams = static_cast<int>(state.range(0));
  world();
  static int runs = 0;
  double task_s = 0, vdi_s = 0, task_cpu = 0, vdi_cpu = 0;
  bool task_first = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const bool task = (arm == 0) == task_first;
      const double c0 = vdi_bench::cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = task ? task_run(streams, ++runs) : transfer_run(streams, ++runs);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = vdi_bench::cpu_seconds() - c0;
      if (!ok) {
        state.SkipWithError(task ? "the task failed" : "the transfer failed");
        return;
      }
      (task ? task_s : vdi_s) += s;
      (task ? task_cpu : vdi_cpu) += cpu;
    }
    task_first = !task_first;
  }
  const double gb = static_cast<double>(kDatabase) * static_cast<double>(state.iterations()) / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(kDatabase) * state.iterations());
  state.counters["task_GBps"] = gb / task_s;
  state.counters["vdi_GBps"] = gb / vdi_s;
  state.counters["task_cpu_s_per_GB"] = task_cpu / gb;
  state.counters["vdi_cpu_s_per_GB"] = vdi_cpu / gb;
  state.counters["ratio"] = vdi_s / task_s;
}

BENCHMARK(BM_database_task)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("streams")
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
