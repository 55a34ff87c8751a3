// The locked hashed table against std::unordered_map under a std::mutex (lookup of present keys,
// insert of new keys), and a waitqueue hand-off between two threads against a std::mutex +
// std::condition_variable queue of pointers.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/tassoc.h"
#include "platform/waitqueue.h"
#include "text/ustring.h"

namespace {

// Attribute-like keys: lower case, as most keys of the program are; state.range(1) != 0 makes
// them mixed case, which costs a folded copy per hash.
std::vector<std::string> make_keys(int n, bool mixed) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back((mixed ? "Attr-Name-" : "attr-name-") + std::to_string(i));
  return keys;
}

void BM_tassoc_lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n, state.range(1) != 0);
  std::vector<ustring> probes(keys.begin(), keys.end());
  tassoc<ustring, ustring> t;
  for (auto& k : probes) t.set(k, "value");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.get(probes[i]));
    if (++i == probes.size()) i = 0;
  }
}
BENCHMARK(BM_tassoc_lookup)->Args({8, 0})->Args({32, 0})->Args({1000, 0})->Args({32, 1});

void BM_unordered_map_lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n, state.range(1) != 0);
  std::unordered_map<std::string, std::string> m;
  std::mutex lock;
  for (auto& k : keys) m[k] = "value";
  size_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(lock);
      benchmark::DoNotOptimize(m.find(keys[i])->second);
    }
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_unordered_map_lookup)->Args({8, 0})->Args({32, 0})->Args({1000, 0})->Args({32, 1});

// Inserts n new keys into an empty table, then clears it.
void BM_tassoc_insert(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n, false);
  std::vector<ustring> probes(keys.begin(), keys.end());
  ustring value("value");
  tassoc<ustring, ustring> t;
  for (auto _ : state) {
    for (auto& k : probes) t.set(k, value);
    t.clear();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_tassoc_insert)->Arg(32)->Arg(1000);

void BM_unordered_map_insert(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n, false);
  std::string value("value");
  std::unordered_map<std::string, std::string> m;
  std::mutex lock;
  for (auto _ : state) {
    for (auto& k : keys) {
      std::lock_guard<std::mutex> hold(lock);
      m[k] = value;
    }
    std::lock_guard<std::mutex> hold(lock);
    m.clear();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_unordered_map_insert)->Arg(32)->Arg(1000);

class item : public component {
 public:
  QK_ALLOC_TAG("item")
};

constexpr int kBatch = 1000;

// One producer thread pushes kBatch elements per iteration; this thread takes them.
void BM_waitqueue_handoff(benchmark::State& state) {
  waitqueue q(1, 0);
  std::vector<item*> items;
  for (int i = 0; i < kBatch; ++i) {
    items.push_back(new item);
    items.back()->addref();  // kept alive by the benchmark
  }
  for (auto _ : state) {
    std::thread producer([&] {
      for (item* e : items) q.push(e);
    });
    bool terminated;
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q.wait_pop(terminated));
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (item* e : items) e->delref();
}
BENCHMARK(BM_waitqueue_handoff)->UseRealTime();

class std_queue {
 public:
  void push(item* e) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      items_.push_back(e);
    }
    ready_.notify_one();
  }
  item* pop() {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return !items_.empty(); });
    item* e = items_.front();
    items_.pop_front();
    return e;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<item*> items_;
};

void BM_std_queue_handoff(benchmark::State& state) {
  std_queue q;
  std::vector<item*> items;
  for (int i = 0; i < kBatch; ++i) {
    items.push_back(new item);
    items.back()->addref();
  }
  for (auto _ : state) {
    std::thread producer([&] {
      for (item* e : items) q.push(e);
    });
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q.pop());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (item* e : items) e->delref();
}
BENCHMARK(BM_std_queue_handoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
