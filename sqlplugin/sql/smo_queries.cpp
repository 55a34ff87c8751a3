// The operations of sqlconnectimpl_smo: one entry point of the helper each, with the T-SQL texts
// the simulated and the real server both recognise byte for byte.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "path/upath.h"
#include "sqlplugin/sql/smo_binding.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "text/functrace.h"

namespace {

// Methods that check only handle_ call through this table without InitDll(), so they rely on a
// non-null handle_ meaning that the table is already bound. Operations that run without a session
// must call InitDll() first.
const smo::entry_points& api() { return smo::api(); }

// A fixed answer buffer pre-filled with a text.
std::u16string buffer(size_t units, const char* prefill = "") {
  // The buffer is filled with NULs to its whole length, so a shorter answer or prefill stays
  // terminated. "Not available" takes 13 of the 255 text units and leaves 242 NULs behind it.
  std::u16string b(units, u'\0');
  const std::u16string fill_text = to_utf16(prefill);
  // As many units are replaced as are put in, so the length stays at units as long as the prefill
  // fits. A prefill longer than units would make the buffer grow.
  b.replace(0, fill_text.size(), fill_text);
  return b;
}

// Going through c_str() stops the text at the first NUL. Converting the whole string would carry
// the padding along as part of the answer.
ustring buffer_text(const std::u16string& b) { return from_utf16(b.c_str()); }

// The server text to pass on: "(local)" (any case) at its start becomes the sqlserver option when
// set, else what follows it.
ustring adjust_server(const ustring& server) { return sqlconnectimpl_smo::adjusted_server(server); }

}  // namespace

// With the option unset, "(local)\REPORTING" gives "\REPORTING" and a bare "(LOCAL)" gives an
// empty text. With the option set to SQLDEMO, both give SQLDEMO: the option replaces the whole
// text, the instance part included. Any other server text passes unchanged.
ustring sqlconnectimpl_smo::adjusted_server(const ustring& server) {
  // The length is tested first because the comparison takes exactly seven bytes, the length of
  // "(local)". A shorter text would be read beyond its end.
  if (server.bytelength() >= 7 && ustring(server.c_str(), 7).equals_nocase(ustring("(local)"))) {
    if (!sql_options().sqlserver.isempty()) return sql_options().sqlserver;
    return server.substr(7);
  }
  return server;
}

namespace {

// The application name handed to the helper by both detect_server and connect. It is already
// UTF-16, so it needs no conversion.
const char16_t kAppName[] = u"qksql";

// The message array of an execute call: errors when the call failed, information otherwise.
void log_messages(char16_t** messages, bool ok) {
  // The array pointer starts as null in the callers and stays so when the helper hands out no
  // messages.
  if (!messages) return;
  for (char16_t** m = messages; *m; ++m)
    output::msg(ok ? output::MSG_INFO : output::MSG_ERROR, "%s", from_utf16(*m).c_str());
}

}  // namespace

// There is no return value: without a session, or with a count of zero or less, names is left as
// the caller passed it. A caller that must tell "no databases" from a failed query has to check
// the connection itself.
void sqlconnectimpl_smo::get_database_list(stringlist& names, bool include_system, bool include_user,
                                           const ustring& group, bool include_group_databases, bool further_flag,
                                           bool sql2012) {
  if (!handle_) return;
  // Held in a local because the entry point gets only a raw pointer into it, which has to stay
  // valid until the call returns. The same holds for the other UTF-16 locals in these methods.
  const std::u16string ag = to_utf16(group);
  char16_t** array = nullptr;
  const int32_t count = api().SMO_GetDatabases(handle_, include_system, &array, include_user, ag.c_str(),
                                               include_group_databases, further_flag, sql2012);
  output::msg(output::MSG_INFO, "Number of databases: %d.", count);
  if (count > 0) wsarray_to_list(array, names, "Database: ");
  // The release stands outside the count test, so an array that came with a count of zero is given
  // back too. It also means the entry point can be handed a pointer that is still null.
  api().SMO_Free_wsarray(&array);
  log_errors("sqlconnectimpl_smo::get_database_list");
}

