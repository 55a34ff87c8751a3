// The restore to files: the sub-work order that has the engine write every backup stream of a
// restore as a file below a target folder instead of restoring it into SQL Server. The driver
// (qksql_restore_assist::redirect_to_file) runs the engine once with it.
//
// Plain functions over values; any thread.
#pragma once

#include <cstdint>

#include "ctl/ctl_message.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"

namespace restore_to_files {

// Whether a database name can be one folder name below the target folder: not empty, no "/" or
// "\", not "." or "..".
bool is_folder_name(const ustring& name);

// Whether the target folder names a place by itself: a drive or a network share, or a path from
// this machine's root (a leading "/" or "\").
bool is_full_path(const ustring& folder);

// The folder the engine writes to: the target folder with "\" between its elements. A folder that
// is not a full path is placed under the start folder when the work order came without a session
// ticket (ticket_id empty) and a start folder is known; changed tells whether it was.
ustring target_folder(const ustring& target, const ustring& ticket_id, const ustring& start_folder, bool& changed);

// The engine's sub-work order: a restore message with the work order's plug-in id, its id as
// sub-work order 1, the work order's other attributes and sections, a target list of one entry
// per backup stream of the first count restore targets, and the flags xmlunentitifyzelpaths,
// preservepaths, target and overwrite. Empty without a work order.
ctl_messagep make_order(const ctl_messagep& workorder, const upath_sql_list& targets, uint64_t count,
                        const ustring& folder);

}  // namespace restore_to_files
