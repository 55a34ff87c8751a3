// qktar_summary: the wrap-up of a managed engine run. The summary document (SUMMARY > session +
// errorsummary) tells the agent what the run stored or read; the status_wrapup_summary message
// carries it with the run's error code. The fault forms of the document (a test's malformed
// wrap-ups) are built here too, so the faults and the good form cannot drift apart.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/ctl_message.h"
#include "text/datetime.h"
#include "xml/xml_message.h"

// What the session element of a summary says.
struct summary_info {
  bool snapview_stat = false;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t newbytes = 0;
  int64_t elapsed = 0;  // seconds
  std::string type;     // qktarbackup, qktarrestore, qktarmerge, ...
  std::string path;     // the account
  uint64_t labelnum = 0;
  std::string root = "/";  // a stream's name as received, entities still in the text
  std::string workorderid;
  std::string label;
  int32_t plugin = 3006;
  int64_t backuptime = 0;  // UTC seconds
  uint64_t dirs = 0;
};

// The realm of every error a run reports.
inline constexpr const char* SUMMARY_REALM = "Tool qktar";
// The build text the summary names.
inline constexpr const char* STANDIN_BUILD = "standin-1";

// The summary document; errors is 1 when the run failed (run_status not 0), else 0.
xml_messagep summary_document(const summary_info& info, int32_t run_status);

// The wrap-up for the sub-work order: key, client, plug-in and work-order ids of the order, start
// and finish, the error code of run_status and the summary as its single child. fault is a
// "bad-summary:*" action or empty.
ctl_messagep wrapup_message(ctl_message& order, const summary_info& info, int32_t run_status, datetime start,
                            datetime finish, const std::string& fault);