// The answer is the helper's count, not the number of entries added: three replicas of which one
// is disconnected give 3 and add two. It is -1 when the library is not bound, there is no session,
// or an exception was caught. Entries are appended to replicas, which is not cleared here.
int32_t sqlconnectimpl_smo::get_replicas_info(const ustring& group, std::vector<qksql_replicap>& replicas,
                                              ustring& backup_preference, stringlist& listeners) {
  functrace trace("sqlconnectimpl_smo::get_replicas_info");
  if (!InitDll()) {
    output::msg(output::MSG_ERROR,
                "Database information could not be retrieved, because the DLL has not been initialized.");
    return -1;
  }
  if (!handle_) return -1;
  int32_t count = -1;
  smo::replica_info** records = nullptr;
  char16_t** names = nullptr;
  try {
    debug::printf("Replicas info:");
    const std::u16string ag = to_utf16(group);
    count = api().SMO_GetReplicasInfo(handle_, ag.c_str(), &records, &names);
    if (count < 1) output::msg(output::MSG_INFO, "No replicas found for availability group '%s'.", group.c_str());
    // The walk ends at the null entry rather than at count, and a null array is simply skipped, so
    // a failed query with a negative count needs no separate branch.
    for (smo::replica_info** r = records; r && *r; ++r) {
      const smo::replica_info& rec = **r;
      const ustring name = from_utf16(rec.name), host = from_utf16(rec.host_name);
      const ustring connection = from_utf16(rec.connection_state), operational = from_utf16(rec.operational_state);
      output::msg(output::MSG_INFO, "Availability group '%s' replica '%s' ('%s').", group.c_str(), name.c_str(),
                  host.c_str());
      debug::printf("Replica: %s", name.c_str());
      debug::printf("Replica connection state: %s", connection.c_str());
      debug::printf("Replica operational state: %s", operational.c_str());
      // Only connected replicas are passed on. This holds for the primary as well: when its state
      // is anything else, it is skipped before the role is looked at, and backup_preference keeps
      // the caller's value.
      if (!connection.equals_nocase(ustring("connected"))) {
        output::msg(output::MSG_INFO, "Skipping replica '%s' connection state: '%s' operational state: '%s'.",
                    name.c_str(), connection.c_str(), operational.c_str());
        continue;
      }
      qksql_replicap replica(new qksql_replica(name, sql_options().ctlcallport, host));
      replica->set_availability_mode(from_utf16(rec.availability_mode));
      debug::printf("Replica availability mode: %s", replica->get_availability_mode().c_str());
      replica->set_backup_priority(rec.backup_priority);
      debug::printf("Replica backup priority: %f", rec.backup_priority);
      // The role has to be set before is_primary() is asked below, since that answer decides which
      // of the record's two connection modes is stored.
      replica->set_role(from_utf16(rec.role));
      debug::printf("Replica role: %s", replica->get_role().c_str());
      if (replica->is_primary()) {
        // The preference is taken from the primary's record only; the records of secondaries do
        // not touch the caller's value.
        backup_preference = from_utf16(rec.automated_backup_preference);
        debug::printf("Replica automated backup preference: %s", backup_preference.c_str());
        replica->set_connection_mode(from_utf16(rec.primary_connection_mode));
        debug::printf("Replica connection model in primary role: %s", from_utf16(rec.primary_connection_mode).c_str());
      } else {
        replica->set_connection_mode(from_utf16(rec.secondary_connection_mode));
        debug::printf("Replica connection model in Secondary role: %s",
                      from_utf16(rec.secondary_connection_mode).c_str());
      }
      replicas.push_back(replica);
    }
    api().SMO_Free_replicasinfo_array(&records);
    wsarray_to_list(names, listeners, "Replica listener: ");
    api().SMO_Free_wsarray(&names);
  } catch (...) {
    output::msg(output::MSG_ERROR, "SMO query GetReplicasInfo failed.");
    // Overrides a count the helper may already have returned, so a list that was only partly built
    // is not reported as a success. Replicas pushed before the exception stay in the vector.
    count = -1;
  }
  log_errors("sqlconnectimpl_smo::get_replicas_info");
  // Covers the exception path, where the releases inside the try block were not reached. Both
  // pointers start as null, so nothing is released if the exception came before the call.
  if (records) api().SMO_Free_replicasinfo_array(&records);
  if (names) api().SMO_Free_wsarray(&names);
  return count;
}

