// The statement executors of the simulated server: BACKUP (full, differential, log, copy-only,
// tail-log), RESTORE (database, differential, log, files, point in time, marks, standby, new
// names) and log truncation, each moving its stream through the virtual devices the product
// created, with the checks, msdb rows and messages SQL Server gives. They run on the statement's
// thread (the product's T-SQL thread) and start one thread per device; the database lock orders
// them against workloads and other statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "estate.h"
#include "session.h"
#include "tsql.h"
#include "vdi/server.h"

namespace sim {

// Runs a parsed batch; failures come back as messages (ok false), ending with Msg 3013 for
// BACKUP and RESTORE.
execute_result run_batch(const instance& inst, const std::string& login, const batch& b);

namespace exec_detail {

execute_result run_backup(const instance& inst, const std::string& login, const batch& b);
execute_result run_restore(const instance& inst, const std::string& login, const batch& b);
// RESTORE DATABASE ... WITH RECOVERY: a database left restoring (a log backup WITH NORECOVERY, a
// restore sequence WITH NORECOVERY) brought online where it stands.
execute_result run_recovery(const instance& inst, const batch& b);
// B4-B7: ALTER AVAILABILITY GROUP ADD/REMOVE DATABASE, ALTER DATABASE SET HADR (join) / OFF.
execute_result run_ag_batch(const instance& inst, const batch& b);

// Opens the statement's device set (Msg 3013 naming a bad size option, 3201 when the set cannot
// be opened). Time-outs: $QKSQL_SIM_VDI_OPEN_TIMEOUT_MS (default 120000) and
// $QKSQL_SIM_VDI_IO_TIMEOUT_MS (default 0: for ever).
std::unique_ptr<vdi::server_set> open_devices(const instance& inst, const batch& b, bool backup);
// The Windows text of a completion code ("995(The I/O operation has been aborted ...)").
std::string win_error(uint32_t code);
// A database row by the instance collation, or null.
std::unique_ptr<database_row> find_row(const instance& inst, const std::string& name);
// "<elapsed> seconds (<rate> MB/sec)" pieces of Msg 3014.
sql_message processed(const std::string& verb, uint64_t pages, double seconds);

}  // namespace exec_detail
}  // namespace sim
