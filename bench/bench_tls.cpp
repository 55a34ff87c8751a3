// Loopback request/response over TLS: the TLS socket's byte runs (the "high" strength, AES-GCM)
// against a bare blocking SSL_write/SSL_read loop of the library on the same sizes, and the
// handshake of a TLS socket pair against a bare library handshake with the same certificate.
// Certificates are made at start in a scratch folder.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/sslcontext.h"
#include "net/sslsockimpl.h"
#include "net/testca_test.h"
#include "transport_bench.h"

namespace {

// The certificate folder of the process: a CA, this machine's certificate and key.
struct folder {
  std::string path;
  folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qk_benchXXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    testca::issued ca = testca::make_ca();
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
    testca::write_folder(path, leaf, ca);
    sslcontext::libinit(false, "high", path);
  }
  ~folder() {
    sslcontext::libterm();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

folder& certs() {
  static folder f;
  return f;
}

struct tls_connection {
  std::unique_ptr<sslsockimpl> server, client, accepted;
  tls_connection() {
    certs();
    server = std::make_unique<sslsockimpl>(0, 0);
    server->open("");
    server->listen(1);
    client = std::make_unique<sslsockimpl>(ipaddr("127.0.0.1", local_port(server->fd())), 0);
    std::thread accepter([this] {
      ipaddr peer;
      accepted.reset(static_cast<sslsockimpl*>(server->accept(peer)));
      if (accepted) accepted->handshake();
    });
    client->open("");
    accepter.join();
  }
};

void BM_tls_transfer_bytes(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  tls_connection c;
  echo_loop loop(*c.client, *c.accepted, n);
  loop.run(state);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(c.client->cipher().to_std());
}

// The bare library: a context with the same certificate, blocking sockets, whole-buffer loops.
struct bare_context {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  bare_context() {
    const std::string& dir = certs().path;
    SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
  }
  ~bare_context() { SSL_CTX_free(ctx); }
};

bool bare_write(SSL* ssl, const char* p, int n) {
  for (int done = 0; done < n;) {
    int r = SSL_write(ssl, p + done, n - done);
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

bool bare_read(SSL* ssl, char* p, int n) {
  for (int done = 0; done < n;) {
    int r = SSL_read(ssl, p + done, n - done);
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

// A TCP pair of blocking sockets with a bare TLS connection on each end.
struct bare_connection : tcp_connection {
  SSL *cssl = nullptr, *sssl = nullptr;
  explicit bare_connection(SSL_CTX* ctx) {
    cssl = SSL_new(ctx);
    sssl = SSL_new(ctx);
    SSL_set_fd(cssl, client->fd());
    SSL_set_fd(sssl, accepted->fd());
    std::thread accepter([this] { SSL_accept(sssl); });
    SSL_connect(cssl);
    accepter.join();
  }
  ~bare_connection() {
    SSL_free(cssl);
    SSL_free(sssl);
  }
};

void BM_bare_ssl_read_write(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bare_context bare;
  bare_connection c(bare.ctx);
  std::thread echo([&] {
    std::vector<char> b(n);
    while (bare_read(c.sssl, b.data(), n) && bare_write(c.sssl, b.data(), n)) {
    }
  });
  std::vector<char> b(n, 'x');
  for (auto _ : state) {
    bare_write(c.cssl, b.data(), n);
    bare_read(c.cssl, b.data(), n);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(SSL_get_cipher_name(c.cssl));
  shutdown(c.client->fd(), SHUT_RDWR);
  echo.join();
}

void BM_tls_handshake(benchmark::State& state) {
  certs();
  for (auto _ : state) tls_connection c;
}

void BM_bare_handshake(benchmark::State& state) {
  bare_context bare;
  for (auto _ : state) bare_connection c(bare.ctx);
}

BENCHMARK(BM_tls_transfer_bytes)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_bare_ssl_read_write)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_tls_handshake)->UseRealTime();
BENCHMARK(BM_bare_handshake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
