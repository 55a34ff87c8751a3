// The plug-in's data path: a 2 GiB database stream moved between virtual devices and engine pipes
// by sql_vd::performTransfer, on 1, 2, 4 and 8 devices, against a null engine (a thread per pipe
// that reads and discards, or feeds a restore from memory). A thread per device acts as SQL Server
// through the device stand-in's server side, issuing 4 MiB commands (the default
// maxtransfersize) from buffers it never touches, so what is measured is the transfer loop and
// the pipe.
//
// Each plug-in run has a baseline over the same pipes with the same engine threads: the same
// bytes written from (backup) or read into (restore) memory buffers with plain write/read calls,
// as many buffers as the statement gives a device by default (two). More server buffers only
// spread the same bytes over more memory, and the runs get slower for it.
// Counters: MBps (all streams), MBps_per_stream, cpu_s_per_GB (the whole process: server, plug-in
// and engine threads) and, for the plug-in runs, ratio_to_pipe (MBps over the baseline's) and
// scaling (MBps over N times the one-device MBps at that pipe size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "vdi/server.h"
#include "vdi_bench.h"

namespace {

constexpr uint64_t kDatabase = 2ull << 30;
constexpr uint32_t kTransfer = 4u << 20;
constexpr uint32_t kEngineRead = 1u << 20;
constexpr uint32_t kServerBuffers = 2;  // per device: the statement's default BUFFERCOUNT

enum direction : int { kBackup = 0, kRestore = 1 };
enum method : int { kPipe = 0, kVdi = 1 };

// MB/s by (method, direction, devices, pipe KiB).
std::map<std::tuple<int, int, int, int>, double>& rates() {
  static std::map<std::tuple<int, int, int, int>, double> table;
  return table;
}

using vdi_bench::cpu_seconds;

struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
  explicit pipe_pair(int kib) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, kib * 1024);
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  ~pipe_pair() {
    close_write();
    close_read();
  }
};

// The null engine of a backup: reads and discards until end of file.
void drain(int fd) {
  std::unique_ptr<char[]> buffer(new char[kEngineRead]);
  while (::read(fd, buffer.get(), kEngineRead) > 0) {
  }
}

// The engine of a restore: n bytes from memory into the pipe, then end of file.
void feed(pipe_pair* p, const char* data, uint64_t n) {
  for (uint64_t at = 0; at < n;) {
    const ssize_t w = ::write(p->write_end, data, static_cast<size_t>(std::min<uint64_t>(kTransfer, n - at)));
    if (w <= 0) break;
    at += static_cast<uint64_t>(w);
  }
  p->close_write();
}

const char* source_buffer() {
  static const char* buffer = [] {
    char* b = new char[kTransfer];
    std::memset(b, 0x5A, kTransfer);
    return b;
  }();
  return buffer;
}

// The baseline: each stream's bytes written from (backup) or read into (restore) memory, in
// transfers of the same size from as many buffers as the statement gives a device (two), in turn.
void pipe_stream(direction dir, pipe_pair* p, uint64_t n) {
  std::unique_ptr<char[]> buffers(new char[kServerBuffers * kTransfer]);
  std::memset(buffers.get(), 0x5A, kServerBuffers * kTransfer);
  uint32_t turn = 0;
  auto next_buffer = [&] { return buffers.get() + (turn++ % kServerBuffers) * kTransfer; };
  if (dir == kBackup) {
    std::thread engine(drain, p->read_end);
    for (uint64_t at = 0; at < n;) {
      const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(kTransfer, n - at));
      const char* data = next_buffer();
      for (uint32_t done = 0; done < size;) {
        const ssize_t w = ::write(p->write_end, data + done, size - done);
        if (w <= 0) return;
        done += static_cast<uint32_t>(w);
      }
      at += size;
    }
    p->close_write();
    engine.join();
  } else {
    std::thread engine(feed, p, source_buffer(), n);
    uint64_t got = 0;
    for (;;) {
      char* into = next_buffer();
      uint32_t filled = 0;
      ssize_t r = 0;
      while (filled < kTransfer && (r = ::read(p->read_end, into + filled, kTransfer - filled)) > 0) {
        filled += static_cast<uint32_t>(r);
      }
      got += filled;
      if (r <= 0) break;
    }
    benchmark::DoNotOptimize(got);
    engine.join();
  }
}

