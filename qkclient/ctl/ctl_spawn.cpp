/*
 * Runs one child process on a thread of its own and carries the outcome back to the work order's
 * state and log. The constructors only prepare the process object; body starts the child, sits in
 * a sliced wait that also acts on the watch settings, drains the error pipe and then publishes the
 * results, raising the finished event last. A kill and the start meet under one mutex, while the
 * process id, return code and armed kill time are atomics that other threads use without it.
 */
#include "ctl/ctl_spawn.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_reports.h"
#include "options/uapp.h"
#include "platform/sysio.h"
#include "spawn/child_end.h"
#include "text/datetime.h"
#include "text/format.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

namespace {

bool spawn_trace() { return ctl_tracing(0x40); }

// The agent program, named as the realm of a child that could not be started or waited for.
constexpr int32_t AGENT_APP_TYPE = 9;

ustring error_text(int32_t code, int32_t source) { return platerror(code, source).describe(); }

// The program's name: its path's last element.
ustring program_name(const upath& executable) {
  // A path without elements has no last one, so its full image stands in for the name.
  const int32_t n = executable.numelems();
  return n > 0 ? executable.element(n - 1) : executable.image();
}

}  // namespace

namespace {

// The child calls back over TLS when the local listener speaks it.
void add_tls_flag(arglist& args) {
  if (!ctl_listen::uses_tls()) return;
  if (spawn_trace()) debug::printf("ctl_spawn::ctl_spawn adding ctlusessl flag");
  args.add("ctlusessl", "true");
}

}  // namespace

ctl_spawn::ctl_spawn(const upath& executable, const arglist& args, const upath& directory, ctl_statep state,
                     const int* fds, uint32_t flags)
    : threadbase("ctl_spawn"), state_(std::move(state)), executable_(executable), kill_at_ms_(INT64_MAX) {
  // Without a state process_ stays null: body then returns at once and sets neither event, so a
  // wait on one ends only by its time limit.
  if (!state_) {
    debug::error("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn");
    return;
  }
  if (fds) fds_ = {fds[0], fds[1], fds[2]};
  // The flag goes into a copy, as the caller's list is const; the other constructor adds it to the
  // state's own list instead.
  arglist list = args;
  add_tls_flag(list);
  process_ = std::make_unique<qkspawn>(executable, list, directory, flags);
  if (spawn_trace()) debug::printf("ctl_spawn::ctl_spawn starting");
}

ctl_spawn::ctl_spawn(ctl_statep state) : threadbase("ctl_spawn"), state_(std::move(state)), kill_at_ms_(INT64_MAX) {
  if (!state_) {
    debug::error("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn");
    return;
  }
  // One backslash anywhere makes the path a Windows one. For C:\tools\run.exe the last separator
  // is at index 8, so element 0 becomes the text from index 9 on, run.exe; a program without a
  // separator is used whole.
  const ustring program = state_->get_program();
  // A Windows path names the program after its last "\\"; a path of this system after its last "/".
  const bool windows = program.find_char(0, '\\') >= 0;
  executable_ = upath(program, windows ? 2 : 1);
  const int32_t cut = program.rfind_char(windows ? '\\' : '/');
  state_->args.exename(cut >= 0 ? program.substr(static_cast<uint64_t>(cut) + 1, 0) : program);
  add_tls_flag(state_->args);
  const uint32_t flags = state_->is_spawn_6000() ? 0x6000 : 0x4000;
  process_ = std::make_unique<qkspawn>(executable_, state_->args, upath(), flags);
  if (spawn_trace()) debug::printf("ctl_spawn::ctl_spawn starting pid:%d", static_cast<int>(running_id()));
}

