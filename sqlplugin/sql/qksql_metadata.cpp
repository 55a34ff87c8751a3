/*
 * Reads and writes one XML tree of instances, their databases and each database's backup records.
 * Lookups go through find_database, which hands out a shared pointer into the tree, so a write
 * through that handle changes the document itself. update_target drives the writing: it asks the
 * server for the backup history, settles the backup's own time, saves the chain's earlier times,
 * sets the database attributes, merges the earlier records and last appends the new one. That
 * order matters, because the earlier times and the record count must be read before the steps that
 * change them.
 */
#include "sqlplugin/sql/qksql_metadata.h"

#include <cstdio>
#include <cstdlib>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"

namespace {

// Tags are compared without case, so a stored MARK_DATA element counts as mark_data.
bool meta_tag_is(const xml_message& element, const char* name) { return element.tag.equals_nocase(ustring(name)); }

xml_messagep meta_element(const char* tag) { return xml_messagep(new xml_message(ustring(tag))); }

// The first child whose name attribute equals the name without regard to case.
xml_messagep meta_child_named(const xml_message& parent, const ustring& name) {
  // The child's tag is not looked at, only its name attribute; among duplicates the first in
  // document order wins.
  for (const auto& child : parent.children)
    if (child && child->get_unescaped("name").equals_nocase(name)) return child;
  return xml_messagep();
}

ustring meta_decimal(int64_t value) { return ustring(std::to_string(value)); }

// A stored time read as an unsigned decimal; 0 when unreadable.
uint64_t meta_stored_time(const ustring& text) {
  // strtoull alone would skip leading spaces and accept a sign, turning "-5" into a huge number,
  // so the text must start with a digit. Text after the digits is ignored: "170x" gives 170.
  const char* p = text.c_str();
  if (*p < '0' || *p > '9') return 0;
  return std::strtoull(p, nullptr, 10);
}

}  // namespace

// The methods use document without a null check, so every constructor must leave it pointing at an
// element, even an empty one.
qksql_metadata::qksql_metadata() : document(new xml_message()) {}

qksql_metadata::qksql_metadata(const xml_messagep& root) : document(root ? root : xml_messagep(new xml_message())) {
  debug::printf("qksql_metadata::qksql_metadata sqlmetadata = '%s'.", document->write_to_string().c_str());
}

qksql_metadata qksql_metadata::create() {
  xml_messagep root = meta_element("sqlmetadata");
  root->set("version", ustring(kCurrentVersion));
  qksql_metadata out;
  out.document = root;
  return out;
}

qksql_metadata& qksql_metadata::operator=(const qksql_metadata& other) {
  if (this != &other && document.get() != other.document.get()) document = other.document;
  return *this;
}

ustring qksql_metadata::image() const { return document->write_to_string(); }

double qksql_metadata::get_version() const {
  double v = 0.0;
  // Takes the leading number of the attribute; a missing or unreadable version becomes 0.0, which
  // no current document has.
  if (sscanf(document->get_unescaped("version").c_str(), "%lf", &v) != 1) return 0.0;
  return v;
}

bool qksql_metadata::is_current_version() const {
  functrace trace("qksql_metadata::is_current_version");
  const double version = get_version();
  double current = 0.0;
  // Both texts pass through the same conversion, so comparing the doubles for equality is exact:
  // "1.10" and "1.1" give the same value, while a text comparison would tell them apart.
  sscanf(kCurrentVersion, "%lf", &current);
  debug::printf("Version of metadata file (v%f), current version (v%f).", version, current);
  return version == current;
}

int32_t qksql_metadata::get_threadpool_size() const {
  int size = 0;
  if (sscanf(document->get_unescaped("threadpool_size").c_str(), "%d", &size) != 1) return 0;
  return size;
}

void qksql_metadata::set_threadpool_size(int32_t size) { document->set("threadpool_size", meta_decimal(size)); }

