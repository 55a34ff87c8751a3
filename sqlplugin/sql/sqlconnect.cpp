/*
 * Holds a connection to SQL Server and answers questions about its databases and backups.
 * Connecting chooses the server and keeps an SMO helper together with the server's major version
 * and port. Calls on the connection go to that helper through a guard that turns exceptions into a
 * failure value; without a helper they return a failure value or leave the output alone. Other
 * methods build queries on msdb and the system views, escape the names put into them and send them
 * through the same calls. The checks that take a path and no cache open a short-lived connection
 * of their own.
 */
#include "sqlplugin/sql/sqlconnect.h"

#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "net/netsys.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "text/functrace.h"
#include "text/timewrap.h"

namespace {

// Runs one forwarded call; anything the helper (or the conversion of its answer) throws is reported
// and becomes the operation's failure value.
template <class T, class F>
T guarded(const char* name, T failure, F&& call) {
  // T is deduced from the failure value alone, and the result of the call is converted to it. The
  // value passed in thus decides what the caller gets in both cases.
  try {
    return call();
  } catch (const std::exception& e) {
    output::msg(output::MSG_ERROR, "%s failed: %s", name, e.what());
  } catch (...) {
    output::msg(output::MSG_ERROR, "%s failed with an exception.", name);
  }
  // Reached only after one of the handlers. The reason has been printed by then, and the caller
  // sees nothing but the failure value.
  return failure;
}

// The case of the option does not matter. Any text other than this one selects a login with
// sqllogin and sqlpassword.
bool windows_auth() { return sql_options().ntorsqlauth.equals_nocase(ustring("ntauthentication")); }

// The text before the first '.'.
ustring first_label(const ustring& name) {
  const int32_t dot = name.find_char(0, '.');
  // "SQLDEMO.example" has its first dot at 7 and gives "SQLDEMO"; a name without a dot is returned
  // whole.
  return dot < 0 ? name : ustring(name.c_str(), dot);
}

}  // namespace

sqlconnect::sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                       int32_t timeout) {
  // A constructor cannot return the result of connect. After a failure the object exists without a
  // helper, so a caller that must tell this from a real answer has to ask is_connected.
  connect(ntauth, server, login, password, timeout, ustring());
}

sqlconnect::sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password) {
  connect(ntauth, server, login, password, sql_options().sqltimeoutsecs, ustring());
}

sqlconnect::sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                       const ustring& group) {
  // Only this constructor passes a group, and only with a group does connect_sequence try to
  // detect the server to use.
  connect(ntauth, server, login, password, sql_options().sqltimeoutsecs, group);
}

sqlconnect::~sqlconnect() {
  debug::printf("===> sqlconnect::~sqlconnect");
  impl.reset();
}

bool sqlconnect::connect(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                         int32_t timeout, const ustring& group) {
  functrace trace("sqlconnect::connect");
  // Everything from an earlier connection is dropped before the new attempt, so a failed reconnect
  // cannot leave the old helper or version in use.
  connected = false;
  impl.reset();
  port = ustring();
  version = 0;
  if (guarded("sqlconnect::connect", false,
              [&] { return connect_sequence(ntauth, server, login, password, timeout, group); }))
    return true;
  impl.reset();
  return false;
}

