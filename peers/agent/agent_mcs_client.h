// What the agent stand-in's serve mode does with the ad-hoc request of a plug-in that runs in
// command-line mode: it asks the administrator server for the work order (an "adhoc" agent
// message of type "request" that carries the cleaned request) and turns the answer into the
// control-channel reply the plug-in awaits under the request's message id: the work order, or an
// adhoc_request reply whose errno and errdesc say why there is none.
//
// Thread safety: one call per request, on the caller's thread, which it blocks for the exchange.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/agent_info.h"
#include "ctl/ctl_message.h"
#include "text/datetime.h"
#include "xml/ids.h"

namespace agent_standin {

struct mcs_request_options {
  id_record cid;                // the agent's client ids
  int32_t ack_timeout_s = 120;  // the wait for the server's answer
  int32_t retries = 0;          // of a refused connection
  uint32_t retry_pause_s = 0;
};

struct adhoc_forward {
  ctl_messagep reply;  // the work order (snapup or restore) or an adhoc_request reply with errno
  int32_t errnum = 0;  // 0 with a work order
  std::string line;    // what the agent prints: "adhoc request wid=W -> workorder" or "-> error N"
};

// Errors of the reply: the server unreachable (33, CR_NO_CONNECTION), no answer (1), an answer
// that does not parse (34) or holds no work order (34), or the server's own errno.
adhoc_forward forward_adhoc_request(const ctl_messagep& request, agent_info& mcs, const mcs_request_options& o);
// The adhoc_request reply that refuses the request with errnum and why, without asking anyone
// (serve mode without an administrator server answers 33, "administrator server unreachable").
adhoc_forward refuse_adhoc_request(const ctl_messagep& request, int32_t errnum, const std::string& why);

// The reports of a work order the agent ran, to the administrator server: the wrap-up (tag
// "workorder", acknowledged) once a final summary came (summary_text: its SUMMARY element; empty:
// no wrap-up is sent), then "workorder_finished" (no answer asked) with the plug-in's run status
// (errorcode 0 or 0x20000000 | exit byte, realm "Plugin %d-%s" of the plug-in's id, "Plugin
// 3006-SQL"). True when every report that was due went out (and the wrap-up was acknowledged
// without errno); the printed lines in lines.
bool report_workorder_end(agent_info& mcs, const mcs_request_options& o, const widtype& wid, datetime start,
                          datetime finish, int32_t run_status, const ustring& summary_text,
                          std::vector<std::string>& lines);

}  // namespace agent_standin
