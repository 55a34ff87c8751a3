/*
 * Takes messages off a control channel's receive queue and hands each one to the virtual handler
 * that its type number selects. Control runs from dequeue_loop to dequeue_single, then to
 * process_message, which finds the handler through handler_of; a handler's false travels back up
 * as a logged failure and does not stop the loop. The queue helpers forward to the state and
 * answer null_ret when there is none. wake and dequeue_single share the counter wakeups_, which
 * tells an announced empty message from a stray one.
 */
#include "ctl/ctl_manbase.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "spawn/qkspawn.h"

namespace {

// With this bit clear, the trace lines that remain in the class are those guarded by
// debug::tracing() itself or by state_trace.
bool manbase_trace() { return ctl_tracing(0x800); }
bool state_trace() { return ctl_tracing(0x4); }

// Called while the threadbase part is being built, so it works on the constructor's parameter and
// not on statep_, which does not exist yet. A state whose id prints as W#7 gives
// "ctl_manbase-W#7".
ustring manbase_name(const ctl_statep& state) {
  return state ? ustring("ctl_manbase-") + state->get_wid().image(true) : ustring("ctl_manbase");
}

// Dereferences the message unchecked, so a caller must have ruled out null first, as both callers
// here do.
ustring printable(const ctl_messagep& message) {
  ustring text;
  message->log_image(text, "\n");
  return text;
}

// The queue counts in whole seconds: a shortened wait stays at least one second, since 0 would
// wait without limit.
uint32_t scaled_seconds(int32_t seconds) {
  // Zero and negative settings both become the unlimited wait; returning early keeps them from
  // being raised to one second below.
  if (seconds <= 0) return 0;
  // Widened to 64 bits before the multiplication, because seconds above 2,147,483 would overflow
  // 32 bits as milliseconds. If 60 s, or 60000 ms, were scaled to 400 ms, the division would give
  // 0 and max would lift it to 1.
  return static_cast<uint32_t>(std::max<int64_t>(1, qk_scaled_ms(int64_t{seconds} * 1000) / 1000));
}

}  // namespace

// The base class is initialised before the members, so the name is taken from state before state
// is moved into statep_. The table is kept as a plain pointer and is not deleted by the
// destructor.
ctl_manbase::ctl_manbase(ctl_table* table, ctl_statep state)
    : threadbase(manbase_name(state)), table_(table), statep_(std::move(state)) {
  if (manbase_trace()) debug::printf("ctl_manbase::ctl_manbase()");
}

ctl_manbase::~ctl_manbase() {
  if (manbase_trace()) debug::printf("ctl_manbase::~ctl_manbase()");
  // Gives up this handle on the state before the other members and the threadbase part are
  // destroyed.
  statep_.clear();
}

// ---- The loop ----

void ctl_manbase::dequeue_loop() {
  if (manbase_trace()) debug::printf("ctl_manbase::dequeue_loop()");
  bool terminated = false;
  // A message that failed still yields true, so one bad message does not end the thread's work.
  while (dequeue_single(terminated) && !terminated) {
  }
  if (manbase_trace()) {
    debug::printf("ctl_manbase::dequeue_loop() exiting queuetermd:%d %s", terminated ? 1 : 0,
                  RunStage::current().stage_text(runstage::stage()).c_str());
  }
}

