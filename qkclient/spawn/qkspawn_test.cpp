#include "spawn/qkspawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/strassoc.h"

namespace {

// Every line the diagnostics write while it lives.
class log_capture {
 public:
  log_capture() { old_ = debug::set_line_hook(&log_capture::hook, this, &old_data_); }
  ~log_capture() { debug::set_line_hook(old_, old_data_); }
  std::vector<std::string> lines_with(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static void hook(void* data, int, const char* line) {
    auto* self = static_cast<log_capture*>(data);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.emplace_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
  debug::line_hook old_ = nullptr;
  void* old_data_ = nullptr;
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// /bin/sh -c script, with the further words as $0, $1...
arglist shell(const std::string& script, const std::vector<std::string>& words = {}) {
  arglist args;
  args.exename("sh");
  args.add_text("-c");
  args.add_value(ustring(script), true);
  args.add_text("sh");
  for (const auto& w : words) args.add_value(ustring(w), true);
  return args;
}

const upath kShell("/bin/sh", 1);

// Runs a script with its standard output on a pipe: the output and the exit code.
std::pair<std::string, int32_t> run_shell(const std::string& script, const qkspawn::vartable* vars = nullptr,
                                          int mode = 0) {
  qkspawn child(kShell, shell(script), upath(), qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  EXPECT_EQ(child.spawn(vars, mode, fds), 0u);
  std::string out = read_all(fds[1]);
  ::close(fds[1]);
  int32_t error = 0;
  int32_t code = child.wait(error, 0);
  EXPECT_EQ(error, 0);
  return {out, code};
}

}  // namespace

TEST(qkspawn_command, image_and_words) {
  arglist args;
  args.exename("C:\\Tools\\my tool.exe");
  args.add("path", "C:\\a b\\");
  args.add("ap", "s3cret", true);
  args.add_flag("v");
  qkspawn::command cmd = qkspawn::build_command(args);
  // The image names a program with a blank "arg0"; secrets show only in the unmasked line.
  EXPECT_EQ(cmd.line.to_std(), "arg0 --path=\"C:\\a b\\\\\" --ap=\"s3cret\" --v");
  EXPECT_EQ(cmd.masked.to_std(), "arg0 --path=\"C:\\a b\\\\\" --ap=\"" + std::string(arglist::MASK) + "\" --v");
  // The child's words: the program name after its last backslash, then each value as one word.
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"my tool.exe", "--path=C:\\a b\\", "--ap=s3cret", "--v"}));
}

TEST(qkspawn_command, at_most_1024_arguments) {
  log_capture log;
  arglist args;
  args.exename("prog");
  for (int i = 1; i < 1030; ++i) args.add_text(ustring("a") + ustring(std::to_string(i)));
  args.add("key", "hidden", true);  // the 1,031st: its refusal shows it masked
  qkspawn::command cmd = qkspawn::build_command(args);
  ASSERT_EQ(cmd.argv.size(), 1024u);
  EXPECT_EQ(cmd.argv.back(), "a1023");
  auto refused = log.lines_with("<6629>");
  ASSERT_EQ(refused.size(), 7u);  // a1024 to a1029 and the secret; none for the end of the list
  EXPECT_NE(refused[0].find("unable to add \"a1024\""), std::string::npos);
  EXPECT_NE(refused[6].find(arglist::MASK), std::string::npos);
  EXPECT_EQ(refused[6].find("hidden"), std::string::npos);
}

TEST(qkspawn_child, arguments_reach_the_child_as_words) {
  auto [out, code] = [] {
    qkspawn child(kShell, shell("printf '[%s]' \"$@\"", {"a b", "q\"uote", "back\\", ""}), upath(),
                  qkspawn::stdout_pipe);
    int fds[3] = {-1, -1, -1};
    EXPECT_EQ(child.spawn_no_env(fds), 0u);
    std::string text = read_all(fds[1]);
    ::close(fds[1]);
    int32_t error = 0;
    return std::pair{text, child.wait(error, 0)};
  }();
  // An empty value adds nothing to the list.
  EXPECT_EQ(out, "[a b][q\"uote][back\\]");
  EXPECT_EQ(code, EXIT_OK);
}

TEST(qkspawn_child, environment_modes) {
  ::setenv("QKT_A", "current", 1);
  ::unsetenv("QKT_B");
  strassoc vars;
  vars.set("QKT_A", "given");
  vars.set("QKT_B", "added");
  const std::string script = "printf '%s|%s|%s' \"${QKT_A-unset}\" \"${QKT_B-unset}\" \"${HOME+home}\"";
  struct row {
    int mode;
    std::string expected;
  } rows[] = {
      {0, "current|unset|home"},  // inherited, the table unused
      {1, "given|added|home"},    // the table wins
      {2, "current|added|home"},  // the current value stays
      {3, "given|added|"},        // the table alone
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(run_shell(script, &vars, r.mode).first, r.expected);
  }
  ::unsetenv("QKT_A");
}

TEST(qkspawn_child, exit_codes) {
  struct row {
    const char* script;
    int32_t code;
  } rows[] = {
      {"exit 0", EXIT_OK},
      {"exit 13", EXIT_CANCELED},
      {"exit 27", 0x2000001B},
      {"kill -SEGV $$", EXIT_FATALSIGNAL},  // a signal we did not send
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    EXPECT_EQ(run_shell(r.script).second, r.code);
  }
}

TEST(qkspawn_child, pipes_and_descriptors) {
  // Standard input through a pipe, standard output through the caller's file, which close_fds
  // closes after the start.
  char name[] = "/tmp/qkspawn_test_XXXXXX";
  int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  qkspawn child(
      kShell, shell("cat; echo err >&2"), upath(),
      qkspawn::stdin_pipe | qkspawn::stdout_fd | qkspawn::stderr_pipe | qkspawn::stderr_fd | qkspawn::close_fds);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int fds[3] = {-1, file, devnull};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  EXPECT_EQ(fds[1], -1);                              // given and closed
  EXPECT_EQ(child.flags() & qkspawn::stderr_fd, 0u);  // the pipe won over the descriptor
  EXPECT_GE(fds[2], 0);
  EXPECT_NE(fds[2], devnull);
  ASSERT_GE(fds[0], 0);
  ASSERT_EQ(::write(fds[0], "through stdin\n", 14), 14);
  ::close(fds[0]);
  EXPECT_EQ(read_all(fds[2]), "err\n");
  ::close(fds[2]);
  ::close(devnull);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
  int in = ::open(name, O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(read_all(in), "through stdin\n");
  ::close(in);
  ::unlink(name);
}

TEST(qkspawn_child, only_the_standard_streams_reach_the_child) {
  int spare[2];
  ASSERT_EQ(::pipe2(spare, O_CLOEXEC), 0);
  std::string script;
  for (int fd : spare) script += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo " + std::to_string(fd) + ";";
  EXPECT_EQ(run_shell(script + " :").first, "");
  ::close(spare[0]);
  ::close(spare[1]);
}

TEST(qkspawn_child, a_program_that_does_not_exist) {
  qkspawn child(upath("/nonexistent/prog", 1), shell("true"), upath(), qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  EXPECT_EQ(child.spawn_no_env(fds), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(child.process_id(), -1);
  EXPECT_EQ(fds[1], -1);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), -1);
  EXPECT_EQ(child.kill(), -1);
}

TEST(qkspawn_child, second_spawn_starts_nothing) {
  qkspawn child(kShell, shell("sleep 0.2"), upath(), 0);
  ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
  int32_t pid = child.process_id();
  EXPECT_EQ(child.spawn_no_env(nullptr), 0u);
  EXPECT_EQ(child.process_id(), pid);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
}

TEST(qkspawn_child, wait_times_out_then_kill_reads_as_cancel) {
  // The child's own child holds the output pipe: the kill must reach the whole group for the
  // pipe to end.
  qkspawn child(kShell, shell("sleep 30 & wait"), upath(), qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 100), -1);
  EXPECT_EQ(error, qkspawn::WAIT_TIMED_OUT);
  EXPECT_EQ(child.kill(), 0);
  EXPECT_EQ(read_all(fds[1]), "");
  ::close(fds[1]);
  EXPECT_EQ(child.wait(error, 0), EXIT_CANCELED);
  EXPECT_EQ(error, 0);
  // The status is kept: a second wait answers the same.
  EXPECT_EQ(child.wait(error, 10), EXIT_CANCELED);
  EXPECT_EQ(child.kill(), 0);  // already ended
}

TEST(qkspawn_child, kill_while_another_thread_waits) {
  ::setenv("QK_TIME_SCALE", "20", 1);
  // The child ignores the polite request: the hard end follows the grace.
  qkspawn child(kShell, shell("trap '' TERM; while :; do sleep 0.05; done"), upath(), 0);
  ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
  ::usleep(100 * 1000);  // the trap is set
  int32_t code = 0, error = 0;
  std::thread waiter([&] { code = child.wait(error, 0); });
  EXPECT_EQ(child.kill(), 0);
  waiter.join();
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(error, 0);
}

TEST(qkspawn_child, wrapper_event_ends_it_without_a_signal) {
  static int32_t asked = 0;
  qkspawn child(kShell, shell("sleep 30"), upath(), 0);
  ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
  qkspawn::set_wrapper_event_hook([](int32_t pid) {
    asked = pid;
    return true;
  });
  EXPECT_EQ(child.kill(), 0);
  qkspawn::set_wrapper_event_hook(nullptr);
  EXPECT_EQ(asked, child.process_id());
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 50), -1);  // still running
  EXPECT_EQ(error, qkspawn::WAIT_TIMED_OUT);
  EXPECT_EQ(child.kill(), 0);
  EXPECT_EQ(child.wait(error, 0), EXIT_CANCELED);
}

