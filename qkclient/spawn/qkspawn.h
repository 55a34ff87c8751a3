// qkspawn: one child program, started and kept hold of. The argument list becomes the child's
// argument vector by the Windows C run-time rules (the child sees the words a Windows child
// would); its Windows command-line image, with secrets masked, serves the log lines only. The
// three standard streams can go to pipes whose other ends the caller receives, or to descriptors
// the caller hands over. The environment is inherited or built from the current one and a table
// of variables. Every child runs at background priority in a process group of its own, so a kill
// reaches the programs it started too.
//
// Every descriptor made here is close-on-exec; only the child's standard streams reach it. Waits
// go through a process descriptor, and the exit status is kept once read, so waiting again
// answers the same. Exit codes are the run-status codes of the program family: a non-zero exit
// byte b reads as 0x20000000 | b, a child ended by our kill as EXIT_CANCELED and one ended by any
// other signal as EXIT_FATALSIGNAL.
//
// Thread safety: one thread owns the object; wait() may run on one thread while another calls
// kill() on the same object.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/tassoc.h"
#include "file/fileref.h"
#include "path/upath.h"
#include "spawn/arglist.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// A wait given in milliseconds, divided by the positive integer in QK_TIME_SCALE when that is set
// (tests shorten the long protocol waits with it); any other value is ignored with a warning.
int64_t qk_scaled_ms(int64_t ms);

class qkspawn {
 public:
  // Spawn flags.
  enum : uint32_t {
    stdin_pipe = 0x1,
    stdout_pipe = 0x2,
    stderr_pipe = 0x4,
    show_window = 0x8,  // no windows here
    stdin_fd = 0x10,
    stdout_fd = 0x20,
    stderr_fd = 0x40,
    close_fds = 0x80,
    stdin_binary = 0x100,  // pipes carry bytes unchanged in any case
    stdout_binary = 0x200,
    stderr_binary = 0x400,
    wait_input_idle = 0x800,      // no windows, nothing to wait for
    noinherit_pipes = 0x1000,     // always so: every pipe end is close-on-exec
    short_app_path = 0x2000,      // the path is passed unchanged in any case
    no_inherit_handles = 0x4000,  // always so: only the standard streams reach the child
    no_window = 0x10000,
  };

  // At most this many arguments (with the program name) reach the child.
  static constexpr int32_t MAX_ARGS = 1024;
  // The error of a wait that timed out.
  static constexpr int32_t WAIT_TIMED_OUT = -2;
  // Between the polite and the hard end of a kill (scaled by QK_TIME_SCALE).
  static constexpr int64_t KILL_GRACE_MS = 5000;

  using vartable = tassoc<ustring, ustring>;

  qkspawn(const upath& executable, const arglist& args, const upath& directory, uint32_t flags);
  qkspawn(const qkspawn&) = delete;
  qkspawn& operator=(const qkspawn&) = delete;
  // Releases what the object holds; never ends the child.
  ~qkspawn();

  // Logon credentials for network access only: the local identity stays the caller's, so they do
  // not change how the child starts here. Never logged.
  void set_logon(const ustring& domain, const ustring& user, const ustring& password);
  // Takes the identity (user, group and supplementary groups) of a running process of the named
  // account for the next spawn attempt only. None found: Error <8447>, false.
  bool set_user(const ustring& user);
  // The same for a given process; false (and no identity) when it cannot be read.
  bool set_process_token(uint32_t pid);

  void add_args(const stringlist& list);
  arglist get_arglist() const { return args_; }
  upath get_exe_path() const { return exe_; }
  uint32_t flags() const { return flags_; }
  // -1 while no child is recorded.
  int32_t process_id() const { return pid_; }

  // Starts the child; 0, or the error number of the failed start. A second call while a child is
  // recorded does nothing and answers 0. Environment mode: 0 inherits the current environment,
  // 1 adds the table's variables replacing current ones of the same name, 2 adds them only where
  // the name is not present yet, any other value passes the table's variables alone. fds is null
  // (standard streams inherited) or three descriptors (input, output, error): in, the caller's
  // descriptors for the fd bits; out, the parent's pipe ends for the pipe bits.
  uint32_t spawn(const vartable* vars, int env_mode, int* fds);
  uint32_t spawn_no_env(int* fds) { return spawn(nullptr, 0, fds); }

  // The child's exit code; -1 with no child, or with error WAIT_TIMED_OUT after timeout_ms
  // (0 waits without limit) while the child runs on, or with an error number when the wait failed.
  int32_t wait(int32_t& error, uint32_t timeout_ms);
  // Ends the child and its process group: SIGTERM, then SIGKILL after a grace. 0, or -1.
  int kill();
  // 0 background, 2 above normal, anything else normal. 0, or -1 with Error <5592>.
  int change_priority(int n);
  // The nice value of a priority number.
  static int priority_nice(int n);

  // Captured run: starts the program with both output pipes (logon credentials as set_logon),
  // waits up to timeout_ms (0: without limit), then hands the collected standard output and error
  // (each with "\n" line ends) to out and err; a stream that wrote nothing leaves its file as it
  // was. The exit code; 1 when the program cannot be started (Warning <6028>); -2 when the wait
  // timed out, after the child and its process group were killed.
  static int run_and_wait(const upath& exe, const arglist& args, fileref& out, fileref& err, const vartable* vars,
                          const ustring& domain, const ustring& user, const ustring& password, int env_mode,
                          uint32_t timeout_ms);
  // A run without pipes: the exit code; 1 when it cannot be started; -1 when the wait of
  // timeout_secs (0: without limit) timed out and the child was killed.
  static int run_and_wait_nopipes(const upath& exe, const arglist& args, uint32_t timeout_secs, const vartable* vars,
                                  int env_mode);

  // The command-line image of the taken arguments (masked for log lines, or not) and the words the
  // child receives, for a list. Over MAX_ARGS elements, the rest is left out, each with Error <6629>.
  struct command {
    ustring line;
    ustring masked;
    std::vector<std::string> argv;
  };
  static command build_command(const arglist& args);

  // A test hook standing in for the wrapper program's end event: when set, kill() calls it with the
  // child's process id first, and a true answer means the wrapper was asked to end (no signal).
  using wrapper_event_hook = bool (*)(int32_t pid);
  static void set_wrapper_event_hook(wrapper_event_hook hook);

 private:
  struct identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };
  static std::optional<identity> read_identity(uint32_t pid);
  // Reaps the child when it has ended; true once the status is known.
  bool reap(int flags);
  int32_t exit_code_locked() const;

  upath exe_;
  arglist args_;
  upath dir_;
  uint32_t flags_;
  ustring domain_, user_, password_;
  std::optional<identity> token_;

  int32_t pid_ = -1;
  int pidfd_ = -1;
  std::atomic<bool> killed_{false};
  std::mutex status_lock_;
  bool reaped_ = false;   // guarded by status_lock_
  int status_code_ = 0;   // siginfo si_code of the end, guarded by status_lock_
  int status_value_ = 0;  // exit byte or signal number, guarded by status_lock_
};
