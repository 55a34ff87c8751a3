// What the restore checks take from the rest of the driver: the clock, the restored backup's
// metadata, and the backup side's history checks and tail-log backup.
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "text/timewrap.h"

int64_t qksql_restore_assist::current_time() const { return unix_time_now(); }

qksql_metadata& qksql_restore_assist::restore_metadata() { return metadata_; }

qksql_metadata& qksql_restore_assist::restore_taillog_metadata() { return taillog_metadata_; }

bool qksql_restore_assist::restore_last_full(const upath_sql&, ustring& labelnum, ustring& reason) {
  labelnum = ustring();
  reason = "The last full backup of the database could not be looked up.";
  return false;
}

bool qksql_restore_assist::restore_check_after_full(const upath_sql&, ustring& reason) {
  reason = "The restore history of the database could not be checked.";
  return false;
}

bool qksql_restore_assist::restore_check_timestamps(const upath_sql&, const ustring&, ustring& reason) {
  reason = "The log chain of the last full backup could not be checked.";
  return false;
}

bool qksql_restore_assist::restore_log_chain_intact(const upath_sql&) { return false; }