// Tries the server of the sqlserver option first, then the one detected for the group, or the
// given server if there is no group or nothing was detected. The helper stays local until a
// connection stands, so a failure or an exception on the way frees it and impl remains empty.
bool sqlconnect::connect_sequence(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                                  int32_t timeout, const ustring& group) {
  std::unique_ptr<sqlconnectimpl_smo> smo(new sqlconnectimpl_smo());
  bool done = false;
  const ustring& given = sql_options().sqlserver;
  // A connection made through the option skips the group detection, and port then stays empty. If
  // it fails, a warning is printed and the server passed in gets its turn.
  if (!given.isempty()) {
    debug::printf("Connect to %s server, because sqlserver flag is defined.", given.c_str());
    done = smo->connect(ntauth, given, login, password, timeout);
    if (!done) {
      output::msg(output::MSG_WARNING,
                  "Connecting to sqlserver %s, given by sqlserver flag was not succeed, so try connect to %s",
                  given.c_str(), server.c_str());
    }
  }
  if (!done) {
    ustring target = server;
    ustring detected;
    if (!group.isempty() && smo->detect_server(ntauth, server, login, password, timeout, group, detected)) {
      output::msg(output::MSG_INFO, "Connect to %s server.", detected.c_str());
      // The port is the text after the last comma: "SQLNODE1,1433" has it at 8 and gives "1433".
      // Without a comma the port is empty. The connection itself uses the detected text whole.
      const int32_t comma = detected.rfind_char(',');
      port = comma < 0 ? ustring() : detected.substr(static_cast<uint64_t>(comma) + 1);
      target = detected;
    } else {
      debug::printf("Connect to %s server.", server.c_str());
    }
    if (!smo->connect(ntauth, target, login, password, timeout)) {
      output::msg(output::MSG_WARNING, "SMO connection failed.");
      return false;
    }
  }
  debug::printf("Established connection to SMO.");
  // The major version drives the version tests further down: 9 is SQL Server 2005, 10 is 2008 and
  // 11 is 2012.
  version = smo->server_major_version();
  if (version <= 8) output::msg(output::MSG_INFO, "Using SMO for SQL database access.");
  // Ownership passes to the object only here, after the last call on the local helper; smo is
  // empty afterwards.
  impl = std::move(smo);
  connected = true;
  return true;
}

// ---- Forwarders.

void sqlconnect::get_database_list(stringlist& names, bool include_system, bool include_user, const ustring& group,
                                   bool include_group_databases, bool further_flag, bool sql2012) {
  // The method returns nothing, so a caller cannot tell a failed listing from one without matches.
  // is_database_missing therefore treats an empty list as no answer.
  if (!impl) return;
  // guarded needs a value to return, so the call ends with a true that nobody reads.
  guarded("sqlconnect::get_database_list", false, [&] {
    impl->get_database_list(names, include_system, include_user, group, include_group_databases, further_flag, sql2012);
    return true;
  });
}

int32_t sqlconnect::get_replicas_info(const ustring& group, std::vector<qksql_replicap>& replicas,
                                      ustring& backup_preference, stringlist& listeners) {
  // -1 stands both for no connection and for an exception in the helper.
  if (!impl) return -1;
  return guarded("sqlconnect::get_replicas_info", -1,
                 [&] { return impl->get_replicas_info(group, replicas, backup_preference, listeners); });
}

int32_t sqlconnect::get_database_info(std::vector<xml_messagep>& out, bool flag, const ustring& database,
                                      const ustring& text, bool flag1, bool flag2) {
  // Here the failure value is 0 and not -1 as in get_replicas_info, so a caller cannot tell a
  // failure from a result of 0.
  if (!impl) return 0;
  return guarded("sqlconnect::get_database_info", 0,
                 [&] { return impl->get_database_info(out, flag, database, text, flag1, flag2); });
}

bool sqlconnect::get_database_status(const ustring& database, ustring& recovery_model, ustring& status) {
  return impl && guarded("sqlconnect::get_database_status", false,
                         [&] { return impl->get_database_status(database, recovery_model, status); });
}

bool sqlconnect::get_database_state(const ustring& database, ustring& state) {
  return impl &&
         guarded("sqlconnect::get_database_state", false, [&] { return impl->get_database_state(database, state); });
}

bool sqlconnect::get_named_marks(const ustring& database, int64_t from, int64_t to, stringlist& names,
                                 stringlist& times) {
  return impl && guarded("sqlconnect::get_named_marks", false,
                         [&] { return impl->get_named_marks(database, from, to, names, times); });
}

bool sqlconnect::get_db_column(const ustring& tsql, const ustring& column, stringlist& values) {
  return impl && guarded("sqlconnect::get_db_column", false, [&] { return impl->get_db_column(tsql, column, values); });
}

bool sqlconnect::get_db_column_quietly(const ustring& tsql, const ustring& column, stringlist& values,
                                       stringlist& errors) {
  errors.clear();
  if (!impl) return false;
  // get_db_column catches what the helper throws, so the line that ends the quiet mode is reached
  // in every case. Otherwise later calls on this connection would stay quiet too.
  impl->set_quiet(true);
  const bool ok = get_db_column(tsql, column, values);
  impl->set_quiet(false);
  // errors was cleared at the top, so it holds text only after a failed query. Without a
  // connection the method returns false with errors empty.
  if (!ok) errors = impl->last_error();
  return ok;
}