// The database argument chooses the shape of the result. An empty one gives a "dir" element named
// after each database; a given one gives "file" elements with the fixed name "DBinfo", so the
// database name is then not in the element.
int32_t sqlconnectimpl_smo::get_database_info(std::vector<xml_messagep>& out, bool flag, const ustring& database,
                                              const ustring& text, bool flag1, bool flag2) {
  if (!InitDll()) {
    output::msg(output::MSG_ERROR, "Database info could not be performed, because dll has not been initialized.");
    return 0;
  }
  if (!handle_) return 0;
  // Clearing comes after the two checks above: a call without the library or a session answers 0
  // and leaves the earlier contents of out in place.
  out.clear();
  int32_t count = 0;
  smo::dbinfo** records = nullptr;
  try {
    const std::u16string db = to_utf16(database), t = to_utf16(text);
    count = api().SMO_GetDatabasesInfo(handle_, flag, &records, db.c_str(), t.c_str(), flag1, flag2);
    debug::printf("Databases info Count: %d", count);
    for (smo::dbinfo** r = records; r && *r; ++r) {
      const smo::dbinfo& rec = **r;
      xml_messagep element;
      if (database.isempty()) {
        element = xml_messagep(new xml_message(ustring("dir")));
        element->set("fstype", "db");
        element->set("name", from_utf16(rec.name));
      } else {
        element = xml_messagep(new xml_message(ustring("file")));
        element->set("fstype", "info");
        element->set("name", "DBinfo");
      }
      char size[64];
      // The size is written as a whole number without exponent or decimals: 1048576.4 becomes
      // "1048576". snprintf cuts off whatever does not fit into the 64 bytes.
      snprintf(size, sizeof size, "%.0f", rec.size);
      element->set("user", from_utf16(rec.user));
      element->set("size", size);
      element->set("date", from_utf16(rec.date));
      element->set("system", ustring(std::to_string(static_cast<int>(rec.is_system))));
      out.push_back(element);
    }
    api().SMO_Free_dbinfo_array(&records);
  } catch (...) {
    output::msg(output::MSG_ERROR, "Smo query GetDatabasesInfo failed.");
  }
  // Needed when an exception left the loop before the release in the try block, for example while
  // an element was being built.
  if (records) api().SMO_Free_dbinfo_array(&records);
  log_errors("sqlconnectimpl_smo::get_database_info");
  return count;
}

// Reads the state from sys.databases, a view that old servers such as version 8 do not have; there
// the query fails and the answer is false. state is written on success only.
bool sqlconnectimpl_smo::get_database_state(const ustring& database, ustring& state) {
  functrace trace("sqlconnectimpl_smo::get_database_state");
  if (!handle_) return false;
  // The prefilled text is what the caller sees when the helper reports success but writes nothing
  // into the buffer.
  std::u16string b = buffer(smo::kTextUnits, "Not available");
  // The name is put inside an N'...' literal, so it has to pass through escape_sql_literal first;
  // a quote in a database name would otherwise end the literal early.
  const std::u16string tsql = to_utf16(sql_format(
      "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'%s'", {escape_sql_literal(database)}));
  if (!api().SMO_GetDatabaseState(handle_, tsql.c_str(), b.data())) {
    log_errors("sqlconnectimpl_smo::get_database_state");
    return false;
  }
  state = buffer_text(b);
  return true;
}

// Asks sysdatabases and DATABASEPROPERTYEX instead of the sys.* views, so unlike
// get_database_state it also works on a version 8 server. Both outputs are written together, and
// only on success.
bool sqlconnectimpl_smo::get_database_status(const ustring& database, ustring& recovery_model, ustring& status) {
  functrace trace("sqlconnectimpl_smo::get_database_status");
  if (!handle_) return false;
  std::u16string model = buffer(smo::kTextUnits, "Not available"), st = buffer(smo::kTextUnits, "Not available");
  const std::u16string tsql = to_utf16(
      sql_format("USE master; SELECT DATABASEPROPERTYEX(name, 'Recovery') as recovery_model, DATABASEPROPERTYEX(name, "
                 "'Status') as db_status FROM sysdatabases WHERE name=N'%s' ORDER BY 1",
                 {escape_sql_literal(database)}));
  if (!api().SMO_GetDatabaseStatusRecoveryModel(handle_, tsql.c_str(), model.data(), st.data())) {
    log_errors("sqlconnectimpl_smo::get_database_status");
    return false;
  }
  recovery_model = buffer_text(model);
  status = buffer_text(st);
  return true;
}

