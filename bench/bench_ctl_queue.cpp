// The control channel's message queue under contention: 8 producer threads and 1 consumer move 1 M
// messages through one ctl_queue, against a std::mutex + std::condition_variable + std::deque queue
// of the same message pointers. Reports messages per second (items_per_second) and heap
// allocations per message ("allocs/msg", counted through the global operator new; the messages
// are made before the clock starts).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/ctl_queue.h"

namespace {

std::atomic<uint64_t> allocations{0};

constexpr int kProducers = 8;
constexpr int kMessages = 1 << 20;
constexpr int kEach = kMessages / kProducers;

// One message per producer, each sent kEach times: what is measured is the queue.
std::vector<ctl_messagep>& messages() {
  static std::vector<ctl_messagep> list = [] {
    std::vector<ctl_messagep> v;
    for (int p = 0; p < kProducers; ++p) {
      ctl_messagep m(new ctl_message(ctl_message::type::sessionprogress));
      m->set_attr(ctl_message::attr::wid, "SNAP#1");
      m->set_int(ctl_message::attr::bytes, 1 << 20);
      v.push_back(m);
    }
    return v;
  }();
  return list;
}

template <class T>
class std_queue {
 public:
  void push(T m) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      items_.push_back(std::move(m));
    }
    ready_.notify_one();
  }
  T pop() {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return !items_.empty(); });
    T m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

template <class Produce, class Consume>
void run(benchmark::State& state, Produce produce, Consume consume) {
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = allocations.load();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) produce(p);
      });
    for (int i = 0; i < kMessages; ++i) consume();
    for (auto& t : producers) t.join();
    allocs += allocations.load() - before - kProducers;  // the threads' own start-up allocation
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["allocs/msg"] = static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * kMessages);
}

void BM_ctl_queue_8_producers(benchmark::State& state) {
  ctl_queuep q(new ctl_queue("bench"));
  auto& list = messages();
  run(
      state, [&](int p) { q->enqueue(list[static_cast<size_t>(p)]); },
      [&] {
        ctl_messagep m;
        ctl_queuep reply;
        q->dequeue(m, reply, 0);
        benchmark::DoNotOptimize(m.get());
      });
}
BENCHMARK(BM_ctl_queue_8_producers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pointers, as raw pointers.
void BM_std_deque_8_producers(benchmark::State& state) {
  std_queue<ctl_message*> q;
  auto& list = messages();
  run(
      state, [&](int p) { q.push(list[static_cast<size_t>(p)].get()); },
      [&] { benchmark::DoNotOptimize(q.pop()); });
}
BENCHMARK(BM_std_deque_8_producers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pointers as counted handles, which the control queue's elements are: each message's
// count is raised by its producer and dropped by the consumer.
void BM_std_deque_of_handles_8_producers(benchmark::State& state) {
  std_queue<ctl_messagep> q;
  auto& list = messages();
  run(
      state, [&](int p) { q.push(list[static_cast<size_t>(p)]); },
      [&] { benchmark::DoNotOptimize(q.pop().get()); });
}
BENCHMARK(BM_std_deque_of_handles_8_producers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The counting allocator: malloc and free behind the global new and delete. The compiler cannot
// see that the two belong together here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
