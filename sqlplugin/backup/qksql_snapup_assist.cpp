/*
 * Hands the constructor's arguments to the shared workflow base, and joins the driver's thread on
 * destruction, while the backup overrides still exist.
 */
#include "sqlplugin/backup/qksql_snapup_assist.h"

#include <utility>

#include "base/debug.h"

qksql_snapup_assist::qksql_snapup_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message)
    : qksql_workflow_assist(table, options, std::move(workorder_message)) {
  debug::printf("===> %s", "qksql_snapup_assist::qksql_snapup_assist");
  debug::printf("<=== %s", "qksql_snapup_assist::qksql_snapup_assist");
}

qksql_snapup_assist::~qksql_snapup_assist() { join(); }