// Searches in two steps, the instance under the root and then the database under that instance.
// Without create, a miss at either step returns false and leaves the handle empty. With create the
// result is true in every case, and new elements join the document at once, so they stay even if
// the caller then writes nothing to them.
bool qksql_metadata::find_database(const ustring& instance, const ustring& database, xml_messagep& handle,
                                   bool create) {
  // The names are not checked for a filled handle. This lets update_target pass one handle through
  // the merge and add steps without a new search, but a caller that moves on to another database
  // must empty the handle first.
  if (handle) return true;
  xml_messagep inst = meta_child_named(*document, instance);
  if (!inst) {
    if (!create) return false;
    inst = meta_element("instance");
    inst->set("name", instance);
    document->add_child(inst);
  }
  xml_messagep db = meta_child_named(*inst, database);
  if (!db) {
    if (!create) return false;
    db = meta_element("database");
    db->set("name", database);
    inst->add_child(db);
  }
  handle = db;
  return true;
}

// The result tells only whether the database exists, not whether it has the attribute; value is
// untouched when it is false.
bool qksql_metadata::get(const ustring& instance, const ustring& database, const ustring& attribute, ustring& value) {
  functrace trace("qksql_metadata::get");
  xml_messagep db;
  if (!find_database(instance, database, db, false)) return false;
  value = db->get_unescaped(attribute);
  return true;
}

bool qksql_metadata::get(const upath_sql& target, const ustring& attribute, ustring& value) {
  functrace trace("qksql_metadata::get");
  xml_messagep db;
  if (target.get_metadata(db)) {
    if (!db->children.empty()) {
      value = db->get_unescaped(attribute);
      return true;
    }
    debug::printf("Ignoring metadata without children.");
    // The handle must be emptied here: find_database would otherwise accept the childless entry as
    // its answer and never search the document.
    db = xml_messagep();
  }
  if (!find_database(target.element0(), target.element1(), db, false)) return false;
  value = db->get_unescaped(attribute);
  return true;
}

// Creates the path when needed. A handle that is already filled receives the attribute whatever
// instance and database are named.
bool qksql_metadata::set(const ustring& instance, const ustring& database, const ustring& attribute,
                         const ustring& value, xml_messagep& handle) {
  find_database(instance, database, handle, true);
  handle->set(attribute, value);
  return true;
}

void qksql_metadata::list_databases(const ustring& instance, stringlist& out) {
  // Target texts: a database name holding "/" stays one element of them.
  auto text = [](const ustring& server, const xml_messagep& db) {
    return server + "/" + upath_sql::escape_database(db->get_unescaped("name"));
  };
  if (instance.isempty()) {
    for (const auto& inst : document->children)
      for (const auto& db : inst->children) out.push_back(text(inst->get_unescaped("name"), db));
    return;
  }
  xml_messagep inst = meta_child_named(*document, instance);
  if (!inst) return;
  // The text carries the instance as the caller spelled it, not as stored: asking for "other"
  // lists "other/Hr" although the document says OTHER.
  for (const auto& db : inst->children) out.push_back(text(instance, db));
}

bool qksql_metadata::get_backup_data(const upath_sql& target, const ustring& backup_name, ustring& backup_time,
                                     stringlist& mark_names, stringlist& mark_times, ustring& lsn) {
  xml_messagep db;
  if (!find_database(target.element0(), target.element1(), db, false)) return false;
  xml_messagep record = meta_child_named(*db, backup_name);
  // A missing record still returns true and leaves the outputs as they were, so a caller that must
  // tell the cases apart has to preset backup_time. The mark lists are appended to, not cleared.
  if (!record) return true;
  backup_time = record->get_unescaped("backup_time");
  for (const auto& child : record->children) {
    // A record also holds file groups and log files as children; only its marks are wanted here.
    if (!meta_tag_is(*child, "mark_data")) continue;
    mark_names.push_back(child->get_unescaped("mark_name"));
    mark_times.push_back(child->get_unescaped("mark_time"));
  }
  lsn = record->get_unescaped("backup_lsn");
  return true;
}

