#include "spawn/qkspawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/proccntl.h"

extern char** environ;

namespace {

// Bit 0x20000 of trace word 1: the spawner's detailed trace lines.
bool tracing() { return xflag_bit(1, 0x20000); }

std::atomic<qkspawn::wrapper_event_hook> wrapper_hook{nullptr};

// The process-descriptor calls, made directly (the C library's declarations are not usable from C++
// everywhere).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits "name=value" at its first "=": an entry whose only "=" leads (or that has none) is all
// name.
std::pair<std::string, std::string> split_entry(const char* entry) {
  const char* eq = strchr(entry, '=');
  if (!eq || eq == entry) return {entry, std::string()};
  return {std::string(entry, eq), std::string(eq + 1)};
}

// The child's environment for modes 1, 2 and others (mode 0 inherits and builds none).
std::vector<std::string> build_environment(const qkspawn::vartable* vars, int mode) {
  qkspawn::environment env;
  if (mode == 1 || mode == 2) env = qkspawn::currentenv_to_assoc();
  if (vars) qkspawn::merge_environment(env, *vars, mode != 2);
  return qkspawn::make_environment_block(env);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// poll() on one descriptor for up to ms (negative: without limit), through signals. 1 readable,
// 0 timed out, -1 with errno.
int poll_for(int fd, int64_t ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int slice = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left < 0) left = 0;
      slice = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && ms >= 0 && clock::now() >= deadline) return 0;
  }
}

const char* const kStreamNames[3] = {"stdin", "stdout", "stderr"};

// In a forked child before its exec: no signal blocked, every signal at its default action (as
// the spawn attributes give a child started by posix_spawn). Only async-signal-safe calls.
void start_with_default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int64_t qk_scaled_ms(int64_t ms) {
  static const int64_t scale = [] {
    const char* text = getenv("QK_TIME_SCALE");
    if (!text || !*text) return int64_t{1};
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || *end || v < 1) {
      debug::warn("QK_TIME_SCALE '%s' is not a positive integer; waits are not scaled", text);
      return int64_t{1};
    }
    return static_cast<int64_t>(v);
  }();
  return ms / scale;
}

qkspawn::qkspawn(const upath& executable, const arglist& args, const upath& directory, uint32_t flags)
    : exe_(executable), args_(args), dir_(directory), flags_(flags) {
  if (tracing())
    debug::printf("qkspawn::qkspawn 2 executable_path:%s execution_directory:%s", exe_.image().c_str(),
                  dir_.image().c_str());
}

