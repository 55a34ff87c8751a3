/*
 * Fills caller-made messages with the attributes of plug-in and work order reports, and turns one
 * of them, the end of a work order, into text. Most builders accept a message of any command; the
 * two that need a particular one check it first and leave the message untouched if it differs.
 * Whether an answer is asked for is fixed in some reports and taken from xflag bits in others.
 * workorder_finished_text makes its own message, and install_ctl_reports hands that function to
 * the control layer, which must happen before a spawner needs the record.
 */
#include "agent/workorder_report.h"

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/xflag.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_reports.h"
#include "text/format.h"

namespace {

// The builders that need a particular command check it: another is a programming error.
bool report_has_command(const agent_message& m, const char* command, const char* condition, int line) {
  // The result is returned as well as asserted because a failed assertion may report and carry on;
  // the caller must then stop before it sets anything.
  const bool ok = m.getcommand().equals(ustring(command));
  debug::assertfailed(ok, condition, "agent_message", line);
  return ok;
}

void set_report_number(agent_message& m, const char* name, int32_t value) {
  // Signed decimal, so 0x2000000d is written as 536870925 and -1 as "-1".
  m.set(name, format_string_std("%d", value));
}

}  // namespace

void msg_workorder_finished(agent_message& m, const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                            int32_t errorcode, const ustring& errormessage, const ustring& errorrealm) {
  if (!report_has_command(m, "workorder_finished", "m.getcommand() == \"workorder_finished\"", __LINE__)) return;
  m.set_wid(wid);
  m.set_pid(pid);
  m.set("startUTC", start.to_ustring(true));
  m.set("finishUTC", finish.to_ustring(true));
  set_report_number(m, "errorcode", errorcode);
  m.set("errormessage", errormessage);
  m.set("errorrealm", errorrealm);
}

void msg_wrapup(agent_message& m, const pidtype& pid, const widtype& wid, datetime start, datetime finish,
                const ustring& errorrealm, int32_t exit_code, const ustring& summary) {
  m.set("type", "wrapup");
  // With the bit set no answer is asked for, and the timeout for it is left out too.
  if (xflag_bit(6, 0x40)) {
    m.set("ack", "no");
  } else {
    m.set("ack", "yes");
    m.set("acktimeoutsecs", "120");
  }
  m.set_pid(pid);
  m.set_wid(wid);
  m.set("startUTC", start.to_compact_ustring());
  m.set("finishUTC", finish.to_compact_ustring());
  m.set("numbytes", "0");
  m.set("newbytes", "0");
  // The tag "summary" is provisional: parsing "<SUMMARY .../>" gives the child that name, while an
  // empty text parses to nothing and leaves "<summary />". Text that is not XML adds no child.
  xml_messagep child(new xml_message(ustring("summary")));
  if (child->parse_text(summary)) m.add_child(child);
  // The raw exit code is mapped before it is written: 5 gives errorcode 10007 and exitcode 22, a
  // cancel (0x2000000d) gives 10013 and 21.
  const int32_t errorcode = ctl_message::wrapup_errorcode(exit_code);
  set_report_number(m, "errorcode", errorcode);
  debug::printf("wrapup message: errorrealm: %s, error_exitcode:%d, errorcode: %d", errorrealm.c_str(), exit_code,
                errorcode);
  set_report_number(m, "exitcode", ctl_message::wrapup_exitcode(exit_code));
  // Tests the raw code, not the mapped one, so an end with errors that still maps to exitcode 20
  // carries a message and realm.
  if (exit_code != EXIT_OK) {
    m.set("errormessage", platerror(exit_code, platerror::SOURCE_SYSTEM).describe());
    m.set("errorrealm", errorrealm);
  }
}

void msg_sync_workorders(agent_message& m, const ustring& wid) {
  m.set("ack", "yes");
  m.set("sync", "fg");
  m.set("type", "workorders");
  m.set_pid(agent_pid.get());
  // The text goes in directly rather than through set_wid, so the caller supplies the finished
  // form, such as "W#1".
  if (!wid.isempty()) m.set("wid", wid);
}

void msg_request(agent_message& m, const pidtype& pid) {
  m.set("type", "request");
  m.set_pid(pid);
  m.set("ack", "yes");
}

void msg_status(agent_message& m, const pidtype& pid, const widtype& wid, const ustring& msg) {
  m.set("type", "status");
  m.set("ack", "no");
  m.set("work", "backup");
  m.set("status", "progress");
  m.set("msg", msg);
  m.set_pid(pid);
  m.set_wid(wid);
}

void msg_progress(agent_message& m, const pidtype& pid, const widtype& wid, int32_t phase, int32_t maxphase) {
  m.set("type", "progress");
  // This bit turns the answer on, while the one in msg_started turns it off: with word 27 at zero,
  // progress asks for none and a start does.
  m.set("ack", xflag_bit(27, 0x400) ? "yes" : "no");
  m.set_pid(pid);
  m.set_wid(wid);
  set_report_number(m, "phase", phase);
  set_report_number(m, "maxphase", maxphase);
}

void msg_started(agent_message& m, const pidtype& pid, const widtype& wid, int32_t errnum, const ustring& errdesc) {
  m.set("type", "started");
  m.set("ack", xflag_bit(27, 0x800) ? "no" : "yes");
  m.set_pid(pid);
  m.set_wid(wid);
  set_report_number(m, "errno", errnum);
  if (!errdesc.isempty()) m.set("errdesc", errdesc);
}

void msg_remove(agent_message& m, const pidtype& pid) {
  m.set("type", "remove");
  m.set_pid(pid);
  m.set("ack", "yes");
}

void msg_remove(agent_message& m) {
  m.set("type", "remove");
  m.set("ack", "yes");
}

void msg_version(agent_message& m, const ustring& type, const pidtype& pid, const ustring& version,
                 const ustring& desc) {
  m.set("type", type);
  m.set_pid(pid);
  m.set("version", version);
  if (!desc.isempty()) m.set("desc", desc);
  m.set("ack", "yes");
}

void msg_sessionchk(agent_message& m, const id_record& ids, const pidtype& pid, const widtype& wid,
                    uint64_t sessionid) {
  // Checked before the first attribute is set, so a refused message stays as it was.
  if (!report_has_command(m, "workorder", "m.getcommand() == xam_kind_image(XAM_WORKORDER)", __LINE__)) return;
  m.set("type", "sessionchk");
  m.set_ids(ids, pid, wid);
  // The id is an unsigned 64-bit number, too wide for set_report_number, which takes 32 bits.
  m.set("sessionid", uint64_to_ustring(sessionid));
  m.set("ack", "yes");
}

ustring workorder_finished_text(const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                                int32_t errorcode, const ustring& errormessage, const ustring& errorrealm) {
  agent_messagep m(new agent_message(ustring("workorder_finished")));
  msg_workorder_finished(*m, wid, pid, start, finish, errorcode, errormessage, errorrealm);
  // The text ends with a newline.
  return m->write_to_string("\n", true);
}

void install_ctl_reports() { ctl_reports::install(&workorder_finished_text); }
