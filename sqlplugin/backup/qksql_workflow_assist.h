// qksql_workflow_assist: what the backup and the restore drivers share on top of the driver base
// qksql_assist: the engine runs against stored backups (a stored metadata document, the backup
// history, a label's number, a listing), the last full backup of a database, the browse engine
// session over stored backups, the merged view of partial backups with the plug-in's metadata, and
// the validation of a stored backup. A restore uses them for its expansion, its checks and its
// tail-log backups; a backup for its level choice and its merge.
//
// Everything here runs on the driver's thread.
#pragma once

#include "ctl/ctl_message.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/sql/qksql_metadata.h"

class ctl_table;
class qksql_config_flags;

class qksql_workflow_assist : public qksql_assist {
 public:
  QK_ALLOC_TAG("qksql_workflow_assist")

 protected:
  // The thread is not started.
  qksql_workflow_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);

  // ---- The work order's metadata document: the stored backup's, loaded by the restore expansion
  // (shared with the driver's table of loaded documents), read by the restore's checks.
  qksql_metadata metadata_;
};
