// ctl_spawn: the thread that runs one managed child program for one work order. It starts the
// program through the process spawner, signals the start, waits for the program's end, records
// the finish time, exit code and exit text in the work order's ctl_state, writes a
// workorder_finished record into the work order's own log when the state has one, and tells the
// work order's manager through the state's receive queue (one subprocess_exit_notify). The
// finished event is set on every path once the body has a process to run.
//
// While the child runs the thread watches, in slices of WATCH_SLICE_MS, for what its owner asked:
// a child that does not call back in time is ended, the application's cancel is passed on to the
// child (its manager is asked to cancel it, and it is ended a delay later), and a kill armed by
// kill_after is carried out. A child whose standard error the flags pipe to the parent
// (qkspawn::stderr_pipe) has it read by the thread: each line is passed on to the parent's own
// standard error as it comes, and the last line that holds more than blanks is kept, so that the
// child's own reason can be named beside its exit code.
//
// Thread safety: other threads meet the thread through the two events, the state's receive queue,
// killit() and kill_after(), which may run while the thread waits for the child (or is about to
// start it: a child started after a kill is ended at once). The watch settings are made before
// the thread starts. The descriptors are read only once the started event is set. The destructor
// ends a child that outlives its wait and joins the thread before anything the thread uses goes
// away.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/refcounter.h"
#include "ctl/ctl_state.h"
#include "path/upath.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "spawn/arglist.h"
#include "spawn/qkspawn.h"

QK_HANDLE(ctl_spawn);

class ctl_spawn : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_spawn")
  // How long the destructor waits for the thread before it ends the child (scaled by QK_TIME_SCALE).
  static constexpr int64_t FINISH_WAIT_MS = 15000;
  // The slices in which the thread looks at what it watches while the child runs.
  static constexpr uint32_t WATCH_SLICE_MS = 100;
  // How long the standard error of an ended child is read on while nothing new comes (four times
  // that at most in all).
  static constexpr int ERRORS_DRAIN_MS = 500;

  // Program, arguments (element 0 the program's name), working directory (empty: the current
  // one), the caller's descriptors for the child (input, output, error; null: none) and the spawn
  // flags of qkspawn. Without a state nothing can be started. The thread is not started.
  ctl_spawn(const upath& executable, const arglist& args, const upath& directory, ctl_statep state, const int* fds,
            uint32_t flags);
  // The program and its arguments of the state (its program path, the name after the path's last
  // "\\" as element 0 of its argument list); the current folder; the flags 0x6000 when the state
  // asks for them (SPAWN_6000), else 0x4000.
  explicit ctl_spawn(ctl_statep state);
  ~ctl_spawn() override;

  void body() override;

  // Ends the child and its process group (qkspawn::kill); the thread's wait then returns.
  void killit();
  // True when the child was started within the time (0 waits without limit).
  bool wait_started(uint32_t milliseconds) const;
  // True once the child was started; false as soon as the thread ended without starting one, or
  // when the time is up (0 here is no time at all, not "without limit").
  bool wait_started_unless_ended(uint32_t milliseconds) const;
  // True, with the return code, when the thread finished within the time (0 waits without limit).
  bool wait_finished(uint32_t milliseconds, int32_t& retcode) const;
  // The child's process id; -1 before the start or without a process.
  int32_t get_pid() const { return pid_.load(std::memory_order_acquire); }
  // For index 0, 1 or 2 the parent's descriptor of that stream once the child was started (the
  // pipe end the spawner made, or the caller's descriptor); -1 otherwise, and for a standard error
  // piped to the thread, which reads it.
  int get_stdio(int index) const;
  // The last line the child wrote on its piped standard error (child_end.h's last_error_line);
  // empty without one. Read it once the thread has finished (wait_finished).
  const std::string& last_error_line() const { return last_error_line_; }
  // The child takes the identity of a running process of the user (qkspawn::set_user). Call
  // before the thread starts.
  bool set_user(const ustring& user);
  // The child must greet for its state on the local listener within the time after its start: one
  // that has not by then is ended, with an error naming it. 0 (the default): no such limit. Call
  // before the thread starts.
  void set_callback_wait(uint32_t milliseconds);
  // The application's cancel is passed on to the child while it runs: a cancel goes on the state's
  // receive queue (its manager forwards it) and, with kill_ms above 0, the child is ended kill_ms
  // later unless it has ended by then. Call before the thread starts.
  void pass_on_cancel(uint32_t kill_ms);
  // Ends the child the time from now unless it has ended by then; an earlier such end stays.
  void kill_after(uint32_t milliseconds);
  // The return code: -1 until the end, then the child's exit code or the spawner's error.
  int32_t retcode() const { return retcode_.load(std::memory_order_acquire); }
  ctl_statep get_state() const { return state_; }

 private:
  // The start under lock_, so that a kill and the start never meet half-way.
  uint32_t start_child();
  // The child's exit code (qkspawn::wait) once it has ended; meanwhile the watch.
  int32_t wait_for_child(int32_t& wait_error);
  // The application's cancel to the child's manager, as the supervisor's cancel of all plug-ins.
  void pass_on_cancel_now();
  // True once the child has ended, waiting up to milliseconds for it; meanwhile its piped standard
  // error is read as it comes.
  bool child_ended_within(uint32_t milliseconds);
  // Reads what the child's standard error holds now (passing its whole lines on); at its end the
  // descriptor is closed. False once it is closed.
  bool read_child_errors();
  // After the child's end: the rest of its standard error (bounded by ERRORS_DRAIN_MS without
  // new data, as what the child left running may hold it), then its last line.
  void finish_child_errors();

  ctl_statep state_;
  uevent started_;
  uevent finished_;
  std::atomic<int32_t> retcode_{-1};
  std::atomic<int32_t> pid_{-1};
  std::array<int, 3> fds_{-1, -1, -1};
  std::unique_ptr<qkspawn> process_;
  upath executable_;
  std::mutex lock_;      // the start against killit
  bool killed_ = false;  // guarded by lock_
  uint32_t callback_wait_ms_ = 0;
  bool pass_on_cancel_ = false;
  uint32_t cancel_kill_ms_ = 0;
  std::atomic<int64_t> kill_at_ms_;  // steady-clock milliseconds of an armed kill; none: the largest
  // The child's piped standard error, the thread's own: its descriptor (-1: none, or closed), the
  // end of a line not passed on yet, the last bytes read, and the last line once the child ended.
  int errors_fd_ = -1;
  std::string errors_partial_;
  std::string errors_tail_;
  std::string last_error_line_;
};
