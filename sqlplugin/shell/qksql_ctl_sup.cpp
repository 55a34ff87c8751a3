#include "sqlplugin/shell/qksql_ctl_sup.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_table.h"
#include "diag/output.h"
#include "options/uapp.h"
#include "platform/mutex.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/tasks/qksql_iac_manager.h"

namespace {

// The supervisor's traces: bit 0x4000 of the control channel's trace word.
bool sup_tracing() { return ctl_tracing(0x4000); }

// The replica status IN_PROGRESS, sent on to the secondary replicas that wait for the primary.
constexpr int32_t kReplicaInProgress = 12;

// The reply queue of a message the agent sent: it stands for the sender's own reply queue (which
// it forwards to) and marks the message as the agent's. Only the agent's door makes one.
class agent_reply final : public ctl_queue {
 public:
  explicit agent_reply(ctl_queuep reply)
      : ctl_queue("agent-reply"), reply_(std::move(reply)), arrived_(output::get_counts()) {}
  using ctl_queue::enqueue;
  retcode enqueue(ctl_messagep message, ctl_queuep reply) override {
    return reply_ ? reply_->enqueue(std::move(message), std::move(reply)) : null_ret;
  }
  void terminate(bool reply_queues) override {
    if (reply_) reply_->terminate(reply_queues);
  }
  const ctl_queuep& reply() const { return reply_; }
  // The user log's counts when the message came through the door: what the process wrote until then
  // (a failed browse, a call-home that found no agent) is no part of a work order that came here.
  const output::summary_counts& arrived() const { return arrived_; }

 private:
  const ctl_queuep reply_;
  const output::summary_counts arrived_;
};

// The receive queue of the call-home connection's state: it hands every message on to the
// supervisor's receive queue, its reply queue wrapped in an agent_reply, and sets closed when the
// agent shuts the connection down. Nothing waits on it; once terminated it refuses.
class agent_door final : public ctl_queue {
 public:
  agent_door(ctl_queuep inbox, std::shared_ptr<uevent> closed)
      : ctl_queue(ustring("agent-") + inbox->name()), inbox_(std::move(inbox)), closed_(std::move(closed)) {}
  using ctl_queue::enqueue;
  retcode enqueue(ctl_messagep message, ctl_queuep reply) override {
    if (is_terminated()) return terminated_ret;
    if (message && message->get_type() == ctl_message::type::shutdown_connection) closed_->set();
    return inbox_->enqueue(std::move(message), ctl_queuep(new agent_reply(std::move(reply))));
  }