ctl_spawn::~ctl_spawn() {
  // The thread uses the process object, the events and the state until its very end: it must be
  // gone before they are. A child that outlives the wait is ended, so the join cannot hang.
  if (running_id() != 0 && process_) {
    if (!finished_.wait(static_cast<uint32_t>(qk_scaled_ms(FINISH_WAIT_MS)))) {
      if (spawn_trace()) debug::printf("ctl_spawn::~ctl_spawn child still running, ending it");
      killit();
    }
  }
  join();
  if (spawn_trace()) debug::printf("ctl_spawn::~ctl_spawn finishing, retcode %d", retcode());
}

uint32_t ctl_spawn::start_child() {
  std::lock_guard<std::mutex> hold(lock_);
  // fds_ goes in with the caller's descriptors and is read after the start for the parent's ends,
  // both by body and by get_stdio.
  uint32_t error = process_->spawn(nullptr, 0, fds_.data());
  if (error == 0) {
    pid_.store(process_->process_id(), std::memory_order_release);
    // The local listener takes this work order's greeting only from this process.
    if (state_) state_->set_child_pid(process_->process_id());
    // Killed before it ran: it ends now, and the wait reads that as a cancel.
    if (killed_) process_->kill();
  }
  return error;
}

void ctl_spawn::killit() {
  if (spawn_trace()) debug::printf("ctl_spawn::killit");
  if (!process_) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Set even when no child exists yet. If the kill takes the lock first, pid_ is still -1 and
  // start_child sees the flag; if the start was first, pid_ is set and the kill below reaches the
  // child.
  killed_ = true;
  if (pid_.load(std::memory_order_acquire) != -1) process_->kill();
}

