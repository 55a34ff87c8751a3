// The whole road of a backup as users drive it: the agent stand-in qkagent starts the program
// qksql for a work order, qksql backs a 1 GiB simulated database up through the engine stand-in
// qktar into its local store (1 and 4 streams), and the backup is restored under a new name.
// The baseline is the simulator writing the same database's backup stream straight to files
// (no plug-in, no engine, no control channel; each family fsynced as the engine does).
//
// Counters: MBps of the run (stream bytes of the final summary over the agent's wall time, the
// plug-in's and the engines' start included), base_MBps and ratio (the run's MBps over the
// baseline's) for backups, plugin_cpu_s_per_GB (the qksql process alone, which holds the
// simulated SQL Server's threads too, sampled from /proc while it runs) and all_cpu_s_per_GB
// (agent, plug-in and engines). BM_one_more_database: the fixed cost of a database in a work
// order, from a backup of 100 small databases against one of a single one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/clock.h"
#include "sim/database.h"
#include "sim/estate.h"
#include "sim/sample.h"
#include "sim/stream_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A data file of 4 GiB, of which a new database uses a quarter: 1 GiB of pages to back up.
constexpr uint32_t kBigDataMb = 4096;
constexpr int kSmallDatabases = 100;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// user + system seconds of a process from /proc/<pid>/stat (its own, not its children's); -1 once
// it is gone.
double process_cpu(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child of pid that runs the program, or 0.
pid_t child_running(pid_t parent, const std::string& program) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(program)) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct run_result {
  bool ok = false;
  double seconds = 0, plugin_cpu = 0, all_cpu = 0;
  uint64_t bytes = 0;
  std::string label, output;
};

// A scratch install, store and estate with the 1 GiB database Big and 100 small ones, made once.
class world {
 public:
  world() {
    char tmpl[] = "/tmp/bench_backup_e2e_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    for (const char* d : {"install/bin", "install/etc", "install/var", "agent", "base"})
      fs::create_directories(root_ + "/" + d);
    for (const auto& entry : fs::directory_iterator(QKSQLSMO_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libqksqlsmo", 0) == 0 && name.find(".so") != std::string::npos)
        fs::copy_file(entry.path(), root_ + "/install/bin/" + name);
    }
    fs::create_symlink(QKTAR_PROGRAM, root_ + "/install/bin/qktar");
    write_private(root_ + "/install/etc/qkkeys.conf",
                  "ctl_body_key=00112233445566778899aabbccddeeff\nagent_capsule_key=ffeeddccbbaa99887766554433221100\n");
    write_private(root_ + "/password", "bench-password\n");
    ::unsetenv("QK_KEYFILE");
    if (run({QKSTORE_PROGRAM, "--store=" + root_ + "/store", "init", "--account=ACME/SQLDEMO", "--id=agent1",
             "--password-file=" + root_ + "/password"},
            root_ + "/store.out") != 0)
      std::abort();
    const std::string estate_root = root_ + "/estate";
    sim::init_estate({estate_root, "", "SQLDEMO"});
    ::setenv("QKSQL_SIM_ROOT", estate_root.c_str(), 1);
    ::setenv("QKTAR_STORE", (root_ + "/store").c_str(), 1);
    sim::estate e(estate_root);
    ::setenv("QKSQL_DRIVE_C", e.drive_folder("SQLDEMO", "C").c_str(), 1);
    const sim::instance inst = e.resolve_server("SQLDEMO");
    sim::sim_clock clock(e);
    create(inst, clock, "Big", kBigDataMb);
    for (int i = 0; i < kSmallDatabases; ++i) create(inst, clock, small_name(i), 1);
  }
  ~world() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string small_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Small%03d", i);
    return name;
  }

