// sql_backup_set: one backup set as SQL Server's backup history (msdb's backupset) holds it, read
// back after its statement: its kind, its own first and last LSN, its checkpoint (a full backup's
// checkpoint is the base of the differential backups built on it), a differential's base, and its
// own start and finish. A backup's place in its chain is this set, never the newest LSN of the
// database's whole history (which another backup running at once, or another branch of the
// history after a restore over the database, has moved).
//
// What SQL Server restores after what (a restore sequence reaches a backup's own last LSN):
//   - a log backup after the backup restored before it, when it begins no later and ends no earlier
//     than that backup's last LSN;
//   - a differential after the full backup whose checkpoint is its base.
//
// Thread safety: values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "text/ustring.h"

struct sql_backup_set {
  ustring type;            // "D" full, "I" differential, "L" log; empty: not known
  ustring first_lsn;       // decimal texts; empty where the history holds none
  ustring last_lsn;
  ustring checkpoint_lsn;  // full and differential
  ustring base_lsn;        // differential: the checkpoint of its full backup
  int64_t start = 0;       // seconds since 1970 with the daylight bias taken off, as the connection
  int64_t finish = 0;      // reports times (0: not known)

  bool known() const { return !type.isempty(); }
  bool is_full() const { return type.equals(ustring("D")); }
  bool is_differential() const { return type.equals(ustring("I")); }
  bool is_log() const { return type.equals(ustring("L")); }
  // The time a backup record keeps: the finish of a full or differential, the start of a log
  // backup (its mark window ends there).
  int64_t record_time() const { return is_log() ? start : finish; }
};

// The kind letter of a backup key ("f-0" "D", "d-3" "I", "i-4" "L"); empty for another key.
ustring backup_set_type_of_key(const ustring& key);

// Decimal LSN texts compared as numbers (leading zeros do not count): <0, 0, >0; texts that are
// no decimal number compare as unknown (false from the tests below).
bool lsn_known(const ustring& lsn);
int32_t compare_lsn(const ustring& a, const ustring& b);

// Whether SQL Server restores next after the chain (a full backup first, then differential and log
// backups in order): a log backup after the chain's last backup (it begins at or before that
// backup's last LSN and ends at or after it), a differential after the chain's full backup (its
// base is that full's checkpoint), a full backup after anything. unknown when a set the test needs
// does not hold the LSNs it needs (a record stored without them): nothing can be said.
enum class chain_fit { fits, unknown, log_begins_later, log_ends_earlier, other_base };
chain_fit restores_after(const std::vector<sql_backup_set>& chain, const sql_backup_set& next);
// A text for a failure's message: what the server would refuse and why.
ustring chain_fit_text(chain_fit fit, const std::vector<sql_backup_set>& chain, const sql_backup_set& next);

// The log backup a differential's chain leaves out: of the log backups SQL Server's history holds
// (logs, with their own first and last LSN and start), the newest one that ends after the chain's
// newest backup and at or before the differential begins, begun after restored_at (the database's
// last restore over it, 0 for none: a log begun before it belongs to another branch of the
// history). The differential restores after its chain either way, but a point in that log's range
// before the differential is reached only through the log: the differential belongs after the
// stored backup that holds it. nullptr when none, or when a set does not hold the LSNs needed.
const sql_backup_set* log_left_out(const std::vector<sql_backup_set>& chain, const sql_backup_set& differential,
                                   const std::vector<sql_backup_set>& logs, int64_t restored_at);
// Whether a stored chain holds the log backup (a log set of the same first and last LSN) and ends
// at or before the next backup begins.
bool chain_holds_log(const std::vector<sql_backup_set>& chain, const sql_backup_set& log, const sql_backup_set& next);
