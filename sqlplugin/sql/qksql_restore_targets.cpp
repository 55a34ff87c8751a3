// Restore planning from a stored metadata document: the selection becomes one target per backup
// record with its files, the files chosen for a file-level restore and where each file goes.
#include <cstdio>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/valid_filename.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "text/format.h"
#include "text/functrace.h"

namespace {

bool restore_tag_is(const xml_message& element, const char* name) { return element.tag.equals_nocase(ustring(name)); }

// Linear search that ignores case, used to match a user's selected items and file groups against
// names built from the metadata. An empty list matches nothing.
bool restore_contains(const stringlist& list, const ustring& text) {
  for (const auto& item : list)
    if (item.equals_nocase(text)) return true;
  return false;
}

// Redirect, then relocation, of one file of a target; counts a refused relocation name.
void restore_place_file(const sql_settings& settings, const sql_redirect_map& redirect, const ustring& item_path,
                        const ustring& target_text, bool is_log, int32_t& index, sql_file& file, stringlist& used_keys,
                        int32_t& refused) {
  const char* placed = is_log
                           ? "qksql_metadata::set_files_filegroups Target: '%s', log file: '%s', new location: '%s'."
                           : "qksql_metadata::set_files_filegroups Target: '%s', data file: '%s' new location: '%s'.";
  const ustring physical = file.physical_path.image(ustring("\\"));
  if (!redirect.empty()) {
    // A redirect may be keyed by the file's physical path, written with backslashes, or by its
    // item path of instance, database and logical name. Both are looked up, and the physical path
    // wins when both are present.
    auto by_path = redirect.find(physical.to_std());
    auto by_item = redirect.find(item_path.to_std());
    auto hit = by_path != redirect.end() ? by_path : by_item;
    if (hit != redirect.end()) {
      file.set_new_location(hit->second.image(ustring("\\")));
      debug::printf(placed, target_text.c_str(), physical.c_str(), file.new_location.image(ustring("\\")).c_str());
      const ustring key = by_item != redirect.end() ? item_path : physical;
      // The same file can turn up again in a later backup record, so its key is added to the used
      // list just once.
      if (!used_keys.contains(key)) used_keys.push_back(key);
    }
  }
  bool refused_name = false;
  // Runs after the redirect because it reads file.new_location: without a new database name it
  // hands a redirect back as it is, and with one it keeps the redirect's folder and replaces the
  // file name. An empty result leaves whatever location the redirect set.
  upath moved = build_relocation_names(settings, index, file, is_log, refused_name);
  if (refused_name) ++refused;
  if (!moved.isempty()) {
    // The index moves on only when a location was produced, so a refused or untouched file uses up
    // no number.
    ++index;
    moved.set_trailing_separator(false);
    file.new_location = moved;
    debug::printf("qksql_metadata::set_files_filegroups Target: '%s', data file: '%s' new location: '%s'.",
                  target_text.c_str(), physical.c_str(), moved.image(ustring("\\")).c_str());
  }
}

// The text of each element after the last ".": the whole name when it has none.
ustring restore_extension(const upath& physical) {
  const int32_t n = physical.numelems();
  if (n == 0) return ustring();
  const ustring name = physical.element(n - 1);
  // The last dot counts: in "sales.v2.mdf" it is at 8, so the text from 9 on, "mdf", is returned.
  // A name that ends in a dot gives an empty extension.
  const int32_t dot = name.rfind_char('.');
  return dot < 0 ? name : name.substr(static_cast<uint64_t>(dot) + 1);
}

// The pieces of a flat name list of an older document, split at every "|".
stringlist restore_split_names(const ustring& text) {
  stringlist out;
  const std::string all = text.to_std();
  size_t from = 0;
  // Empty pieces are kept, so n bars give n + 1 pieces: "a||b" becomes "a", "" and "b", and an
  // empty text gives one empty piece. This keeps names and paths aligned by position for
  // init_filegroups.
  for (;;) {
    const size_t bar = all.find('|', from);
    const std::string piece = all.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    out.push_back(ustring(piece.c_str(), static_cast<int>(piece.size())));
    if (bar == std::string::npos) return out;
    from = bar + 1;
  }
}

}  // namespace