bool sqlconnect::execute(const ustring& tsql) {
  return impl && guarded("sqlconnect::execute", false, [&] { return impl->execute(tsql); });
}

// An empty list does not prove that the last call worked, because it is also the answer when there
// is no connection.
stringlist sqlconnect::last_error() const { return impl ? impl->last_error() : stringlist(); }

stringlist sqlconnect::last_messages() const { return impl ? impl->last_messages() : stringlist(); }

bool sqlconnect::execute_with_bool(const ustring& tsql) {
  return impl && guarded("sqlconnect::execute_with_bool", false, [&] { return impl->execute_with_bool(tsql); });
}

bool sqlconnect::get_database_data_names(upath_sql& path) {
  return impl &&
         guarded("sqlconnect::get_database_data_names", false, [&] { return impl->get_database_data_names(path); });
}

bool sqlconnect::get_database_log_names(upath_sql& path) {
  return impl &&
         guarded("sqlconnect::get_database_log_names", false, [&] { return impl->get_database_log_names(path); });
}

bool sqlconnect::get_database_size(const upath_sql& path, double* data, double* log, bool in_bytes) {
  return impl && guarded("sqlconnect::get_database_size", false,
                         [&] { return impl->get_database_size(path, data, log, in_bytes); });
}

bool sqlconnect::get_database_times(const ustring& database, int64_t& full, int64_t& log, int64_t& differential,
                                    int64_t& restore, bool use_start_dates, int64_t latest_finish) {
  functrace trace("sqlconnect::get_database_times");
  if (!impl) return false;
  return guarded("sqlconnect::get_database_times", false, [&] {
    return impl->get_database_times(database, full, log, differential, restore, use_start_dates, latest_finish);
  });
}

bool sqlconnect::get_last_backup_lsn(const ustring& database, ustring& lsn, bool from_msdb) {
  return impl && guarded("sqlconnect::get_last_backup_lsn", false,
                         [&] { return impl->get_last_backup_lsn(database, lsn, from_msdb); });
}

bool sqlconnect::handle_sql_services(const ustring& service, const ustring& action, const ustring& parameters,
                                     bool once) {
  // This call and the three after it use static functions of the helper, so they work without a
  // connection. They do not run through guarded, so an exception reaches the caller.
  return sqlconnectimpl_smo::handle_sql_services(service, action, parameters, once);
}

bool sqlconnect::get_sql_service_state(const ustring& service, ustring& state) {
  return sqlconnectimpl_smo::get_sql_service_state(service, state);
}

bool sqlconnect::get_sql_services_info(const ustring& machine, std::vector<sql_service_info>& out, bool cluster2012) {
  return sqlconnectimpl_smo::get_sql_services_info(machine, out, cluster2012);
}

stringlist sqlconnect::get_installed_instance_list(const ustring& machine, bool cluster) {
  return sqlconnectimpl_smo::get_installed_instance_list(machine, cluster);
}

// ---- Tests built here.

bool sqlconnect::get_full_backup_time(const ustring& database, int64_t& full, int64_t latest_finish) {
  functrace trace("sqlconnect::get_full_backup_time");
  // get_database_times fills all four times in one call; the three that are not asked for end in
  // these locals.
  int64_t log = 0, differential = 0, restore = 0;
  return get_database_times(database, full, log, differential, restore, false, latest_finish);
}

