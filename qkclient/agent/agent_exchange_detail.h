// What the exchange (agent_exchange.cpp) and the binary transfer (agent_binary.cpp) share: the
// run's cancel, whether message texts go to the user log, and reading the server's answer to a
// chunk. Internal to the agent layer.
#pragma once

#include <cstdint>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "base/output.h"
#include "base/runstage.h"
#include "diag/output.h"
#include "file/fileref.h"
#include "platform/mutex.h"
#include "text/ustring.h"

namespace agent_exchange_detail {

// Whether the run has been cancelled: by its run status or by the application's cancel event.
inline bool run_cancelled() { return runstage::is_cancel_status() || (cancel_event_made() && cancel_event().is_set()); }

// Whether the texts of what is sent and received go to the user log: only while its kind-5
// lines are written at all.
inline bool texts_logged() { return output::level_at_least(output::INFO5, 1); }

// A received body as text for a log line (its NUL, if any, ends it).
inline ustring body_text(const fileref& body) { return body.size() > 0 ? body.to_ustring() : ustring(); }

// The server's answer to a chunk, parsed; an empty or unparsable reply gives an invalid message.
inline agent_messagep chunk_answer(const fileref& reply) { return agent_messagep(new agent_message(reply)); }

// Whether an answer lets the sender go on with the next chunk.
inline bool says_continue(const agent_messagep& answer) { return answer && answer->exists(agent_wire::CONTINUE); }

}  // namespace agent_exchange_detail