qkspawn::~qkspawn() {
  if (pid_ != -1) {
    // The ended child is reaped now (one still running is left as it is); until here its process
    // group could not pass to another.
    std::lock_guard<std::mutex> hold(status_lock_);
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (ended_ ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void qkspawn::set_logon(const ustring& domain, const ustring& user, const ustring& password) {
  domain_ = domain;
  user_ = user;
  password_ = password;
}

std::optional<qkspawn::identity> qkspawn::read_identity(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  identity id{};
  bool have_uid = false, have_gid = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "Uid:") {
      unsigned long real = 0, effective = 0;
      have_uid = static_cast<bool>(words >> real >> effective);
      id.uid = static_cast<uid_t>(effective);
    } else if (key == "Gid:") {
      unsigned long real = 0, effective = 0;
      have_gid = static_cast<bool>(words >> real >> effective);
      id.gid = static_cast<gid_t>(effective);
    } else if (key == "Groups:") {
      unsigned long g;
      while (words >> g) id.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!have_uid || !have_gid) return std::nullopt;
  return id;
}

bool qkspawn::set_user(const ustring& user) {
  int pid = proccntl::find_proc(user);
  if (pid < 0) {
    output::msg(output::ERROR, "<8447>Could not find a process run by user %s", user.c_str());
    token_.reset();
    return false;
  }
  return set_process_token(static_cast<uint32_t>(pid));
}

bool qkspawn::set_process_token(uint32_t pid) {
  token_ = read_identity(pid);
  if (!token_)
    output::msg(output::WARNING, "<6543>Unable to obtain access token for process %d", static_cast<int>(pid));
  return token_.has_value();
}

void qkspawn::add_args(const stringlist& list) {
  if (list.size() > 0) args_.add_list(list);
}

void qkspawn::set_wrapper_event_hook(wrapper_event_hook hook) { wrapper_hook.store(hook); }

qkspawn::environment qkspawn::currentenv_to_assoc() {
  environment env;
  for (char** e = environ; e && *e; ++e) {
    auto entry = split_entry(*e);
    if (!entry.first.empty()) env.push_back(std::move(entry));
  }
  return env;
}

void qkspawn::merge_environment(environment& env, const vartable& vars, bool replace) {
  for (const ustring& key : vars.keys()) {
    ustring value;
    vars.lookup(key, value);
    std::string name = key.to_std(), text = value.to_std();
    auto it = env.begin();
    while (it != env.end() && it->first != name) ++it;
    if (it == env.end())
      env.emplace_back(std::move(name), std::move(text));
    else if (replace)
      it->second = std::move(text);
  }
}

std::vector<std::string> qkspawn::make_environment_block(const environment& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env)
    if (!name.empty() || !value.empty()) out.push_back(name + "=" + value);
  return out;
}

ustring qkspawn::application_path(const upath& executable) {
  ustring path = executable.image(ustring("\\")).lower();
  const int32_t n = path.bytelength();
  if (n > 0 && path.last_char() == '.') return path.substr(0, static_cast<uint64_t>(n - 1));
  if (n >= 4 && path.substr(static_cast<uint64_t>(n - 4), 0) == ustring(".exe")) return path;
  return path + ".exe";
}

qkspawn::command qkspawn::build_command(const arglist& args) {
  command out;
  const int32_t n = args.size();
  ustring taken;  // the unmasked arguments after the program name
  for (int32_t i = 0; i < n; ++i) {
    if (i >= MAX_ARGS) {
      output::msg(output::ERROR, "<6629>Too many arguments in commandline, unable to add \"%s\"",
                  args.arg_image(i, true).c_str());
      continue;
    }
    ustring arg = args[i], shown = args.arg_image(i, true);
    if (i == 0) {
      int32_t slash = arg.rfind_char('\\');
      if (slash >= 0) arg = shown = arg.substr(static_cast<uint64_t>(slash) + 1, 0);
      out.argv.push_back(arg.to_std());
      // The command-line image names a program whose name holds a blank "arg0".
      if (arg.find_char(0, ' ') >= 0) arg = shown = ustring("arg0");
    } else {
      if (tracing()) debug::printf("qkspawn::spawn execargs[%d] '%s' (arg%d)", i, shown.c_str(), i);
      taken = taken + " " + arg;
    }
    out.line = out.line.isempty() ? arg : out.line + " " + arg;
    out.masked = out.masked.isempty() ? shown : out.masked + " " + shown;
  }
  // The arguments carry their own quotes: the words are read back by the C run-time rules, after a
  // program word of their own.
  stringlist words = command_line_to_argv(ustring("p") + taken);
  for (int32_t i = 1; i < words.size(); ++i) out.argv.push_back(words[static_cast<uint64_t>(i)].to_std());
  return out;
}

uint32_t qkspawn::spawn(const vartable* vars, int env_mode, int* fds) {
  if (pid_ != -1) {
    debug::printf("qkspawn::spawn proc_id %d already running", pid_);
    return 0;
  }
  debug::printf("qkspawn::spawn executable_path '%s'", exe_.image().c_str());
  command cmd = build_command(args_);
  debug::printf("qkspawn::spawn new command line '%s'", cmd.masked.c_str());

  // Standard streams: [stream][0 read end, 1 write end].
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  if (fds) {
    for (int s = 0; s < 3; ++s) {
      const uint32_t pipe_bit = 0x1u << s, fd_bit = 0x10u << s;
      if (!(flags_ & pipe_bit)) continue;
      if (flags_ & fd_bit) {
        debug::printf("qkspawn::create_stdio_pipe() %s pipe creation & descriptor usage both requested",
                      kStreamNames[s]);
        flags_ &= ~fd_bit;
      }
      if (::pipe2(pipes[s], O_CLOEXEC) != 0) {
        int err = errno;
        debug::printf("qkspawn::create_stdio_pipe() %s pipe creation failed with %s", kStreamNames[s],
                      ustrerror(err).c_str());
        output::msg(output::WARNING, "<9923>Failed to create %s pipe", kStreamNames[s]);
        flags_ &= ~pipe_bit;
        pipes[s][0] = pipes[s][1] = -1;
      }
    }
    if (tracing()) {
      debug::printf("Pipes allocated %d/%d %d/%d %d/%d", pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1],
                    pipes[2][0], pipes[2][1]);
      debug::printf("File descriptors %d %d %d", fds[0], fds[1], fds[2]);
    }
  }
  // What becomes the child's descriptor 0, 1 and 2 (-1: the parent's own).
  int child_fd[3] = {-1, -1, -1};
  if (fds) {
    for (int s = 0; s < 3; ++s) {
      if (flags_ & (0x1u << s))
        child_fd[s] = pipes[s][s == 0 ? 0 : 1];
      else if ((flags_ & (0x10u << s)) && fds[s] >= 0)
        child_fd[s] = fds[s];
    }
  }

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (env_mode != 0) {
    env_texts = build_environment(vars, env_mode);
    envp = pointers(env_texts);
  }
  std::vector<char*> argv = pointers(cmd.argv);

  uint32_t error = 0;
  std::string path, dir, reason;
  if (!exe_.native(path, &reason)) {
    debug::printf("qkspawn: %s", reason.c_str());
    error = ENOENT;
  }
  if (!error && !path.empty() && path[0] != '/') {
    // A relative program path names a file from our folder, not from the one the child starts in.
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here)) {
      path = std::string(here) + "/" + path;
    } else {
      error = static_cast<uint32_t>(errno);
      debug::printf("qkspawn: the current folder for '%s' cannot be read", path.c_str());
    }
  }
  if (!error && !dir_.isempty() && !dir_.native(dir, &reason)) {
    debug::printf("qkspawn exedir: %s", reason.c_str());
    error = ENOENT;
  }
  debug::printf("qkspawn calling CreateProcess(\"%s\") with '%s' in '%s' (program %s)", application_path(exe_).c_str(),
                cmd.masked.c_str(), dir.c_str(), path.c_str());
  // Logon credentials come first and take no identity: a held one is used up all the same.
  const bool logon = !user_.isempty() && !domain_.isempty() && !password_.isempty();
  if (logon)
    debug::printf("qkspawn: logon credentials of %s\\%s serve network access only; the child runs as this user",
                  domain_.c_str(), user_.c_str());

  char** child_env = env_mode != 0 ? envp.data() : environ;
  pid_t pid = -1;
  if (!error && token_ && !logon) {
    // An identity change and the directory are applied in a child of our own; an exec failure
    // comes back through a close-on-exec pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error = static_cast<uint32_t>(errno);
    } else {
      const identity id = *token_;
      const int nice = priority_class(0);
      const bool same_identity = id.uid == ::geteuid() && id.gid == ::getegid();
      pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        int err = 0;
        ::setpgid(0, 0);
        start_with_default_signals();
        for (int s = 0; s < 3 && !err; ++s) {
          if (child_fd[s] < 0) continue;
          // dup2 onto itself keeps close-on-exec: clear it instead.
          if (child_fd[s] == s ? ::fcntl(s, F_SETFD, 0) < 0 : ::dup2(child_fd[s], s) < 0) err = errno;
        }
        // Nothing but the standard streams goes on to the program, whoever opened it: every other
        // descriptor closes at the exec (the report pipe stays usable until then).
        if (!err && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) err = errno;
        if (!err && !dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
        ::setpriority(PRIO_PROCESS, 0, nice);
        // Our own identity needs no change (and no privilege); another is taken whole or not at all.
        if (!err && !same_identity) {
          if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0)
            err = errno;
        }
        if (!err) {
          ::execve(path.c_str(), argv.data(), child_env);
          err = errno;
        }
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
      }
      ::close(report[1]);
      if (pid < 0) {
        error = static_cast<uint32_t>(errno);
      } else {
        int err = 0;
        ssize_t n;
        do n = ::read(report[0], &err, sizeof err);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof err)) {
          error = static_cast<uint32_t>(err);
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
          pid = -1;
        }
      }
      ::close(report[0]);
    }
  } else if (!error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and every signal at its default action, whatever
    // the spawning thread blocks or the process ignores (a program that takes its ending
    // signals by sigwait blocks them in every thread; ignored ones would pass through exec).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    for (int s = 0; s < 3; ++s)
      if (child_fd[s] >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd[s], s);
    // Nothing but the standard streams goes on to the program, whoever opened it and however.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    error = static_cast<uint32_t>(::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), child_env));
    if (error) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The background priority; a child that already ran on a moment at normal priority is harmless.
    if (!error) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority_class(0));
  }
  // An identity serves one attempt.
  token_.reset();

  if (error) {
    debug::printf("qkspawn CreateProcess failed with %d", static_cast<int>(error));
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return error;
  }
  pid_ = pid;
  pidfd_ = open_pidfd(pid);
  if (pidfd_ < 0) debug::error("qkspawn::spawn pidfd_open(%d) failed: %s", pid, ustrerror(errno).c_str());

  if (fds) {
    if (flags_ & close_fds)
      for (int s = 0; s < 3; ++s)
        if ((flags_ & (0x10u << s)) && fds[s] >= 0) close_fd(fds[s]);
    for (int s = 0; s < 3; ++s) {
      if (!(flags_ & (0x1u << s))) continue;
      // The parent keeps the write end of standard input and the read ends of the others.
      const int keep = s == 0 ? 1 : 0;
      close_fd(pipes[s][1 - keep]);
      fds[s] = pipes[s][keep];
    }
  }
  return 0;
}