 private:
  const ctl_queuep inbox_;
  const std::shared_ptr<uevent> closed_;
};

// The slice in which the wait after the final summary looks at the application's cancel.
constexpr uint32_t kCancelLookMs = 100;

// Takes the agent's mark off the reply queue: true, and the sender's own reply queue in reply and
// the user log's counts when it came in arrived, when the message came through the agent's door.
bool sent_by_agent(ctl_queuep& reply, output::summary_counts& arrived) {
  auto* mark = dynamic_cast<agent_reply*>(reply.get());
  if (!mark) return false;
  arrived = mark->arrived();
  reply = ctl_queuep(mark->reply());
  return true;
}

// What only the agent may send: work orders, cancels and the statuses of other replicas (which
// their agents deliver with the sender's address in initiator_agent_ip).
bool agent_only(const ctl_message& message) {
  switch (message.get_type()) {
    case ctl_message::type::snapup:
    case ctl_message::type::restore:
    case ctl_message::type::validate:
    case ctl_message::type::cancel:
    case ctl_message::type::update_fc_status:
      return true;
    case ctl_message::type::workorder_status:
    case ctl_message::type::status_wrapup_summary:
      return !message.get_initiator_agent_ip().isempty();
    default:
      return false;
  }
}

ustring log_text(const ctl_messagep& message) {
  ustring text;
  if (message) message->log_image(text, "\n");
  return text;
}

// The work-order handlers' trace texts.
struct work_order_kind {
  int32_t type;
  const char* busy;
  const char* starting;
};
const work_order_kind kWorkOrderKinds[] = {
    {ctl_message::type::snapup, "qksql_ctl_sup::process_snapup() Already working on something!",
     "qksql_ctl_sup::process_snapup() Starting qksql_snapup_assist"},
    {ctl_message::type::restore, "qksql_ctl_sup::process_restore() Already working on something!",
     "qksql_ctl_sup::process_restore() Starting qksql_restore_assist"},
    {ctl_message::type::validate, "qksql_ctl_sup::process_restore(validate)() Already working on something!",
     "qksql_ctl_sup::process_restore() Starting qksql_restore_assist(validate)"},
};

// The work order's exit code from its driver's counters, in the order of the rules: a metadata
// request's own code; a work order whose expansion found no target (the driver posted that); no
// target in the merged backup; none cancelled; a single target, or every target, lost; some lost.
// A success is then checked against the user log: the work order's own errors (those logged since
// it was taken) make it EXIT_OK_WITH_ERRORS, so the process never reports success over them.
int32_t exit_code_of_counts(qksql_assist& driver) {
  int32_t code = EXIT_OK;
  const uint64_t expanded = driver.expanded_targets_count();
  const uint64_t lost = driver.cancelled_or_aborted_targets_count();
  if (driver.restore_metadata_exitcode() >= 0)
    code = driver.restore_metadata_exitcode();
  else if (expanded == 0 && runstage::exit_code() == EXIT_TARGETLIST)
    code = EXIT_TARGETLIST;
  else if (driver.snapview_targets_count() == 0)
    code = EXIT_MISC;
  else if (lost == 0)
    code = EXIT_OK;
  else if (expanded <= 1)
    code = EXIT_MISC;
  else if (expanded == lost)
    code = 1;
  else
    code = EXIT_OK_WITH_ERRORS;
  if (code != EXIT_OK) return code;
  return driver.summaries().own_counts().errors > 0 ? EXIT_OK_WITH_ERRORS : EXIT_OK;
}

// A message of another replica's plug-in that this work order does not take: a Warning naming the
// sender, and nothing of it is kept or counted. The message was delivered, so it is no failure of
// the work order (nor of the channel): the handler says it was handled.
void refuse_replica_message(const ctl_messagep& message, const ustring& sender, const char* why) {
  output::msg(output::MSG_WARNING, "The %s from %s was refused: %s",
              ctl_message::type_image(message->get_type()).c_str(), sender.isempty() ? "an unnamed sender" : sender.c_str(),
              why);
  debug::printf("qksql_ctl_sup: refused\n%s", log_text(message).c_str());
}

// The wait after the final summary: the delay in seconds, shortened by the test time scale (never
// to 0, which waits for the application's cancel alone).
uint32_t final_delay_ms(int32_t seconds) {
  if (seconds <= 0) return 0;
  const int64_t ms = std::max<int64_t>(1, qk_scaled_ms(int64_t{seconds} * 1000));
  return static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
}

}  // namespace

ctl_supp qksql_ctl_sup::create(const pidtype& pid, const widtype& wid, qksql_config_flags& options, ctl_table& table,
                               qksql_assist::factory drivers) {
  ctl_supp sup;
  try {
    const ctl_statep state(new ctl_state(id_record(), pid, wid, ustring(), ctl_queuep(), ctl_queuep()));
    sup = ctl_supp(new qksql_ctl_sup(&options, &table, state, std::move(drivers)));
  } catch (const std::bad_alloc&) {
    return ctl_supp();
  }
  table.set_sup(sup);
  const ctl_listenp listener(new ctl_listen(&table));
  listener->set_backlog(INT_MAX);
  table.set_listen(listener);
  sup->start();
  listener->start();
  return sup;
}

qksql_ctl_sup::qksql_ctl_sup(qksql_config_flags* options, ctl_table* table, ctl_statep state,
                             qksql_assist::factory drivers)
    : ctl_sup(options, table, std::move(state)), plugin_options_(options), drivers_(std::move(drivers)) {
  setname("qksql_ctl_sup");
  if (const ctl_queuep inbox = get_recv_queue()) agent_queue_ = ctl_queuep(new agent_door(inbox, agent_closed_));
}

qksql_ctl_sup::~qksql_ctl_sup() {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::~qksql_ctl_sup()");
  // The base's terminate joins the thread, whose handlers use the members below.
  terminate();
  assist_.clear();
}

void qksql_ctl_sup::body() {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::body() started");
  dequeue_loop();
  if (sup_tracing()) debug::printf("qksql_ctl_sup::body() exiting");
}