void ctl_spawn::body() {
  if (!process_) {
    if (spawn_trace()) debug::printf("ctl_spawn::body called with no qkspawn");
    return;
  }
  const widtype wid = state_ ? state_->get_wid() : widtype(ustring(), -1);
  const ustring wid_image = wid.image();
  const ustring exe = executable_.image();
  const std::shared_ptr<ctl_worklog> log = state_ ? state_->get_workorder_log() : nullptr;
  if (log) {
    log->write(output::INFO, format_string_std("Executable : %s", exe.c_str()));
    log->write(output::INFO, format_string_std("Args       : %s", process_->get_arglist().image(true).c_str()));
  }
  // This realm stands for a failed start. A failed wait adds a word to it, and a completed wait
  // replaces it with the plug-in's.
  ustring realm = ustring("Tool ") + program_name_of_type(AGENT_APP_TYPE);

  ustring text;
  int32_t exit_code;
  const uint32_t start_error = start_child();
  // On this path started_ is never set and the spawner's error serves as the exit code; the common
  // tail below still reports it and raises finished_.
  if (start_error != 0) {
    const auto code = static_cast<int32_t>(start_error);
    output::msg(output::ERROR, "<6684>Unable to execute plugin (%s) for workorder %s, spawn failed with %s",
                exe.c_str(), wid_image.c_str(), error_text(code, platerror::SOURCE_RUNTIME).c_str());
    text = "Unable to execute plugin";
    exit_code = code;
    if (state_) {
      state_->set_finish_time(datetime::now());
      state_->set_error_message(text);
    }
  } else {
    // A standard error piped here is the thread's to read.
    if (process_->flags() & qkspawn::stderr_pipe) errors_fd_ = fds_[2];
    // Set only after the descriptors and the process id are in place, because get_stdio reads fds_
    // without a lock on the strength of this event.
    started_.set();
    const int32_t pid = get_pid();
    // The sequence -1 alone does not tell a browse, since the wid used without a state has it too;
    // the name must match as well.
    const bool browse = wid.seq == -1 && wid.get_name() == "Browse";
    if (browse)
      output::msg(output::INFO, "<6685>Browse process %d (%s) started", pid, exe.c_str());
    else
      output::msg(output::INFO, "<6686>Process %d (%s) for workorder %s started", pid, exe.c_str(), wid_image.c_str());
    if (spawn_trace()) {
      debug::printf("ctl_spawn::body main workorder control thread started\n");
      debug::printf("ctl_spawn::body() waiting");
    }
    int32_t wait_error = 0;
    exit_code = wait_for_child(wait_error);
    // Must come before the exit text is built, as it fills last_error_line_.
    finish_child_errors();
    // A child whose own words were read is named by them and the byte it exited with: the byte's
    // run-status text would name a failure it did not report (exit 1 reads as a failed login).
    const bool own_words = (process_->flags() & qkspawn::stderr_pipe) && exit_code != 0 && wait_error == 0;
    text = own_words ? child_end_text(program_name(executable_), exit_code, last_error_line_)
                     : error_text(exit_code, platerror::SOURCE_SYSTEM);
    if (browse)
      output::msg(output::INFO, "<6687>Browse process %d (%s) finished (%s)", pid, exe.c_str(), text.c_str());
    else
      output::msg(output::INFO, "<6688>Process %d (%s) finished (%s)", pid, exe.c_str(), text.c_str());
    if (spawn_trace())
      debug::printf("ctl_spawn::body() after wait '%s', process '%s'",
                    error_text(wait_error, platerror::SOURCE_RUNTIME).c_str(), text.c_str());
    // Taken after the error pipe was drained, so it can lie a little later than the child's real
    // end when something still held the pipe.
    if (state_) state_->set_finish_time(datetime::now());
    if (wait_error != 0) {
      const ustring wait_text = error_text(wait_error, platerror::SOURCE_RUNTIME);
      output::msg(output::WARNING, "<6689>CTL workorder \"%s\" wait returned '%s'", wid_image.c_str(),
                  wait_text.c_str());
      if (log)
        log->write(output::WARNING,
                   format_string_std("Workorder \"%s\" wait returned '%s'", wid_image.c_str(), wait_text.c_str()));
      realm += " wait";
    } else {
      realm = ustring("Plugin ") + (state_ ? state_->get_pid().image_number_first() : ustring());
      if (exit_code != 0) {
        output::msg(output::WARNING, "<6690>CTL workorder \"%s\" non-zero exit status '%s'", wid_image.c_str(),
                    text.c_str());
        if (log)
          log->write(output::WARNING,
                     format_string_std("Workorder \"%s\" non-zero exit status '%s'", wid_image.c_str(), text.c_str()));
      }
    }
    if (state_) state_->set_error_message(text);
  }
  if (state_) state_->set_exit_code(exit_code);
  // The log came from the state, so state_ is not null here. The finish time was stored on both
  // branches above, and the record reads it back.
  if (log)
    ctl_reports::write_workorder_finished(*log, wid, state_->get_pid(), state_->get_start_time(),
                                          state_->get_finish_time(), exit_code, text, realm);
  // Stored before the event, so that whoever wakes in wait_finished reads the final code and not
  // the initial -1.
  retcode_.store(exit_code, std::memory_order_release);
  if (state_) {
    ctl_messagep notify(new ctl_message(
        xml_messagep(new xml_message(ctl_message::type_image(ctl_message::type::subprocess_exit_notify)))));
    state_->enq_recv(notify, ctl_queuep());
  } else if (spawn_trace()) {
    debug::printf("ctl_spawn::body, no state!");
  }
  finished_.set();
}

bool ctl_spawn::wait_started(uint32_t milliseconds) const { return started_.wait(milliseconds); }

bool ctl_spawn::wait_started_unless_ended(uint32_t milliseconds) const {
  // In slices, so that a thread that could not start the child ends the wait at once.
  constexpr uint32_t kSliceMs = 50;
  for (uint32_t waited = 0;;) {
    // A wait of 120 ms runs in slices of 50, 50 and 20. The lower bound of 1 matters for a time of
    // 0, which the event would take as no limit. The subtraction cannot wrap, because the loop
    // returns once waited reaches milliseconds.
    const uint32_t slice = std::max<uint32_t>(1, std::min(kSliceMs, milliseconds - waited));
    if (wait_started(slice)) return true;
    waited += slice;
    // The child may have started and ended between the two waits, so the start is looked at once
    // more before the answer is false.
    if (finished_.wait(1)) return wait_started(1);
    if (waited >= milliseconds) return false;
  }
}

