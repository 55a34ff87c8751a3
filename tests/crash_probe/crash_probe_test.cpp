// The crash path end to end: the probe faults on its main thread, on a worker of the thread class or
// on a thread of std::thread, in each of three ways, or on a worker while its main thread rotates the
// user log, and the test reads how it ended: the report lines in its user log and the exit status of
// a fatal signal, or, with NOSIGHANDLERS naming it, the system's own end by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "scratch_folder.h"

namespace {

// The exit status of a process ended by a fatal signal: the low byte of EXIT_FATALSIGNAL.
constexpr int kFatalSignalStatus = 0x1a;

struct outcome {
  int status = 0;
  std::string log;  // the user log
  std::string err;  // the standard error stream
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

outcome run_probe(const scratch_folder& dir, const std::string& where, const std::string& what,
                  const char* nosighandlers = nullptr) {
  std::string log = dir / (where + "-" + what + ".log");
  std::string err = dir / (where + "-" + what + ".err");
  pid_t pid = fork();
  if (pid == 0) {
    FILE* e = fopen(err.c_str(), "w");
    if (!e) _exit(126);
    dup2(fileno(e), 2);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (nosighandlers)
      setenv("NOSIGHANDLERS", nosighandlers, 1);
    else
      unsetenv("NOSIGHANDLERS");
    // The sanitizers must leave the faults to the program's own handlers.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "handle_segv=0:handle_sigfpe=0:detect_leaks=0").c_str(),
           1);
    execl(CRASH_PROBE, "crash_probe", where.c_str(), what.c_str(), log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  outcome o;
  waitpid(pid, &o.status, 0);
  o.log = read_all(log);
  o.err = read_all(err);
  return o;
}

struct fault_row {
  const char* what;
  const char* head;      // the report's first line after "Error <0000>: "
  const char* function;  // a frame the stack trace must name
  int signo;             // the signal when the handlers are off
};

const fault_row kFaults[] = {
    {"null", "Unhandled exception ACCESS_VIOLATION [0xc0000005], stack trace:", "write_through_null", SIGSEGV},
    {"divide", "Unhandled exception INT_DIVIDE_BY_ZERO [0xc0000094], stack trace:", "divide_by_zero", SIGFPE},
    {"overflow", "Unhandled exception STACK_OVERFLOW [0xc00000fd], stack trace:", "recurse", SIGSEGV},
};

TEST(crash_probe, faults_on_any_thread_are_reported_in_the_user_log) {
  scratch_folder dir;
  for (const char* where : {"main", "worker", "stdthread"}) {
    for (const fault_row& row : kFaults) {
      SCOPED_TRACE(std::string(where) + " " + row.what);
      outcome o = run_probe(dir, where, row.what);
      EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == kFatalSignalStatus) << "status " << o.status << "\n"
                                                                                      << o.log << o.err;
      EXPECT_NE(o.log.find(" qkprobe Info <0000>: probe: faulting\n"), std::string::npos) << o.log;
      EXPECT_NE(o.log.find(std::string(" qkprobe Error <0000>: ") + row.head + "\n"), std::string::npos) << o.log;
      // The first frames: numbered from 0, the faulting function among them.
      EXPECT_TRUE(std::regex_search(o.log, std::regex(" qkprobe Error <0000>: 0: \\S"))) << o.log;
      EXPECT_TRUE(std::regex_search(o.log, std::regex(std::string(" qkprobe Error <0000>: [0-9]+: probe::") +
                                                      row.function + "\\(\\)\\+0x[0-9a-f]+ \\[0x[0-9a-f]+\\]\n")))
          << o.log;
      EXPECT_EQ(o.log.find("probe: still running"), std::string::npos) << o.log;
      // The debug log, redirected into the user log file, names the thread that faulted (none for a
      // thread that never registered).
      const std::string w = where;
      std::string thread = w == "worker" ? "qkprobe[qkprobe.worker]" : w == "stdthread" ? "qkprobe[]" : "qkprobe[qkprobe]";
      EXPECT_NE(o.log.find(thread + "  Unhandled exception"), std::string::npos) << o.log;
    }
  }
}

// A fault on one thread while another rotates the user log: the old file is renamed, the new one
// not yet made (the probe holds the rotation there). The report still reaches a log file, the old
// one under its rotated name, whole; not only the standard error stream.
TEST(crash_probe, a_fault_during_a_log_rotation_is_reported_in_a_log_file) {
  scratch_folder dir;
  for (const fault_row& row : kFaults) {
    if (std::string(row.what) == "overflow") continue;  // the same path as a null pointer here
    SCOPED_TRACE(row.what);
    outcome o = run_probe(dir, "rotation", row.what);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == kFatalSignalStatus) << "status " << o.status << "\n"
                                                                                    << o.err;
    // The log as the rotation left it: the file renamed to its first slot.
    const std::string rotated = read_all(dir / ("rotation-" + std::string(row.what) + "_0.log"));
    const std::string logs = o.log + rotated;
    EXPECT_NE(rotated.find("----- ROTATE qkprobe log"), std::string::npos) << rotated.substr(0, 2000);
    EXPECT_NE(logs.find(std::string(" qkprobe Error <0000>: ") + row.head + "\n"), std::string::npos)
        << "stderr:\n" << o.err;
    EXPECT_TRUE(std::regex_search(logs, std::regex(std::string(" qkprobe Error <0000>: [0-9]+: probe::") +
                                                   row.function + "\\(\\)\\+0x[0-9a-f]+ \\[0x[0-9a-f]+\\]\n")))
        << "stderr:\n" << o.err;
  }
}

TEST(crash_probe, nosighandlers_leaves_the_fault_to_the_system) {
  scratch_folder dir;
  for (const char* where : {"main", "worker"}) {
    for (const fault_row& row : kFaults) {
      if (std::string(row.what) == "overflow") continue;  // no handler: the system's end is the same signal
      SCOPED_TRACE(std::string(where) + " " + row.what);
      outcome o = run_probe(dir, where, row.what, "qktar,QKPROBE");
      EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == row.signo) << "status " << o.status << "\n"
                                                                            << o.log << o.err;
      EXPECT_NE(o.log.find("probe: no crash handlers"), std::string::npos) << o.log;
      EXPECT_EQ(o.log.find("Unhandled exception"), std::string::npos) << o.log;
    }
  }
}

}  // namespace
