// The mount-path walk of path translation (upath::getMountPath) through this machine's volume and
// reparse providers, on a scratch folder mapped as a drive: look-ups per second and the 99th
// percentile of one look-up with 1 to 16 threads while every cache is warm (the path layer's
// reparse cache, the reparse-information cache, the GUID cache), and the cost of a miss, with every
// cache dropped before each look-up. Two paths: one whose mount path is its drive, and one under a
// link to a folder on another device, whose mount path is the link.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "path/upath.h"
#include "platform/native_path.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/volume_provider.h"
#include "winfs/winfs_path_services.h"

namespace {

struct volume_setup {
  volume_setup() {
    debug::create("bench");
    null_sink = fopen("/dev/null", "w");
    debug::redirect(null_sink);
    debug::set_tracing(false);
    char folder[] = "/tmp/qk_bench_volumes_XXXXXX";
    root = mkdtemp(folder);
    std::filesystem::create_directories(root + "/dir/a/b");
    std::ofstream(root + "/dir/a/b/file") << "x";
    struct stat shm {};
    other_device = stat("/dev/shm", &shm) == 0 && symlink("/dev/shm", (root + "/shm").c_str()) == 0;
    native_path::set_drive("T:", root.c_str());
    install_winfs_path_services();
    ReparsePoints::SetRestoreOptions(0, 1, false, false, false, true);
    upath::setReparseCacheEnabled(true);
  }
  ~volume_setup() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  FILE* null_sink = nullptr;
  std::string root;
  bool other_device = false;
};

volume_setup& setup() {
  static volume_setup s;
  return s;
}

const upath& bench_path(int64_t which) {
  static const upath plain("T:\\dir\\a\\b");
  static const upath linked("T:\\shm\\x\\y");
  return which == 0 ? plain : linked;
}

void BM_getMountPath_hits(benchmark::State& state) {
  setup();
  if (state.range(0) == 1 && !setup().other_device) {
    state.SkipWithError("no folder on another device");
    return;
  }
  const upath& path = bench_path(state.range(0));
  benchmark::DoNotOptimize(path.getMountPath());  // warm every cache
  std::vector<int64_t> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    upath mount = path.getMountPath();
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(mount);
    if (samples.size() < (1u << 20))
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
  }
  std::sort(samples.begin(), samples.end());
  const double p99 = samples.empty() ? 0.0 : static_cast<double>(samples[samples.size() * 99 / 100]);
  state.counters["p99_ns"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_getMountPath_hits)->ArgName("linked")->Arg(0)->Arg(1)->ThreadRange(1, 16)->UseRealTime();

void BM_getMountPath_miss(benchmark::State& state) {
  setup();
  if (state.range(0) == 1 && !setup().other_device) {
    state.SkipWithError("no folder on another device");
    return;
  }
  const upath& path = bench_path(state.range(0));
  upath::setReparseCacheEnabled(false);
  for (auto _ : state) {
    // Installing this machine's providers again drops the GUID and reparse-information caches.
    install_volume_provider(nullptr);
    upath mount = path.getMountPath();
    benchmark::DoNotOptimize(mount);
  }
  upath::setReparseCacheEnabled(true);
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_getMountPath_miss)->ArgName("linked")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