bool sqlconnect::get_backup_set(const ustring& database, const ustring& device, sql_backup_set& set) {
  functrace trace("sqlconnect::get_backup_set");
  // The caller's set is emptied first and filled only at the very end, so after any failure it is
  // unknown and never half read.
  set = sql_backup_set();
  // A backup to several devices has one media family row for each, so a single device name is
  // enough to find the set. If the name was used more than once, the highest backup_set_id, the
  // newest, wins.
  const ustring query = sql_format(
      "SELECT TOP 1 bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.differential_base_lsn, "
      "CAST(DATEDIFF(s, '19700101', bs.backup_start_date) AS BIGINT) AS start_seconds, CAST(DATEDIFF(s, '19700101', "
      "bs.backup_finish_date) AS BIGINT) AS finish_seconds FROM msdb..backupset AS bs JOIN msdb..backupmediafamily AS "
      "mf ON mf.media_set_id = bs.media_set_id WHERE bs.database_name = N'%s' AND mf.physical_device_name = N'%s' "
      "ORDER BY bs.backup_set_id DESC",
      {escape_sql_literal(database), escape_sql_literal(device)});
  // One column at a time: the same single row each time, the set being written once and for all.
  const auto column = [&](const char* name, ustring& value) {
    stringlist values;
    // No row means that the device is unknown, and this makes the whole call return false.
    if (!get_db_column(query, ustring(name), values) || values.size() != 1) return false;
    value = values[0];
    return true;
  };
  sql_backup_set read;
  ustring start, finish;
  // The chain stops at the first column that cannot be read, so the remaining queries are not
  // sent.
  if (!column("type", read.type) || !column("first_lsn", read.first_lsn) || !column("last_lsn", read.last_lsn) ||
      !column("checkpoint_lsn", read.checkpoint_lsn) || !column("differential_base_lsn", read.base_lsn) ||
      !column("start_seconds", start) || !column("finish_seconds", finish))
    return false;
  read.type = read.type.trim();
  // msdb also records other kinds, such as file and partial backups. Only full, differential and
  // log backups are accepted here.
  if (!read.is_full() && !read.is_differential() && !read.is_log()) return false;
  // Seconds as the backup times of get_database_times: the daylight bias taken off.
  const auto seconds = [](const ustring& text) {
    const int64_t value = text.isempty() ? 0 : static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10));
    // A missing time stays 0. Subtracting the bias from it would turn "no time" into a time a
    // little before or after 1970.
    return value > 0 ? value - init_dst_bias() : 0;
  };
  read.start = seconds(start);
  read.finish = seconds(finish);
  // Copied only when all columns have been read and the type is accepted.
  set = read;
  return true;
}

bool sqlconnect::get_logs_begun_after(const ustring& database, int64_t seconds, std::vector<sql_backup_set>& logs) {
  functrace trace("sqlconnect::get_logs_begun_after");
  logs.clear();
  // Copy-only log backups are left out because they are not part of the regular log chain. The
  // comparison is strict, so a backup that began at the given moment itself is not returned.
  const ustring query = sql_format(
      "SELECT first_lsn, last_lsn, CAST(DATEDIFF(s, '19700101', backup_start_date) AS BIGINT) AS start_seconds FROM "
      "msdb..backupset WHERE database_name = N'%s' AND type = 'L' AND is_copy_only = 0 AND backup_start_date > '%S' "
      "ORDER BY backup_start_date",
      {escape_sql_literal(database), escape_sql_literal(sql_seconds_to_datetime_text(seconds))});
  stringlist first, last, start;
  // The query runs three times, once for each column. A log backup finishing in between could add
  // a row to a later answer, so lists of unequal length are refused: their entries would no longer
  // belong together.
  if (!get_db_column(query, ustring("first_lsn"), first) || !get_db_column(query, ustring("last_lsn"), last) ||
      !get_db_column(query, ustring("start_seconds"), start) || first.size() != last.size() ||
      first.size() != start.size())
    return false;
  for (int32_t i = 0; i < first.size(); ++i) {
    // Only the type, the two LSNs and the start are filled in; the finish time and the other LSNs
    // keep their defaults.
    sql_backup_set set;
    set.type = ustring("L");
    set.first_lsn = first[i];
    set.last_lsn = last[i];
    const int64_t at = static_cast<int64_t>(strtoll(start[i].c_str(), nullptr, 10));
    set.start = at > 0 ? at - init_dst_bias() : 0;
    logs.push_back(set);
  }
  // No matching backup is a success with an empty list; false is kept for queries that failed.
  return true;
}

// Counts a database only if it is online and not in standby, so one that is restoring gives false
// although the server knows it. The overload with a state does not filter here and hands back the
// state instead.
bool sqlconnect::database_exists(const ustring& database) {
  functrace trace("sqlconnect::database_exists");
  return execute_with_bool(sql_format(
      "SELECT count (*) FROM master.sys.databases WHERE name = N'%s' and state_desc='ONLINE'and is_in_standby=0",
      {escape_sql_literal(database)}));
}

