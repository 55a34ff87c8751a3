// qksql_metadata: the plug-in's record of what one backup took from SQL Server, stored inside the
// backup as sqlmeta.xml. For every instance and database it keeps the backup history SQL Server
// reported when the backup ended and one backup_data record per backup of the database's chain
// (the full backup, then the differential and log backups built on it) with its time, LSN, stream
// layout, named transaction marks and files:
//
//   <sqlmetadata version="1.1" threadpool_size="N">
//     <instance name="HOST\INST">
//       <database name=".." is_system=".." last_full_backup=".." ... backup_lsn=".." [skip_log_gap_detec]>
//         <backup_data name="f-0" backup_time=".." stream_mark=".." num_vd_streams=".." size=".."
//                      av_group_replica=".." backup_lsn=".." first_lsn=".." last_lsn=".."
//                      [checkpoint_lsn=".."] [differential_base_lsn=".."]>
//           <mark_data mark_time=".." mark_name=".."/> ... <file_group ..> ... <file ../> ...
//
// A record's own LSNs are its backup set's as SQL Server's history holds it (read back after the
// backup's statement): a full's or differential's checkpoint, a differential's base (its full's
// checkpoint); records of older plug-ins have none, and a log record's backup_lsn is its own last
// LSN. The database's backup_lsn is the newest log backup of the server's history when the backup
// ended. Times are decimal seconds since 1970 (64-bit) with the daylight bias taken off, as the
// connection facade reports them: a record's is its own set's finish (a log backup's: its start). Readers look only at element and attribute names and values, so documents
// of older plug-ins and other attribute orders read the same; names are compared without case.
//
// A restore turns the document and the user's selection into restore targets (expand_targets):
// one per backup record of each selected database, in chain order, with its files, the files
// chosen for a file-level restore and where each file goes. Documents of older plug-ins keep their
// file names as flat lists and are converted by init_filegroups.
//
// Thread safety: no lock of its own; one thread at a time. Copies share one tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "path/upath.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sql_file.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// The restore workflow's redirect map: a file's physical path text (with "\") or its item path
// ("server/database/logical name") to the path the file is to be restored to.
using sql_redirect_map = std::map<std::string, upath>;

// What an expansion could not do. A restore with any of these must fail, not report a partial
// restore as success.
struct sql_expand_result {
  int32_t missing_databases = 0;  // selected databases the document does not hold
  int32_t refused_names = 0;      // relocation names that were not one file-name element
  int32_t refused_targets = 0;    // selected items and records that name no target
  bool ok() const { return missing_databases == 0 && refused_names == 0 && refused_targets == 0; }
};

class qksql_metadata {
 public:
  static constexpr const char* kCurrentVersion = "1.1";

  // An element without tag: the empty value of containers.
  qksql_metadata();
  // Wraps a parsed (or new) root element.
  explicit qksql_metadata(const xml_messagep& root);
  // A new document: root "sqlmetadata" with the current version.
  static qksql_metadata create();
  qksql_metadata(const qksql_metadata& other) = default;
  // Shares the other's tree; the system-database cache stays.
  qksql_metadata& operator=(const qksql_metadata& other);

  const xml_messagep& root() const { return document; }
  // The document's text as stored (lines separated by "\n").
  ustring image() const;

  double get_version() const;
  bool is_current_version() const;
  int32_t get_threadpool_size() const;
  void set_threadpool_size(int32_t size);

