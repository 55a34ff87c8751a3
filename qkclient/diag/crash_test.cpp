/*
 * Drives the fatal-signal handlers from outside. The death tests let a child process install them
 * and fault, then judge it by its exit status and by what it wrote to stderr or to a log file. The
 * mapping of signals to codes and the parsing of NOSIGHANDLERS are called directly, without a
 * fault. The faulting helpers sit in a named namespace so that frame lines can be matched by
 * function name. The last two tests leave signals aside and check the text dump of an exception
 * object.
 */
#include "diag/crash.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/exitcodes.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "diag/sexception.h"

// Outside the anonymous namespace, so the frames of the report can name them.
namespace crash_fixture {

// Volatile globals keep the compiler from proving the faults away.
int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_numerator = 7;
// Storing the quotient in a volatile keeps the division from being dropped as unused.
volatile int g_sink = 0;

// The sanitizers would report these faults themselves before the signal is raised.
__attribute__((noinline, no_sanitize("undefined", "address"))) void write_through_null() { *g_null = 1; }

// On x86 the integer division 7 / 0 raises SIGFPE with FPE_INTDIV, which signal_code maps to
// 0xC0000094 through its default case.
__attribute__((noinline, no_sanitize("undefined"))) void divide() { g_sink = g_numerator / g_zero; }

__attribute__((noinline)) void call_abort() { abort(); }

void* volatile g_block = nullptr;
// glibc notices the second free of the same block and calls abort(), so this reaches the handler
// as SIGABRT and not as a memory fault.
__attribute__((noinline)) void free_twice() {
  g_block = malloc(64);
  free(g_block);
  free(g_block);
}

// A stream whose every write faults, as a sink that breaks while its lock is held.
FILE* faulting_stream() {
  cookie_io_functions_t io{};
  // stdio calls this when it pushes bytes out, so the fault strikes in the middle of the caller's
  // write.
  io.write = [](void*, const char*, size_t) -> ssize_t {
    write_through_null();
    return -1;
  };
  return fopencookie(nullptr, "w", io);
}

}  // namespace crash_fixture

