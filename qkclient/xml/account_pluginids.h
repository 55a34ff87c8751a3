// The plug-in id selection of the account options: which plug-ins a backup or a listing takes,
// from `pluginid-list` or leaves out, from `exclude-pluginid-list`. It lives here, not with the
// account options, because the plug-in id list belongs to this layer. Start-up thread.
#pragma once

#include "options/flags_account.h"
#include "xml/ids.h"

// Resets the list and fills it from whichever of the two flags is set; true when neither is set.
// Both set, or a code that is not decimal, is a user-log error and false.
bool get_pluginidlist(const flags_account& flags, pluginidlist& list);