bool qkspawn::read_status_locked(int flags) {
  if (ended_) return true;
  siginfo_t info{};
  int r;
  // The child stays unreaped (WNOWAIT) until the object goes: its process group stays its own.
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
  while (r < 0 && errno == EINTR);
  if (r < 0 || info.si_pid == 0) return false;
  ended_ = true;
  status_code_ = info.si_code;
  status_value_ = info.si_status;
  return true;
}

int32_t qkspawn::exit_code_locked() const {
  const int b = status_value_ & 0xff;
  if (status_code_ == CLD_EXITED) {
    if (own_exit_codes_) return b;
    return b == 0 ? EXIT_OK : static_cast<int32_t>(0x20000000u | static_cast<uint32_t>(b));
  }
  if (own_exit_codes_) return 128 + status_value_;
  // Only our own kill of a running child is a cancel; any other death by a signal is a crash.
  const bool ours = killed_ && (status_value_ == SIGTERM || status_value_ == SIGKILL);
  return ours ? EXIT_CANCELED : EXIT_FATALSIGNAL;
}

int32_t qkspawn::wait(int32_t& error, uint32_t timeout_ms) {
  error = 0;
  if (tracing()) debug::printf("qkspawn::wait(%lu) for procid %d", static_cast<unsigned long>(timeout_ms), pid_);
  if (pid_ == -1) return -1;
  if (pid_ == static_cast<int32_t>(getpid())) {
    output::msg(output::ERROR, "<5334>qkspawn::wait() %d attempt to wait on self!", pid_);
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    if (ended_) return exit_code_locked();
  }
  int r = pidfd_ >= 0 ? poll_for(pidfd_, timeout_ms == 0 ? -1 : static_cast<int64_t>(timeout_ms)) : 1;
  if (r == 0) {
    error = WAIT_TIMED_OUT;
    return -1;
  }
  const int poll_error = errno;
  std::lock_guard<std::mutex> hold(status_lock_);
  errno = 0;
  if (r < 0 || !read_status_locked(0)) {
    error = r < 0 ? poll_error : errno ? errno : ECHILD;
    output::msg(output::ERROR, "<5335>qkspawn::wait() attempt to wait returned %d", error);
    return -1;
  }
  return exit_code_locked();
}

