/*
 * Builds the T-SQL batch for one backup, restore, log truncation or availability-group change and
 * runs it on a thread of its own. prepare checks the input and appends a batch to steps_; start
 * then launches the thread, whose body connects and executes the steps in order. Another thread
 * calls step_issued to wait until the connection stands or the thread has ended; state_lock_ and
 * state_changed_ carry that signal. The first failure is kept as text and reported through fail. A
 * point-in-time log restore may need one more statement, which run_steps adds after the last step.
 */
#include "sqlplugin/sql/sqlcommand.h"

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "dirrec/valid_filename.h"
#include "path/upath.h"
#include "platform/mutex.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/format.h"

namespace {

// SQL Server's names (sysname) hold at most 128 characters.
constexpr size_t kMaxSqlName = 128;
// The dynamic statement of an availability-group batch: its fixed text is at most 42 characters,
// and each name, at most 128 characters, at most 258 once QUOTENAME has bracketed it.
constexpr int kAgStatementLength = 600;
// step_issued waits in slices of this length.
constexpr int32_t kStepSliceMs = 500;

std::string str(const ustring& text) { return std::string(text.c_str(), static_cast<size_t>(text.bytelength())); }

// The escaped text of a name for the inside of an N'...' literal.
std::string lit(const ustring& text) { return str(escape_sql_literal(text)); }

// "declare @<var> as nvarchar(<bytes>);" and "set @<var>=N'<escaped>';", joined by sep.
std::string declare(const char* var, const std::string& escaped, const char* sep) {
  // The length is the byte count of the escaped UTF-8 text, which is at least the number of UTF-16
  // units the variable receives, so the name is not cut: O'Brien escapes to 8 bytes and gives
  // nvarchar(8) for 7 characters. The name must not be empty, because nvarchar(0) is not valid
  // T-SQL; the callers check this first.
  return "declare @" + std::string(var) + " as nvarchar(" + std::to_string(escaped.size()) + ");" + sep + "set @" +
         var + "=N'" + escaped + "';";
}

// The key kind in lower case, "f" for a target without a key.
std::string key_kind(const upath_sql& target) {
  std::string kind = str(target.key_kind());
  if (kind.empty()) return "f";
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kind;
}

// The collected WITH options, each ending in ", ", closed and appended as " with <options>".
void append_with(std::string& statement, std::string options) {
  while (!options.empty() && options.back() == ' ') options.pop_back();
  while (!options.empty() && options.back() == ',') options.pop_back();
  // "differential, blocksize=512, " arrives here as "differential, blocksize=512". The list stays
  // open at its end, so append_clauses can go on with clauses that bring their own comma.
  if (!options.empty()) statement += " with " + options;
}

// The device part after the verb: the set's name, then each further device of the set.
std::string device_list(const char* head, const stringlist& devices) {
  // devices must not be empty, since the first entry is read unconditionally; the backup and
  // restore builders check that beforehand. Two devices a and b give virtual_device=N'a',
  // virtual_device=N'b' after the head.
  std::string out = std::string(head) + "virtual_device=N'" + lit(devices[0]) + "'";
  for (int32_t id = 1; id < devices.size(); ++id) out += ", virtual_device=N'" + lit(devices[id]) + "'";
  return out;
}

// The standby file of a backup or restore: the standbyfilelocation folder with one more element,
// "<server>_<database>" made a valid file name, written with "\".
ustring standby_file(const sql_settings& options, const ustring& server, const ustring& database) {
  upath path(options.standbyfilelocation, 2);
  // Server and database are joined before the cleaning, so that characters not allowed in a file
  // name, such as the backslash of a named instance, cannot add further path elements.
  path.push_back(make_valid_filename(server + "_" + database));
  path.set_trailing_separator(false);
  return path.image("\\");
}

// The standby file escaped for its N'...' literal.
std::string standby_path(const sql_settings& options, const ustring& server, const ustring& database) {
  return lit(standby_file(options, server, database));
}

// A name SQL Server can hold: not empty and at most 128 characters.
bool name_fits(const ustring& name) {
  // The length is counted in UTF-16 units, as sysname counts it, not in UTF-8 bytes: 100 two-byte
  // letters are 200 bytes but still fit.
  return !name.isempty() && to_utf16(name).size() <= kMaxSqlName;
}

// Returns true when the name is refused, with the error already logged, so a caller only has to
// stop.
bool refuse_database_name(const ustring& database, const char* what) {
  if (name_fits(database)) return false;
  output::msg(output::MSG_ERROR,
              "The database name '%s' of the %s command is empty or longer than 128 characters; no T-SQL command "
              "was prepared.",
              database.c_str(), what);
  return true;
}

bool is_digits(std::string_view s) {
  // Nine digits at most: 999999999 still fits a 32-bit integer, while ten digits might not.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const char* sqlcommand_type_name(int32_t type) {
  switch (type) {
    case SQLCMD_NONE:
      return "none";
    case SQLCMD_BACKUP:
      return "backup";
    case SQLCMD_RESTORE:
      return "restore";
    case SQLCMD_LOG_TRUNCATE:
      return "log truncate";
    case SQLCMD_AG_ADD_DATABASE:
      return "add_db_to_availability_group";
    case SQLCMD_AG_REMOVE_DATABASE:
      return "remove_db_from_availability_group";
    case SQLCMD_END:
      return "end";
    default:
      return "unknown";
  }
}

// Checks a configured clause against a fixed list, because it goes into the statement as plain
// T-SQL without escaping. ", stats=10" is split into the name "stats" and the value "10" and
// passes. ", stats=10, init" is refused: its value is "10, init", which is not a number, so a
// second option cannot ride along.
bool sql_append_clause_allowed(const ustring& clause, ustring* reason) {
  auto refuse = [&](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  std::string_view s(clause.c_str(), static_cast<size_t>(clause.bytelength()));
  if (s.empty() || s[0] != ',') return refuse("it does not begin with \",\"");
  // Drops the comma and at most one blank; a second blank stays in the name and makes the lookup
  // below fail.
  s.remove_prefix(s.size() > 1 && s[1] == ' ' ? 2 : 1);
  std::string option(s);
  for (char& c : option) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t eq = option.find('=');
  // Without "=" eq is npos, and substr then takes the whole text as the name.
  const std::string name = option.substr(0, eq);
  const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(option).substr(eq + 1);
  // The WITH options that change neither what is backed up or restored nor where it goes.
  enum class takes { nothing, number, optional_number };
  static const struct {
    const char* name;
    takes value;
  } kAllowed[] = {
      {"buffercount", takes::number},          {"checksum", takes::nothing},
      {"no_checksum", takes::nothing},         {"stats", takes::optional_number},
      {"continue_after_error", takes::nothing}, {"stop_on_error", takes::nothing},
  };
  for (const auto& allowed : kAllowed) {
    if (name != allowed.name) continue;
    // Kept apart from an empty value: "checksum=" is refused for having a value, and "stats="
    // because the empty text is not a number.
    const bool has_value = eq != std::string::npos;
    if (allowed.value == takes::nothing && has_value) return refuse("its option takes no value");
    if (allowed.value == takes::number && !has_value) return refuse("its option needs a number");
    if (has_value && !is_digits(value)) return refuse("its value is not a number");
    return true;
  }
  return refuse("it is not one of the WITH options that may be appended");
}

sqlcommand::sqlcommand(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                       int32_t timeout_secs)
    : ntauth_(ntauth), server_(server), login_(login), password_(password), timeout_secs_(timeout_secs) {}

// Takes finished batches and starts at once, without prepare. The steps must be stored before
// start, which refuses an empty list, and they run as given, so the caller has to have escaped the
// names in them.
sqlcommand::sqlcommand(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                       int32_t timeout_secs, const stringlist& steps)
    : sqlcommand(ntauth, server, login, password, timeout_secs) {
  steps_ = steps;
  setname("sqlcommand");
  start();
}

// The thread uses the members of this object, so it must have ended before they are destroyed.
sqlcommand::~sqlcommand() { join(); }

// Must be called before start, since the running thread reads steps_ without a lock. On success a
// batch is appended to steps_, except for the none and end types, which add nothing; on false no
// batch was added.
bool sqlcommand::prepare(int32_t type, const sql_settings& options, const upath_sql& target,
                         const stringlist& devices, const ustring& group) {
  if (type < SQLCMD_NONE || type > SQLCMD_END) {
    output::msg(output::MSG_WARNING, "Unknown command type: %d!", type);
    return false;
  }
  command_type_ = type;
  setname(format_string_std("sqlcommand %s(%s)", sqlcommand_type_name(type), target.element1().c_str()));
  switch (type) {
    case SQLCMD_BACKUP:
      return prepare_backup_commandsteps(options, target, devices);
    case SQLCMD_RESTORE:
      return prepare_restore_commandsteps(options, target, devices);
    case SQLCMD_LOG_TRUNCATE:
      return prepare_logtruncate_commandsteps(target);
    case SQLCMD_AG_ADD_DATABASE:
    case SQLCMD_AG_REMOVE_DATABASE:
    case SQLCMD_AG_JOIN_DATABASE:
    case SQLCMD_AG_LEAVE_DATABASE:
      return prepare_db_av_group_cmd(type, options, target, group);
    default:
      return true;  // none and the end marker have no batch
  }
}

// All or nothing: the clauses are collected in a separate text, and statement is changed only once
// each of them has passed. The clause ", checksum" turns "... maxtransfersize=65536" into "...
// maxtransfersize=65536 , checksum".
bool sqlcommand::append_clauses(const sql_settings& options, std::string& statement) const {
  std::string appended;
  for (const ustring& clause : options.appendclauses) {
    ustring reason;
    if (!sql_append_clause_allowed(clause, &reason)) {
      output::msg(output::MSG_ERROR,
                  "The appended clause '%s' is refused: %s. Only entries \", option\" with one of the WITH options "
                  "buffercount=<n>, checksum, no_checksum, stats[=<n>], continue_after_error or stop_on_error may "
                  "be appended; no T-SQL command was prepared.",
                  clause.c_str(), reason.c_str());
      return false;
    }
    appended += ' ';
    appended += str(clause);
  }
  statement += appended;
  return true;
}

// Chooses the statement by key kind: "d" is a differential backup, "i" a log backup, and anything
// else a full backup. The name is passed through the variable @dbname, so it needs escaping for
// its literal but no brackets.
bool sqlcommand::prepare_backup_commandsteps(const sql_settings& options, const upath_sql& target,
                                             const stringlist& devices) {
  const ustring database = target.element1();
  debug::printf("sqlcommand::prepare_backup_commandsteps() database  '%s'", database.c_str());
  if (refuse_database_name(database, "backup")) return false;
  if (devices.isempty()) {
    output::msg(output::MSG_ERROR, "No virtual device set was given for the backup of database '%s'.",
                database.c_str());
    return false;
  }
  const std::string kind = key_kind(target);
  std::string verb;
  std::string with;
  if (kind == "d") {
    verb = device_list("backup database @dbname to ", devices);
    with = "differential, ";
  } else if (kind == "i") {
    verb = device_list("backup log @dbname to ", devices);
    // NO_TRUNCATE leaves the log as it is after the backup and lets SQL Server try the backup even
    // when the database is damaged.
    if (options.truncatelog_ts == 0) with += "no_truncate, ";
    // STANDBY and NORECOVERY exclude each other in one statement, hence the else. Either one takes
    // the database out of normal use after the log backup: readable in standby, or left restoring.
    if (options.recoveryoperation.equals(ustring("standby")) && options.logtail) {
      with += "standby = N'" + standby_path(options, target.element0(), database) + "', ";
    } else if (target.get_norecovery()) {
      with += "norecovery, ";
    }
  } else {
    verb = device_list("backup database @dbname to ", devices);
    // A copy-only backup does not become the base for later differential backups, so the existing
    // backup chain is not disturbed.
    if (!options.primary) {
      output::msg(output::MSG_INFO,
                  "Copy only full backup will be performed. Additional differential backup cannot be linked to this "
                  "backup.");
      with = "copy_only, ";
    }
  }
  with += "blocksize=" + std::to_string(options.block_size) + ", ";
  with += "maxtransfersize=" + std::to_string(options.max_transfer_size) + ", ";

  std::string statement = " ";
  statement += declare("dbname", lit(database), " ");
  statement += ' ';
  statement += verb;
  // The list holds at least blocksize and maxtransfersize here, so WITH is present and an appended
  // clause has something to continue.
  append_with(statement, with);
  if (!append_clauses(options, statement)) return false;
  steps_.push_back(ustring(statement));
  return true;
}

// Builds one RESTORE statement in the order T-SQL requires: verb, files, devices, then the WITH
// options. The checks come first, so a refusal leaves steps_ unchanged. For a point-in-time log
// restore it also stores what recover_after_stop needs later.
bool sqlcommand::prepare_restore_commandsteps(const sql_settings& options, const upath_sql& target,
                                              const stringlist& devices) {
  const ustring database = options.newdbname.isempty() ? target.element1() : options.newdbname;
  const upath_sql redirected(options.target, 3, ustring("/"), false);
  // A target that was given but yields no path elements could not be read; it must stop here
  // rather than count as no redirect.
  if (!options.target.isempty() && redirected.get_depth() == 0) {
    // Restored without its redirect, the backup would land on (with replace: overwrite) the
    // original database.
    output::msg(output::MSG_ERROR,
                "The redirected restore target '%s' is not a SQL Server target (server/database); no T-SQL command "
                "was prepared.",
                options.target.c_str());
    return false;
  }
  const bool redirected_target = !redirected.isempty();
  if (redirected_target) {
    output::msg(output::MSG_INFO, "Redirected restore target path is: '%s'", redirected.image("/").c_str());
  }
  debug::printf("sqlcommand::prepare_restore_commandsteps() database  '%s'", database.c_str());
  if (refuse_database_name(database, "restore")) return false;
  if (devices.isempty()) {
    output::msg(output::MSG_ERROR, "No virtual device set was given for the restore of database '%s'.",
                database.c_str());
    return false;
  }
  const std::string kind = key_kind(target);
  std::string verb;
  // Stricter than the backup side, where an unknown kind means a full backup. The "f" that
  // key_kind returns for a target without a key is accepted here.
  if (kind == "i") {
    verb = "restore log @dbname";
  } else if (kind == "f" || kind == "d") {
    verb = "restore database @dbname";
  } else {
    output::msg(output::MSG_ERROR,
                "The backup '%s' has the key kind '%s', which no RESTORE statement restores; no T-SQL command was "
                "prepared.",
                target.escaped_image_with_key(false).c_str(), kind.c_str());
    return false;
  }

  // A log restore takes no file list from here, and with all files selected the plain database
  // restore already covers them.
  if (target.file_restore && !target.all_files_selected() && kind != "i") {
    output::msg(output::MSG_INFO, "Performing file recovery on backup '%s'",
                target.escaped_image_with_key(false).c_str());
    std::string files;
    for (const auto& group : target.file_groups) {
      for (const auto& file : group.files) {
        if (file.selected) files += " FILE=N'" + lit(file.logical_name) + "',";
      }
    }
    // Each entry ends in a comma, so the last one is removed: files a and b give " FILE=N'a',
    // FILE=N'b'", placed between @dbname and FROM.
    if (!files.empty()) files.pop_back();
    verb += files;
  }
  verb += device_list(" from ", devices);

  std::string with = "blocksize=" + std::to_string(options.block_size) + ", ";
  with += "maxtransfersize=" + std::to_string(options.max_transfer_size) + ", ";
  // The point in time is added for each key kind, while a mark is added only to a log restore,
  // because marks are found in the transaction log.
  if (options.pitormark.equals(ustring("pointintime"))) {
    output::msg(output::MSG_INFO, "Recovery to specified point-in-time = '%s'", options.pitormarkstr.c_str());
    with += "stopat = N'" + lit(options.pitormarkstr) + "', ";
  } else if (options.pitormark.equals(ustring("markname")) && kind == "i") {
    output::msg(output::MSG_INFO, "Recovery to specified mark = '%s'", options.pitormarkstr.c_str());
    with += options.recoverypoint.equals_nocase(ustring("beforemark")) ? "stopbeforemark = N'" : "stopatmark = N'";
    with += lit(options.pitormarkstr) + "'";
    // For the mark m1 with a time T this gives stopatmark = N'm1' after N'T'. The time picks the
    // right mark when the same name occurs more than once in the log.
    with += options.aftertime.isempty() ? ", " : " after N'" + lit(options.aftertime) + "', ";
  }
  if (options.use_sql_replace_option) with += "replace, ";
  // Used only in the name of the standby file. With a redirect it is the whole redirected path,
  // which standby_file then makes into a valid file name.
  const ustring server = redirected_target ? redirected.image("/") : target.element0();
  // As in the backup, the two options exclude each other. With neither, SQL Server recovers the
  // database at the end of the statement, which is its default.
  if (options.recoveryoperation.equals(ustring("standby"))) {
    with += "standby = N'" + standby_path(options, server, database) + "', ";
  } else if (target.get_norecovery()) {
    with += "norecovery, ";
  }
  // MOVE is considered only if the restore goes to another name, place or server; otherwise the
  // files return to the paths recorded in the backup.
  if (!options.newdbname.isempty() || !options.dblocation.isempty() || !options.loglocation.isempty() ||
      redirected_target || !options.redirect.isempty()) {
    // Only where the restore expansion chose a new location: the path recorded at backup time is
    // where the files already go.
    auto move = [&](const sql_file& file) {
      const ustring location = file.new_location.image("\\");
      if (location.isempty()) return;
      with += "move N'" + lit(file.logical_name) + "' to N'" + lit(location) + "', ";
    };
    for (const auto& group : target.file_groups) {
      for (const auto& file : group.files) {
        // In a file restore the files left out must not be named; the log files below do not
        // depend on the selection.
        if (!target.file_restore || file.selected) move(file);
      }
    }
    for (const auto& file : target.log_files) move(file);
  }

  std::string statement = declare("dbname", lit(database), " ") + " " + verb;
  append_with(statement, with);
  if (!append_clauses(options, statement)) return false;
  steps_.push_back(ustring(statement));
  // Stored only after the statement has been accepted, so a refused restore leaves no follow-up
  // behind.
  if (recovers_at_stop(options, target)) {
    recover_after_stop_ = database;
    stop_at_ = options.pitormarkstr;
    // In standby, with the undo file the statement names.
    if (options.recoveryoperation.equals(ustring("standby")))
      standby_after_stop_ = standby_file(options, server, database);
  }
  return true;
}

// Tells whether the database is expected to be usable once this statement has run, though STOPAT
// may leave it restoring. That applies to a log restore to a point in time, unless NORECOVERY is
// set because more restores are to follow, or only some of the files were restored.
bool sqlcommand::recovers_at_stop(const sql_settings& options, const upath_sql& target) {
  return key_kind(target) == "i" && options.pitormark.equals(ustring("pointintime")) &&
         !options.pitormarkstr.isempty() && !target.get_norecovery() &&
         !(target.file_restore && !target.all_files_selected());
}

// Finishes a restore whose point in time lies beyond the end of the log backup. SQL Server then
// reports success but leaves the database restoring, since the point was not reached. Runs on the
// SQL thread after the last step, over the same connection.
bool sqlcommand::recover_after_stop(sqlconnect& connection) {
  const ustring& database = recover_after_stop_;
  ustring state;
  if (!connection.database_exists(database, state)) {
    fail(ustring("the state of database '") + database + "' could not be read after its restore");
    return false;
  }
  // In another state the point was reached and the restore itself has already brought the database
  // up, so there is nothing left to do.
  if (!state.equals_nocase(ustring("RESTORING"))) return true;
  // The log backup ends before the point: nothing was logged between its last record and the point
  // (a later record would be in it, the restore chain ending with the backup that began after the
  // point), so the database as it stood at the point is the one the log backup leaves.
  const bool standby = !standby_after_stop_.isempty();
  output::msg(output::MSG_INFO,
              "The point in time %s lies after the last transaction of the log backup restored last: database '%s' "
              "is %s where that backup ends, as it stood at %s.",
              stop_at_.c_str(), database.c_str(), standby ? "put in standby" : "recovered", stop_at_.c_str());
  // The batch is empty when the name is refused; it is then not executed, and the failure is
  // reported below.
  const ustring batch = standby ? sql_standby_batch(database, standby_after_stop_) : sql_recovery_batch(database);
  if (!batch.isempty() && connection.execute(batch)) return true;
  const stringlist messages = connection.last_error();
  fail(ustring(standby ? "RESTORE DATABASE WITH STANDBY" : "RESTORE DATABASE WITH RECOVERY") +
       " after the point in time failed: " +
       (messages.isempty() ? ustring("SQL Server gave no message") : messages.join(' ')));
  return false;
}

bool sqlcommand::prepare_logtruncate_commandsteps(const upath_sql& target) {
  const ustring database = target.element1();
  debug::printf("sqlcommand::prepare_logtruncate_commandsteps() sqlserver '%s', database  '%s",
                target.servername().c_str(), database.c_str());
  if (refuse_database_name(database, "log truncate")) return false;
  // Nothing follows the statement's own end: appended WITH options have no place here.
  steps_.push_back(ustring(declare("dbname", lit(database), " ") + " backup log @dbname with truncate_only;"));
  return true;
}

// Builds a dynamic statement, because ALTER AVAILABILITY GROUP and ALTER DATABASE do not accept
// variables as names. The names pass through two layers: lit escapes them for their literals, and
// on the server QUOTENAME puts them in brackets for the inner statement.
bool sqlcommand::prepare_db_av_group_cmd(int32_t type, const sql_settings& options, const upath_sql& target,
                                         const ustring& group) {
  debug::printf("===> %s", "sqlcommand::prepare_db_av_group_cmd");
  const ustring database = options.newdbname.isempty() ? target.element1() : options.newdbname;
  debug::printf("qlcommand::prepare_add_db_to_av_group_cmd availability group: %s, database %s", group.c_str(),
                database.c_str());
  bool ok = false;
  if (group.isempty() || database.isempty()) {
    output::msg(output::MSG_ERROR, "Availability group and database should not be empty string.");
  } else if (!name_fits(group) || !name_fits(database)) {
    // QUOTENAME of a longer name is NULL, and EXEC of NULL runs nothing and reports success.
    output::msg(output::MSG_ERROR,
                "Availability group '%s' or database '%s' has a name longer than 128 characters; no T-SQL command "
                "was prepared.",
                group.c_str(), database.c_str());
  } else {
    // The longest text is the join: 46 fixed characters and two names of up to 258 make 562, which
    // fits into @SQL. A longer expression needs this sum done again, because text beyond the
    // declared length is cut without an error.
    const char* expression = nullptr;
    switch (type) {
      case SQLCMD_AG_ADD_DATABASE:
        expression = "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname)";
        break;
      case SQLCMD_AG_REMOVE_DATABASE:
        expression = "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' REMOVE DATABASE '+QUOTENAME(@dbname)";
        break;
      case SQLCMD_AG_JOIN_DATABASE:
        expression = "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR AVAILABILITY GROUP = '+QUOTENAME(@avname)";
        break;
      // Among the types that prepare passes on, this is the one for leaving a group. @avname is
      // still declared in the batch, though this expression does not use it.
      default:
        expression = "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'";
        break;
    }
    // Nothing follows EXEC: appended WITH options have no place here.
    const std::string batch = declare("dbname", lit(database), "") + declare("avname", lit(group), "") +
                              "declare @SQL as nvarchar(" + std::to_string(kAgStatementLength) + ");set @SQL=" +
                              expression + "; EXEC(@SQL)";
    debug::printf("sqlcommand::prepare_add_db_to_av_group_cmd SQL command is: %s", batch.c_str());
    steps_.push_back(ustring(batch));
    ok = true;
  }
  debug::printf("<=== %s", "sqlcommand::prepare_db_av_group_cmd");
  return ok;
}

// The empty text means the name was refused and logged; callers must test for it before executing
// the batch.
ustring sql_recovery_batch(const ustring& database) {
  if (refuse_database_name(database, "recovery")) return ustring();
  return ustring(declare("dbname", lit(database), " ") + " restore database @dbname with recovery");
}

// Expects the undo file as a plain path and escapes it here. That is why the restore stores the
// result of standby_file rather than standby_path; escaping twice would name a different file.
ustring sql_standby_batch(const ustring& database, const ustring& undo_file) {
  if (refuse_database_name(database, "standby")) return ustring();
  return ustring(declare("dbname", lit(database), " ") + " restore database @dbname with standby = N'" +
                 lit(undo_file) + "'");
}

// Call after prepare. With no steps the object is marked as ended, so a thread in step_issued
// returns at once instead of waiting for its timeout.
void sqlcommand::start() {
  if (steps_.isempty()) {
    output::msg(output::MSG_ERROR, "There are no prepared sql command steps to execute!");
    // The thread never runs: step_issued need not wait for it.
    mark_ended();
    return;
  }
  debug::printf("Executing SQL command: %s", steps_.join(' ').c_str());
  threadbase::start();
}

// Waits until the thread has connected or ended, the timeout has passed, or the run is past its
// wrap-up stage, and returns the current step. A negative result means no step was reached. The
// time is counted in whole slices: 1200 ms goes 1200, 700, 200, -300, which is three waits or up
// to 1500 ms, and a timeout of 0 still allows one.
int32_t sqlcommand::step_issued(int32_t timeout_ms) {
  debug::printf("sqlcommand::step_issued testing for %d, timeout %d", 0, timeout_ms);
  int64_t remaining = timeout_ms;
  for (;;) {
    if (runstage::stage() > RSTAGE_WRAPUP) break;
    if (remaining < 0) {
      debug::printf("sqlcommand::step_issued timeout break");
      break;
    }
    {
      // Held only for the test: the thread takes the same lock to publish its state, and the
      // logging below must run without it.
      std::lock_guard<std::mutex> lock(state_lock_);
      if (current_step() >= 0 || ended_) break;
    }
    // Logged without the state lock: the log's hook may take locks of its own.
    debug::printf("sqlcommand::step_issued waiting");
    // A cancelled run lets the remaining slices pass without waiting.
    if (!cancel_event_made() || !cancel_event().is_set()) {
      std::unique_lock<std::mutex> lock(state_lock_);
      // The condition is tested under the lock before sleeping, so a change made since the check
      // above is not missed and a spurious wake-up does not end the wait.
      state_changed_.wait_for(lock, std::chrono::milliseconds(kStepSliceMs),
                              [&] { return current_step() >= 0 || ended_; });
    }
    remaining -= kStepSliceMs;
  }
  const int32_t step = current_step();
  debug::printf("sqlcommand::step_issued returning %d", step);
  return step;
}

// The flag is set under the lock so that a waiter cannot miss it between testing the condition and
// going to sleep. The notification comes after the lock is released, so a woken thread need not
// block on it.
void sqlcommand::mark_ended() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    ended_ = true;
  }
  state_changed_.notify_all();
}

