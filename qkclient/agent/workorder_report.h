// The report messages about plug-ins and work orders: each builder fills a message the caller has
// made (and tagged) with the attributes of one report; none sends anything. The one the running
// plug-in produces is workorder_finished, which the managed-child spawner writes into a work
// order's own log through the control layer's seam (install_ctl_reports).
//
// Two builders take their "ack" from bits of xflag word 27, the wrap-up from xflag word 6; the
// words are set at start-up and only read here. Every builder may run on any thread, each on its
// own message.
#pragma once

#include <cstdint>

#include "agent/agent_message.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"

// The end of a work order. The message's command must be "workorder_finished" (asserted). Times
// "%04d-%02d-%02d %02d:%02d:%02d" in UTC; errormessage and errorrealm are written even when empty.
void msg_workorder_finished(agent_message& m, const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                            int32_t errorcode, const ustring& errormessage, const ustring& errorrealm);

// The wrap-up summary of a work order, with the summary text parsed as its one child (left out
// when it does not parse). Times in the compact form "%04d%02d%02d_%02d%02d%02d" in UTC;
// "errorcode" and "exitcode" from the exit code by the control channel's wrap-up rules; the error
// message and realm only for a non-zero exit code.
void msg_wrapup(agent_message& m, const pidtype& pid, const widtype& wid, datetime start, datetime finish,
                const ustring& errorrealm, int32_t exit_code, const ustring& summary);

// A request for the agent's work orders; wid is written as given, and only when not empty.
void msg_sync_workorders(agent_message& m, const ustring& wid);
void msg_request(agent_message& m, const pidtype& pid);
void msg_status(agent_message& m, const pidtype& pid, const widtype& wid, const ustring& msg);
void msg_progress(agent_message& m, const pidtype& pid, const widtype& wid, int32_t phase, int32_t maxphase);
// "errdesc" only when not empty.
void msg_started(agent_message& m, const pidtype& pid, const widtype& wid, int32_t errnum, const ustring& errdesc);
void msg_remove(agent_message& m, const pidtype& pid);
void msg_remove(agent_message& m);
// "desc" only when not empty.
void msg_version(agent_message& m, const ustring& type, const pidtype& pid, const ustring& version,
                 const ustring& desc);
// The work-order check; the message's command must be "workorder" (asserted).
void msg_sessionchk(agent_message& m, const id_record& ids, const pidtype& pid, const widtype& wid, uint64_t sessionid);

// The text of a workorder_finished record: a new message of that command filled by
// msg_workorder_finished, written with "\n" line ends and indentation.
ustring workorder_finished_text(const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                                int32_t errorcode, const ustring& errormessage, const ustring& errorrealm);

// Installs workorder_finished_text as the control layer's report maker (ctl/ctl_reports.h): called
// once at start-up by a program whose work orders keep logs of their own.
void install_ctl_reports();
