#include "ctl/qktarpipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_table.h"
#include "ctl/engine_args.h"
#include "options/uapp.h"
#include "path/upath.h"
#include "spawn/child_end.h"
#include "spawn/qkspawn.h"

namespace {

// The controller's trace lines go to the debug log whenever it is on.
bool pipe_trace() { return debug::tracing(); }

// The one lock of every controller's close_stdio, made on first use.
std::mutex& stdio_lock() {
  static std::mutex lock;
  return lock;
}

// A wait given in seconds by an option, in scaled milliseconds: 0 seconds (or less) is no limit,
// as the options have it; any other never comes out as 0.
uint32_t option_wait_ms(int32_t seconds) {
  if (seconds <= 0) return qksql_qktarpipe_ctl::NO_LIMIT;
  return static_cast<uint32_t>(std::min<int64_t>(qksql_qktarpipe_ctl::NO_LIMIT - 1,
                                                 std::max<int64_t>(1, qk_scaled_ms(int64_t{seconds} * 1000))));
}

}  // namespace

// ---- qktarpipe ----

qktarpipe::qktarpipe(int flags) : engine_name_("qktar"), flags_(flags) {
  args_.add(ustring("case_sensitive"), ustring("false"));
  args_.add_int(ustring("max-streams"), 1);
}

qktarpipe::~qktarpipe() = default;

uint32_t qktarpipe::spawn_flags(int flags) {
  uint32_t spawn = qkspawn::close_fds | qkspawn::wait_input_idle | qkspawn::noinherit_pipes;
  if (flags & writes_stdin)
    spawn |= qkspawn::stdin_pipe | qkspawn::stdin_binary | qkspawn::stdout_fd | qkspawn::stderr_fd;
  if (flags & reads_stdout) spawn |= qkspawn::stdout_pipe | qkspawn::stdout_binary;
  return spawn;
}

uint32_t qktarpipe::engine_spawn_flags(int flags) {
  return (spawn_flags(flags) & ~static_cast<uint32_t>(qkspawn::stderr_fd)) | qkspawn::stderr_pipe;
}

// ---- qksql_qktarpipe_ctl ----

qksql_qktarpipe_ctl::qksql_qktarpipe_ctl(ctl_table* table, ctl_messagep message, int flags,
                                         const qktarpipe_settings& settings)
    : qktarpipe(flags), settings_(settings) {
  if (!message) {
    debug::error("ERROR: message is NULL");
    return;
  }
  table_ = table;
  workorder_ = message;
  cid_ = message->get_cid();
  pid_ = message->get_pid();
  wid_ = message->get_wid();
  key_ = message->getkey();
}

qksql_qktarpipe_ctl::qksql_qktarpipe_ctl(const qksql_qktarpipe_ctl& other)
    : qktarpipe(other),
      cid_(other.cid_),
      pid_(other.pid_),
      wid_(other.wid_),
      key_(other.key_),
      table_(other.table_),
      workorder_(other.workorder_),
      settings_(other.settings_) {}

qksql_qktarpipe_ctl::~qksql_qktarpipe_ctl() {
  if (manager_) {
    // The manager's loop ends once the engine's end is reported; an engine that does not end in
    // time is ended, so this never waits for ever.
    if (threads_started_ && spawn_) {
      int32_t retcode = -1;
      if (!spawn_->wait_finished(ctl_scaled_ms(END_WAIT_MS), retcode)) {
        output::msg(output::WARNING, "CTL: engine process %d of workorder %s did not end, killing it",
                    spawn_->get_pid(), wid_.image().c_str());
        spawn_->killit();
        spawn_->wait_finished(0, retcode);
      }
    }
    manager_->join();
    manager_->ctl_queuep_exchange(ctl_queuep());
    if (table_) table_->remove_manager(key_);
  }
  close_stdio();
  flagfile_.remove();
}

