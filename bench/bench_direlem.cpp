// Directory elements in listings: 1 M synthetic elements (a name, the Unix blocks, a time record
// and a data location; with and without 200 bytes of security data) laid out into one listing and
// read back with the listing cursor, and the full comparison same() of two equal elements with
// their records. Counters: elements per second of each direction and allocations per element.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "dirrec/direlem.h"
#include "dirrec/direlem_listing.h"
#include "file/filemem.h"
#include "malloc_count.h"

namespace {

constexpr int64_t kElements = 1 << 20;

DIRELEM synthetic(int64_t i, const fileref& security) {
  DIRELEM e;
  hashcode h;
  for (int b = 0; b < hashcode::SIZE; ++b) h.data()[b] = static_cast<unsigned char>(i >> (b % 8));
  e.set_hash(h, false);
  e.set_file_name(ustring(("file-" + std::to_string(i) + ".dat").c_str()));
  e.set_base_mtime(1600000000 + i);
  e.set_sizes(4096 + i);
  e.mark_extended_block();
  e.set_unixreg(0x81A4, 1000, 100);
  e.set_ext_times(1600000000, 1600000001);
  location l;
  l.set_media(location::media::disk);
  l.format(location::tformat::raw);
  l.abs_offset(i * 4096);
  l.coverage_size(4096);
  e.set_location(l);
  if (security.size() > 0) e.set_security(security);
  return e;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_direlem_listing_1M(benchmark::State& state) {
  fileref security;
  if (state.range(0) > 0)
    security.from_bytes(std::string(static_cast<size_t>(state.range(0)), 's').data(),
                        static_cast<int32_t>(state.range(0)));
  double layout_s = 0, read_s = 0;
  int64_t layout_allocs = 0, read_allocs = 0;
  for (auto _ : state) {
    fileref listing;
    listing.attach(new filelist(0));
    int64_t mallocs = g_mallocs.load();
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kElements; ++i) synthetic(i, security).dolayout(listing, false, true, false, 0, false);
    layout_s += seconds_since(start);
    layout_allocs += g_mallocs.load() - mallocs;

    mallocs = g_mallocs.load();
    start = std::chrono::steady_clock::now();
    listing_cursor cursor{listing, listing.size64(), 0};
    DIRELEM e;
    int64_t read = 0;
    while (cursor.next(e)) ++read;
    read_s += seconds_since(start);
    read_allocs += g_mallocs.load() - mallocs;
    if (read != kElements) state.SkipWithError("the listing did not read back whole");
  }
  const double n = static_cast<double>(kElements) * static_cast<double>(state.iterations());
  state.counters["layout_per_s"] = n / layout_s;
  state.counters["read_per_s"] = n / read_s;
  // Layout counts the making of each synthetic element too.
  state.counters["layout_allocs"] = static_cast<double>(layout_allocs) / n;
  state.counters["read_allocs"] = static_cast<double>(read_allocs) / n;
}
BENCHMARK(BM_direlem_listing_1M)->Arg(0)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_direlem_same(benchmark::State& state) {
  const DIRELEM a = synthetic(7, fileref());
  const DIRELEM b = synthetic(7, fileref());
  const int64_t mallocs = g_mallocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(a.same(b, true, false));
  state.counters["allocs"] = static_cast<double>(g_mallocs.load() - mallocs) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_direlem_same);

}  // namespace

BENCHMARK_MAIN();