bool qksql_metadata::get_av_group_replica(const upath_sql& target, const ustring& backup_name, ustring& replica) {
  debug::printf("===> %s", "qksql_metadata::get_av_group_replica");
  xml_messagep db;
  if (!find_database(target.element0(), target.element1(), db, false)) return false;
  debug::printf("<=== %s", "qksql_metadata::get_av_group_replica");
  xml_messagep record = meta_child_named(*db, backup_name);
  // Unlike get_backup_data, a missing record is a failure here.
  if (!record) return false;
  replica = record->get_unescaped("av_group_replica");
  return true;
}

sql_backup_set qksql_metadata::record_backup_set(const xml_message& record, bool& own) {
  sql_backup_set set;
  set.type = backup_set_type_of_key(record.get_unescaped("name"));
  // The presence of the attribute decides, not its value: a record stored with an empty last_lsn
  // still counts as having its own set.
  own = record.exists("last_lsn");
  const int64_t time = static_cast<int64_t>(meta_stored_time(record.get_unescaped("backup_time")));
  // update_target stores a log backup's start but a full's or differential's finish in
  // backup_time, so the same attribute fills a different field by kind.
  if (set.is_log())
    set.start = time;
  else
    set.finish = time;
  if (!own) {
    // For a full or differential, backup_lsn is the newest log backup of the server's history and
    // says nothing about the record itself, so only a log backup may take it as its last LSN.
    if (set.is_log()) set.last_lsn = record.get_unescaped("backup_lsn");
    return set;
  }
  set.first_lsn = record.get_unescaped("first_lsn");
  set.last_lsn = record.get_unescaped("last_lsn");
  set.checkpoint_lsn = record.get_unescaped("checkpoint_lsn");
  set.base_lsn = record.get_unescaped("differential_base_lsn");
  return set;
}

std::vector<sql_backup_set> qksql_metadata::chain_backup_sets(const xml_message& database) {
  std::vector<sql_backup_set> sets;
  for (const auto& child : database.children) {
    // Document order is chain order, since merge_target_metadata brings in the earlier records
    // before the new one is appended. Other child elements are passed over.
    if (!child || !meta_tag_is(*child, "backup_data")) continue;
    bool own = false;
    sets.push_back(record_backup_set(*child, own));
  }
  return sets;
}

bool qksql_metadata::backup_set_of(const upath_sql& target, const ustring& backup_name, sql_backup_set& set,
                                   bool& own) {
  // Cleared before the lookups, so a failed call does not leave the answer of an earlier one.
  own = false;
  xml_messagep db;
  if (!find_database(target.element0(), target.element1(), db, false)) return false;
  const xml_messagep record = meta_child_named(*db, backup_name);
  if (!record) return false;
  set = record_backup_set(*record, own);
  return true;
}

