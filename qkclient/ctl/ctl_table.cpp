/*
 * Holds the supervisor and listener handles beside two keyed maps and hands out counted handles,
 * so a manager or connection stays usable after its entry is removed. Calls that need the
 * supervisor check for it first and give an empty handle, null_ret or false, or do nothing, when
 * it is not set. Cancelling makes a round trip: terminate_plugins asks the supervisor, which reads
 * the manager keys back from this table.
 */
#include "ctl/ctl_table.h"

#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"

namespace {

bool table_trace() { return ctl_tracing(0x8); }

// The second client id of a record (its target client), with "0" counting as none.
bool names_target(const ustring& target) { return !target.isempty() && target.compare("0") != 0; }

}  // namespace

// Returning 0 passes over an entry and lets the walk go on; a match leaves the walk by the throw.
int ctl_manp_iter::visit(const ustring&, ctl_manp& value) {
  if (!value) return 0;
  ctl_statep state = value->get_state();
  if (!state) return 0;
  const ustring& wanted = cid_.target_client_id;
  // A wanted target of "" or "0" accepts every manager. A wanted "T1" accepts only "T1", not "t1"
  // and not a manager without a target.
  if (names_target(wanted)) {
    const ustring have = state->get_cid().target_client_id;
    if (!names_target(have) || have.compare(wanted) != 0) return 0;
  }
  const widtype wid = state->get_wid();
  // The name is compared without regard to case, so "browse" with sequence -1 matches too.
  if (wid.get_name().compare_nocase("Browse") != 0 || wid.seq != -1) return 0;
  if (!(state->get_pid() == pid_)) return 0;
  // A cancelled manager can still be in the table while it winds down, so it must not be handed
  // out for new work.
  if (state->get_flags() & ctl_state::CANCEL_SENT) return 0;
  throw ctl_manp(value);
}

ctl_table::ctl_table()
    : connections_(new tassoc<ustring, ctl_connectionp>()), managers_(new tassoc<ustring, ctl_manp>()) {
  if (table_trace()) debug::printf("ctl_table::ctl_table()");
}

// The explicit order matters: members left to themselves are destroyed in reverse order of
// declaration, which would take the maps first and the supervisor last, and its managers could no
// longer deregister.
ctl_table::~ctl_table() {
  if (table_trace()) debug::printf("ctl_table::~ctl_table()");
  if (listen_) listen_->terminate();
  terminate_sup();
  // The supervisor and the work-order driver it holds take their managers out of the table as
  // they end: the table stays whole until they are gone.
  sup_.clear();
  managers_.clear();
  connections_.clear();
  listen_.clear();
}

// The previous supervisor is not terminated here; only the table's handle on it is dropped.
void ctl_table::set_sup(ctl_supp sup) {
  if (sup_) output::msg(output::MSG_WARNING, "<6691>CTL: SUP is being overwritten!");
  sup_ = std::move(sup);
}

void ctl_table::set_listen(ctl_listenp listener) {
  if (listen_) output::msg(output::MSG_WARNING, "<6692>CTL: LISTEN is being overwritten!");
  listen_ = std::move(listener);
}

int32_t ctl_table::get_listen_port(uint32_t milliseconds) const {
  return listen_ ? listen_->wait_port(milliseconds) : -1;
}

void ctl_table::enter_connection(const ustring& key, ctl_connectionp connection) {
  if (table_trace()) debug::printf("ctl_table::enter_connection(%s)", key.c_str());
  connections_->set(key, connection);
}

ctl_connectionp ctl_table::lookup_connection(const ustring& key) {
  if (table_trace()) debug::printf("ctl_table::lookup_connection(%s)", key.c_str());
  return connections_->get(key);
}

ctl_connectionp ctl_table::remove_connection(const ustring& key) {
  if (table_trace()) debug::printf("ctl_table::remove_connection(%s)", key.c_str());
  ctl_connectionp out;
  // take stands first in the condition because it does the removal and must run whether or not
  // tracing is on.
  if (!connections_->take(key, out) && table_trace())
    debug::printf("ctl_table::remove_connection() could not find key '%s'", key.c_str());
  return out;
}

