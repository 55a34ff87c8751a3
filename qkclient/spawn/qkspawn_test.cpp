#include "spawn/qkspawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/strassoc.h"
#include "scratch_folder.h"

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

TEST(qkspawn_child, own_exit_codes_of_scripts_and_commands) {
  struct row {
    const char* script;
    int32_t code;
  } rows[] = {{"exit 0", 0}, {"exit 2", 2}, {"exit 13", 13}, {"kill -SEGV $$", 128 + SIGSEGV}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    qkspawn child(kShell, shell(r.script), upath(), 0);
    child.set_own_exit_codes(true);
    ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
    int32_t error = 0;
    EXPECT_EQ(child.wait(error, 0), r.code);
  }
}

TEST(qkspawn_child, a_crash_before_our_kill_reads_as_a_crash) {
  qkspawn child(kShell, shell("kill -SEGV $$"), upath(), 0);
  ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
  // It has died of its own signal (a zombie, state Z) before the kill comes.
  const std::string stat = "/proc/" + std::to_string(child.process_id()) + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(stat);
    std::string pid, name, state;
    in >> pid >> name >> state;
    if (state == "Z") break;
    ::usleep(10 * 1000);
  }
  EXPECT_EQ(child.kill(), 0);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_FATALSIGNAL);
  EXPECT_EQ(error, 0);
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
  // Descriptors of ours as others open them (an agent's pipes, a library's file): inheritable, not
  // close-on-exec. None of them may reach the child, whichever way it starts.
  int spare[2];
  ASSERT_EQ(::pipe(spare), 0);
  const int copy = ::dup(spare[1]);
  ASSERT_GE(copy, 0);
  std::string script;
  for (int fd : {spare[0], spare[1], copy})
    script += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo " + std::to_string(fd) + ";";
  script += " :";
  struct row {
    const char* name;
    uint32_t flags;
    bool identity;  // started through the path that takes another process's identity
  } rows[] = {{"plain", qkspawn::stdout_pipe, false},
              {"no_inherit_handles", qkspawn::stdout_pipe | qkspawn::no_inherit_handles, false},
              {"identity", qkspawn::stdout_pipe, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    qkspawn child(kShell, shell(script), upath(), r.flags);
    if (r.identity) ASSERT_TRUE(child.set_process_token(static_cast<uint32_t>(::getpid())));
    int fds[3] = {-1, -1, -1};
    ASSERT_EQ(child.spawn_no_env(fds), 0u);
    EXPECT_EQ(read_all(fds[1]), "");
    ::close(fds[1]);
    int32_t error = 0;
    EXPECT_EQ(child.wait(error, 0), EXIT_OK);
  }
  for (int fd : {spare[0], spare[1], copy}) ::close(fd);
}

