// The application object end to end: the probe program runs as a child, and every way a run can
// end gives the process the low byte of its run status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct outcome {
  int status = 0;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs the probe as argv0 with the arguments and the environment settings. With a signal, sends it
// once the probe has written its first line. Faults end by the crash handler, not a sanitizer's
// report, and leave no core file.
outcome run_probe(const std::string& argv0, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}, int signal_after_line = 0) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    unsetenv("NOSIGHANDLERS");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(UAPP_PROBE, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  outcome o;
  if (signal_after_line) {
    char c = 0;
    while (read(out_pipe[0], &c, 1) == 1) {
      o.out += c;
      if (c == '\n') break;
    }
    kill(pid, signal_after_line);
  }
  o.out += read_all(out_pipe[0]);
  o.err = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

int exit_status(const outcome& o) { return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -WTERMSIG(o.status); }

TEST(uapp_probe, each_ending_gives_the_low_byte_of_its_run_status) {
  struct {
    const char* what;
    std::vector<std::string> args;
    int signal;
    int status;
  } rows[] = {
      {"clean run", {"clean"}, 0, 0},
      {"run status", {"fail"}, 0, 0x07},                  // EXIT_MISC
      {"bad flag", {"clean", "--nosuchflag"}, 0, 0x02},   // EXIT_BAD_FLAGS, before the run
      {"exception", {"throw"}, 0, 0x19},                  // EXIT_UNHANDLEDEXCEPTION
      {"application cancel", {"abort"}, 0, 0x15},         // EXIT_ABORT
      {"SIGINT", {"wait"}, SIGINT, 0x16},                 // EXIT_SIGINT
      {"SIGTERM", {"wait", "--verbose"}, SIGTERM, 0x17},  // EXIT_SIGTERM
      // A success reported as final (a final summary sent) stays the exit status: a SIGTERM while
      // the run ends, and another once the application is down, change nothing.
      {"SIGTERM after a reported success", {"reported"}, SIGTERM, 0x00},
      {"fault", {"fault"}, 0, 0x1A},  // EXIT_FATALSIGNAL from the crash handler
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    outcome o = run_probe("uapp_probe", r.args, {}, r.signal);
    EXPECT_EQ(exit_status(o), r.status) << o.err;
  }
}

TEST(uapp_probe, reports_an_escaped_exception_in_the_logs) {
  outcome o = run_probe("uapp_probe", {"throw"});
  EXPECT_NE((o.out + o.err).find("Unhandled Std Exception in probe failure"), std::string::npos) << o.out << o.err;
}

TEST(uapp_probe, program_name_from_a_path_with_either_separator) {
  for (const char* argv0 : {"/opt/qk/bin/qksql", "C:\\qk\\bin\\qksql.exe", "./qksql", "qk.d/QKSQL.exe"}) {
    SCOPED_TRACE(argv0);
    outcome o = run_probe(argv0, {"clean"});
    EXPECT_EQ(exit_status(o), 0) << o.err;
    EXPECT_NE(o.out.find("type=11 version=7.2.101-32"), std::string::npos) << o.out;
  }
  outcome o = run_probe("/opt/qk/bin/qksql", {"clean"});
  EXPECT_NE(o.out.find("name=qksql "), std::string::npos) << o.out;
}

TEST(uapp_probe, nosighandlers_naming_the_program_leaves_faults_to_the_system) {
  outcome off = run_probe("/opt/qk/bin/qksql", {"fault"}, {{"NOSIGHANDLERS", "qktar,,QKSQL"}});
  EXPECT_EQ(exit_status(off), -SIGSEGV) << off.err;
  outcome on = run_probe("/opt/qk/bin/qksql", {"fault"}, {{"NOSIGHANDLERS", "qksql2"}});
  EXPECT_EQ(exit_status(on), 0x1A) << on.err;
}

TEST(uapp_probe, unknown_memory_mode_is_reported_and_the_program_runs) {
  outcome o = run_probe("uapp_probe", {"clean", "--memman=bogus"}, {{"MEMMAN", "STATS"}});
  EXPECT_NE(o.err.find("Found MEMMAN=bogus\nBad memory mode: bogus\n"), std::string::npos) << o.err;
}

}  // namespace