  // True when the handle holds the database element. A handle that already holds an element is
  // taken as it is. With create, missing instance and database elements are appended.
  bool find_database(const ustring& instance, const ustring& database, xml_messagep& handle, bool create);
  bool get(const ustring& instance, const ustring& database, const ustring& attribute, ustring& value);
  // The target's attached entry answers when it has records; otherwise the document does.
  bool get(const upath_sql& target, const ustring& attribute, ustring& value);
  bool set(const ustring& instance, const ustring& database, const ustring& attribute, const ustring& value,
           xml_messagep& handle);
  // Appends the target text "instance/database" (the database element escaped as upath_sql
  // escapes it) for every database of the instance (every instance when empty).
  void list_databases(const ustring& instance, stringlist& out);
  // The record named backup_name of the target's database; true when the database exists.
  bool get_backup_data(const upath_sql& target, const ustring& backup_name, ustring& backup_time,
                       stringlist& mark_names, stringlist& mark_times, ustring& lsn);
  bool get_av_group_replica(const upath_sql& target, const ustring& backup_name, ustring& replica);
  // A backup's own set as its record holds it (its place in the chain): the record of the target's
  // database named backup_name; false without one. own tells whether the record was stored with its
  // set's LSNs (first_lsn, last_lsn, checkpoint_lsn, differential_base_lsn); a record stored before
  // holds only backup_lsn, which for a log backup stands for its own last LSN.
  bool backup_set_of(const upath_sql& target, const ustring& backup_name, sql_backup_set& set, bool& own);
  static sql_backup_set record_backup_set(const xml_message& record, bool& own);
  // The sets of a database element's backup records in chain order (the full backup first).
  static std::vector<sql_backup_set> chain_backup_sets(const xml_message& database);
  // True when every target of the database has a record of its backup key.
  bool match_target_backups(const upath_sql_list& targets, const ustring& instance, const ustring& database,
                            std::vector<xml_messagep>& records);

  // Writes the database entry of one finished backup target from the server's history; true when
  // it was written completely. incomplete counts chains whose earlier records did not match. When
  // the server gives no time for the backup itself (the finish of a full or differential, the
  // start of a log backup), nothing is written: false, with an error naming database and query.
  bool update_target(const sql_settings& settings, bool restart_chain, upath_sql& target, int32_t& incomplete,
                     ustring& time_text, bool split_run);
  bool add_backup_data(const upath_sql& target, int64_t backup_time, const stringlist& mark_names,
                       const stringlist& mark_times, const ustring& lsn, xml_messagep& database,
                       const sql_settings& settings);
  bool merge_target_metadata(const upath_sql& target, int32_t& incomplete, xml_messagep& database);

  // ---- Restore.
  // Turns the selection (instances, databases or files as "/" paths; empty: everything) into one
  // target per backup record, in chain order, each with is_system from its database and
  // latest_backup on the chain's last record; the selection is replaced by the targets' texts.
  // Targets stop at the first selected database the document lacks; the result counts every
  // missing database, every refused relocation name and every item or record that names no
  // target (too many pieces, or a record without a key).
  sql_expand_result expand_targets(upath_sql_list& targets, stringlist& selection, bool restoresystem,
                                   const sql_redirect_map& redirect, stringlist& used_redirect_keys,
                                   const sql_settings& settings);
  // The files of one backup record into the target: selection, redirect and relocation. Returns
  // how many relocation names were refused.
  int32_t set_files_filegroups(const stringlist& selection, const std::vector<xml_messagep>& record_children,
                               const sql_redirect_map& redirect, upath_sql& target, stringlist& used_redirect_keys,
                               const sql_settings& settings);
  // Files of documents without version, from the database's flat name lists.
  bool init_filegroups(upath_sql_list& targets, const sql_settings& settings);

 private:
  // The Error of a selected database the document lacks: the backup (by its label number, when
  // known) holds no such database, and the databases it holds.
  void name_missing_database(const upath_sql& database, const ustring& labelnum);
  xml_messagep document;
  stringlist system_databases;
};

// Where a restore puts one file: empty when the settings ask for no relocation. The new file name
// (from newdbname, or the file's logical name) must be one file-name element under the chosen
// folder: reserved characters become "_", and "." or ".." (or a name that leaves the folder) is
// refused with an error message; refused is then set and the path is empty.
upath build_relocation_names(const sql_settings& settings, int32_t index, const sql_file& file, bool is_log,
                             bool& refused);

