// The fatal-signal handlers and the per-thread alternate stacks they run on.
#include "diag/crash.h"

#include <execinfo.h>
#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exitcodes.h"
#include "diag/debug.h"
#include "diag/debug_object.h"
#include "diag/output.h"
#include "diag/sexception.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr size_t kAltStackSize = 256 * 1024;  // room for the symbol lookup and the line writer
constexpr int kExitStatus = EXIT_FATALSIGNAL & 0xff;

std::atomic<bool> g_installed{false};
std::atomic<long> g_reporting{0};  // the kernel id of the thread that reports a fault

thread_local void* t_altstack = nullptr;
thread_local uintptr_t t_stack_low = 0;

void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(2, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A report that cannot finish must not keep a broken process alive.
void on_watchdog(int) { _exit(kExitStatus); }

void report_fault(uint32_t code, void* context) {
  win_sexception fault(code, context, static_cast<uint32_t>(syscall(SYS_gettid)));
  std::vector<ustring> frames = fault.ubacktrace();
  char head[160];
  snprintf(head, sizeof head, "Unhandled exception %s [0x%x], stack trace:", exception_code_name(code), code);
  if (debug::instance() && !debug::detail::t_in_output) {
    output::msg(output::ERROR, "%s", head);
    debug::printf("%s", head);
    for (size_t i = 0; i < frames.size(); ++i) {
      output::msg(output::ERROR, "%d: %s", static_cast<int>(i), frames[i].c_str());
      debug::printf("%d: %s", static_cast<int>(i), frames[i].c_str());
    }
    return;
  }
  char line[4200];
  int n = snprintf(line, sizeof line, "%s\n", head);
  write_all(line, static_cast<size_t>(n));
  for (size_t i = 0; i < frames.size(); ++i) {
    n = snprintf(line, sizeof line, "%d: %s\n", static_cast<int>(i), frames[i].c_str());
    if (n > 0) write_all(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
}

void on_fault(int signo, siginfo_t* info, void* context) {
  long self = syscall(SYS_gettid);
  long expected = 0;
  if (!g_reporting.compare_exchange_strong(expected, self)) {
    if (expected == self) _exit(kExitStatus);  // a fault inside the report itself
    for (;;) pause();                          // the first fault's report ends the process
  }
  struct sigaction watchdog {};
  watchdog.sa_handler = on_watchdog;
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(10);
  auto addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  bool stack_fault =
      signo == SIGSEGV && t_stack_low != 0 && addr + (1u << 20) >= t_stack_low && addr < t_stack_low + (64u << 10);
  report_fault(crash::signal_code(signo, info ? info->si_code : 0, stack_fault), context);
  _exit(kExitStatus);
}

}  // namespace

uint32_t crash::signal_code(int signo, int si_code, bool stack_fault) {
  switch (signo) {
    case SIGSEGV:
      return stack_fault ? 0xC00000FDu : 0xC0000005u;
    case SIGBUS:
      return si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL:
      return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGTRAP:
      return si_code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTOVF:
          return 0xC0000095u;
        case FPE_FLTDIV:
          return 0xC000008Eu;
        case FPE_FLTOVF:
          return 0xC0000091u;
        case FPE_FLTUND:
          return 0xC0000093u;
        case FPE_FLTRES:
          return 0xC000008Fu;
        case FPE_FLTINV:
          return 0xC0000090u;
        case FPE_FLTSUB:
          return 0xC000008Cu;
        default:
          return 0xC0000094u;
      }
    default:
      return 0xC0000025u;
  }
}

bool crash::handlers_disabled(const char* appname) {
  const char* list = getenv("NOSIGHANDLERS");
  if (!list || !*list || !appname) return false;
  std::string all = list;
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty() && strcasecmp(item.c_str(), appname) == 0) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

bool crash::install(const char* appname) {
  if (handlers_disabled(appname)) return false;
  // The first backtrace loads the unwinder; do that now rather than inside a handler.
  void* warm[2];
  backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sigemptyset(&sa.sa_mask);
  // NODEFER: a fault inside the report reaches the handler again, which ends the process.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  g_installed = true;
  thread_start();
  return true;
}

bool crash::installed() { return g_installed; }

void crash::thread_start() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) t_stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  if (!g_installed || t_altstack) return;
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return;
  }
  t_altstack = mem;
}

void crash::thread_end() {
  if (!t_altstack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(t_altstack, kAltStackSize);
  t_altstack = nullptr;
}
