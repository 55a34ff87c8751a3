// The storage protocol's per-frame and per-message costs: the word scramble of every frame of a
// plain connection and its reverse over 64 KiB frames (against memcpy of the same bytes), the window
// hash rolled a byte at a time and taken fresh per window, and the message handle's life (create,
// handle copy, body copy, destroy) with the allocations each takes ("allocs/msg", counted through
// malloc).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hashcode.h"
#include "malloc_count.h"
#include "net/message.h"
#include "storage/scramble.h"


namespace {

constexpr int32_t kFrame = 64 * 1024;

std::vector<uint8_t> bytes_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

// ---- the word scramble ----

void BM_scramble_words_64k(benchmark::State& state) {
  std::vector<uint8_t> frame = bytes_of(kFrame);
  uint32_t seed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scramble_words(seed++, frame.data(), kFrame));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}

void BM_unscramble_words_64k(benchmark::State& state) {
  std::vector<uint8_t> frame = bytes_of(kFrame);
  uint32_t seed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(unscramble_words(seed++, frame.data(), kFrame));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}

void BM_memcpy_64k(benchmark::State& state) {
  std::vector<uint8_t> from = bytes_of(kFrame), to(kFrame);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kFrame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}

// ---- the window hash ----

// 1 GiB rolled through: a 64 MiB buffer sixteen times, one step per byte.
void BM_hash_window_rolling_1g(benchmark::State& state) {
  constexpr size_t kBuffer = size_t(64) << 20;
  const std::vector<uint8_t> buffer = bytes_of(kBuffer);
  for (auto _ : state) {
    uint32_t hash = 0;
    for (int pass = 0; pass < 16; ++pass)
      for (size_t i = 0; i < kBuffer; ++i) block_checksum_step(hash, buffer[i]);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(16 * kBuffer));
}

// A fresh window at every offset of a 64 KiB block, through the file reference.
void BM_hash_window_fresh(benchmark::State& state) {
  const std::vector<uint8_t> bytes = bytes_of(kFrame);
  fileref file;
  file.from_bytes(bytes.data(), kFrame);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (int32_t offset = 0; offset + 32 <= kFrame; ++offset) {
      uint32_t hash = 0;
      hash_window(hash, file, offset);
      sum ^= hash;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (kFrame - 31));
}

// ---- the message handle ----

void count_allocs(benchmark::State& state, int64_t before, int64_t per_round) {
  state.counters["allocs/msg"] =
      static_cast<double>(g_mallocs.load() - before) / (static_cast<double>(state.iterations()) * per_round);
}

void BM_message_create_destroy(benchmark::State& state) {
  const int64_t before = g_mallocs.load();
  for (auto _ : state) {
    message m(8);
    m.setserial(1);
    benchmark::DoNotOptimize(m.body());
  }
  count_allocs(state, before, 1);
  state.SetItemsProcessed(state.iterations());
}

// A handle copied and dropped: the body is shared, never copied.
void BM_message_handle_copy(benchmark::State& state) {
  message m(8);
  m.data().alloc(kFrame);
  const int64_t before = g_mallocs.load();
  for (auto _ : state) {
    message copy = m;
    benchmark::DoNotOptimize(copy.body());
  }
  count_allocs(state, before, 1);
  state.SetItemsProcessed(state.iterations());
}

// message::copy with its data: a new body sharing the 64 KiB data block.
void BM_message_body_copy(benchmark::State& state) {
  message m(8);
  m.data().alloc(kFrame);
  const int64_t before = g_mallocs.load();
  for (auto _ : state) {
    message copy = m.copy(true);
    benchmark::DoNotOptimize(copy.body());
  }
  count_allocs(state, before, 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_message_image(benchmark::State& state) {
  message::initstaticmessageinfo();
  message m(8);
  m.setstripeid(tstripeid(3, 4, 0x10));
  m.setresponse();
  for (auto _ : state) benchmark::DoNotOptimize(m.image());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_scramble_words_64k);
BENCHMARK(BM_unscramble_words_64k);
BENCHMARK(BM_memcpy_64k);
BENCHMARK(BM_hash_window_rolling_1g)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hash_window_fresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_message_create_destroy);
BENCHMARK(BM_message_handle_copy);
BENCHMARK(BM_message_body_copy);
BENCHMARK(BM_message_image);

}  // namespace

BENCHMARK_MAIN();
