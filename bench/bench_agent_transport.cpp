// A binary message with a 1 GiB payload sent by agent_message::send (connect, sendp, hang up) to
// the administrator-server stand-in on loopback, over plain TCP and TLS: the payload contiguous in
// memory (sent as slices of it) and as a stream of unknown size (read through one 32000-byte
// buffer). Every chunk of 32000 bytes travels in its own capsule and waits for the server's
// "continue", so the round trip is part of every chunk.
//
// Counters: MBps of the payload; chunks; and, counted on the sending thread only (the server runs
// in the same process), allocs_per_chunk and alloc_bytes_per_chunk: every allocation the sender
// makes per chunk, and its bytes. The bytes of a chunk reach fresh memory only by being copied
// there (the cipher's output, the frame the socket writes), so alloc_bytes_per_chunk is what the
// sender copies per chunk into new buffers; the stream's read into its reused buffer is one copy
// more (copied_per_chunk adds it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "ctl/agent_info.h"
#include "ctl/ctl_keys.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "peers/mcs/mcs_server.h"
#include "peers/mcs/mcs_test_support.h"

// Allocations of the threads that ask for counting (the sender); every operator new and C
// allocation goes through malloc.
extern "C" void* __libc_malloc(size_t);
namespace {
thread_local bool t_counting = false;
std::atomic<int64_t> g_allocs{0}, g_alloc_bytes{0};
}  // namespace
extern "C" void* malloc(size_t n) {
  if (t_counting) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_alloc_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  return __libc_malloc(n);
}

namespace {

constexpr int64_t kPayload = int64_t{1} << 30;

// Keys and certificates in a scratch folder, and two stand-in servers (plain and TLS), made once.
class world {
 public:
  world() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qk_bench_agentXXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    folder_ = tmpl;
    const std::string keys = folder_ + "/qkkeys.conf";
    FILE* f = fopen(keys.c_str(), "w");
    fputs("ctl_body_key=000102030405060708090a0b0c0d0e0f\nagent_capsule_key=0f0e0d0c0b0a09080706050403020100\n", f);
    fclose(f);
    chmod(keys.c_str(), 0600);
    if (!ctl_keys::load(ustring(keys))) std::abort();
    testca::issued ca = testca::make_ca();
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
    testca::write_folder(folder_, leaf, ca);
    if (sslcontext::libinit(true, "high", ustring(folder_)) != 0) std::abort();
    mcs::options o;
    o.tls = true;
    o.binary_commands.insert("upload");
    o.hash_payload = false;
    server_ = std::make_unique<mcs::server>(o);
    if (!server_->start()) std::abort();
    // The contiguous payload, filled once.
    contiguous_.alloc(static_cast<int32_t>(kPayload));
    char* p = contiguous_.data();
    for (int64_t at = 0; at < kPayload; at += 4096) memset(p + at, static_cast<int>(at >> 12), 4096);
  }
  ~world() {
    server_->stop();
    sslcontext::libterm();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  int32_t port() const { return server_->port(); }
  const fileref& contiguous() const { return contiguous_; }
  void forget() { server_->clear(); }

 private:
  std::string folder_;
  std::unique_ptr<mcs::server> server_;
  fileref contiguous_;
};

world& the_world() {
  static world w;
  return w;
}

void BM_agent_sendp(benchmark::State& state, bool stream, bool tls) {
  world& w = the_world();
  agent_info info("127.0.0.1", w.port(), 0, nullptr);
  info.set_use_ssl(tls);
  int64_t allocs = 0, bytes = 0, chunks = 0;
  for (auto _ : state) {
    agent_message m(ustring("upload"));
    m.set_ack();
    m.set_text_fileref(stream ? mcs_test::stream_of(kPayload, 0) : w.contiguous());
    m.result = CR_BINARY_MESSAGE;
    const int64_t a0 = g_allocs.load(), b0 = g_alloc_bytes.load();
    t_counting = true;
    const agent_messagep answer = m.send(info, 0, 0, false, false, false);
    t_counting = false;
    allocs += g_allocs.load() - a0;
    bytes += g_alloc_bytes.load() - b0;
    chunks += (kPayload + agent_wire::CHUNK - 1) / agent_wire::CHUNK;
    if (!answer || answer->result != CR_SUCCESS) state.SkipWithError("the transfer failed");
    w.forget();
  }
  state.SetBytesProcessed(kPayload * static_cast<int64_t>(state.iterations()));
  state.counters["MBps"] = benchmark::Counter(
      static_cast<double>(kPayload) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
  state.counters["allocs_per_chunk"] = static_cast<double>(allocs) / static_cast<double>(chunks);
  state.counters["alloc_bytes_per_chunk"] = static_cast<double>(bytes) / static_cast<double>(chunks);
  state.counters["copied_per_chunk"] =
      static_cast<double>(bytes) / static_cast<double>(chunks) + (stream ? agent_wire::CHUNK : 0);
}

BENCHMARK_CAPTURE(BM_agent_sendp, contiguous_tcp, false, false)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_agent_sendp, stream_tcp, true, false)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_agent_sendp, contiguous_tls, false, true)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_agent_sendp, stream_tls, true, true)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
