// The T-SQL the simulated server understands: the exact texts the product sends, as one table.
// Queries are templates matched byte for byte outside their holes:
//   N'%s'  an N-literal (doubled quotes undone)      '%s' '%S'  a literal
//   %d     digits                                     %L         the digits of an LSN
// Batches (BACKUP, RESTORE, log truncation, availability-group changes) follow a fixed grammar
// with option lists, parsed into a batch value. Anything else is refused with Msg 59001 naming
// the entry point and the text; a known text sent through the wrong entry point gets Msg 59002.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"

namespace sim {

// The entry points that take T-SQL, by their number in the helper interface.
enum class entry : int {
  execute_with_results = 17,
  execute_with_bool = 18,
  last_backup_times = 19,
  last_restore_time = 20,
  status_recovery_model = 27,
  database_state = 28,
  named_marks = 29,
  last_backup_lsn = 30,
  column = 31,
};
const char* entry_name(entry e);

struct query_row {
  const char* id;      // "Q01"
  entry accepts;       // the one entry point that sends it
  const char* text;    // the template
  int min_major;       // versions before this answer Msg 208 (sys.* views: 9, AG views: 11)
  const char* object;  // the object named by Msg 208
};
const std::vector<query_row>& query_table();

struct template_match {
  bool ok = false;
  size_t stopped_at = 0;  // offset in the text where matching stopped
  std::vector<std::string> holes;
};
template_match match_template(std::string_view tmpl, std::string_view text);

struct matched_query {
  const query_row* row = nullptr;
  std::vector<std::string> holes;
};
// The query a text is, checked against the entry point; throws sql_failure 59001 / 59002.
// *nearest (when given) receives the nearest template's id and the offset where it stopped.
matched_query match_query(std::string_view text, entry via, std::string* nearest = nullptr);

struct move_clause {
  std::string logical_name;
  std::string physical_name;
};

struct batch {
  enum class kind {
    backup_database,
    backup_log,
    restore_database,
    restore_log,
    restore_recovery,  // RESTORE DATABASE ... WITH RECOVERY or WITH STANDBY, no backup read
    truncate_log,
    ag_add,
    ag_remove,
    ag_join,
    ag_leave
  };
  std::string id;  // B1..B8
  kind what = kind::backup_database;
  std::string database;              // @dbname after the nvarchar assignment
  std::string group;                 // @avname (availability-group batches)
  bool exec_null = false;            // QUOTENAME gave NULL: EXEC does nothing
  std::vector<std::string> files;    // FILE=N'...'
  std::vector<std::string> devices;  // virtual_device=N'...', the set name first
  bool differential = false, copy_only = false, no_truncate = false, norecovery = false, replace = false;
  std::optional<std::string> standby, stopat, stopatmark, stopbeforemark, after;
  std::optional<uint32_t> block_size, max_transfer_size, buffer_count;
  std::vector<move_clause> moves;
  std::vector<std::string> appended;  // the appended clauses, as written after the comma

  bool is_backup() const { return what == kind::backup_database || what == kind::backup_log; }
  bool is_restore() const {
    return what == kind::restore_database || what == kind::restore_log || what == kind::restore_recovery;
  }
  // "BACKUP DATABASE", "RESTORE LOG"... as Msg 3013 names the statement.
  std::string verb_text() const;
};

// Parses a batch of SMO_ExecuteWithResults; throws sql_failure (59001 when the text is no batch,
// 102 for a restore without its verb, 2717 for a declared size over 4000). *stopped receives the
// offset where an unrecognised text stopped matching.
batch parse_batch(std::string_view text, size_t* stopped = nullptr);

// QUOTENAME: "[" name "]" with "]" doubled; nullopt above 128 characters.
std::optional<std::string> quotename(std::string_view name);
// The name an nvarchar(n) variable holds after assignment: at most n UTF-16 units.
std::string nvarchar_truncate(std::string_view utf8, size_t n);

}  // namespace sim
