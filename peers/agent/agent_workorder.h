// What the agent stand-in sends a plug-in and makes of what comes back, apart from any socket: the
// work order of an operation (or the one of a file, its header filled in), the browse request and
// the cancel, the events at which a cancel or a fault fires, the lines it prints and the exit
// code of a run. Pure functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/ctl_message.h"
#include "xml/ids.h"

namespace agent_standin {

// The SQL plug-in's id, which every message to it carries.
pidtype sql_plugin();

// The operations of a run.
enum class operation { backup, restore, validate, browse, cancel };
std::optional<operation> operation_of(const std::string& name);

struct workorder_options {
  operation op = operation::backup;
  std::string workorder_file_text;  // --workorder: the message as it stands (header filled in)
  std::vector<std::string> targets;
  std::vector<std::pair<std::string, std::string>> flags;       // free-form, pidnum 3006
  std::vector<std::pair<std::string, std::string>> directives;  // directives
  // The account (account, id, password) is not the work order's to set: the plug-in takes it only
  // from its own settings, which the agent writes into its private flag file.
  std::string labelnum, brtype;
  std::string ticket;                    // a secure session ticket document, or empty
  bool validate_as_restore_flag = false;  // validate as restore + flag validate=true
  std::string path;                      // browse
  int32_t browse_msgver = 5;             // browse: 4 or less asks for the older answer
};

// The work order of the operation (backup, restore, validate) under wid: mid, pid, wid, key and
// last_ctl_man_key ("3006-<wid>"), cid and msgver 5 on its root. Empty with the reason in error
// when a --workorder text does not parse as a control message.
ctl_messagep make_workorder(const workorder_options& o, const widtype& wid, const id_record& cid, std::string& error);
// The browse request of a path at a message version (ack, answered under its mid).
ctl_messagep make_browse_request(const std::string& path, int32_t msgver = 5);
// The agent's cancel of the work order wid.
ctl_messagep make_cancel(const widtype& wid);

// A new work-order id: "AGT-<ms since 1970>-<16 random hex digits>".
widtype new_agent_wid();

// The moments of a run that --cancel-at and the faults name: "greeting", "workorder-sent",
// "first-progress", "progress:<n>" (the n-th progress report), "bytes:<MiB>" (processed),
// "seconds:<s>" (after the work order went out), "final-summary", "file:<path>" (once the path
// exists, after the work order went out: a user script of the run says it has come that far).
struct event {
  enum kind_t {
    greeting,
    workorder_sent,
    first_progress,
    progress,
    bytes,
    seconds,
    final_summary,
    file
  } kind = greeting;
  int64_t count = 0;
  std::string path;
};
std::optional<event> parse_event(const std::string& text);
// What has happened so far in a run; whether an event has come.
struct run_clock {
  bool greeted = false, workorder_sent = false, final_summary = false;
  int64_t progress_reports = 0, mib_processed = 0, seconds_since_workorder = 0;
};
bool event_reached(const event& e, const run_clock& c);

// The printed lines.
std::string progress_line(const ctl_messagep& workorder_status);
// The counts of a final summary (full form of its wrap-up); nullopt when it is none.
struct final_summary {
  int32_t errorcode = 0, exitcode = 0;
  std::string realm, labelnum, bytes;
  int64_t errors = 0;
  // The databases the plug-in says a failed restore left restoring, joined by ",".
  std::string restoring;
  // The databases whose restore completed, each "name:how" (replaced or made), joined by ",".
  std::string restored;
  // The databases a backup backed up, each "name:level" (full, differential or incremental),
  // joined by ","; and, for each taken at another level than asked, a line saying so and why.
  std::string level;
  std::vector<std::string> level_changes;
};
// The names in it are shown as they are (a server's "\\", a name's "/"), not in their stored form.
std::optional<final_summary> read_final_summary(const ctl_messagep& wrapup);
// "final summary errorcode=.. exitcode=.. realm=.. labelnum=.. bytes=.. errors=..", then, when
// there are any, " level=..", " restored=.." and " restoring=..".
std::string final_summary_line(const final_summary& s);
// "qksql exited <b> (<run-status name>)"; "qksql ended by a signal (<name>)" when it had no byte.
std::string run_line(int32_t run_status);
// The text of the first Error line of a plug-in's user log ("qksql Error <n>: text") that is the
// plug-in's own (SQL Server's "Msg ..." lines it passes on are left out), empty when it has none:
// the reason a failed run shows on the agent's console.
std::string first_error_line(const std::string& log);

// How a run went, and the agent's exit code for it.
struct run_outcome {
  bool usage_error = false;
  bool no_callhome = false;  // or a greeting that failed the check
  bool timed_out = false;
  bool interrupted = false;  // interrupted twice: the cancel did not end the plug-in, the agent did
  bool strict = false;
  bool protocol_violation = false;  // counts under strict only
  int32_t plugin_status = 0;        // the plug-in's run status (0 or 0x20000000 | byte)
  std::optional<final_summary> summary;
  bool browse_answered_then_cancelled = false;
  bool browse_failed = false;  // the answer said the path could not be listed
  bool require_report = false, report_failed = false;  // reports to the administrator server
};
// The code, and a warning line for a pair that disagrees in the way the plug-in's own rule makes
// (exit byte 1 with the summary's error code 10007), empty otherwise.
int agent_exit_code(const run_outcome& r, std::string* warning = nullptr);

}  // namespace agent_standin