bool ctl_spawn::wait_finished(uint32_t milliseconds, int32_t& retcode) const {
  if (!finished_.wait(milliseconds)) return false;
  retcode = this->retcode();
  return true;
}

int ctl_spawn::get_stdio(int index) const {
  if (index < 0 || index > 2 || !started_.is_set()) return -1;
  // A set started_ means body had a process object, so process_ is not null here.
  if (index == 2 && (process_->flags() & qkspawn::stderr_pipe)) return -1;
  return fds_[static_cast<size_t>(index)];
}

bool ctl_spawn::child_ended_within(uint32_t milliseconds) {
  // Without a pipe to read, or once it is closed, the wait for the child itself takes up the
  // slice.
  if (errors_fd_ < 0) return process_->has_ended(milliseconds);
  pollfd watch{errors_fd_, POLLIN, 0};
  const int r = ::poll(&watch, 1, static_cast<int>(milliseconds));
  // A closed pipe also wakes the poll; the read then closes the descriptor, and later calls wait
  // on the process instead of spinning on the hang-up. Reading during the run also keeps the child
  // from blocking on a full pipe.
  if (r > 0) read_child_errors();
  return process_->has_ended(0);
}

bool ctl_spawn::read_child_errors() {
  if (errors_fd_ < 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(errors_fd_, buffer, sizeof buffer);
  // Nothing was read, but the descriptor is still open, so the caller may come back.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    ::close(errors_fd_);
    errors_fd_ = -1;
    return false;
  }
  // Whole lines go on to our own standard error, each in one write, so they do not cut into the
  // lines of this program; a line that grows past the buffer goes on as it is.
  errors_partial_.append(buffer, static_cast<size_t>(n));
  const size_t whole = errors_partial_.rfind('\n');
  // With abc, a newline and de held, the newline is at index 3: four bytes go out and de stays.
  // Without a newline, up to 4096 bytes are held back and anything longer goes out whole.
  const size_t pass = whole != std::string::npos               ? whole + 1
                      : errors_partial_.size() > sizeof buffer ? errors_partial_.size()
                                                               : 0;
  if (pass > 0) {
    (void)sysio::write_all(2, errors_partial_.data(), pass);
    errors_partial_.erase(0, pass);
  }
  // The last bytes are enough for the last line.
  errors_tail_.append(buffer, static_cast<size_t>(n));
  // The tail may grow to four line lengths and is then cut to its last two, so bytes are not moved
  // on every read.
  if (errors_tail_.size() > 4 * kChildLineMax) errors_tail_.erase(0, errors_tail_.size() - 2 * kChildLineMax);
  return true;
}

void ctl_spawn::finish_child_errors() {
  if (errors_fd_ >= 0) {
    // What the child left running may hold the pipe, and even go on writing: the rest is read
    // for a bounded time.
    const int64_t until = ctl_steady_ms() + 4 * ERRORS_DRAIN_MS;
    pollfd watch{errors_fd_, POLLIN, 0};
    while (ctl_steady_ms() < until) {
      const int r = ::poll(&watch, 1, ERRORS_DRAIN_MS);
      if (r < 0 && errno == EINTR) continue;
      // A result of 0 means a full ERRORS_DRAIN_MS passed with nothing new; that, a poll error or
      // the end of the pipe stops the drain.
      if (r <= 0 || !read_child_errors()) break;
    }
    if (errors_fd_ >= 0) {
      ::close(errors_fd_);
      errors_fd_ = -1;
    }
  }
  // An unfinished last line gets its newline here, so this program's next output does not continue
  // it.
  if (!errors_partial_.empty()) {
    errors_partial_ += '\n';
    (void)sysio::write_all(2, errors_partial_.data(), errors_partial_.size());
    errors_partial_.clear();
  }
  // The leading colons pick the free function; the member of the same name would hide it.
  last_error_line_ = ::last_error_line(errors_tail_);
}

