// qksql_task_factory: how the task scheduler makes the two lower levels of the task tree. The
// database task (one database in one step) and its data-transfer tasks (one per stream) live with
// the code that moves the data; the scheduler makes them only through this interface, and tests
// give it tasks of their own.
//
// Thread safety: called on the work-order driver's thread while the scheduler builds the tree. The
// installed factory is set once at start-up and only read afterwards.
#pragma once

#include <cstdint>

#include "ctl/ctl_message.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_task.h"

class ctl_table;

class qksql_task_factory {
 public:
  virtual ~qksql_task_factory() = default;

  // The factory of the program's database tasks, which the work-order drivers use: installed at
  // start-up, before any work order runs; null until then.
  static void install(qksql_task_factory* factory);
  static qksql_task_factory* installed();

  // The database task of one target of the work order (message: the target's sub-work order of
  // type 11 backup, 12 restore or 13 validate; its thread slots are the target's stream count);
  // empty when it cannot be allocated.
  virtual qksql_task_basep make_database_task(ctl_table* table, const ctl_messagep& message, const upath_sql& target,
                                              const qksql_availability_groupp& group) = 0;
  // Stream index of the database task, numbered subworkorder_number among the work order's
  // sub-work orders: its data-transfer task, made and added to the database task; false when it
  // cannot be allocated (the stream is left out).
  virtual bool add_stream_task(ctl_table* table, qksql_task_base& database_task, int32_t index,
                               int32_t subworkorder_number) = 0;
};
