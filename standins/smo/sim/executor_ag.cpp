// The availability-group batches: ALTER AVAILABILITY GROUP ... ADD / REMOVE DATABASE on the
// primary, ALTER DATABASE ... SET HADR AVAILABILITY GROUP (join) and SET HADR OFF on a secondary.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "ag.h"
#include "database.h"
#include "executor.h"
#include "faults.h"
#include "journal.h"
#include "lsn.h"
#include "sim_error.h"

namespace sim::exec_detail {
namespace {

// Gives null when this server has no replica in the group, which callers must test before reading
// the role.
const ag_replica* replica_of(const ag_conf& ag, const instance& inst) { return ag.replica(inst.server_name()); }

// A copy that leaves its group: RESTORING at its own end, ready for a later join.
void leave_group(const instance& inst, const database_row& row) {
  {
    // The inner scope ends the exclusive access to the database before the catalog is updated
    // below.
    database db(inst, row, database::access::exclusive);
    db_state& st = db.state();
    // The redo point becomes the end of the copy's own log, worked out from its starting VLF and
    // next offset.
    st.redo_lsn = lsn_at(st.start_vlf, st.next_offset);
    st.restored_base_lsn = st.diff_base_lsn;
    db.save_state();
  }
  inst.update_catalog([&](catalog& c) {
    for (auto& d : c.databases) {
      if (d.database_id != row.database_id) continue;
      // Clearing the group and standby marks and setting RESTORING gives the row what
      // join_database asks for, so the copy can be joined again later.
      d.ag_name.clear();
      d.ag_joined = false;
      d.state_desc = "RESTORING";
      d.is_in_standby = false;
      d.is_read_only = false;
    }
  });
}

// An empty group takes the database out and leaves its state alone, which is how a primary's copy
// stays ONLINE after a removal. A named group also forces the row ONLINE and writable and clears
// restore_incomplete.
void set_membership(const instance& inst, int database_id, const std::string& group) {
  inst.update_catalog([&](catalog& c) {
    for (auto& d : c.databases) {
      if (d.database_id != database_id) continue;
      d.ag_name = group;
      d.ag_joined = !group.empty();
      if (!group.empty()) {
        d.state_desc = "ONLINE";
        d.is_in_standby = false;
        d.is_read_only = false;
        d.restore_incomplete = false;
      }
    }
  });
}

// The group a statement names, locked, and this server's replica in it. Fails as the server does
// when the group is unknown (15151), or when the replica is not the primary a change of the group
// needs (59034) or the secondary a join or leave needs (59040).
struct locked_group {
  // Callers keep this member in their structured binding, so the group stays locked until they
  // return, across both the group write and the catalog updates.
  file_lock hold;
  std::optional<ag_conf> ag;  // never empty
  const ag_replica* me;
};

locked_group lock_group(const instance& inst, const batch& b, bool on_primary) {
  const estate& e = inst.owner();
  // Braced initialisers run left to right, so the lock is held before the group is read. Reading
  // first could hand back a group that another holder of the lock then changes.
  locked_group g{ag_lock(e, b.group), find_ag(e, b.group), nullptr};
  if (!g.ag) fail_with("15151", {b.group});
  g.me = replica_of(*g.ag, inst);
  // A server with no replica in the group fails either test, so me is not null once this function
  // returns.
  if (on_primary && (!g.me || g.me->role != "Primary")) fail_with("59034", {g.ag->name});
  if (!on_primary && (!g.me || g.me->role == "Primary")) fail_with("59040", {g.ag->name});
  return g;
}

void add_database(const instance& inst, const batch& b) {
  const estate& e = inst.owner();
  auto [hold, ag, me] = lock_group(inst, b, true);
  auto row = find_row(inst, b.database);
  if (!row) fail_with("911", {b.database});
  // Joining a group needs an ONLINE user database in FULL recovery that is not in standby and has
  // no source database.
  if (row->is_system || row->source_database_id || row->state_desc != "ONLINE" || row->is_in_standby ||
      row->recovery_model != "FULL") {
    fail_with("59035", {row->name});
  }
  // FULL recovery alone is not enough: a log_chain_start of 0 in the saved state is refused with
  // the same message as the checks above.
  db_state st = db_state::from_doc(tsv_doc::load(inst.db_dir(row->database_id) + "/state.conf"));
  if (st.log_chain_start == 0) fail_with("59035", {row->name});
  // Membership is recorded twice, in the catalog row and in the group's list, and either one is
  // enough to refuse.
  if (!row->ag_name.empty() || ag->has_database(row->name)) fail_with("59036", {row->name});
  ag->databases.push_back(row->name);
  write_ag(e, *ag);
  set_membership(inst, row->database_id, ag->name);
  journal_append(e.root(), "ag", ag->name + ": added " + row->name + " on " + inst.server_name());
}

void remove_database(const instance& inst, const batch& b) {
  const estate& e = inst.owner();
  auto [hold, ag, me] = lock_group(inst, b, true);
  if (!ag->has_database(b.database)) fail_with("59037", {b.database});
  // Takes the spelling the group stores, because the erase below compares exactly. If the group
  // lists "Sales" and the statement says "SALES", name becomes "Sales" and the erase finds it.
  std::string name;
  for (const auto& d : ag->databases) {
    if (iequals(d, b.database)) name = d;
  }
  ag->databases.erase(std::remove(ag->databases.begin(), ag->databases.end(), name), ag->databases.end());
  write_ag(e, *ag);
  // The primary keeps its database; every secondary copy leaves the group and waits, RESTORING.
  for (const auto& r : ag->replicas) {
    instance copy = e.resolve_server(r.server);
    auto row = find_row(copy, name);
    // Passes over replicas that have no copy of the database or whose copy does not belong to this
    // group, such as one not yet joined.
    if (!row || !iequals(row->ag_name, ag->name)) continue;
    if (r.role == "Primary") {
      set_membership(copy, row->database_id, "");
    } else {
      leave_group(copy, *row);
    }
  }
  journal_append(e.root(), "ag", ag->name + ": removed " + name);
}

void join_database(const instance& inst, const batch& b) {
  const estate& e = inst.owner();
  auto [hold, ag, me] = lock_group(inst, b, false);
  if (!ag->has_database(b.database)) fail_with("59037", {b.database});
  auto row = find_row(inst, b.database);
  if (!row) fail_with("911", {b.database});
  // The copy must be RESTORING with its restore complete, outside standby and in no group.
  if (row->state_desc != "RESTORING" || row->is_in_standby || row->restore_incomplete || !row->ag_name.empty()) {
    fail_with("59041", {row->name, ag->name});
  }
  if (me->connection_state != "Connected") fail_with("59042", {inst.server_name(), ag->name});
  const ag_replica* p = ag->primary();
  if (!p) fail_with("59042", {inst.server_name(), ag->name});
  instance primary = e.resolve_server(p->server);
  auto prow = find_row(primary, b.database);
  // The group's list is not enough here: the primary's own catalog row must name the group as
  // well.
  if (!prow || !iequals(prow->ag_name, ag->name)) fail_with("59037", {b.database});
  // Catching up comes before set_membership, which marks the row ONLINE. If it fails, the
  // statement ends with 1478 and the row is not marked as joined.
  if (!ag_catch_up(primary, *prow, inst, *row, true)) fail_with("1478", {row->name});
  set_membership(inst, row->database_id, ag->name);
  journal_append(e.root(), "ag", ag->name + ": joined " + row->name + " on " + inst.server_name());
}

void leave_database(const instance& inst, const batch& b) {
  const estate& e = inst.owner();
  auto row = find_row(inst, b.database);
  if (!row) fail_with("911", {b.database});
  if (row->ag_name.empty() || !row->ag_joined) fail_with("59038", {row->name, b.group});
  // The lock follows the group in the catalog row, not the one in the statement; b.group serves
  // just for the message above.
  file_lock hold = ag_lock(e, row->ag_name);
  auto ag = find_ag(e, row->ag_name);
  const ag_replica* me = ag ? replica_of(*ag, inst) : nullptr;
  // A group that can no longer be found does not stop the copy from leaving. If it is found, this
  // server must hold a replica in it that is not the primary.
  if (ag && (!me || me->role == "Primary")) fail_with("59040", {ag->name});
  leave_group(inst, *row);
  journal_append(e.root(), "ag", row->ag_name + ": " + row->name + " left on " + inst.server_name());
}

}  // namespace

execute_result run_ag_batch(const instance& inst, const batch& b) {
  execute_result out;
  out.ok = true;
  // QUOTENAME gave NULL: EXEC of a NULL statement does nothing.
  if (b.exec_null) return out;
  if (!ag_capable(inst.conf())) fail_with("59031");
  // The fault point comes before any group is locked, so an injected delay does not hold up other
  // statements on the group. A rule such as "statement verb=ag db=Sales -> delay ms=500" matches
  // here for Sales.
  auto statement = faults::check(inst.owner().root(), "statement", {{"verb", "ag"}, {"db", b.database}});
  if (statement) faults::delay_or_fail(*statement);
  switch (b.what) {
    case batch::kind::ag_add:
      add_database(inst, b);
      break;
    case batch::kind::ag_remove:
      remove_database(inst, b);
      break;
    case batch::kind::ag_join:
      join_database(inst, b);
      break;
    // Every kind not named above is treated as SET HADR OFF, including one that reaches
    // run_batch's default by mistake.
    default:
      leave_database(inst, b);
      break;
  }
  return out;
}

}  // namespace sim::exec_detail
