// The virtual device stand-in must never limit the product's data path: a null client completes
// 4 MiB write commands without copying while the server issues them on 1 to 4 devices. Each run
// reports its bandwidth as a ratio to memcpy bandwidth measured in the same process
// (ratio_to_memcpy for all devices together, per_device for one). buffers_per_device 2 is the
// statement default (BUFFERCOUNT = 2 x devices); 8 shows what deeper queues buy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vdi/server.h"
#include "vdi/vdi.h"

namespace {

// Measures how fast write commands pass from server threads to client threads and back, against a
// plain copy of blocks of the same size. In each iteration one server thread per device issues a
// fixed batch and drains its completions, while one client thread per device answers until the
// server set is closed. The memcpy case leaves its rate in a global that the device cases divide
// by, so it has to run before them.
constexpr uint32_t kTransfer = 4u << 20;
constexpr uint32_t kCommandsPerRound = 64;

// Stays 0 when a filter leaves out BM_memcpy_4MiB. Each call of that benchmark overwrites it, so
// the last call counts.
double memcpy_bytes_per_second = 0;

void BM_memcpy_4MiB(benchmark::State& state) {
  std::unique_ptr<char[]> from(new char[kTransfer]), to(new char[kTransfer]);
  // Writing both buffers first brings their pages in, so page faults stay out of the timed copy.
  std::memset(from.get(), 1, kTransfer);
  std::memset(to.get(), 2, kTransfer);
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::memcpy(to.get(), from.get(), kTransfer);
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
    bytes += kTransfer;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  memcpy_bytes_per_second = static_cast<double>(bytes) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_memcpy_4MiB)->UseRealTime();

void BM_vdi_null_client(benchmark::State& state) {
  const uint32_t devices = static_cast<uint32_t>(state.range(0));
  vdi::testing::reset();
  IClientVirtualDeviceSet2* set = nullptr;
  vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set));
  VDConfig config{};
  config.deviceCount = devices;
  const std::u16string name = u"bench";
  if (set->CreateEx(nullptr, name.c_str(), &config) != 0) {
    state.SkipWithError("CreateEx failed");
    return;
  }
  vdi::open_params p;
  for (uint32_t i = 0; i < devices; ++i) {
    std::string n = i == 0 ? "bench" : "vd_" + std::to_string(i);
    p.devices.emplace_back(n.begin(), n.end());
  }
  p.block_size = 65536;
  p.max_transfer_size = kTransfer;
  p.buffer_count = static_cast<uint32_t>(state.range(1)) * devices;
  std::unique_ptr<vdi::server_set> server;
  // open_set gets its own thread because the client half of the handshake, GetConfiguration and
  // OpenDevice, runs on this one. It fills server through a reference, so server is read only
  // after the join.
  std::thread statement([&] { vdi::open_set(p, &server); });
  set->GetConfiguration(VD_INFINITE, &config);
  std::vector<IClientVirtualDevice*> devs(devices);
  for (uint32_t i = 0; i < devices; ++i) set->OpenDevice(p.devices[i].c_str(), &devs[i]);
  statement.join();
  if (!server) {
    state.SkipWithError("open_set failed");
    return;
  }

  std::vector<std::thread> clients;
  for (uint32_t i = 0; i < devices; ++i) {
    clients.emplace_back([dev = devs[i]] {
      // A nonzero result from GetCommand is the loop's only way out. Status 0 with the full
      // cmd->size reports a complete write.
      VDC_Command* cmd = nullptr;
      while (dev->GetCommand(VD_INFINITE, &cmd) == 0) dev->CompleteCommand(cmd, 0, cmd->size, 0);
    });
  }
  auto round = [&](uint32_t index) {
    vdi::server_device& dev = server->device(index);
    for (uint32_t k = 0; k < kCommandsPerRound; ++k) {
      vdi::slot* s = nullptr;
      vdi::completion prev;
      dev.acquire(&s, &prev);
      dev.issue(s, VDC_Write, kTransfer, 0);
    }
    vdi::slot* s = nullptr;
    vdi::completion done;
    // Collects until a nonzero result, so the round's last writes are taken back before its bytes
    // are counted.
    while (dev.collect(&s, &done) == 0) {
    }
  };
  uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> servers;
    for (uint32_t i = 0; i < devices; ++i) servers.emplace_back(round, i);
    for (auto& t : servers) t.join();
    bytes += static_cast<uint64_t>(devices) * kCommandsPerRound * kTransfer;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The clients wait in GetCommand without a time limit, so the close has to come before their
  // join. They use the devices until then, so the set is closed last.
  server->close();
  for (auto& t : clients) t.join();
  set->Close();
  set->Release();

  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (memcpy_bytes_per_second > 0) {
    double rate = static_cast<double>(bytes) / seconds;
    // At 10 GB/s over 2 devices against a memcpy of 20 GB/s, this is 0.5, per_device is 0.25 and
    // GBps_per_device is 5.
    state.counters["ratio_to_memcpy"] = rate / memcpy_bytes_per_second;
    state.counters["per_device"] = rate / devices / memcpy_bytes_per_second;
    state.counters["GBps_per_device"] = rate / devices / 1e9;
  }
}
// Real time is used because the transfers run on other threads, whose CPU time the default would
// not count.
BENCHMARK(BM_vdi_null_client)
    ->ArgsProduct({{1, 2, 3, 4}, {2, 8}})
    ->ArgNames({"devices", "buffers_per_device"})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
