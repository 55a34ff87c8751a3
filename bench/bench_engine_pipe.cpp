// A backup stream's bytes on their way into the engine: written into the descriptor the engine
// pipe controller hands out (get_stdin) of an engine that reads and discards (`cat > /dev/null`),
// against a plain write loop into the same kind of child started directly by the process
// spawner. Writes of 64 KiB to 4 MiB, with the pipe at 64 KiB and at 1 MiB (the controller asks for
// 1 MiB; the 64 KiB runs shrink it back).
//
// Each iteration runs both, back to back (each first every other time), with a fresh child each,
// so both see the same load on the machine. Counters: MBps of each stream from the first write to
// the engine's end, ratio (controller over plain, over all runs) and
// median_ratio (the median of each iteration's pair), the start before the first write in ms (for
// the controller: the listener's port, the flag file, the manager and spawn threads) and
// cpu_s_per_GB of this process over the whole run (the plug-in side: the writing thread and the
// controller's threads; the child's own reading is not counted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/ctl_table.h"
#include "ctl/qktarpipe.h"
#include "options/dbplugin_flags.h"
#include "platform/sysio.h"
#include "spawn/qkspawn.h"

namespace {

constexpr uint64_t kStream = 256ull << 20;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The engine's folder, a supervisor and a listener, made once.
class engine_world {
 public:
  engine_world() {
    char tmpl[] = "/tmp/bench_engine_pipe_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    folder_ = tmpl;
    const std::string engine = folder_ + "/engine";
    std::ofstream(engine) << "#!/bin/sh\nexec cat > /dev/null\n";
    ::chmod(engine.c_str(), 0700);
    ::mkdir((folder_ + "/var").c_str(), 0700);
    options_.bindir = ustring(folder_);
    options_.vardir = ustring(folder_ + "/var");
    settings.options = &options_;
    state_ =
        ctl_statep(new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), "", ctl_queuep(), ctl_queuep()));
    table.set_sup(ctl_supp(new idle_sup(&sup_options_, &table, state_)));
    listener_ = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener_);
    listener_->start();
  }
  ~engine_world() {
    std::string cmd = "rm -rf '" + folder_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", folder_.c_str());
  }
  std::string engine_path() const { return folder_ + "/engine"; }
  // The supervisor's inbox fills with one ctl_man_exit per run: emptied now and then.
  void drain() {
    ctl_messagep m;
    ctl_queuep reply;
    while (state_->recv_queue()->count() > 0 && state_->recv_queue()->dequeue(m, reply, 1) == ctl_queue::dequeued_ret) {
    }
  }

  ctl_table table;
  qktarpipe_settings settings;

 private:
  class idle_sup : public ctl_sup {
   public:
    using ctl_sup::ctl_sup;
    ~idle_sup() override { join(); }
    void body() override {}
  };
  std::string folder_;
  client_config_flags sup_options_;
  dbplugin_config_flags options_;
  ctl_statep state_;
  ctl_listenp listener_;
};

engine_world& world() {
  static engine_world w;
  return w;
}

// The times of one run: from the first write to the engine's end, and what came before the first
// write (starting the child and, for the controller, its manager and listener port).
struct run_times {
  double stream_s = -1;
  double start_s = 0;
};

// Writes the stream, closes the pipe's end; the engine then ends.
bool write_stream(int fd, const std::vector<char>& buf) {
  bool ok = fd >= 0;
  for (uint64_t done = 0; ok && done < kStream; done += buf.size()) ok = sysio::write_all(fd, buf.data(), buf.size());
  return ok;
}

