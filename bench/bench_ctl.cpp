// The control channel end to end over loopback: request/reply round trips of 1 KB messages
// between a calling and an accepting connection (send thread, frame, body cipher at version 3,
// receive thread, routing by message id, and back), at versions 1 and 3, plain and TLS, against
// the socket layer's raw echo of a frame of the same size. Then one large message (10 MB and
// 200 MB) from the calling side to the accepting side's receive queue at version 3: time and the
// process's peak resident memory. Keys and certificates are made at start in a scratch folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "diag/debug.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_table.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "malloc_count.h"
#include "transport_bench.h"

namespace {

// The scratch folder: the key file and the certificate folder.
struct folder {
  std::string path;
  folder() {
    // Trace lines would measure the debug log, not the channel.
    debug::create("bench_ctl");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qk_benchXXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    const std::string keys = path + "/qkkeys.conf";
    std::ofstream(keys) << "ctl_body_key=00112233445566778899aabbccddeeff\n";
    chmod(keys.c_str(), 0600);
    ctl_keys::load(ustring(keys.c_str()));
    testca::issued ca = testca::make_ca();
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
    testca::write_folder(path, leaf, ca);
  }
  ~folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The process's resident size and its peak since the last reset, in bytes (/proc/self/status).
int64_t status_kb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long long kb = 0;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      sscanf(line + n + 1, "%lld", &kb);
      break;
    }
  fclose(f);
  return kb;
}
int64_t peak_resident() { return status_kb("VmHWM") << 10; }

// The processor time of every thread of the process so far, in microseconds: a round trip's
// cost in processor time whatever else runs on the machine.
int64_t process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}
// The peak starts again from the present resident size.
void reset_peak_resident() {
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
}

folder& scratch() {
  static folder f;
  return f;
}

// TLS with peer verification for the process, started once and kept.
void tls_on() {
  static const bool started = sslcontext::libinit(true, "high", scratch().path) == 0;
  (void)started;
}

class idle_manager : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  void body() override {}
};

class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

ctl_statep new_state(const char* name) {
  return ctl_statep(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype(name, 1), "bench", ctl_queuep(), ctl_queuep()));
}

// A calling and an accepting connection; the accepting side's manager answers every request that
// asks for a reply with a message of the same id (echo: the request's payload goes back).
class endpoints {
 public:
  endpoints(bool tls, int32_t version) {
    scratch();
    if (tls) tls_on();
    options_.ctlusessl = tls;
    client_table_.set_sup(ctl_supp(new idle_sup(&options_, &client_table_, new_state("SUP"))));
    server_table_.enter_manager("3060-W#1", ctl_manp(new idle_manager(&server_table_, server_state_)));
    tcpsockp listening =
        tcpsock::createrawserverp(tls ? tsocktype::ssl : tsocktype::tcp, 0, ctl_connection::SOCKET_BUFFERS);
    listening->openserver("");
    listening->listen(1);
    std::thread acceptor([&] {
      ipaddr peer;
      tcpsockp accepted = listening->acceptp(peer, nullptr, true);
      server_ = ctl_connectionp(new ctl_connection(&server_table_, peer, accepted));
      server_ok_ = server_->handshake(ctl_messagep(), ustring(), 0, 0, ustring());
    });
    ctl_messagep hello(new ctl_message(ctl_mtype::greeting));
    hello->set_req_greeting(pidtype("mssql", 3060), widtype("W", 1), "bench", 1, "3060-W#1");
    hello->set_int(ctl_attr::msgver, version);
    hello->set_int(ctl_attr::msgver2, version);
    client_ = ctl_connectionp(
        new ctl_connection(&client_table_, client_state_, ipaddr("127.0.0.1", listening->address().port_)));
    client_ok_ = client_->handshake(hello, "3060-W#1", 0, 0, ustring());
    acceptor.join();
    ctl_messagep connected;
    ctl_queuep none;
    server_state_->recv_queue()->dequeue(connected, none, 5);
  }
  ~endpoints() {
    stop_echo();
    client_state_->shutdown_connection();
    server_state_->shutdown_connection();
    client_.clear();
    server_.clear();
  }
  bool ok() const { return client_ok_ && server_ok_; }
  int32_t version() const { return client_->version(); }

