/*
 * Stops the supervisor and the managers by way of their queues. cancel_all_plugins puts a cancel
 * on the managers' receive queues, while process_cancel and terminate close the supervisor's own.
 * The state and the table may both be null, in which case the getters return empty handles and
 * there is nothing to cancel.
 */
#include "ctl/ctl_sup.h"

#include <new>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_table.h"

namespace {

bool sup_trace() { return ctl_tracing(0x2000); }

}  // namespace

ctl_sup::ctl_sup(client_config_flags* options, ctl_table* table, ctl_statep state)
    : ctl_manbase(table, std::move(state)), options_(options) {
  setname("ctl_sup");
  if (sup_trace()) debug::printf("ctl_sup::ctl_sup()");
}

ctl_sup::~ctl_sup() {
  if (sup_trace()) debug::printf("ctl_sup::~ctl_sup()");
  // In a destructor this call reaches ctl_sup::terminate, never an override, and the derived part
  // is already gone. A derived class whose thread uses its own members must therefore terminate in
  // its own destructor; this second call is then harmless.
  terminate();
}

ctl_queuep ctl_sup::get_recv_queue() const {
  if (!statep_) {
    if (sup_trace()) debug::printf("ctl_sup::get_recv_queue() statep is null!");
    return ctl_queuep();
  }
  return statep_->recv_queue();
}

ctl_queuep ctl_sup::get_send_queue() const {
  if (!statep_) {
    if (sup_trace()) debug::printf("ctl_sup::get_send_queue() statep is null!");
    return ctl_queuep();
  }
  return statep_->send_queue();
}

bool ctl_sup::process_cancel(ctl_messagep, ctl_queuep) {
  const ctl_queuep queue = get_recv_queue();
  if (!queue) {
    if (sup_trace()) debug::printf("ctl_sup::process_cancel() null ctl_sup recv queue!");
    return false;
  }
  // The send queue stays open, so messages to the agent can still be queued.
  queue->terminate(false);
  return true;
}

void ctl_sup::cancel_all_plugins(const ustring& wid_to_cancel) {
  if (!table_) return;
  // The keys are a snapshot, so no map lock is held while cancelling. A manager may leave the
  // table meanwhile, hence the check for an empty state.
  const std::vector<ustring> keys = table_->manager_keys();
  if (sup_trace()) debug::printf("ctl_sup::cancel_all_plugins count:%d", static_cast<int>(keys.size()));
  for (const ustring& key : keys) {
    ctl_statep state = table_->lookup_manager_statep(key);
    if (!state) continue;
    const ustring wid = state->get_wid().image(true);
    if (!wid_to_cancel.isempty() && wid_to_cancel.compare(wid) != 0) continue;
    ctl_messagep cancel;
    try {
      cancel = ctl_messagep(new ctl_message(ctl_message::type::cancel));
    } catch (const std::bad_alloc&) {
      continue;
    }
    cancel->set_req_cancel(state->get_pid(), state->get_wid(), "qkagent");
    const ctl_queue::retcode ret = state->enq_recv(cancel, ctl_queuep());
    if (ret != ctl_queue::enqueued_ret)
      output::msg(output::MSG_ERROR, "<6621>CTL: Unable to cancel plug-in %s:%s (%s)",
                  state->get_pid().image_number_first().c_str(), wid.c_str(), ctl_queue::retcode_image(ret));
    // With an id the loop ends at the first match, even if its queue refused the cancel.
    if (!wid_to_cancel.isempty()) {
      if (sup_trace()) debug::printf("ctl_sup::cancel_all_plugins wid_to_cancel='%s'", wid_to_cancel.c_str());
      break;
    }
  }
  if (sup_trace()) debug::printf("ctl_sup::cancel_all_plugins done");
}

void ctl_sup::terminate() {
  if (sup_trace()) debug::printf("ctl_sup::terminate()");
  if (statep_) statep_->shutdown_connection();
  // Joining comes after the queues are closed; a thread still waiting on an open receive queue
  // might never end.
  join();
  if (sup_trace()) debug::printf("ctl_sup::terminate() done");
}

int32_t ctl_sup::get_exit_code() { return -1; }
