// Virtual device transfer: the error texts, the set's devices, and the transfer loop between the
// devices and a pipe whose far end a thread of the test holds in the engine's place. The devices
// are driven either by a thread of the test acting as the server (exact command sizes, completion
// codes and bytes) or by the simulated SQL Server running real BACKUP and RESTORE statements.
#include "sqlplugin/sql/sqlvdi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "sim/vdi_bridge.h"
#include "sim/verify.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "vdi/server.h"

// clang's ThreadSanitizer run-time is linked into the program whole, operator new included, so the
// program cannot replace it there: that tree does not count the heap (the AddressSanitizer tree,
// which runs these tests too, does).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QK_HEAP_NOT_COUNTED 1
#endif
#endif

// The replacement below pairs malloc with free; GCC cannot see that through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap allocations made by threads that have switched counting on.
thread_local bool count_allocations = false;
std::atomic<uint64_t> allocations{0};

}  // namespace

#ifndef QK_HEAP_NOT_COUNTED
void* operator new(size_t size) {
  if (count_allocations) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (count_allocations) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

#ifdef QK_HEAP_NOT_COUNTED
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;
#endif
constexpr uint32_t kWait = 10000;

// Runs the transfer with the calling thread's heap allocations counted into *made.
bool counted_transfer(sql_vd& vd, int fd, uint64_t* made) {
  const uint64_t before = allocations.load();
  count_allocations = true;
  const bool result = vd.performTransfer(fd, kWait);
  count_allocations = false;
  *made = allocations.load() - before;
  return result;
}

// ---- Error texts ----

TEST(sqlvdi_error, texts_of_the_vdi_facility_and_of_other_codes) {
  struct row {
    uint32_t code;
    std::string text;
  } rows[] = {
      {0x80770002u, "The object was not open"},
      {0x80770003u, "The api was waiting and the timeout interval had elapsed"},
      {0x80770004u, "An abort request is preventing anything except termination actions"},
      {0x80770005u,
       "Failed to create security environment (NT authentication probably does not allow SQL server access)"},
      {0x80770006u, "An invalid parameter was supplied"},
      {0x80770007u, "Failed to recognize the SQL Server instance name"},
      {0x80770008u, "Unknown VDI error 0x80770008"},
      {0x80770009u, "The requested configuration is invalid"},
      {0x8077000Au, "Out of memory"},
      {0x8077000Bu, "Unexpected internal error"},
      {0x8077000Cu, "Protocol error"},
      {0x8077000Du, "All devices are open"},
      {0x8077000Eu, "The object is now closed"},
      {0x8077000Fu, "The resource is busy"},
      {0x80770010u, "Unknown VDI error 0x80770010"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.text, sqlvdierror(static_cast<HRESULT>(r.code)).image().c_str()) << r.code;
  // Outside the facility: the platform error's own description.
  for (uint32_t code : {0x80070002u, 5u}) {
    const sqlvdierror e(static_cast<HRESULT>(code));
    EXPECT_EQ(std::string(e.describe().c_str()), e.image().c_str());
    EXPECT_EQ(e.source, platerror::SOURCE_SYSTEM);
  }
}

// ---- The engine's end of a pipe ----

// One pipe between a device and the test's engine thread: a backup's bytes are collected, a
// restore's stream is fed in pieces of feed_piece bytes.
class engine_pipe {
 public:
  engine_pipe() { EXPECT_EQ(0, ::pipe2(fds_, O_CLOEXEC)); }
  ~engine_pipe() {
    // A feeder still writing sees the pipe broken once the reading end is gone.
    if (feeding_) close_end(0);
    finish();
    close_end(0);
  }
  int write_end() const { return fds_[1]; }
  int read_end() const { return fds_[0]; }
  void collect() {
    far_ = std::thread([this] {
      char buffer[1 << 16];
      ssize_t n;
      while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    });
  }
  void feed(std::string stream, size_t piece) {
    data = std::move(stream);
    feeding_ = true;
    far_ = std::thread([this, piece] {
      for (size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fds_[1], data.data() + at, std::min(piece, data.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close_end(1);
    });
  }
  // Ends the device's side of a backup (the engine sees end of file) and waits for the engine.
  void finish() {
    if (!feeding_) close_end(1);
    if (far_.joinable()) far_.join();
    close_end(1);
  }
  void close_end(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }

  std::string data;

 private:
  int fds_[2] = {-1, -1};
  bool feeding_ = false;
  std::thread far_;
};

uint8_t pattern(uint32_t device, uint64_t at) { return static_cast<uint8_t>(device * 71 + at * 13 + at / 4093); }
std::string pattern_stream(uint32_t device, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern(device, i));
  return s;
}

// ---- A test thread as the server ----

class vdi_fixture : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    vdi::testing::reset();
    sim::install_vdi_resolver();  // as the helper builds do when they load
  }
  void TearDown() override {
    runstage::reset();
    estate_test::TearDown();
  }
  // Opens the set from the server side on a thread while every device is opened from its own
  // thread, and runs serve(device) and client(device) on a pair of threads per device.
  void run(sqlvdi& set, bool backup, uint32_t transfer, const std::function<void(vdi::server_set&, uint32_t)>& serve,
           const std::function<void(sql_vd&, uint32_t)>& client) {
    vdi::open_params p;
    for (int32_t i = 0; i < set.get_stream_count(); ++i) p.devices.push_back(to_utf16(set.device(i)->get_name()));
    p.backup = backup;
    p.block_size = 512;
    p.max_transfer_size = transfer;
    p.open_timeout_ms = kWait;
    std::unique_ptr<vdi::server_set> server;
    std::vector<std::thread> servers;
    std::thread statement([&] {
      ASSERT_EQ(0, vdi::open_set(p, &server));
      for (uint32_t i = 0; i < server->device_count(); ++i) servers.emplace_back(serve, std::ref(*server), i);
      for (auto& t : servers) t.join();
      if (!server->aborted()) server->close();
    });
    std::vector<std::thread> clients;
    for (int32_t i = 0; i < set.get_stream_count(); ++i) {
      clients.emplace_back([&, i] { client(*set.device(i), static_cast<uint32_t>(i)); });
    }
    for (auto& t : clients) t.join();
    statement.join();
  }
};

// Issues one command and waits for its completion.
vdi::completion command(vdi::server_device& dev, uint32_t code, uint32_t size,
                        const std::function<void(uint8_t*)>& fill = nullptr, uint8_t** buffer = nullptr) {
  vdi::slot* s = nullptr;
  vdi::completion done;
  EXPECT_EQ(0, dev.acquire(&s, &done));
  if (fill) fill(vdi::slot_buffer(s));
  EXPECT_EQ(0, dev.issue(s, code, size, 0));
  EXPECT_EQ(0, dev.collect(&s, &done));
  if (buffer) *buffer = vdi::slot_buffer(s);
  return done;
}

TEST_F(vdi_fixture, a_set_names_its_devices_and_refuses_a_name_in_use) {
  line_capture lines;
  sqlvdi one("", "SQLDEMO_Sales_16-1", 1);
  ASSERT_TRUE(one.is_ready());
  EXPECT_EQ(one.device(0)->get_name(), "SQLDEMO_Sales_16-1");
  EXPECT_EQ(one.device(1), nullptr);
  EXPECT_TRUE(lines.contains("sqlvdi: Initialize SQLDEMO_Sales_16-1 on ''"));
  EXPECT_TRUE(lines.contains("sqlvdi: CoInitialize success"));
  EXPECT_TRUE(lines.contains("SQL instance name is empty create vdi using only vdi_name: SQLDEMO_Sales_16-1"));
  EXPECT_TRUE(lines.contains("sqlvdi: Created virtual device SQLDEMO_Sales_16-1 on instance ''"));

  sqlvdi three("MSSQLSERVER", "SQLDEMO_Sales_16-2", 3);
  ASSERT_TRUE(three.is_ready());
  EXPECT_EQ(three.device(0)->get_name(), "SQLDEMO_Sales_16-2");
  EXPECT_EQ(three.device(1)->get_name(), "vd_1");
  EXPECT_EQ(three.device(2)->get_name(), "vd_2");
  EXPECT_TRUE(lines.contains("SQL instance name: MSSQLSERVER,  vdi_name: SQLDEMO_Sales_16-2"));

  // A set of that name still exists; an instance this host does not have.
  sqlvdi again("", "SQLDEMO_Sales_16-1", 1);
  EXPECT_TRUE(again.is_com_initialized());
  EXPECT_FALSE(again.is_devices_ready());
  EXPECT_EQ(again.device(0), nullptr);
  EXPECT_TRUE(lines.contains(
      "sqlvdi: VDS::Create of SQLDEMO_Sales_16-1 on instance '' failed with 'An invalid parameter was supplied'"));
  sqlvdi nowhere("NOSUCH", "SQLDEMO_Sales_16-3", 2);
  EXPECT_FALSE(nowhere.is_ready());
  EXPECT_TRUE(lines.contains("failed with 'Failed to recognize the SQL Server instance name'"));
}

TEST_F(vdi_fixture, configuration_that_never_comes_times_out_with_both_lines) {
  sim::faults::set("vdi.config -> never");
  line_capture lines;
  sqlvdi set("", "never_configured", 2);
  ASSERT_TRUE(set.is_ready());
  EXPECT_FALSE(set.device(0)->open_device(50));
  EXPECT_TRUE(lines.contains("Waiting for SQL to complete configuration..."));
  EXPECT_TRUE(lines.contains("VDS::Getconfig failed with 'The api was waiting and the timeout interval had elapsed'"));
  EXPECT_TRUE(lines.contains("Timed out. Was Microsoft SQLServer running?"));
  // A device never opened has nothing to serve.
  EXPECT_FALSE(set.device(0)->performTransfer(1, 50));
}

class vdi_devices : public vdi_fixture, public ::testing::WithParamInterface<int> {};

// Backup: write commands of mixed sizes (up to 1 MiB, far larger than the pipe) reach the engine
// whole and in order on every device, with a flush between them.
TEST_P(vdi_devices, backup_bytes_reach_the_engine_whole_and_in_order) {
  const int n = GetParam();
  const uint32_t sizes[] = {512, 1u << 20, 65536, 3584, 1u << 20, 1u << 20, 131072, 512};
  size_t total = 0;
  for (uint32_t s : sizes) total += s;
  sqlvdi set("", "backup_" + std::to_string(n), n);
  ASSERT_TRUE(set.is_ready());
  std::vector<engine_pipe> pipes(static_cast<size_t>(n));
  std::deque<bool> results(static_cast<size_t>(n));
  run(
      set, true, 1u << 20,
      [&](vdi::server_set& server, uint32_t d) {
        vdi::server_device& dev = server.device(d);
        uint64_t at = 0;
        for (uint32_t size : sizes) {
          auto done = command(dev, VDC_Write, size, [&](uint8_t* b) {
            for (uint32_t i = 0; i < size; ++i) b[i] = pattern(d, at + i);
          });
          EXPECT_EQ(done.code, 0u);
          EXPECT_EQ(done.bytes, size);
          at += size;
          if (size == 65536) {
            EXPECT_EQ(command(dev, VDC_Flush, 0).code, 0u);
          }
        }
      },
      [&](sql_vd& vd, uint32_t d) {
        pipes[d].collect();
        ASSERT_TRUE(vd.open_device(kWait));
        EXPECT_EQ(vd.get_mode(), sql_vd::MODE_BACKUP);
        uint64_t made = 0;
        results[d] = counted_transfer(vd, pipes[d].write_end(), &made);
        if (kHeapCounted) {
          EXPECT_EQ(made, 0u);  // none per command
        }
        pipes[d].finish();
        EXPECT_EQ(vd.get_bytes_transferred(), total);
      });
  for (int d = 0; d < n; ++d) {
    EXPECT_TRUE(results[static_cast<size_t>(d)]);
    EXPECT_TRUE(pipes[static_cast<size_t>(d)].data == pattern_stream(static_cast<uint32_t>(d), total)) << d;
  }
}

// Restore: the engine's stream arrives in pieces unrelated to the read sizes (small reads go
// through the device's buffer, large ones straight into the command's buffer); the stream ends
// inside the last read, which completes with ERROR_HANDLE_EOF and the count read.
TEST_P(vdi_devices, restore_reads_serve_any_command_size_and_end_of_stream_gives_38) {
  const int n = GetParam();
  const uint32_t sizes[] = {512, 1536, 65536, 1u << 20, 4096, 196608, 512, 1u << 20};
  const size_t missing = 1000;  // the stream is this much shorter than the reads ask for
  size_t total = 0;
  for (uint32_t s : sizes) total += s;
  sqlvdi set("", "restore_" + std::to_string(n), n);
  ASSERT_TRUE(set.is_ready());
  std::vector<engine_pipe> pipes(static_cast<size_t>(n));
  std::deque<bool> results(static_cast<size_t>(n));
  run(
      set, false, 1u << 20,
      [&](vdi::server_set& server, uint32_t d) {
        vdi::server_device& dev = server.device(d);
        const std::string expected = pattern_stream(d, total);
        size_t at = 0;
        for (size_t k = 0; k < std::size(sizes); ++k) {
          uint8_t* buffer = nullptr;
          auto done = command(dev, VDC_Read, sizes[k], nullptr, &buffer);
          const bool last = k + 1 == std::size(sizes);
          EXPECT_EQ(done.code, last ? 38u : 0u) << k;
          EXPECT_EQ(done.bytes, last ? sizes[k] - missing : sizes[k]) << k;
          EXPECT_EQ(0, std::memcmp(buffer, expected.data() + at, done.bytes)) << k;
          at += done.bytes;
        }
      },
      [&](sql_vd& vd, uint32_t d) {
        // Pieces of 1000 bytes in one stream, 100000 in the others.
        pipes[d].feed(pattern_stream(d, total - missing), d == 0 ? 1000 : 100000);
        ASSERT_TRUE(vd.open_device(kWait));
        EXPECT_EQ(vd.get_mode(), sql_vd::MODE_RESTORE);
        uint64_t made = 0;
        results[d] = counted_transfer(vd, pipes[d].read_end(), &made);
        if (kHeapCounted) {
          EXPECT_EQ(made, 0u);  // the read buffer is the device's own, made once
        }
        EXPECT_EQ(vd.get_bytes_transferred(), total - sizes[std::size(sizes) - 1]);
      });
  for (int d = 0; d < n; ++d) EXPECT_TRUE(results[static_cast<size_t>(d)]);
}

INSTANTIATE_TEST_SUITE_P(streams, vdi_devices, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_devices"; });

// A pipe that takes only part of each write (non-blocking, 4 KiB) still receives every byte: the
// write is continued, never completed as a short one.
TEST_F(vdi_fixture, partial_writes_are_continued) {
  sqlvdi set("", "partial", 1);
  ASSERT_TRUE(set.is_ready());
  engine_pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_end(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(0, ::fcntl(pipe.write_end(), F_SETFL, O_NONBLOCK));
  bool result = false;
  run(
      set, true, 1u << 20,
      [&](vdi::server_set& server, uint32_t) {
        vdi::server_device& dev = server.device(0);
        for (int k = 0; k < 3; ++k) {
          auto done = command(dev, VDC_Write, 1u << 20, [&](uint8_t* b) {
            for (uint32_t i = 0; i < (1u << 20); ++i) b[i] = pattern(0, (static_cast<uint64_t>(k) << 20) + i);
          });
          EXPECT_TRUE(done.ok()) << done.code;
        }
      },
      [&](sql_vd& vd, uint32_t) {
        pipe.collect();
        ASSERT_TRUE(vd.open_device(kWait));
        result = vd.performTransfer(pipe.write_end(), kWait);
        pipe.finish();
      });
  EXPECT_TRUE(result);
  EXPECT_TRUE(pipe.data == pattern_stream(0, 3u << 20));
}

// Signals arriving while a write waits for the engine (a handler without SA_RESTART) cut the write
// short or fail it with EINTR: it is continued, and every byte arrives once.
TEST_F(vdi_fixture, writes_interrupted_by_signals_are_continued) {
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &quiet, &old));
  sqlvdi set("", "interrupted", 1);
  ASSERT_TRUE(set.is_ready());
  engine_pipe pipe;
  bool result = false;
  int sent = 0;
  run(
      set, true, 1u << 20,
      [&](vdi::server_set& server, uint32_t) {
        vdi::server_device& dev = server.device(0);
        for (int k = 0; k < 8; ++k) {
          auto done = command(dev, VDC_Write, 1u << 20, [&](uint8_t* b) {
            for (uint32_t i = 0; i < (1u << 20); ++i) b[i] = pattern(0, (static_cast<uint64_t>(k) << 20) + i);
          });
          EXPECT_TRUE(done.ok()) << done.code;
        }
      },
      [&](sql_vd& vd, uint32_t) {
        pipe.collect();
        ASSERT_TRUE(vd.open_device(kWait));
        std::atomic<bool> done{false};
        const pthread_t transfer = ::pthread_self();
        std::thread pester([&] {
          while (!done) {
            ::pthread_kill(transfer, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        result = vd.performTransfer(pipe.write_end(), kWait);
        done = true;
        pester.join();
        pipe.finish();
      });
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(result);
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(pipe.data == pattern_stream(0, 8u << 20));
}

// The engine gone: the write fails for real (the process lives on: the broken pipe is no signal),
// completes with ERROR_BROKEN_PIPE (SQL Server names a closed pipe, not a full disk), and the
// server's abort that follows ends the loop as an unexpected termination. The engine's end is
// the cause the data transfer reports: the closed pipe is only a Warning here, and so is the abort
// that answers the failed command.
TEST_F(vdi_fixture, an_engine_that_has_gone_fails_the_write_with_a_broken_pipe) {
  line_capture lines;
  sqlvdi set("", "engine_gone", 1);
  ASSERT_TRUE(set.is_ready());
  engine_pipe pipe;
  pipe.close_end(0);
  bool result = true;
  bool stopped_reading = false;
  run(
      set, true, 65536,
      [&](vdi::server_set& server, uint32_t) {
        vdi::server_device& dev = server.device(0);
        auto done = command(dev, VDC_Write, 65536, [](uint8_t* b) { std::memset(b, 7, 65536); });
        EXPECT_EQ(done.code, 109u);
        EXPECT_EQ(done.bytes, 0u);
        server.abort();  // as SQL Server does after a failed write
      },
      [&](sql_vd& vd, uint32_t) {
        ASSERT_TRUE(vd.open_device(kWait));
        result = vd.performTransfer(pipe.write_end(), 500);
        stopped_reading = vd.engine_stopped_reading();
      });
  EXPECT_FALSE(result);
  // The transfer task then waits for the engine's exit, which names the cause, instead of saying
  // the device ended first.
  EXPECT_TRUE(stopped_reading);
  EXPECT_TRUE(lines.contains("Warning: sqlvdi: the engine stopped reading virtual device 'engine_gone'"))
      << ::testing::PrintToString(lines.lines());
  for (const std::string& line : lines.lines()) EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;
}

// The engine's output ends before SQL Server has the whole stream (it exits after sending part of
// it): the short read completes with end of file (38) and the transfer fails, the engine's end
// being the cause the data transfer then waits for; the abort that answers it is a Warning.
TEST_F(vdi_fixture, an_engine_whose_output_ends_short_is_the_cause_of_a_restores_end) {
  line_capture lines;
  sqlvdi set("", "output_short", 1);
  ASSERT_TRUE(set.is_ready());
  engine_pipe pipe;
  pipe.feed(std::string(100000, 'r'), 4096);
  bool result = true;
  bool output_ended = false;
  run(
      set, false, 65536,
      [&](vdi::server_set& server, uint32_t) {
        vdi::server_device& dev = server.device(0);
        EXPECT_TRUE(command(dev, VDC_Read, 65536).ok());
        auto done = command(dev, VDC_Read, 65536);
        EXPECT_EQ(done.code, 38u);
        EXPECT_EQ(done.bytes, 100000u - 65536u);
        server.abort();  // as SQL Server does after a stream that ended short
      },
      [&](sql_vd& vd, uint32_t) {
        ASSERT_TRUE(vd.open_device(kWait));
        result = vd.performTransfer(pipe.read_end(), kWait);
        output_ended = vd.engine_output_ended();
      });
  EXPECT_FALSE(result);
  EXPECT_TRUE(output_ended);
  for (const std::string& line : lines.lines()) EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;
}

// A restore read on a non-blocking pipe the engine never writes to waits as a write does: until
// the transfer's time-out, or without one until the run winds up. The read completes short (38)
// and the transfer fails; the engine's end stays open meanwhile (closed only by a guard long after,
// so a read that waited on would still end).
TEST_F(vdi_fixture, a_restore_read_from_a_silent_engine_ends_with_the_time_out_or_the_wind_up) {
  struct row {
    const char* name;
    uint32_t timeout_ms;
    bool wind_up;
    const char* cause;
  } rows[] = {{"time_out", 300, false, "timed out"}, {"wind_up", VD_INFINITE, true, "canceled"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    line_capture lines;
    sqlvdi set("", std::string("silent_") + r.name, 1);
    ASSERT_TRUE(set.is_ready());
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    std::atomic<bool> over{false};
    std::thread guard([&] {
      for (int i = 0; i < 2000 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fds[1]);
    });
    bool result = true;
    bool output_ended = true;
    std::chrono::steady_clock::duration took{};
    run(
        set, false, 65536,
        [&](vdi::server_set& server, uint32_t) {
          auto done = command(server.device(0), VDC_Read, 65536);
          EXPECT_EQ(done.code, 38u);
          EXPECT_EQ(done.bytes, 0u);
          server.abort();
        },
        [&](sql_vd& vd, uint32_t) {
          ASSERT_TRUE(vd.open_device(kWait));
          std::thread winder;
          if (r.wind_up)
            winder = std::thread([] {
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              RunStage::current().set_exit(EXIT_CANCELED, "test", false);
            });
          const auto start = std::chrono::steady_clock::now();
          result = vd.performTransfer(fds[0], r.timeout_ms);
          took = std::chrono::steady_clock::now() - start;
          output_ended = vd.engine_output_ended();
          if (winder.joinable()) winder.join();
        });
    over = true;
    guard.join();
    ::close(fds[0]);
    runstage::reset();
    EXPECT_FALSE(result);
    // A wait that ended is no end of the engine's output.
    EXPECT_FALSE(output_ended);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(lines.contains("read on descriptor")) << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(lines.contains(r.cause)) << ::testing::PrintToString(lines.lines());
  }
}

// A command the loop does not know is refused with ERROR_NOT_SUPPORTED and the loop goes on; a
// ClearError is completed and reported once the device has closed.
TEST_F(vdi_fixture, unknown_commands_get_50_and_clear_error_is_reported_at_the_end) {
  line_capture lines;
  sqlvdi set("", "unknown_command", 1);
  ASSERT_TRUE(set.is_ready());
  engine_pipe pipe;
  bool result = false;
  run(
      set, true, 65536,
      [&](vdi::server_set& server, uint32_t) {
        vdi::server_device& dev = server.device(0);
        EXPECT_EQ(command(dev, 77, 0).code, 50u);
        EXPECT_EQ(command(dev, VDC_ClearError, 0).code, 0u);
        EXPECT_TRUE(command(dev, VDC_Write, 512, [](uint8_t* b) { std::memset(b, 'x', 512); }).ok());
      },
      [&](sql_vd& vd, uint32_t) {
        pipe.collect();
        ASSERT_TRUE(vd.open_device(kWait));
        result = vd.performTransfer(pipe.write_end(), kWait);
        pipe.finish();
      });
  EXPECT_TRUE(result);
  EXPECT_EQ(pipe.data, std::string(512, 'x'));
  EXPECT_TRUE(lines.contains("VDC_ClearError VDI command issued by SQL server during data transfer."));
}

// ---- The simulated SQL Server running the statements ----

class vdi_statements : public vdi_fixture {
 protected:
  static std::string devices(const sqlvdi& set) {
    std::string out;
    for (int32_t i = 0; i < set.get_stream_count(); ++i) {
      out += std::string(i ? ", " : "") + "virtual_device=N'" + set.device(i)->get_name().c_str() + "'";
    }
    return out;
  }
  static std::string declare(const std::string& db) {
    return "declare @dbname as nvarchar(" + std::to_string(db.size()) + "); set @dbname=N'" + db + "';";
  }
  struct outcome {
    bool statement = false;
    std::deque<bool> transfers;  // one per device thread (a vector<bool> would share words between them)
  };
  // Runs the statement on a thread of its own (as the T-SQL command thread does) while each device
  // is served on its own thread between the set and its engine pipe. before_transfer runs on the
  // device's thread once the device is open.
  outcome run_statement(sqlvdi& set, const std::string& tsql, std::vector<engine_pipe>& pipes, bool backup,
                        const std::function<void()>& before_transfer = nullptr) {
    outcome out;
    out.transfers.resize(pipes.size());
    std::thread statement([&] {
      sqlconnect c(true, "SQLDEMO", "", "", 15);
      out.statement = c.is_connected() && c.execute(tsql);
    });
    std::vector<std::thread> transfers;
    for (size_t d = 0; d < pipes.size(); ++d) {
      transfers.emplace_back([&, d] {
        sql_vd& vd = *set.device(static_cast<int32_t>(d));
        if (backup) pipes[d].collect();
        if (!vd.open_device(kWait)) return;
        if (before_transfer) before_transfer();
        out.transfers[d] = vd.performTransfer(backup ? pipes[d].write_end() : pipes[d].read_end(), kWait);
        if (backup) pipes[d].finish();
      });
    }
    for (auto& t : transfers) t.join();
    statement.join();
    return out;
  }
  std::vector<std::string> backup_sales(int n, const std::string& name) {
    sqlvdi set("", name, n);
    EXPECT_TRUE(set.is_ready());
    std::vector<engine_pipe> pipes(static_cast<size_t>(n));
    auto r = run_statement(set,
                           " " + declare("Sales") + " backup database @dbname to " + devices(set) +
                               " with blocksize=65536, maxtransfersize=65536",
                           pipes, true);
    EXPECT_TRUE(r.statement);
    std::vector<std::string> streams;
    for (int d = 0; d < n; ++d) {
      EXPECT_TRUE(r.transfers[static_cast<size_t>(d)]) << d;
      EXPECT_EQ(pipes[static_cast<size_t>(d)].data.size(), set.device(d)->get_bytes_transferred());
      streams.push_back(pipes[static_cast<size_t>(d)].data);
    }
    return streams;
  }
};

class vdi_statement_devices : public vdi_statements, public ::testing::WithParamInterface<int> {};

// A database backed up through the devices into the engine's pipes and restored from them under
// a new name is identical to the original, file by file.
TEST_P(vdi_statement_devices, a_database_goes_out_and_comes_back_identical) {
  const int n = GetParam();
  const sim::instance inst = estate->resolve_server("SQLDEMO");
  sim::take_snapshot(inst, "Sales", dir() / "snap");
  const std::vector<std::string> streams = backup_sales(n, "SQLDEMO_Sales_out_" + std::to_string(n));
  ASSERT_EQ(streams.size(), static_cast<size_t>(n));

  const std::string data = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\";
  sqlvdi set("", "SQLDEMO_Sales_in_" + std::to_string(n), n);
  ASSERT_TRUE(set.is_ready());
  std::vector<engine_pipe> pipes(static_cast<size_t>(n));
  for (int d = 0; d < n; ++d) pipes[static_cast<size_t>(d)].feed(streams[static_cast<size_t>(d)], 48000);
  auto r = run_statement(set,
                         declare("Sales_copy") + " restore database @dbname from " + devices(set) +
                             " with blocksize=65536, maxtransfersize=65536, move N'Sales' to N'" + data +
                             "Sales_copy.mdf', move N'Sales_Archive' to N'" + data +
                             "Sales_copy_Archive.ndf', move N'Sales_log' to N'" + data + "Sales_copy_log.ldf'",
                         pipes, false);
  EXPECT_TRUE(r.statement);
  for (int d = 0; d < n; ++d) {
    EXPECT_TRUE(r.transfers[static_cast<size_t>(d)]) << d;
    EXPECT_EQ(set.device(d)->get_bytes_transferred(), streams[static_cast<size_t>(d)].size());
  }
  sim::verify_options o;
  o.against = dir() / "snap";
  o.state = "ONLINE";
  EXPECT_EQ(sim::verify_database(inst, "Sales_copy", o), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(streams, vdi_statement_devices, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_devices"; });

// Faults the server injects into a backup, with the lines and results they give.
TEST_F(vdi_statements, server_faults_give_their_lines_and_results) {
  struct row {
    const char* rule;
    bool statement;
    bool transfer;
    const char* line;
  } rows[] = {
      {"vdi.command device=0 -> clearerror after=1", true, true,
       "VDC_ClearError VDI command issued by SQL server during data transfer."},
      {"vdi.command device=0 -> unknown code=60 after=2", true, true, nullptr},
      {"vdi.command device=0 -> abort after=2", false, false,
       "sqlvdi::performTransfer Unexpected termination - An abort request is preventing anything except "
       "termination actions"},
  };
  int k = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    sim::faults::set(r.rule);
    line_capture lines;
    sqlvdi set("", "faults_" + std::to_string(++k), 2);
    ASSERT_TRUE(set.is_ready());
    std::vector<engine_pipe> pipes(2);
    auto out = run_statement(set,
                             " " + declare("Sales") + " backup database @dbname to " + devices(set) +
                                 " with blocksize=65536, maxtransfersize=65536",
                             pipes, true);
    EXPECT_EQ(out.statement, r.statement);
    EXPECT_EQ(out.transfers[0], r.transfer);
    EXPECT_EQ(out.transfers[1], r.statement);  // the other device closes or is aborted with it
    if (r.line) {
      EXPECT_TRUE(lines.contains(r.line)) << ::testing::PrintToString(lines.lines());
    }
    sim::faults::set("");
  }
}

// The plug-in winding up: the loop stops before its next command, and closing the set ends the
// statement that was waiting for it.
TEST_F(vdi_statements, a_run_winding_up_stops_the_transfer_and_ends_the_statement) {
  line_capture lines;
  auto set = std::make_unique<sqlvdi>("", "winding_up", 2);
  ASSERT_TRUE(set->is_ready());
  std::vector<engine_pipe> pipes(2);
  std::atomic<int> opened{0};
  bool statement = true;
  std::thread tsql([&] {
    sqlconnect c(true, "SQLDEMO", "", "", 15);
    statement = c.execute(" " + declare("Sales") + " backup database @dbname to " + devices(*set) +
                          " with blocksize=65536, maxtransfersize=65536");
  });
  std::vector<std::thread> transfers;
  std::deque<bool> results(2, true);
  for (int d = 0; d < 2; ++d) {
    transfers.emplace_back([&, d] {
      sql_vd& vd = *set->device(d);
      ASSERT_TRUE(vd.open_device(kWait));
      if (++opened == 2) RunStage::current().set_exit(EXIT_CANCELED, "test", false);
      while (opened < 2) std::this_thread::yield();
      results[static_cast<size_t>(d)] = vd.performTransfer(pipes[static_cast<size_t>(d)].write_end(), kWait);
    });
  }
  for (auto& t : transfers) t.join();
  set.reset();
  tsql.join();
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(statement);
  EXPECT_TRUE(lines.contains("SQL VDI transfer aborted externally"));
}

}  // namespace