  void start_echo() {
    echo_ = std::thread([this] {
      ctl_messagep m;
      ctl_queuep reply;
      while (server_state_->recv_queue()->dequeue(m, reply, 0) == ctl_queue::dequeued_ret) {
        if (!m) break;
        if (!reply) continue;
        ctl_messagep answer(new ctl_message(ctl_mtype::agent_status, m->get_mid()));
        answer->set_ack(false);
        answer->set_attr(ctl_attr::description, m->get_attr(ctl_attr::description));
        reply->enqueue(answer, ctl_queuep());
      }
    });
  }
  void stop_echo() {
    if (!echo_.joinable()) return;
    server_state_->recv_queue()->enqueue(ctl_messagep(), ctl_queuep());
    echo_.join();
  }

  ctl_statep client_state_ = new_state("W");
  ctl_statep server_state_ = new_state("W");

 private:
  client_config_flags options_;
  ctl_table client_table_, server_table_;
  ctl_connectionp client_, server_;
  bool client_ok_ = false, server_ok_ = false;
  std::thread echo_;
};

// One request with a 1 KB payload and its reply per iteration. Arguments: version, TLS.
void BM_ctl_round_trip(benchmark::State& state) {
  endpoints e(state.range(1) != 0, static_cast<int32_t>(state.range(0)));
  if (!e.ok() || e.version() != state.range(0)) {
    state.SkipWithError("the endpoints did not greet at the version");
    return;
  }
  e.start_echo();
  const ustring payload(std::string(1024, 'x').c_str());
  ctl_queuep waiting(new ctl_queue("reply"));
  const int64_t mallocs_before = g_mallocs.load();
  const int64_t cpu_before = process_cpu_us();
  for (auto _ : state) {
    ctl_messagep request(new ctl_message(ctl_mtype::agent_status));
    request->set_ack(true);
    request->set_attr(ctl_attr::description, payload);
    e.client_state_->enq_send(request, waiting);
    ctl_messagep reply;
    ctl_queuep none;
    if (waiting->dequeue(reply, none, 10) != ctl_queue::dequeued_ret) {
      state.SkipWithError("no reply");
      break;
    }
  }
  const double rounds = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["allocs/round_trip"] = static_cast<double>(g_mallocs.load() - mallocs_before) / rounds;
  state.counters["cpu_us/round_trip"] = static_cast<double>(process_cpu_us() - cpu_before) / rounds;
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                    benchmark::Counter::kIsRate);
}

// The socket layer's raw echo of a frame of the same size (1 KB of text and the frame's 10 bytes).
void BM_raw_frame_echo(benchmark::State& state) {
  tcp_connection c;
  echo_loop<tcpsockimpl, tcpsockimpl> loop(*c.client, *c.accepted, 1024 + 64 + 10);
  const int64_t cpu_before = process_cpu_us();
  loop.run(state);
  state.counters["cpu_us/round_trip"] = static_cast<double>(process_cpu_us() - cpu_before) /
                                        static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                    benchmark::Counter::kIsRate);
}

// One message of the size in MB from the calling side to the accepting side's receive queue: from
// the send request until the receive queue hands the message over. The payload is dropped once the
// message holds it, so the peak counts the message's copies only.
void BM_ctl_large_message(benchmark::State& state) {
  endpoints e(false, 3);
  if (!e.ok()) {
    state.SkipWithError("no endpoints");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  reset_peak_resident();
  for (auto _ : state) {
    state.PauseTiming();
    ctl_messagep big(new ctl_message(ctl_mtype::browse_contents));
    {
      const ustring payload(std::string(size, 'L').c_str());
      big->set_attr(ctl_attr::path, payload);
    }
    state.ResumeTiming();
    e.client_state_->enq_send(big, ctl_queuep());
    big.clear();
    ctl_messagep in;
    ctl_queuep none;
    const bool arrived = e.server_state_->recv_queue()->dequeue(in, none, 600) == ctl_queue::dequeued_ret;
    // Reading the value back and letting the message go are the receiver's work, not the channel's.
    state.PauseTiming();
    const bool whole = arrived && static_cast<size_t>(in->get_attr(ctl_attr::path).bytelength()) == size;
    in.clear();
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("the message did not arrive whole");
      break;
    }
  }
  const double peak = static_cast<double>(peak_resident());
  state.counters["peak_rss_MB"] = peak / (1 << 20);
  state.counters["peak_rss_x_message"] = peak / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_raw_frame_echo)->UseRealTime();
BENCHMARK(BM_ctl_round_trip)->ArgsProduct({{1, 3}, {0, 1}})->ArgNames({"version", "tls"})->UseRealTime();
BENCHMARK(BM_ctl_large_message)->Arg(10)->Arg(50)->Arg(200)->ArgName("MB")->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