bool sqlconnect::database_exists(const ustring& database, ustring& state) {
  functrace trace("sqlconnect::database_exists");
  return get_database_state(database, state);
}

bool sqlconnect::does_database_exist(const upath_sql& path, ustring& state) {
  functrace trace("sqlconnect::does_database_exist");
  if (path.element1().isempty()) return false;
  const sql_settings& o = sql_options();
  // Asks the server named in the path, not the one this object may be connected to. A failed
  // connection also gives false, so false alone does not prove that the database is absent.
  sqlconnect connection(windows_auth(), path.servername(), o.sqllogin, o.sqlpassword);
  return connection.database_exists(path.element1(), state);
}

bool sqlconnect::does_database_exist(const upath_sql& path) {
  functrace trace("sqlconnect::does_database_exist");
  if (path.element1().isempty()) return false;
  const sql_settings& o = sql_options();
  sqlconnect connection(windows_auth(), path.servername(), o.sqllogin, o.sqlpassword);
  return connection.database_exists(path.element1());
}

// Answers true only on proof: the server was reached, it listed its databases and the name is not
// among them. An empty name, a failed connection or an empty list gives false.
bool sqlconnect::is_database_missing(const upath_sql& path) {
  functrace trace("sqlconnect::is_database_missing");
  if (path.element1().isempty()) return false;
  const sql_settings& o = sql_options();
  sqlconnect connection(windows_auth(), path.servername(), o.sqllogin, o.sqlpassword);
  if (!connection.is_connected()) return false;
  stringlist names;
  connection.get_database_list(names, true, true, ustring(), true, true, connection.get_version() >= 11);
  // System databases are asked for as well and a SQL Server always has some, so an empty list
  // means that the listing failed.
  if (names.isempty()) return false;
  for (const ustring& name : names)
    if (name.equals_nocase(path.element1())) return false;
  return true;
}

// A snapshot's source_database_id is the id of the database it was taken from. The join therefore
// counts the snapshots of the named database, not the database itself.
bool sqlconnect::does_db_have_snapshots(const ustring& database) {
  functrace trace("sqlconnect::does_db_have_snapshots");
  return execute_with_bool(
      sql_format("SELECT COUNT(*) FROM master.sys.databases AS db JOIN master.sys.databases AS db2 ON db.database_id = "
                 "db2.source_database_id where db.name = N'%s'",
                 {escape_sql_literal(database)}));
}

// One list serves as a cache for several servers: an entry "SQLDEMO" says that this server has
// been asked, and an entry "SQLDEMO/master" that master is a system database there. Keep the list
// between calls, or the server is asked each time.
bool sqlconnect::is_system_database(const upath_sql& path, stringlist& cache) {
  const ustring server = path.element0(), database = path.element1();
  const ustring key = server + "/" + database;
  debug::printf("sqlconnect::is_system_database() db = '%s'", key.c_str());
  bool answer = false;
  // With the server in the cache, the answer is whether the full key is there; nothing is sent to
  // the server.
  if (cache.contains(server)) {
    answer = cache.contains(key);
    if (answer) debug::printf("sqlconnect::is_system_database() return true");
  } else {
    cache.push_back(server);
    stringlist names;
    get_database_list(names, true, false, ustring(), true, true, false);
    debug::printf("sqlconnect::is_system_database() get_database_list done");
    // The first question about a server is answered from the fresh list, whose names are then
    // stored with the server in front for later calls.
    answer = names.contains(database);
    for (const auto& name : names) cache.push_back(server + "/" + name);
  }
  debug::printf("sqlconnect::is_system_database() exit");
  return answer;
}

namespace {

// A restore under a new name is checked by that name; otherwise the name in the path counts.
ustring avgroup_database(const upath_sql& path) {
  return sql_options().newdbname.isempty() ? path.element1() : sql_options().newdbname;
}

}  // namespace

