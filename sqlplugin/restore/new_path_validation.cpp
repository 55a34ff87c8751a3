// The destinations of a restore's files: the file selection a redirected restore needs, the files
// of a database the restore replaces, and each destination folder made and file checked before any
// data moves.
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/path_probes.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_file.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"
#include "winfs/ntsecurity.h"

namespace {

bool all_selected(const std::vector<sql_file>& files) {
  for (const sql_file& file : files)
    if (!file.selected) return false;
  return true;
}

// The longest file name the folder's file system takes, in bytes (NAME_MAX where it cannot be asked:
// the folder is not there yet).
int64_t longest_file_name(const upath& folder) {
  std::string native;
  long most = -1;
  if (folder.native(native)) most = ::pathconf(native.c_str(), _PC_NAME_MAX);
  return most > 0 ? most : NAME_MAX;
}

// Every data file of the named group (every group when the name is empty) is selected.
bool data_files_selected(const upath_sql& t, const char* group) {
  for (const sql_file_group& g : t.file_groups)
    if ((*group == 0 || g.name.equals(ustring(group))) && !all_selected(g.files)) return false;
  return true;
}

// The physical paths of the files the database owns now on the server.
stringlist existing_files_of(sqlconnect& connection, const ustring& server, const ustring& database,
                             const ustring& state) {
  stringlist files;
  if (state.equals_nocase(ustring("ONLINE"))) {
    upath_sql current(server + "/" + upath_sql::escape_database(database), 3, ustring("/"), false);
    connection.get_database_data_names(current);
    connection.get_database_log_names(current);
    stringlist names;
    list_names_and_paths(current.file_groups, names, files);
    list_names_and_paths(current.log_files, names, files);
  } else if (state.equals(ustring("STANDBY"))) {
    connection.get_db_column(sql_format("SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'%s')",
                                        {escape_sql_literal(database)}),
                             ustring("physical_name"), files);
  }
  return files;
}

}  // namespace

bool qksql_restore_assist::validate_new_path(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::validate_new_path");
  if (redirected_restore_) return true;
  const upath_sql_list entries = restore_targets.get_list();
  stringlist excluded, partial;
  auto drop = [&](const ustring& image) {
    excluded.push_back(image);
    ++skip_db_error_count_;
  };
  for (const upath_sql& entry : entries) {
    const ustring image = entry.escaped_image(false);
    const ustring shown = restore_checks::shown_database(entry);
    if (restore_checks::excluded(excluded, entry)) {
      debug::printf("Skipping target '%s'.", entry.escaped_image_with_key(false).c_str());
      continue;
    }
    if (!options_->target.isempty() && restore_marks::files_selected(entry)) {
      if (!data_files_selected(entry, "PRIMARY") || !all_selected(entry.log_files)) {
        output::msg(output::MSG_ERROR,
                    "<15757>Skipping database %s. All files from primary filegroup and all log files should be "
                    "selected when performing redirect recovery.",
                    shown.c_str());
        drop(image);
        continue;
      }
      if (!data_files_selected(entry, "")) {
        if (!entry.key_kind().equals(ustring("f"))) {
          output::msg(output::MSG_ERROR,
                      "<15758>Skipping database %s. All files/filegroups must be selected for redirect recovery of "
                      "differential or incremental backup.",
                      shown.c_str());
          drop(image);
          continue;
        }
        partial.push_back(image);
      }
    }
    stringlist existing;
    const ustring database = options_->newdbname.isempty() ? entry.element1() : options_->newdbname;
    ustring server = entry.servername();
    if (!options_->target.isempty() && !availability_group_) {
      server = upath_sql(options_->target, 3, ustring("/"), false).element0();
      debug::printf("Redirect recovery, SQL Server set to: '%s'.", server.c_str());
    }
    // A full backup restored over the database it holds while that database is online, the tail of
    // its log not backed up: the server refuses it (the work logged since the last log backup would
    // be lost). The refusal names the options that work, before anything moves.
    const bool stop_asked = !options_->pitormark.equals(ustring("none")) && !options_->pitormarkstr.isempty();
    if (!options_->use_sql_replace_option && !options_->logtail && !stop_asked && !availability_group_ &&
        options_->target.isempty() && entry.key_kind().equals(ustring("f")) && database.equals_nocase(entry.element1()) &&
        !database.equals_nocase(ustring("master")) && !database.equals_nocase(ustring("model")) &&
        !database.equals_nocase(ustring("msdb"))) {
      const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, server);
      ustring model, status;
      if (connection->database_exists(database) && connection->get_database_status(database, model, status) &&
          !model.equals_nocase(ustring("SIMPLE"))) {
        output::msg(output::MSG_ERROR,
                    "Skipping database %s because database '%s' is online on SQL Server %s and the tail of its log "
                    "has not been backed up: a restore over it would lose the work logged since its last log "
                    "backup. Restore it under a new name, set the option logtail=true to back the tail up first (it "
                    "is then kept as a backup), or set use-sql-replace-option=true to replace the database and lose "
                    "that work.",
                    shown.c_str(), database.c_str(), server.c_str());
        drop(image);
        continue;
      }
    }
    if (options_->use_sql_replace_option) {
      const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, server);
      ustring state;
      if (connection->database_exists(database, state)) {
        if (state.equals(ustring("RESTORING"))) {
          output::msg(output::MSG_INFO, "<40397>Database '%s' is in '%s' state - skipping file verification.",
                      database.c_str(), state.c_str());
          continue;
        }
        if (!state.equals_nocase(ustring("ONLINE")) && !state.equals(ustring("STANDBY")))
          debug::printf("Database '%s' is in '%s' state.", database.c_str(), state.c_str());
        existing = existing_files_of(*connection, server, database, state);
      }
    }
    std::vector<sql_file> files;
    bool whole = true;
    collect_files(entry.file_groups, restore_marks::files_selected(entry), ustring(), files, whole);
    files.insert(files.end(), entry.log_files.begin(), entry.log_files.end());
    bool refused = false;
    for (const sql_file& file : files) {
      // A name its folder's file system cannot hold fails the RESTORE after it has begun: refused
      // here, before anything is restored.
      const upath destination = file.get_new_path();
      const ustring name = destination.isempty() ? ustring() : destination.element(destination.numelems() - 1);
      const int64_t most = destination.isempty() ? 0 : longest_file_name(destination.parentdir());
      if (!destination.isempty() && name.bytelength() > most) {
        output::msg(output::MSG_ERROR,
                    "Skipping database %s: its file '%s' would be restored as '%s', a name of %lld bytes, and a file "
                    "name there holds at most %lld bytes%s.",
                    shown.c_str(), file.logical_name.c_str(), name.c_str(), static_cast<long long>(name.bytelength()),
                    static_cast<long long>(most),
                    options_->newdbname.isempty() ? "" : ": the new database name (--newdbname) makes it too long");
        refused = true;
        break;
      }
    }
    if (refused) {
      drop(image);
      continue;
    }
    for (const sql_file& file : files) {
      if (is_new_path_valid(file.get_new_path(), existing)) continue;
      // Its files are in the way because the database is there: that, not a path, is the cause.
      ustring state;
      if (!options_->use_sql_replace_option &&
          restore_checks::connect(*options_, server)->database_exists(database, state)) {
        output::msg(output::MSG_ERROR,
                    "Skipping database %s because database '%s' exists on SQL Server %s (%s) and the restore would "
                    "overwrite it: restore it under a new name, or set the option use-sql-replace-option to replace "
                    "it.",
                    shown.c_str(), database.c_str(), server.c_str(), state.c_str());
      } else {
        output::msg(output::MSG_ERROR, "<14290>Skipping database %s because of invalid new location path.",
                    shown.c_str());
      }
      drop(image);
      break;
    }
  }
  upath_sql_list kept;
  for (const upath_sql& entry : entries) {
    if (restore_checks::excluded(excluded, entry)) {
      debug::printf("Skipping target '%s'.", entry.escaped_image_with_key(false).c_str());
      continue;
    }
    if (restore_checks::excluded(partial, entry))
      output::msg(output::MSG_WARNING,
                  "<15759>Unselected files/filegroups from %s database, will remain in RECOVERY_PENDING state.",
                  restore_checks::shown_database(entry).c_str());
    kept.push_back(entry);
  }
  return restore_targets.update_list(kept);
}

