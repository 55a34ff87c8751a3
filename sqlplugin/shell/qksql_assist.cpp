/*
 * Carries the part of a work-order driver that meets the supervisor's thread: cancelling, noting
 * wrap-ups and the backup's creation time, and the closing message. Calls arriving while the body
 * runs touch only atomics, the run stage, or data and handles kept under a lock. exit() comes
 * last, because its message tells the supervisor that the counters are final.
 */
#include "sqlplugin/shell/qksql_assist.h"

#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/runstage.h"
#include "ctl/ctl_table.h"

qksql_assist::qksql_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message)
    : threadbase("qksql_assist"), table_(table), options_(options), workorder_message_(std::move(workorder_message)) {
  debug::printf("===> %s", "qksql_assist::qksql_assist");
  debug::printf("<=== %s", "qksql_assist::qksql_assist");
}

// A derived driver's members are already destroyed here, so one whose body uses them must join in
// its own destructor.
qksql_assist::~qksql_assist() { join(); }

void qksql_assist::terminate() {
  // A user script running on the driver's thread is ended too (script_hooks).
  terminated_.store(true, std::memory_order_release);
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  // The local handle keeps the scheduler alive during the call even if the driver's thread
  // releases it meanwhile.
  if (const qksql_task_schedulerp running = scheduler()) running->terminate();
  // A driver waiting for the other replicas stops waiting.
  if (const qksql_availability_groupp held = group()) held->terminate();
  debug::printf("qksql_assist::terminate() set terminated!");
}

void qksql_assist::add_backup_wrapup_summary_target(const ustring& target) {
  {
    // One lock covers both lookup and append, so a repeated target is stored once.
    std::lock_guard<std::mutex> hold(wrapup_lock_);
    if (wrapup_targets_.contains(target)) return;
    wrapup_targets_.push_back(target);
  }
  debug::printf("qksql_assist::add_backup_wrapup_summary_target target '%s' was added.", target.c_str());
}

stringlist qksql_assist::wrapup_targets() const {
  std::lock_guard<std::mutex> hold(wrapup_lock_);
  return wrapup_targets_;
}

void qksql_assist::set_snapupcreatetime(const ctl_messagep& reply) {
  xml_messagep progress;
  bool finished = false;
  if (!reply || !reply->get_res_workorder_status(progress, finished) || !progress) return;
  debug::printf("TIME: %s", progress->write_to_string().c_str());
  // A reply without the attribute leaves the earlier time in place; a later one that has it
  // overwrites.
  if (progress->exists("snapctime"))
    snapupcreatetime_.store(progress->get_unescaped("snapctime").toint64(), std::memory_order_release);
}


void qksql_assist::exit() {
  // The exchange lets only the first call through, so scripts and message never run twice.
  if (exited_.exchange(true, std::memory_order_acq_rel)) return;
  run_at_end(workorder_message_);
  ctl_messagep message(new ctl_message(ctl_message::type::ctl_assist_exit));
  if (workorder_message_) message->setkey(workorder_message_->get_wid().image(true));
  // Without a table the result is null_ret, which is only logged.
  const ctl_queue::retcode ret = table_ ? table_->post_to_sup(message, ctl_queuep()) : ctl_queue::null_ret;
  if (ret != ctl_queue::enqueued_ret)
    debug::printf("qksql_assist::exit() ctl_assist_exit not posted: %s", ctl_queue::retcode_image(ret));
}