// An entry already under the key is replaced without a warning.
void ctl_table::enter_manager(const ustring& key, ctl_manp manager) {
  if (table_trace()) debug::printf("ctl_table::enter_manager(%s)", key.c_str());
  managers_->set(key, manager);
}

ctl_manp ctl_table::lookup_manager(const ustring& key) {
  if (table_trace()) debug::printf("ctl_table::lookup_manager(%s)", key.c_str());
  return managers_->get(key);
}

ctl_manp ctl_table::remove_manager(const ustring& key) {
  if (table_trace()) debug::printf("ctl_table::remove_manager(%s)", key.c_str());
  ctl_manp out;
  if (!managers_->take(key, out) && table_trace())
    debug::printf("ctl_table::remove_manager() could not find key '%s'", key.c_str());
  return out;
}

ctl_statep ctl_table::lookup_manager_statep(const ustring& key) {
  if (table_trace()) debug::printf("ctl_table::lookup_manager_statep(%s)", key.c_str());
  // The local handle keeps the manager alive until its state is fetched, even if another thread
  // removes the entry in between.
  ctl_manp manager = managers_->get(key);
  return manager ? manager->get_state() : ctl_statep();
}

std::vector<ustring> ctl_table::manager_keys() const { return managers_->keys(); }

ctl_manp ctl_table::find_browse_manager(const pidtype& pid, const id_record& cid) {
  ctl_manp_iter visitor(pid, cid);
  try {
    // The map's lock is held during this walk, so visit only reads and leaves any removal to the
    // caller.
    managers_->for_each(visitor);
  } catch (const ctl_manp& found) {
    return found;
  }
  return ctl_manp();
}

ctl_queuep ctl_table::get_sup_recvq() const {
  if (!sup_) {
    if (table_trace()) debug::printf("ctl_table::get_sup_recvq() sup is null!");
    return ctl_queuep();
  }
  return sup_->get_recv_queue();
}

ctl_queuep ctl_table::get_sup_sendq() const {
  if (!sup_) {
    if (table_trace()) debug::printf("ctl_table::get_sup_sendq() sup is null!");
    return ctl_queuep();
  }
  return sup_->get_send_queue();
}

ctl_queue::retcode ctl_table::post_to_sup(ctl_messagep message, ctl_queuep reply) {
  ctl_statep state = sup_ ? sup_->get_state() : ctl_statep();
  if (!state) {
    if (table_trace()) debug::printf("ctl_table::post_to_sup no sup queue");
    return ctl_queue::null_ret;
  }
  // Going through the state gives a message that wants an ack a default reply queue, the
  // supervisor's send queue, when reply is empty. send_via_sup bypasses the state and passes reply
  // on as given.
  return state->enq_recv(std::move(message), std::move(reply));
}

ctl_queue::retcode ctl_table::send_via_sup(ctl_messagep message, ctl_queuep reply) {
  ctl_queuep q = sup_ ? sup_->get_send_queue() : ctl_queuep();
  if (!q) return ctl_queue::null_ret;
  return q->enqueue(std::move(message), std::move(reply));
}

// The handle stays set, so the supervisor can still be reached afterwards, but its queues are
// closed. The destructor may call this again.
void ctl_table::terminate_sup() {
  if (!sup_) return;
  if (table_trace()) debug::printf("ctl_table::terminate_sup() starting");
  sup_->terminate();
  if (table_trace()) debug::printf("ctl_table::terminate_sup() finished");
}

bool ctl_table::terminate_plugins() {
  if (table_trace()) debug::printf("ctl_table::terminate_plugins");
  if (!sup_) return false;
  sup_->cancel_all_plugins(ustring());
  // True means that a supervisor was asked, not that each manager took the cancel; refusals are
  // only logged.
  return true;
}