// The result says whether to keep looping, not whether the message succeeded. Failed and empty
// messages give true; a missing queue, null_ret and termination give false, and a time-out leaves
// the choice to dequeue_loop_timeout.
bool ctl_manbase::dequeue_single(bool& terminated) {
  // Cleared first, so that a true left over in the caller's variable cannot survive one of the
  // early returns.
  terminated = false;
  ctl_queuep queue = statep_ ? statep_->recv_queue() : ctl_queuep();
  if (!queue) {
    if (statep_ && state_trace()) debug::printf("ctl_state::deq_recv() null default_recv_queue!");
    output::msg(output::MSG_WARNING, "recv_queuep is null");
    return false;
  }
  ctl_messagep message;
  ctl_queuep reply;
  // The wait is passed by value, so a new time-out set from another thread applies from the next
  // dequeue and does not shorten the one under way.
  switch (queue->dequeue(message, reply, scaled_seconds(dequeue_timeout()))) {
    case ctl_queue::terminated_ret:
      terminated = true;
      if (manbase_trace()) {
        debug::printf("ctl_manbase::dequeue_single() exiting loop queueterm:%d mess.isnull():%d", 1, message ? 0 : 1);
      }
      return false;
    case ctl_queue::timeout_ret:
      if (manbase_trace()) debug::printf("ctl_manbase::dequeue_single dequeue timeout - re-dequeue");
      return dequeue_loop_timeout();
    case ctl_queue::null_ret:
      output::msg(output::MSG_WARNING, "recv_queuep is null");
      return false;
    // The remaining codes, dequeued_ret among them, go on to the checks below, where an empty
    // message is still caught.
    default:
      break;
  }
  if (!message) {
    // A wake-up is expected; any other empty message is a fault of its sender.
    int32_t expected = wakeups_.load();
    // Takes one announcement off the count but never below zero: a failed exchange reloads
    // expected, so the test and the decrement act on the same value. A count of 2 becomes 1; at 0
    // the loop is not entered and the message is reported. A plain fetch_sub would let a stray
    // message leave -1, and the next genuine wake-up would then be reported as a fault.
    while (expected > 0 && !wakeups_.compare_exchange_weak(expected, expected - 1)) {
    }
    if (expected <= 0) output::msg(output::MSG_ERROR, "<6676>Null CTL message received on non-terminated queue");
    return true;
  }
  // A missing reply queue is only reported and the message is dispatched all the same, so a
  // handler must be ready for an empty reply even when the message asks for an ack.
  if (message->get_ack()) {
    if (!reply) output::msg(output::MSG_WARNING, "message needs ack, but received null response queue!");
  } else if (reply && manbase_trace()) {
    debug::printf("ctl_manbase::dequeue_single response queue non-null, message doesn't need ack!");
  }
  if (!statep_) return false;
  // The handles are copied into the call, so message is still held here for the error text.
  if (!process_message(message, reply))
    output::msg(output::MSG_ERROR, "<6677>Error processing CTL message \"%s\"", printable(message).c_str());
  return true;
}

// ---- Dispatch ----