bool sqlconnect::is_db_in_avgroup(const upath_sql& path) {
  functrace trace("sqlconnect::is_db_in_avgroup");
  const ustring database = avgroup_database(path);
  const sql_settings& o = sql_options();
  sqlconnect connection(windows_auth(), path.servername(), o.sqllogin, o.sqlpassword);
  output::msg(output::MSG_DEBUG, "SQL Server Version: %d", connection.version);
  // version is 0 when the connection failed, so that case ends here too, with the same answer.
  if (connection.version <= 10) {
    debug::printf("sqlconnect::is_db_in_avgroup() - AlwaysOn is supported only on SQL Server 2012 or higher.");
    return false;
  }
  debug::printf("sqlconnect::is_db_in_avgroup() db: '%s'", database.c_str());
  // It is enough that the database is known to a group. The overload with a group and a replica
  // also wants it joined there.
  return connection.execute_with_bool(sql_format(
      "SELECT count(*) FROM sys.dm_hadr_database_replica_cluster_states as db where db.database_name = N'%s' ",
      {escape_sql_literal(database)}));
}

bool sqlconnect::is_db_in_avgroup(const upath_sql& path, const ustring& group, const ustring& replica_server) {
  functrace trace("sqlconnect::is_db_in_avgroup");
  const ustring database = avgroup_database(path);
  const sql_settings& o = sql_options();
  sqlconnect connection(windows_auth(), path.servername(), o.sqllogin, o.sqlpassword);
  debug::printf("sqlconnect::is_db_in_avgroup() avg: '%s' db: '%s' replica: '%s'", group.c_str(), database.c_str(),
                replica_server.c_str());
  // The first join keeps the rows of the named replica and the second those of the named group. A
  // database that was added to the group but not yet joined on that replica gives false.
  return connection.execute_with_bool(sql_format(
      "SELECT count (*) FROM sys.dm_hadr_database_replica_cluster_states AS db JOIN sys.availability_replicas AS "
      "ar ON db.replica_id = ar.replica_id and ar.replica_server_name = N'%s' JOIN sys.availability_groups AS ag "
      "ON ar.group_id = ag.group_id and ag.name = N'%s' where db.database_name = N'%s' and "
      "db.is_database_joined = 1",
      {escape_sql_literal(replica_server), escape_sql_literal(group), escape_sql_literal(database)}));
}

// An object without a connection has version 0 and answers false to this test and the two after
// it.
bool sqlconnect::is_sql2005_or_later() const {
  debug::printf("SQL Server Version: %d", version);
  return version > 8;
}

bool sqlconnect::is_sql2008_or_later() const {
  debug::printf("SQL Server Version: %d", version);
  return version > 9;
}

bool sqlconnect::is_sql2012_or_later() const {
  output::msg(output::MSG_DEBUG, "SQL Server Version: %d", version);
  return version > 10;
}

bool sqlconnect::compare_hostnames(const ustring& path_host, const ustring& hostname_option) {
  functrace trace("sqlconnect::compare_hostnames");
  ustring current;
  // A name given as an option takes the place of the detected one, and the system is then not
  // asked.
  if (!hostname_option.isempty()) {
    current = hostname_option;
    debug::printf("Current hostname is retrieved from hostname flag.");
  } else {
    current = netsys::resolve_currhostname();
    debug::printf("Detected hostname (%s) from system, because hostname flag was empty.", current.c_str());
  }
  output::msg(output::MSG_INFO, "Compare hostname '%s' with current machine hostname '%s'.", path_host.c_str(),
              current.c_str());
  // This machine's names are its name as known, whole, and that name's first label (its short
  // name). A longer name is another host, whatever it starts with: SQLDEMO.elsewhere.example is
  // not the host SQLDEMO, and credentials for this host's instances must not reach it. An address
  // has no short name.
  const bool address =
      !current.isempty() && std::strspn(current.c_str(), "0123456789.") == static_cast<size_t>(current.bytelength());
  const ustring short_name = address ? current : first_label(current);
  // If this host is SQLDEMO.corp.example, the path hosts "sqldemo" and "SQLDEMO.corp.example" both
  // match. If it is known only as SQLDEMO, the long form does not match, because a path host with
  // a dot is compared with the whole name only.
  if (path_host.equals_nocase(current) || (!path_host.contains_char('.') && path_host.equals_nocase(short_name))) {
    debug::printf("sqlconnect::compare_hostnames - path_hostname '%s' names this host '%s'", path_host.c_str(),
                  current.c_str());
    return true;
  }
  debug::printf("sqlconnect::compare_hostnames - path_hostname '%s' and curr_hostname '%s' are different",
                path_host.c_str(), current.c_str());
  return false;
}