TEST(qkspawn_child, background_priority_and_directory) {
  const std::string want = std::to_string(std::max(::getpriority(PRIO_PROCESS, 0), 10));
  // The parent lowers the child's priority just after the start, so the shell may run a moment
  // before that: it waits for the lower priority (a second at most) and prints the one it has.
  const std::string nice = "$(cut -d' ' -f19 /proc/$$/stat)";
  const std::string script = "pwd; i=0; while [ " + nice + " != " + want +
                             " ] && [ $i -lt 100 ]; do sleep 0.01; i=$((i+1)); done; echo " + nice;
  qkspawn child(kShell, shell(script), upath("/tmp", 1), qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  std::string out = read_all(fds[1]);
  ::close(fds[1]);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
  EXPECT_EQ(out, "/tmp\n" + want + "\n");
  log_capture log;
  EXPECT_EQ(child.change_priority(0), -1);  // it has ended
  EXPECT_EQ(log.lines_with("<5592>").size(), 1u);
}

TEST(qkspawn_child, identity_of_a_running_process_serves_one_start) {
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  qkspawn child(kShell, shell("id -u"), upath("/tmp", 1), qkspawn::stdout_pipe);
  ASSERT_TRUE(child.set_user(me->pw_name));
  int fds[3] = {-1, -1, -1};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  EXPECT_EQ(read_all(fds[1]), std::to_string(::geteuid()) + "\n");
  ::close(fds[1]);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);

  // The start through the identity path reports an exec failure as the start's error.
  qkspawn missing(upath("/nonexistent/prog", 1), shell("true"), upath(), 0);
  ASSERT_TRUE(missing.set_process_token(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(missing.spawn_no_env(nullptr), static_cast<uint32_t>(ENOENT));

  log_capture log;
  EXPECT_FALSE(missing.set_user("no-such-account-qk"));
  EXPECT_EQ(log.lines_with("<8447>").size(), 1u);
}

TEST(qkspawn_child, logon_credentials_come_before_an_identity) {
  // Network-only credentials leave the child as this user; the identity is used up unapplied.
  qkspawn child(kShell, shell("id -u"), upath(), qkspawn::stdout_pipe);
  ASSERT_TRUE(child.set_process_token(static_cast<uint32_t>(::getpid())));
  child.set_logon("DOM", "someone", "Pa55-secret");
  log_capture log;
  int fds[3] = {-1, -1, -1};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  EXPECT_EQ(read_all(fds[1]), std::to_string(::geteuid()) + "\n");
  ::close(fds[1]);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
  EXPECT_EQ(log.lines_with("serve network access only").size(), 1u);
  EXPECT_TRUE(log.lines_with("Pa55-secret").empty());
}