// The range includes from and excludes to: with 1000 and 2000, a mark at 1000 is found and one at
// 2000 is not. A to of zero or less means no upper end. Marks come newest first, and names and
// times are parallel lists, where the same index means the same mark.
bool sqlconnectimpl_smo::get_named_marks(const ustring& database, int64_t from, int64_t to, stringlist& names,
                                         stringlist& times) {
  if (!handle_) return false;
  const ustring db = escape_sql_literal(database);
  const ustring lower = escape_sql_literal(sql_seconds_to_datetime_text(from));
  ustring text;
  if (to > 0) {
    text = sql_format(
        "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'%s' "
        "AND mark_time >= N'%s' AND mark_time < N'%s' ORDER BY mark_time DESC",
        {db, lower, escape_sql_literal(sql_seconds_to_datetime_text(to))});
  } else {
    text = sql_format(
        "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'%s' "
        "AND mark_time >= N'%s' ORDER BY mark_time DESC",
        {db, lower});
  }
  const std::u16string tsql = to_utf16(text);
  char16_t** mark_names = nullptr;
  char16_t** mark_times = nullptr;
  bool answer = false;
  if (api().SMO_GetNamedMarks(handle_, tsql.c_str(), &mark_names, &mark_times)) {
    // Collected in fresh lists so that the size comparison below counts this call's marks only,
    // not entries the caller's lists already held.
    stringlist got_names, got_times;
    wsarray_to_list(mark_names, got_names, "Mark: ");
    for (char16_t** t = mark_times; t && *t; ++t) {
      long long ticks = 0;
      char tail = 0;
      // The extra %c detects trailing characters: "6300" converts one item and is accepted,
      // "6300x" converts two and an empty text none, so both are skipped. A skipped time leaves
      // its name without a partner, which the size comparison below notices.
      if (sscanf(from_utf16(*t).c_str(), "%lld%c", &ticks, &tail) != 1) continue;
      got_times.push_back(ustring(std::to_string(sql_ticks_to_seconds(ticks))));
    }
    names.append(got_names);
    times.append(got_times);
    // Both lists have already been appended at this point, so on a false answer they may hold
    // entries that no longer pair up. The caller should use them by index only after true.
    answer = got_names.size() == got_times.size();
  } else {
    log_errors("sqlconnectimpl_smo::get_named_marks");
  }
  if (mark_names) api().SMO_Free_wsarray(&mark_names);
  if (mark_times) api().SMO_Free_wsarray(&mark_times);
  return answer;
}

// Runs the text as it is given; nothing is escaped here, so names placed in tsql must already have
// gone through escape_sql_literal. values is filled only when the query succeeded.
bool sqlconnectimpl_smo::get_db_column(const ustring& tsql, const ustring& column, stringlist& values) {
  functrace trace("sqlconnectimpl_smo::get_db_column");
  if (!handle_) return false;
  debug::printf("Executing '%s' SQL commands and retrieve next column '%s'", tsql.c_str(), column.c_str());
  const std::u16string text = to_utf16(tsql), col = to_utf16(column);
  char16_t** array = nullptr;
  const bool ok = api().SMO_GetColumn(handle_, text.c_str(), col.c_str(), &array) != 0;
  if (ok) {
    wsarray_to_list(array, values, "Filled column value: ");
  } else {
    log_errors("sqlconnectimpl_smo::get_column ");
  }
  if (array) api().SMO_Free_wsarray(&array);
  return ok;
}

// Besides logging, this keeps the messages for later: last_messages_ is replaced on every run that
// reaches the helper, last_error_ only on a failed one. After a success last_error_ still holds
// the text of an earlier failure, so the return value has to be looked at first.
bool sqlconnectimpl_smo::execute(const ustring& tsql) {
  if (!is_connected()) return false;
  char16_t** messages = nullptr;
  const bool ok = execute_with_results_raw(to_utf16(tsql), &messages);
  log_errors("sqlconnectimpl_smo::execute");
  log_messages(messages, ok);
  last_messages_.clear();
  // The messages are converted to ustring and stored before the array is released at the end; the
  // raw pointers must not be kept beyond that.
  if (messages)
    for (char16_t** m = messages; *m; ++m) last_messages_.push_back(from_utf16(*m));
  if (!ok) {
    last_error_.clear();
    wsarray_to_list(messages, last_error_, ustring("sqlconnectimpl_smo::execute failed: "));
  }
  if (messages) api().SMO_Free_wsarray(&messages);
  return ok;
}

