// ctl_sup: the base of the supervisor, the one manager that stands for the plug-in towards the
// agent that started it. Its state's two queues are the plug-in's own conversation with the
// agent; the control table routes to it whatever concerns the plug-in as a whole. The
// base adds the process's options, the two queues, a cancel that ends the supervisor, cancelling
// the work-order managers, termination and the exit code. The plug-in's own supervisor derives
// from it, supplies the thread body (which runs dequeue_loop) and handles the work orders.
//
// Thread safety: the options pointer and the state are fixed at construction; terminate and
// cancel_all_plugins run on the caller's thread and reach the managers only through their states
// and queues, which lock themselves. terminate must not be called from the supervisor's thread.
#pragma once

#include <cstdint>

#include "base/refcounter.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_queue.h"
#include "options/client_config_flags.h"

QK_HANDLE(ctl_sup);

class ctl_sup : public ctl_manbase {
 public:
  QK_ALLOC_TAG("ctl_sup")

  // The options object is not owned. The thread is named "ctl_sup" and not started here.
  ctl_sup(client_config_flags* options, ctl_table* table, ctl_statep state);
  ~ctl_sup() override;

  // The state's receive or send queue; empty without a state.
  ctl_queuep get_recv_queue() const;
  ctl_queuep get_send_queue() const;
  client_config_flags* options() const { return options_; }

  // A cancel to every work-order manager of the table, or only to the first whose work order has
  // the given id ("name#seq"; empty: all).
  void cancel_all_plugins(const ustring& wid_to_cancel);
  // Sends shutdown_connection on the state (which terminates both queues) and joins the thread.
  virtual void terminate();
  // The process exit code the supervisor decided on; -1 in the base.
  virtual int32_t get_exit_code();

 protected:
  // Terminates the supervisor's own receive queue, which ends its dequeue loop; false without one.
  // Nothing goes to the reply queue.
  bool process_cancel(ctl_messagep message, ctl_queuep reply) override;

  client_config_flags* const options_;
};
