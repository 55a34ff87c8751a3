// The fatal-signal handlers, the per-thread alternate stacks they run on, and the report they
// write from what the logs prepared. Everything the handler calls is safe in a signal handler:
// write(2), clock_gettime, backtrace (its unwinder is loaded at install time) and dladdr, whose
// loader lock is re-entrant for the faulting thread.
#include "diag/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "diag/debug.h"
#include "diag/sexception.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;  // room for the unwinder and the report
constexpr int kExitStatus = EXIT_FATALSIGNAL & 0xff;
constexpr int kMaxFrames = 101;

std::atomic<bool> g_installed{false};
std::atomic<long> g_reporting{0};  // the kernel id of the thread that reports a fault

thread_local void* t_altstack = nullptr;
thread_local uintptr_t t_stack_low = 0;

// ---- The prepared sinks ----

std::atomic<const crash::debug_sinks*> g_debug{nullptr};
std::atomic<const crash::user_log_sinks*> g_user_log{nullptr};

// Replaced copies are kept: the handler may be reading one while a log changes.
template <class T>
const T* keep_copy(const T& sinks) {
  static std::mutex* lock = new std::mutex;
  static std::vector<const T*>* kept = new std::vector<const T*>;
  auto* copy = new T(sinks);
  std::lock_guard<std::mutex> hold(*lock);
  kept->push_back(copy);
  return copy;
}

// ---- A line built without allocating ----

class report_line {
 public:
  void clear() { n_ = 0; }
  void put(char c) {
    if (n_ < sizeof buf_) buf_[n_++] = c;
  }
  void put(const char* s) {
    while (s && *s) put(*s++);
  }
  void put(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) put(s[i]);
  }
  // Decimal, zero-padded to width.
  void put_dec(uint64_t v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n < width) digits[n++] = '0';
    while (n) put(digits[--n]);
  }
  // Lower-case hex, zero-padded to width.
  void put_hex(uint64_t v, int width = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n < width) digits[n++] = '0';
    while (n) put(digits[--n]);
  }
  const char* buf() const { return buf_; }
  size_t size() const { return n_; }
  void truncate(size_t n) {
    if (n < n_) n_ = n;
  }
  void write_to(int fd) const {
    const char* p = buf_;
    size_t left = n_;
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }

 private:
  char buf_[4400];
  size_t n_ = 0;
};

// The calendar date and time of seconds since 1970.
struct civil_time {
  int64_t year;
  int month, day, hour, minute, second;
};