bool qksql_qktarpipe_ctl::start() {
  if (!workorder_ || !table_) {
    if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::start without a work order or control table");
    return false;
  }
  const ustring pid_text = pid_.image_number_first();
  const ustring wid_text = wid_.image();
  // The child's queue pair.
  state_ = ctl_statep(new ctl_state(cid_, pid_, wid_, ustring(), ctl_queuep(), ctl_queuep()));

  // Where the engine calls back.
  callback_port_ = table_->get_listen_port(option_wait_ms(settings_.callbackporttimeoutsecs));
  if (callback_port_ <= 0) {
    callback_port_ = -1;
    if (pipe_trace()) debug::printf("Unable to allocate callback port for PID %s.", pid_text.c_str());
    return false;
  }

  // The engine's command line; its secrets go into its private flag file.
  if (!settings_.options) {
    if (pipe_trace())
      debug::printf("No options to build the engine's arguments for workorder %s (pid:%s).", wid_text.c_str(),
                    pid_text.c_str());
    return false;
  }
  const flags_account& opts = *settings_.options;
  add_ctl_args(args_, key_, callback_port_, pid_, wid_, ustring("qktar"), opts, settings_.prefix);
  add_engine_args(args_, engine_name_, opts);
  const ustring folder =
      !settings_.flagfile_folder.isempty() ? settings_.flagfile_folder : child_flagfile::folder_under(opts.vardir);
  if (!flagfile_.take_secrets(args_, folder, engine_name_ + "-" + engine_log_key(wid_, pid_))) {
    if (pipe_trace())
      debug::printf("Unable to write the flag file for workorder %s (pid:%s).", wid_text.c_str(), pid_text.c_str());
    return false;
  }

  // The spawn thread.
  const uint32_t flags = engine_spawn_flags(flags_);
  const ustring exe = opts.bindir.isempty() ? engine_name_ : opts.bindir + "/" + engine_name_;
  logged_line_ = args_.image(true);
  if (pipe_trace()) debug::printf("Spawning new ctl plug-in '%s'", opts.vardir.c_str());
  output::msg(output::INFO, "Spawning '%s' (%s)", exe.c_str(), logged_line_.c_str());
  spawn_ = ctl_spawnp(new ctl_spawn(upath(exe, 1), args_, opts.vardir.isempty() ? upath() : upath(opts.vardir, 1),
                                    state_, nullptr, flags));
  // An engine that never calls back is ended once the start wait is over; the application's cancel
  // reaches the engine, which is ended the cancel delay later.
  if (settings_.subprocesstimeoutsecs > 0) spawn_->set_callback_wait(option_wait_ms(settings_.subprocesstimeoutsecs));
  spawn_->pass_on_cancel(settings_.aftercanceldelaysecs > 0 ? option_wait_ms(settings_.aftercanceldelaysecs) : 0);

  // The manager, registered and passing progress and the wrap-up to the supervisor.
  manager_ = ctl_man_handle(new ctl_man(key_, table_, state_, spawn_));
  table_->enter_manager(key_, manager_);
  manager_->ctl_queuep_exchange(table_->get_sup_recvq());
  manager_->start();
  threads_started_ = true;

  // The engine runs.
  if (!spawn_->wait_started_unless_ended(option_wait_ms(settings_.subprocesstimeoutsecs))) {
    if (pipe_trace())
      debug::printf("Timeout waiting on spawn for workorder %s (pid:%s).", wid_text.c_str(), pid_text.c_str());
    // An engine that starts after all would wait for a work order that never comes.
    spawn_->killit();
    return false;
  }
  size_pipes();

  // Its sub-work order.
  if (pipe_trace()) {
    ustring image;
    workorder_->log_image(image, "\n");
    debug::printf("Posting message to sub-plugin: %s", image.c_str());
  }
  if (!manager_->post_message(workorder_, table_->get_sup_recvq())) {
    if (pipe_trace())
      debug::printf("Unable to post the work order to workorder %s (pid:%s).", wid_text.c_str(), pid_text.c_str());
    spawn_->killit();
    return false;
  }
  return true;
}