ctl_manbase::handler ctl_manbase::handler_of(int32_t type) {
  using T = ctl_mtype;
  // Built once, on the first call, and only read afterwards; C++ guards the initialisation of a
  // local static, so managers on several threads can share the table.
  static const std::array<handler, T::end_of_mtype_enum> table = [] {
    // Value-initialised, so a type that is not assigned below keeps a null entry and ends in
    // process_default.
    std::array<handler, T::end_of_mtype_enum> t{};
    t[T::browse_contents] = &ctl_manbase::process_browse_contents;
    t[T::list_snapup_contents] = &ctl_manbase::process_list_snapup_contents;
    t[T::sessionprogress] = &ctl_manbase::process_sessionprogress;
    t[T::status_wrapup_summary] = &ctl_manbase::process_status_wrapup_summary;
    t[T::status_get] = &ctl_manbase::process_status_get;
    t[T::cancel] = &ctl_manbase::process_cancel;
    t[T::pause] = &ctl_manbase::process_pause;
    t[T::resume] = &ctl_manbase::process_resume;
    t[T::snapup] = &ctl_manbase::process_snapup;
    t[T::restore] = &ctl_manbase::process_restore;
    t[T::validate] = &ctl_manbase::process_validate;
    t[T::perform_command_loop] = &ctl_manbase::process_perform_command_loop;
    t[T::agent_status] = &ctl_manbase::process_agent_status;
    t[T::mcs_status] = &ctl_manbase::process_mcs_status;
    t[T::hfs_status] = &ctl_manbase::process_hfs_status;
    t[T::activation] = &ctl_manbase::process_activation;
    t[T::adhoc_request] = &ctl_manbase::process_adhoc_request;
    t[T::plugin_list] = &ctl_manbase::process_plugin_list;
    t[T::workorder_list] = &ctl_manbase::process_workorder_list;
    t[T::workorder_status] = &ctl_manbase::process_workorder_status;
    t[T::connect_notify] = &ctl_manbase::process_connect_notify;
    t[T::recv_timeout_notify] = &ctl_manbase::process_recv_timeout_notify;
    t[T::send_timeout_notify] = &ctl_manbase::process_send_timeout_notify;
    t[T::disconnect_notify] = &ctl_manbase::process_disconnect_notify;
    t[T::subprocess_exit_notify] = &ctl_manbase::process_subprocess_exit_notify;
    t[T::shutdown_connection] = &ctl_manbase::process_shutdown_connection;
    t[T::ctl_man_exit] = &ctl_manbase::process_ctl_man_exit;
    t[T::ctl_assist_exit] = &ctl_manbase::process_ctl_assist_exit;
    t[T::start_progress_qktar] = &ctl_manbase::process_start_progress_qktar;
    t[T::stop_progress_qktar] = &ctl_manbase::process_stop_progress_qktar;
    t[T::query_cache] = &ctl_manbase::process_query_cache;
    t[T::progress_response] = &ctl_manbase::process_workorder_progress;
    t[T::remote_forward] = &ctl_manbase::process_remote_forward;
    t[T::update_fc_status] = &ctl_manbase::process_update_fc_status;
    t[T::ctl_remote_exit] = &ctl_manbase::process_ctl_remote_exit;
    t[T::get_settings] = &ctl_manbase::process_settings_get;
    t[T::change_settings] = &ctl_manbase::process_settings_change;
    t[T::send_max_changed_date] = &ctl_manbase::process_max_changed_date;
    t[T::federate_clients] = &ctl_manbase::process_federate_clients;
    t[T::cid_query] = &ctl_manbase::process_cid_query;
    t[T::secondary_session_ticket] = &ctl_manbase::process_secondary_session_ticket;
    t[T::ctl_event] = &ctl_manbase::process_ctl_event;
    t[T::ctl_request] = &ctl_manbase::process_ctl_request;
    t[T::tvp_start_backup_session] = &ctl_manbase::process_tvp_start_backup_session;
    t[T::tvp_start_recover_session] = &ctl_manbase::process_tvp_start_recover_session;
    t[T::tvp_end_session] = &ctl_manbase::process_tvp_end_session;
    t[T::tvp_abort_session] = &ctl_manbase::process_tvp_abort_session;
    t[T::tvp_update_session_progress] = &ctl_manbase::process_tvp_update_session_progress;
    t[T::tvp_set_log_options] = &ctl_manbase::process_tvp_set_log_options;
    t[T::tvp_log_message] = &ctl_manbase::process_tvp_log_message;
    return t;
  }();
  // The bounds are tested before the table is indexed, because the number comes from the message.
  // Type 64, end_of_mtype_enum, equals the table's size, fails the second test and goes to
  // process_default.
  const bool listed = type >= 0 && type < static_cast<int32_t>(table.size()) && table[type] != nullptr;
  return listed ? table[type] : &ctl_manbase::process_default;
}

bool ctl_manbase::process_message(ctl_messagep message, ctl_queuep reply) {
  if (manbase_trace()) debug::printf("ctl_manbase::process_message()");
  bool result = false;
  if (!message) {
    output::msg(output::MSG_WARNING, "Null message encountered while processing!");
  } else {
    if (manbase_trace())
      debug::printf("ctl_manbase::process_message() Processing message \"%s\"", printable(message).c_str());
    // A message refused here reaches no handler, and nothing is put on its reply queue.
    if (!message->element() || !message->element()->is_valid()) {
      output::msg(output::MSG_WARNING, "invalid message!");
    } else {
      const int32_t type = message->get_type();
      // Caught before the lookup: the table has no entry for this type, so it would otherwise end
      // in process_default. No subclass handler sees it.
      if (type == ctl_mtype::progress_request) {
        if (statep_) {
          statep_->push_progress_request(message);
        } else if (manbase_trace()) {
          debug::printf("ctl_manbase::process_message() null statep!");
        }
        result = true;
      } else {
        // The table holds pointers to virtual members, so the call lands in the subclass's
        // override although the table names the base.
        result = (this->*handler_of(type))(message, reply);
        if (!result) {
          output::msg(output::MSG_WARNING, "failed to process message type %d %s", type,
                      ctl_message::type_image(type).c_str());
        }
      }
    }
  }
  // Guarded by debug::tracing() and not by the manager bit, so it is written even when the other
  // traces of this method are off.
  if (debug::tracing()) debug::printf("ctl_manbase::process_message() done");
  return result;
}

