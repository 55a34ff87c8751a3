// Loopback request/response through the TCP transfer (byte runs and stream messages) against a
// plain blocking send/recv pair, with the system calls per message counted on each side.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/sockimpl.h"
#include "transport_bench.h"

namespace {

// Publishes the rate and the system calls per message. The call totals cover the whole run, so
// they are divided by the iterations and then by the two messages of a round trip: 2000 client
// calls over 1000 iterations show as 1.0.
void report(benchmark::State& state, int64_t client_calls, int64_t server_calls) {
  double n = static_cast<double>(state.iterations());
  state.counters["msgs/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["client_calls/msg"] = static_cast<double>(client_calls) / n / 2;  // a send and a receive
  state.counters["server_calls/msg"] = static_cast<double>(server_calls) / n / 2;
}

void BM_transfer_bytes(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  tcp_connection c;
  int64_t calls;
  {
    // The loop object has its own block, so its destructor has run before the accepted side's
    // counters are read; the client's are taken while it still exists.
    echo_loop loop(*c.client, *c.accepted, n);
    loop.run(state);
    calls = c.client->sends + c.client->receives;
  }
  report(state, calls, c.accepted->sends + c.accepted->receives - 1);
}

void BM_transfer_messages(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  tcp_connection c;
  // The echo thread runs until a receive returns something other than n or a send falls short.
  // Payloads start four bytes into the buffers on both sides, so the buffer also owns the four
  // bytes ahead of the pointer given to send.
  std::thread echo([&] {
    std::vector<char> b(n + 4);
    fileref in;
    ipaddr from;
    while (c.accepted->recvfrom(in, 0, from) == n) {
      memcpy(b.data() + 4, in.constdata(), n);
      if (c.accepted->send(b.data() + 4, n, 0) != n) break;
    }
  });
  std::vector<char> b(n + 4, 'x');
  fileref in;
  ipaddr from;
  for (auto _ : state) {
    c.client->send(b.data() + 4, n, 0);
    c.client->recvfrom(in, 0, from);
  }
  int64_t calls = c.client->sends + c.client->receives;
  // Closing the client ends the echo thread's pending receive. The join must come before the
  // accepted side's counters are read, because that thread's calls change them.
  c.client->close();
  echo.join();
  // The one call subtracted is the receive that ended the echo loop, which carried no message.
  report(state, calls, c.accepted->sends + c.accepted->receives - 1);
}

// The plain pair: blocking send and recv until the whole message is through.
std::atomic<int64_t> plain_calls[2];

bool plain_send(int fd, const char* p, int32_t n, int side) {
  for (int32_t done = 0; done < n;) {
    // A send may take only part of the rest: if 40000 of 65536 bytes go first, the next call
    // starts at offset 40000 and asks for 25536. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of SIGPIPE.
    ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    plain_calls[side]++;
    if (r <= 0) return false;
    done += static_cast<int32_t>(r);
  }
  return true;
}

bool plain_recv(int fd, char* p, int32_t n, int side) {
  for (int32_t done = 0; done < n;) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    // Counted before the result is tested, so a receive that meets end of stream counts too.
    plain_calls[side]++;
    if (r <= 0) return false;
    done += static_cast<int32_t>(r);
  }
  return true;
}

void BM_plain_send_recv(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  tcp_connection c;
  // The counters are global and the library may call this function several times, so each run
  // starts them from zero.
  plain_calls[0] = plain_calls[1] = 0;
  int cfd = c.client->fd(), sfd = c.accepted->fd();
  std::thread echo([&] {
    std::vector<char> b(n);
    while (plain_recv(sfd, b.data(), n, 1) && plain_send(sfd, b.data(), n, 1)) {
    }
  });
  std::vector<char> b(n, 'x');
  for (auto _ : state) {
    plain_send(cfd, b.data(), n, 0);
    plain_recv(cfd, b.data(), n, 0);
  }
  int64_t calls = plain_calls[0];
  // Shutdown wakes the echo thread's blocked recv with 0 and leaves the descriptor open for its
  // owner, the connection object. That last recv is the one taken off the server's count below.
  shutdown(cfd, SHUT_RDWR);
  echo.join();
  report(state, calls, plain_calls[1] - 1);
}

// ---- the storage-protocol frame: the largest frame (65506 bytes) built and read, against memcpy
// of the same bytes ----

constexpr int32_t kFrameData = 65412;

message frame_message() {
  message m(42);
  m.setserial(0x1234);
  m.setseq(77.0);
  m.seterror(MSG_ERR_NONE);
  std::vector<char> data(kFrameData);
  // Keeps the low byte of i * 31, so the bytes vary: index 9 gives 279, stored as 23.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  m.data().from_bytes(data.data(), kFrameData);
  return m;
}

void BM_frame_encode_scrambled(benchmark::State& state) {
  message m = frame_message();
  std::vector<uint8_t> out(frame::EXTENDED + kFrameData + 3);
  for (auto _ : state) {
    int32_t n = frame::encode(m, m.data(), kFrameData, true, out.data());
    benchmark::DoNotOptimize(n);
    // Nothing reads the output buffer, so this barrier keeps the compiler from treating the writes
    // as dead.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (frame::BASE + kFrameData));
}

// Each round copies the wire image into the receive block (as the socket's receive would), then
// reads it: unscrambling with the XOR check, or the CRC check of an unscrambled frame.
void frame_decode(benchmark::State& state, bool crc) {
  message m = frame_message();
  std::vector<uint8_t> wire(frame::EXTENDED + kFrameData + 3);
  const int32_t n = frame::encode(m, m.data(), kFrameData, !crc, wire.data());
  // The checksum covers everything from HEADER to the frame's end and goes into the first four
  // bytes, so it has to follow the encoding.
  if (crc) store_le32(wire.data(), frame::crc(wire.data() + frame::HEADER, n - frame::HEADER));
  fileref block;
  block.alloc(n);
  for (auto _ : state) {
    // Refilling the block gives every decode the same input, whatever the last one did to it. The
    // copy is part of the measured time.
    memcpy(block.data(), wire.data(), static_cast<size_t>(n));
    frame::reader r;
    r.crc = crc;
    r.first_received = true;
    r.scrambled = !crc;
    message got = frame::decode(block, n, r, ipaddr());
    if (!got.isok()) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(got.body());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void BM_frame_decode_scrambled(benchmark::State& state) { frame_decode(state, false); }
void BM_frame_decode_crc(benchmark::State& state) { frame_decode(state, true); }

void BM_frame_memcpy(benchmark::State& state) {
  const int32_t n = frame::BASE + kFrameData;
  std::vector<uint8_t> from(static_cast<size_t>(n), 7), to(static_cast<size_t>(n));
  for (auto _ : state) {
    memcpy(to.data(), from.data(), static_cast<size_t>(n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

BENCHMARK(BM_frame_encode_scrambled);
BENCHMARK(BM_frame_decode_scrambled);
BENCHMARK(BM_frame_decode_crc);
BENCHMARK(BM_frame_memcpy);

// Real time is used because the measuring thread spends much of each round trip blocked, which its
// CPU time would leave out.
BENCHMARK(BM_transfer_bytes)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_transfer_messages)->Arg(256)->Arg(4096)->Arg(65000)->UseRealTime();
BENCHMARK(BM_plain_send_recv)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
