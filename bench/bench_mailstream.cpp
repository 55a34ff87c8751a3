// The memory stream of a mail item (myIStream) on a 150 MB message: the TNEF encoder writes it in
// 32 KB slices, the file layer reads it back in 1 MB slices. Three size hints: none (the block
// doubles from 128000 bytes), the 100 MB hint of a message whose attachments are left out (one
// doubling), and the message's own size (no growth). The counter grow_copied_MB is what the
// doublings would copy byte by byte (realloc moves a large block's pages instead); a plain memcpy
// of the same bytes into a block of the final size is the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dirrec/myistream.h"

namespace {

constexpr int64_t kMessage = 150LL << 20;
constexpr uint32_t kWriteSlice = 32 * 1024;
constexpr uint32_t kReadSlice = 1 << 20;

const std::vector<unsigned char>& write_slice() {
  static std::vector<unsigned char> s(kWriteSlice, 0x5a);
  return s;
}

// What the doublings from the hint's block up to the message's size copy, in bytes.
int64_t grow_copy_volume(int64_t hint) {
  int64_t copied = 0;
  for (int64_t capacity = hint + myIStream::SLACK; capacity < kMessage; capacity *= 2) copied += capacity;
  return copied;
}

void BM_mailstream_write_read(benchmark::State& state) {
  const auto hint = static_cast<int32_t>(state.range(0));
  std::vector<unsigned char> out(kReadSlice);
  for (auto _ : state) {
    myIStream stream(hint);
    for (int64_t done = 0; done < kMessage; done += kWriteSlice) {
      if (stream.Write(write_slice().data(), kWriteSlice, nullptr) != 0) state.SkipWithError("Write");
    }
    stream.Seek(0, STREAM_SEEK_SET, nullptr);
    uint32_t got = 0;
    do {
      stream.Read(out.data(), kReadSlice, &got);
      benchmark::DoNotOptimize(out.data());
    } while (got > 0);
    stream.Release();
  }
  state.SetBytesProcessed(state.iterations() * kMessage);
  state.counters["grow_copied_MB"] = static_cast<double>(grow_copy_volume(hint)) / (1 << 20);
}

// The floor: the same slices copied into a block of the final size and read back.
void BM_memcpy_write_read(benchmark::State& state) {
  std::vector<unsigned char> out(kReadSlice);
  for (auto _ : state) {
    auto* block = static_cast<unsigned char*>(std::calloc(kMessage, 1));
    for (int64_t done = 0; done < kMessage; done += kWriteSlice) memcpy(block + done, write_slice().data(), kWriteSlice);
    for (int64_t done = 0; done < kMessage; done += kReadSlice) {
      memcpy(out.data(), block + done, kReadSlice);
      benchmark::DoNotOptimize(out.data());
    }
    std::free(block);
  }
  state.SetBytesProcessed(state.iterations() * kMessage);
}

}  // namespace

BENCHMARK(BM_mailstream_write_read)->Arg(0)->Arg(100 << 20)->Arg(kMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_write_read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
