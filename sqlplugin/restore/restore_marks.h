// The marks the restore workflow reads and sets on its targets, named once over the fields of
// upath_sql that carry them:
//   - tail-log restore (workflow flag 2): the database's restore must also restore the tail-log
//     backup taken before it; such a database leaves its availability group for the restore;
//   - latest backup (workflow flag 3): the selected backup is the last of its database's chain;
//   - files selected (file_restore): a file or file-group restore of selected files;
//   - online file restore (workflow_flag_6): files selected, none of them in PRIMARY, so the
//     database stays online while they are restored.
// Values only: the marks travel with copies of the target.
#pragma once

#include "sqlplugin/sql/upath_sql.h"

namespace restore_marks {

inline bool tail_log_restore(const upath_sql& t) { return t.get_workflow_flag(2); }
inline void set_tail_log_restore(upath_sql& t, bool on) { t.workflow_flags[1] = on; }
inline bool latest_backup(const upath_sql& t) { return t.get_workflow_flag(3); }
inline bool files_selected(const upath_sql& t) { return t.file_restore; }
inline bool online_file_restore(const upath_sql& t) { return t.workflow_flag_6; }

}  // namespace restore_marks