namespace {

using crash_fixture::divide;
using crash_fixture::write_through_null;

// Only the low eight bits of an exit status reach the parent, hence the same mask as in the
// handler.
constexpr int kFatalSignalStatus = EXIT_FATALSIGNAL & 0xff;

// The stack flag matters for SIGSEGV alone: the same SEGV_MAPERR gives 0xC0000005 without it and
// 0xC00000FD with it.
TEST(crash, signal_codes) {
  EXPECT_EQ(crash::signal_code(SIGSEGV, SEGV_MAPERR, false), 0xC0000005u);
  EXPECT_EQ(crash::signal_code(SIGSEGV, SEGV_MAPERR, true), 0xC00000FDu);
  EXPECT_EQ(crash::signal_code(SIGFPE, FPE_INTDIV, false), 0xC0000094u);
  EXPECT_EQ(crash::signal_code(SIGFPE, FPE_FLTDIV, false), 0xC000008Eu);
  EXPECT_EQ(crash::signal_code(SIGFPE, FPE_FLTINV, false), 0xC0000090u);
  EXPECT_EQ(crash::signal_code(SIGILL, ILL_ILLOPC, false), 0xC000001Du);
  EXPECT_EQ(crash::signal_code(SIGILL, ILL_PRVOPC, false), 0xC0000096u);
  EXPECT_EQ(crash::signal_code(SIGBUS, BUS_ADRERR, false), 0xC0000006u);
  EXPECT_EQ(crash::signal_code(SIGBUS, BUS_ADRALN, false), 0x80000002u);
  EXPECT_EQ(crash::signal_code(SIGTRAP, TRAP_BRKPT, false), 0x80000003u);
  EXPECT_EQ(crash::signal_code(SIGTRAP, TRAP_TRACE, false), 0x80000004u);
}

TEST(crash, nosighandlers_lists_programs) {
  // The empty item between the two commas is skipped, and QKSQL matches qksql because case is
  // ignored. Items are compared whole, so qksql2 does not match here, nor does qksql match the
  // qksql2 set below.
  setenv("NOSIGHANDLERS", "qktar,,QKSQL", 1);
  EXPECT_TRUE(crash::handlers_disabled("qksql"));
  EXPECT_TRUE(crash::handlers_disabled("qktar"));
  EXPECT_FALSE(crash::handlers_disabled("qksql2"));
  setenv("NOSIGHANDLERS", "qksql2", 1);
  EXPECT_FALSE(crash::handlers_disabled("qksql"));
  unsetenv("NOSIGHANDLERS");
  EXPECT_FALSE(crash::handlers_disabled("qksql"));
}

TEST(crash, access_violation_report_without_a_debug_object) {
  // With no log prepared, each report text goes bare to descriptor 2. Frame 0 has to be the
  // faulting function itself, and a line for frame 1 shows that the unwinder got past it to the
  // caller.
  EXPECT_EXIT(
      {
        crash::install("qktest");
        write_through_null();
      },
      ::testing::ExitedWithCode(kFatalSignalStatus),
      "Unhandled exception ACCESS_VIOLATION \\[0xc0000005\\], stack trace:\n0: "
      ".*write_through_null\\(\\)\\+0x[0-9a-f]+ "
      "\\[0x[0-9a-f]+\\]\n1: ");
}

TEST(crash, report_goes_through_the_logs_with_a_debug_object) {
  // Creating the debug object prepares its sinks. Without a user log every report text is written
  // twice, first with "Error: " and then plain, and the pattern looks for the first form. The two
  // spaces after the bracket surround an empty line tag.
  EXPECT_EXIT(
      {
        debug::create("qkcrash");
        crash::install("qkcrash");
        divide();
      },
      ::testing::ExitedWithCode(kFatalSignalStatus),
      "qkcrash\\[qkcrash\\]  Error: Unhandled exception INT_DIVIDE_BY_ZERO \\[0xc0000094\\], stack trace:\n.*"
      "Error: 0: .*divide\\(\\)\\+0x");
}

TEST(crash, other_fatal_signals) {
  struct row {
    int signo;
    const char* head;
  };
  const row rows[] = {
      {SIGILL, "ILLEGAL_INSTRUCTION \\[0xc000001d\\]"},
      {SIGBUS, "IN_PAGE_ERROR \\[0xc0000006\\]"},
      {SIGTRAP, "BREAKPOINT \\[0x80000003\\]"},
  };
  // raise() sends a si_code that matches none of the special cases in signal_code, so each signal
  // yields its general code. A row needs a child of its own because the first signal ends the
  // process.
  for (const row& r : rows)
    EXPECT_EXIT(
        {
          crash::install("qktest");
          raise(r.signo);
        },
        ::testing::ExitedWithCode(kFatalSignalStatus), std::string("Unhandled exception ") + r.head);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// The addition after the inner call keeps this from becoming a loop, and the volatile array makes
// a frame at least 512 bytes. An 8 MiB stack is therefore used up within 16384 calls.
__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

void overflow_the_stack() {
  struct rlimit lim {
    8u << 20, 8u << 20
  };
  // Must come before install, which records the low end of this thread's stack. glibc derives that
  // end from the limit for the main thread, and the handler compares the fault address with it to
  // tell an overflow from a plain access violation.
  setrlimit(RLIMIT_STACK, &lim);
  crash::install("qktest");
  recurse(0);
}

TEST(crash, stack_overflow_is_reported_from_the_alternate_stack) {
  EXPECT_EXIT({ overflow_the_stack(); }, ::testing::ExitedWithCode(kFatalSignalStatus),
              "Unhandled exception STACK_OVERFLOW \\[0xc00000fd\\]");
}
#endif

// abort(), a double free and an exception that escapes a thread all end in SIGABRT: reported and
// ended like every other fatal signal.
TEST(crash, abort_is_reported_like_the_other_fatal_signals) {
  EXPECT_EXIT(
      {
        crash::install("qktest");
        crash_fixture::call_abort();
      },
      ::testing::ExitedWithCode(kFatalSignalStatus),
      "Unhandled exception NONCONTINUABLE_EXCEPTION \\[0xc0000025\\], stack trace:\n0: ");
  // The exception leaves the thread function, so std::terminate calls abort() on the new thread.
  // The handler there ends the whole process while the main thread still waits in join.
  EXPECT_EXIT(
      {
        crash::install("qktest");
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(kFatalSignalStatus), "Unhandled exception NONCONTINUABLE_EXCEPTION");
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, which replaces free and reports the double free itself.
TEST(crash, double_free_is_reported) {
  EXPECT_EXIT(
      {
        crash::install("qktest");
        crash_fixture::free_twice();
      },
      ::testing::ExitedWithCode(kFatalSignalStatus), "Unhandled exception NONCONTINUABLE_EXCEPTION");
}
#endif

// A fault inside the user log, while its console lock is held: the report needs no lock, so it
// reaches the log file and the debug log at once instead of waiting for the watchdog.
TEST(crash, fault_under_a_log_lock_still_reaches_the_logs) {
  // The death test runs in a fresh run of this binary: it finds the folder in the environment.
  if (!getenv("QK_CRASH_TEST_DIR")) {
    char tmpl[] = "/tmp/qkcrashXXXXXX";
    // The child inherits the variable and skips this branch, so both processes name the same
    // folder and the parent can read what the child logged.
    setenv("QK_CRASH_TEST_DIR", mkdtemp(tmpl), 1);
  }
  std::string dir = getenv("QK_CRASH_TEST_DIR");
  std::string log = dir + "/qkcrash.log";
  // Status 3 tells a log that did not open apart from the fault. The console stream is swapped
  // last, so that the message is the write that faults. The empty pattern accepts any stderr text,
  // since the file is what counts.
  EXPECT_EXIT(
      {
        debug::create("qkcrash");
        output::create("qkcrash");
        crash::install("qkcrash");
        if (!output::open_user_log(ustring(log.c_str()), false)) _exit(3);
        output::set_console(nullptr, crash_fixture::faulting_stream());
        output::msg(output::ERROR, "this write faults");
      },
      ::testing::ExitedWithCode(kFatalSignalStatus), "");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  EXPECT_NE(s.find(" qkcrash Error <0000>: Unhandled exception ACCESS_VIOLATION [0xc0000005], stack trace:\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(" qkcrash Error <0000>: 0: "), std::string::npos) << s;
  // The debug log is redirected into the file: its trace lines are there too.
  EXPECT_NE(s.find("qkcrash[qkcrash]  Unhandled exception ACCESS_VIOLATION"), std::string::npos) << s;
  std::system(("rm -rf '" + dir + "'").c_str());
  // Without this a repeated run in the same process would pick up the folder just deleted.
  unsetenv("QK_CRASH_TEST_DIR");
}

TEST(crash, nosighandlers_leaves_the_fault_to_the_system) {
  // Status 3 would mean that the handlers went in despite the list. Resetting SIGSEGV drops a
  // handler that was there before, so the child dies by the signal itself.
  EXPECT_EXIT(
      {
        setenv("NOSIGHANDLERS", "qktest", 1);
        if (crash::install("qktest")) _exit(3);
        signal(SIGSEGV, SIG_DFL);
        write_through_null();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(crash, text_dump_of_a_fault) {
  char path[] = "/tmp/qkdumpXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The null context leaves no stack to list, so the expected text is just the exception line and
  // the thread id 77.
  EXPECT_TRUE(win_sexception(0xC0000005u, nullptr, 77).minidump(path));
  FILE* f = fopen(path, "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  unlink(path);
  EXPECT_EQ(std::string(buf, n), "exception ACCESS_VIOLATION [0xc0000005]\nthreadID 77\n");
  EXPECT_FALSE(win_sexception(0xC0000005u, nullptr, 77).minidump("/nonexistent/dir/dump.txt"));
}

TEST(crash, text_dump_refuses_a_planted_link) {
  char target[] = "/tmp/qkdumptargetXXXXXX";
  int fd = mkstemp(target);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  std::string link = std::string(target) + ".lnk";
  ASSERT_EQ(symlink(target, link.c_str()), 0);
  // The dump has to fail on a symbolic link and leave its target alone. Reading "keep" back shows
  // that the target was neither truncated nor overwritten.
  EXPECT_FALSE(win_sexception(0xC0000005u, nullptr, 77).minidump(link.c_str()));
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  unlink(link.c_str());
  unlink(target);
}

}  // namespace
