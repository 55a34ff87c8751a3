/*
 * Builds the restore driver by passing everything to its base class, and ends its thread before
 * teardown.
 */
#include "sqlplugin/restore/qksql_restore_assist.h"

#include <utility>

#include "base/debug.h"

qksql_restore_assist::qksql_restore_assist(ctl_table* table, qksql_config_flags* options,
                                           ctl_messagep workorder_message)
    : qksql_workflow_assist(table, options, std::move(workorder_message)) {
  debug::printf("===> %s", "qksql_restore_assist::qksql_restore_assist");
  debug::printf("<=== %s", "qksql_restore_assist::qksql_restore_assist");
}

// Joining here, not in a base destructor, matters: after this body the members are destroyed and
// virtual calls no longer reach the restore overrides.
qksql_restore_assist::~qksql_restore_assist() { join(); }
