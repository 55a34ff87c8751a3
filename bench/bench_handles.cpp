// Copying and dropping a counted handle and a ustring, against std::shared_ptr and std::string:
// the operations on the hottest paths of the system. ThreadRange(1, 4) runs the same loop on 1 and
// 4 threads working on one shared object, which shows the cost of contention on one count.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "text/ustring.h"

namespace {

class item : public countptr {
 public:
  QK_ALLOC_TAG("item")
  int payload = 0;
};

refcounter<item>& shared_item() {
  static refcounter<item> h(new item);
  return h;
}

std::shared_ptr<int>& shared_std() {
  static auto p = std::make_shared<int>(0);
  return p;
}

const ustring& shared_ustring() {
  static const ustring s("a name of a typical length");
  return s;
}

const std::string& shared_string() {
  // Longer than the small-string buffer, so a copy allocates, as a name of this length would.
  static const std::string s("a name of a typical length");
  return s;
}

void BM_refcounter_copy(benchmark::State& state) {
  const refcounter<item>& h = shared_item();
  for (auto _ : state) {
    refcounter<item> copy(h);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_refcounter_copy)->ThreadRange(1, 4);

void BM_std_shared_ptr_copy(benchmark::State& state) {
  const std::shared_ptr<int>& p = shared_std();
  for (auto _ : state) {
    std::shared_ptr<int> copy(p);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_std_shared_ptr_copy)->ThreadRange(1, 4);

void BM_ustring_copy(benchmark::State& state) {
  const ustring& s = shared_ustring();
  for (auto _ : state) {
    ustring copy(s);
    benchmark::DoNotOptimize(copy.c_str());
  }
}
BENCHMARK(BM_ustring_copy)->ThreadRange(1, 4);

void BM_std_string_copy(benchmark::State& state) {
  const std::string& s = shared_string();
  for (auto _ : state) {
    std::string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_std_string_copy)->ThreadRange(1, 4);

void BM_ustring_make(benchmark::State& state) {
  for (auto _ : state) {
    ustring s("a name of a typical length");
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_ustring_make);

void BM_std_string_make(benchmark::State& state) {
  for (auto _ : state) {
    std::string s("a name of a typical length");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_std_string_make);

}  // namespace

BENCHMARK_MAIN();
