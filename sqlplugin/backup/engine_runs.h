// The own options of the engine's plain runs against stored backups, as each run appends them to
// its command line after the connection options (qksql_workflow_assist::qktar_insert_ticket). An
// empty value is not passed at all.
#pragma once

#include <cstdint>

#include "spawn/arglist.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/datetime.h"
#include "text/ustring.h"

// The stored metadata document of a backup: --labelnum, --quiet, --showlog and the word sqlmeta.
void add_sqlmeta_options(arglist& args, const ustring& labelnum);
// The newest backup of a target in the history: --format=xml, --quiet, --history, --count when
// count is above 0, --after (the lower bound's local time text, unless it is the upper bound's),
// --before when the upper bound is not 0, --case_sensitive=false, then the target with its key
// (the backslash between host and instance written "&#x5c;"), quoted.
void add_history_options(arglist& args, datetime after, datetime before, const upath_sql& target, int32_t count);
// The backup of a label: --format=xml, --label, --backups.
void add_label_options(arglist& args, const ustring& label);
// The listing of a backup by label number or label: --format=xml, --labelnum or --label, --list.
void add_listing_options(arglist& args, const ustring& value, bool by_labelnum);