bool qkspawn::has_ended(uint32_t timeout_ms) {
  if (pid_ == -1) return true;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    if (ended_) return true;
  }
  if (pidfd_ >= 0) return poll_for(pidfd_, timeout_ms) != 0;
  std::lock_guard<std::mutex> hold(status_lock_);
  return read_status_locked(WNOHANG);
}

int qkspawn::signal_group_locked(int sig) {
  int r = pidfd_ >= 0 ? signal_pidfd(pidfd_, sig) : ::kill(pid_, sig);
  int err = r < 0 && errno != ESRCH ? errno : 0;
  // The child is unreaped, so its process group is still its own (and may outlive it).
  if (::kill(-pid_, sig) < 0 && errno != ESRCH && err == 0) err = errno;
  return err;
}

int qkspawn::kill() { return kill(qk_scaled_ms(KILL_GRACE_MS)); }

int qkspawn::kill(int64_t grace_ms) {
  if (pid_ == -1) {
    output::msg(output::ERROR, "<5275>qkspawn::kill() TerminateProcess() failed %d %d", pid_, ESRCH);
    return -1;
  }
  if (wrapper_event_hook hook = wrapper_hook.load(); hook && hook(pid_)) return 0;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    // A child that has died already (of whatever) is no child of ours to end: its status stays.
    if (read_status_locked(WNOHANG)) return 0;
    killed_ = true;
    if (int err = signal_group_locked(SIGTERM)) {
      output::msg(output::ERROR, "<5275>qkspawn::kill() TerminateProcess() failed %d %d", pid_, err);
      return -1;
    }
  }
  if (pidfd_ >= 0) poll_for(pidfd_, grace_ms);
  // Whatever of the group outlived the grace (the child too, when it ignored the request) ends now,
  // also when a waiter on another thread has read the child's end meanwhile.
  std::lock_guard<std::mutex> hold(status_lock_);
  if (int err = signal_group_locked(SIGKILL)) {
    output::msg(output::ERROR, "<5275>qkspawn::kill() TerminateProcess() failed %d %d", pid_, err);
    return -1;
  }
  return 0;
}

void qkspawn::end_group() {
  if (pid_ == -1) return;
  std::lock_guard<std::mutex> hold(status_lock_);
  if (read_status_locked(WNOHANG)) ::kill(-pid_, SIGKILL);
}

int qkspawn::priority_class(int n) {
  switch (n) {
    case 0:
      return 10;
    case 2:
      return -5;
    default:
      return 0;
  }
}

int qkspawn::change_priority(int n) {
  int err = ESRCH;
  if (pid_ != -1) {
    // An ended child is not running at any priority (it is only kept unreaped).
    std::lock_guard<std::mutex> hold(status_lock_);
    if (!read_status_locked(WNOHANG)) {
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), priority_class(n)) == 0) return 0;
      err = errno;
    }
  }
  output::msg(output::ERROR, "<5592>qkspawn::change_priority(%d) process %d received %s", n, pid_,
              ustrerror(err).c_str());
  return -1;
}
