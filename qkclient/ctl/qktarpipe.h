// qktarpipe: one run of the engine program for one backup or restore stream. The engine is not
// given its job on the command line: it is started as a managed child of the control channel,
// calls back on the local listener, receives its sub-work order as a control message, and the
// stream's data passes through one of its standard streams (the plug-in writes the engine's
// standard input for a backup and reads its standard output for a restore).
//
// qktarpipe is the interface the database task uses; qksql_qktarpipe_ctl drives the engine as a
// control-channel sub-plug-in. The owner's order of calls:
//   construct (direction 1 backup, 2 restore) -> start -> get_stdin / get_stdout -> the transfer
//   -> cancel (when the transfer failed or the work was cancelled) -> close_stdio -> wait (unless
//   cancelled) -> destroy.
//
// Thread safety: one owner thread calls start, the transfer, close_stdio and wait in sequence;
// the work-order manager and the spawn thread run beside it and meet it only through their events
// and the state. close_stdio is serialised process-wide, so two streams never close descriptors at
// the same moment. The destructor never waits without limit for a hung engine: after a bounded
// wait it ends the engine, then joins. Nor does a hung engine hold up its owner otherwise: one that
// does not call back within the start wait is ended, a cancelled one is ended the cancel delay
// after the cancel (which ends a write blocked on its full pipe), and the application's cancel
// (SIGINT, SIGTERM) cancels every engine that runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ctl/ctl_man.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_spawn.h"
#include "ctl/ctl_state.h"
#include "options/flags_account.h"
#include "spawn/arglist.h"
#include "spawn/child_flagfile.h"
#include "text/ustring.h"
#include "xml/ids.h"

class ctl_table;

class qktarpipe {
 public:
  // Data direction (the flags): the plug-in writes the engine's standard input, or reads its
  // standard output.
  enum : int { writes_stdin = 1, reads_stdout = 2 };

  // Engine name "qktar"; the arguments start with --case_sensitive="false" --max-streams="1".
  explicit qktarpipe(int flags);
  virtual ~qktarpipe();

  virtual bool start() = 0;
  // True when the engine ended with exit code 0; the exit code either way.
  virtual bool wait(int32_t& exit_code) = 0;
  virtual bool cancel() = 0;
  // The descriptor the plug-in writes the engine's standard input on, or reads its standard output
  // from; -1 until the engine runs, without such a pipe, and once closed.
  virtual int get_stdin() = 0;
  virtual int get_stdout() = 0;
  // Waits up to timeout_ms (0 counts as 1 ms, -1 waits without limit): true while the engine still
  // runs, false with the exit code once it has ended.
  virtual bool wait_exit(int32_t& exit_code, int32_t timeout_ms) = 0;
  // Closes the descriptors (once); always true.
  virtual bool close_stdio() = 0;
  // The engine's last line of standard error once it has ended (empty: none, or not known).
  virtual std::string last_error_line() const { return std::string(); }

  void set_flags(int flags) { flags_ = flags; }
  int get_flags() const { return flags_; }
  void set_engine_name(const ustring& name) { engine_name_ = name; }
  const ustring& get_engine_name() const { return engine_name_; }
  // Extra engine arguments, before start: a bare word, --name="value", --name.
  void add_value(const ustring& value) { args_.add_value(value, false); }
  void add_arg(const ustring& name, const ustring& value) { args_.add(name, value); }
  void add_flag(const ustring& name) { args_.add_flag(name); }
  const arglist& get_args() const { return args_; }

  // The spawn flags (qkspawn) of a direction: always close_fds, wait_input_idle and
  // noinherit_pipes; a pipe in binary mode for each direction bit; for standard input the engine's
  // output and error go to the plug-in's own.
  static uint32_t spawn_flags(int flags);
  // The flags an engine is started with: those of its direction, its standard error piped to the
  // plug-in, which passes it on to its own and keeps the last line (the engine's reason).
  static uint32_t engine_spawn_flags(int flags);

 protected:
  ustring engine_name_;
  arglist args_;
  int flags_;
};