// Works out where one file goes from the options and from any redirect already in
// file.new_location. An empty path means either that no relocation was asked for or that the name
// was refused; the caller has to read refused to tell the two apart. The index is not advanced
// here, that is left to the caller.
upath build_relocation_names(const sql_settings& settings, int32_t index, const sql_file& file, bool is_log,
                             bool& refused) {
  refused = false;
  if (settings.newdbname.isempty() && settings.dblocation.isempty() && settings.loglocation.isempty() &&
      settings.target.isempty())
    return upath();
  const ustring extension = restore_extension(file.physical_path);
  upath data_folder, log_folder;
  // The database location serves data and log files alike. A separate log location replaces it for
  // logs just when altlog is "difflocat"; with another altlog value it has no say in the folder.
  if (!settings.dblocation.isempty()) data_folder = log_folder = upath(settings.dblocation, 2);
  if (settings.altlog.equals(ustring("difflocat")) && !settings.loglocation.isempty())
    log_folder = upath(settings.loglocation, 2);
  upath folder = is_log ? log_folder : data_folder;
  // With no folder option for this kind of file, it stays in the folder it was backed up from.
  if (folder.isempty()) folder = file.physical_path.parentdir();

  char number[32];
  // The dot is part of the number text, so the extension can follow directly: new database name
  // "Sales", index 0 and a log file with extension "ldf" give "Sales_log_0.ldf". Without a new
  // database name the index is not used and the logical name takes its place.
  snprintf(number, sizeof number, "%d.", index);
  ustring name;
  if (!settings.newdbname.isempty())
    name = settings.newdbname + ustring(is_log ? "_log_" : "_data_") + ustring(number) + extension;
  else if (file.new_location.isempty())
    name = file.logical_name + "." + extension;
  else
    return file.new_location;  // a redirect, taken as the restore workflow gave it

  // The name comes from an option or from a stored document: it must be one file-name element
  // that stays in the folder.
  const ustring element = make_valid_filename(name);
  // A redirect gets this far only together with a new database name, since otherwise it was
  // returned above. Its folder then overrides the location options: a redirect to D:\r\a.mdf with
  // the new name "Sales" and index 0 gives D:\r\Sales_data_0.mdf.
  if (!file.new_location.isempty()) folder = file.new_location.parentdir();
  upath result;
  ustring reason;
  if (element.isempty() || name.equals(ustring(".")) || name.equals(ustring("..")) ||
      !folder.append_confined(element, result, &reason)) {
    output::msg(output::MSG_ERROR,
                "The new name '%s' of database file '%s' is not a file name in folder '%s'; the file is not "
                "relocated.",
                name.c_str(), file.logical_name.c_str(), folder.image(ustring("\\")).c_str());
    // The flag is what makes this empty path count as a failure; restore_place_file adds it to its
    // count and init_filegroups fails the run.
    refused = true;
    return upath();
  }
  return result;
}

void qksql_metadata::name_missing_database(const upath_sql& database, const ustring& labelnum) {
  // A backup of a whole instance holds many: the first few say what it is.
  constexpr int32_t kNamed = 8;
  stringlist held;
  // The empty instance name asks for the databases of all instances, as expand_targets does for an
  // empty selection.
  list_databases(ustring(), held);
  ustring named;
  for (int32_t i = 0; i < held.size() && i < kNamed; ++i) {
    if (i > 0) named += ", ";
    named += held[static_cast<uint64_t>(i)];
  }
  // With 10 databases held, the first 8 are named and the text ends in " and 2 more".
  if (held.size() > kNamed) named += format_string_std(" and %d more", held.size() - kNamed);
  const ustring backup = labelnum.isempty() ? ustring("The backup") : ustring("Backup ") + labelnum;
  output::msg(output::MSG_ERROR, "%s holds no database %s; it holds %s.", backup.c_str(),
              database.image(ustring("/")).c_str(), held.isempty() ? "none" : named.c_str());
}

