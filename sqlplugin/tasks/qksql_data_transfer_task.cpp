#include "sqlplugin/tasks/qksql_data_transfer_task.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/qktarpipe.h"
#include "spawn/child_end.h"
#include "sqlplugin/tasks/task_settings.h"

namespace {

// The run is being cancelled (or has ended).
bool transfer_cancelled() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// The engine's data direction for the task's operation: it reads the backup from its standard
// input, writes the restore to its standard output, or neither.
int engine_mode(int32_t operation) {
  if (operation == qksql_task_base::OP_BACKUP) return qktarpipe::writes_stdin;
  if (operation == qksql_task_base::OP_RESTORE) return qktarpipe::reads_stdout;
  return 0;
}

// The slice in which an engine's end is awaited, so that a cancel meanwhile is seen.
constexpr int32_t kEngineWaitSliceMs = 200;

// While a stream moves, a cancel of the run cancels its engine at once: a transfer blocked on an
// engine that no longer reads (or writes) ends when the engine does, not when the data would.
class engine_cancel_watch {
 public:
  explicit engine_cancel_watch(qktarpipe& pipe) : pipe_(pipe), thread_([this] { watch(); }) {}
  ~engine_cancel_watch() { stop(); }
  engine_cancel_watch(const engine_cancel_watch&) = delete;
  engine_cancel_watch& operator=(const engine_cancel_watch&) = delete;

  // Ends the watch; true when it cancelled the engine.
  bool stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      over_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return cancelled_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!over_) {
      if (transfer_cancelled()) {
        hold.unlock();
        debug::printf("Canceling qktar sub-process ...");
        pipe_.cancel();
        cancelled_ = true;
        return;
      }
      changed_.wait_for(hold, std::chrono::milliseconds(kEngineWaitSliceMs));
    }
  }

  qktarpipe& pipe_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool over_ = false;
  bool cancelled_ = false;  // written by the watch before it ends, read after the join
  std::thread thread_;
};

}  // namespace

qksql_data_transfer_task::qksql_data_transfer_task(ctl_table* table, const upath_sql& stream_target,
                                                   const ctl_messagep& sub_workorder)
    : qksql_task_base(stream_target, 1), table_(table), sub_workorder_(sub_workorder) {
  debug::printf("%s ===> %s", "qksql_data_transfer_task::qksql_data_transfer_task", target_image().c_str());
  const int32_t type = sub_workorder_ ? sub_workorder_->get_type() : 0;
  if (type >= ctl_mtype::snapup && type <= ctl_mtype::validate) operation_ = type - ctl_mtype::snapup + OP_BACKUP;
}

qksql_data_transfer_task::~qksql_data_transfer_task() {
  debug::printf("%s ===> %s", "qksql_data_transfer_task::~qksql_data_transfer_task", target_image().c_str());
}

ustring qksql_data_transfer_task::backup_type(const ustring& brtype) {
  if (brtype.equals_nocase(ustring("differential"))) return ustring("differential");
  if (brtype.equals_nocase(ustring("incremental"))) return ustring("incremental");
  return ustring("level0_full");
}

void qksql_data_transfer_task::add_engine_args(qktarpipe& pipe, const ustring& thread_name) const {
  if (operation_ == OP_BACKUP) {
    const ustring type = backup_type(task_options().brtype);
    debug::printf("Set backup-type: %s", type.c_str());
    pipe.add_arg(ustring("backup-type"), type);
  }
  pipe.add_arg(ustring("cacheprefix"), thread_name);
}

bool qksql_data_transfer_task::transfer(qktarpipe& pipe) {
  const int mode = engine_mode(operation_);
  const int fd = mode == qktarpipe::writes_stdin   ? pipe.get_stdin()
                 : mode == qktarpipe::reads_stdout ? pipe.get_stdout()
                                                   : -1;
  const uint32_t timeout_ms = static_cast<uint32_t>(task_options().vditransfertimeoutsecs) * 1000u;
  debug::printf("Opening the virtual device %s", device_->get_name().c_str());
  if (!device_->open_device(timeout_ms)) return false;
  debug::printf("Performing data transfer ...");
  return device_->performTransfer(fd, timeout_ms);
}

int32_t qksql_data_transfer_task::wait_for_engine(qktarpipe& pipe) {
  int32_t exit_code = -1;
  while (pipe.wait_exit(exit_code, kEngineWaitSliceMs)) {
    if (transfer_cancelled()) {
      debug::printf("Canceling qktar sub-process ...");
      pipe.cancel();
      return -1;
    }
  }
  // Ended: its exit code, and the engine's run closed.
  pipe.wait(exit_code);
  return exit_code;
}

