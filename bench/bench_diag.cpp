// The cost of the debug log on hot paths: a trace call while tracing is off (one flag test, the
// format is never expanded) and a written stamped line going to a null sink.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "diag/debug.h"

namespace {

struct diag_setup {
  diag_setup() {
    debug::create("bench");
    null_sink = fopen("/dev/null", "w");
    debug::redirect(null_sink);
  }
  FILE* null_sink = nullptr;
};

void ensure_setup() { static diag_setup setup; }

void BM_trace_disabled(benchmark::State& state) {
  ensure_setup();
  debug::set_tracing(false);
  int i = 0;
  for (auto _ : state) {
    debug::printf("block %d of %s moved %lld bytes", i++, "database", 65536LL);
    benchmark::ClobberMemory();
  }
  debug::set_tracing(true);
}
BENCHMARK(BM_trace_disabled);

void BM_trace_enabled_null_sink(benchmark::State& state) {
  ensure_setup();
  debug::set_tracing(true);
  int i = 0;
  for (auto _ : state) debug::printf("block %d of %s moved %lld bytes", i++, "database", 65536LL);
}
BENCHMARK(BM_trace_enabled_null_sink)->ThreadRange(1, 8);

void BM_error_line_null_sink(benchmark::State& state) {
  ensure_setup();
  int i = 0;
  for (auto _ : state) debug::error("<4242>block %d of %s failed", i++, "database");
}
BENCHMARK(BM_error_line_null_sink);

}  // namespace

BENCHMARK_MAIN();