// The signal mask and ignored dispositions pass through fork and exec: a spawner whose threads
// block SIGTERM (a program that takes its ending signals by sigwait) or that ignores SIGINT must
// not hand that on, or its children outlive every polite end.
TEST(qkspawn_child, a_child_starts_with_no_signal_blocked_or_ignored) {
  // One signal word of /proc/<pid>/status, as its hexadecimal text.
  const auto status_word = [](int32_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return std::string("missing");
  };
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  for (const bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "identity" : "posix_spawn");
    arglist args;
    args.exename("sleep");
    args.add_text("30");
    qkspawn child(upath("/bin/sleep", 1), args, upath(), 0);
    child.set_own_exit_codes(true);
    if (identity) {
      ASSERT_TRUE(child.set_process_token(static_cast<uint32_t>(::getpid())));
    }
    uint32_t started = 1;
    std::thread spawner([&] {
      sigset_t ending;
      sigemptyset(&ending);
      sigaddset(&ending, SIGTERM);
      sigaddset(&ending, SIGINT);
      pthread_sigmask(SIG_BLOCK, &ending, nullptr);
      started = child.spawn_no_env(nullptr);
    });
    spawner.join();
    ASSERT_EQ(started, 0u);
    // The exec has happened once the child is the program (its name no longer the test's).
    for (int i = 0; i < 500 && status_word(child.process_id(), "Name").find("sleep") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Signals 1 to 31 (bit n-1 for signal n): the C library's own two above them are set up by
    // the child's C library at its start.
    const auto standard = [&](const char* word) {
      return std::strtoull(status_word(child.process_id(), word).c_str(), nullptr, 16) & 0x7fffffffu;
    };
    EXPECT_EQ(standard("SigBlk"), 0u);
    EXPECT_EQ(standard("SigIgn"), 0u);
    ASSERT_EQ(::kill(child.process_id(), SIGTERM), 0);
    int32_t error = 0;
    EXPECT_EQ(child.wait(error, 10000), 128 + SIGTERM);
    EXPECT_EQ(error, 0);
    if (error != 0) child.kill();
  }
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(qkspawn_child, a_relative_program_path_names_a_file_from_the_callers_folder) {
  // The same relative name in the caller's folder and in the child's: the caller's is run.
  scratch_folder caller, elsewhere;
  for (const auto& [folder, text] : {std::pair{&caller, "caller"}, std::pair{&elsewhere, "child"}}) {
    const std::string prog = folder->write("bin/prog", std::string("#!/bin/sh\necho ") + text + "\n");
    ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  }
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(caller.path().c_str()), 0);
  arglist args;
  args.exename("prog");
  qkspawn child(upath("bin/prog", 1), args, upath(elsewhere.path(), 1), qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  const uint32_t started = child.spawn_no_env(fds);
  ASSERT_EQ(::chdir(here), 0);
  ASSERT_EQ(started, 0u);
  EXPECT_EQ(read_all(fds[1]), "caller\n");
  ::close(fds[1]);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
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

// Whether a process still runs (not gone, not a zombie).
bool qkspawn_test_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return static_cast<bool>(in >> id >> name >> state) && state != "Z" && state != "X";
}

TEST(qkspawn_child, a_kill_ends_every_member_of_the_group_while_another_thread_waits) {
  ::setenv("QK_TIME_SCALE", "20", 1);
  // The child ends at the polite request at once, a member of its group does not: the waiter
  // learns of the child's end between the two steps of the kill, and the member must go all the
  // same. A few rounds, since the waiter's timing varies.
  scratch_folder dir;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string pidfile = dir / ("member" + std::to_string(round));
    qkspawn child(
        kShell,
        shell("sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 0.05; done' \"$1\" & wait", {pidfile}),
        upath(), 0);
    ASSERT_EQ(child.spawn_no_env(nullptr), 0u);
    pid_t member = 0;
    for (int i = 0; i < 500 && member == 0; ++i) {
      member = static_cast<pid_t>(std::atoi(read_test_file(pidfile).c_str()));
      if (member == 0) ::usleep(10 * 1000);
    }
    ASSERT_GT(member, 0);
    ::usleep(50 * 1000);  // the member's trap is set
    int32_t code = 0, error = 0;
    std::thread waiter([&] { code = child.wait(error, 0); });
    EXPECT_EQ(child.kill(), 0);
    waiter.join();
    EXPECT_EQ(code, EXIT_CANCELED);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !qkspawn_test_running(member);
      if (!gone) ::usleep(10 * 1000);
    }
    EXPECT_TRUE(gone) << "member " << member << " outlived the kill";
    if (!gone) ::kill(member, SIGKILL);
  }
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
  int parent = ::getpriority(PRIO_PROCESS, 0);
  // The priority is set once the child has started: it reads its priority after the start returned.
  qkspawn child(kShell, shell("read go; pwd; cut -d' ' -f19 /proc/self/stat"), upath("/tmp", 1),
                qkspawn::stdin_pipe | qkspawn::stdout_pipe);
  int fds[3] = {-1, -1, -1};
  ASSERT_EQ(child.spawn_no_env(fds), 0u);
  ASSERT_EQ(::write(fds[0], "go\n", 3), 3);
  ::close(fds[0]);
  std::string out = read_all(fds[1]);
  ::close(fds[1]);
  int32_t error = 0;
  EXPECT_EQ(child.wait(error, 0), EXIT_OK);
  EXPECT_EQ(out, "/tmp\n" + std::to_string(std::max(parent, qkspawn::priority_class(0))) + "\n");
  log_capture log;
  EXPECT_EQ(child.change_priority(0), -1);  // it has ended
  EXPECT_EQ(log.lines_with("<5592>").size(), 1u);
}

TEST(qkspawn_names, application_path_and_priority_class) {
  struct row {
    const char* path;
    const char* application;
  } rows[] = {{"C:\\Tools\\Prog", "c:\\tools\\prog.exe"},
              {"C:\\Tools\\Prog.", "c:\\tools\\prog"},
              {"D:\\x\\prog.EXE", "d:\\x\\prog.exe"},
              {"D:\\x\\exe", "d:\\x\\exe.exe"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(qkspawn::application_path(upath(r.path, 2)).to_std(), r.application);
  }
  EXPECT_EQ(qkspawn::priority_class(0), 10);  // background
  EXPECT_EQ(qkspawn::priority_class(2), -5);  // above normal
  EXPECT_EQ(qkspawn::priority_class(1), 0);
}

TEST(qkspawn_names, environment_helpers) {
  ::setenv("QKT_ENV_A", "one", 1);
  qkspawn::environment env = qkspawn::currentenv_to_assoc();
  size_t found = 0;
  for (const auto& [name, value] : env)
    if (name == "QKT_ENV_A") found += value == "one";
  EXPECT_EQ(found, 1u);
  ::unsetenv("QKT_ENV_A");

  env = {{"PATH", "/bin"}, {"Path", "other"}, {"EMPTY", ""}};
  strassoc vars;
  vars.set("PATH", "/given");
  vars.set("NEW", "x");
  qkspawn::environment kept = env;
  qkspawn::merge_environment(kept, vars, false);
  qkspawn::merge_environment(env, vars, true);
  // Names keep their case: "Path" is another variable than "PATH".
  EXPECT_EQ(qkspawn::make_environment_block(env),
            (std::vector<std::string>{"PATH=/given", "Path=other", "EMPTY=", "NEW=x"}));
  EXPECT_EQ(qkspawn::make_environment_block(kept),
            (std::vector<std::string>{"PATH=/bin", "Path=other", "EMPTY=", "NEW=x"}));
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