void qksql_data_transfer_task::execute(qksql_thread_poolp, ustring thread_name) {
  debug::printf("===> %s", "qksql_data_transfer_task::execute");
  output::msg(output::MSG_INFO, "\tExecuting the data transfer task: %s", target_image().c_str());
  ustring image;
  if (sub_workorder_) sub_workorder_->log_image(image, "\n");
  debug::printf("\t VD name: %s, my sub_workorder:\n %s", device_ ? device_->get_name().c_str() : "", image.c_str());

  int32_t exit_code = -1;
  bool done = false;
  bool cancelled = false;
  // The device ended before its stream was whole while the engine still ran: the engine was not
  // the cause (SQL Server ended the stream, or its statement failed) and is stopped by the task.
  // Nor is an engine that ended well: the user log then names the device's end, and the database
  // task the server's error, not a "qktar error" of code 0.
  bool device_ended_first = false;
  // The engine ran (and so has an exit to name).
  bool engine_started = false;
  std::unique_ptr<qksql_qktarpipe_ctl> pipe;
  if (device_ && device_->statement_failed()) {
    // The statement failed before this stream began: nothing will be read or written, so no
    // engine is started. The statement's own Error names the cause.
    output::msg(output::MSG_WARNING, "The data transfer of '%s' was not started: its statement failed",
                target_image().c_str());
  } else if (device_ && sub_workorder_) {
    try {
      const std::shared_ptr<const qktarpipe_settings> settings = task_options().engine;
      pipe = std::make_unique<qksql_qktarpipe_ctl>(table_, sub_workorder_, engine_mode(operation_),
                                                   settings ? *settings : qktarpipe_settings());
    } catch (const std::bad_alloc&) {
      pipe.reset();
    }
  }
  if (!pipe) {
    if (!device_ || !device_->statement_failed()) output::msg(output::MSG_ERROR, "Unable to allocate qktar object!");
  } else {
    add_engine_args(*pipe, thread_name);
    if (!pipe->start()) {
      output::msg(output::MSG_ERROR, "<14267>Unable to spawn qktar sub-process!");
    } else {
      engine_started = true;
      engine_cancel_watch watch(*pipe);
      done = transfer(*pipe);
      const bool engine_cancelled = watch.stop();
      cancelled = transfer_cancelled();
      int32_t early_exit = -1;
      // An engine that stopped reading, or whose output ended short, has ended (or is ending: it
      // closed its output), even when its exit is not seen yet.
      const bool output_ended = device_->engine_output_ended();
      device_ended_first = !done && !cancelled && !device_->engine_stopped_reading() && !output_ended &&
                           pipe->wait_exit(early_exit, 0);
      // An engine that closed its output is awaited as one that sent all of it: it ends by itself,
      // and its exit says whether it failed (a cancel now would name the cancel instead).
      if ((cancelled || (!done && !output_ended)) && !engine_cancelled) {
        debug::printf("Canceling qktar sub-process ...");
        pipe->cancel();
      }
      // The engine sees the end of its input (backup), or its output is no longer read (restore).
      pipe->close_stdio();
      output::msg(output::MSG_INFO, "<7732>Waiting for qktar to finish");
      if (!cancelled) exit_code = wait_for_engine(*pipe);
      // A cancel while the engine was awaited stopped it: it has no exit of its own to name.
      if (exit_code == -1 && transfer_cancelled()) cancelled = true;
    }
  }

  if (done && exit_code == 0) {
    bytes_transferred_ = device_->get_bytes_transferred();
    set_status(task_status::COMPLETED);
  } else {
    // A cancelled stream's engine was stopped, not failed: it has no exit code to name.
    if (!engine_started) {
      // Why is said above: no device, no engine, or a statement that failed first.
    } else if (cancelled) {
      output::msg(output::MSG_WARNING, "The data transfer of '%s' was cancelled", target_image().c_str());
    } else if (device_ended_first || (!done && exit_code == 0)) {
      // The device ended while the engine still ran: a statement that failed, or a set aborted,
      // ended the stream, and the failure is named where it happened (the statement's Error); this
      // is its consequence. (An engine that ended first is the cause: its exit is named below.)
      const ustring why = device_->end_text();
      const bool consequence = device_->statement_failed() || device_->ended_by_abort();
      output::msg(consequence ? output::MSG_WARNING : output::MSG_ERROR,
                  "SQL VDI transfer of '%s' ended before its stream was whole: %s", target_image().c_str(),
                  why.isempty() ? "the virtual device stopped" : why.c_str());
    } else {
      // The engine's end, named by the byte it exited with and its own last words: the byte's
      // run-status text would name a failure it did not report (exit 1 reads as a failed login).
      output::msg(output::MSG_ERROR, "SQL plug-in will now terminate due to the following qktar error: '%s'",
                  child_end_text(pipe->get_engine_name(), exit_code, pipe->last_error_line()).c_str());
    }
    set_status(task_status::FAILED);
  }
  // An engine still running is ended and reaped here, before the database task hears of the end.
  pipe.reset();
  notifyparent(qksql_task_basep(this));
}