civil_time civil_of(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

void put_date(report_line& l, const civil_time& c, char date_sep, char mid, bool seconds) {
  l.put_dec(static_cast<uint64_t>(c.year < 0 ? 0 : c.year), 4);
  l.put(date_sep);
  l.put_dec(static_cast<uint64_t>(c.month), 2);
  l.put(date_sep);
  l.put_dec(static_cast<uint64_t>(c.day), 2);
  l.put(mid);
  l.put_dec(static_cast<uint64_t>(c.hour), 2);
  l.put(':');
  l.put_dec(static_cast<uint64_t>(c.minute), 2);
  if (seconds) {
    l.put(':');
    l.put_dec(static_cast<uint64_t>(c.second), 2);
  }
}

// The log stamp: style 1 ISO 8601, else "YYYY/MM/DD-hh:mm:ss.fffff"; zone 1 local (the prepared
// offset), else UTC.
void put_log_stamp(report_line& l, double t, int style, int zone, long gmtoff) {
  long offset = zone == 1 ? gmtoff : 0;
  double whole = std::floor(t);
  double fraction = t - whole;
  civil_time c = civil_of(static_cast<int64_t>(whole) + offset);
  if (style == 1) {
    put_date(l, c, '-', 'T', true);
    l.put('.');
    l.put_dec(static_cast<uint64_t>(fraction * 1000), 3);
    if (offset == 0) {
      l.put('Z');
    } else {
      long minutes = (offset < 0 ? -offset : offset) / 60;
      l.put(offset < 0 ? '-' : '+');
      l.put_dec(static_cast<uint64_t>(minutes / 60), 2);
      l.put(':');
      l.put_dec(static_cast<uint64_t>(minutes % 60), 2);
    }
    return;
  }
  put_date(l, c, '/', '-', true);
  l.put('.');
  l.put_dec(static_cast<uint64_t>(fraction * 100000), 5);
}

// The user log's stamp: the date-time text in local time when timeformat and timezone are both 0,
// else the log stamp in timeformat, UTC for timezone 2 and local time otherwise.
void put_user_stamp(report_line& l, double t, const crash::user_log_sinks& u) {
  if (u.timeformat == 0 && u.timezone == 0) {
    put_date(l, civil_of(static_cast<int64_t>(std::floor(t)) + u.gmtoff), '-', ' ', true);
    return;
  }
  put_log_stamp(l, t, u.timeformat, u.timezone == 2 ? 2 : 1, u.gmtoff);
}

// ---- Frame lines ----

// The qualified name of a plain mangled function ("_ZN2ns3cls2fnEv" -> "ns::cls::fn"); false,
// with nothing written, for the forms it does not read (templates, operators, substitutions).
bool put_demangled(report_line& l, const char* m) {
  size_t start = l.size();
  auto fail = [&] {
    l.truncate(start);
    return false;
  };
  if (m[0] != '_' || m[1] != 'Z') return false;
  const char* p = m + 2;
  if (*p == 'L') ++p;
  auto source_name = [&](const char*& at, const char** name, size_t* len) {
    size_t n = 0;
    while (*at >= '0' && *at <= '9') n = n * 10 + static_cast<size_t>(*at++ - '0');
    if (n == 0 || strnlen(at, n) < n) return false;
    *name = at;
    *len = n;
    at += n;
    return true;
  };
  const char* name = nullptr;
  size_t len = 0;
  if (*p != 'N') {
    if (p[0] == 'S' && p[1] == 't') {
      l.put("std::");
      p += 2;
    }
    if (!source_name(p, &name, &len)) return fail();
    l.put(name, len);
    return true;
  }
  ++p;
  while (*p == 'K' || *p == 'V' || *p == 'r' || *p == 'R' || *p == 'O') ++p;
  bool first = true;
  while (*p != 'E') {
    if (!first) l.put("::");
    if (p[0] == 'S' && p[1] == 't') {
      l.put("std");
      p += 2;
    } else if (*p >= '1' && *p <= '9') {
      if (!source_name(p, &name, &len)) return fail();
      l.put(name, len);
    } else if (name && p[0] == 'C' && p[1] >= '1' && p[1] <= '3') {
      l.put(name, len);
      p += 2;
    } else if (name && p[0] == 'D' && p[1] >= '0' && p[1] <= '2') {
      l.put('~');
      l.put(name, len);
      p += 2;
    } else {
      return fail();
    }
    first = false;
  }
  return true;
}

// "%s()+0x%x [0x%08x]" when the address has a symbol, else "0x%08x".
void put_frame(report_line& l, void* frame) {
  auto pc = reinterpret_cast<uintptr_t>(frame);
  Dl_info info{};
  if (dladdr(frame, &info) && info.dli_sname) {
    if (!put_demangled(l, info.dli_sname)) l.put(info.dli_sname);
    l.put("()+0x");
    l.put_hex(pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
    l.put(" [0x");
    l.put_hex(pc, 8);
    l.put(']');
    return;
  }
  l.put("0x");
  l.put_hex(pc, 8);
}

// ---- The report ----

report_line g_text;  // one report at a time: only the reporting thread gets here
report_line g_line;

// Writes one report text (g_text) to every prepared sink in its log's line form.
void write_everywhere(double now, const crash::debug_sinks* d, const crash::user_log_sinks* u) {
  if (!d && !u) {
    g_line.clear();
    g_line.put(g_text.buf(), g_text.size());
    g_line.put('\n');
    g_line.write_to(2);
    return;
  }
  const char* thread = debug::thread_name();
  if (u) {
    // "prefix Error <0000>: text", stamped in the file and, when asked, on the console.
    for (int fd : {u->console_fd, u->file_fd}) {
      if (fd < 0) continue;
      g_line.clear();
      if (fd == u->file_fd || u->show_timestamp) {
        put_user_stamp(g_line, now, *u);
        g_line.put(' ');
      }
      g_line.put(u->prefix);
      g_line.put(" Error <0000>: ");
      if (u->show_thread && thread && *thread) {
        g_line.put('[');
        g_line.put(thread);
        g_line.put("] ");
      }
      g_line.put(g_text.buf(), g_text.size());
      g_line.put('\n');
      g_line.write_to(fd);
    }
  }
  if (d) {
    // Without a user log its Error message goes to the debug log as "Error: text" first.
    for (bool as_message : {true, false}) {
      if (as_message && u) continue;
      g_line.clear();
      put_log_stamp(g_line, now + d->time_offset, d->stamp_style, d->stamp_zone, d->gmtoff);
      g_line.put(' ');
      g_line.put(d->app);
      g_line.put('[');
      g_line.put(thread);
      g_line.put("] ");
      g_line.put(d->tag);
      g_line.put(' ');
      if (as_message) g_line.put("Error: ");
      g_line.put(g_text.buf(), g_text.size());
      g_line.put('\n');
      for (int fd : {d->stderr_fd, d->file_fd})
        if (fd >= 0) g_line.write_to(fd);
    }
  }
}

void report_fault(uint32_t code, void* context) {
  const crash::debug_sinks* d = g_debug.load();
  const crash::user_log_sinks* u = g_user_log.load();
  const double now = d || u ? debug::now() : 0;
  static void* frames[kMaxFrames];
  int count = context ? fault_frames(context, frames, kMaxFrames) : 0;
  g_text.clear();
  g_text.put("Unhandled exception ");
  g_text.put(exception_code_name(code));
  g_text.put(" [0x");
  g_text.put_hex(code);
  g_text.put("], stack trace:");
  write_everywhere(now, d, u);
  for (int i = 0; i < count; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    if (pc == 0 || pc == 0xCCCCCCCCu || pc == 0xCCCCCCCCCCCCCCCCull) break;
    g_text.clear();
    g_text.put_dec(static_cast<uint64_t>(i));
    g_text.put(": ");
    put_frame(g_text, frames[i]);
    write_everywhere(now, d, u);
  }
}

// A report that cannot finish must not keep a broken process alive.
void on_watchdog(int) { _exit(kExitStatus); }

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

void crash::prepare_debug(const debug_sinks* sinks) { g_debug.store(sinks ? keep_copy(*sinks) : nullptr); }

void crash::prepare_user_log(const user_log_sinks* sinks) { g_user_log.store(sinks ? keep_copy(*sinks) : nullptr); }

long crash::local_offset_now() {
  time_t now = time(nullptr);
  struct tm fields {};
  return localtime_r(&now, &fields) ? fields.tm_gmtoff : 0;
}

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
    case SIGABRT:  // abort(): the process cannot go on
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
  // The first backtrace loads the unwinder, and the first dladdr and clock reads bind their
  // symbols: do that now rather than inside a handler.
  void* warm[2];
  backtrace(warm, 2);
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&crash::install), &info);
  (void)debug::now();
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

