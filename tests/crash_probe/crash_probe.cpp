// crash_probe <main|worker|stdthread> <null|divide|overflow> <user log>: starts as the product's
// programs do (debug log, user log in the named file, crash handler unless NOSIGHANDLERS lists
// "qkprobe"), writes "probe: faulting" to the user log, and then faults in the chosen way on the
// main thread, on a worker thread named "worker", or on a thread started with std::thread, which
// the diagnostics never registered. It exits 4 when the fault did not end it.
#include <sys/resource.h>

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

void fault(const std::string& what) {
  output::msg(output::INFO, "probe: faulting");
  if (what == "null") write_through_null();
  if (what == "divide") divide_by_zero();
  if (what == "overflow") g_sink = recurse(0);
}

class worker : public threadbase {
 public:
  explicit worker(std::string what) : threadbase("worker"), what_(std::move(what)) {}
  ~worker() override { join(); }
  void body() override { fault(what_); }

 private:
  std::string what_;
};

}  // namespace probe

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
  if (where == "worker") {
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
