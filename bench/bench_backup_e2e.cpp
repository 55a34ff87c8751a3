// The whole road of a backup as users drive it: the agent stand-in qkagent starts the program
// qksql for a work order, qksql backs a 1 GiB simulated database up through the engine stand-in
// qktar into its local store (1 and 4 streams), and the backup is restored under a new name.
// The baselines are the simulator alone: its backup stream of the same database written straight
// to files (no plug-in, no engine, no control channel; each family fsynced as the engine does),
// and those files read straight back through the simulator's stream reader into a data file. A
// restore checks what it restores on both sides: the engine checks each segment of a stored stream
// before it sends it, and the restore baseline checks the segments of its files with the same code
// (segment_checker, ahead of the reader on threads of its own) against records taken of them after
// the backup baseline, outside its time.
//
// Counters of BM_backup_and_restore:
//   MBps, base_MBps, ratio       stream bytes of the final summary over the agent's wall time (the
//                                 programs' start and end included), the baseline's, and the first
//                                 over the second: the road per run;
//   fixed_s                       the wall time of the same work order on a 1 MB database: what a
//                                 run costs apart from its bytes (starts, connections, wrap-up,
//                                 waits);
//   rate_MBps, rate_ratio         the bytes over the run's time less fixed_s, and that over the
//                                 baseline: the road per byte;
//   agent_, plugin_, engine_, all_cpu_s_per_GB
//                                 processor seconds (user + system) per GB of stream: qkagent,
//                                 qksql (which holds the simulated SQL Server's threads too),
//                                 every qktar run of the work order, and all of them;
//   base_cpu_s_per_GB             the baseline's.
// BM_one_more_database: the fixed cost of a database in a work order, from a backup of 100 small
// databases against one of a single one.
//
// Pin it to some cores and repeat it (taskset -c 0-3 bench_backup_e2e --benchmark_repetitions=3):
// on a shared machine the processor seconds are steadier than the wall times. QK_BENCH_BIN=<dir>
// runs the qkagent, qksql, qktar and qkstore of another build, and its simulated server (a
// before-and-after comparison). QK_BENCH_KEEP=1 keeps the scratch install, store and estate for a
// look afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/common/segment_digests.h"
#include "sim/clock.h"
#include "sim/database.h"
#include "sim/estate.h"
#include "sim/pages.h"
#include "sim/sample.h"
#include "sim/stream_reader.h"
#include "sim/stream_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A data file of 4 GiB, of which a new database uses a quarter: 1 GiB of pages to back up.
constexpr uint32_t kBigDataMb = 4096;
constexpr int kSmallDatabases = 100;
constexpr uint32_t kBlockSize = 65536, kTransferSize = 4u << 20;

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

// The bin folder of another build whose programs run instead of this build's (QK_BENCH_BIN), or
// empty.
fs::path other_build() {
  const char* other = std::getenv("QK_BENCH_BIN");
  return other ? fs::path(other) : fs::path();
}

// A program of this build, or of the other build.
std::string program(const char* built) {
  const fs::path other = other_build();
  return other.empty() ? built : (other / fs::path(built).filename()).string();
}

// The simulated server's helper builds the plug-in loads: this build's, or the other build's (its
// standins/smo beside its bin), which load that build's simulator.
std::string smo_dir() {
  const fs::path other = other_build();
  return other.empty() ? QKSQLSMO_DIR : (other.parent_path() / "standins" / "smo").string();
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Fields 14 to 17 of /proc/<pid>/stat in seconds: the process's own user + system time, and its
// reaped children's. False once the process is gone.
bool process_cpu(pid_t pid, double& own, double& children) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long f[18] = {};
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) f[i] = std::stoull(field);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  own = static_cast<double>(f[14] + f[15]) / tick;
  children = static_cast<double>(f[16] + f[17]) / tick;
  return true;
}

// The child of parent that runs the program, or 0: from the child lists of the parent's threads
// (whichever started it).
pid_t child_running(pid_t parent, const std::string& program) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream children(read_file((task.path() / "children").string()));
    long pid = 0;
    while (children >> pid)
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(program))
        return static_cast<pid_t>(pid);
  }
  return 0;
}