void sqlcommand::body() {
  // Its destructor marks the end on every way out of body, including the exception thrown on
  // below; otherwise a waiter would sit out its full timeout.
  struct end_notice {
    sqlcommand* command;
    ~end_notice() { command->mark_ended(); }
  } notice{this};
  try {
    run_steps();
  } catch (...) {
    output::msg(output::MSG_ERROR, "sqlcommand::body() caught exception - cleaning up");
    // Comes before the rethrow, so the failure is recorded by the time the notice reports the end.
    fail(ustring("the T-SQL thread ended with an exception"));
    throw;
  }
}

// Keeps the first reason, since later ones are usually its consequences. The text is written
// before the release store, so a thread that reads the flag with acquire order and sees false also
// sees the text. The hook runs on the calling thread, after both are set.
void sqlcommand::fail(const ustring& why) {
  if (failure_.isempty()) failure_ = why;
  succeeded_.store(false, std::memory_order_release);
  if (failure_hook_) failure_hook_();
}

// Runs the steps in order over one connection and stops at the first that fails. The connection is
// a local object, so it is closed before body reports the end.
void sqlcommand::run_steps() {
  debug::printf("sqlcommand::body() connecting to '%s'", server_.c_str());
  sqlconnect connection(ntauth_, server_, login_, password_, timeout_secs_);
  connected_ = connection.is_connected();
  if (!connected_) {
    debug::printf("sqlcommand::body() failed connecting to '%s'", server_.c_str());
    fail(ustring("no connection to SQL Server '") + server_ + "' could be made");
  } else {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      // Published before the first step executes, not after: a backup or restore through virtual
      // devices does not return until the other side has served them, so whoever waits in
      // step_issued must be let go now.
      current_step_.store(0, std::memory_order_release);
    }
    state_changed_.notify_all();
    for (int32_t i = 0; i < steps_.size(); ++i) {
      debug::printf("sqlcommand::body() starting step %d '%s'", i, steps_[i].c_str());
      const bool ok = connection.execute(steps_[i]);
      debug::printf("sqlcommand::body() finished step %d '%s'", i, steps_[i].c_str());
      if (!ok) {
        const stringlist messages = connection.last_error();
        // The server's messages become the failure text. current_step_ stays at the failed step's
        // index, because the store below is skipped.
        fail(messages.isempty() ? ustring("SQL Server gave no message") : messages.join(' '));
        break;
      }
      for (const ustring& message : connection.last_messages()) messages_.push_back(message);
      // Counts finished steps: with two steps the value goes 0, 1, 2. No notification is needed,
      // since step_issued waits only for a value of 0 or more, and that has already been
      // announced.
      current_step_.store(i + 1, std::memory_order_release);
    }
    // Only after all steps have succeeded, because the state of the database says nothing useful
    // after a failed restore. A failure in here is reported through fail like that of a step.
    if (succeeded() && !recover_after_stop_.isempty()) recover_after_stop(connection);
  }
  debug::printf("sqlcommand::body() exiting");
}
