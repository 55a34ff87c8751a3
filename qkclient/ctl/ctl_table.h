// ctl_table: the registry through which the parts of the control channel find each other: the one
// supervisor, the one local listener, every live connection keyed by its peer address text and
// every manager keyed by its manager key. One table lives for the whole program; its destructor
// stops the listener and the supervisor.
//
// Thread safety: each map has its own lock, held for one map operation (a visit holds it for the
// whole walk, so a visitor must not remove from the same map). The supervisor and listener
// handles are set at start-up, before other threads use the table, and only read afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "base/tassoc.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_sup.h"
#include "text/ustring.h"
#include "xml/ids.h"

// The visitor of find_browse_manager: the plug-in id and client id searched for.
class ctl_manp_iter : public tassoc<ustring, ctl_manp>::iterator {
 public:
  ctl_manp_iter(const pidtype& pid, const id_record& cid) : pid_(pid), cid_(cid) {}
  // Throws a copy of the first matching manager's handle.
  int visit(const ustring& key, ctl_manp& value) override;

 private:
  pidtype pid_;
  id_record cid_;
};

class ctl_table {
 public:
  ctl_table();
  virtual ~ctl_table();
  ctl_table(const ctl_table&) = delete;
  ctl_table& operator=(const ctl_table&) = delete;

  // The state of the manager under the key; empty when there is none.
  virtual ctl_statep lookup_manager_statep(const ustring& key);

  void set_sup(ctl_supp sup);
  void set_listen(ctl_listenp listener);
  ctl_supp get_sup() const { return sup_; }
  // The listener's port once it is ready within the time; -1 without a listener or in time.
  int32_t get_listen_port(uint32_t milliseconds) const;

  void enter_connection(const ustring& key, ctl_connectionp connection);
  ctl_connectionp lookup_connection(const ustring& key);
  ctl_connectionp remove_connection(const ustring& key);

  void enter_manager(const ustring& key, ctl_manp manager);
  ctl_manp lookup_manager(const ustring& key);
  ctl_manp remove_manager(const ustring& key);
  std::vector<ustring> manager_keys() const;
  // The first browse manager (work order "Browse"#-1) of the plug-in id, for the client id's
  // target client unless that is empty or "0", that is not cancelled; empty when none.
  ctl_manp find_browse_manager(const pidtype& pid, const id_record& cid);

  ctl_queuep get_sup_recvq() const;
  ctl_queuep get_sup_sendq() const;
  // Onto the supervisor's receive queue through its state; null_ret without a supervisor.
  ctl_queue::retcode post_to_sup(ctl_messagep message, ctl_queuep reply);
  // Directly onto the supervisor's send queue; null_ret without one.
  ctl_queue::retcode send_via_sup(ctl_messagep message, ctl_queuep reply);
  void terminate_sup();
  // Cancels every work-order manager through the supervisor; false without a supervisor.
  bool terminate_plugins();

 private:
  ctl_supp sup_;
  ctl_listenp listen_;
  refcounter<tassoc<ustring, ctl_connectionp>> connections_;
  refcounter<tassoc<ustring, ctl_manp>> managers_;
};
