/*
 * Recognises SQL text by comparing it with fixed forms and hands back the parts that vary. For a
 * query, match_query runs match_template over the rows of query_table and checks the row that fits
 * against the entry point used. For a batch, parse_batch moves one cursor through the text while
 * helpers consume clauses and fill a batch value. A mismatch there is thrown as no_match with its
 * offset, and parse_batch turns it into error 59001. Both paths read quoted text with
 * read_literal, and declared names are cut by nvarchar_truncate.
 */
#include "tsql.h"

#include <algorithm>
#include <cctype>

#include "sim_error.h"

namespace sim {

// The final return covers an integer cast to entry that equals none of the cases. With no default
// label, compilers that check enum switches can report an entry added without a name.
const char* entry_name(entry e) {
  switch (e) {
    case entry::execute_with_results:
      return "SMO_ExecuteWithResults";
    case entry::execute_with_bool:
      return "SMO_ExecuteWithBool";
    case entry::last_backup_times:
      return "SMO_GetLastBackupTimes";
    case entry::last_restore_time:
      return "SMO_GetLastRestoreTime";
    case entry::status_recovery_model:
      return "SMO_GetDatabaseStatusRecoveryModel";
    case entry::database_state:
      return "SMO_GetDatabaseState";
    case entry::named_marks:
      return "SMO_GetNamedMarks";
    case entry::last_backup_lsn:
      return "SMO_GetLastBackupLSN";
    case entry::column:
      return "SMO_GetColumn";
  }
  return "?";
}

// The vector is built on the first call and lives until the program ends, so the row pointers that
// match_query returns stay valid.
const std::vector<query_row>& query_table() {
  // Odd spacing is part of the match: Q02 has no space after 'ONLINE', and tidying it would make
  // the row refuse the text it accepts now. Holes come back from left to right, so Q16 yields the
  // database name, the LSN and then the seconds.
  static const std::vector<query_row> rows = {
      {"Q01", entry::execute_with_bool,
       "SELECT COUNT(*) FROM master.sys.databases AS db JOIN master.sys.databases AS db2 ON db.database_id = "
       "db2.source_database_id where db.name = N'%s'",
       9, "master.sys.databases"},
      {"Q02", entry::execute_with_bool,
       "SELECT count (*) FROM master.sys.databases WHERE name = N'%s' and state_desc='ONLINE'and is_in_standby=0", 9,
       "master.sys.databases"},
      {"Q03", entry::execute_with_bool,
       "SELECT count(*) FROM sys.dm_hadr_database_replica_cluster_states as db where db.database_name = N'%s' ", 11,
       "sys.dm_hadr_database_replica_cluster_states"},
      {"Q04", entry::execute_with_bool,
       "SELECT count (*) FROM sys.dm_hadr_database_replica_cluster_states AS db JOIN sys.availability_replicas AS ar "
       "ON db.replica_id = ar.replica_id and ar.replica_server_name = N'%s' JOIN sys.availability_groups AS ag ON "
       "ar.group_id = ag.group_id and ag.name = N'%s' where db.database_name = N'%s' and db.is_database_joined = 1",
       11, "sys.dm_hadr_database_replica_cluster_states"},
      {"Q05", entry::database_state, "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'%s'", 9,
       "master.sys.databases"},
      {"Q06", entry::status_recovery_model,
       "USE master; SELECT DATABASEPROPERTYEX(name, 'Recovery') as recovery_model, DATABASEPROPERTYEX(name, "
       "'Status') as db_status FROM sysdatabases WHERE name=N'%s' ORDER BY 1",
       8, ""},
      {"Q07", entry::named_marks,
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'%s' AND "
       "mark_time >= N'%s' AND mark_time < N'%s' ORDER BY mark_time DESC",
       8, ""},
      {"Q08", entry::named_marks,
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'%s' AND "
       "mark_time >= N'%s' ORDER BY mark_time DESC",
       8, ""},
      {"Q09", entry::last_backup_times,
       "USE msdb; SELECT MAX(backup_start_date) AS last_backup,type,database_name FROM backupset WHERE "
       "database_name=N'%s' GROUP BY type,database_name",
       8, ""},
      {"Q10", entry::last_backup_times,
       "SELECT top(1) backup_finish_date AS last_backup,type,database_name FROM msdb..backupset WHERE "
       "database_name=N'%s' AND backup_finish_date <= '%S' AND type LIKE 'D' ORDER by last_lsn DESC;",
       8, ""},
      {"Q11", entry::last_backup_times,
       "USE msdb; SELECT MAX(backup_finish_date) AS last_backup,type,database_name FROM backupset WHERE "
       "database_name=N'%s' GROUP BY type,database_name",
       8, ""},
      {"Q12", entry::last_restore_time,
       "USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory WHERE "
       "destination_database_name=N'%s' GROUP BY destination_database_name",
       8, ""},
      {"Q13", entry::last_backup_lsn,
       "SELECT top 1 last_lsn as last_log_backup_lsn FROM msdb..backupset WHERE database_name=N'%s'AND type LIKE 'L' "
       "ORDER by last_lsn DESC;",
       8, ""},
      {"Q14", entry::last_backup_lsn,
       "SELECT last_log_backup_lsn FROM sys.database_recovery_status WHERE database_id = DB_ID(N'%s')", 9,
       "sys.database_recovery_status"},
      {"Q15", entry::column,
       "SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as bigint))as "
       "backup_finish_date FROM msdb..backupset WHERE database_name=N'%s' AND is_copy_only = 0 and type LIKE 'D';",
       8, ""},
      {"Q16", entry::column,
       "DECLARE @dbname NVARCHAR(128); SET @dbname = N'%s'; DECLARE @lsn NVARCHAR(128); SET @lsn = N'%s'; SELECT "
       "type, backup_finish_date, last_lsn FROM msdb..backupset WHERE database_name = @dbname AND last_lsn <= @lsn "
       "AND type = 'L' AND begins_log_chain = 1 AND backup_finish_date > (SELECT TOP 1 backup_finish_date FROM "
       "msdb..backupset WHERE database_name = @dbname AND type = 'D' AND last_lsn <= @lsn AND CAST(DATEDIFF(s, "
       "'19700101', DATEADD(hh, 0, backup_finish_date)) AS BIGINT) > N'%s' ORDER BY first_lsn DESC)",
       8, ""},
      {"Q17", entry::column,
       "SELECT TOP %d last_lsn FROM msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND last_lsn <= %L "
       "ORDER BY last_lsn DESC",
       8, ""},
      {"Q18", entry::column, "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'%s')", 9,
       "sys.master_files"},
      {"Q19", entry::column,
       "SELECT first_lsn FROM msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND last_lsn = %L", 8, ""},
      {"Q20", entry::column,
       "SELECT TOP 1 bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.differential_base_lsn, CAST(DATEDIFF(s, "
       "'19700101', bs.backup_start_date) AS BIGINT) AS start_seconds, CAST(DATEDIFF(s, '19700101', "
       "bs.backup_finish_date) AS BIGINT) AS finish_seconds FROM msdb..backupset AS bs JOIN msdb..backupmediafamily AS "
       "mf ON mf.media_set_id = bs.media_set_id WHERE bs.database_name = N'%s' AND mf.physical_device_name = N'%s' "
       "ORDER BY bs.backup_set_id DESC",
       8, ""},
      {"Q21", entry::column,
       "SELECT first_lsn, last_lsn, CAST(DATEDIFF(s, '19700101', backup_start_date) AS BIGINT) AS start_seconds FROM "
       "msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND is_copy_only = 0 AND backup_start_date > '%S' "
       "ORDER BY backup_start_date",
       8, ""},
      {"Q22", entry::column, "SELECT CAST(DATEDIFF(s, '19700101', GETDATE()) AS BIGINT) AS now", 8, ""},
  };
  return rows;
}

namespace {

// Reads a quoted literal at text[*i] (the opening quote); doubled quotes stand for one. False
// when the literal is not closed.
bool read_literal(std::string_view text, size_t* i, std::string* out) {
  // *i moves only on success, to the byte after the closing quote, so on failure the caller still
  // knows where the literal should have begun. *out may hold part of a literal after a failure.
  if (*i >= text.size() || text[*i] != '\'') return false;
  size_t at = *i + 1;
  out->clear();
  while (at < text.size()) {
    if (text[at] == '\'') {
      // One byte of look-ahead tells an escaped quote from the end. In 'it''s' the quote after t
      // is followed by another, so one is kept and both are skipped, giving it's.
      if (at + 1 < text.size() && text[at + 1] == '\'') {
        *out += '\'';
        at += 2;
        continue;
      }
      *i = at + 1;
      return true;
    }
    *out += text[at++];
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Walks template and text side by side; a step either consumes both or returns with ok still
// false. Holes read before a failure stay in the result, so they mean something only when ok is
// set.
template_match match_template(std::string_view tmpl, std::string_view text) {
  template_match m;
  size_t t = 0, i = 0;
  auto starts = [&](std::string_view p) { return tmpl.substr(t, p.size()) == p; };
  while (t < tmpl.size()) {
    // Set before each step, so a hole that fails reports where the hole starts and not the bad
    // byte inside it.
    m.stopped_at = i;
    if (starts("N'%s'")) {
      std::string v;
      // Checking the N together with its literal makes a missing prefix and an unclosed quote both
      // stop at the offset of the N.
      if (text.substr(i, 1) != "N") return m;
      size_t at = i + 1;
      if (!read_literal(text, &at, &v)) return m;
      m.holes.push_back(std::move(v));
      // The text advances by the literal's real length, while the template advances by the fixed
      // width of the placeholder.
      i = at;
      t += 5;
    } else if (starts("'%s'") || starts("'%S'")) {
      std::string v;
      size_t at = i;
      if (!read_literal(text, &at, &v)) return m;
      m.holes.push_back(std::move(v));
      i = at;
      t += 4;
    } else if (starts("%d") || starts("%L")) {
      size_t at = i;
      while (at < text.size() && is_digit(text[at])) ++at;
      // At least one digit and at most 25 are accepted. They are kept as text because a number
      // that long does not fit in 64 bits.
      if (at == i || at - i > 25) return m;
      m.holes.emplace_back(text.substr(i, at - i));
      i = at;
      t += 2;
    } else {
      if (i >= text.size() || text[i] != tmpl[t]) return m;
      ++i;
      ++t;
    }
  }
  m.stopped_at = i;
  // Text left over after the template's end is a mismatch too, and stopped_at then points at the
  // first extra byte.
  m.ok = i == text.size();
  return m;
}

matched_query match_query(std::string_view text, entry via, std::string* nearest) {
  const query_row* best = nullptr;
  size_t best_at = 0;
  for (const auto& row : query_table()) {
    template_match m = match_template(row.text, text);
    if (m.ok) {
      // A text that fits a row is settled there: the wrong entry point raises 59002 at once, and
      // no later row is tried.
      if (row.accepts != via) fail_with("59002", {row.id, entry_name(via), entry_name(row.accepts)});
      return {&row, std::move(m.holes)};
    }
    // The strict comparison keeps the earlier row on a tie, and the test for null takes the first
    // row even if it stopped at offset 0.
    if (!best || m.stopped_at > best_at) {
      best = &row;
      best_at = m.stopped_at;
    }
  }
  // Written only on the way to error 59001, so the caller's string is untouched on success and on
  // 59002.
  if (nearest && best) *nearest = std::string(best->id) + " at byte " + std::to_string(best_at);
  fail_with("59001", {entry_name(via), std::string(text)});
}

std::optional<std::string> quotename(std::string_view name) {
  // The truncated name is a prefix of the input, so equal byte sizes mean nothing was cut. This
  // measures the limit in UTF-16 units, not bytes.
  if (nvarchar_truncate(name, 128).size() != name.size()) return std::nullopt;
  std::string out = "[";
  for (char c : name) {
    out += c;
    // Doubling only the closing bracket is enough: a]b becomes [a]]b].
    if (c == ']') out += ']';
  }
  return out + "]";
}

std::string nvarchar_truncate(std::string_view s, size_t n) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone; the continuation bytes are not examined here.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    size_t u = len == 4 ? 2 : 1;  // characters beyond the BMP take a surrogate pair
    // Stops before a character that does not fit, so a surrogate pair is not split. With n = 2, an
    // "a" followed by a four-byte character needs 1 + 2 = 3 units, and only the "a" is kept.
    if (units + u > n) break;
    units += u;
    // The clamp keeps i within s when the last character is cut short, so substr below takes just
    // the bytes there are.
    i += std::min(len, s.size() - i);
  }
  return std::string(s.substr(0, i));
}

std::string batch::verb_text() const {
  switch (what) {
    case kind::backup_database:
      return "BACKUP DATABASE";
    case kind::backup_log:
    // Truncation is written as "backup log ... with truncate_only", so it shares the verb of a log
    // backup.
    case kind::truncate_log:
      return "BACKUP LOG";
    case kind::restore_database:
    case kind::restore_recovery:
      return "RESTORE DATABASE";
    case kind::restore_log:
      return "RESTORE LOG";
    // Reached by the four availability-group kinds. A new backup or restore kind needs its own
    // case, or it would be named ALTER.
    default:
      return "ALTER";
  }
}

namespace {

// Carries a failed match from any depth of the grammar helpers up to parse_batch; at is a byte
// offset in the whole batch text.
struct no_match {
  size_t at;
};

// i must not pass s.size(): substr(i, ...) would throw, and the subtraction in lit_nocase would
// wrap around.
struct cursor {
  std::string_view s;
  size_t i = 0;
  // Moves only on a full match, so callers can test one alternative after another from the same
  // position.
  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  void need(std::string_view t) {
    if (!lit(t)) {
      // Counts the bytes that did agree, so the offset names the first difference. Wanting "backup
      // log" and finding "backup lag" gives k = 8.
      size_t k = 0;
      while (k < t.size() && i + k < s.size() && s[i + k] == t[k]) ++k;
      throw no_match{i + k};
    }
  }
  std::string literal(bool n) {
    if (n) need("N");
    std::string v;
    if (!read_literal(s, &i, &v)) throw no_match{i};
    return v;
  }
  uint64_t digits() {
    size_t at = i;
    while (at < s.size() && is_digit(s[at]) && at - i < 10) ++at;
    // An eleventh digit refuses the number instead of leaving the rest for the next step. The
    // limit also keeps stoull from overflowing.
    if (at == i || (at < s.size() && is_digit(s[at]))) throw no_match{i};
    uint64_t v = std::stoull(std::string(s.substr(i, at - i)));
    i = at;
    return v;
  }
  // As lit, ignoring the case of ASCII letters (keywords the user writes).
  bool lit_nocase(std::string_view t) {
    if (s.size() - i < t.size()) return false;
    for (size_t k = 0; k < t.size(); ++k) {
      // Only the text is lowered, so t must be given in lower case or it cannot match.
      if (std::tolower(static_cast<unsigned char>(s[i + k])) != t[k]) return false;
    }
    i += t.size();
    return true;
  }
  bool end() const { return i == s.size(); }
};

// "declare @<var> as nvarchar(" I ");" then the assignment separator and "set @<var>=N'...';".
std::string declared(cursor& c, const std::string& var, std::string_view sep) {
  // With var "dbname" and sep " " this reads: declare @dbname as nvarchar(5); set
  // @dbname=N'sales'; and leaves the cursor just after the last semicolon.
  c.need("declare @" + var + " as nvarchar(");
  size_t at = c.i;
  uint64_t n = c.digits();
  // The size is judged before the value is read: zero counts as unrecognised text, while a size
  // above 4000 is a recognised batch with its own SQL error.
  if (n == 0) throw no_match{at};
  if (n > 4000) fail_with("2717", {std::to_string(n), "@" + var});
  c.need(");");
  c.need(sep);
  c.need("set @" + var + "=");
  std::string v = c.literal(true);
  c.need(";");
  // The declared size wins over the literal: nvarchar(3) set to N'sales' yields "sal", and that is
  // the name the batch goes on with.
  return nvarchar_truncate(v, n);
}

// A repeated option is treated as unrecognised text. The offset is passed in because the cursor
// has already gone past the option when this is called.
void once(bool* flag, size_t at) {
  if (*flag) throw no_match{at};
  *flag = true;
}
// T is deduced from both the slot and the value, so callers cast digits() to uint32_t; a plain
// uint64_t would not compile.
template <class T>
void once(std::optional<T>* slot, T value, size_t at) {
  if (slot->has_value()) throw no_match{at};
  *slot = std::move(value);
}

void devices(cursor& c, batch* b) {
  // The first device is mandatory and further ones are optional. Their order is kept.
  c.need("virtual_device=");
  b->devices.push_back(c.literal(true));
  while (c.lit(", virtual_device=")) b->devices.push_back(c.literal(true));
}

void appended(cursor& c, batch* b) {
  // Consumes the text to its end, so whatever the WITH list left must be a clause led by a comma.
  // The space before the comma separates the lists: in " with copy_only, blocksize=65536 ,
  // stats=10" the options loop looks for ", " and stops before " , ", leaving stats for this loop.
  while (!c.end()) {
    size_t at = c.i;
    // The longer separator is tried first, since " ," would match both forms and leave a space in
    // front of the keyword.
    if (!c.lit(" , ") && !c.lit(" ,")) throw no_match{at};
    size_t from = c.i;
    if (c.lit_nocase("buffercount=")) {
      // Of the clauses here, only this one is refused when repeated.
      once(&b->buffer_count, static_cast<uint32_t>(c.digits()), at);
    } else if (c.lit_nocase("stats")) {
      // The number is optional and its value is dropped, but it stays in the text saved below.
      if (c.lit("=")) c.digits();
    } else if (!c.lit_nocase("checksum") && !c.lit_nocase("no_checksum") && !c.lit_nocase("continue_after_error") &&
               !c.lit_nocase("stop_on_error")) {
      throw no_match{from};
    }
    // The slice runs from after the separator to the cursor, so it keeps the letter case as
    // written.
    b->appended.emplace_back(c.s.substr(from, c.i - from));
  }
}

void backup_option(cursor& c, batch* b) {
  size_t at = c.i;
  const bool database = b->what == batch::kind::backup_database;
  if (c.lit("blocksize=")) {
    once(&b->block_size, static_cast<uint32_t>(c.digits()), at);
  } else if (c.lit("maxtransfersize=")) {
    once(&b->max_transfer_size, static_cast<uint32_t>(c.digits()), at);
  } else if (database && c.lit("differential")) {
    once(&b->differential, at);
  } else if (c.lit("copy_only")) {
    once(&b->copy_only, at);
  } else if (!database && c.lit("no_truncate")) {
    once(&b->no_truncate, at);
  } else if (!database && c.lit("norecovery")) {
    once(&b->norecovery, at);
  } else if (!database && c.lit("standby = ")) {
    once(&b->standby, c.literal(true), at);
  } else {
    throw no_match{at};
  }
}

void restore_option(cursor& c, batch* b) {
  size_t at = c.i;
  if (c.lit("blocksize=")) {
    once(&b->block_size, static_cast<uint32_t>(c.digits()), at);
  } else if (c.lit("maxtransfersize=")) {
    once(&b->max_transfer_size, static_cast<uint32_t>(c.digits()), at);
  } else if (c.lit("stopatmark = ") || c.lit("stopbeforemark = ")) {
    // Both words begin with "stop", so the letter at index 4 decides: a in stopatmark, b in
    // stopbeforemark.
    bool before = c.s[at + 4] == 'b';
    // A restore has at most one stop point, so any earlier stop clause, of whichever form, makes
    // this one a mismatch. The stopat branch keeps the same rule.
    if (b->stopatmark || b->stopbeforemark || b->stopat) throw no_match{at};
    (before ? b->stopbeforemark : b->stopatmark) = c.literal(true);
    if (c.lit(" after ")) b->after = c.literal(true);
  } else if (c.lit("stopat = ")) {
    if (b->stopatmark || b->stopbeforemark) throw no_match{at};
    once(&b->stopat, c.literal(true), at);
  } else if (c.lit("replace")) {
    once(&b->replace, at);
  } else if (c.lit("norecovery")) {
    once(&b->norecovery, at);
  } else if (c.lit("standby = ")) {
    once(&b->standby, c.literal(true), at);
  } else if (c.lit("move ")) {
    move_clause m;
    m.logical_name = c.literal(true);
    c.need(" to ");
    m.physical_name = c.literal(true);
    // A logical file can be moved once. Names are compared byte for byte, so a difference in case
    // makes them distinct here.
    for (const auto& other : b->moves) {
      if (other.logical_name == m.logical_name) throw no_match{at};
    }
    b->moves.push_back(std::move(m));
  } else {
    throw no_match{at};
  }
}

void options(cursor& c, batch* b, void (*one)(cursor&, batch*)) {
  // The list as a whole is optional, but after " with " at least one option must follow, because
  // one() throws when it recognises nothing.
  if (!c.lit(" with ")) return;
  one(c, b);
  while (c.lit(", ")) one(c, b);
}

// The four dynamic statements of the availability-group batches, as their @SQL expressions.
struct ag_form {
  const char* id;
  batch::kind what;
  const char* expr;
};
// No expression is a prefix of another, so their order does not matter. parse_ag builds the same
// statements from real names, so a change here needs the same change there.
const ag_form kAgForms[] = {
    {"B4", batch::kind::ag_add, "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname)"},
    {"B5", batch::kind::ag_remove,
     "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' REMOVE DATABASE '+QUOTENAME(@dbname)"},
    {"B6", batch::kind::ag_join,
     "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR AVAILABILITY GROUP = '+QUOTENAME(@avname)"},
    {"B7", batch::kind::ag_leave, "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'"},
};

void parse_ag(cursor& c, batch* b, std::string database) {
  // The database argument was read from the same cursor before this body runs, so the cursor
  // already stands at the @avname declaration.
  b->database = std::move(database);
  b->group = declared(c, "avname", "");
  c.need("declare @SQL as nvarchar(");
  uint64_t sql_len = c.digits();
  c.need(");set @SQL=");
  size_t at = c.i;
  const ag_form* form = nullptr;
  for (const auto& f : kAgForms) {
    if (c.lit(f.expr)) {
      form = &f;
      break;
    }
  }
  if (!form) throw no_match{at};
  c.need("; EXEC(@SQL)");
  // Nothing follows EXEC: a clause there is no part of the dynamic statement.
  if (!c.end()) throw no_match{c.i};
  b->id = form->id;
  b->what = form->what;
  auto db = quotename(b->database);
  auto group = quotename(b->group);
  // The leave form does not use the group, so a group name too long to quote matters only for the
  // other three, where a NULL operand makes the whole concatenation NULL.
  const bool needs_group = form->what != batch::kind::ag_leave;
  if (!db || (needs_group && !group)) {
    b->exec_null = true;
    return;
  }
  std::string dynamic;
  switch (form->what) {
    case batch::kind::ag_add:
      dynamic = "ALTER AVAILABILITY GROUP " + *group + " ADD DATABASE " + *db;
      break;
    case batch::kind::ag_remove:
      dynamic = "ALTER AVAILABILITY GROUP " + *group + " REMOVE DATABASE " + *db;
      break;
    case batch::kind::ag_join:
      dynamic = "ALTER DATABASE " + *db + " SET HADR AVAILABILITY GROUP = " + *group;
      break;
    default:
      dynamic = "ALTER DATABASE " + *db + " SET HADR OFF";
      break;
  }
  // For database sales the leave statement has 35 characters. With nvarchar(33) it ends in "HADR
  // O", the sizes differ, and the error names "O".
  std::string held = nvarchar_truncate(dynamic, sql_len);
  if (held.size() != dynamic.size()) {
    // The declared @SQL is too short: EXEC sees a statement cut inside its last name.
    fail_with("102", {held.substr(held.rfind(' ') + 1)});
  }
}

}  // namespace

batch parse_batch(std::string_view text, size_t* stopped) {
  batch b;
  cursor c{text};
  try {
    // The leading space alone selects the backup form; the other forms start directly with
    // "declare".
    if (c.lit(" ")) {
      b.id = "B1";
      b.database = declared(c, "dbname", " ");
      c.need(" ");
      if (c.lit("backup database")) {
        b.what = batch::kind::backup_database;
      } else {
        c.need("backup log");
        b.what = batch::kind::backup_log;
      }
      c.need(" @dbname to ");
      devices(c, &b);
      options(c, &b, backup_option);
      appended(c, &b);
      return b;
    }
    c.need("declare @dbname as nvarchar(");
    // The check above only confirms the opening, so that other text fails with a useful offset.
    // The cursor goes back to 0 because declared reads the same words again.
    c.i = 0;
    // The first ");" closes the size of @dbname. "set " directly after it marks an
    // availability-group batch; the restore and truncation forms have a space in between.
    size_t probe = text.find(");");
    if (probe != std::string_view::npos && text.substr(probe + 2, 4) == "set ") {
      parse_ag(c, &b, declared(c, "dbname", ""));
      return b;
    }
    b.database = declared(c, "dbname", " ");
    c.need(" ");
    if (c.lit("backup log @dbname with truncate_only;")) {
      b.id = "B3";
      b.what = batch::kind::truncate_log;
      // The statement has ended: a clause after it is no WITH option of it.
      if (!c.end()) throw no_match{c.i};
      return b;
    }
    b.id = "B2";
    // This and the standby form must be tested before the plain "restore database @dbname" below,
    // which is a prefix of both and would then insist on " from ".
    if (c.lit("restore database @dbname with recovery")) {
      // B8: the database brought online from where its restore sequence stands; no backup read.
      if (!c.end()) throw no_match{c.i};
      b.id = "B8";
      b.what = batch::kind::restore_recovery;
      return b;
    }
    if (c.lit("restore database @dbname with standby = ")) {
      // B8 in standby: read-only where its restore sequence stands, its undo file named.
      b.standby = c.literal(true);
      if (!c.end()) throw no_match{c.i};
      b.id = "B8";
      b.what = batch::kind::restore_recovery;
      return b;
    }
    if (c.lit("restore database @dbname")) {
      b.what = batch::kind::restore_database;
    } else if (c.lit("restore log @dbname")) {
      b.what = batch::kind::restore_log;
    } else if (c.lit(" from ") || c.lit(" FILE=")) {
      fail_with("102", {c.s[c.i - 2] == '=' ? "FILE" : "from"});
    } else {
      throw no_match{c.i};
    }
    // FILE is accepted only for a database restore; in a log restore it fails at the " from " that
    // must come next.
    if (b.what == batch::kind::restore_database && c.lit(" FILE=")) {
      b.files.push_back(c.literal(true));
      while (c.lit(", FILE=")) b.files.push_back(c.literal(true));
    }
    c.need(" from ");
    devices(c, &b);
    options(c, &b, restore_option);
    appended(c, &b);
    if (b.after && !b.stopatmark && !b.stopbeforemark) throw no_match{c.i};
    return b;
  } catch (const no_match& m) {
    // Only no_match is caught, so errors already raised by fail_with pass through unchanged and
    // leave *stopped unset.
    if (stopped) *stopped = m.at;
    fail_with("59001", {entry_name(entry::execute_with_results), std::string(text)});
  }
}

}  // namespace sim
