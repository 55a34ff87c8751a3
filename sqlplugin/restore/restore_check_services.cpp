// What the restore checks take from the rest of the driver: the clock, the restored backup's
// metadata, and the backup side's history checks.
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/timewrap.h"

int64_t qksql_restore_assist::current_time() const { return unix_time_now(); }

qksql_metadata& qksql_restore_assist::restore_metadata() { return metadata_; }

qksql_metadata& qksql_restore_assist::restore_taillog_metadata() { return taillog_metadata_; }

bool qksql_restore_assist::restore_last_full(const upath_sql& target, ustring& labelnum, ustring& reason) {
  return get_last_full_snapup(workorder_message_, target, labelnum, reason);
}

bool qksql_restore_assist::restore_check_after_full(const upath_sql& target, ustring& reason) {
  return snapup_check_restore(target, ustring("incremental"), reason, false);
}

bool qksql_restore_assist::restore_check_timestamps(const upath_sql& target, const ustring& labelnum, ustring& reason) {
  // The check loads the last full backup's document into the container it is given: the restored
  // backup's own document stays as the later checks and the restore read it.
  qksql_metadata last_full;
  return snapup_check_timestamps(last_full, target, labelnum, options_->brtype, reason, true, ustring());
}

bool qksql_restore_assist::restore_log_chain_intact(const upath_sql& target) {
  return evaluate_backup_lsn(metadata_, target, false);
}