// Turns the selection into targets, one per backup record. The selection is both input and output:
// on entry it holds the user's items, on return the texts of the targets added here. Targets
// already in the list are kept. Problems do not stop the call; they are reported and counted in
// the result, which the caller must check before relying on the targets.
sql_expand_result qksql_metadata::expand_targets(upath_sql_list& targets, stringlist& selection, bool restoresystem,
                                                 const sql_redirect_map& redirect, stringlist& used_redirect_keys,
                                                 const sql_settings& settings) {
  functrace trace("qksql_metadata::expand_targets");
  sql_expand_result result;
  // The user's items are copied before the list is cleared, because set_files_filegroups still
  // needs them to see which files were selected.
  const stringlist entry_selection = selection;
  selection = stringlist();

  stringlist databases;
  // An empty selection means every database in the document.
  if (entry_selection.isempty()) {
    list_databases(ustring(), databases);
  } else {
    for (const auto& item : entry_selection) {
      upath_sql parsed(item, 3, ustring("/"), false);
      // An item that does not parse is counted and skipped; the remaining items are still
      // expanded.
      if (parsed.get_depth() == 0 || parsed.isempty()) {
        output::msg(output::MSG_ERROR,
                    "The selected item '%s' names no SQL Server instance, database or database file; nothing is "
                    "restored for it.",
                    item.c_str());
        ++result.refused_targets;
      } else if (parsed.items().size() == 1) {
        list_databases(parsed.element0(), databases);
      } else {
        databases.push_back(item);
      }
    }
  }

  for (const auto& text : databases) {
    upath_sql database_path(text, 3, ustring("/"), false);
    if (database_path.get_depth() == 0) {
      // A document whose instance name holds "/": no target can name its databases.
      output::msg(output::MSG_ERROR, "The database '%s' of the metadata names no restore target.", text.c_str());
      ++result.refused_targets;
      continue;
    }
    xml_messagep db;
    const bool found = find_database(database_path.element0(), database_path.element1(), db, false);
    // Example: of A, B, C and D, where B and D are missing, the targets of A stay in the list, B
    // is reported, C adds nothing and D raises the count to 2.
    if (result.missing_databases > 0) {
      // Targets stop at the first missing database; the rest are only counted.
      if (!found) ++result.missing_databases;
      continue;
    }
    debug::printf("Analyze target: %s -> %d", database_path.image(ustring("/")).c_str(),
                  static_cast<int32_t>(database_path.items().size()));
    if (!found) {
      // What the backup lacks and what it holds, first: the run's reason names the cause.
      name_missing_database(database_path, settings.labelnum);
      output::msg(output::MSG_ERROR, "Could not retrieve SQL metadata for the given database.");
      ++result.missing_databases;
      continue;
    }
    const bool is_system = db->get_unescaped("is_system").lower().equals(ustring("true"));
    const int32_t records = static_cast<int32_t>(db->children.size());
    for (const auto& record : db->children) {
      const ustring key = record->get_unescaped("name");
      // The record's name becomes the third element of the target path, so one database with three
      // records yields three targets.
      upath_sql t(database_path.escaped_image(false) + "/" + key, 3, ustring("/"), false);
      if (t.get_depth() == 0 || t.element2().isempty()) {
        output::msg(output::MSG_ERROR,
                    "The backup record '%s' of database '%s' has no backup key a restore target can take; the "
                    "database is not restored completely.",
                    key.c_str(), database_path.image(ustring("/")).c_str());
        ++result.refused_targets;
        continue;
      }
      // Selecting two files of one database lists that database twice. The second round finds its
      // targets present and skips them, and loses nothing because the first round already checked
      // the whole entry selection. With validate set, neither this check nor the system database
      // filter applies, so system databases are included without restoresystem.
      if (!settings.validate) {
        int32_t at = 0;
        if (upath_sql::find(targets, t, at)) continue;
        if (is_system && !restoresystem) continue;
      }
      t.stream_mark = record->get_unescaped("stream_mark");
      int streams = 0;
      // sscanf returns 0 for text that is not a number and EOF for empty text; both differ from 1
      // and give 0 streams.
      if (sscanf(record->get_unescaped("num_vd_streams").c_str(), "%d", &streams) != 1) streams = 0;
      t.num_vd_streams = streams;
      debug::printf("qksql_metadata::init_filegroups - stream_mark: %s, num_vd_streams: %d", t.stream_mark.c_str(),
                    t.num_vd_streams);
      // Passes the entry selection, not the list being rebuilt, which by now holds target texts
      // instead of file items.
      result.refused_names +=
          set_files_filegroups(entry_selection, record->children, redirect, t, used_redirect_keys, settings);
      const ustring target_text = t.escaped_image_with_key(false);
      debug::printf("Adding target based on data level: %s", target_text.c_str());
      t.is_system = is_system;
      selection.push_back(target_text);
      // True for the record whose key number is one below the record count: with 3 records, key
      // number 2. Skipped records are part of that count too.
      if (t.key_number() + 1 == records) t.latest_backup = true;
      targets.push_back(t);
    }
  }
  return result;
}

