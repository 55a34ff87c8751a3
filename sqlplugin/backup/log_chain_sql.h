// The T-SQL texts of the log chain evaluation: the log backups that restarted a database's log
// chain after its stored full backup, and the newest log backup LSNs up to a stored one. Names
// enter as N-literals with their quotes doubled and are held in NVARCHAR(128) variables (SQL
// Server's own name length), so a name outside ASCII is compared as it is; an LSN enters a query
// only when it is digits alone. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

// The log backups (type, backup_finish_date, last_lsn) of database up to lsn that begin a log
// chain and finished after the newest full backup up to lsn that finished after last_full
// (seconds since 1970, as stored).
ustring chain_reset_query(const ustring& database, const ustring& lsn, const ustring& last_full);

// The last_lsn of the database's newest count log backups up to lsn, newest first; empty when lsn
// is not a decimal number.
ustring log_lsn_query(int32_t count, const ustring& database, const ustring& lsn);

// The first_lsn of the database's log backups whose last_lsn is lsn (where each one's own chain
// came from); empty when lsn is not a decimal number.
ustring log_first_lsn_query(const ustring& database, const ustring& lsn);

// True for a non-empty text of decimal digits alone.
bool is_decimal_text(const ustring& text);