// One stream through a plain spawned child.
run_times plain_run(const std::vector<char>& buf, int pipe_bytes) {
  run_times t;
  arglist args;
  args.exename("engine");
  qkspawn child(upath(world().engine_path(), 1), args, upath(), qkspawn::stdin_pipe | qkspawn::stdout_fd);
  int fds[3] = {-1, -1, -1};
  const auto t0 = std::chrono::steady_clock::now();
  if (child.spawn_no_env(fds) != 0) return t;
  ::fcntl(fds[0], F_SETPIPE_SZ, pipe_bytes);
  const auto t1 = std::chrono::steady_clock::now();
  bool ok = write_stream(fds[0], buf);
  ::close(fds[0]);
  int32_t error = 0;
  ok = child.wait(error, 0) == 0 && ok;
  const auto t2 = std::chrono::steady_clock::now();
  if (ok) {
    t.start_s = std::chrono::duration<double>(t1 - t0).count();
    t.stream_s = std::chrono::duration<double>(t2 - t1).count();
  }
  return t;
}

// The same stream through the engine pipe controller.
run_times controller_run(const std::vector<char>& buf, int pipe_bytes) {
  run_times t;
  ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  order->set_pid(pidtype("SQL", 3006));
  order->set_wid(widtype("BENCH", 1));
  {
    const auto t0 = std::chrono::steady_clock::now();
    qksql_qktarpipe_ctl pipe(&world().table, order, qktarpipe::writes_stdin, world().settings);
    pipe.set_engine_name("engine");
    if (!pipe.start()) return t;
    const int fd = pipe.get_stdin();
    if (pipe_bytes != qksql_qktarpipe_ctl::PIPE_SIZE) ::fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
    const auto t1 = std::chrono::steady_clock::now();
    bool ok = write_stream(fd, buf);
    pipe.close_stdio();
    int32_t code = -1;
    ok = pipe.wait(code) && ok;
    const auto t2 = std::chrono::steady_clock::now();
    if (ok) {
      t.start_s = std::chrono::duration<double>(t1 - t0).count();
      t.stream_s = std::chrono::duration<double>(t2 - t1).count();
    }
  }
  world().drain();
  return t;
}

void BM_engine_stdin(benchmark::State& state) {
  const auto write_size = static_cast<size_t>(state.range(0)) << 10;
  const int pipe_bytes = static_cast<int>(state.range(1)) << 10;
  std::vector<char> buf(write_size, 'x');
  world();
  double plain_s = 0, ctl_s = 0, plain_cpu = 0, ctl_cpu = 0, plain_start = 0, ctl_start = 0;
  bool plain_first = true;
  std::vector<double> ratios;
  for (auto _ : state) {
    // Each goes first every other time, so neither gains from the order.
    run_times p, c;
    double p_cpu = 0, c_cpu = 0;
    for (int arm = 0; arm < 2; ++arm) {
      const bool plain = (arm == 0) == plain_first;
      const double c0 = cpu_seconds();
      (plain ? p : c) = plain ? plain_run(buf, pipe_bytes) : controller_run(buf, pipe_bytes);
      (plain ? p_cpu : c_cpu) = cpu_seconds() - c0;
    }
    plain_first = !plain_first;
    if (p.stream_s < 0 || c.stream_s < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    ratios.push_back(p.stream_s / c.stream_s);
    plain_s += p.stream_s;
    ctl_s += c.stream_s;
    plain_start += p.start_s;
    ctl_start += c.start_s;
    plain_cpu += p_cpu;
    ctl_cpu += c_cpu;
    state.SetIterationTime(c.stream_s);
  }
  const auto n = static_cast<double>(state.iterations());
  const double gb = static_cast<double>(kStream) * n / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(kStream * state.iterations()));
  state.counters["plain_MBps"] = gb * 1e3 / plain_s;
  state.counters["ctl_MBps"] = gb * 1e3 / ctl_s;
  state.counters["ratio"] = plain_s / ctl_s;
  // The paired ratios' median: one disturbed run on a busy machine does not move it.
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["plain_cpu_s_per_GB"] = plain_cpu / gb;
  state.counters["ctl_cpu_s_per_GB"] = ctl_cpu / gb;
  state.counters["plain_start_ms"] = plain_start * 1e3 / n;
  state.counters["ctl_start_ms"] = ctl_start * 1e3 / n;
}

BENCHMARK(BM_engine_stdin)
    ->ArgsProduct({{64, 256, 1024, 4096}, {64, 1024}})
    ->ArgNames({"write_kib", "pipe_kib"})
    ->Iterations(15)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
