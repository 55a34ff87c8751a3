// qkspawn: one child program, started and kept hold of. The argument list becomes the child's
// argument vector by the Windows C run-time rules (the child sees the words a Windows child
// would); its Windows command-line image, with secrets masked, serves the log lines only. The
// three standard streams can go to pipes whose other ends the caller receives, or to descriptors
// the caller hands over. The environment is inherited or built from the current one and a table
// of variables. Every child runs at background priority in a process group of its own, so a kill
// reaches the programs it started too. A relative program path names a file from the caller's
// folder, whatever folder the child starts in.
//
// Only the child's standard streams reach it: every other descriptor is closed in the child,
// whoever opened it and however. Waits go through a process descriptor, and the exit status is
// kept once read, so waiting again answers the same. The ended child is reaped only when the
// object goes, so its process group stays its own until then and what is left of the group can be
// ended safely. Exit codes are the run-status codes of the program family: a non-zero exit byte b
// reads as 0x20000000 | b, a child ended by our kill as EXIT_CANCELED and one ended by any other
// signal (also one that had died before our kill) as EXIT_FATALSIGNAL. A child that does not speak
// the run-status table (a user's script, a plain command) answers its own exit code instead
// (set_own_exit_codes).
//
// Thread safety: one thread owns the object; wait(), has_ended() and kill() may run on different
// threads at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
  // The environment as a list of (name, value) in order. Names are compared with their case here,
  // unlike the keys of a vartable.
  using environment = std::vector<std::pair<std::string, std::string>>;

  qkspawn(const upath& executable, const arglist& args, const upath& directory, uint32_t flags);
  qkspawn(const qkspawn&) = delete;
  qkspawn& operator=(const qkspawn&) = delete;
  // Releases what the object holds and reaps a child that has ended; never ends the child.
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
  // The child is a user's script or a plain command, not a program of the family: wait answers its
  // own exit code (0 to 255), or 128 + the signal's number when a signal ended it.
  void set_own_exit_codes(bool on) { own_exit_codes_ = on; }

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
  // True once the child has ended (or when there is none to wait for), waiting up to timeout_ms
  // for it (0: not at all). Reads no status and writes no trace: a watcher's short look.
  bool has_ended(uint32_t timeout_ms);
  // Ends the child and its process group: SIGTERM to both, then, after a grace that ends early when
  // the child has ended, SIGKILL to whatever is left of the group. A child that had ended already
  // is not signalled (and its status stays the one it ended with). 0, or -1.
  int kill();
  // The same with a grace of grace_ms (KILL_GRACE_MS, scaled, for kill()).
  int kill(int64_t grace_ms);
  // Ends with SIGKILL whatever is still running in the process group of a child that has ended
  // (programs it started and left behind). Nothing while the child runs.
  void end_group();
  // 0 background, 2 above normal, anything else normal. 0, or -1 with Error <5592>.
  int change_priority(int n);
  // The priority of a priority number: on this system its nice value (background +10, above
  // normal -5, normal 0).
  static int priority_class(int n);
  // The Windows application path of an executable path, for log lines: its "\" image lower-cased;
  // a trailing "." is dropped, else ".exe" is appended unless it ends in ".exe" already. The
  // program is run from its path unchanged (file names here keep their case).
  static ustring application_path(const upath& executable);

  // The environment helpers of spawn's modes. The current environment in order (an entry whose
  // first "=" leads, or that has none, is all name; an empty name is left out).
  static environment currentenv_to_assoc();
  // The variables of the table into the environment: a name present already gets the table's
  // value only with replace, any other is added at the end.
  static void merge_environment(environment& env, const vartable& vars, bool replace);
  // "name=value" for every entry whose name or value is not empty, in order: what the child gets.
  static std::vector<std::string> make_environment_block(const environment& env);

  // Captured run: starts the program with both output pipes (logon credentials as set_logon),
  // waits up to timeout_ms (0: without limit), then hands the collected standard output and error
  // (each with "\n" line ends) to out and err; a stream that wrote nothing leaves its file as it
  // was. The exit code; 1 when the program cannot be started (Warning <6028>); -2 when the wait
  // timed out, after the child and its process group were killed.
  // With a time-out nothing waits without limit: once the child has ended, its output is drained
  // for a bounded time, then what is left of its process group is ended and the read ends closed
  // (a program it left behind holding the pipes does not hold up the run). With own_exit_codes the
  // program's own exit code is answered (set_own_exit_codes).
  static int run_and_wait(const upath& exe, const arglist& args, fileref& out, fileref& err, const vartable* vars,
                          const ustring& domain, const ustring& user, const ustring& password, int env_mode,
                          uint32_t timeout_ms, bool own_exit_codes = false);
  // A run without pipes: the exit code; 1 when it cannot be started; -1 when the wait of
  // timeout_secs (0: without limit) timed out and the child was killed.
  static int run_and_wait_nopipes(const upath& exe, const arglist& args, uint32_t timeout_secs, const vartable* vars,
                                  int env_mode, bool own_exit_codes = false);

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
  // Reads the status of a child that has ended, leaving it unreaped (WNOHANG in flags: without
  // waiting); true once the status is known. Under status_lock_.
  bool read_status_locked(int flags);
  int32_t exit_code_locked() const;
  // One signal to the child and to its process group. Under status_lock_, while the child is
  // unreaped. 0, or the error number.
  int signal_group_locked(int sig);

  upath exe_;
  arglist args_;
  upath dir_;
  uint32_t flags_;
  ustring domain_, user_, password_;
  std::optional<identity> token_;

  int32_t pid_ = -1;
  int pidfd_ = -1;
  bool own_exit_codes_ = false;
  std::mutex status_lock_;
  bool killed_ = false;   // our kill reached the child while it ran; guarded by status_lock_
  bool ended_ = false;    // the status below is known; guarded by status_lock_
  int status_code_ = 0;   // siginfo si_code of the end, guarded by status_lock_
  int status_value_ = 0;  // exit byte or signal number, guarded by status_lock_
};