// ---- Threads started without the thread class ----
// A thread of std::thread or of a library is not registered, yet its stack overflow must be
// reported as any other fault: pthread_create is interposed so that every new thread takes its
// alternate stack before its start routine runs, and gives it back when it ends. The next
// definition (the C library's, or a sanitizer's interceptor before it) creates the thread. A
// sanitizer runtime linked into the program (clang's, unless the build links it shared and says so
// with QK_SHARED_SANITIZER_RUNTIME) defines pthread_create in the program itself; there the threads
// keep what the runtime gives them.
#if defined(__has_feature) && !defined(QK_SHARED_SANITIZER_RUNTIME)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QK_STATIC_SANITIZER_RUNTIME 1
#endif
#endif

#ifndef QK_STATIC_SANITIZER_RUNTIME
namespace {

struct start_routine {
  void* (*start)(void*);
  void* arg;
};

void* start_with_alternate_stack(void* p) {
  start_routine routine = *static_cast<start_routine*>(p);
  free(p);
  crash::thread_start();
  // Also when the thread ends by pthread_exit or cancellation, which unwind its stack.
  struct give_back {
    ~give_back() { crash::thread_end(); }
  } at_end;
  return routine.start(routine.arg);
}

using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static const auto next = reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return EAGAIN;
  auto* routine = static_cast<start_routine*>(malloc(sizeof(start_routine)));
  if (!routine) return EAGAIN;
  *routine = {start, arg};
  int rc = next(thread, attr, start_with_alternate_stack, routine);
  if (rc != 0) free(routine);
  return rc;
}
#endif
