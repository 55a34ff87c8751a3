// Availability groups as the estate describes them (ags/<AG>.conf: tables ag, replica, database),
// and the model behind them. Each replica instance holds its own copy of every group database:
// the same GUIDs, LSNs and pages. The primary's new log records are redone on every joined,
// connected secondary copy; a disconnected copy lags and catches up from the primary's log when
// it reconnects (every copy keeps the log a lagging copy still needs). A log backup on any
// replica moves the chain of every copy; msdb rows stay on the replica that ran it.
//
// Changes touching more than one replica take the group's lock first (ags/<AG>.lock, before
// instance and database locks) and hold at most one database lock per replica. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estate.h"
#include "files.h"

namespace sim {

struct ag_replica {
  std::string server;  // "HOST" or "HOST\INST"
  std::string role;    // Primary | Secondary
  std::string availability_mode;
  double backup_priority = 50;
  std::string secondary_connection_mode;
  std::string primary_connection_mode;
  std::string connection_state;
  std::string operational_state;
  // The address the replica's host resolves to ("127.0.0.3"), reported as its host name; empty:
  // the instance's host. Tests that run one agent per replica give each its loopback address.
  std::string address;
};

struct ag_conf {
  std::string name;
  std::string listener;
  int port = 1433;
  std::string automated_backup_preference;
  std::vector<ag_replica> replicas;
  std::vector<std::string> databases;

  const ag_replica* primary() const;
  const ag_replica* replica(std::string_view server) const;
  bool has_database(std::string_view name) const;
};

// Every availability group of the estate, in name order.
std::vector<ag_conf> read_ags(const estate& e);
std::optional<ag_conf> find_ag(const estate& e, std::string_view name);

tsv_doc ag_conf_doc(const ag_conf& c);
// The group's lock; every change of a group or of more than one replica's copy holds it.
file_lock ag_lock(const estate& e, std::string_view name);
// Replaces ags/<name>.conf; the caller holds ag_lock.
void write_ag(const estate& e, const ag_conf& c);

// Availability groups need version 11 or later and an Enterprise or Developer edition.
bool ag_capable(const instance_conf& c);

struct ag_create_spec {
  std::string name;
  std::vector<std::string> replicas;  // servers; the first one is the primary
  std::string listener;               // "" for none
  int port = 1433;
  std::string preference = "Secondary";  // Primary | SecondaryOnly | Secondary | None
  std::string availability_mode = "SynchronousCommit";
};
// Creates a group without databases (they join with ALTER AVAILABILITY GROUP ... ADD DATABASE).
// Throws naming the replica that is unknown or cannot hold one, or a name in use.
ag_conf create_ag(const estate& e, const ag_create_spec& s);
// Makes the connected secondary `to` the primary, after its copies caught up; the old primary
// becomes a secondary.
void fail_over(const estate& e, const std::string& group, const std::string& to);
// Disconnects a secondary (its copies stop receiving the primary's records) or reconnects it
// (its joined copies catch up first). Throws when a copy cannot catch up.
void set_replica_connected(const estate& e, const std::string& group, const std::string& replica, bool connected);

// Where an instance stands in the group of one of its databases.
struct ag_place {
  ag_conf group;
  int me = -1;  // index of this instance's replica, -1 when it is none of them
  bool primary() const { return me >= 0 && group.replicas[static_cast<size_t>(me)].role == "Primary"; }
  bool connected() const { return me >= 0 && group.replicas[static_cast<size_t>(me)].connection_state == "Connected"; }
};
// The group of a database row's ag_name as seen from inst; nullopt when it names none.
std::optional<ag_place> ag_place_of(const instance& inst, const std::string& ag_name);

// The lowest next-LSN of the group database's joined copies: no copy may truncate its log past
// it, so every lagging copy can still catch up. UINT64_MAX when no copy lags.
uint64_t ag_keep_lsn(const estate& e, const ag_conf& group, const std::string& database);
// After the primary's copy changed (workloads, checkpoints): joined, connected secondaries redo
// the new records and take the primary's chain fields.
void ag_ship(const instance& primary, const std::string& group, const std::string& database);
// After a backup of a group database on `on`: its chain fields reach every joined, connected
// copy; truncate: a log backup that truncates, so each such copy truncates as far as allowed.
void ag_after_backup(const instance& on, const std::string& group, const std::string& database, bool truncate);

// The copy on `secondary` redoes the primary's records from its own end and takes the primary's
// chain fields (join: also leaves the restore sequence). False when the primary's log no longer
// holds the copy's next record or the copy is of another database or recovery path.
bool ag_catch_up(const instance& primary, const database_row& primary_row, const instance& secondary,
                 const database_row& secondary_row, bool join);

}  // namespace sim
