/*
 * Keeps remote managers in a map of their own, beside the local ones of the base table, and
 * answers state lookups from that map alone. Entering, finding and removing each come down to one
 * map operation, traced when the control tracing asks for it.
 */
#include "ctl/agent_ctl_table.h"

#include "base/debug.h"
#include "ctl/ctl_common.h"

namespace {

bool agent_table_trace() { return ctl_tracing(0x8); }

}  // namespace

agent_ctl_table::agent_ctl_table() {
  if (agent_table_trace()) debug::printf("agent_ctl_table::agent_ctl_table()");
}

agent_ctl_table::~agent_ctl_table() {
  if (agent_table_trace()) debug::printf("agent_ctl_table::~agent_ctl_table()");
  remotes_.clear();
}

void agent_ctl_table::enter_manager(const ustring& key, ctl_remotep remote) {
  if (agent_table_trace()) debug::printf("agent_ctl_table::enter_manager(%s)", key.c_str());
  remotes_.set(key, remote);
}

ctl_remotep agent_ctl_table::lookup_manager(const ustring& key) {
  if (agent_table_trace()) debug::printf("agent_ctl_table::lookup_manager(%s)", key.c_str());
  return remotes_.get(key);
}

ctl_remotep agent_ctl_table::remove_manager(const ustring& key) {
  if (agent_table_trace()) debug::printf("agent_ctl_table::remove_manager(%s)", key.c_str());
  ctl_remotep out;
  // Finding and removing are one map operation, so two threads removing the same key cannot both
  // receive the manager.
  if (!remotes_.take(key, out) && agent_table_trace())
    debug::printf("agent_ctl_table::remove_manager() could not find key '%s'", key.c_str());
  return out;
}

ctl_statep agent_ctl_table::lookup_manager_statep(const ustring& key) {
  if (agent_table_trace()) debug::printf("agent_ctl_table::lookup_manager_statep(%s)", key.c_str());
  ctl_remotep remote = remotes_.get(key);
  // An unknown key gives an empty state, so the missing remote is never dereferenced.
  return remote ? remote->get_state() : ctl_statep();
}
