// qksql_restore_assist: the work-order driver of a restore or validate work order. It fills the
// restore steps of the driver's walk (qksql_assist): the expansion of the work order against the
// stored backup's metadata into ordered restore targets with their dependency chains, the restore
// pipeline of checks (system databases, points in time and marks, database states, locations, new
// paths, the tail-log backup, restore to files), one restore sub-work order per target, online
// recovery after the restores, and the validation of a stored backup.
//
// The steps run on the driver's thread, in the order of qksql_assist::body. The class adds no
// state the supervisor's thread reads.
#pragma once

#include <cstdint>
#include <vector>

#include "ctl/ctl_message.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class ctl_table;
class qksql_config_flags;
class workorder;

class qksql_restore_assist : public qksql_workflow_assist {
 public:
  QK_ALLOC_TAG("qksql_restore_assist")

  // The thread is not started.
  qksql_restore_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  // Waits for the body: the thread must not outlive the restore steps it runs.
  ~qksql_restore_assist() override;

  // ---- System database ordering ----
  // The "before" relation of the restore order, for a stable sort: system databases first, by
  // server, master, msdb and model ahead of the other system databases; then the user databases by
  // escaped image; the backups of one database by key number. Names compare without case.
  static bool upath_sort_for_restore(const upath_sql& a, const upath_sql& b);
  // The same for two system-database targets.
  static bool cmp_sys_db(const upath_sql& a, const upath_sql& b);
  // Gives the system-database mark of the task machinery (single-user restore, the SQL services
  // handled, the target run alone) to the targets of master, and takes it from every other.
  static void set_system_database_marks(upath_sql_list& targets);
  // False (an Error) when the options forbid this system-database restore; handling the SQL
  // services without restoring system databases only warns.
  bool is_sysdb_selection_valid(const target_container& targets) const;

  // ---- Restore dependency chain ----
  // The stored backup's metadata is of the old layout (version below 1): its contents come from
  // the browse tree, its dependencies from the backups listed there.
  bool old_layout() const;
  // Appends one target per stored backup of the browse tree's instances and databases that the
  // path selects (an empty path selects all, a server its databases); system databases only with
  // restoresystem; nothing for a validation.
  void add_targets(const std::vector<xml_messagep>& instances, const upath_sql& path, bool restoresystem,
                   upath_sql_list& out);
  // The backups to restore before the target (old layout: every earlier backup of its database;
  // none for a full backup or in the new layout), and the target's database recorded in
  // log_tail_targets_. False (Error 7432) when the stored backup lacks the target's instance or
  // database.
  bool get_restore_depends(const upath_sql& target, const std::vector<xml_messagep>& instances, upath_sql_list& out);

  // ---- Restore target expansion ----
  // The targets of a sorted restore list whose restore a later differential makes unnecessary
  // left out: of each database the first backup, then everything from its last differential on.
  static upath_sql_list optimize_differential_restore(const upath_sql_list& sorted);

  // The databases of the restore, one keyless entry each, as the expansion met them: the list the
  // restore's checks narrow and its sub-work orders are given against.
  const target_container& log_tail_targets() const { return log_tail_targets_; }

 protected:
  // ---- Restore target expansion ----
  // The work order's selection against the stored backup (labelnum, or the backup labelled
  // label): one target per backup to restore, each after the backups it needs, sorted for the
  // restore, every one but the last of a database WITH NORECOVERY. Empty when the work order is
  // cancelled or the expansion failed (an Error names why).
  upath_sql_list expand_targets(const ctl_messagep& message) override;

  target_container log_tail_targets_;

 private:
  // The redirect option's values into the table (source to destination); the values with a
  // destination are kept for the option's rewrite.
  void read_redirect_option(sql_redirect_map& redirect_table, stringlist& redirect_values) const;
  // A destination per target-list entry: each entry's file redirected to its destination folder,
  // the redirect option rewritten to say so. False (an Error) when an old-layout backup is given
  // two destinations or a file name would leave its folder.
  bool read_destinations(const workorder& order, bool old, sql_redirect_map& redirect_table,
                         stringlist& redirect_values, ustring& previous_destination);
  // The old layout: the stored backup's browse tree into instances, and the targets it holds for
  // the selection into expanded. False (an Error) when the browse engine failed or the locations
  // contradict each other.
  bool expand_old_layout(const ctl_messagep& message, const ustring& previous_destination,
                         std::vector<xml_messagep>& instances, upath_sql_list& expanded);
  // Enters the target's database in log_tail_targets_ once; the entry of a database whose latest
  // backup (the last of backups) is restored takes that target's files.
  void record_log_tail_target(const upath_sql& target, int32_t backups);
};
