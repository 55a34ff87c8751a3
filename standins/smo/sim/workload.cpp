/*
 * Writes a run of pseudo-random transactions into a database under its exclusive lock, then
 * checkpoints once. Bad limits, snapshot databases, secondary copies and tempdb are refused before
 * the lock is taken, an unsuitable state after it. Each transaction commits with its own clock
 * time, and the result keeps the LSN and time of the first and the last. For a group database,
 * ag_ship follows once the lock is released.
 */
#include "workload.h"

#include <optional>

#include "ag.h"
#include "database.h"
#include "prng.h"
#include "sim_error.h"

namespace sim {

workload_result run_workload(const instance& inst, const std::string& database_name, const workload_options& o) {
  if (o.txns == 0 || o.txns > 1000000) throw sim_error("a workload runs 1 to 1000000 transactions");
  if (o.max_pages == 0 || o.max_pages > 64) throw sim_error("a transaction writes 1 to 64 pages");
  if (o.mark.size() > 128) throw sim_error("mark name '" + o.mark + "' is longer than 128 characters");
  database_row row = inst.find_database(database_name);
  if (row.source_database_id) throw sim_error("database '" + row.name + "' is a snapshot and cannot be written");
  // A group database is written on its primary; joined, connected secondaries redo it.
  std::optional<ag_place> ag = row.ag_joined ? ag_place_of(inst, row.ag_name) : std::nullopt;
  if (ag && !ag->primary()) {
    const ag_replica* p = ag->group.primary();
    throw sim_error("database '" + row.name + "' on " + inst.server_name() +
                    " is a secondary copy of availability group " + ag->group.name + "; workloads run on the primary" +
                    (p ? " " + p->server : std::string()));
  }
  if (row.name == "tempdb") throw sim_error("workloads do not run on tempdb");
  sim_clock clock(inst.owner());
  std::optional<database> held(std::in_place, inst, row, database::access::exclusive);
  database& db = *held;
  row = db.row();
  // The catalog row may have changed while we waited for the lock.
  row = inst.find_database(database_name);
  if (row.state_desc != "ONLINE" || row.is_in_standby || row.is_read_only) {
    throw sim_error("database '" + row.name + "' is " + (row.is_in_standby ? "in STANDBY" : row.state_desc) +
                    (row.is_read_only ? " and read-only" : "") + " and cannot be written");
  }
  // The pointers lead into db.files(), so they are usable only while held keeps the database.
  // Files with just page 0 are left out.
  std::vector<const file_row*> data;
  for (const auto& f : db.files()) {
    if (f.type == "ROWS" && f.size_pages > 1) data.push_back(&f);
  }
  if (data.empty()) throw sim_error("database '" + row.name + "' has no data pages to write");

  workload_result result;
  for (uint32_t i = 0; i < o.txns; ++i) {
    const uint64_t id = db.state().next_txn_id;
    // Seeding from the database seed and the transaction id makes the picks repeatable for the
    // same database state.
    xoshiro256 rng(db.state().seed ^ (id * 0x9E3779B97F4A7C15ull));
    txn_body t;
    t.user = o.user.empty() ? row.owner : o.user;
    if (i == 0 && !o.mark.empty()) {
      t.mark = o.mark;
      t.description = o.description;
    }
    const uint32_t n = 1 + rng.below(o.max_pages);
    for (uint32_t k = 0; k < n; ++k) {
      const file_row& f = *data[rng.below(static_cast<uint32_t>(data.size()))];
      const uint32_t file_id = static_cast<uint32_t>(f.file_id);
      // At least 2, so that rng.below(used - 1) has a page to choose. With used 5 the pick is 1 to
      // 4, and a new page would be 5.
      const uint32_t used = std::max<uint32_t>(db.state().used[file_id], 2);
      uint32_t page = 1 + rng.below(used - 1);
      // One write in four takes a new page while the file has room.
      if (rng.below(4) == 0 && used < f.size_pages) page = used;
      bool again = false;
      for (const auto& w : t.writes) again |= w.file_id == file_id && w.page_no == page;
      // A page is written at most once per transaction, so t.writes may hold fewer than n entries,
      // but at least one.
      if (again) continue;
      // Setting the low bit keeps the seed from being 0, which verify_database expects on pages
      // from a file_grow record.
      t.writes.push_back({file_id, page, rng.next() | 1});
    }
    const int64_t now = clock.next();
    const uint64_t lsn = db.commit(t, now);
    if (i == 0) {
      result.first_lsn = lsn;
      result.first_time = now;
      if (!o.mark.empty()) result.mark_lsn = lsn;
    }
    result.last_lsn = lsn;
    result.last_time = now;
    result.pages_written += t.writes.size();
  }
  db.checkpoint(clock.next());
  if (ag) {
    // A copy, since db refers into held and is gone after the reset.
    const std::string name = db.row().name;
    held.reset();  // the group's lock comes before the database's
    ag_ship(inst, ag->group.name, name);
  }
  return result;
}

}  // namespace sim