int32_t qksql_ctl_sup::get_exit_code() { return exit_code_.load(); }

bool qksql_ctl_sup::process_message(ctl_messagep message, ctl_queuep reply) {
  // Handled (dropped): a forged message is no failure of the work order.
  if (!sent_by_agent(reply, arrived_) && message && agent_only(*message)) {
    debug::printf("qksql_ctl_sup::process_message() dropped %s: taken only from the agent's connection\n%s",
                  ctl_message::type_image(message->get_type()).c_str(), log_text(message).c_str());
    return true;
  }
  // The driver's end is its own to say: while it runs, its counters are still being written.
  if (message && message->get_type() == ctl_message::type::ctl_assist_exit && assist_ && !assist_->exited()) {
    debug::printf("qksql_ctl_sup::process_message() dropped ctl_assist_exit: the driver has not ended\n%s",
                  log_text(message).c_str());
    return true;
  }
  return ctl_sup::process_message(std::move(message), std::move(reply));
}

void qksql_ctl_sup::end_loop(const char* trace) {
  const ctl_queuep queue = get_recv_queue();
  if (!queue) {
    if (sup_tracing()) debug::printf("%s", trace);
    return;
  }
  queue->terminate(false);
}

// ---- Work orders ----

bool qksql_ctl_sup::accept_work_order(const ctl_messagep& message, int32_t type) {
  const work_order_kind* kind = &kWorkOrderKinds[0];
  for (const work_order_kind& k : kWorkOrderKinds)
    if (k.type == type) kind = &k;
  if (assist_) {
    // The running work order goes on; the agent's extra one changes nothing of it.
    if (sup_tracing()) debug::printf("%s", kind->busy);
    const ctl_messagep& running = assist_->workorder_message();
    output::msg(output::MSG_WARNING, "The %s work order %s from the agent was refused: this qksql runs work order %s",
                ctl_message::type_image(type).c_str(), message ? message->get_wid().image(true).c_str() : "",
                running ? running->get_wid().image(true).c_str() : "");
    return true;
  }
  if (drivers_) assist_ = drivers_(type, *table_, *plugin_options_, message);
  if (!assist_) {
    output::msg(output::MSG_ERROR, "No driver for %s work orders is built into this qksql",
                ctl_message::type_image(type).c_str());
    return false;
  }
  if (sup_tracing()) debug::printf("%s", kind->starting);
  // The work order's errors are those logged since it came in (its channel's included), not the
  // moment its driver was made.
  assist_->summaries().count_from(arrived_);
  assist_->start();
  return true;
}

bool qksql_ctl_sup::process_snapup(ctl_messagep message, ctl_queuep) {
  return accept_work_order(message, ctl_message::type::snapup);
}

bool qksql_ctl_sup::process_restore(ctl_messagep message, ctl_queuep) {
  return accept_work_order(message, ctl_message::type::restore);
}

bool qksql_ctl_sup::process_validate(ctl_messagep message, ctl_queuep) {
  return accept_work_order(message, ctl_message::type::validate);
}

bool qksql_ctl_sup::process_cancel(ctl_messagep, ctl_queuep) {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::process_cancel");
  if (final_summary_posted_) {
    // The work order has ended and said so: a cancel now changes neither its summary nor its code.
    output::msg(output::MSG_INFO, "Cancel request received after the work order's final summary: nothing to cancel");
    return true;
  }
  if (assist_) {
    output::msg(output::MSG_INFO, "Cancel request received");
    assist_->terminate();
  } else {
    output::msg(output::MSG_INFO, "Cancel request received - no assistant");
    end_loop("qksql_ctl_sup::process_cancel() null ctl_sup recv queue!");
  }
  cancelled_ = true;
  exit_code_ = EXIT_CANCELED;
  return true;
}

bool qksql_ctl_sup::process_ctl_man_exit(ctl_messagep, ctl_queuep) {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::process_ctl_man_exit()");
  return static_cast<bool>(assist_);
}

