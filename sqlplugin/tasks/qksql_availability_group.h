// qksql_availability_group: the AlwaysOn availability group a work order runs on, held by the
// work-order driver and handed to each database task of the work order, empty when the work order
// runs on no group. Its replica choice, the waits for the other replicas and the group's restore
// and recovery steps come with the availability-group code; the task machinery only carries it.
#pragma once

#include "base/countptr.h"
#include "base/refcounter.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"

QK_HANDLE(qksql_availability_group);

class qksql_availability_group : public countptr {
 public:
  QK_ALLOC_TAG("qksql_availability_group")

  // What a database task asks of its group (the availability-group code overrides them): the
  // server of the primary replica, and the database's removal from the group before its backup
  // or restore, its return on the primary and its joining on a secondary after the restore.
  virtual ustring get_primary_replica_name() { return ustring(); }
  virtual bool remove_db(const upath_sql&) { return true; }
  virtual bool add_db(const upath_sql&) { return true; }
  virtual bool join_db(const upath_sql&) { return true; }
};