bool qksql_restore_assist::is_new_path_valid(const upath& path, const stringlist& existing_files) {
  functrace trace("qksql_restore_assist::is_new_path_valid");
  if (path.isempty()) {
    debug::printf("Newpath is empty, return true.");
    return true;
  }
  const bool folder_ready = create_folder_structure_if_not_exist(path.parentdir());
  const ustring text = path.image(ustring("\\"));
  if (upath_isfile(path)) {
    if (!options_->use_sql_replace_option) {
      output::msg(output::MSG_WARNING, "<14289>File '%s' already exists!", text.c_str());
      return false;
    }
    if (!existing_files.contains(text)) {
      output::msg(output::MSG_WARNING, "<19453>File '%s' exists and is not part of database which will be replaced!",
                  text.c_str());
      return false;
    }
  }
  return folder_ready;
}

bool qksql_restore_assist::create_folder_structure_if_not_exist(const upath& folder) {
  functrace trace("qksql_restore_assist::create_folder_structure_if_not_exist");
  if (upath_isdir(folder)) {
    output::msg(output::MSG_INFO, "<40396>The folder: '%s' exists.", folder.image(ustring("\\")).c_str());
    return true;
  }
  // Every folder of the path exists when the walk ends: made here, or by another task since the
  // first look (a folder found made is not reported as made here).
  for (int32_t i = 0; i < folder.numelems(); ++i) {
    const upath prefix(folder.subpath(0, i).image(ustring("\\")) + "\\", 2);
    if (upath_isdir(prefix)) continue;
    // Made with the restoring user as owner; no attributes, no short name.
    bool encrypted = false, existed = false, short_name_exists = false;
    const ustring text = prefix.image(ustring("\\"));
    if (!ntsecurity::createdirectory(prefix, true, 0, ustring(), 2, encrypted, existed, short_name_exists, false)) {
      output::msg(output::MSG_WARNING, "<40394>Target directory '%s' not created.", text.c_str());
      return false;
    }
    if (!existed) output::msg(output::MSG_INFO, "<40395>Target directory '%s' created.", text.c_str());
  }
  return folder.numelems() > 0;
}
