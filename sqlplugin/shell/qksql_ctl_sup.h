// qksql_ctl_sup: the plug-in's supervisor in agent mode, the thread that runs the process's one
// work order. It takes control messages off its receive queue one at a time and:
//   - accepts the first backup, restore or validation and starts its driver (the driver factory
//     makes it); every later work order is refused;
//   - passes a cancel on to the driver, or without one ends at once with EXIT_CANCELED;
//   - relays the engines' progress to the agent as the work order's, stores their wrap-up
//     summaries with the driver, and feeds replica statuses to the availability group;
//   - answers browse requests for instances and databases of this host;
//   - when the driver posts ctl_assist_exit: derives the work order's exit code, posts the final
//     summary and stop_progress_qktar (as the run's last words, which the channel sends also once
//     a failure or a cancel has made the run stage final), waits afterfinalwrapupdelaysecs (or
//     for the application's cancel, or until the agent, having read them, shuts the connection
//     down) and ends; the exit code is then the process's.
//
// Work orders, cancels and replica statuses (update_fc_status, and workorder_status and status
// wrap-ups from another replica's agent) are taken only from the agent: the call-home connection
// delivers into agent_queue(), which marks what it hands on. The same messages from anywhere else
// (a peer of the local listener, a manager of an engine run) are dropped with a trace, and so is a
// ctl_assist_exit while the driver has not posted its own. What the agent delivers and the work
// order does not take (a second work order; a replica's status, progress or summary that is not
// from the other side of this work order's exchange) is refused with a Warning naming its sender:
// it is neither stored nor counted, and it changes no outcome. A cancel after the final summary
// changes nothing either.
//
// Thread safety: the handlers run on the supervisor's thread. agent_queue() may be fed from any
// thread; get_exit_code is an atomic read, final once the thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ctl/ctl_progress.h"
#include "ctl/ctl_sup.h"
#include "diag/output.h"
#include "platform/mutex.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

class qksql_ctl_sup : public ctl_sup {
 public:
  QK_ALLOC_TAG("qksql_ctl_sup")

  // Builds the supervisor on a state of its own (queues "send-<wid>" and "recv-<wid>"), registers
  // it and a new local listener in the table, and starts both; empty when it cannot be made.
  static ctl_supp create(const pidtype& pid, const widtype& wid, qksql_config_flags& options, ctl_table& table,
                         qksql_assist::factory drivers);

  // The thread is named "qksql_ctl_sup" and not started.
  qksql_ctl_sup(qksql_config_flags* options, ctl_table* table, ctl_statep state, qksql_assist::factory drivers);
  ~qksql_ctl_sup() override;

  void body() override;
  int32_t get_exit_code() override;
  // Drops what only the agent may send when it came from elsewhere; dispatches the rest.
  bool process_message(ctl_messagep message, ctl_queuep reply) override;

  // The queue the agent's messages arrive on (the receive queue of the call-home connection's
  // state): what is enqueued here reaches the supervisor's receive queue as the agent's.
  ctl_queuep agent_queue() const { return agent_queue_; }
  // True once the final summary is derived and on its way: the work order's code is final, and the
  // end of the agent's connection is then the run's normal end, no reason to cancel.
  bool final_summary_posted() const { return final_summary_posted_.load(); }
  // The agent's connection has ended: the wait after the final summary has nobody left to wait
  // for and ends too. Any thread.
  void agent_gone() const { agent_closed_->set(); }

 protected:
  bool process_browse_contents(ctl_messagep message, ctl_queuep reply) override;
  bool process_status_wrapup_summary(ctl_messagep message, ctl_queuep reply) override;
  bool process_cancel(ctl_messagep message, ctl_queuep reply) override;
  bool process_snapup(ctl_messagep message, ctl_queuep reply) override;
  bool process_restore(ctl_messagep message, ctl_queuep reply) override;
  bool process_validate(ctl_messagep message, ctl_queuep reply) override;
  bool process_workorder_status(ctl_messagep message, ctl_queuep reply) override;
  bool process_ctl_man_exit(ctl_messagep message, ctl_queuep reply) override;
  bool process_ctl_assist_exit(ctl_messagep message, ctl_queuep reply) override;
  bool process_update_fc_status(ctl_messagep message, ctl_queuep reply) override;

 private:
  // The three work-order handlers: the first work order gets its driver, started; false for any
  // later one and when no driver can be made.
  bool accept_work_order(const ctl_messagep& message, int32_t type);
  // Answers the browse request (count of the listing > 0: true).
  bool do_browse(const ctl_messagep& request, ctl_messagep& answer);
  // The instances and databases the path names, as the listing's elements; the count of the
  // listing, -1 when the path cannot be listed. A path that is not there (an instance not of this
  // host, a database the instance does not have, a level below a database) lists nothing: the
  // refusal says why, naming the path and what its level holds, and is the user log's Error.
  int32_t gather_browse_elements(const ustring& path, std::vector<xml_messagep>& elements, ustring& refusal);
  // The work order's exit code from the driver's counters and the user log's error summary.
  int32_t derive_exit_code() const;
  // Terminates the receive queue, which ends the dequeue loop; trace names the caller.
  void end_loop(const char* trace);
  // After the final summary: afterfinalwrapupdelaysecs (0: no limit; a work order cannot lengthen
  // it), or until the application's cancel or the end of the agent's connection (its shutdown, or
  // agent_gone).
  void wait_after_final_summary() const;

  qksql_config_flags* const plugin_options_;
  const qksql_assist::factory drivers_;
  // Set when the agent shuts its connection down (the door sees its shutdown_connection), or it
  // has ended after the final summary (agent_gone).
  const std::shared_ptr<uevent> agent_closed_ = std::make_shared<uevent>();
  ctl_queuep agent_queue_;
  std::atomic<int32_t> exit_code_{0};
  bool start_progress_posted_ = false;
  // The user log's counts when the message being handled came from the agent.
  output::summary_counts arrived_{};
  bool cancelled_ = false;
  // The final summary is derived and posted: the work order's code is final.
  std::atomic<bool> final_summary_posted_{false};
  qksql_assistp assist_;
  plugin_progress_accum progress_;
};