bool qksql_ctl_sup::process_update_fc_status(ctl_messagep message, ctl_queuep) {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::process_update_fc_status() received");
  if (!message) return false;
  const ustring sender = message->get_initiator_agent_ip();
  if (!assist_ || !assist_->has_availability_group())
    refuse_replica_message(message, sender, "this qksql runs no work order on an availability group");
  else if (!assist_->group_update_fc_status(message))
    refuse_replica_message(message, sender, "the sender is not the other side of this work order's exchange");
  return true;
}

// ---- Progress and wrap-ups ----

bool qksql_ctl_sup::process_status_wrapup_summary(ctl_messagep message, ctl_queuep) {
  debug::printf("===> qksql_ctl_sup::process_status_wrapup_summary");
  bool handled = false;
  if (!assist_) {
    if (sup_tracing())
      debug::printf("qksql_ctl_sup::process_status_wrapup_summary() no assistant yet received summary!");
  } else if (message) {
    // Another replica's summary counts only on the primary side, from a replica the group chose for
    // this work order: anything else is refused, neither stored nor summed.
    const ustring ip = message->get_initiator_agent_ip();
    if (!ip.isempty()) {
      if (sup_tracing())
        debug::printf("qksql_ctl_sup::process_status_wrapup_summary(), received from back-end:'%s'", ip.c_str());
      const char* refusal = nullptr;
      if (!assist_->has_availability_group() || !plugin_options_->primary)
        refusal = "this qksql waits for no replica's summary";
      else if (!assist_->group_save_status_wrapup_summary(message, ip))
        refusal = "the sender is no replica this work order chose";
      if (refusal) {
        refuse_replica_message(message, ip, refusal);
        debug::printf("<=== qksql_ctl_sup::process_status_wrapup_summary");
        return true;
      }
    }
    const xml_messagep summary = message->get_res_status_wrapup_summary();
    if (summary) {
      const xml_messagep session = summary->find_child("session");
      if (session && session->get_unescaped("type").equals(ustring("qktarbackup")))
        assist_->add_backup_wrapup_summary_target(session->get_unescaped("root"));
    }
    assist_->summaries().store(message);
    if (sup_tracing())
      debug::printf("qksql_ctl_sup::process_status_wrapup_summary() stored %d summaries", assist_->summaries().count());
    handled = true;
  }
  debug::printf("<=== qksql_ctl_sup::process_status_wrapup_summary");
  return handled;
}

bool qksql_ctl_sup::process_workorder_status(ctl_messagep message, ctl_queuep) {
  if (!message) return false;
  // Another replica's progress counts only on the primary side of a group, from a replica it chose.
  const ustring sender = message->get_initiator_agent_ip();
  if (!sender.isempty() &&
      (!assist_ || !assist_->alwayson() || !plugin_options_->primary || !assist_->group_update_replica_status(sender))) {
    refuse_replica_message(message, sender, "the sender is no replica this work order chose");
    return true;
  }
  if (assist_) {
    if (!start_progress_posted_) {
      const ctl_messagep start(new ctl_message(ctl_message::type::start_progress_qktar));
      start->set_arg_start_progress_qktar(assist_->workorder_message());
      const ctl_queue::retcode ret = table_ ? table_->send_via_sup(start, ctl_queuep()) : ctl_queue::null_ret;
      if (sup_tracing())
        debug::printf("qksql_ctl_sup::process_workorder_status() posted start_progress_qktar %s",
                      ctl_queue::retcode_image(ret));
      start_progress_posted_ = ret == ctl_queue::enqueued_ret;
    }
    if (assist_->snapupcreatetime() == 0) assist_->set_snapupcreatetime(message);
    if (assist_->alwayson() && plugin_options_->primary) assist_->group_send_status_to_secondary(kReplicaInProgress, true);
  }
  if (sup_tracing()) debug::printf("qksql_ctl_sup::process_workorder_status storing progress info");
  progress_.store_workorder_status(message);
  // Without a work order there is nothing to report the progress as.
  const ctl_messagep status =
      assist_ ? progress_.workorder_status_progress(assist_->workorder_message()) : ctl_messagep();
  if (status) {
    const ctl_queue::retcode ret = enq_send(status, ctl_queuep());
    if (sup_tracing()) {
      debug::printf("qksql_ctl_sup::process_workorder_status() posted progress %s", ctl_queue::retcode_image(ret));
      debug::printf("qksql_ctl_sup::process_workorder_status new progress '%s'", log_text(status).c_str());
    }
  } else if (sup_tracing()) {
    debug::printf("qksql_ctl_sup::process_workorder_status null progress message");
  }
  return true;
}

