// qkstore check on a store of 1 GiB: two streams of 448 MiB and 128 streams of 1 MiB, each a
// partial backup of its own under a view. "check" is check_store with the threads given (4: its
// default on this machine's cores); its baselines over the same data files are "read", the files
// read once without a hash (what the check cannot beat), and "whole_sha256", each file's SHA-256 on
// one thread, as the check hashed the store before. The files are in the page cache, or, for the
// "cold" forms, dropped from it before each iteration, so that they come from the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "peers/common/segment_digests.h"
#include "peers/common/standin_common.h"
#include "peers/engine/store/local_store.h"
#include "peers/engine/store/store_check.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct bench_store {
  std::string root;
  std::vector<std::string> data_files;
  uint64_t bytes = 0;

  bench_store() {
    const char* tmp = getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_store_check." + std::to_string(getpid());
    local_store store(root);
    store.create();
    account_record a;
    a.name = "ACME/sql";
    a.id = "agent1";
    store.add_account(a, "pw");
    std::vector<uint64_t> sizes = {448 * kMiB, 448 * kMiB};
    for (int i = 0; i < 128; ++i) sizes.push_back(kMiB);
    backup_record view;
    view.account = a.name;
    view.kind = "view";
    std::vector<char> chunk(4 * kMiB);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < sizes.size(); ++i) {
      backup_record b;
      b.account = a.name;
      b.kind = "partial";
      b.hidden = true;
      b.labelnum = store.allocate_label();
      const std::string staging = store.make_staging(b.labelnum);
      const std::string name = "SQLSIM/db" + std::to_string(i) + "/f-0";
      const std::string path = store.staged_data_path(staging, name);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      standin::segment_hash hash;
      for (uint64_t done = 0; done < sizes[i]; done += chunk.size()) {
        for (char& c : chunk) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x >> 24);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), sizes[i] - done));
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) abort();
        hash.update(chunk.data(), n);
      }
      close(fd);
      stream_record s{name, sizes[i], hash.hex_digest(), hash.record()};
      store.finish_stream(staging, s);
      b.streams.push_back(s);
      store.commit(staging, b);
      data_files.push_back(store.stream_file(a.name, b.labelnum, name));
      view.view.push_back({a.name, b.labelnum, name, ""});
      bytes += sizes[i];
    }
    view.labelnum = store.allocate_label();
    store.commit(store.make_staging(view.labelnum), view);
  }
  ~bench_store() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

const bench_store& the_store() {
  static const bench_store store;
  return store;
}

// The store's data files dropped from the page cache, when cold.
void drop_cache(benchmark::State& state, const bench_store& s, bool cold) {
  if (!cold) return;
  state.PauseTiming();
  for (const std::string& file : s.data_files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  state.ResumeTiming();
}

// The processor seconds of every thread of the process so far.
double process_seconds() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The bytes done, and the processor seconds all threads took per GiB of them.
void account(benchmark::State& state, uint64_t bytes, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["cpu_s_per_GiB"] =
      seconds / (static_cast<double>(state.iterations() * bytes) / static_cast<double>(uint64_t{1} << 30));
}

void BM_check(benchmark::State& state) {
  const bench_store& s = the_store();
  const local_store store(s.root);
  const double start = process_seconds();
  for (auto _ : state) {
    drop_cache(state, s, state.range(1) != 0);
    const store_check_report r = check_store(store, static_cast<unsigned>(state.range(0)));
    if (!r.problems.empty()) state.SkipWithError(r.problems.front().c_str());
  }
  account(state, s.bytes, process_seconds() - start);
}
BENCHMARK(BM_check)
    ->ArgNames({"threads", "cold"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_read(benchmark::State& state) {
  const bench_store& s = the_store();
  std::vector<char> buf(kMiB);
  const double start = process_seconds();
  for (auto _ : state) {
    drop_cache(state, s, state.range(0) != 0);
    for (const std::string& file : s.data_files) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
      close(fd);
    }
  }
  account(state, s.bytes, process_seconds() - start);
}
BENCHMARK(BM_read)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_whole_sha256(benchmark::State& state) {
  const bench_store& s = the_store();
  const double start = process_seconds();
  for (auto _ : state) {
    drop_cache(state, s, state.range(0) != 0);
    for (const std::string& file : s.data_files) benchmark::DoNotOptimize(standin::digest_file(file));
  }
  account(state, s.bytes, process_seconds() - start);
}
BENCHMARK(BM_whole_sha256)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
