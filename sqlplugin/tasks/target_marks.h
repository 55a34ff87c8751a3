// The marks a target of a work order carries for the task machinery, the workflows and the
// database tasks, named here once over the workflow flags of upath_sql:
//   - system database (flag 4): the restore of a database SQL Server restores only in single-user
//     mode; its container runs before the others and its engagement lets no other task start;
//   - last in container (flag 3): the last database task of its container, set by the scheduler;
//   - incremental pass (flag 1): a database-level copy of a backed-up target whose log backup
//     follows the full one in the same work order.
// The online-recovery mark is workflow_flag_6 (target_container reads it).
#pragma once

#include "sqlplugin/sql/upath_sql.h"

namespace target_marks {

inline bool system_database(const upath_sql& t) { return t.get_workflow_flag(4); }
inline void set_system_database(upath_sql& t, bool on) { t.set_workflow_flag4(on); }
inline bool last_in_container(const upath_sql& t) { return t.get_workflow_flag(3); }
inline void set_last_in_container(upath_sql& t) { t.set_workflow_flag3(); }
inline bool incremental_pass(const upath_sql& t) { return t.get_workflow_flag(1); }
inline void set_incremental_pass(upath_sql& t, bool on) { t.set_workflow_flag1(on); }

}  // namespace target_marks
