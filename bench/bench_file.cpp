// The file layer's hot paths against the libraries and types they stand on: the stored block
// format (fileref::compress, ucompress, lzo_compress) against calling zlib and LZO directly on the
// same bytes, checksum64 against memcpy of the same buffer, and handle copies and slices of
// slices against std::shared_ptr. Arguments: block size, then 0 for text-like and 1 for random
// bytes.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/blockformat.h"
#include "file/checksum64.h"
#include "file/fileref.h"

namespace {

// Text-like bytes (words and numbers, as message bodies and XML carry) or random bytes.
std::string sample(size_t n, bool random) {
  // The fixed seed gives the same bytes for the same size and kind on each call, so a benchmark of
  // the file layer and its direct counterpart work on equal input without sharing a buffer.
  std::mt19937 rng(42);
  std::string out;
  out.reserve(n);
  if (random) {
    while (out.size() < n) out += static_cast<char>(rng());
    return out;
  }
  static const char* words[] = {"<database ", "name=\"", "sales", "\" ",         "id=",     "1042 ",  "backup ", "log ",
                                "full ",      "lsn=",    "/>\n",  "2024-06-11 ", "master ", "model ", "tempdb "};
  while (out.size() < n) {
    out += words[rng() % (sizeof words / sizeof *words)];
    // About one word in four is followed by a number from 0 to 99999, so the text repeats enough
    // to compress well without being one short cycle.
    if (rng() % 4 == 0) out += std::to_string(rng() % 100000);
  }
  // The loop stops after a whole word or number and can overshoot; the cut brings the text to
  // exactly n bytes, which the byte counters rely on.
  out.resize(n);
  return out;
}

// The length goes in as a 32-bit count, so the input must stay below 2 GiB; the largest one here
// is 1 MiB.
fileref block_of(const std::string& bytes) {
  fileref f;
  f.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return f;
}

// Registers four runs: 65536 and 1048576 bytes, each as text-like (0) and random (1). The
// benchmarks read them back as range(0) and range(1).
void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64 << 10, 1 << 20})
    for (int64_t random : {0, 1}) b->Args({size, random});
}

// ---- zlib form ----

