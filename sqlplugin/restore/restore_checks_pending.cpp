#include "sqlplugin/restore/qksql_restore_assist.h"

// What the tail-log backup asks of the backup side, until those steps land: no database passes.
bool qksql_restore_assist::tail_log_prerequisites(const upath_sql&, bool, ustring&, upath_sql_list&, ustring& reason) {
  reason = "The checks of a tail-log backup are not built in this program.";
  return false;
}
ustring qksql_restore_assist::tail_log_last_full(const upath_sql&) { return ustring(); }
bool qksql_restore_assist::tail_log_cumulative_update(workorder&) { return false; }
uint64_t qksql_restore_assist::tail_log_merge(const stringlist&, bool) { return 0; }