void qksql_qktarpipe_ctl::size_pipes() const {
  for (int index : {0, 1}) {
    const int fd = stdio(index);
    if (fd < 0) continue;
    if (::fcntl(fd, F_SETPIPE_SZ, PIPE_SIZE) < 0 && pipe_trace())
      debug::printf("qksql_qktarpipe_ctl: pipe %d keeps its size: %s", fd, ustrerror(errno).c_str());
  }
}

int qksql_qktarpipe_ctl::stdio(int index) const {
  if (!spawn_ || stdio_closed_.load(std::memory_order_acquire)) return -1;
  return spawn_->get_stdio(index);
}

bool qksql_qktarpipe_ctl::wait(int32_t& exit_code) {
  int32_t retcode = -1;
  if (!spawn_ || !threads_started_ || !spawn_->wait_finished(0, retcode)) {
    output::msg(output::ERROR, "<12323>Timeout on wait for sub-process");
    return false;
  }
  exit_code = retcode;
  if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::wait spawn returned %d", retcode);
  // The engine has read its flag file long ago.
  flagfile_.remove();
  if (retcode == 0) {
    spawn_->join();
    return true;
  }
  output::msg(output::INFO, "Plugin exited with '%s'",
              child_end_text(engine_name_, retcode, spawn_->last_error_line()).c_str());
  return false;
}

std::string qksql_qktarpipe_ctl::last_error_line() const {
  int32_t retcode = -1;
  if (!spawn_ || !threads_started_ || !spawn_->wait_finished(1, retcode)) return std::string();
  return spawn_->last_error_line();
}

bool qksql_qktarpipe_ctl::wait_exit(int32_t& exit_code, int32_t timeout_ms) {
  if (!spawn_ || !threads_started_) return false;
  const uint32_t ms = timeout_ms == 0 ? 1 : timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms);
  int32_t retcode = -1;
  if (!spawn_->wait_finished(ms, retcode)) return true;
  exit_code = retcode;
  return false;
}

bool qksql_qktarpipe_ctl::cancel() {
  ctl_manp found = table_ ? table_->lookup_manager(key_) : ctl_manp();
  auto* manager = dynamic_cast<ctl_man*>(found.get());
  if (!manager) return false;
  const ctl_spawnp spawn = manager->get_spawn();
  // A run in its final stage (the work order terminated, the application aborted) sends nothing
  // more on the control channel: a cancel posted now would wait on the queue while the engine went
  // on working until the delay ended it.
  const bool channel_closed = runstage::stage() >= RSTAGE_FINAL;
  if (channel_closed || !manager->send_cancel(pid_.image_number_first())) {
    // The engine can no longer be told: it is ended instead.
    if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::cancel not sent to %s, ending the engine", key_.c_str());
    if (spawn) spawn->killit();
    return true;
  }
  if (settings_.aftercanceldelaysecs <= 0) return true;
  // The engine has the delay to end by itself; then it is ended, also when the caller cannot wait
  // for it (a writer blocked on the engine's full pipe ends with it).
  const uint32_t delay = option_wait_ms(settings_.aftercanceldelaysecs);
  if (!spawn) {
    uapp::wait_for_cancel(delay);
    return true;
  }
  spawn->kill_after(delay);
  int32_t retcode = -1;
  spawn->wait_finished(delay, retcode);
  return true;
}

bool qksql_qktarpipe_ctl::close_stdio() {
  std::lock_guard<std::mutex> hold(stdio_lock());
  const bool closed = stdio_closed_.load(std::memory_order_acquire);
  if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::close_stdio() %d", closed ? 1 : 0);
  if (!closed) {
    if (const int fd = get_stdin(); fd >= 0) {
      if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::close_stdio about to call ::close(get_stdin() = %d)", fd);
      ::close(fd);
    }
    if (const int fd = get_stdout(); fd >= 0) {
      if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::close_stdio about to call ::close(get_stdout() = %d)", fd);
      ::close(fd);
    }
    stdio_closed_.store(true, std::memory_order_release);
  }
  if (pipe_trace()) debug::printf("qksql_qktarpipe_ctl::close_stdio done");
  return true;
}