// Every measured run starts from the same state of the page cache: nothing of an earlier run left
// to write back (a restored database's data file is not synced, and its write-back would fall into
// whichever run comes next) and none of the bench's files cached. Without it the rows after the
// first ran with the page cache full of earlier runs' files, paying for its reclaim, and a restore
// read the store from the cache or from the disk depending on how the backup had written it.
void settle(const std::string& root) {
  ::sync();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

double own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// Processor seconds of a run, by program.
struct cpu_split {
  double agent = 0, plugin = 0, engines = 0, all = 0;
};

struct run_result {
  bool ok = false;
  double seconds = 0;
  cpu_split cpu;
  uint64_t bytes = 0;
  std::string label, output;
};

struct baseline_result {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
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
    for (const auto& entry : fs::directory_iterator(smo_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libqksqlsmo", 0) == 0 && name.find(".so") != std::string::npos)
        fs::copy_file(entry.path(), root_ + "/install/bin/" + name);
    }
    fs::create_symlink(program(QKTAR_PROGRAM), root_ + "/install/bin/qktar");
    write_private(
        root_ + "/install/etc/qkkeys.conf",
        "ctl_body_key=00112233445566778899aabbccddeeff\nagent_capsule_key=ffeeddccbbaa99887766554433221100\n");
    write_private(root_ + "/password", "bench-password\n");
    ::unsetenv("QK_KEYFILE");
    if (run({program(QKSTORE_PROGRAM), "--store=" + root_ + "/store", "init", "--account=ACME/SQLDEMO", "--id=agent1",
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
    if (std::getenv("QK_BENCH_KEEP")) {
      std::fprintf(stderr, "bench_backup_e2e: scratch folder kept at %s\n", root_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string small_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Small%03d", i);
    return name;
  }

  // A name no database of the estate has yet, for a restore.
  std::string new_name(const std::string& stem) { return stem + "_" + std::to_string(++restores_); }

  // One work order through qkagent and qksql: its wall time, the processor time of each program
  // of the run, and the final summary's bytes and label.
  run_result agent(const std::vector<std::string>& order) {
    const std::string out = root_ + "/agent/out";
    const std::string plugin_program = program(QKSQL_PROGRAM);
    std::vector<std::string> args = {program(QKAGENT_PROGRAM),
                                     "run",
                                     "--plugin=" + plugin_program,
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
    settle(root_);
    const double cpu0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t agent = start(args, out);
    pid_t plugin = 0;
    double plugin_own = 0, unused = 0;
    // Until the agent ends, left unreaped so that its own and its children's times can be read.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(agent), &info, WEXITED | WNOHANG | WNOWAIT) != 0) std::abort();
      if (info.si_pid == agent) break;
      if (plugin == 0) plugin = child_running(agent, plugin_program);
      if (plugin != 0) process_cpu(plugin, plugin_own, unused);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double agent_own = 0, agent_children = 0;
    process_cpu(agent, agent_own, agent_children);
    int status = 0;
    ::waitpid(agent, &status, 0);
    // The agent reaps qksql, and qksql its engines: what the agent's children used beyond qksql's
    // own last reading is the engines'.
    r.cpu.all = children_cpu() - cpu0;
    r.cpu.agent = agent_own;
    r.cpu.plugin = plugin_own;
    r.cpu.engines = std::max(0.0, agent_children - plugin_own);
    r.output = read_file(out);
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex("final summary errorcode=0 .* labelnum=(\\d+) bytes=(\\d+) "))) {
      r.label = m[1];
      r.bytes = std::stoull(m[2]);
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.label.empty();
    return r;
  }

  // The backup baseline: Big's backup stream (its used data pages) in families straight into
  // files, which the restore baseline of as many families reads back.
  baseline_result write_stream_to_files(uint32_t families) {
    sim::estate e(root_ + "/estate");
    const sim::instance inst = e.resolve_server("SQLDEMO");
    settle(root_);
    const double cpu0 = own_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    sim::database db(inst, inst.find_database("Big"), sim::database::access::shared);
    std::vector<sim::page_run> runs;
    for (const auto& f : db.files())
      if (f.type == "ROWS") runs.push_back({static_cast<uint32_t>(f.file_id), 0, db.state().used[f.file_id]});
    sim::media_header h;
    h.database_name = "Big";
    const sim::stream_plan plan = sim::make_plan(h, runs, "", "", kBlockSize, kTransferSize, families);
    std::mutex read_lock;  // one database object: its reads are serialised
    const sim::page_source pages = [&](uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out) {
      std::lock_guard<std::mutex> hold(read_lock);
      db.read_pages(file_id, first, count, out);
    };
    std::vector<uint64_t> written(families, 0);
    std::vector<std::thread> threads;
    for (uint32_t f = 0; f < families; ++f) {
      threads.emplace_back([&, f] {
        const int fd = ::open(family_file(families, f).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        sim::family_writer w(plan, f);
        std::vector<uint8_t> buf(kTransferSize + kBlockSize);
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
    baseline_result b;
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b.cpu = own_cpu() - cpu0;
    for (uint64_t n : written) b.bytes += n;
    // The records the restore baseline checks, as the engine takes them of a stream it stores.
    std::vector<family_record>& records = records_[families];
    records.assign(families, family_record{});
    for (uint32_t f = 0; f < families; ++f)
      threads[f] = std::thread([&, f] { records[f] = record_of(family_file(families, f)); });
    for (auto& t : threads) t.join();
    return b;
  }

  bool has_stream_files(uint32_t families) const { return records_.count(families) != 0; }

  // The restore baseline: the families read back, each by a thread of its own, through the
  // simulator's stream reader (every chunk checked) into a new data file of Big's size, page runs
  // written where they belong as a restore writes them.
  baseline_result read_stream_from_files(uint32_t families) {
    sim::estate e(root_ + "/estate");
    const sim::instance inst = e.resolve_server("SQLDEMO");
    uint32_t data_file = 0;
    uint64_t data_pages = 0;
    {
      sim::database db(inst, inst.find_database("Big"), sim::database::access::shared);
      for (const auto& f : db.files())
        if (f.type == "ROWS") {
          data_file = static_cast<uint32_t>(f.file_id);
          data_pages = f.size_pages;
        }
    }
    settle(root_);
    const double cpu0 = own_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string target = root_ + "/base/restored.mdf";
    const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::ftruncate(out, static_cast<off_t>(data_pages * sim::kPageSize)) != 0) std::abort();
    page_writer sink(out, data_file);
    std::vector<std::unique_ptr<sim::family_reader>> readers;
    for (uint32_t f = 0; f < families; ++f) readers.push_back(std::make_unique<sim::family_reader>(&sink));
    std::vector<uint64_t> read(families, 0);
    const std::vector<family_record>& records = records_.at(families);
    std::vector<std::thread> threads;
    for (uint32_t f = 0; f < families; ++f) {
      threads.emplace_back([&, f] {
        const int fd = ::open(family_file(families, f).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        const family_record& stored = records[f];
        standin::segment_checker checks(fd, stored.size, stored.digest, stored.segments);
        if (!checks.started()) std::abort();
        uint64_t at = 0, checked = 0, next_segment = 0;
        sim::family_reader& reader = *readers[f];
        std::vector<uint8_t> buf(kTransferSize);
        // In the units the server asks its devices for: what the reader wants, in whole blocks, at
        // most a transfer at a time, and only what has been checked. (The server keeps its device's
        // next read in flight while the reader takes one; a file read here is a copy from the page
        // cache, which the checks have already filled, with nothing to overlap.)
        while (reader.want() > 0) {
          if (at == checked && next_segment < checks.segments()) {
            if (!checks.wait_sound(next_segment)) std::abort();
            checked += stored.segments.length(next_segment++, stored.size);
          }
          const size_t want = static_cast<size_t>(std::min<uint64_t>(
              {(reader.want() + kBlockSize - 1) / kBlockSize * kBlockSize, buf.size(), checked - at}));
          const ssize_t n = want == 0 ? 0 : ::read(fd, buf.data(), want);
          if (n < 0) std::abort();
          if (n == 0) break;
          at += static_cast<uint64_t>(n);
          read[f] += static_cast<uint64_t>(n);
          if (!reader.consume(buf.data(), static_cast<size_t>(n))) std::abort();
        }
        if (!reader.finish()) std::abort();
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<const sim::family_reader*> all;
    for (const auto& r : readers) all.push_back(r.get());
    if (sim::check_set(all).msg != 0 || sink.failed) std::abort();
    ::close(out);
    baseline_result b;
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b.cpu = own_cpu() - cpu0;
    for (uint64_t n : read) b.bytes += n;
    fs::remove(target);
    return b;
  }

 private:
  // A family file's size, digest and segments, as the engine records a stream it stores.
  struct family_record {
    uint64_t size = 0;
    standin::chain_value digest{};
    standin::segment_record segments;
  };
  static family_record record_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    standin::segment_hash hash;
    family_record r;
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0; r.size += static_cast<uint64_t>(n))
      hash.update(buf.data(), static_cast<size_t>(n));
    ::close(fd);
    r.digest = *standin::chain_value_of(hash.hex_digest());
    r.segments = hash.record();
    return r;
  }

  // Page runs of the restore baseline into the data file.
  class page_writer final : public sim::stream_sink {
   public:
    page_writer(int fd, uint32_t file_id) : fd_(fd), file_id_(file_id) {}
    void on_pages(uint64_t, const uint8_t* index, uint32_t n, const uint8_t* images) override {
      uint32_t i = 0;
      while (i < n) {
        const uint32_t file = get(index, i, 0), page = get(index, i, 4);
        uint32_t run = 1;
        while (i + run < n && get(index, i + run, 0) == file && get(index, i + run, 4) == page + run) ++run;
        const size_t size = static_cast<size_t>(run) * sim::kPageSize;
        if (file != file_id_ || ::pwrite(fd_, images + sim::kPageSize * i, size,
                                         static_cast<off_t>(page) * sim::kPageSize) != static_cast<ssize_t>(size))
          failed = true;
        i += run;
      }
    }
    std::atomic<bool> failed{false};

   private:
    static uint32_t get(const uint8_t* index, uint32_t i, int at) {
      const uint8_t* p = index + 8ull * i + at;
      return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    int fd_;
    uint32_t file_id_;
  };

  std::string family_file(uint32_t families, uint32_t f) const {
    return root_ + "/base/" + std::to_string(families) + "-family" + std::to_string(f);
  }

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
  int restores_ = 0;
  std::map<uint32_t, std::vector<family_record>> records_;  // by family count
};

world& the_world() {
  static world w;
  return w;
}

void report(benchmark::State& state, const run_result& r, const run_result& fixed, const baseline_result& base) {
  const double gb = static_cast<double>(r.bytes) / 1e9;
  const double mb = static_cast<double>(r.bytes) / 1e6;
  const double base_mbps = static_cast<double>(base.bytes) / 1e6 / base.seconds;
  state.SetIterationTime(r.seconds);
  state.counters["MBps"] = mb / r.seconds;
  state.counters["base_MBps"] = base_mbps;
  state.counters["ratio"] = mb / r.seconds / base_mbps;
  state.counters["fixed_s"] = fixed.seconds;
  if (r.seconds > fixed.seconds) {
    state.counters["rate_MBps"] = mb / (r.seconds - fixed.seconds);
    state.counters["rate_ratio"] = mb / (r.seconds - fixed.seconds) / base_mbps;
  }
  state.counters["agent_cpu_s_per_GB"] = r.cpu.agent / gb;
  state.counters["plugin_cpu_s_per_GB"] = r.cpu.plugin / gb;
  state.counters["engine_cpu_s_per_GB"] = r.cpu.engines / gb;
  state.counters["all_cpu_s_per_GB"] = r.cpu.all / gb;
  state.counters["base_cpu_s_per_GB"] = base.cpu / (static_cast<double>(base.bytes) / 1e9);
}

bool failed(benchmark::State& state, const run_result& r) {
  if (r.ok) return false;
  std::fprintf(stderr, "%s\n", r.output.c_str());
  state.SkipWithError("the run failed");
  return true;
}

// A full backup of Big through the agent and the plug-in, then its restore under a new name; the
// baseline of as many families, and the same work order on a small database for the fixed cost.
void BM_backup_and_restore(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool restore = state.range(1) != 0;
  const auto families = static_cast<uint32_t>(streams);
  const std::string parallel = "max-parallel=" + std::to_string(streams);
  world& w = the_world();
  // The last backups of Big and of the small database, by stream count.
  static std::string big_labels[2], small_labels[2];
  std::string& big_label = big_labels[streams == 1 ? 0 : 1];
  std::string& small_label = small_labels[streams == 1 ? 0 : 1];
  for (auto _ : state) {
    const std::string small = world::small_name(0);
    run_result r, fixed;
    baseline_result base;
    if (!restore) {
      base = w.write_stream_to_files(families);
      fixed = w.agent({"--op=backup", "--target=SQLDEMO/" + small, "--brtype=full", "--flag", parallel});
      if (failed(state, fixed)) return;
      small_label = fixed.label;
      r = w.agent({"--op=backup", "--target=SQLDEMO/Big", "--brtype=full", "--flag", parallel});
      if (failed(state, r)) return;
      big_label = r.label;
    } else {
      if (big_label.empty() || small_label.empty() || !w.has_stream_files(families)) {
        state.SkipWithError("no backup of this many streams to restore");
        return;
      }
      base = w.read_stream_from_files(families);
      fixed = w.agent({"--op=restore", "--labelnum=" + small_label, "--target=SQLDEMO/" + small, "--flag",
                       "newdbname=" + w.new_name(small)});
      if (failed(state, fixed)) return;
      r = w.agent({"--op=restore", "--labelnum=" + big_label, "--target=SQLDEMO/Big", "--flag",
                   "newdbname=" + w.new_name("Big")});
      if (failed(state, r)) return;
    }
    report(state, r, fixed, base);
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
    state.counters["plugin_cpu_s_per_more_database"] = (all.cpu.plugin - one.cpu.plugin) / (kSmallDatabases - 1);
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