// Unlike execute, this only logs the messages and leaves last_messages_ and last_error_ as they
// were.
bool sqlconnectimpl_smo::execute_with_bool(const ustring& tsql) {
  if (!is_connected()) return false;
  debug::printf("execute_with_bool command: %s.", tsql.c_str());
  const std::u16string text = to_utf16(tsql);
  char16_t** messages = nullptr;
  const bool ok = api().SMO_ExecuteWithBool(handle_, text.c_str(), &messages) != 0;
  log_errors("sqlconnectimpl_smo::execute");
  log_messages(messages, ok);
  if (messages) api().SMO_Free_wsarray(&messages);
  return ok;
}

bool sqlconnectimpl_smo::get_database_data_names(upath_sql& path) {
  debug::printf("sqlconnectimpl_smo::get_database_data_names - START");
  // Cleared before the session check, so a failed call leaves an empty list rather than the file
  // groups of an earlier query.
  path.file_groups.clear();
  bool ok = false;
  if (handle_) {
    const std::u16string db = to_utf16(path.element1());
    smo::filegroup** groups = nullptr;
    ok = api().SMO_GetDatabaseDataNames(handle_, db.c_str(), &groups) != 0;
    if (ok) {
      // Two nested null-terminated arrays are walked: groups, and the files within each. A group
      // without files is still added, with an empty list.
      for (smo::filegroup** g = groups; g && *g; ++g) {
        const ustring name = from_utf16((*g)->name);
        debug::printf("filegroup: %s, filestream: %d", name.c_str(), static_cast<int>((*g)->is_filestream));
        sql_file_group group(name);
        for (smo::file** f = (*g)->files; f && *f; ++f) {
          const ustring logical = from_utf16((*f)->logical_name), physical = from_utf16((*f)->physical_name);
          group.files.emplace_back(logical, upath(physical, 2),
                                   ustring((*g)->is_filestream ? kSqlFileFilestream : kSqlFileRows));
          debug::printf("logical_name: %s, physical_name: %s", logical.c_str(), physical.c_str());
        }
        // The group is moved in only once its files are complete, and it is not used after that.
        path.file_groups.push_back(std::move(group));
      }
    } else {
      log_errors("sqlconnectimpl_smo::get_database_data_names");
    }
    // Only the outer array is handed back; the files arrays inside it are not to be released one
    // by one here.
    if (groups) api().SMO_Free_filegroup_array(&groups);
  }
  debug::printf("sqlconnectimpl_smo::get_database_data_names - END");
  return ok;
}

// Works like get_database_data_names, but log files belong to no file group, so the helper's list
// is flat and each entry gets the log kind. log_files is emptied first, even without a session.
bool sqlconnectimpl_smo::get_database_log_names(upath_sql& path) {
  debug::printf("sqlconnectimpl_smo::get_database_log_names - START");
  path.log_files.clear();
  bool ok = false;
  if (handle_) {
    const std::u16string db = to_utf16(path.element1());
    smo::file** files = nullptr;
    ok = api().SMO_GetDatabaseLogNames(handle_, db.c_str(), &files) != 0;
    if (ok) {
      for (smo::file** f = files; f && *f; ++f) {
        const ustring logical = from_utf16((*f)->logical_name), physical = from_utf16((*f)->physical_name);
        path.log_files.emplace_back(logical, upath(physical, 2), ustring(kSqlFileLog));
        debug::printf("logical_name: %s, physical_name: %s", logical.c_str(), physical.c_str());
      }
    }
    if (files) api().SMO_Free_file_array(&files);
  }
  debug::printf("sqlconnectimpl_smo::get_database_log_names - END");
  return ok;
}

// The two pointers go straight to the helper, and this method sets neither of them itself. Without
// a session they stay untouched, so the values count only after true.
bool sqlconnectimpl_smo::get_database_size(const upath_sql& path, double* data, double* log, bool in_bytes) {
  debug::printf("sqlconnectimpl_smo::get_database_size - START");
  debug::printf("Looking for size of %s", path.element1().c_str());
  bool ok = false;
  if (handle_) {
    const std::u16string db = to_utf16(path.element1());
    ok = api().SMO_GetDatabaseSize(handle_, db.c_str(), data, log, in_bytes) != 0;
  }
  debug::printf("sqlconnectimpl_smo::get_database_size - END");
  return ok;
}