// What an engine run reads of the plug-in's options. The plug-in fills it from its option table;
// the defaults are the options' own. A wait of 0 seconds is no limit.
struct qktarpipe_settings {
  // Folders, account, server and verbosity for the engine's arguments (not owned; must outlive the
  // controller). Required by start.
  const flags_account* options = nullptr;
  ustring prefix;  // leads the engine's log-file name
  // The private folder of the engine's flag file (its secrets); empty: "<vardir>/flags".
  ustring flagfile_folder;
  int32_t callbackporttimeoutsecs = 10;
  int32_t subprocesstimeoutsecs = 30;
  int32_t aftercanceldelaysecs = 5;
};

class qksql_qktarpipe_ctl : public qktarpipe {
 public:
  // How long the destructor waits for an engine that still runs before it ends it (milliseconds,
  // scaled by QK_TIME_SCALE).
  static constexpr uint32_t END_WAIT_MS = ctl_man::EXIT_WAIT_MS;
  // An option's wait of 0 seconds: a wait in milliseconds without limit.
  static constexpr uint32_t NO_LIMIT = UINT32_MAX;
  // The size asked for the engine's data pipe: larger pipes move a stream with fewer switches
  // between the plug-in and the engine. A system that allows less keeps its own size.
  static constexpr int PIPE_SIZE = 1 << 20;

  // The work order's table and message (its client, plug-in and work-order ids and its key are
  // copied). Without a message: the trace "ERROR: message is NULL", and start fails.
  qksql_qktarpipe_ctl(ctl_table* table, ctl_messagep message, int flags,
                      const qktarpipe_settings& settings = qktarpipe_settings());
  // Copies the table, message, ids, key, settings and the engine's name and arguments; nothing
  // started.
  qksql_qktarpipe_ctl(const qksql_qktarpipe_ctl& other);
  qksql_qktarpipe_ctl& operator=(const qksql_qktarpipe_ctl&) = delete;
  ~qksql_qktarpipe_ctl() override;

  // Makes the child's state, reads the listener's port, builds the engine's arguments (its secrets
  // into a private flag file), registers a work-order manager for the child, starts it (which
  // starts the engine), waits for the engine to run and posts the sub-work order. False, after one
  // trace line, when any step fails; an engine that starts after a start time-out is ended, and so
  // is one that has not called back within subprocesstimeoutsecs of its start.
  bool start() override;
  bool wait(int32_t& exit_code) override;
  // Sends the engine a cancel through its manager and ends it aftercanceldelaysecs later unless it
  // has ended by then (0: no pause and no end; the manager's own silence rule still applies). The
  // call pauses up to that delay, less when the engine ends sooner. May be called from another
  // thread than the owner's, which may be blocked writing to the engine. False without a
  // registered manager. A run in its final stage (RunStage) sends nothing more on the control
  // channel: there the engine is ended at once.
  bool cancel() override;
  int get_stdin() override { return stdio(0); }
  int get_stdout() override { return stdio(1); }
  bool wait_exit(int32_t& exit_code, int32_t timeout_ms) override;
  bool close_stdio() override;
  std::string last_error_line() const override;

  const ustring& get_key() const { return key_; }
  // 0 before start, -1 when none was obtained.
  int32_t get_callback_port() const { return callback_port_; }
  // The logged (masked) image of the engine's command line once start has built it.
  const ustring& get_logged_line() const { return logged_line_; }
  ctl_statep get_state() const { return state_; }
  ctl_spawnp get_spawn() const { return spawn_; }
  ctl_man_handle get_manager() const { return manager_; }

 private:
  // The spawn's descriptor of a stream, -1 unless the engine runs and stdio is still open.
  int stdio(int index) const;
  // Widens the data pipes to PIPE_SIZE.
  void size_pipes() const;

  id_record cid_;
  pidtype pid_;
  widtype wid_;
  ustring key_;
  ctl_table* table_ = nullptr;
  ctl_statep state_;
  ctl_spawnp spawn_;
  ctl_messagep workorder_;
  ctl_man_handle manager_;
  int32_t callback_port_ = 0;
  std::atomic<bool> stdio_closed_{false};

  qktarpipe_settings settings_;
  bool threads_started_ = false;  // the manager (and through it the spawn thread) was started
  ustring logged_line_;
  // Holds the engine's secrets; removed once the engine has ended.
  child_flagfile flagfile_;
};