// ---- Queues ----

bool ctl_manbase::enqueue_response(ctl_messagep response, ctl_queuep reply) {
  if (manbase_trace()) {
    // The numbers are null flags: "0 1" means a response was given but no reply queue.
    debug::printf("ctl_manbase::enqueue_response queueing response message %d %d", response ? 0 : 1, reply ? 0 : 1);
  }
  if (!response) {
    output::msg(output::MSG_WARNING, "Received null response message while enquing!");
    return false;
  }
  if (!reply) {
    output::msg(output::MSG_WARNING, "Received null response queue while enquing!");
    return false;
  }
  // The response travels with an empty reply queue, as no answer to it is expected.
  const ctl_queue::retcode ret = reply->enqueue(std::move(response), ctl_queuep());
  if (ret != ctl_queue::enqueued_ret)
    output::msg(output::MSG_WARNING, "Enqueue returned %d! while enquing response", static_cast<int>(ret));
  return ret == ctl_queue::enqueued_ret;
}

// Feeds the same queue that dequeue_single empties, so a message put here comes back to this
// manager's own handlers.
ctl_queue::retcode ctl_manbase::enq_recv(ctl_messagep message, ctl_queuep reply) {
  if (!statep_) {
    output::msg(output::MSG_WARNING, "Null statep while placing message on recv queue!");
    return ctl_queue::null_ret;
  }
  return statep_->enq_recv(std::move(message), std::move(reply));
}

ctl_queue::retcode ctl_manbase::enq_send(ctl_messagep message, ctl_queuep reply) {
  if (!statep_) {
    output::msg(output::MSG_WARNING, "Null statep while placing message on send_queue");
    return ctl_queue::null_ret;
  }
  return statep_->enq_send(std::move(message), std::move(reply));
}

// The wait is handed on as given, without the scaling that dequeue_single applies. Without a
// state, message and reply are left as they were.
ctl_queue::retcode ctl_manbase::deq_recv(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds) {
  if (!statep_) {
    output::msg(output::MSG_WARNING, "null statep while removing message from recv_queue!");
    return ctl_queue::null_ret;
  }
  return statep_->deq_recv(message, reply, seconds);
}

// dequeue_single reads only the receive queue, so what enq_send queues stays there until someone
// else takes it.
ctl_queue::retcode ctl_manbase::deq_send(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds) {
  if (!statep_) {
    output::msg(output::MSG_WARNING, "Null statep while removing message frmo send_queue!");
    return ctl_queue::null_ret;
  }
  return statep_->deq_send(message, reply, seconds);
}

// Folds every refusal into false; call enq_recv to tell a terminated queue from a missing state.
bool ctl_manbase::post_recv(ctl_messagep message, ctl_queuep reply) {
  return enq_recv(std::move(message), std::move(reply)) == ctl_queue::enqueued_ret;
}

bool ctl_manbase::post_send(ctl_messagep message, ctl_queuep reply) {
  return enq_send(std::move(message), std::move(reply)) == ctl_queue::enqueued_ret;
}

ctl_queue::retcode ctl_manbase::wake() {
  // Counted before the message is queued: the loop may take it at once, and would report it as
  // stray if the count came later.
  wakeups_.fetch_add(1);
  const ctl_queue::retcode ret = enq_recv(ctl_messagep(), ctl_queuep());
  // A refused wake-up will never be dequeued, so its announcement is withdrawn; left in place, it
  // would excuse a later stray message.
  if (ret != ctl_queue::enqueued_ret) wakeups_.fetch_sub(1);
  return ret;
}

// ---- Default handlers ----
// A dropped message releases its handles (they are the handler's own) and answers false; a traced
// one first names the handler in the debug log.

#define QK_MANBASE_DROP(name) \
  bool ctl_manbase::name(ctl_messagep, ctl_queuep) { return false; }