// One of three backup queries is chosen. use_start_dates wins, and latest_finish is then ignored;
// otherwise a positive latest_finish asks for the newest full backup finished by that time;
// otherwise the latest finish time of each backup type is read. The restore time always comes from
// a second query.
bool sqlconnectimpl_smo::get_database_times(const ustring& database, int64_t& full, int64_t& log, int64_t& differential,
                                            int64_t& restore, bool use_start_dates, int64_t latest_finish) {
  functrace trace("sqlconnectimpl_smo::get_database_times");
  // Zeroed before any check, so a failure never leaves values from an earlier call. If only the
  // restore query fails, the answer is false while the three backup times are already filled in.
  full = log = differential = restore = 0;
  if (!handle_) return false;
  const ustring db = escape_sql_literal(database);
  ustring text;
  if (use_start_dates) {
    text = sql_format(
        "USE msdb; SELECT MAX(backup_start_date) AS last_backup,type,database_name FROM backupset WHERE "
        "database_name=N'%s' GROUP BY type,database_name",
        {db});
  } else if (latest_finish > 0) {
    // Only type D, the full backup, is selected, and only the row with the highest last_lsn. No
    // log or differential row comes back in this case.
    text = sql_format(
        "SELECT top(1) backup_finish_date AS last_backup,type,database_name FROM msdb..backupset WHERE "
        "database_name=N'%s' AND backup_finish_date <= '%S' AND type LIKE 'D' ORDER by last_lsn DESC;",
        {db, escape_sql_literal(sql_seconds_to_datetime_text(latest_finish))});
  } else {
    text = sql_format(
        "USE msdb; SELECT MAX(backup_finish_date) AS last_backup,type,database_name FROM backupset WHERE "
        "database_name=N'%s' GROUP BY type,database_name",
        {db});
  }
  debug::printf("Executing '%s' SQL commands.", text.c_str());
  const std::u16string backup_sql = to_utf16(text);
  int64_t t_full = 0, t_log = 0, t_diff = 0;
  if (!api().SMO_GetLastBackupTimes(handle_, backup_sql.c_str(), &t_full, &t_log, &t_diff)) {
    log_errors("sqlconnectimpl_smo::get_database_times (backup times)");
    return false;
  }
  // The helper delivers ticks, while callers of this method work in seconds, the unit
  // latest_finish is given in as well.
  full = sql_ticks_to_seconds(t_full);
  log = sql_ticks_to_seconds(t_log);
  differential = sql_ticks_to_seconds(t_diff);
  const std::u16string restore_sql = to_utf16(
      sql_format("USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory "
                 "WHERE destination_database_name=N'%s' GROUP BY destination_database_name",
                 {db}));
  int64_t t_restore = 0;
  if (!api().SMO_GetLastRestoreTime(handle_, restore_sql.c_str(), &t_restore)) {
    log_errors("sqlconnectimpl_smo::get_database_times (restore times)");
    return false;
  }
  restore = sql_ticks_to_seconds(t_restore);
  return true;
}

