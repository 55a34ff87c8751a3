// subscript: one run of a user's pre or post script. A hook names the script (its file name and
// arguments) and a list of clauses (a description, a time-out, what to do on failure...); the
// runner finds the file in <sysdir>/scripts, runs it with the hook's variables and its own four
// (VELMORA_SCRIPT_DESCRIPTION, VELMORA_VARDIR, VELMORA_BINDIR, VELMORA_SYSDIR), logs what it wrote
// and tells the hook whether to go on, skip, or end the process.
//
// The script must be one plain file name inside the scripts folder (no folder part, not "." or
// "..", and its real path inside the folder). It is executed directly with an argument vector, so
// it needs its own "#!" line and exec bit; no shell ever reads the arguments. Scripts for the
// Windows script host (".vbs", ".js", the cscript clauses) cannot run here and fail as a spawn
// failure. The script runs in a process group of its own, and a time-out kills the whole group; so
// does a cancel of the run (the application's cancel event, set by SIGINT, SIGTERM or the
// application's cancel, and the hook's own cancel when it gives one): the group is told to stop
// at once and killed the cancel delay later, and a script started after the cancel gets the delay
// to run. A cancelled script's failure neither skips nor ends anything: the cancel decides.
// Its own exit code is what its log lines and its result show. An "env" clause sets only names
// that begin with CLAUSE_ENV_PREFIX (then letters, digits and underscores): any other name could
// change what runs (the loader's, a shell's or an interpreter's variables) or what the runner
// tells the script, and such a clause is ignored with a warning.
//
// Thread safety: one subscript serves one hook call on one thread; its reader threads are joined
// before the output is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "options/client_config_flags.h"
#include "spawn/arglist.h"
#include "spawn/qkspawn.h"
#include "spawn/qkspawnpipe.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class subscript {
 public:
  // A cancel of the run besides the application's cancel event: requested is asked while the script
  // runs (from the script's thread); delay_ms is the time a told script has to end (0: the spawn
  // layer's kill grace).
  struct cancel_watch {
    std::function<bool()> requested;
    uint32_t delay_ms = 0;
  };

  // run()'s answers to the hook.
  enum : int { GO_ON = 0, SKIP = 1, STOP = 2 };
  static constexpr uint32_t DEFAULT_TIMEOUT_SECONDS = 3600;
  // The characters refused anywhere on a script's command line.
  static constexpr const char* FORBIDDEN = "|&;<>";
  // The names an "env" clause may set begin with this.
  static constexpr const char* CLAUSE_ENV_PREFIX = "VELMORA_USER_";

  // Reads the clauses, then takes the script list: a single element is split at blanks (double
  // quotes group) unless the "stringlist-args" clause is set. options is not owned and must outlive
  // the object.
  subscript(const client_config_flags* options, const stringlist& script, const stringlist& clauses);
  ~subscript();
  subscript(const subscript&) = delete;
  subscript& operator=(const subscript&) = delete;

  // Runs the script: GO_ON, SKIP (skip-on-error and the script failed) or STOP (exit-on-error and
  // the script failed, or could not be run).
  int run();
  // Runs the built command line and logs its output; the script's result.
  int32_t spawn_and_process(const arglist& args);
  // Starts the script with output pipes as the clauses ask; 0, or the error of the failed start.
  int32_t spawn(const upath& executable, const arglist& args, const qkspawn::vartable& vars, int env_mode);
  // The script's exit code; error WAIT_TIMED_OUT after timeout_ms (0: no limit).
  int32_t wait(int32_t& error, uint32_t timeout_ms);
  // Joins the readers and logs standard error, then standard output, each between its banners.
  void log_output();

  // Exit-on-error, unless an "exit-on-error" clause decided it already.
  void set_exit_on_error(bool value);
  void set_cancel_watch(cancel_watch watch) { cancel_ = std::move(watch); }
  // One variable of the script's environment; an empty name is ignored.
  void setenv(const ustring& name, const ustring& value);

  const stringlist& script() const { return script_; }
  const ustring& description() const { return description_; }
  bool exit_on_error() const { return exit_on_error_; }
  bool skip_on_error() const { return skip_on_error_; }
  bool stringlist_args() const { return stringlist_args_; }
  bool use_cscript() const { return use_cscript_; }
  bool use_cscript_raw() const { return use_cscript_raw_; }
  uint32_t timeout_seconds() const { return timeout_seconds_; }
  bool create_stdout_pipe() const { return create_stdout_pipe_; }
  bool create_stderr_pipe() const { return create_stderr_pipe_; }
  const qkspawn::vartable& environment() const { return environment_; }
  // -1 until a run decided it; 0 success, 1 script file missing, else the script's own exit code
  // (128 + the signal's number when a signal ended it), a spawn error or EXIT_SCRIPTTIMEOUT.
  int32_t result() const { return result_; }
  // The script was started and ended by itself (the result is its exit code).
  bool script_ran() const { return ran_; }
  // A cancel of the run ended the script (the result is EXIT_CANCELED).
  bool cancelled() const { return cancelled_; }

 private:
  void read_clause(const ustring& clause);
  // True when the value was understood (and the setting set).
  bool read_boolean(const ustring& value, bool& setting);
  // The answer of run() for the result.
  int answer() const;
  // Whether the run is being cancelled: the application's cancel event, or the watch's own.
  bool cancel_requested() const;
  // Waits for the script's end within timeout_ms (0: no limit), or until a cancel of the run ends
  // it: its exit code, with error 0, WAIT_TIMED_OUT, or a wait's error.
  int32_t wait_or_cancel(int32_t& error, uint32_t timeout_ms);

  const client_config_flags* options_;
  stringlist script_;
  ustring description_ = "no-script-text-description";
  bool exit_on_error_given_ = false;
  bool exit_on_error_ = false;
  bool skip_on_error_ = false;
  bool stringlist_args_ = false;
  bool use_cscript_ = false;
  bool use_cscript_raw_ = false;
  uint32_t timeout_seconds_ = DEFAULT_TIMEOUT_SECONDS;
  bool create_stdout_pipe_ = true;
  bool create_stderr_pipe_ = true;
  qkspawn::vartable environment_;
  int32_t result_ = -1;
  bool timed_out_ = false;
  bool ran_ = false;
  bool cancelled_ = false;
  cancel_watch cancel_;
  // The readers go first (stderr, then stdout; each joins its thread), then the process.
  std::unique_ptr<qkspawn> process_;
  std::unique_ptr<qkspawnpipe> stdout_reader_, stderr_reader_;
};