// Fills one target from the children of its backup record: file_group elements carry the data
// files, and file elements directly under the record are the logs. Other tags are passed over.
// Returns how many relocation names were refused; such files are still added.
int32_t qksql_metadata::set_files_filegroups(const stringlist& selection, const std::vector<xml_messagep>& children,
                                             const sql_redirect_map& redirect, upath_sql& target,
                                             stringlist& used_redirect_keys, const sql_settings& settings) {
  const ustring image = target.escaped_image(false);
  const ustring target_text = target.escaped_image_with_key(false);
  // Data and log files are numbered separately, and data_index runs on across file groups: if the
  // first group relocates files 0 and 1, the next group starts at 2, so generated names do not
  // repeat within the target.
  int32_t data_index = 0, log_index = 0, refused = 0, primary_selected = 0;
  for (const auto& child : children) {
    if (restore_tag_is(*child, "file_group")) {
      const ustring group_name = child->get_unescaped("name");
      bool repeated = false;
      for (const auto& group : target.file_groups) repeated = repeated || group.name.equals_nocase(group_name);
      // A group name seen before, ignoring case, is skipped with all its files.
      if (repeated) {
        debug::printf("qksql_metadata::set_files_filegroups file group: '%s' already added.", group_name.c_str());
        continue;
      }
      const ustring group_item = image + "/" + group_name;
      const bool whole_group = restore_contains(settings.restore_filegroup_list, group_item);
      if (whole_group)
        debug::printf("qksql_metadata::set_files_filegroups, set files for recovery from group: '%s'",
                      group_item.c_str());
      sql_file_group group(group_name);
      for (const auto& element : child->children) {
        if (!restore_tag_is(*element, "file")) continue;
        sql_file file;
        file.read_xml(*element);
        bool seen = false;
        // Logical names are compared within this group only, not with the groups added earlier.
        for (const auto& other : group.files) seen = seen || other.logical_name.equals_nocase(file.logical_name);
        if (seen) {
          debug::printf("qksql_metadata::set_files_filegroups file: '%s' already added.", file.logical_name.c_str());
          continue;
        }
        const ustring item = image + "/" + file.logical_name;
        // A file is selected through its group or by its own item text. One selected data file is
        // enough to turn the whole target into a file-level restore.
        if (whole_group || restore_contains(selection, item)) {
          file.selected = true;
          target.file_restore = true;
          debug::printf(
              "qksql_metadata::set_files_filegroups Target: '%s', data file: '%s' selected for file recovery.",
              target_text.c_str(), item.c_str());
          if (group_name.equals(ustring("PRIMARY"))) ++primary_selected;
        }
        restore_place_file(settings, redirect, item, target_text, false, data_index, file, used_redirect_keys, refused);
        group.files.push_back(file);
      }
      target.file_groups.push_back(group);
    } else if (restore_tag_is(*child, "file")) {
      sql_file file;
      file.read_xml(*child);
      bool seen = false;
      for (const auto& other : target.log_files) seen = seen || other.logical_name.equals_nocase(file.logical_name);
      if (seen) {
        debug::printf("qksql_metadata::set_files_filegroups log file: '%s' already added.", file.logical_name.c_str());
        continue;
      }
      const ustring item = image + "/" + file.logical_name;
      // Selecting a log file marks just that file; unlike a data file it does not set
      // file_restore.
      if (restore_contains(selection, item)) {
        file.selected = true;
        debug::printf("qksql_metadata::set_files_filegroups Target: '%s', log file: '%s' selected for file recovery.",
                      target_text.c_str(), item.c_str());
      }
      restore_place_file(settings, redirect, item, target_text, true, log_index, file, used_redirect_keys, refused);
      target.log_files.push_back(file);
    }
  }
  // Set when a file-level restore includes no file counted for PRIMARY. A selection of logs alone
  // leaves the flag untouched, since file_restore stays unset.
  if (target.file_restore && primary_selected == 0) target.workflow_flag_6 = true;
  return refused;
}

