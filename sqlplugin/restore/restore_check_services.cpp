// What the restore checks take from the rest of the driver: the clocks, the restored backup's
// metadata, and the backup side's history checks.
#include <memory>

#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/stringlist.h"
#include "text/timewrap.h"

int64_t qksql_restore_assist::current_time() const { return unix_time_now(); }

bool qksql_restore_assist::server_clock(int64_t& seconds) const {
  ustring server;
  if (!options_->target.isempty()) server = upath_sql(options_->target, 3, ustring("/"), false).element0();
  const upath_sql_list databases = log_tail_targets_.get_list();
  if (server.isempty() && !databases.empty()) server = databases.front().servername();
  if (server.isempty()) return false;
  const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, server);
  if (!connection->is_connected()) return false;
  // The restore goes on without the answer: a failed query is a Warning, not the run's error.
  stringlist values, errors;
  const bool answered =
      connection->get_db_column_quietly(ustring("SELECT CAST(DATEDIFF(s, '19700101', GETDATE()) AS BIGINT) AS now"),
                                        ustring("now"), values, errors) &&
      values.size() == 1;
  seconds = answered ? restore_checks::seconds_value(values[0]) : 0;
  if (seconds > 0) return true;
  if (!server_clock_unread_said_) {
    server_clock_unread_said_ = true;
    output::msg(output::MSG_WARNING,
                "The time now on SQL Server %s could not be read (%s): a point in time is compared with this "
                "machine's clock instead.",
                server.c_str(), errors.isempty() ? "no time in its answer" : errors.join(' ').c_str());
  }
  return false;
}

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
