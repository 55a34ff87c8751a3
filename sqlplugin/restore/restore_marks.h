// The marks a restore target carries through the restore steps, named here once over the flags of
// upath_sql (the task machinery's own marks are in tasks/target_marks.h):
//   - tail-log restore (flag 2): the database's restore also restores the tail-log backup taken
//     first; its database task takes the database out of its availability group;
//   - latest backup: the last backup of the database's chain (upath_sql's own latest_backup);
//   - files selected (file_restore): the restore moves selected files or file groups only;
//   - online file restore (workflow_flag_6): none of the selected files is in PRIMARY, so the
//     database stays online and its recovery runs afterwards.
// The recovery of a restore step is upath_sql's own norecovery.
#pragma once

#include "sqlplugin/sql/upath_sql.h"

namespace restore_marks {

inline bool tail_log_restore(const upath_sql& t) { return t.get_workflow_flag(2); }
inline void set_tail_log_restore(upath_sql& t, bool on) { t.workflow_flags[1] = on; }
inline bool latest_backup(const upath_sql& t) { return t.latest_backup; }
inline void set_latest_backup(upath_sql& t, bool on) { t.latest_backup = on; }
inline bool files_selected(const upath_sql& t) { return t.file_restore; }
inline bool online_file_restore(const upath_sql& t) { return t.workflow_flag_6; }
inline void set_online_file_restore(upath_sql& t, bool on) { t.workflow_flag_6 = on; }

}  // namespace restore_marks