// The entry point of the hooks: nothing for an empty script list; otherwise runs the script with
// the hook's variables (entries with an empty name left out) and the cancel watch, and answers
// GO_ON or SKIP. On STOP
// it logs Error <7001>, records the run status and ends the process through the option object's
// exit: with the script's own exit code b as 0x20000000 | b, the time-out's EXIT_SCRIPTTIMEOUT, or
// EXIT_MISC when the script did not run.
int run_subscript_hook(const client_config_flags* options, const qkspawn::vartable& vars, const stringlist& script,
                       const stringlist& clauses, const ustring& hook,
                       const subscript::cancel_watch& cancel = subscript::cancel_watch());

// Plain command runs: the banner as Info, the command run (without pipes, or with its output
// captured and logged, standard output first), "<5917>Back from" with the command's own exit code.
// With stop_on_failure a non-zero exit code ends the process as run_subscript_hook does, after
// <5918> and <5919>. The exit code; 1 when the program cannot be started, -1 (no pipes) or -2
// (captured) after a time-out of timeout_secs (0: none) killed it.
int subscript_run_command_nopipes(const ustring& banner, const ustring& description, const arglist& args,
                                  const qkspawn::vartable* vars, uint32_t timeout_secs, bool stop_on_failure);
int subscript_run_command(const ustring& banner, const ustring& description, const arglist& args,
                          const qkspawn::vartable* vars, uint32_t timeout_secs, bool stop_on_failure);
