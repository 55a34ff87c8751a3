// Tests only: engine runs' status wrap-up summaries of one work order, as the engines send them
// to the plug-in, and the work order itself as the agent sends it.
#pragma once

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "ctl/ctl_message.h"
#include "text/datetime.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

namespace sup_test {

constexpr const char* kWorkOrder = "AGT-1734170000123";

// A work order as the agent sends it.
inline ctl_messagep work_order(int32_t type, const pidtype& pid = pidtype("SQL", 3006)) {
  ctl_messagep order(new ctl_message(type));
  order->set_pid(pid);
  order->set_wid(widtype::parse(kWorkOrder));
  order->setkey(ctl_message::make_key(pid, widtype::parse(kWorkOrder), ustring()));
  order->set_cid(id_record("c0ffee"));
  return order;
}

// An engine run's status wrap-up summary for the sub-work order seq of the work order: its error
// code as the engine writes it (10000 plus its exit byte; 0 for none), the realm, the times (an
// unset one is ILLEGAL) and the summary document's text.
inline ctl_messagep wrapup(int32_t seq, int32_t errorcode, const char* realm, datetime start, datetime finish,
                           const std::string& summary, const pidtype& pid = pidtype("SQL", 3006)) {
  const widtype wid = subwid(widtype::parse(kWorkOrder), seq);
  ctl_messagep m(new ctl_message(ctl_message::type::status_wrapup_summary));
  m->set_res_status_wrapup_summary(ctl_message::make_key(pid, wid, ustring()), id_record("c0ffee"), pid, wid, start,
                                   finish, ustring(realm), EXIT_OK,
                                   xml_messagep(new xml_message(ustring(summary), false, false)));
  m->set_int(ctl_message::attr::errorcode, errorcode);
  if (errorcode != 0) m->set_attr(ctl_message::attr::errorrealm, ustring(realm));
  return m;
}

inline datetime at(int hour, int minute, int second) {
  return datetime::from_unix_seconds(1734170400 + hour * 3600 + minute * 60 + second);  // 2024-12-14 10:00 UTC
}

// Three runs of a backup of one database in two streams: stream 1 failed (10005), stream 2 ended
// well (10000) without a finish time, and the view merge (sub-work order 0) failed (10065). Their
// summaries share a text attribute ("level") and carry numbers that sum (two halves make one).
inline std::vector<ctl_messagep> three_wrapups(const pidtype& pid = pidtype("SQL", 3006)) {
  const datetime unset = datetime::from_ticks(datetime::ILLEGAL);
  return {
      wrapup(1, 10005, "Tool qktar", at(0, 0, 10), at(0, 5, 0),
             R"(<SUMMARY snapview_stat="false" files="2" bytes="10" newbytes="0.5" level="full">)"
             R"(<session type="qktarbackup" path="ACME/sql" labelnum="40" root="SQLDEMO&#x5c;Sales/f-0.stream0")"
             R"( workorderid="AGT-1734170000123#1" label="nightly">)"
             R"(<host name="sqldemo" os="Linux"/><build version="standin-1"/><dirstats files="2" dirs="1" bytes="10"/>)"
             R"(</session><errorsummary errors="1" fatals="0" warnings="0"/></SUMMARY>)",
             pid),
      wrapup(2, 10000, "Tool qktar", at(0, 0, 0), unset,
             R"(<SUMMARY snapview_stat="false" files="3" bytes="5" newbytes="0.5" level="full">)"
             R"(<session type="qktarbackup" path="ACME/sql" labelnum="41" root="/a_b/c/")"
             R"( workorderid="AGT-1734170000123#2" label="nightly">)"
             R"(<host name="sqldemo" os="Linux"/><build version="standin-1"/><dirstats files="3" dirs="0" bytes="5"/>)"
             R"(</session><errorsummary errors="0" fatals="0" warnings="2"/></SUMMARY>)",
             pid),
      wrapup(
          0, 10065, "Tool qktar merge", at(0, 6, 0), at(0, 7, 30),
          R"(<SUMMARY snapview_stat="true" files="5" bytes="15" newbytes="1" level="merge">)"
          R"(<session type="qktarmerge" path="ACME/sql" labelnum="42" root="SQLDEMO")"
          R"( workorderid="AGT-1734170000123#0" label="nightly">)"
          R"(<host name="merge-host" os="Linux"/><build version="standin-2"/><dirstats files="99" dirs="9" bytes="99"/>)"
          R"(</session><errorsummary errors="1" fatals="0" warnings="0"/></SUMMARY>)",
          pid),
  };
}

}  // namespace sup_test