#define QK_MANBASE_TRACE_DROP(name)                                  \
  bool ctl_manbase::name(ctl_messagep, ctl_queuep) {                 \
    if (manbase_trace()) debug::printf("%s", "ctl_manbase::" #name); \
    return false;                                                    \
  }

// A handler declared in the class needs either a line here or a body of its own below, since the
// dispatch table takes its address.
QK_MANBASE_DROP(process_browse_contents)
QK_MANBASE_DROP(process_list_snapup_contents)
QK_MANBASE_DROP(process_sessionprogress)
QK_MANBASE_DROP(process_status_wrapup_summary)
QK_MANBASE_DROP(process_status_get)
QK_MANBASE_DROP(process_cancel)
QK_MANBASE_DROP(process_pause)
QK_MANBASE_DROP(process_resume)
QK_MANBASE_TRACE_DROP(process_snapup)
QK_MANBASE_DROP(process_restore)
QK_MANBASE_DROP(process_validate)
QK_MANBASE_DROP(process_perform_command_loop)
QK_MANBASE_DROP(process_agent_status)
QK_MANBASE_DROP(process_mcs_status)
QK_MANBASE_DROP(process_hfs_status)
QK_MANBASE_DROP(process_activation)
QK_MANBASE_DROP(process_adhoc_request)
QK_MANBASE_DROP(process_plugin_list)
QK_MANBASE_DROP(process_workorder_list)
QK_MANBASE_TRACE_DROP(process_workorder_status)
QK_MANBASE_TRACE_DROP(process_settings_get)
QK_MANBASE_TRACE_DROP(process_settings_change)
QK_MANBASE_TRACE_DROP(process_connect_notify)
QK_MANBASE_DROP(process_recv_timeout_notify)
QK_MANBASE_DROP(process_send_timeout_notify)
QK_MANBASE_DROP(process_disconnect_notify)
QK_MANBASE_DROP(process_subprocess_exit_notify)
QK_MANBASE_DROP(process_ctl_man_exit)
QK_MANBASE_DROP(process_ctl_assist_exit)
QK_MANBASE_DROP(process_ctl_remote_exit)
QK_MANBASE_TRACE_DROP(process_start_progress_qktar)
QK_MANBASE_TRACE_DROP(process_stop_progress_qktar)
QK_MANBASE_TRACE_DROP(process_workorder_progress)
QK_MANBASE_TRACE_DROP(process_remote_forward)
QK_MANBASE_TRACE_DROP(process_update_fc_status)
QK_MANBASE_TRACE_DROP(process_max_changed_date)
QK_MANBASE_TRACE_DROP(process_federate_clients)
QK_MANBASE_TRACE_DROP(process_cid_query)
QK_MANBASE_TRACE_DROP(process_secondary_session_ticket)
QK_MANBASE_TRACE_DROP(process_tvp_start_backup_session)
QK_MANBASE_TRACE_DROP(process_tvp_end_session)
QK_MANBASE_TRACE_DROP(process_tvp_start_recover_session)
QK_MANBASE_TRACE_DROP(process_tvp_abort_session)
QK_MANBASE_TRACE_DROP(process_tvp_update_session_progress)
QK_MANBASE_TRACE_DROP(process_tvp_set_log_options)
QK_MANBASE_TRACE_DROP(process_tvp_log_message)
QK_MANBASE_DROP(process_default)

#undef QK_MANBASE_DROP
#undef QK_MANBASE_TRACE_DROP

bool ctl_manbase::process_query_cache(ctl_messagep, ctl_queuep) {
  if (debug::tracing()) debug::printf("ctl_manbase::process_query_cache processing workorder");
  return false;
}

// True means only that the message was handled; the loop goes on until something else ends it.
bool ctl_manbase::process_shutdown_connection(ctl_messagep, ctl_queuep) { return true; }

// The event is built from the message for the trace alone, so that work is skipped when tracing is
// off. The answer is false either way.
bool ctl_manbase::process_ctl_event(ctl_messagep message, ctl_queuep) {
  if (manbase_trace()) {
    const ctl_message::ctl_event event(message);
    debug::printf("ctl_manbase::process_ctl_event: %s", event.image().c_str());
  }
  return false;
}

bool ctl_manbase::process_ctl_request(ctl_messagep message, ctl_queuep) {
  if (manbase_trace()) {
    const ctl_message::ctl_request request(message);
    debug::printf("ctl_manbase::process_ctl_request: %s", request.image().c_str());
  }
  return false;
}

// With this default silence alone never ends the loop; a subclass that must stop on an idle queue
// overrides it.
bool ctl_manbase::dequeue_loop_timeout() { return true; }
