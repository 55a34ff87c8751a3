// The locked hashed table against std::unordered_map under a std::mutex (lookup of present keys,
// insert of new keys, with 8, 1,000 and 100,000 keys; the table's lookup index memory per entry as
// a counter), and a waitqueue hand-off between two threads against a std::mutex +
// std::condition_variable queue of pointers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/tassoc.h"
#include "platform/waitqueue.h"
#include "text/ustring.h"

namespace {

// The two key sets: attribute-like names ("attr-name-N", lower case, as most keys of the program
// are) and SQL Server file paths that share a 40-byte prefix and hold capitals (so they are
// folded for hashing and comparing).
std::vector<std::string> make_keys(int n, bool paths) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    if (paths)
      keys.push_back("E:\\MSSQL15.MSSQLSERVER\\MSSQL\\DATA\\Sales\\SalesDB_" + std::to_string(i) +
                     (i % 2 ? "_Data.mdf" : "_Log.ldf"));
    else
      keys.push_back("attr-name-" + std::to_string(i));
  }
  return keys;
}

// The order in which lookups visit the keys: shuffled, so large tables are not read in the order
// they were filled.
std::vector<size_t> visit_order(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(17));
  return order;
}

// A value of the table's value kind: the number itself, or its text.
template <class V>
V value_of(size_t i) {
  if constexpr (std::is_arithmetic_v<V>)
    return static_cast<V>(i);
  else
    return V(std::to_string(i));
}

// Lookups of present keys. The probes are fresh strings (not the stored ones). With number values
// (as in the program's name-to-number tables) both sides copy a value out alike; with text values
// (the _text_value cases) each lookup of ours also pays an atomic increment and decrement of the
// shared string's count, where a short std::string is copied in place.
template <class V>
void tassoc_lookup(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(1)), state.range(0) != 0);
  tassoc<ustring, V> t;
  for (size_t i = 0; i < keys.size(); ++i) t.set(ustring(keys[i]), value_of<V>(i));
  std::vector<ustring> probes;
  for (size_t i : visit_order(keys.size())) probes.emplace_back(keys[i]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.get(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.counters["index_bytes_per_entry"] = static_cast<double>(t.index_bytes()) / static_cast<double>(t.size());
}

template <class V>
void unordered_map_lookup(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(1)), state.range(0) != 0);
  std::unordered_map<std::string, V> m;
  std::mutex lock;
  for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = value_of<V>(i);
  std::vector<std::string> probes;
  for (size_t i : visit_order(keys.size())) probes.push_back(keys[i]);
  size_t i = 0;
  for (auto _ : state) {
    V value;
    {
      std::lock_guard<std::mutex> hold(lock);
      value = m.find(probes[i])->second;
    }
    benchmark::DoNotOptimize(value);
    if (++i == probes.size()) i = 0;
  }
}

void BM_tassoc_lookup(benchmark::State& state) { tassoc_lookup<int>(state); }
void BM_unordered_map_lookup(benchmark::State& state) { unordered_map_lookup<int>(state); }
void BM_tassoc_lookup_text_value(benchmark::State& state) { tassoc_lookup<ustring>(state); }
void BM_unordered_map_lookup_text_value(benchmark::State& state) { unordered_map_lookup<std::string>(state); }

// Inserts n new keys into an empty table, then clears it.
void BM_tassoc_insert(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(1)), state.range(0) != 0);
  std::vector<ustring> probes(keys.begin(), keys.end());
  tassoc<ustring, int> t;
  for (auto _ : state) {
    for (size_t i = 0; i < probes.size(); ++i) t.set(probes[i], static_cast<int>(i));
    t.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_unordered_map_insert(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(1)), state.range(0) != 0);
  std::unordered_map<std::string, int> m;
  std::mutex lock;
  for (auto _ : state) {
    for (size_t i = 0; i < keys.size(); ++i) {
      std::lock_guard<std::mutex> hold(lock);
      m[keys[i]] = static_cast<int>(i);
    }
    std::lock_guard<std::mutex> hold(lock);
    m.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

// Arguments: key set (0 attribute names, 1 file paths), number of keys.
void table_sizes(benchmark::internal::Benchmark* b) {
  for (int paths : {0, 1})
    for (int n : {8, 1000, 100000}) b->Args({paths, n});
}
BENCHMARK(BM_tassoc_lookup)->Apply(table_sizes);
BENCHMARK(BM_unordered_map_lookup)->Apply(table_sizes);
BENCHMARK(BM_tassoc_lookup_text_value)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_unordered_map_lookup_text_value)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_tassoc_insert)->Apply(table_sizes);
BENCHMARK(BM_unordered_map_insert)->Apply(table_sizes);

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