// ---- The end of the work order ----

int32_t qksql_ctl_sup::derive_exit_code() const {
  // A cancel decides, the agent's or the user's SIGINT or SIGTERM (a command-line run has no agent
  // to cancel it); otherwise the work order starts from success (a failed browse before it was the
  // process's, not the work order's).
  const int32_t recorded = runstage::exit_code();
  if (cancelled_ || recorded == EXIT_SIGINT || recorded == EXIT_SIGTERM) return EXIT_CANCELED;
  return exit_code_of_counts(*assist_);
}

bool qksql_ctl_sup::process_ctl_assist_exit(ctl_messagep, ctl_queuep) {
  if (sup_tracing()) debug::printf("qksql_ctl_sup::process_ctl_assist_exit() received");
  if (!assist_) return false;
  const ctl_messagep order = assist_->workorder_message();
  if (!order) {
    output::msg(output::MSG_ERROR, "Original workorder missing.");
    return false;
  }
  const widtype snapview_wid = subwid(order->get_wid(), 0);
  int32_t code = derive_exit_code();
  // One value is the process's exit and the summary's code: a code the summary cannot carry (the
  // literal 1 of every target lost, a metadata request's own code) would read there as EXIT_MISC,
  // so EXIT_MISC it is, for both.
  if (!is_valid_run_status(code)) code = EXIT_MISC;
  // The summary's exit code is the process's: where the counters found success, a run that failed
  // or errors in the runs' own error summaries decide it.
  const ctl_messagep final_summary = assist_->summaries().add_summaries(
      order, snapview_wid, assist_->ticket_id(), code, assist_->summary_extra(), &code, assist_->stored_view());
  exit_code_ = code;
  output::msg(output::MSG_INFO,
              "Final summary generated subwork %llu, cancelled/aborted %llu, snapview %llu, exitcode %d",
              static_cast<unsigned long long>(assist_->expanded_targets_count()),
              static_cast<unsigned long long>(assist_->cancelled_or_aborted_targets_count()),
              static_cast<unsigned long long>(assist_->snapview_targets_count()), code);
  final_summary_posted_ = true;
  // The process ends with the code the summary carries: a SIGTERM from now on cancels nothing.
  if (uapp* app = uapp::current()) app->set_reported_status(code);
  // The summary and the progress stop reach the agent also when the run failed or was cancelled:
  // a failure posted by the driver, or its termination, has made the run stage final, and the
  // channel then sends nothing but an ending run's last words.
  if (final_summary) final_summary->set_last_word();
  ctl_queue::retcode ret = final_summary ? enq_send(final_summary, ctl_queuep()) : ctl_queue::null_ret;
  if (sup_tracing())
    debug::printf("qksql_ctl_sup::process_status_wrapup_summary() posted final summary %s",
                  ctl_queue::retcode_image(ret));
  const ctl_messagep stop(new ctl_message(ctl_message::type::stop_progress_qktar));
  stop->set_stop_progress_qktar(order->get_pid(), order->get_wid());
  stop->set_last_word();
  ret = enq_send(stop, ctl_queuep());
  if (sup_tracing())
    debug::printf("qksql_ctl_sup::process_workorder_status() posted stop_progress_qktar %s",
                  ctl_queue::retcode_image(ret));
  wait_after_final_summary();
  end_loop("qksql_ctl_sup::process_assist_exit() null ctl_sup recv queue!");
  return true;
}

void qksql_ctl_sup::wait_after_final_summary() const {
  // The agent shuts the connection down once it has read the last words: then nobody is left to
  // wait for, and nothing it might still send would be read.
  const uint32_t delay = final_delay_ms(plugin_options_->afterfinalwrapupdelaysecs);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
  for (;;) {
    if (cancel_event_made() && cancel_event().is_set()) return;
    uint32_t slice = kCancelLookMs;
    if (delay != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      slice = static_cast<uint32_t>(std::min<int64_t>(slice, left));
    }
    if (agent_closed_->wait(slice)) {
      if (sup_tracing()) debug::printf("qksql_ctl_sup: the agent closed the connection after the final summary");
      return;
    }
  }
}
