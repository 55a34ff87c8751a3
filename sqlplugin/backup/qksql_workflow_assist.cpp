/*
 * Passes the constructor's arguments on to qksql_assist, moving the work order message along.
 */
#include "sqlplugin/backup/qksql_workflow_assist.h"

#include <utility>

qksql_workflow_assist::qksql_workflow_assist(ctl_table* table, qksql_config_flags* options,
                                             ctl_messagep workorder_message)
    : qksql_assist(table, options, std::move(workorder_message)) {}