// Fills targets from an older document, where each database has four flat lists of names and paths
// instead of file elements. A target with bad lists is skipped and the others are still filled, so
// false can come back with some targets complete. The files are appended without a check for
// earlier ones, so each target should arrive without files.
bool qksql_metadata::init_filegroups(upath_sql_list& targets, const sql_settings& settings) {
  debug::printf("qksql_metadata::init_filegroups (backward compatibility)");
  if (!document->tag.equals_nocase(ustring("sqlmetadata"))) return false;
  bool failed = false;
  for (auto& target : targets) {
    ustring data_names, log_names, data_paths, log_paths;
    if (!get(target.element0(), target.element1(), ustring("data_logname"), data_names) ||
        !get(target.element0(), target.element1(), ustring("log_logname"), log_names) ||
        !get(target.element0(), target.element1(), ustring("data_physname"), data_paths) ||
        !get(target.element0(), target.element1(), ustring("log_physname"), log_paths) || data_names.isempty() ||
        log_names.isempty() || data_paths.isempty() || log_paths.isempty()) {
      failed = true;
      continue;
    }
    const stringlist dn = restore_split_names(data_names), ln = restore_split_names(log_names);
    const stringlist dp = restore_split_names(data_paths), lp = restore_split_names(log_paths);
    // Names and paths are paired by position below, so lists of different length would pair
    // wrongly or index past the end. Two names against one path fails the target before anything
    // is added to it.
    if (dn.size() != dp.size()) {
      debug::printf("Data logical name list (%d) does not match data physical name list (%d)", dn.size(), dp.size());
      failed = true;
      continue;
    }
    if (ln.size() != lp.size()) {
      debug::printf("Log logical name list (%d) does not match data physical name list (%d)", ln.size(), lp.size());
      failed = true;
      continue;
    }
    // The flat lists name no file groups, so the data files all go into one group called PRIMARY.
    sql_file_group primary(ustring("PRIMARY"));
    std::vector<sql_file> logs;
    int32_t data_index = 0, log_index = 0;
    // Pass 0 handles the data files and pass 1 the logs, with the same steps but separate lists
    // and counters.
    for (int32_t pass = 0; pass < 2; ++pass) {
      const bool is_log = pass == 1;
      const stringlist& names = is_log ? ln : dn;
      const stringlist& paths = is_log ? lp : dp;
      for (int32_t i = 0; i < names.size(); ++i) {
        sql_file file(names[static_cast<uint64_t>(i)], upath(paths[static_cast<uint64_t>(i)], 2),
                      ustring(is_log ? kSqlFileLog : kSqlFileRows));
        bool refused = false;
        upath moved = build_relocation_names(settings, is_log ? log_index : data_index, file, is_log, refused);
        // A refused name fails the whole call, yet the file is still added, without a new
        // location. No redirects are taken into account here, only the options.
        if (refused) failed = true;
        if (!moved.isempty()) {
          ++(is_log ? log_index : data_index);
          moved.set_trailing_separator(false);
          file.new_location = moved;
          debug::printf(is_log ? "qksql_metadata::init_filegroups Log file: '%s' new location: '%s'."
                               : "qksql_metadata::init_filegroups Data file: '%s' new location: '%s'.",
                        file.physical_path.image(ustring("\\")).c_str(), moved.image(ustring("\\")).c_str());
        }
        if (is_log)
          logs.push_back(file);
        else
          primary.files.push_back(file);
      }
    }
    target.file_groups.push_back(primary);
    for (const auto& file : logs) target.log_files.push_back(file);
  }
  // One message covers all failed targets, including those where a relocation name was refused;
  // the debug output tells mismatched lists apart.
  if (failed) {
    output::msg(output::MSG_ERROR, "Missing logical/physical name of data data/log.");
    return false;
  }
  return true;
}
