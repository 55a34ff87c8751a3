// The crash handler: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT) is mapped
// to its structured-exception code, reported with the stack of the faulting thread ("Unhandled
// exception %s [0x%x], stack trace:" and one "%d: %s" line per frame), and the process ends with
// the low byte of EXIT_FATALSIGNAL: after a fault the process state cannot be trusted, on any
// thread. abort(), a double free found by the C library and std::terminate end in SIGABRT.
//
// The report is prepared in advance: the debug log and the user log hand their descriptors and
// line forms to prepare_debug and prepare_user_log whenever they change. The handler then takes
// no lock and allocates nothing, so a fault inside malloc or under a log lock is reported at
// once: it formats into its own buffer and writes with write(2) to those already-open
// descriptors. The handlers run on an alternate stack, so a stack overflow is reported too.
// install runs once at start-up and gives the calling thread its stack; every thread created after
// it takes its own as it starts (pthread_create is interposed, so std::thread ones too), and
// thread registration makes the same call.
#pragma once

#include <csignal>
#include <cstdint>

namespace crash {

// True when the environment variable NOSIGHANDLERS lists appname (comma-separated, any case).
bool handlers_disabled(const char* appname);
// Installs the handlers unless NOSIGHANDLERS lists appname; answers whether it did.
bool install(const char* appname);
bool installed();
// Gives the calling thread its alternate signal stack (when the handlers are installed), and
// takes it away again.
void thread_start();
void thread_end();
// The structured-exception code of a signal; stack_fault marks a fault beside the thread's stack.
uint32_t signal_code(int signo, int si_code, bool stack_fault);

// Where and how the debug log writes a stamped trace line.
struct debug_sinks {
  int stderr_fd = -1;  // the standard error stream, unless the debug log is redirected
  int file_fd = -1;    // the debug log file, or the user log file it is redirected into
  char app[128] = "";  // the application tag
  char tag[128] = "";  // the line tag
  int stamp_style = 0;
  int stamp_zone = 0;
  double time_offset = 0;
  long gmtoff = 0;  // the local zone's offset from UTC, in seconds, when prepared
};

// Where and how the user log writes an Error line.
struct user_log_sinks {
  int console_fd = -1;  // the console stream of Error lines; -1 when not echoed
  int file_fd = -1;     // the log file while logging
  char prefix[128] = "";
  bool show_timestamp = false;
  bool show_thread = false;
  int timeformat = 0;
  int timezone = 0;
  long gmtoff = 0;
};

// Hands the handler a copy of the logs' sinks; null when that log does not exist (any more). Any
// thread; the copies stay valid for the handler even while they are replaced.
void prepare_debug(const debug_sinks* sinks);
void prepare_user_log(const user_log_sinks* sinks);
// The local zone's offset from UTC now, in seconds, for the sinks above.
long local_offset_now();

}  // namespace crash
