// agent_ctl_table: the agent's control table. Besides the local managers of ctl_table it keeps
// the managers that live in another process (ctl_remote), keyed by manager key; a greeting's key
// finds the state of a remote manager, not of a local one.
//
// Thread safety: as ctl_table; the remote map has its own lock, held for one map operation.
#pragma once

#include <utility>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "base/tassoc.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "text/ustring.h"

QK_HANDLE(ctl_remote);

// A manager in another process, reached through its state as a local manager is.
class ctl_remote : public countptr {
 public:
  QK_ALLOC_TAG("ctl_remote")

  explicit ctl_remote(ctl_statep state) : state_(std::move(state)) {}
  ctl_statep get_state() const { return state_; }

 private:
  const ctl_statep state_;
};

class agent_ctl_table : public ctl_table {
 public:
  agent_ctl_table();
  ~agent_ctl_table() override;

  // The state of the remote manager under the key; empty when there is none (local managers
  // are not searched).
  ctl_statep lookup_manager_statep(const ustring& key) override;

  // The remote managers; these hide the local-manager forms of ctl_table.
  void enter_manager(const ustring& key, ctl_remotep remote);
  ctl_remotep lookup_manager(const ustring& key);
  ctl_remotep remove_manager(const ustring& key);

 private:
  tassoc<ustring, ctl_remotep> remotes_;
};
