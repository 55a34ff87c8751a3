// The check of a work order's plug-in options for contradictions, made once per work order on the
// driver's thread before any data moves: the authentication mode and its credentials, the
// point-in-time and mark options, the new database name (text SQL Server can hold as it was given),
// log-gap detection on an availability group, and the number of concurrent streams. Every check runs, so one work order can report several Errors; nothing is
// changed and no exit code is posted (the driver decides).
//
// Thread safety: reads the options only; the caller's thread.
#pragma once

#include "sqlplugin/shell/qksql_config_flags.h"

// True when the work order may go on. alwayson: the work order runs on an AlwaysOn availability
// group. A recommended maximum of 10 concurrent streams is only warned about.
bool validate_workorder_flags(const qksql_config_flags& options, bool alwayson);
