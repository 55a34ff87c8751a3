// ctl_reports: the seam through which the managed-child spawner reaches the report messages of the
// administrator-server agent protocol (agent/, a layer above this one): the workorder_finished
// record it writes into a work order's own log when the child ends. agent/ installs the record's
// maker at start-up (install_ctl_reports); a program that gives its work orders a log of their own
// must install it, and until it does the spawner writes a debug error in the record's place.
//
// Thread safety: the installed maker is an atomic pointer; every call may run on any thread.
#pragma once

#include <cstdint>

#include "ctl/ctl_state.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"

namespace ctl_reports {

// The text of a workorder_finished record with its fields.
using workorder_finished_maker = ustring (*)(const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                                             int32_t errorcode, const ustring& errormessage, const ustring& errorrealm);

// Installs the maker (null: none again).
void install(workorder_finished_maker maker);

// Writes the record as one Info line into the log.
void write_workorder_finished(ctl_worklog& log, const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                              int32_t errorcode, const ustring& errormessage, const ustring& errorrealm);

}  // namespace ctl_reports