bool qksql_metadata::match_target_backups(const upath_sql_list& targets, const ustring& instance,
                                          const ustring& database, std::vector<xml_messagep>& records) {
  xml_messagep db;
  if (!find_database(instance, database, db, false)) return false;
  // The caller gets all children of the database, not just the matched ones, and has them even
  // when a later target makes the result false.
  records = db->children;
  // Targets of other databases are skipped, so a list without a target for this database returns
  // true.
  for (const auto& target : targets) {
    // Without regard to case, as everywhere else: a target named in other letters is still checked.
    if (!target.element0().equals_nocase(instance) || !target.element1().equals_nocase(database)) continue;
    if (records.empty()) return false;
    bool found = false;
    for (const auto& record : records) {
      ustring name = record->get_unescaped("name");
      // A record name may carry a prefix ending in a backslash; only what follows the last one is
      // the key, so "x\f-0" is compared as "f-0". The key itself uses equals, not the caseless
      // comparison of instance and database names.
      const int32_t slash = name.rfind_char('\\');
      if (slash >= 0) name = name.substr(static_cast<uint64_t>(slash) + 1);
      if (name.equals(target.element2())) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool qksql_metadata::update_target(const sql_settings& settings, bool restart_chain, upath_sql& target,
                                   int32_t& incomplete, ustring& time_text, bool split_run) {
  functrace trace("qksql_metadata::update_target");
  const ustring server = target.element0(), database = target.element1();
  const bool ntauth = settings.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
  sqlconnect connection(ntauth, server, settings.sqllogin, settings.sqlpassword, settings.sqltimeoutsecs);

  int64_t full = 0, diff = 0, restore = 0, ignored = 0, log_start = 0;
  // Two calls are needed because the flag selects which end of a backup is reported: this one
  // gives the finish times of the full and differential, the next one the start of the log backup.
  // Values of the wrong end go to variables that are not used.
  const bool finish_ok = connection.get_database_times(database, full, ignored, diff, restore, false, 0);
  int64_t i1 = 0, i2 = 0, i3 = 0;
  const bool start_ok = connection.get_database_times(database, i1, log_start, i2, i3, true, 0);
  ustring lsn;
  const bool lsn_ok = connection.get_last_backup_lsn(database, lsn, true);
  const bool is_system = connection.is_system_database(target, system_databases);
  // Gives up here only if all three queries failed. A single failure goes on to the check of this
  // backup's own time below.
  if (!finish_ok && !start_ok && !lsn_ok) {
    output::msg(output::MSG_INFO, "Unable to retrieve timestamps for database '%s'.", database.c_str());
    return false;
  }
  // The record's own time comes from the server, or the record is not written: a time of 0 would
  // date the backup to 1970 and, for a log backup, open its mark window without an end.
  const ustring kind = target.key_kind();
  const bool is_full = kind.equals(ustring("f")), is_diff = kind.equals(ustring("d"));
  // The backup's own set, when the statement's history was read back: its own times and LSNs, not
  // the newest of the database's history, which a backup running at once (or another branch of
  // the history) may have moved.
  const sql_backup_set& set = target.backup_set;
  // The kind must match the key, or a differential's times would date a log backup. With two full
  // backups finished at 1700000100 and 1700000300, the history reports the later one, and the set
  // of the first puts 1700000100 back.
  if (set.known() && set.type.equals(backup_set_type_of_key(target.element2()))) {
    if (is_full && set.finish > 0) full = set.finish;
    if (is_diff && set.finish > 0) diff = set.finish;
    if (!is_full && !is_diff && set.start > 0) log_start = set.start;
  }
  // Both parts are needed: a query can succeed yet leave 0 when the history has no such backup.
  // The query must also have succeeded when the time was taken from the backup's own set.
  const bool own_ok = is_full ? finish_ok && full != 0 : is_diff ? finish_ok && diff != 0 : start_ok && log_start != 0;
  if (!own_ok) {
    const bool answered = is_full || is_diff ? finish_ok : start_ok;
    output::msg(output::MSG_ERROR,
                "The %s of database '%s' was not given by SQL Server: the query of %s in msdb's backupset %s. The "
                "backup is not recorded in the metadata.",
                is_full   ? "finish time of the last full backup"
                : is_diff ? "finish time of the last differential backup"
                          : "start time of the last log backup",
                database.c_str(), is_full || is_diff ? "MAX(backup_finish_date)" : "MAX(backup_start_date)",
                answered ? "answered nothing" : "failed");
    return false;
  }

  xml_messagep attached;
  const bool has_attached = target.get_metadata(attached);
  // The chain's times before this backup, read before anything is written: a tail-log backup's
  // record comes from the document it is merged into, so the attributes set below would be the
  // ones read back here, and its mark window would close on itself.
  ustring earlier_full = meta_decimal(full), earlier_diff = meta_decimal(diff), earlier_log = meta_decimal(log_start);
  if (has_attached) {
    earlier_full = attached->get_unescaped("last_full_backup");
    // Stored documents use this spelling of the attribute; reading and writing must keep to it or
    // the earlier time is lost.
    earlier_diff = attached->get_unescaped("last_differentail_backup");
    earlier_log = attached->get_unescaped("last_incremental_backup");
  }
  xml_messagep db;
  find_database(server, database, db, true);
  db->set("is_system", ustring(is_system ? "true" : "false"));
  // With an entry attached, the server's newest full is normally not written here, since it may
  // belong to another chain; the chain's own value is put in further down.
  if ((!split_run || restart_chain) && (!has_attached || target.get_workflow_flag(5)))
    db->set("last_full_backup", meta_decimal(full));
  db->set("last_incremental_backup", meta_decimal(log_start));
  db->set("last_differentail_backup", meta_decimal(diff));
  db->set("last_restore_backup", meta_decimal(restore));
  db->set("backup_lsn", lsn);

  if (is_full) {
    // A full backup starts the chain: it has no mark window and takes over no earlier records, so
    // it returns before the merge.
    add_backup_data(target, full, stringlist(), stringlist(), lsn, db, settings);
    if (!sql_calendar_text(full, false, time_text)) {
      output::msg(output::MSG_INFO, "Unable to set database data for database '%s'.", database.c_str());
      return false;
    }
    return true;
  }

  uint64_t start = 0;
  if (restart_chain) {
    start = static_cast<uint64_t>(full);
  } else {
    // Keeps the full backup this chain is built on. If the entry says 1700000100 and another full
    // finished at 1700000300, the new document still says 1700000100.
    if (split_run || has_attached) db->set("last_full_backup", earlier_full);
    // Must run before add_backup_data: the earlier records have to precede the new one, and when
    // the entry is this document's own element, a record added first would be counted as an
    // earlier one.
    merge_target_metadata(target, incomplete, db);
    // The window opens at the newest earlier backup; a missing time reads as 0 and drops out. With
    // a full at 1700000100, no differential and a log backup at 1700000400, a log backup started
    // at 1700000600 covers 1700000400 up to but not including 1700000600. A mark at exactly
    // 1700000400 thus falls in this window and not in the previous one.
    start = std::max({meta_stored_time(earlier_full), meta_stored_time(earlier_diff), meta_stored_time(earlier_log)});
  }
  const int64_t own = is_diff ? diff : log_start;
  ustring from_text, to_text;
  const bool from_ok = sql_calendar_text(static_cast<int64_t>(start), true, from_text);
  const bool to_ok = sql_calendar_text(own, true, to_text);
  stringlist mark_names, mark_times;
  // The marks are queried only if both ends of the window can be written as calendar times;
  // otherwise the failure is reported as unread marks below.
  const bool marks_ok = from_ok && to_ok &&
                        connection.get_named_marks(database, static_cast<int64_t>(start), own, mark_names, mark_times);
  const bool record_ok = add_backup_data(target, own, mark_names, mark_times, lsn, db, settings);
  sql_calendar_text(own, false, time_text);
  // A log or differential backup without an attached entry has no chain to continue, so the result
  // is false although its record was appended above.
  if (!has_attached || !record_ok) {
    output::msg(output::MSG_INFO, "Unable to retrieve and set database data for database '%s'.", database.c_str());
    return false;
  }
  // The record is stored, but a restore to one of the window's marks would fail without them.
  if (!marks_ok)
    output::msg(output::MSG_WARNING,
                "The named transaction marks of database '%s' could not be read; the backup record is stored "
                "without them.",
                database.c_str());
  return true;
}

bool qksql_metadata::add_backup_data(const upath_sql& target, int64_t backup_time, const stringlist& mark_names,
                                     const stringlist& mark_times, const ustring& lsn, xml_messagep& database,
                                     const sql_settings& settings) {
  find_database(target.element0(), target.element1(), database, true);
  xml_messagep record = meta_element("backup_data");
  record->set("name", target.element2());
  record->set("backup_time", meta_decimal(backup_time));
  record->set("stream_mark", target.stream_mark);
  record->set("num_vd_streams", meta_decimal(target.num_vd_streams));
  record->set("size", ustring(std::to_string(target.bytes_transferred)));
  record->set("av_group_replica", ustring(settings.primary ? "primary" : "secondary"));
  // The database's backup_lsn stays the newest log backup SQL Server's history holds (the check
  // before the next log or differential backup compares it with that); a record's own is its
  // set's: a log backup's own last LSN.
  record->set("backup_lsn", lsn);
  const sql_backup_set& set = target.backup_set;
  // A set of another kind is left out entirely, and the record then looks like one of an older
  // plug-in: no last_lsn, only backup_lsn.
  if (set.known() && set.type.equals(backup_set_type_of_key(target.element2()))) {
    // If this log backup ends at LSN 2000 and a concurrent one has already reached 3000, the
    // record says 2000 while the database's attribute below says 3000.
    if (set.is_log() && lsn_known(set.last_lsn)) record->set("backup_lsn", set.last_lsn);
    record->set("first_lsn", set.first_lsn);
    record->set("last_lsn", set.last_lsn);
    if (!set.is_log()) record->set("checkpoint_lsn", set.checkpoint_lsn);
    if (set.is_differential()) record->set("differential_base_lsn", set.base_lsn);
  }
  database->set("backup_lsn", lsn);
  // Only ever turned on here. With the setting off, a "true" carried over from the chain by
  // merge_target_metadata stays.
  if (settings.skip_log_gap_detection) database->set("skip_log_gap_detec", ustring("true"));
  if (!mark_names.isempty() && !mark_times.isempty()) {
    for (size_t i = 0; i < static_cast<size_t>(mark_names.size()); ++i) {
      xml_messagep mark = meta_element("mark_data");
      // Names and times are paired by index. A name without a time gets an empty mark_time, and
      // surplus times are dropped.
      mark->set("mark_time", i < static_cast<size_t>(mark_times.size()) ? mark_times[i] : ustring());
      mark->set("mark_name", mark_names[i]);
      record->add_child(mark);
    }
  }
  for (const auto& group : target.file_groups) record->add_child(group.write_xml());
  for (const auto& file : target.log_files) record->add_child(file.write_xml());
  database->add_child(record);
  return true;
}

bool qksql_metadata::merge_target_metadata(const upath_sql& target, int32_t& incomplete, xml_messagep& database) {
  xml_messagep attached;
  if (!target.get_metadata(attached)) return false;
  find_database(target.element0(), target.element1(), database, true);
  // The flag is carried forward so that one backup taken with gap detection skipped marks the rest
  // of the chain too.
  const ustring skip = attached->get_unescaped("skip_log_gap_detec");
  if (!skip.isempty()) database->set("skip_log_gap_detec", skip);
  const int64_t n = static_cast<int64_t>(attached->children.size());
  // The number in the key is the count of backups before it: i-2 expects two records, f-0 and i-1.
  // Any other count is reported and counted in incomplete, but the records are still merged and
  // the result stays true.
  if (n != target.key_number()) {
    output::msg(
        output::MSG_ERROR,
        "Sqlmetadata for '%s' database is incomplete, future Point-in-Tim recovery from this backup will "
        "not be possible.",
        (xml_message::convert_toentity(target.element0(), true) + "/" + upath_sql::escape_database(target.element1()))
            .c_str());
    ++incomplete;
  }
  // The record may be this document's own (a tail-log merge continues the document it was loaded
  // from): its backups are here already.
  if (attached.get() != database.get()) {
    // The elements are shared with the attached entry, not cloned, so a change to a record shows
    // in both documents. Appending an entry to itself would double its records and grow the list
    // while it is being walked.
    for (const auto& child : attached->children) database->add_child(child);
  }
  return true;
}
