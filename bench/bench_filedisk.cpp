// filedisk sequential write and read of a 256 MiB file in 1 MiB chunks, against a plain
// pwrite/pread loop on the same file (in the working folder, or QK_BENCH_DIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file/filedisk.h"
#include "file/fileref.h"

namespace {

// 256 chunks of 1048576 bytes make 268435456. The code widens to 64 bits before multiplying, so
// offsets and totals would still hold if the file grew past 2 GiB.
constexpr int32_t kChunk = 1 << 20;
constexpr int kChunks = 256;

// Worked out anew on each call, so the variable must not change during the run: writers, readers
// and the final unlink have to name the same file.
std::string bench_path() {
  const char* dir = getenv("QK_BENCH_DIR");
  return std::string(dir ? dir : ".") + "/bench_filedisk.dat";
}

// Both writers send this one buffer. It is filled on first use, which falls inside the first timed
// pass of whichever writer runs first.
std::vector<char>& chunk() {
  static std::vector<char> c(kChunk, 'q');
  return c;
}

void BM_filedisk_write(benchmark::State& state) {
  std::string path = bench_path();
  for (auto _ : state) {
    fileref f;
    f.attach(new filedisk(path.c_str(), 0, true));
    for (int i = 0; i < kChunks; ++i) f.appendbuf(chunk().data(), kChunk);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

void BM_pwrite_loop(benchmark::State& state) {
  std::string path = bench_path();
  for (auto _ : state) {
    // O_TRUNC empties the file, so each pass writes into newly allocated space rather than over
    // old blocks.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    for (int i = 0; i < kChunks; ++i)
      if (pwrite(fd, chunk().data(), kChunk, int64_t{i} * kChunk) != kChunk) state.SkipWithError("pwrite");
    // After 256 full writes the length is already this, so the call changes nothing in the file;
    // its cost is timed.
    if (ftruncate(fd, int64_t{kChunk} * kChunks) != 0) state.SkipWithError("ftruncate");
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

void BM_filedisk_read(benchmark::State& state) {
  std::string path = bench_path();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    fileref f;
    f.attach(new filedisk(path.c_str()));
    for (int i = 0; i < kChunks; ++i) f.getdata64(int64_t{i} * kChunk, kChunk, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

void BM_pread_loop(benchmark::State& state) {
  std::string path = bench_path();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < kChunks; ++i)
      if (pread(fd, buf.data(), kChunk, int64_t{i} * kChunk) != kChunk) state.SkipWithError("pread");
    benchmark::DoNotOptimize(buf.data());
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

}  // namespace

// Each pair runs on the file the writers leave behind.
BENCHMARK(BM_pwrite_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filedisk_write)->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered. A filter that picks only the readers needs the
// file to be there already.
BENCHMARK(BM_pread_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filedisk_read)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after all runs, since the readers need the file until then.
  unlink(bench_path().c_str());
  return 0;
}
