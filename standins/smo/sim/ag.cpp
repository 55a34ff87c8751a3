/*
 * Stores availability groups as text files and keeps the copies of a group database level by
 * redoing the primary's log on the others. No group is cached: a change takes the group's lock,
 * rereads the group, edits that value and writes the whole file back. Shipping, reconnecting and
 * backup follow-up all end in ag_catch_up, and joined_copy decides which copies take part. Log
 * truncation comes last, bounded by ag_keep_lsn, because a copy can only be brought level from
 * records the primary still holds.
 */
#include "ag.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "database.h"
#include "journal.h"
#include "lsn.h"
#include "sim_error.h"
#include "tsv.h"

namespace sim {

// The pointer leads into replicas, so it lasts only while that vector is unchanged. Callers must
// handle nullptr, since nothing here enforces that a group has a primary.
const ag_replica* ag_conf::primary() const {
  for (const auto& r : replicas) {
    if (r.role == "Primary") return &r;
  }
  return nullptr;
}

const ag_replica* ag_conf::replica(std::string_view server) const {
  for (const auto& r : replicas) {
    if (iequals(r.server, server)) return &r;
  }
  return nullptr;
}

bool ag_conf::has_database(std::string_view name) const {
  return std::any_of(databases.begin(), databases.end(), [&](const std::string& d) { return iequals(d, name); });
}

std::vector<ag_conf> read_ags(const estate& e) {
  std::vector<ag_conf> out;
  // With an error code, a missing ags directory yields an empty iterator instead of an exception,
  // so an estate without groups reads as an empty list.
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(e.root() + "/ags", ec)) {
    // The groups' .lock files sit in the same directory and must not be parsed as groups.
    if (entry.path().extension() == ".conf") paths.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting the paths makes the result repeatable.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    tsv_doc doc = tsv_doc::load(path);
    const auto& a = doc.require_one("ag", {"name", "listener", "port", "automated_backup_preference"});
    ag_conf c;
    c.name = a.at(0, "name");
    c.listener = a.at(0, "listener");
    c.port = static_cast<int>(to_int(a.at(0, "port"), path + ": port"));
    c.automated_backup_preference = a.at(0, "automated_backup_preference");
    const auto& reps =
        doc.require("replica", {"instance", "role", "availability_mode", "backup_priority", "secondary_connection_mode",
                                "primary_connection_mode", "connection_state", "operational_state"});
    for (size_t i = 0; i < reps.rows.size(); ++i) {
      ag_replica r;
      r.server = reps.at(i, "instance");
      r.role = reps.at(i, "role");
      r.availability_mode = reps.at(i, "availability_mode");
      // Parsed as a whole number although the field is a double; ag_conf_doc casts it back to an
      // integer when writing, so a fraction would not survive.
      r.backup_priority = static_cast<double>(to_int(reps.at(i, "backup_priority"), path + ": backup_priority"));
      r.secondary_connection_mode = reps.at(i, "secondary_connection_mode");
      r.primary_connection_mode = reps.at(i, "primary_connection_mode");
      r.connection_state = reps.at(i, "connection_state");
      r.operational_state = reps.at(i, "operational_state");
      // The address column is optional: a file without it loads with an empty address in each
      // replica.
      if (std::find(reps.columns.begin(), reps.columns.end(), "address") != reps.columns.end())
        r.address = reps.at(i, "address");
      c.replicas.push_back(std::move(r));
    }
    if (const tsv_table* dbs = doc.find("database")) {
      for (size_t i = 0; i < dbs->rows.size(); ++i) c.databases.push_back(dbs->at(i, "name"));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Parses all the group files on each call and hands back a copy, so editing the result changes
// nothing until write_ag.
std::optional<ag_conf> find_ag(const estate& e, std::string_view name) {
  for (auto& a : read_ags(e)) {
    if (iequals(a.name, name)) return a;
  }
  return std::nullopt;
}

// The inverse of read_ags: the table and column names here must match the ones it requires, or a
// written group can't be read again.
tsv_doc ag_conf_doc(const ag_conf& c) {
  tsv_doc doc;
  doc.table("ag", {"name", "listener", "port", "automated_backup_preference"})
      .rows.push_back({c.name, c.listener, std::to_string(c.port), c.automated_backup_preference});
  // One replica with an address is enough to give the whole table the column; the others then get
  // an empty cell. With none, the column is left out.
  const bool addresses =
      std::any_of(c.replicas.begin(), c.replicas.end(), [](const ag_replica& r) { return !r.address.empty(); });
  std::vector<std::string> columns = {"instance", "role", "availability_mode", "backup_priority",
                                      "secondary_connection_mode", "primary_connection_mode", "connection_state",
                                      "operational_state"};
  if (addresses) columns.push_back("address");
  auto& reps = doc.table("replica", columns);
  for (const auto& r : c.replicas) {
    reps.rows.push_back({r.server, r.role, r.availability_mode, std::to_string(static_cast<int64_t>(r.backup_priority)),
                         r.secondary_connection_mode, r.primary_connection_mode, r.connection_state,
                         r.operational_state});
    // Must stay the last cell, as "address" is pushed last onto columns.
    if (addresses) reps.rows.back().push_back(r.address);
  }
  auto& dbs = doc.table("database", {"name"});
  for (const auto& d : c.databases) dbs.rows.push_back({d});
  return doc;
}

// The name is upper-cased so that "agtest" and "AGTEST" take the same AGTEST.lock, in line with
// find_ag, which also matches names through iequals. The directory is made first because the lock
// file lives in it.
file_lock ag_lock(const estate& e, std::string_view name) {
  make_dirs(e.root() + "/ags");
  return file_lock(confined_join(e.root() + "/ags", upper(name) + ".lock"), true);
}

// The file name uses c.name as the group spells it. Callers that change a group therefore pass the
// value they loaded, not one named after their own argument, so that the existing file is
// replaced.
void write_ag(const estate& e, const ag_conf& c) {
  write_file_atomic(confined_join(e.root() + "/ags", c.name + ".conf"), ag_conf_doc(c).text());
}

// rfind(prefix, 0) == 0 tests for a prefix, so any edition text that begins with one of the two
// words passes. Major version 11 passes, 10 does not.
bool ag_capable(const instance_conf& c) {
  return c.major() >= 11 && (c.edition.rfind("Enterprise", 0) == 0 || c.edition.rfind("Developer", 0) == 0);
}

namespace {

ag_conf require_ag(const estate& e, const std::string& name) {
  auto ag = find_ag(e, name);
  if (!ag) throw sim_error("availability group '" + name + "' does not exist");
  return *ag;
}

// Returns a reference into ag.replicas, so a change made through it is part of what write_ag(e,
// ag) then stores.
ag_replica& require_replica(ag_conf& ag, const std::string& server) {
  for (auto& r : ag.replicas) {
    if (iequals(r.server, server)) return r;
  }
  throw sim_error("'" + server + "' is not a replica of availability group " + ag.name);
}

// The catalog row of a group database on a replica when that copy is joined to the group.
std::optional<database_row> joined_copy(const instance& inst, const ag_conf& ag, const std::string& database) {
  auto cat = inst.read_catalog();
  const database_row* row = cat->find(database, inst.conf().case_sensitive());
  // The joined flag alone is not enough, the row must also name this group. A copy that is
  // restored but not yet joined counts as absent, so it is neither shipped to nor waited for.
  if (!row || !row->ag_joined || !iequals(row->ag_name, ag.name)) return std::nullopt;
  return *row;
}

// Where the next record will start, not the LSN of the last one. For a lagging copy this is the
// first primary record it lacks. Two copies' values compare meaningfully only when their start_vlf
// agrees, which ag_catch_up checks.
uint64_t next_lsn(const db_state& st) { return lsn_at(st.start_vlf, st.next_offset); }

// Loads the state file directly without opening the database, so it gives the state as last saved.
db_state read_state(const instance& inst, int database_id) {
  return db_state::from_doc(tsv_doc::load(inst.db_dir(database_id) + "/state.conf"));
}

// The shared chain fields. The last backed-up LSN only moves forward: two replicas' backups that
// end close together may share their chains in either order.
void copy_chain(db_state& to, const db_state& from) {
  to.last_log_backup_lsn = std::max(to.last_log_backup_lsn, from.last_log_backup_lsn);
  to.log_chain_start = from.log_chain_start;
  to.diff_base_lsn = from.diff_base_lsn;
  to.diff_base_guid = from.diff_base_guid;
}

// Redoes on every joined, connected secondary the primary's new records. A copy that cannot
// catch up is left as it is and named in the journal.
void ship_locked(const estate& e, const ag_conf& ag, const std::string& database) {
  // The caller must hold ag_lock. Without a primary, or when the primary's own copy is not joined,
  // there is no source to ship from and nothing happens.
  const ag_replica* p = ag.primary();
  if (!p) return;
  instance primary = e.resolve_server(p->server);
  auto prow = joined_copy(primary, ag, database);
  if (!prow) return;
  for (const auto& r : ag.replicas) {
    // Comparing addresses works because p points into the same ag.replicas that the loop walks.
    if (&r == p || r.connection_state != "Connected") continue;
    instance s = e.resolve_server(r.server);
    auto srow = joined_copy(s, ag, database);
    if (!srow) continue;
    // A failure is journalled and the loop goes on, so one stuck copy does not hold back the rest.
    // Callers that need to know must compare the copies themselves, as fail_over does.
    if (!ag_catch_up(primary, *prow, s, *srow, false)) {
      journal_append(
          e.root(), "ag",
          ag.name + ": copy of " + database + " on " + s.server_name() + " cannot catch up with the primary");
    }
  }
}

}  // namespace

std::optional<ag_place> ag_place_of(const instance& inst, const std::string& ag_name) {
  if (ag_name.empty()) return std::nullopt;
  auto ag = find_ag(inst.owner(), ag_name);
  if (!ag) return std::nullopt;
  ag_place p;
  p.group = std::move(*ag);
  for (size_t i = 0; i < p.group.replicas.size(); ++i) {
    // An instance that is no replica of the group still gets a place, with me left at -1, so
    // primary() and connected() both answer false.
    if (iequals(p.group.replicas[i].server, inst.server_name())) p.me = static_cast<int>(i);
  }
  return p;
}

ag_conf create_ag(const estate& e, const ag_create_spec& s) {
  if (s.name.empty() || s.name.size() > 128) throw sim_error("an availability group name has 1 to 128 characters");
  if (s.replicas.empty()) throw sim_error("availability group " + s.name + " needs at least one replica");
  static const char* prefs[] = {"Primary", "SecondaryOnly", "Secondary", "None"};
  if (std::none_of(std::begin(prefs), std::end(prefs), [&](const char* v) { return s.preference == v; })) {
    throw sim_error("backup preference '" + s.preference + "' is not Primary, SecondaryOnly, Secondary or None");
  }
  if (s.availability_mode != "SynchronousCommit" && s.availability_mode != "AsynchronousCommit") {
    throw sim_error("availability mode '" + s.availability_mode + "' is not SynchronousCommit or AsynchronousCommit");
  }
  if (s.port <= 0 || s.port > 65535) throw sim_error("listener port " + std::to_string(s.port) + " is not 1 to 65535");
  // The name is looked up only once the lock is held, so two creators of the same name cannot both
  // find it free.
  file_lock hold = ag_lock(e, s.name);
  if (find_ag(e, s.name)) throw sim_error("availability group " + s.name + " already exists");
  ag_conf c;
  c.name = s.name;
  c.listener = s.listener;
  c.port = s.port;
  c.automated_backup_preference = s.preference;
  for (const auto& server : s.replicas) {
    instance inst = e.resolve_server(server);
    if (!ag_capable(inst.conf())) {
      throw sim_error(inst.server_name() + " (" + inst.conf().version + ", " + inst.conf().edition +
                      ") cannot hold an availability replica: version 11 or later in an Enterprise or Developer "
                      "edition is needed");
    }
    // Compares resolved server names, not the given spellings, so two spellings that resolve to
    // one instance count as a duplicate.
    if (c.replica(inst.server_name())) throw sim_error(inst.server_name() + " is listed twice");
    ag_replica r;
    r.server = inst.server_name();
    // The first server in the list becomes the primary because c.replicas is still empty at that
    // point.
    r.role = c.replicas.empty() ? "Primary" : "Secondary";
    r.availability_mode = s.availability_mode;
    r.secondary_connection_mode = "AllowAllConnections";
    r.primary_connection_mode = "AllowAllConnections";
    r.connection_state = "Connected";
    r.operational_state = "Online";
    c.replicas.push_back(std::move(r));
  }
  if (!s.listener.empty()) {
    for (const auto& h : e.conf().hosts) {
      if (iequals(h.name, s.listener)) throw sim_error("listener name " + s.listener + " is a host of the estate");
    }
    for (const auto& other : read_ags(e)) {
      if (iequals(other.listener, s.listener)) {
        throw sim_error("listener name " + s.listener + " is used by availability group " + other.name);
      }
    }
  }
  // The group file is written only after all the checks, so a refusal above leaves no half-made
  // group behind.
  write_ag(e, c);
  journal_append(e.root(), "ag", "created " + c.name + " with primary " + c.replicas[0].server);
  return c;
}

void fail_over(const estate& e, const std::string& group, const std::string& to) {
  file_lock hold = ag_lock(e, group);
  ag_conf ag = require_ag(e, group);
  const std::string target = e.resolve_server(to).server_name();
  ag_replica& t = require_replica(ag, target);
  if (t.role == "Primary") throw sim_error(target + " is already the primary of " + ag.name);
  if (t.connection_state != "Connected") {
    throw sim_error(target + " is disconnected from availability group " + ag.name + "; reconnect it first");
  }
  // ship_locked is used because the lock is already held; ag_ship would take it again. It reports
  // no failure, hence the comparison that follows.
  for (const auto& d : ag.databases) ship_locked(e, ag, d);
  // Every group database must be joined and caught up on the new primary.
  if (const ag_replica* p = ag.primary()) {
    instance old = e.resolve_server(p->server);
    instance next = e.resolve_server(target);
    for (const auto& d : ag.databases) {
      auto a = joined_copy(old, ag, d);
      auto b = joined_copy(next, ag, d);
      if (!b) throw sim_error("database " + d + " is not joined on " + target + "; it cannot become the primary");
      // Equal next LSNs mean the target lacks no record of the old primary. If the old primary's
      // own copy is not joined there is nothing to compare with, and a joined copy on the target
      // is enough.
      if (a && next_lsn(read_state(old, a->database_id)) != next_lsn(read_state(next, b->database_id))) {
        throw sim_error("database " + d + " on " + target + " has not caught up with the primary");
      }
    }
  }
  // Demotion and promotion are both made in memory and stored by one write_ag, so the file never
  // shows a step between them.
  for (auto& r : ag.replicas) {
    if (r.role == "Primary") r.role = "Secondary";
  }
  require_replica(ag, target).role = "Primary";
  write_ag(e, ag);
  journal_append(e.root(), "ag", ag.name + ": failed over to " + target);
}

void set_replica_connected(const estate& e, const std::string& group, const std::string& replica, bool connected) {
  file_lock hold = ag_lock(e, group);
  ag_conf ag = require_ag(e, group);
  const std::string server = e.resolve_server(replica).server_name();
  ag_replica& r = require_replica(ag, server);
  if (r.role == "Primary") throw sim_error(server + " is the primary of " + ag.name + "; fail over first");
  r.connection_state = connected ? "Connected" : "Disconnected";
  // Stored before the catch-up, so the replica stays "Connected" even when the call ends by
  // throwing for copies that are too far behind.
  write_ag(e, ag);
  journal_append(e.root(), "ag", ag.name + ": " + server + (connected ? " reconnected" : " disconnected"));
  if (!connected) return;
  const ag_replica* p = ag.primary();
  if (!p) return;
  instance primary = e.resolve_server(p->server);
  instance me = e.resolve_server(server);
  std::vector<std::string> behind;
  // All the databases are tried before anything is thrown, so the error names each one that is
  // behind, for example "Orders, Shipping". Databases not joined on both sides are passed over.
  for (const auto& d : ag.databases) {
    auto prow = joined_copy(primary, ag, d);
    auto mine = joined_copy(me, ag, d);
    if (!prow || !mine) continue;
    if (!ag_catch_up(primary, *prow, me, *mine, false)) behind.push_back(d);
  }
  if (!behind.empty()) {
    std::string names;
    for (const auto& d : behind) names += (names.empty() ? "" : ", ") + d;
    throw sim_error(server + " reconnected, but the primary's log no longer holds what its copies of " + names +
                    " need to catch up");
  }
}

// Disconnected replicas count too, as they are the ones that lag: next LSNs 900, 900 and 640 give
// 640. Copies that are level give their common next LSN; the maximum remains only when no replica
// has a joined copy.
uint64_t ag_keep_lsn(const estate& e, const ag_conf& group, const std::string& database) {
  uint64_t keep = std::numeric_limits<uint64_t>::max();
  for (const auto& r : group.replicas) {
    instance inst = e.resolve_server(r.server);
    if (auto row = joined_copy(inst, group, database)) {
      keep = std::min(keep, next_lsn(read_state(inst, row->database_id)));
    }
  }
  return keep;
}

void ag_ship(const instance& primary, const std::string& group, const std::string& database) {
  const estate& e = primary.owner();
  file_lock hold = ag_lock(e, group);
  auto ag = find_ag(e, group);
  // Roles are read again under the lock, because a fail-over may have come between the caller's
  // change and this call. An instance that is no longer the primary ships nothing.
  if (!ag || !ag->primary() || !iequals(ag->primary()->server, primary.server_name())) return;
  ship_locked(e, *ag, database);
}

void ag_after_backup(const instance& on, const std::string& group, const std::string& database, bool truncate) {
  const estate& e = on.owner();
  file_lock hold = ag_lock(e, group);
  auto ag = find_ag(e, group);
  if (!ag || !ag->primary()) return;
  instance primary = e.resolve_server(ag->primary()->server);
  auto prow = joined_copy(primary, *ag, database);
  if (!prow) return;
  // Chain fields travel only from the primary outwards, so a backup taken on a secondary first
  // hands its fields to the primary, and ship_locked then spreads them.
  if (!iequals(primary.server_name(), on.server_name())) {
    // The chain is shared: the primary takes the fields of the replica that ran the backup.
    auto mine = joined_copy(on, *ag, database);
    if (!mine) return;
    db_state from = read_state(on, mine->database_id);
    // The qualified name is needed because the parameter called database hides the class. The
    // block ends pdb's life before ship_locked opens the primary's copy again.
    sim::database pdb(primary, *prow, sim::database::access::exclusive);
    copy_chain(pdb.state(), from);
    pdb.save_state();
  }
  ship_locked(e, *ag, database);
  if (!truncate) return;
  // Computed after shipping, so copies that have just caught up count with their new end and do
  // not hold the log back.
  const uint64_t keep = ag_keep_lsn(e, *ag, database);
  for (const auto& r : ag->replicas) {
    // Disconnected secondaries are not truncated here, but their position has already lowered
    // keep.
    if (r.role != "Primary" && r.connection_state != "Connected") continue;
    instance inst = e.resolve_server(r.server);
    auto row = joined_copy(inst, *ag, database);
    if (!row) continue;
    sim::database db(inst, *row, sim::database::access::exclusive);
    // Only what the chain has backed up, and nothing a lagging copy needs.
    const uint64_t to = std::min({db.state().checkpoint_lsn, db.state().last_log_backup_lsn, keep});
    // With checkpoint 700, last log backup 650 and keep 900 the log is cut at 650; with keep 500
    // it is cut at 500. The strict comparison means the start of the log never moves backwards.
    if (to > db.state().active_lsn) db.truncate_log(to);
  }
}

bool ag_catch_up(const instance& primary, const database_row& primary_row, const instance& secondary,
                 const database_row& secondary_row, bool join) {
  database src(primary, primary_row, database::access::shared);
  database dst(secondary, secondary_row, database::access::exclusive);
  const db_state& ps = src.state();
  db_state& ds = dst.state();
  // Records are appended as raw bytes and positions compared as plain LSNs, which is only valid
  // when both copies are the same database on the same recovery path with the same log start.
  if (dst.row().database_guid != src.row().database_guid ||
      dst.row().recovery_fork_guid != src.row().recovery_fork_guid || ds.start_vlf != ps.start_vlf) {
    return false;
  }
  const uint64_t from = next_lsn(ds);
  const uint64_t end = next_lsn(ps);
  // Refuses a copy that is ahead of the primary, or whose next record has been truncated. With
  // from 500 and end 800, an active_lsn of 500 passes and 520 fails. A level copy passes whatever
  // active_lsn is.
  if (from > end || (from < end && ps.active_lsn > from)) return false;
  bool aligned = from == end;
  uint64_t redone = 0;
  if (from < end) {
    src.log().scan(src.log().header().first_active, ps.log_end,
                   [&](const log_record& r, uint64_t, size_t len, const uint8_t* raw) {
                     // The scan starts at the oldest active record, so it first passes over those
                     // the copy already has; returning true continues it, false stops it.
                     if (r.lsn < from) return true;
                     if (!aligned && r.lsn != from) return false;  // the copy ends inside a record
                     // Set at the first record that starts exactly at from. If the records start
                     // at 480 and 510 while from is 500, the scan stops with nothing appended.
                     aligned = true;
                     // Each record goes into the copy's log, whatever its type, which keeps the
                     // two logs identical; the branches below add the effects of the types that
                     // need more.
                     dst.append_raw(r, raw, len);
                     if (r.type == record_type::txn) {
                       txn_body t;
                       if (!decode_txn(r.payload, &t)) {
                         throw sim_error("log of '" + src.row().name + "' has a damaged transaction");
                       }
                       // msdb is the instance's own: the mark history stays on the primary.
                       dst.apply_txn(r, t, raw, len, false);
                     } else if (r.type == record_type::file_grow) {
                       file_grow_body g;
                       if (decode_file_grow(r.payload, &g)) dst.apply_file_grow(r, g);
                     } else if (r.type == record_type::checkpoint) {
                       ds.checkpoint_lsn = r.lsn;
                     }
                     ++redone;
                     return true;
                   });
  }
  // ds refers to dst's live state, so this sees how far the appends moved the copy. On a shortfall
  // the progress made is saved, but the chain fields are not taken.
  if (!aligned || next_lsn(ds) != end) {
    dst.save_state();
    return false;
  }
  // Also reached when there was nothing to redo. That is how a log backup's new chain fields get
  // to copies that are already level.
  copy_chain(ds, ps);
  ds.dcm = ps.dcm;
  if (join) {
    ds.redo_lsn = 0;
    ds.restored_base_lsn = 0;
    ds.pending_stop.clear();
  }
  dst.save_state();
  // Calls that redid nothing stay out of the journal.
  if (redone) {
    journal_append(primary.owner().root(), "ag",
                   secondary.server_name() + "/" + secondary_row.name + ": redid " + std::to_string(redone) +
                       " records from " + primary.server_name());
  }
  return true;
}

}  // namespace sim