void BM_compress_ours(benchmark::State& state) {
  fileref source = block_of(sample(static_cast<size_t>(state.range(0)), state.range(1) != 0));
  for (auto _ : state) {
    // Each pass starts from a new handle on the uncompressed source, because compress is called on
    // the handle itself. The handle's making and end are therefore part of the time.
    fileref f(source);
    bool compressed = false;
    benchmark::DoNotOptimize(f.compress(100, compressed, fileref()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_compress_ours)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_compress_zlib(benchmark::State& state) {
  std::string source = sample(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  // The output starts six bytes into the buffer, which leaves room for exactly as many bytes as
  // the input has. Random bytes do not shrink, so compress2 ends those runs with Z_BUF_ERROR
  // instead of writing a longer result.
  std::vector<Bytef> out(source.size() + 6);
  for (auto _ : state) {
    // compress2 reads n as the room and overwrites it with the packed length. Set outside the
    // loop, it would offer the second pass only the first pass's result size.
    uLongf n = static_cast<uLongf>(out.size() - 6);
    benchmark::DoNotOptimize(compress2(out.data() + 6, &n, reinterpret_cast<const Bytef*>(source.data()),
                                       static_cast<uLong>(source.size()), 9));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_compress_zlib)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_ucompress_ours(benchmark::State& state) {
  std::string bytes = sample(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  fileref stored = block_of(bytes);
  bool compressed = false;
  // Compressed and flattened once, ahead of the loop, so that only the handle copy and ucompress
  // are timed. The compressed flag is not looked at: the loop measures whatever form compress left
  // behind.
  stored.compress(100, compressed, fileref());
  stored.flatten();
  for (auto _ : state) {
    fileref f(stored);
    benchmark::DoNotOptimize(f.ucompress(fileref()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ucompress_ours)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_ucompress_zlib(benchmark::State& state) {
  std::string source = sample(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  // compressBound covers the worst case, so here random bytes fit too, although their packed form
  // is longer than the source.
  std::vector<Bytef> packed(compressBound(static_cast<uLong>(source.size())));
  uLongf packed_n = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packed_n, reinterpret_cast<const Bytef*>(source.data()), static_cast<uLong>(source.size()),
            9);
  // The zlib stream does not tell uncompress how long the result is; the caller has to know it,
  // and here it is the source's size.
  std::vector<Bytef> out(source.size());
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    benchmark::DoNotOptimize(uncompress(out.data(), &n, packed.data(), packed_n));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ucompress_zlib)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// ---- header form with LZO ----

void BM_lzo_compress_ours(benchmark::State& state) {
  fileref source = block_of(sample(static_cast<size_t>(state.range(0)), state.range(1) != 0));
  for (auto _ : state) {
    // As with compress, the call works on the handle it is given, so each pass takes a new one
    // from the source.
    fileref f(source);
    benchmark::DoNotOptimize(lzo_compress(f, 200));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_lzo_compress_ours)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_lzo_compress_direct(benchmark::State& state) {
  std::string source = sample(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  // LZO wants lzo_init before its other calls; once ahead of the loop is enough.
  lzo_init();
  // lzo1x_1_compress does not check the room it writes to, so the buffer has to hold the worst
  // growth: 65536 input bytes get 65536 + 4096 + 83 = 69715.
  std::vector<unsigned char> out(source.size() + source.size() / 16 + 83);
  // The work memory is made once and reused, so its allocation stays out of the time.
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  for (auto _ : state) {
    lzo_uint n = out.size();
    benchmark::DoNotOptimize(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                                              out.data(), &n, work.data()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_lzo_compress_direct)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_lzo_ucompress_ours(benchmark::State& state) {
  fileref stored = block_of(sample(static_cast<size_t>(state.range(0)), state.range(1) != 0));
  lzo_compress(stored, 200);
  stored.flatten();
  for (auto _ : state) {
    fileref f(stored);
    benchmark::DoNotOptimize(f.ucompress(fileref()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_lzo_ucompress_ours)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_lzo_ucompress_direct(benchmark::State& state) {
  std::string source = sample(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  lzo_init();
  std::vector<unsigned char> packed(source.size() + source.size() / 16 + 83);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint packed_n = packed.size();
  // Sets packed_n to the real packed length, and only that many bytes are handed to the
  // decompressor below.
  lzo1x_1_compress(reinterpret_cast<const unsigned char*>(source.data()), source.size(), packed.data(), &packed_n,
                   work.data());
  std::vector<unsigned char> out(source.size());
  for (auto _ : state) {
    // The safe decompressor takes n as the limit it may write and returns the length in it, so it
    // is set back on each pass.
    lzo_uint n = out.size();
    benchmark::DoNotOptimize(lzo1x_decompress_safe(packed.data(), packed_n, out.data(), &n, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_lzo_ucompress_direct)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// ---- checksum64 ----

void BM_checksum64(benchmark::State& state) {
  // Random bytes only: these runs are registered with a single argument, so there is no range(1)
  // to read here.
  std::string source = sample(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(checksum64(source.data(), static_cast<int64_t>(source.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_checksum64)->Arg(64 << 10)->Arg(1 << 20);

void BM_memcpy(benchmark::State& state) {
  std::string source = sample(static_cast<size_t>(state.range(0)), true);
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    memcpy(target.data(), source.data(), source.size());
    // The target is never read, so without this line and the clobber below the compiler could drop
    // the copy altogether.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_memcpy)->Arg(64 << 10)->Arg(1 << 20);

// ---- handles and slices ----

const fileref& shared_block() {
  // Built on the first call and kept until the program ends, so the copy and slice benchmarks
  // never pay for making the block.
  static const fileref f = block_of(std::string(4096, 'b'));
  return f;
}

void BM_fileref_copy(benchmark::State& state) {
  const fileref& f = shared_block();
  for (auto _ : state) {
    // The copy ends with each pass, so the time covers both taking and releasing a handle.
    fileref copy(f);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_fileref_copy);

// The same shape with the standard library: a buffer and a window on it that shares the buffer.
struct std_buffer {
  std::vector<char> bytes;
};
// The view owns a share of the buffer, which keeps the bytes alive for as long as any window on
// them exists.
struct std_view {
  std::shared_ptr<std_buffer> parent;
  int32_t offset;
  int32_t size;
};

const std::shared_ptr<std_buffer>& shared_std_buffer() {
  static const auto p = std::make_shared<std_buffer>(std_buffer{std::vector<char>(4096, 'b')});
  return p;
}

void BM_shared_ptr_copy(benchmark::State& state) {
  const std::shared_ptr<std_buffer>& p = shared_std_buffer();
  for (auto _ : state) {
    std::shared_ptr<std_buffer> copy(p);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_shared_ptr_copy);

void BM_fileref_slice_of_slice(benchmark::State& state) {
  fileref slice = shared_block().getslice(100, 1000);
  for (auto _ : state) {
    fileref inner = slice.getslice(5, 10);
    benchmark::DoNotOptimize(inner.get());
  }
}
BENCHMARK(BM_fileref_slice_of_slice);

void BM_shared_ptr_slice_of_slice(benchmark::State& state) {
  // The inner window made below starts at 100 + 5 = 105 and is 10 bytes long. It shares the buffer
  // and not this slice, so each pass costs one allocation and one count up and down.
  auto slice = std::make_shared<std_view>(std_view{shared_std_buffer(), 100, 1000});
  for (auto _ : state) {
    // A window on a window views the first buffer, as the file layer's slices do.
    auto inner = std::make_shared<std_view>(std_view{slice->parent, slice->offset + 5, 10});
    benchmark::DoNotOptimize(inner.get());
  }
}
BENCHMARK(BM_shared_ptr_slice_of_slice);

}  // namespace

// Written out instead of BENCHMARK_MAIN, because the thread has to run before the first benchmark
// does.
int main(int argc, char** argv) {
  // The program always runs several threads. In a process that never started one, the standard
  // library's shared_ptr counts without atomic instructions, which no build of the program does:
  // one short-lived thread makes the comparison the program's own.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
