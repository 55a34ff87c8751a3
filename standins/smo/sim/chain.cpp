/*
 * Collects a database's backup rows from msdb, puts them in order and walks them once, judging
 * each backup against the ones before it. For a joined availability group database the other
 * replicas' rows are merged in first. The walk carries two pieces of state: the non-copy-only
 * fulls met so far and the end of the last log per recovery fork. The sort must come before the
 * walk, since both are meaningful only in backup order.
 */
#include "chain.h"

#include <algorithm>
#include <map>

#include "ag.h"
#include "msdb.h"
#include "sim_error.h"

namespace sim {

chain_report check_chain(const instance& inst, const std::string& database_name) {
  chain_report out;
  struct row {
    uint64_t id;
    std::string type;
    bool copy_only;
    uint64_t first, last, checkpoint, diff_base;
    bool begins;
    std::string fork, database_guid;
    std::string server, start;  // where it ran and when (the order across replicas)
  };
  std::vector<row> rows;
  const bool cs = inst.conf().case_sensitive();
  // msdb rows stay on the replica that ran the backup: a group database's chain is read from
  // every replica holding its copy.
  std::vector<std::pair<instance, std::string>> sources = {{inst, ""}};
  auto cat = inst.read_catalog();
  const database_row* mine = cat->find(database_name, cs);
  // A database that is not in the catalog, or not joined to its group, is judged from the local
  // msdb alone.
  if (mine && mine->ag_joined) {
    if (auto ag = find_ag(inst.owner(), mine->ag_name)) {
      for (const auto& r : ag->replicas) {
        if (!iequals(r.server, inst.server_name())) {
          sources.emplace_back(inst.owner().resolve_server(r.server), mine->database_guid.text());
        }
      }
    }
  }
  for (const auto& [from, guid] : sources) {
    tsv_table sets = msdb(from).read("backupset");
    // Null or empty LSN cells become 0, so rows without a differential base still load.
    auto lsn = [&](size_t i, const char* col) -> uint64_t {
      const std::string& v = sets.at(i, col);
      return v == kNull || v.empty() ? 0 : to_uint(v, "backupset " + std::string(col));
    };
    for (size_t i = 0; i < sets.rows.size(); ++i) {
      const std::string& name = sets.at(i, "database_name");
      if (cs ? name != database_name : !iequals(name, database_name)) continue;
      // The local source has an empty guid and matches by name alone. On other replicas a database
      // of the same name may be a different one, so its GUID must match too.
      if (!guid.empty() && sets.at(i, "database_guid") != guid) continue;
      // A set restored on another replica is listed there too: count it once. Its start tells it
      // from another set of the same range (two log backups of nothing at one LSN).
      const std::string& set_guid = guid;  // clang before 16 lets no lambda capture a structured binding
      const bool seen = std::any_of(rows.begin(), rows.end(), [&](const row& r) {
        return !set_guid.empty() && r.type == sets.at(i, "type") && r.first == lsn(i, "first_lsn") &&
               r.last == lsn(i, "last_lsn") && r.database_guid == set_guid &&
               r.start == sets.at(i, "backup_start_date");
      });
      if (seen) continue;
      rows.push_back({to_uint(sets.at(i, "backup_set_id"), "backup_set_id"), sets.at(i, "type"),
                      to_bool(sets.at(i, "is_copy_only"), "is_copy_only"), lsn(i, "first_lsn"), lsn(i, "last_lsn"),
                      lsn(i, "checkpoint_lsn"), lsn(i, "differential_base_lsn"),
                      to_bool(sets.at(i, "begins_log_chain"), "begins_log_chain"), sets.at(i, "recovery_fork_guid"),
                      sets.at(i, "database_guid"), from.server_name(), sets.at(i, "backup_start_date")});
    }
  }
  // Set ids are numbered by each server's own msdb and cannot order rows of several servers. There
  // the start text decides, then the first LSN.
  const bool several = sources.size() > 1;
  if (several) {
    std::sort(rows.begin(), rows.end(),
              [](const row& a, const row& b) { return a.start != b.start ? a.start < b.start : a.first < b.first; });
  } else {
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.id < b.id; });
  }
  std::map<std::string, uint64_t> last_log_end;  // per fork
  std::vector<const row*> fulls;
  for (const row& r : rows) {
    std::string desc = (several ? r.server + " " : std::string()) + "backup_set_id " + std::to_string(r.id) + " type " +
                       r.type + (r.copy_only ? " copy-only" : "") + " LSN " + std::to_string(r.first) + ".." +
                       std::to_string(r.last);
    std::string verdict = "ok";
    auto broken = [&](const std::string& why) {
      verdict = "BREAK: " + why;
      out.breaks.push_back(desc + ": " + why);
    };
    // A copy-only full is listed as ok but never becomes a base for differentials or a chain
    // start.
    if (r.type == "D") {
      if (!r.copy_only) fulls.push_back(&r);
    } else if (r.type == "I") {
      // The base must equal the checkpoint of a full sorted earlier, from the same database GUID.
      // A full with checkpoint 500 accepts a differential with base 500, not 501.
      bool found = false;
      for (const row* f : fulls) found |= f->checkpoint == r.diff_base && f->database_guid == r.database_guid;
      if (!found) broken("differential base " + std::to_string(r.diff_base) + " is no full's checkpoint");
    } else if (r.type == "L" && !r.copy_only) {
      auto it = last_log_end.find(r.fork);
      if (r.begins) {
        // The range is half open. A log 100..200 spans a checkpoint at 150 or 100, but one at 200
        // belongs to the next log.
        bool spans = false;
        for (const row* f : fulls) spans |= r.first <= f->checkpoint && f->checkpoint < r.last;
        if (it != last_log_end.end() && it->second == r.first) {
          broken("begins_log_chain on a log that continues the previous one");
        } else if (!spans) {
          broken("begins_log_chain but no full's checkpoint lies inside it");
        }
      } else if (it == last_log_end.end()) {
        broken("first log of its fork does not begin a chain");
      } else if (it->second != r.first) {
        broken("starts at " + std::to_string(r.first) + " but the previous log ended at " + std::to_string(it->second));
      }
      // Stored after a break too, so one gap is reported once: with logs 100..200, 250..300 and
      // 300..400 only the second is a break. Copy-only logs do not get here and leave the end
      // alone.
      last_log_end[r.fork] = r.last;
    } else if (r.type != "L") {
      broken("unknown backup type '" + r.type + "'");
    }
    out.lines.push_back(desc + ": " + verdict);
  }
  return out;
}

}  // namespace sim