bool ctl_spawn::set_user(const ustring& user) { return process_ && process_->set_user(user); }

void ctl_spawn::set_callback_wait(uint32_t milliseconds) { callback_wait_ms_ = milliseconds; }

void ctl_spawn::pass_on_cancel(uint32_t kill_ms) {
  pass_on_cancel_ = true;
  cancel_kill_ms_ = kill_ms;
}

void ctl_spawn::kill_after(uint32_t milliseconds) {
  const int64_t at = ctl_steady_ms() + milliseconds;
  int64_t armed = kill_at_ms_.load();
  // Only an earlier time replaces the armed one: with 5000 armed, 8000 changes nothing and 3000 is
  // stored. A failed exchange reloads armed, so a time set meanwhile by another thread is compared
  // again.
  while (at < armed && !kill_at_ms_.compare_exchange_weak(armed, at)) {
  }
}

// Uses state_ unchecked: wait_for_child calls it only when there is a state.
void ctl_spawn::pass_on_cancel_now() {
  if (spawn_trace()) debug::printf("ctl_spawn: the application was cancelled, cancelling process %d", get_pid());
  ctl_messagep cancel(new ctl_message(ctl_message::type::cancel));
  cancel->set_req_cancel(state_->get_pid(), state_->get_wid(), "qkagent");
  const ctl_queue::retcode ret = state_->enq_recv(cancel, ctl_queuep());
  if (ret != ctl_queue::enqueued_ret)
    output::msg(output::MSG_ERROR, "<6621>CTL: Unable to cancel plug-in %s:%s (%s)",
                state_->get_pid().image_number_first().c_str(), state_->get_wid().image(true).c_str(),
                ctl_queue::retcode_image(ret));
  // Armed whether or not the cancel could be queued, so the child is ended in either case.
  if (cancel_kill_ms_ > 0) kill_after(cancel_kill_ms_);
}

int32_t ctl_spawn::wait_for_child(int32_t& wait_error) {
  const int64_t started = ctl_steady_ms();
  bool watch_callback = callback_wait_ms_ > 0 && state_;
  bool watch_cancel = pass_on_cancel_ && state_;
  while (!child_ended_within(WATCH_SLICE_MS)) {
    if (watch_cancel && cancel_event_made() && cancel_event().is_set()) {
      // Cleared first, so the cancel is passed on once although the event stays set in later
      // slices.
      watch_cancel = false;
      pass_on_cancel_now();
    }
    const int64_t now = ctl_steady_ms();
    // Looked at before the time limit, so a child that greeted during the last slice is not ended.
    if (watch_callback && state_->is_greeted()) watch_callback = false;
    if (watch_callback && now - started >= callback_wait_ms_) {
      watch_callback = false;
      output::msg(output::MSG_ERROR,
                  "CTL: process %d (%s) for workorder %s did not call back within %g seconds, ending it", get_pid(),
                  executable_.image().c_str(), state_->get_wid().image(true).c_str(), callback_wait_ms_ / 1000.0);
      // The loop goes on after a kill; it is left only once the child has really ended.
      killit();
    }
    if (now >= kill_at_ms_.load()) {
      // Disarmed so that the kill is not repeated in each slice; a later kill_after can arm it
      // again.
      kill_at_ms_ = INT64_MAX;
      if (spawn_trace()) debug::printf("ctl_spawn: ending process %d as armed", get_pid());
      killit();
    }
  }
  // The child has already ended here, so this call collects its exit code and any wait error.
  return process_->wait(wait_error, 0);
}