// SQL Server's side of one device: n bytes in commands of kTransfer.
void server_stream(vdi::server_device& dev, direction dir, uint64_t n) {
  vdi_bench::server_stream(dev, dir == kBackup, n, kTransfer);
}

// One statement's worth: a set of `devices` devices, each moving its share of the database.
bool vdi_run(direction dir, int devices, int pipe_kib, int run) {
  const uint64_t share = kDatabase / static_cast<uint64_t>(devices);
  sqlvdi set("", ustring(("bench_" + std::to_string(run)).c_str()), devices);
  if (!set.is_ready()) return false;
  vdi::open_params p;
  for (int i = 0; i < devices; ++i) p.devices.push_back(to_utf16(set.device(i)->get_name()));
  p.backup = dir == kBackup;
  p.block_size = 65536;
  p.max_transfer_size = kTransfer;
  std::vector<std::unique_ptr<pipe_pair>> pipes;
  for (int i = 0; i < devices; ++i) pipes.push_back(std::make_unique<pipe_pair>(pipe_kib));

  std::unique_ptr<vdi::server_set> server;
  std::thread statement([&] {
    if (vdi::open_set(p, &server) != 0) return;
    std::vector<std::thread> streams;
    for (int i = 0; i < devices; ++i) streams.emplace_back(server_stream, std::ref(server->device(i)), dir, share);
    for (auto& t : streams) t.join();
    server->close();
  });
  std::atomic<bool> ok{true};
  std::vector<std::thread> transfers;
  for (int i = 0; i < devices; ++i) {
    transfers.emplace_back([&, i] {
      pipe_pair* pp = pipes[static_cast<size_t>(i)].get();
      std::thread engine =
          dir == kBackup ? std::thread(drain, pp->read_end) : std::thread(feed, pp, source_buffer(), share);
      sql_vd& vd = *set.device(i);
      if (!vd.open_device(60000) || !vd.performTransfer(dir == kBackup ? pp->write_end : pp->read_end, 60000) ||
          vd.get_bytes_transferred() != share) {
        ok = false;
      }
      if (dir == kBackup) pp->close_write();
      pp->close_read();
      engine.join();
    });
  }
  for (auto& t : transfers) t.join();
  statement.join();
  return ok;
}

void pipe_run(direction dir, int devices, int pipe_kib) {
  const uint64_t share = kDatabase / static_cast<uint64_t>(devices);
  std::vector<std::unique_ptr<pipe_pair>> pipes;
  for (int i = 0; i < devices; ++i) pipes.push_back(std::make_unique<pipe_pair>(pipe_kib));
  std::vector<std::thread> streams;
  for (int i = 0; i < devices; ++i) streams.emplace_back(pipe_stream, dir, pipes[static_cast<size_t>(i)].get(), share);
  for (auto& t : streams) t.join();
}

void BM_transfer(benchmark::State& state, method how, direction dir) {
  const int devices = static_cast<int>(state.range(0));
  const int pipe_kib = static_cast<int>(state.range(1));
  static int runs = 0;
  uint64_t bytes = 0;
  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (how == kVdi) {
      if (!vdi_run(dir, devices, pipe_kib, ++runs)) {
        state.SkipWithError("transfer failed");
        return;
      }
    } else {
      pipe_run(dir, devices, pipe_kib);
    }
    bytes += kDatabase / static_cast<uint64_t>(devices) * static_cast<uint64_t>(devices);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps"] = mbps;
  state.counters["MBps_per_stream"] = mbps / devices;
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
  rates()[{how, dir, devices, pipe_kib}] = mbps;
  if (how == kVdi) {
    auto base = rates().find({kPipe, dir, devices, pipe_kib});
    if (base != rates().end()) state.counters["ratio_to_pipe"] = mbps / base->second;
    auto one = rates().find({kVdi, dir, 1, pipe_kib});
    if (one != rates().end()) state.counters["scaling"] = mbps / (one->second * devices);
  }
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1, 2, 4, 8}, {64, 1024}})->ArgNames({"devices", "pipe_kib"})->Iterations(2)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_transfer, backup_pipe, kPipe, kBackup)->Apply(shapes);
BENCHMARK_CAPTURE(BM_transfer, backup_vdi, kVdi, kBackup)->Apply(shapes);
BENCHMARK_CAPTURE(BM_transfer, restore_pipe, kPipe, kRestore)->Apply(shapes);
BENCHMARK_CAPTURE(BM_transfer, restore_vdi, kVdi, kRestore)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
