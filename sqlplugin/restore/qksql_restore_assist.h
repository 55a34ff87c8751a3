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

#include "ctl/ctl_message.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"

class ctl_table;
class qksql_config_flags;

class qksql_restore_assist : public qksql_workflow_assist {
 public:
  QK_ALLOC_TAG("qksql_restore_assist")

  // The thread is not started.
  qksql_restore_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  // Waits for the body: the thread must not outlive the restore steps it runs.
  ~qksql_restore_assist() override;
};
