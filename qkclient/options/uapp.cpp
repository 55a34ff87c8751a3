/*
 * Carries a program from start-up to exit status. init chooses the memory mode, makes the
 * process-wide objects, opens the logs and then starts the signal watcher; saferun runs the
 * self-tests and run() and turns an escaping exception into a status; finish picks the final
 * status, takes the application down and reduces the status to an exit code. A signal travels from
 * the handler through a pipe to the watcher thread, which records the status in the run stage and
 * sets the cancel event. g_current ties the lower layers to the application until tear-down clears
 * it.
 */
#include "options/uapp.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/memman.h"
#include "base/startup.h"
#include "diag/crash.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "diag/sexception.h"
#include "options/memmode.h"
#include "platform/mutex.h"
#include "text/format.h"

namespace {
std::atomic<uapp*> g_current{nullptr};

// The acquire load pairs with the release store in set_current, so a thread that sees the
// application also sees what was written to it before it was registered.
RunStage* current_run_stage() {
  uapp* app = g_current.load(std::memory_order_acquire);
  return app ? &app->run_stage() : nullptr;
}

// Set while static initialisation runs; a program started without it cannot trust its globals.
constexpr uint32_t kStartupSentinel = 0x12A5345A;
uint32_t startup_sentinel_value() { return kStartupSentinel; }
uint32_t g_startup_sentinel = startup_sentinel_value();

std::atomic<uapp::tls_action> g_tls_init{nullptr};
std::atomic<uapp::tls_action> g_tls_release{nullptr};

// The product's programs by application type. Only qksql's number is relied on by this program;
// the others keep the family's numbering so that help and peers name them alike.
struct program_row {
  int32_t type;
  const char* name;
};
constexpr program_row kPrograms[] = {
    {2, "qkstream"},     {3, "qkrestore"},   {4, "qktar"},      {5, "qkls"},        {6, "qkadmin"},
    {7, "qkcat"},        {8, "qkcert"},      {9, "qkagent"},    {10, "qkplugin"},   {11, "qksql"},
    {12, "qkexch"},      {13, "qkvss"},      {14, "qkhyperv"},  {15, "qkshare"},    {16, "qkimage"},
    {17, "qksysstate"},  {18, "qknotes"},    {19, "qkoracle"},  {20, "qkvmware"},   {21, "qkdb2"},
    {22, "qksybase"},    {23, "qkinformix"}, {24, "qkmysql"},   {25, "qkpgsql"},    {26, "qksharepoint"},
    {27, "qkgroupwise"}, {28, "qkndmp"},     {29, "qkcluster"}, {30, "qkdedup"},    {31, "qkreplicate"},
    {32, "qkverify"},    {33, "qkstage"},    {34, "qkmigrate"}, {35, "qkpurge"},    {36, "qkarchive"},
    {37, "qkscheduler"}, {38, "qkupdate"},   {39, "qkinstall"}, {40, "qkregister"}, {41, "qkstatus"},
    {42, "qkping"},      {43, "qkdiag"},     {44, "qklog"},     {45, "qkmount"},    {46, "qkbrowse"},
    {47, "qkcloud"},     {48, "qkfilter"},   {49, "qkutil"},
};

// ---- SIGINT and SIGTERM ----
// The handler only writes the signal's number into a pipe; a watcher thread reads it and cancels
// the run, which takes locks the handler may not. A second signal of the same kind ends the
// process at once (the handler is reset after the first).
int g_signal_pipe[2] = {-1, -1};
// Non-null from start_cancel_signals to stop_cancel_signals; both test it, so a repeated call of
// either does nothing.
std::thread* g_signal_watcher = nullptr;

void on_cancel_signal(int signo) {
  // write may change errno while the interrupted code is about to read it, so the handler puts the
  // old value back.
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  ssize_t n = write(g_signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

void watch_cancel_signals(int fd) {
  unsigned char signo = 0;
  for (;;) {
    ssize_t n = read(fd, &signo, 1);
    // An interrupted read is not the end of the pipe; leaving here would lose later cancels.
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;  // the write end closed: the application is going down
    bool is_int = signo == SIGINT;
    debug::printf("uapp: %s received, cancelling the run", is_int ? "SIGINT" : "SIGTERM");
    // The status is recorded before the event is set, so a thread woken by the event finds the
    // reason for the cancel in place.
    RunStage::current().set_exit(is_int ? EXIT_SIGINT : EXIT_SIGTERM,
                                 is_int ? "externally cancelled by INT signal" : "externally cancelled by TERM signal",
                                 false);
    cancel_event().set();
  }
}

void start_cancel_signals() {
  if (g_signal_watcher) return;
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    debug::error("uapp: no pipe for the cancel signals (errno=%d)", errno);
    return;
  }
  // The pipe and its reader exist before the handlers are installed, so even a signal that arrives
  // at once is delivered.
  g_signal_watcher = new std::thread(watch_cancel_signals, g_signal_pipe[0]);
  struct sigaction sa {};
  sa.sa_handler = on_cancel_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes many interrupted system calls instead of failing them with EINTR;
  // SA_RESETHAND restores the default action on the first delivery.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// keep_status: the run's status is final (a success reported), so a signal from now on is
// ignored rather than ending the process with another status.
void stop_cancel_signals(bool keep_status) {
  if (!g_signal_watcher) return;
  struct sigaction sa {};
  sa.sa_handler = keep_status ? SIG_IGN : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handlers are replaced above, before their descriptor goes away. Closing the write end
  // makes the watcher's read return 0 once bytes already in the pipe are used up; that ends its
  // loop, lets join return, and only then may the read end be closed.
  close(g_signal_pipe[1]);
  g_signal_watcher->join();
  delete g_signal_watcher;
  g_signal_watcher = nullptr;
  close(g_signal_pipe[0]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
}

// A variable set to the empty text counts as unset; any other value, even "0", counts as set.
bool env_set(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

// The standard error stream gets the line even when a log exists, unlike in report_to_all_logs.
void report_saferun_lines(const char* line) {
  if (output::instance()) output::msg(output::FATAL, "%s", line);
  if (debug::instance()) debug::printf("|%s", line);
  fprintf(stderr, "%s\n", line);
}

}  // namespace

// ---- Program names ----

ustring program_short_name(const ustring& name) {
  // Only the last dot of the last component counts: "/opt/a.b/tool.1.exe" becomes "tool.1.exe" and
  // then "tool.1". A name that starts with its only dot, such as ".rc", gives an empty result,
  // which init handles.
  std::string text = name.c_str();
  size_t slash = text.find_last_of("/\\");
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string::npos) last.erase(dot);
  return ustring(last);
}

int32_t program_type_of_name(const ustring& name) {
  ustring stem = program_short_name(name);
  for (const auto& row : kPrograms)
    if (strcasecmp(stem.c_str(), row.name) == 0) return row.type;
  return 0;
}

ustring program_name_of_type(int32_t type) {
  for (const auto& row : kPrograms)
    if (row.type == type) return ustring(row.name);
  return ustring();
}

// ---- Construction ----

uapp::uapp() = default;

uapp::uapp(int argc, char** argv) : uapp(0, 0, argc, argv) {}

uapp::uapp(int32_t app_type, int32_t version_kind, int argc, char** argv)
    : app_type_(app_type), argc_(argc), argv_(argv), build_(version_kind) {}

// init runs while the object is still a plain uapp, so a derived run_stage() is not used until
// that class's own constructor runs. The type is 0 here, so a null name finds no program name to
// fall back on.
uapp::uapp(const char* name, int32_t version_kind, int argc, char** argv) : uapp(0, version_kind, argc, argv) {
  init(name, version_kind);
}

uapp::uapp(const char* name, int32_t version_kind) : uapp(0, version_kind, 0, nullptr) { init(name, version_kind); }

// After finish this returns at once through torn_down_; it does the work when finish was never
// called.
uapp::~uapp() { tear_down(); }

uapp* uapp::current() { return g_current.load(std::memory_order_acquire); }

void uapp::set_current(uapp* app) {
  g_current.store(app, std::memory_order_release);
  RunStage::set_provider(app ? current_run_stage : nullptr);
}

ustring uapp::get_version_text() {
  uapp* app = current();
  if (app && !app->build_.appversion().isempty()) return app->build_.appversion();
  return buildinfo_version_text();
}

// ---- Start-up ----

void uapp::init(const char* name, int32_t version_kind) {
  ustring program = name && *name ? ustring(name) : program_name_of_type(app_type_);
  // Must be set before start_memory_manager, whose install_exception_handlers passes it to the
  // crash handler and to the NOSIGHANDLERS test.
  short_name_ = program_short_name(program);
  if (short_name_.isempty()) short_name_ = program;
  start_memory_manager(program);
  set_build_info(program, version_kind);
  init_tls_library();
  debug::create(program.c_str());
  debug::set_announce_threads(true);
  debug::set_crash_on_fatal(no_signal_handlers());
  const int32_t levels[7] = {1, 1, 1, 0, 0, 0, 0};
  output::create(program.c_str(), levels);
  // Comes after the logs, because the watcher and a failed pipe both report through the debug log.
  start_cancel_signals();
  // From here on tear_down undoes the whole start-up; before this it only withdraws the
  // registration.
  initialised_ = true;
}

void uapp::start_memory_manager(const ustring& program_name) {
  set_current(this);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Mixing in the milliseconds gives programs started within the same second different seeds in
  // most cases.
  srand(static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(now.tv_nsec / 1000000));
  set_binary_streams();
  install_exception_handlers();
  setvbuf(stderr, nullptr, _IONBF, 0);
  // The memory mode comes from MEMMAN and the arguments; the process-wide objects are made after
  // it, since they allocate through the chosen allocator.
  init_memory_mode(argc_, argv_, program_name.c_str());
  startup_objects::initialize();
}

void uapp::set_binary_streams() {
  // POSIX streams make no text translation: nothing to switch.
}

void uapp::install_exception_handlers() {
  if (!no_signal_handlers()) crash::install(short_name_.c_str());
}

bool uapp::no_signal_handlers() const { return crash::handlers_disabled(short_name_.c_str()); }

bool uapp::set_memman_trigger(const char* text) { return ::set_memman_trigger(text); }

// init calls the first action once, so the pair must be installed before init; the second is
// looked up at tear-down.
void uapp::set_tls_library(tls_action init, tls_action release) {
  g_tls_init.store(init);
  g_tls_release.store(release);
}

void uapp::init_tls_library() {
  if (tls_action init = g_tls_init.load()) init();
}

void uapp::release_tls_library() {
  if (tls_action release = g_tls_release.load()) release();
}

void uapp::close_user_log() { output::destroy(); }

void uapp::set_build_info(const ustring& name, int32_t version_kind) {
  build_.set_appname(name);
  build_.set_appversion(version_kind);
}

// ---- The protected run ----

bool uapp::stdio_64bit_ok() {
  // The value needs more than 32 bits: cut to its low half it would come back as 1942892530, and
  // the comparison would fail.
  const int64_t value = 12345678901234LL;
  int64_t back = 0;
  ustring text = format_string("%I64d", value);
  if (sscanf(text.c_str(), "%" SCNd64, &back) != 1 || back != value) return false;
  text = format_string("%I64x", value);
  uint64_t hex = 0;
  return sscanf(text.c_str(), "%" SCNx64, &hex) == 1 && hex == static_cast<uint64_t>(value);
}

bool uapp::ustring_64bit_ok() {
  const uint64_t value = 12345678901234ULL;
  uint64_t back = 0;
  if (sscanf(int64_to_ustring(static_cast<int64_t>(value), 10).c_str(), "%" SCNu64, &back) != 1 || back != value)
    return false;
  back = 0;
  return sscanf(int64_to_ustring(static_cast<int64_t>(value), 16).c_str(), "%" SCNx64, &back) == 1 && back == value;
}

int32_t uapp::saferun() {
  int32_t code = 0;
  try {
    if (g_startup_sentinel != kStartupSentinel) {
      report_saferun_lines("C++ global constructors have not been called!");
      report_saferun_lines("This application cannot be run in this environment");
      cancel();
    }
    bool ok = true;
    if (!env_set("QKAPP_AVOID_64BIT_STDIO_CHECK")) ok = stdio_64bit_ok();
    if (!env_set("QKAPP_AVOID_64BIT_USTRING_CHECK")) ok = ustring_64bit_ok() && ok;
    if (!ok) {
      output::msg(output::ERROR, "This environment is unable to format and/or parse 64-bit integers.");
      // Returned before run() is called, so no work starts with numbers that cannot be trusted.
      return EXIT_MISC;
    }
    code = run();
    return code;
  } catch (const win_sexception& e) {
    if (code == 0) code = EXIT_UNHANDLEDEXCEPTION;
    report_to_all_logs("uapp::saferun() - Windows structured exception %s", exception_code_name(e.code));
    std::vector<ustring> trace = e.ubacktrace();
    for (size_t i = 0; i < trace.size(); ++i)
      report_to_all_logs("uapp::saferun() trace %d: %s", static_cast<int>(i), trace[i].c_str());
  } catch (const std::exception& e) {
    if (code == 0) code = EXIT_UNHANDLEDEXCEPTION;
    report_to_all_logs("Unhandled Std Exception in %s", e.what());
  } catch (...) {
    if (code == 0) code = EXIT_UNHANDLEDEXCEPTION;
    report_to_all_logs("Unhandled Exception");
  }
  return code;
}

int uapp::finish(int32_t run_result) {
  // A failure from run() wins, then a reported success, then whatever the run stage recorded. For
  // example, run() returning 0 after a SIGTERM with no success reported yields EXIT_SIGTERM,
  // 0x20000017, whose low byte is 23. The choice is made before tear_down.
  int32_t status = run_result != 0 ? run_result : success_reported() ? reported_status_.load() : runstage::exit_code();
  tear_down();
  return process_exit_status(status);
}

void uapp::set_reported_status(int32_t status) {
  // The status is stored before the flag, and success_reported reads the flag first, so a set flag
  // is never paired with the initial 0.
  reported_status_.store(status);
  reported_.store(true);
}

bool uapp::success_reported() const { return reported_.load() && runstage::is_success_code(reported_status_.load()); }

// ---- Cancel ----

void uapp::cancel() {
  RunStage::current().set_exit(EXIT_ABORT, "uapp cancel", false);
  cancel_event().set();
}

bool uapp::wait_for_cancel(uint32_t milliseconds) { return cancel_event().wait(milliseconds); }

// ---- Tear-down ----

void uapp::tear_down() {
  if (torn_down_) return;
  torn_down_ = true;
  // An application can be registered through set_current without init; only its own registration
  // is withdrawn, never that of another one.
  if (!initialised_) {
    if (current() == this) set_current(nullptr);
    return;
  }
  // Goes first: the watcher writes to the debug log and reaches the run stage through this
  // application, so it must have ended before either is taken away.
  stop_cancel_signals(success_reported());
  close_user_log();
  release_tls_library();
  set_current(nullptr);
  // The members outlive this call, so they give up their text while the process-wide objects and
  // the allocator are still up.
  short_name_ = ustring();
  build_ = buildinfo();
  startup_objects::teardown();
  memman::shutdown();
}

// ---- Reports ----

void report_to_all_logs(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text;
  char buf[1024];
  va_list copy;
  // A va_list cannot be read twice, so the first pass uses a copy and leaves args for a second
  // pass over a longer text.
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  // vsnprintf returns the length without the terminator: 1023 characters fit the buffer, 1024 need
  // the second pass. That pass gets one byte more for the terminator, which the last resize cuts
  // off again.
  if (n >= static_cast<int>(sizeof buf)) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
  } else {
    text = n > 0 ? buf : "";
  }
  va_end(args);
  bool logged = false;
  if (debug::instance()) {
    // Passed as an argument, not as the format, so a percent sign in the finished text is not
    // interpreted again.
    debug::error("%s", text.c_str());
    logged = true;
  }
  if (output::instance()) {
    output::msg(output::ERROR, "%s", text.c_str());
    logged = true;
  }
  if (!logged) {
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
    fprintf(stdout, "%s\n", text.c_str());
    fflush(stdout);
  }
}
