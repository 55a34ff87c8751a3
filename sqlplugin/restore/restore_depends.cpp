// The restore's work per database: the targets of a stored backup of the old layout, one per
// backup its browse tree lists, and the backups each target needs restored before it. Every
// target's database is recorded once in log_tail_targets_, the list the restore's later checks
// narrow.
#include <cstdio>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"

namespace {

bool browse_tag_is(const xml_messagep& entry, const char* tag) { return entry && entry->tag.equals_nocase(ustring(tag)); }

// A browse entry's name, unescaped.
ustring browse_name(const xml_messagep& entry) { return entry->get_unescaped("name"); }

// A backup or database entry of the browse tree marked as a system database.
bool browse_system(const xml_messagep& entry) { return entry->get_bool("system", false); }

// A target from the names of the browse tree or the metadata: the database name becomes one
// element whatever it holds. Empty (and a trace) when the names give no target.
upath_sql restore_target_of(const ustring& server, const ustring& database, const ustring* key) {
  ustring text = server + "/" + upath_sql::escape_database(database);
  if (key) text = text + "/" + *key;
  upath_sql target(text, key ? 3 : 2, ustring("/"), false);
  if (target.get_depth() == 0) {
    debug::error("No restore target can name '%s'", text.c_str());
    return upath_sql();
  }
  return target;
}

}  // namespace

bool qksql_restore_assist::old_layout() const {
  // The version is read as an integer: "1.0" and "1.1" are both of the new layout.
  return static_cast<int32_t>(metadata_.get_version()) < 1;
}

void qksql_restore_assist::add_targets(const std::vector<xml_messagep>& instances, const upath_sql& path,
                                       bool restoresystem, upath_sql_list& out) {
  functrace trace("add_targets");
  if (options_->validate) return;
  const ustring server = path.element0();
  const ustring database = path.element1();
  for (const xml_messagep& instance : instances) {
    if (!browse_tag_is(instance, "dir")) continue;
    const ustring instance_name = browse_name(instance);
    if (!server.isempty() && !instance_name.equals_nocase(server)) continue;
    for (const xml_messagep& db : instance->children) {
      if (!db) continue;
      const ustring db_name = browse_name(db);
      if (!database.isempty() && !db_name.equals_nocase(database)) continue;
      // A system database by the stored document or by the listing's own mark.
      ustring stored_system;
      const bool db_system = browse_system(db) ||
                             (metadata_.get(instance_name, db_name, ustring("is_system"), stored_system) &&
                              stored_system.lower().equals(ustring("true")));
      if (browse_tag_is(db, "dir")) {
        for (const xml_messagep& backup : db->children) {
          if (!browse_tag_is(backup, "file")) continue;
          const bool system = browse_system(backup) || db_system;
          if (system && !restoresystem) continue;
          const ustring key = browse_name(backup);
          upath_sql target = restore_target_of(instance_name, db_name, &key);
          if (target.isempty()) continue;
          target.is_system = system;
          debug::printf("add_targets '%s'", target.image(ustring("/")).c_str());
          out.push_back(target);
        }
      } else if (browse_tag_is(db, "file")) {
        // The oldest form: the database stored as one file, without backup keys.
        const bool system = db_system;
        if (system && !restoresystem) continue;
        upath_sql target = restore_target_of(instance_name, db_name, nullptr);
        if (target.isempty()) continue;
        target.is_system = system;
        debug::printf("add_targets (old) '%s'", target.image(ustring("/")).c_str());
        out.push_back(target);
      }
    }
  }
}

bool qksql_restore_assist::get_restore_depends(const upath_sql& target, const std::vector<xml_messagep>& instances,
                                               upath_sql_list& out) {
  functrace trace("get_restore_depends");
  const bool old = old_layout();
  out.clear();
  const ustring server = target.element0();
  const ustring database = target.element1();

  std::vector<xml_messagep> candidates;
  if (old) {
    for (const xml_messagep& instance : instances) {
      if (instance && browse_name(instance).equals_nocase(server)) {
        candidates = instance->children;
        break;
      }
    }
  } else {
    xml_messagep db;
    if (metadata_.find_database(server, database, db, false)) candidates = db->children;
  }
  if (candidates.empty()) {
    output::msg(output::MSG_ERROR, "<7432>Instance %s not found in snapup.", server.c_str());
    return false;
  }

  for (const xml_messagep& candidate : candidates) {
    if (!candidate) continue;
    // New layout: the candidates are the database's backup records themselves.
    const std::vector<xml_messagep>& backups = old ? candidate->children : candidates;
    if (old && !browse_name(candidate).equals_nocase(database)) continue;
    const ustring db_name = old ? browse_name(candidate) : database;

    record_log_tail_target(target, static_cast<int32_t>(backups.size()));
    if (!old || target.key_kind().equals_nocase(ustring("f"))) return true;

    ustring stored_system;
    const bool db_system = metadata_.get(server, database, ustring("is_system"), stored_system) &&
                           stored_system.lower().equals(ustring("true"));
    for (const xml_messagep& backup : backups) {
      if (!backup) continue;
      const ustring key = browse_name(backup).strip_extension();
      upath_sql dependency = restore_target_of(server, db_name, &key);
      if (dependency.isempty()) continue;
      dependency.is_system = browse_system(backup) || db_system;
      if (dependency.key_number() < target.key_number()) out.push_back(dependency);
    }
  }
  return true;
}

void qksql_restore_assist::record_log_tail_target(const upath_sql& target, int32_t backups) {
  const bool latest = backups == target.key_number() + 1;
  const upath_sql database(target.escaped_image(false), 2, ustring("/"), false);
  int32_t position = 0;
  if (log_tail_targets_.contains(database, position)) {
    if (!latest) return;
    upath_sql_list list = log_tail_targets_.get_list();
    upath_sql& entry = list[static_cast<size_t>(position)];
    entry.latest_backup = true;
    entry.file_groups = target.file_groups;
    entry.log_files = target.log_files;
    log_tail_targets_.update_list(list);
    return;
  }
  upath_sql_list added{database};
  upath_sql& entry = added.front();
  entry.set_servername(target.servername());
  entry.file_restore = target.file_restore;
  entry.workflow_flag_6 = target.workflow_flag_6;
  if (latest) {
    entry.latest_backup = true;
    entry.file_groups = target.file_groups;
    entry.log_files = target.log_files;
  }
  log_tail_targets_.add(added);
  debug::printf("get_restore_depends - log_tail_targets.push_back('%s')", target.escaped_image(false).c_str());
}