  // One work order through qkagent and qksql: its wall time, the CPU of the plug-in and of every
  // process of the run, and the final summary's bytes and label.
  run_result agent(const std::vector<std::string>& order) {
    const std::string out = root_ + "/agent/out";
    std::vector<std::string> args = {QKAGENT_PROGRAM,
                                     "run",
                                     std::string("--plugin=") + QKSQL_PROGRAM,
                                     "--bindir=" + root_ + "/install/bin",
                                     "--sysdir=" + root_ + "/install/etc",
                                     "--vardir=" + root_ + "/install/var",
                                     "--workdir=" + root_ + "/agent",
                                     "--account=ACME/SQLDEMO",
                                     "--id=agent1",
                                     "--password-file=" + root_ + "/password",
                                     "--plugin-flag",
                                     "hostname-sql=SQLDEMO"};
    args.insert(args.end(), order.begin(), order.end());
    run_result r;
    const double cpu0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t agent = start(args, out);
    pid_t plugin = 0;
    int status = 0;
    while (::waitpid(agent, &status, WNOHANG) == 0) {
      if (plugin == 0) plugin = child_running(agent, QKSQL_PROGRAM);
      if (plugin != 0) {
        const double cpu = process_cpu(plugin);
        if (cpu >= 0) r.plugin_cpu = cpu;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.all_cpu = children_cpu() - cpu0;
    r.output = read_file(out);
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex("final summary errorcode=0 .* labelnum=(\\d+) bytes=(\\d+) "))) {
      r.label = m[1];
      r.bytes = std::stoull(m[2]);
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.label.empty();
    return r;
  }

  // The baseline: Big's backup stream (its used data pages) in families straight into files.
  double write_stream_to_files(uint32_t families, uint64_t& bytes) {
    sim::estate e(root_ + "/estate");
    const sim::instance inst = e.resolve_server("SQLDEMO");
    const auto t0 = std::chrono::steady_clock::now();
    sim::database db(inst, inst.find_database("Big"), sim::database::access::shared);
    std::vector<sim::page_run> runs;
    for (const auto& f : db.files())
      if (f.type == "ROWS") runs.push_back({static_cast<uint32_t>(f.file_id), 0, db.state().used[f.file_id]});
    sim::media_header h;
    h.database_name = "Big";
    const sim::stream_plan plan = sim::make_plan(h, runs, "", "", 65536, 4u << 20, families);
    std::mutex read_lock;  // one database object: its reads are serialised
    const sim::page_source pages = [&](uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out) {
      std::lock_guard<std::mutex> hold(read_lock);
      db.read_pages(file_id, first, count, out);
    };
    std::vector<uint64_t> written(families, 0);
    std::vector<std::thread> threads;
    for (uint32_t f = 0; f < families; ++f) {
      threads.emplace_back([&, f] {
        const std::string path = root_ + "/base/family" + std::to_string(f);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        sim::family_writer w(plan, f);
        std::vector<uint8_t> buf((4u << 20) + 65536);
        const auto put = [&](const uint8_t* p, size_t n) {
          if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::abort();
          written[f] += n;
        };
        put(reinterpret_cast<const uint8_t*>(w.header_bytes().data()), w.header_size());
        uint64_t k = 0;
        while (w.next_chunk(&k)) put(buf.data(), w.write_chunk(k, buf.data(), pages));
        put(buf.data(), w.write_trailer(buf.data(), 0));
        if (::fsync(fd) != 0) std::abort();
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes = 0;
    for (uint64_t n : written) bytes += n;
    std::error_code ec;
    for (uint32_t f = 0; f < families; ++f) fs::remove(root_ + "/base/family" + std::to_string(f), ec);
    return s;
  }

 private:
  static void create(const sim::instance& inst, const sim::sim_clock& clock, const std::string& name, uint32_t mb) {
    sim::database_spec spec;
    spec.name = name;
    sim::file_spec data;
    data.logical_name = name;
    data.size_mb = mb;
    sim::file_spec log;
    log.logical_name = name + "_log";
    log.type = "LOG";
    log.size_mb = 8;
    spec.files = {data, log};
    sim::database::create(inst, spec, clock.next());
  }

  static pid_t start(const std::vector<std::string>& args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int run(const std::vector<std::string>& args, const std::string& out) {
    int status = 0;
    ::waitpid(start(args, out), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
};

world& the_world() {
  static world w;
  return w;
}

void report(benchmark::State& state, const run_result& r) {
  const double gb = static_cast<double>(r.bytes) / 1e9;
  state.SetIterationTime(r.seconds);
  state.counters["MBps"] = static_cast<double>(r.bytes) / 1e6 / r.seconds;
  state.counters["plugin_cpu_s_per_GB"] = r.plugin_cpu / gb;
  state.counters["all_cpu_s_per_GB"] = r.all_cpu / gb;
}

// A full backup of Big through the agent and the plug-in, then its restore as Big_<streams>; the
// baseline's stream of as many families, written to files, for the ratio.
void BM_backup_and_restore(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool restore = state.range(1) != 0;
  world& w = the_world();
  static std::string labels[2];
  std::string& label = labels[streams == 1 ? 0 : 1];
  for (auto _ : state) {
    run_result r;
    if (!restore) {
      uint64_t base_bytes = 0;
      const double base_s = w.write_stream_to_files(static_cast<uint32_t>(streams), base_bytes);
      r = w.agent({"--op=backup", "--target=SQLDEMO/Big", "--brtype=full", "--flag",
                   "max-parallel=" + std::to_string(streams)});
      state.counters["base_MBps"] = static_cast<double>(base_bytes) / 1e6 / base_s;
      if (r.ok) state.counters["ratio"] = (static_cast<double>(r.bytes) / r.seconds) / (base_bytes / base_s);
      label = r.label;
    } else {
      if (label.empty()) {
        state.SkipWithError("no backup of this many streams to restore");
        return;
      }
      r = w.agent({"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Big", "--flag",
                   "newdbname=Big_" + std::to_string(streams)});
    }
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      state.SkipWithError("the run failed");
      return;
    }
    report(state, r);
  }
}

// The fixed cost of one more database in a work order: a full backup of 100 small databases
// against one of a single one, per database added.
void BM_one_more_database(benchmark::State& state) {
  world& w = the_world();
  for (auto _ : state) {
    const run_result one = w.agent({"--op=backup", "--target=SQLDEMO/" + world::small_name(0), "--brtype=full"});
    std::vector<std::string> order = {"--op=backup", "--brtype=full"};
    for (int i = 0; i < kSmallDatabases; ++i) order.push_back("--target=SQLDEMO/" + world::small_name(i));
    const run_result all = w.agent(order);
    if (!one.ok || !all.ok) {
      std::fprintf(stderr, "%s\n%s\n", one.output.c_str(), all.output.c_str());
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(all.seconds);
    state.counters["one_database_s"] = one.seconds;
    state.counters["s_per_more_database"] = (all.seconds - one.seconds) / (kSmallDatabases - 1);
    state.counters["plugin_cpu_s_per_more_database"] = (all.plugin_cpu - one.plugin_cpu) / (kSmallDatabases - 1);
  }
}

BENCHMARK(BM_backup_and_restore)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->ArgNames({"streams", "restore"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_one_more_database)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
