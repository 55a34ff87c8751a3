/*
 * Builds the msdb..backupset queries with which a stored log chain is compared, as text only;
 * running them is left to the caller. Database names go through escape_sql_literal into quoted
 * literals. The two queries that place an LSN unquoted first pass it through is_decimal_text and
 * return an empty text if it fails, which callers must check before sending.
 */
#include "sqlplugin/backup/log_chain_sql.h"

#include <string>

#include "sqlplugin/sql/sql_text.h"

// If no full backup finished after last_full, the subquery is NULL, the comparison with it is
// never true, and no row comes back: no newer full backup means no reset.
ustring chain_reset_query(const ustring& database, const ustring& lsn, const ustring& last_full) {
  return sql_format(
      "DECLARE @dbname NVARCHAR(128); SET @dbname = N'%s'; DECLARE @lsn NVARCHAR(128); SET @lsn = N'%s'; SELECT "
      "type, backup_finish_date, last_lsn FROM msdb..backupset WHERE database_name = @dbname AND last_lsn <= @lsn "
      "AND type = 'L' AND begins_log_chain = 1 AND backup_finish_date > (SELECT TOP 1 backup_finish_date FROM "
      "msdb..backupset WHERE database_name = @dbname AND type = 'D' AND last_lsn <= @lsn AND CAST(DATEDIFF(s, "
      "'19700101', DATEADD(hh, 0, backup_finish_date)) AS BIGINT) > N'%s' ORDER BY first_lsn DESC)",
      {escape_sql_literal(database), escape_sql_literal(lsn), escape_sql_literal(last_full)});
}

ustring log_lsn_query(int32_t count, const ustring& database, const ustring& lsn) {
  if (!is_decimal_text(lsn)) return ustring();
  // A negative count becomes 0, since TOP takes no negative number.
  return sql_format(
      "SELECT TOP %s last_lsn FROM msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND last_lsn <= %s "
      "ORDER BY last_lsn DESC",
      {ustring(std::to_string(count < 0 ? 0 : count)), escape_sql_literal(database), lsn});
}

ustring log_first_lsn_query(const ustring& database, const ustring& lsn) {
  if (!is_decimal_text(lsn)) return ustring();
  return sql_format("SELECT first_lsn FROM msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND last_lsn = %s",
                    {escape_sql_literal(database), lsn});
}

bool is_decimal_text(const ustring& text) {
  if (text.isempty()) return false;
  for (const char* p = text.c_str(); *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}
