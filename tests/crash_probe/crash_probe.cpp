// crash_probe <main|worker|stdthread|rotation> <null|divide|overflow> <user log>: starts as the
// product's programs do (debug log, user log in the named file, crash handler unless NOSIGHANDLERS
// lists "qkprobe"), writes "probe: faulting" to the user log, and then faults in the chosen way on
// the main thread, on a worker thread named "worker", or on a thread started with std::thread,
// which the diagnostics never registered. With "rotation" the worker faults while the main thread
// rotates the user log: the main thread writes until the log is rotated, and the rotation is held
// once it has renamed the old file (this program's renameat2 stands in for the C library's), until
// the fault ends the process. It exits 4 when the fault did not end it.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "diag/crash.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "platform/threadbase.h"

namespace probe {

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_numerator = 7;
volatile int g_sink = 0;

// The sanitizers would report these faults themselves before the signal is raised.
__attribute__((noinline, no_sanitize("undefined", "address"))) void write_through_null() { *g_null = 1; }

__attribute__((noinline, no_sanitize("undefined"))) void divide_by_zero() { g_sink = g_numerator / g_zero; }

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline, no_sanitize("address"))) int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

// announce: "probe: faulting" in the user log first (not while another thread holds the log).
void fault(const std::string& what, bool announce = true) {
  if (announce) output::msg(output::INFO, "probe: faulting");
  if (what == "null") write_through_null();
  if (what == "divide") divide_by_zero();
  if (what == "overflow") g_sink = recurse(0);
}

// Set once the rotation has renamed the old log file; the worker of "rotation" faults then.
std::atomic<bool> g_hold_rotation{false};
std::atomic<bool> g_renamed{false};

class worker : public threadbase {
 public:
  explicit worker(std::string what, bool after_rename = false)
      : threadbase("worker"), what_(std::move(what)), after_rename_(after_rename) {}
  ~worker() override { join(); }
  void body() override {
    while (after_rename_ && !g_renamed.load()) usleep(1000);
    fault(what_, !after_rename_);
  }

 private:
  std::string what_;
  bool after_rename_;
};

}  // namespace probe

// The rotation's rename: done, and then, in "rotation", held for good (the worker's fault ends the
// process), so the fault comes while the old log file is renamed and the new one not yet made.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  const long rc = syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
  if (probe::g_hold_rotation.load()) {
    probe::g_renamed.store(true);
    for (;;) pause();
  }
  return static_cast<int>(rc);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: crash_probe <main|worker|stdthread> <null|divide|overflow> <user log>\n");
    return 2;
  }
  // A known stack size, so the overflow comes soon on the main thread as on the worker.
  rlimit stack{8u << 20, 8u << 20};
  setrlimit(RLIMIT_STACK, &stack);
  debug::create("qkprobe");
  output::create("qkprobe");
  if (!output::open_user_log(ustring(argv[3]), false)) return 3;
  if (!crash::install("qkprobe")) output::msg(output::INFO, "probe: no crash handlers");
  std::string where = argv[1];
  if (where == "rotation") {
    // Rotated at 1 MiB, at once: lines of about 200 bytes fill it after some 5,000.
    output::set_rotation(3, 1, 0);
    // Should the fault never come, the probe ends rather than hangs (SIGALRM's own end, no report).
    alarm(120);
    probe::g_hold_rotation.store(true);
    probe::worker w(argv[2], true);
    w.start();
    const std::string filler(160, 'x');
    for (int i = 0; i < 100000; ++i) output::log_only("probe: filling %d %s\n", i, filler.c_str());
    w.join();
  } else if (where == "worker") {
    probe::worker w(argv[2]);
    w.start();
    w.join();
  } else if (where == "stdthread") {
    std::string what = argv[2];
    std::thread plain([what] { probe::fault(what); });
    plain.join();
  } else {
    probe::fault(argv[2]);
  }
  output::msg(output::ERROR, "probe: still running");
  return 4;
}