// Two sources are possible: the backup history in msdb, where the newest log backup (type L)
// counts, or the server's own recovery status for the database. lsn is changed only when true is
// returned.
bool sqlconnectimpl_smo::get_last_backup_lsn(const ustring& database, ustring& lsn, bool from_msdb) {
  functrace trace("sqlconnectimpl_smo::get_last_backup_lsn");
  const ustring db = escape_sql_literal(database);
  ustring text;
  if (from_msdb) {
    debug::printf("retrieving last backup lsn for '%s' db from msdb", database.c_str());
    text = sql_format(
        "SELECT top 1 last_lsn as last_log_backup_lsn FROM msdb..backupset WHERE database_name=N'%s'AND type "
        "LIKE 'L' ORDER by last_lsn DESC;",
        {db});
  } else {
    debug::printf("retrieving last backup lsn for '%s' db from sys.database_recovery_status", database.c_str());
    text = sql_format("SELECT last_log_backup_lsn FROM sys.database_recovery_status WHERE database_id = DB_ID(N'%s')",
                      {db});
  }
  if (!InitDll() || !handle_) return false;
  try {
    const std::u16string tsql = to_utf16(text);
    // No prefill here: a success without a written answer gives an empty lsn instead of a
    // placeholder that could be taken for a number.
    std::u16string answer = buffer(smo::kAnswerUnits);
    if (!api().SMO_GetLastBackupLSN(handle_, tsql.c_str(), answer.data())) return false;
    lsn = buffer_text(answer);
    debug::printf("database '%s', last backup lsn = '%s' ", database.c_str(), lsn.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

bool sqlconnectimpl_smo::detect_server(bool ntauth, const ustring& server, const ustring& login,
                                       const ustring& password, int32_t timeout, const ustring& group,
                                       ustring& detected) {
  // The handle is not passed to SMO_Detect; the check still matters, as InitDll() is not called
  // here.
  if (!handle_) return false;
  const std::u16string s = to_utf16(adjust_server(server)), ag = to_utf16(group);
  // With ntauth both texts are sent empty, so a login or password the caller passed along is
  // dropped. connect does the same.
  const std::u16string l = to_utf16(ntauth ? ustring() : login), p = to_utf16(ntauth ? ustring() : password);
  std::u16string answer = buffer(smo::kAnswerUnits);
  const bool ok = api().SMO_Detect(s.c_str(), ag.c_str(), l.c_str(), p.c_str(), answer.data(), timeout, kAppName,
                                   sql_options().provider_architecture) != 0;
  if (ok) {
    detected = buffer_text(answer);
    output::msg(output::MSG_INFO, "Server port detected %s.", detected.c_str());
  }
  log_errors("sqlconnectimpl_smo::connect");
  return ok;
}

bool sqlconnectimpl_smo::connect(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                                 int32_t timeout) {
  if (!handle_) return false;
  const std::u16string s = to_utf16(adjust_server(server));
  const std::u16string l = to_utf16(ntauth ? ustring() : login), p = to_utf16(ntauth ? ustring() : password);
  // Any nonzero value counts as connected. The helper's error list is logged in either case, so
  // messages can appear for a connection that succeeded.
  const int32_t rc = api().SMO_Connect(handle_, s.c_str(), l.c_str(), p.c_str(), timeout, kAppName);
  log_errors("sqlconnectimpl_smo::connect");
  return rc != 0;
}

// Gives just the major number, 12 for a 12.0.2000.8 server. 0 stands for both no session and a
// failed query; a value the helper wrote before failing is not passed on.
int32_t sqlconnectimpl_smo::server_major_version() {
  if (!handle_) return 0;
  int32_t major = 0, minor = 0, build = 0;
  const bool ok = api().SMO_GetVersion(handle_, &major, &minor, &build) != 0;
  log_errors("sqlconnectimpl_smo::get_version");
  return ok ? major : 0;
}

// ---- Session-less operations.

bool sqlconnectimpl_smo::handle_sql_services(const ustring& service, const ustring& action, const ustring& parameters,
                                             bool once) {
  // This and the other operations below work on a service or machine, not on a connection, so they
  // need the bound library but no handle_.
  if (!InitDll()) return false;
  char16_t** errors = nullptr;
  bool ok = false;
  try {
    const std::u16string s = to_utf16(service), a = to_utf16(action), p = to_utf16(parameters);
    ok = api().SMO_HandleSQLServices(s.c_str(), a.c_str(), p.c_str(), once, &errors) != 0;
    if (!ok) smo_report_errors("sqlconnectimpl_smo::handle_sql_services", errors);
  } catch (...) {
    output::msg(output::MSG_WARNING, "An exception occurred while trying to handle SQL services.");
    ok = false;
  }
  // Placed after the try block so that the array is released on success, failure and exception
  // alike, and only after smo_report_errors has read it.
  if (errors) api().SMO_Free_wsarray(&errors);
  return ok;
}

bool sqlconnectimpl_smo::get_sql_service_state(const ustring& service, ustring& state) {
  if (!InitDll()) return false;
  char16_t** errors = nullptr;
  bool ok = false;
  try {
    const std::u16string s = to_utf16(service);
    // The entry point takes no buffer length, so this constant has to match what the helper
    // assumes. 20 units leave room for a state of 19 characters and the NUL.
    std::u16string b = buffer(smo::kStateUnits);
    ok = api().SMO_GetSQLServiceState(s.c_str(), b.data(), &errors) != 0;
    if (ok) {
      state = buffer_text(b);
    } else {
      smo_report_errors("sqlconnectimpl_smo::get_sql_service_state", errors);
    }
  } catch (...) {
    output::msg(output::MSG_WARNING, "An exception occurred while retrieving SQL service state.");
    ok = false;
  }
  if (errors) api().SMO_Free_wsarray(&errors);
  return ok;
}

// Splits one service record at '|' into seven fields. With cluster2012, service "MSSQL$REPORTING"
// and display "SQL Server" give the display "SQL Server (REPORTING)"; a service without '$' keeps
// its display name.
sql_service_info sqlconnectimpl_smo::parse_service_text(const ustring& text, bool cluster2012) {
  const stringlist fields = text.split('|');
  // A record with fewer than seven fields is accepted: each missing one reads as an empty text
  // instead of being indexed past the end.
  auto field = [&](int i) { return i < fields.size() ? fields[static_cast<uint64_t>(i)] : ustring(); };
  sql_service_info info;
  info.database = field(0);
  info.kind = field(1);
  info.service = field(2);
  info.display = field(3);
  // Field 5 is the image path, quoted by the service manager; the quotes are dropped.
  info.binary_path = field(4).replace_all("\"", "");
  info.startup_parameters = field(5);
  info.state = field(6);
  const int32_t dollar = info.service.find_char(0, '$');
  if (cluster2012 && dollar >= 0) {
    // The dollar itself is left out by the + 1: in "MSSQL$REPORTING" it is at index 5, so the name
    // starts at 6.
    info.display = info.display + " (" + info.service.substr(static_cast<uint64_t>(dollar) + 1) + ")";
    output::msg(output::MSG_INFO, "Cluster 2012 name: |%s|", info.display.c_str());
  }
  return info;
}

bool sqlconnectimpl_smo::get_sql_services_info(const ustring& machine, std::vector<sql_service_info>& out,
                                               bool cluster2012) {
  if (!InitDll()) return false;
  char16_t** services = nullptr;
  char16_t** errors = nullptr;
  bool ok = true;
  try {
    const std::u16string m = to_utf16(machine);
    if (!api().SMO_GetSQLServicesInfo(m.c_str(), &services, &errors)) {
      smo_report_errors("sqlconnectimpl_smo::get_sql_services_info", errors);
    } else {
      // Parsed services are appended to out; entries the caller already had there remain.
      for (char16_t** s = services; s && *s; ++s) out.push_back(parse_service_text(from_utf16(*s), cluster2012));
      if (out.empty()) output::msg(output::MSG_WARNING, "No sql service info was returned.");
    }
  } catch (...) {
    output::msg(output::MSG_WARNING, "An exception occurred while retrieving SQL services information.");
    ok = false;
  }
  if (services) api().SMO_Free_wsarray(&services);
  if (errors) api().SMO_Free_wsarray(&errors);
  return ok;
}

// Failures are not told apart in the result: an unbound library, a refused query and a machine
// without instances all give an empty list. The difference shows only in the log.
stringlist sqlconnectimpl_smo::get_installed_instance_list(const ustring& machine, bool cluster) {
  debug::printf("get_installed_instance_list");
  stringlist list;
  if (!InitDll()) return list;
  char16_t** names = nullptr;
  char16_t** errors = nullptr;
  try {
    debug::printf("Looking for instances...%s", machine.c_str());
    const std::u16string m = to_utf16(machine);
    const int32_t count =
        api().SMO_GetInstances(m.c_str(), &names, &errors, cluster, sql_options().provider_architecture);
    if (count < 1) {
      // The host comes from the flag hostname-sql: a host that is not there is most often a slip in it.
      smo_report_errors("sqlconnectimpl_smo::get_installed_instance_list", errors,
                        "; the SQL Server's host is the flag hostname-sql (this machine's name when it is not set)");
    } else {
      // The walk goes by the null entry, with count used only to choose the branch. An exception
      // here keeps the names added so far, and they are returned.
      for (char16_t** n = names; n && *n; ++n) list.push_back(from_utf16(*n));
    }
    debug::printf("End looking for instances.");
  } catch (...) {
    debug::printf("Catch Error in looking for instances");
  }
  if (names) api().SMO_Free_wsarray(&names);
  if (errors) api().SMO_Free_wsarray(&errors);
  debug::printf("Return from looking for instances");
  return list;
}
