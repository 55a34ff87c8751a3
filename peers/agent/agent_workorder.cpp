/*
 * Builds the messages the agent sends a plug-in and turns what comes back into events, printed
 * lines and an exit code. A wid from new_agent_wid names the order in make_workorder, and
 * make_cancel needs that same wid to end it. parse_event turns text into an event, which
 * event_reached then tests against the run's counters. What read_final_summary extracts feeds
 * final_summary_line for printing and, placed in a run_outcome, agent_exit_code. Nothing is
 * remembered between calls, so the caller holds the wid, the counters and the outcome.
 */
#include "peers/agent/agent_workorder.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/exitcodes.h"
#include "peers/common/program_text.h"
#include "xml/xml_message.h"

namespace agent_standin {

namespace {

// Used both in the pid of a message and as pidnum on its flags, so the two cannot drift apart.
constexpr int32_t kSqlPlugin = 3006;

// With pidnum true the flag also carries pidnum="3006"; otherwise the attribute is left out
// altogether, not set to an empty value.
xml_messagep flag_element(const std::string& name, const std::string& value, const char* type, bool pidnum) {
  xml_messagep flag(new xml_message(ustring("flag")));
  flag->set(ustring("name"), ustring(name.c_str()));
  flag->set(ustring("value"), ustring(value.c_str()));
  flag->set(ustring("type"), ustring(type));
  if (pidnum) flag->set(ustring("pidnum"), ustring(std::to_string(kSqlPlugin).c_str()));
  return flag;
}

// The section of the tag under the root, made when missing.
xml_messagep section(const xml_messagep& root, const char* tag) {
  // Looking first keeps one section per tag: a second call adds to the existing one. A new section
  // is attached before it is returned, and callers fill it afterwards.
  if (xml_messagep found = root->find_child(ustring(tag))) return found;
  xml_messagep made(new xml_message(ustring(tag)));
  root->add_child(made);
  return made;
}

// A null element reads as 0, so callers need not test for it.
int64_t attribute_int(const xml_messagep& e, const char* name) {
  return e ? e->get_unescaped(ustring(name)).toint64() : 0;
}

}  // namespace

pidtype sql_plugin() { return pidtype(ustring("SQL"), kSqlPlugin); }

// The match is exact and case-sensitive; other text, the empty string included, gives nullopt.
std::optional<operation> operation_of(const std::string& name) {
  if (name == "backup") return operation::backup;
  if (name == "restore") return operation::restore;
  if (name == "validate") return operation::validate;
  if (name == "browse") return operation::browse;
  if (name == "cancel") return operation::cancel;
  return std::nullopt;
}

// The body comes either from the file text or from the options, and both paths then share the
// header code at the end. With a file text, op, targets, flags, directives, labelnum and brtype
// are ignored; only the ticket still applies. error is written on failure and not cleared on
// success, so judge the result by the returned pointer.
ctl_messagep make_workorder(const workorder_options& o, const widtype& wid, const id_record& cid, std::string& error) {
  ctl_messagep m;
  if (!o.workorder_file_text.empty()) {
    m = ctl_messagep(new ctl_message(ustring(o.workorder_file_text.c_str())));
    const int32_t type = m->get_type();
    // The file's own type decides what is run; it is not compared with o.op.
    if (!m->element()->is_valid() ||
        (type != ctl_mtype::snapup && type != ctl_mtype::restore && type != ctl_mtype::validate)) {
      error = "the work order file holds no snapup, restore or validate message";
      return ctl_messagep();
    }
    // The rest is taken as it stands: a message without its id could not be sent.
    if (m->get_attr(ctl_message::attr::mid).isempty()) {
      error = "the work order file's message has no mid, the message id every control message carries "
              "(e.g. <" + ctl_message::type_image(type).to_std() + " mid=\"1/1/1\" ...>)";
      return ctl_messagep();
    }
  } else {
    // A validation sent as a restore relies on the validate=true flag added to free_form below.
    // The two conditions must stay in step: without the flag the message would ask for a plain
    // restore.
    const bool as_restore = o.op == operation::restore ||
                            (o.op == operation::validate && o.validate_as_restore_flag);
    m = ctl_messagep(new ctl_message(o.op == operation::backup ? ctl_mtype::snapup
                                     : as_restore               ? ctl_mtype::restore
                                                                : ctl_mtype::validate));
    const xml_messagep root = m->element();
    if (!o.directives.empty()) {
      const xml_messagep d = section(root, "directives");
      for (const auto& [name, value] : o.directives) d->add_child(flag_element(name, value, "string", false));
    }
    // Order is kept: brtype, validate, then the caller's flags. Nothing is merged, so a caller's
    // flag named brtype becomes a second element beside the first.
    std::vector<std::pair<std::string, std::string>> free_form;
    if (!o.brtype.empty()) free_form.emplace_back("brtype", o.brtype);
    if (o.op == operation::validate && o.validate_as_restore_flag) free_form.emplace_back("validate", "true");
    free_form.insert(free_form.end(), o.flags.begin(), o.flags.end());
    if (!free_form.empty() || !o.labelnum.empty()) {
      const xml_messagep f = section(root, "free-form");
      // The backup is the engine's to read as well (a validation passes the work order on as it
      // stands): no plug-in id on it.
      if (!o.labelnum.empty()) f->add_child(flag_element("labelnum", o.labelnum, "string", false));
      for (const auto& [name, value] : free_form) f->add_child(flag_element(name, value, "string", true));
    }
    // No targets means no targetlist element at all, rather than an empty one.
    if (!o.targets.empty()) {
      const xml_messagep list = section(root, "targetlist");
      for (const std::string& t : o.targets) {
        xml_messagep path(new xml_message(ustring("path")));
        path->set(ustring("name"), ustring(t.c_str()));
        list->add_child(path);
      }
    }
  }
  // These overwrite whatever a file's message held. The key is made from the same pid and wid that
  // are set here, so a change to either must reach all three calls.
  m->set_pid(sql_plugin());
  m->set_wid(wid);
  m->setkey(ctl_message::make_key(sql_plugin(), wid, ustring()));
  m->set_cid(cid);
  m->element()->set(ustring("msgver"), ustring("5"));
  // An empty ticket sets nothing, so a ticket already in a file's message stays.
  if (!o.ticket.empty()) m->set_ticket(ustring(o.ticket.c_str()));
  return m;
}

// Each version is built by the version 5 setter; for another one just the msgver attribute is
// replaced afterwards. Version 4 is thus the same request with msgver="4".
ctl_messagep make_browse_request(const std::string& path, int32_t msgver) {
  ctl_messagep m(new ctl_message(ctl_mtype::browse_contents));
  m->set_req_browse_contents_msgver5(sql_plugin(), ustring(path.c_str()));
  if (msgver != 5) m->element()->set(ustring("msgver"), ustring(std::to_string(msgver).c_str()));
  m->set_ack(true);
  return m;
}

ctl_messagep make_cancel(const widtype& wid) {
  ctl_messagep m(new ctl_message(ctl_mtype::cancel));
  m->set_req_cancel(sql_plugin(), wid, ustring("qkagent"));
  return m;
}

widtype new_agent_wid() {
  unsigned char bytes[8] = {};
  // RAND_bytes returns 1 on success. Otherwise the bytes come from the steady clock's count,
  // lowest byte first: a count of 0x0102 gives the digits 0201000000000000.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  // Sixteen digits and a terminator. Each snprintf writes two digits and a null that the next one
  // overwrites; the last starts at offset 14 and puts its null at 16, the end of the array.
  char hex[17] = {};
  for (size_t i = 0; i < sizeof bytes; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string name = "AGT-" + std::to_string(ms) + "-" + hex;
  return widtype(ustring(name.c_str()), -1);
}

std::optional<event> parse_event(const std::string& text) {
  struct named {
    const char* name;
    event::kind_t kind;
    bool counted;
  };
  static const named kNames[] = {{"greeting", event::greeting, false},
                                 {"workorder-sent", event::workorder_sent, false},
                                 {"first-progress", event::first_progress, false},
                                 {"final-summary", event::final_summary, false},
                                 {"progress", event::progress, true},
                                 {"bytes", event::bytes, true},
                                 {"seconds", event::seconds, true}};
  // Everything after the first colon is the path, further colons included; "file:" with no path is
  // refused.
  if (text.rfind("file:", 0) == 0) {
    if (text.size() == 5) return std::nullopt;
    event e{event::file, 0, text.substr(5)};
    return e;
  }
  for (const named& n : kNames) {
    const std::string name = n.name;
    if (!n.counted) {
      if (text == name) return event{n.kind, 0, std::string()};
      continue;
    }
    // The colon is part of the match, so a bare "progress" finds no entry and ends as nullopt.
    if (text.rfind(name + ":", 0) != 0) continue;
    const std::string number = text.substr(name.size() + 1);
    // Digits only, so "seconds:-1" and "seconds:" are refused, and at most 12 of them, which keeps
    // stoll within int64_t and from throwing. Zero passes: "progress:0" counts as reached from the
    // start.
    if (number.empty() || number.size() > 12 || number.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return event{n.kind, std::stoll(number), std::string()};
  }
  return std::nullopt;
}

// Counts are compared with >=, so an event is not missed when a counter jumps: going from 2
// reports to 5 still reaches "progress:3".
bool event_reached(const event& e, const run_clock& c) {
  switch (e.kind) {
    case event::greeting: return c.greeted;
    case event::workorder_sent: return c.workorder_sent;
    case event::first_progress: return c.progress_reports >= 1;
    case event::progress: return c.progress_reports >= e.count;
    case event::bytes: return c.mib_processed >= e.count;
    // Without the workorder_sent test "seconds:0" would hold before anything was sent.
    case event::seconds: return c.workorder_sent && c.seconds_since_workorder >= e.count;
    case event::final_summary: return c.final_summary;
    // Only existence is tested, so a file already there makes the event hold as soon as the work
    // order is out.
    case event::file: return c.workorder_sent && ::access(e.path.c_str(), F_OK) == 0;
  }
  return false;
}

// Returns an empty string for a null message, one that does not read as a work-order status, or
// one without a child element.
std::string progress_line(const ctl_messagep& workorder_status) {
  xml_messagep child;
  bool finished = false;
  if (!workorder_status || !workorder_status->get_res_workorder_status(child, finished) || !child) return std::string();
  // The summed progress sits in the sessionprogress element, directly or one level down.
  xml_messagep progress = child->tag == "sessionprogress" ? child : child->find_child(ustring("sessionprogress"));
  // With no sessionprogress at either level, the attributes are read from the child itself.
  if (!progress) progress = child;
  const int64_t bytes = attribute_int(progress, "bytes");
  char line[512];
  // The division drops the remainder: 1572864 bytes print as 1 MiB. snprintf cuts a line that
  // exceeds the buffer, so a very long file name loses its end.
  snprintf(line, sizeof line, "progress  %lld MiB processed  %lld files  %s",
           static_cast<long long>(bytes / (1024 * 1024)), static_cast<long long>(attribute_int(progress, "files")),
           standin::shown_name(progress->get_unescaped(ustring("filename")).to_std()).c_str());
  return line;
}

std::optional<final_summary> read_final_summary(const ctl_messagep& wrapup) {
  if (!wrapup || wrapup->get_type() != ctl_mtype::status_wrapup_summary) return std::nullopt;
  datetime start, finish;
  ustring realm;
  final_summary s;
  int32_t newbytes = 0, numbytes = 0;
  const xml_messagep summary =
      wrapup->get_res_status_wrapup_summary(start, finish, realm, s.exitcode, s.errorcode, newbytes, numbytes);
  // A wrap-up of the right type but without a summary element also counts as none.
  if (!summary) return std::nullopt;
  s.realm = realm.to_std();
  s.bytes = summary->get_unescaped(ustring("bytes")).to_std();
  if (const xml_messagep session = summary->find_child(ustring("session")))
    s.labelnum = session->get_unescaped(ustring("labelnum")).to_std();
  const auto name_of = [](const xml_messagep& database) {
    return standin::shown_name(database->get_unescaped(ustring("name")).to_std());
  };
  if (const xml_messagep restoring = summary->find_child(ustring("restoring"))) {
    for (const xml_messagep& database : restoring->get_children(ustring("database"))) {
      if (!s.restoring.empty()) s.restoring += ",";
      s.restoring += name_of(database);
    }
  }
  // Two databases give, for example, "sales:replaced,hr:made"; the comma goes in only once the
  // string has content.
  if (const xml_messagep restored = summary->find_child(ustring("restored"))) {
    for (const xml_messagep& database : restored->get_children(ustring("database"))) {
      if (!s.restored.empty()) s.restored += ",";
      s.restored += name_of(database) + ":" + database->get_unescaped(ustring("how")).to_std();
    }
  }
  if (const xml_messagep backed_up = summary->find_child(ustring("backedup"))) {
    for (const xml_messagep& database : backed_up->get_children(ustring("database"))) {
      const std::string name = name_of(database), level = database->get_unescaped(ustring("level")).to_std();
      if (!s.level.empty()) s.level += ",";
      s.level += name + ":" + level;
      // The presence of the asked attribute alone triggers the line; its value is not compared
      // with level.
      if (database->exists(ustring("asked")))
        s.level_changes.push_back(name + " was backed up " + level + ", not " +
                                  database->get_unescaped(ustring("asked")).to_std() + " as asked: " +
                                  database->get_unescaped(ustring("why")).to_std());
    }
  }
  // A stated count wins over counting: errors="5" with two error children gives 5, and the
  // children are counted only when the attribute is absent.
  if (summary->exists(ustring("errors")))
    s.errors = attribute_int(summary, "errors");
  else
    s.errors = static_cast<int64_t>(summary->get_children(ustring("error")).size());
  return s;
}

// The first six fields are printed even when empty, as in "labelnum= bytes=".
std::string final_summary_line(const final_summary& s) {
  return "final summary errorcode=" + std::to_string(s.errorcode) + " exitcode=" + std::to_string(s.exitcode) +
         " realm=" + s.realm + " labelnum=" + s.labelnum + " bytes=" + s.bytes + " errors=" + std::to_string(s.errors) +
         (s.level.empty() ? std::string() : " level=" + s.level) +
         (s.restored.empty() ? std::string() : " restored=" + s.restored) +
         (s.restoring.empty() ? std::string() : " restoring=" + s.restoring);
}

// The name is looked up from the whole status, while the number shown is its low byte: 0x20000005
// prints as 5. The signal case comes first because it has no byte to show.
std::string run_line(int32_t run_status) {
  const std::string name = exit_code_name(run_status).to_std();
  if (run_status == EXIT_FATALSIGNAL) return "qksql ended by a signal (" + name + ")";
  return "qksql exited " + std::to_string(run_status & 0xFF) + " (" + name + ")";
}

std::string first_error_line(const std::string& log) {
  for (size_t at = 0; at < log.size();) {
    // Clamping to the size lets a last line without a newline be read, and then ends the loop.
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const size_t kind = line.find("qksql Error <");
    if (kind == std::string::npos) continue;
    // The search starts at the marker, so a ">: " earlier in the line is not taken. "qksql Error
    // <12>: disk full" yields "disk full", the 3 skipping ">: " itself.
    const size_t text = line.find(">: ", kind);
    // SQL Server's own messages, which the plug-in passes on, follow what the plug-in did to the
    // statement's devices (a stream whose engine ended): the plug-in's line names the cause.
    if (text != std::string::npos && line.compare(text + 3, 4, "Msg ") != 0) return line.substr(text + 3);
  }
  return std::string();
}

// The order of the tests is the priority of causes: a run that timed out and whose plug-in exited
// 1 gives 0x26, not 1. The cancelled-browse test must stay ahead of the exit-byte test, which
// would otherwise return the cancel's own byte. The warning is cleared first, so no text from an
// earlier call survives.
int agent_exit_code(const run_outcome& r, std::string* warning) {
  if (warning) warning->clear();
  if (r.usage_error) return 2;
  if (r.no_callhome) return 0x22;
  if (r.timed_out) return 0x26;
  if (r.interrupted) return EXIT_CANCELED & 0xFF;
  if (r.strict && r.protocol_violation) return 0x23;
  const int b = r.plugin_status & 0xFF;
  // A browse ends with the agent's cancel: it held when it listed its path; one the plug-in could
  // not list failed as the plug-in's browse did (EXIT_MISC).
  if (r.browse_answered_then_cancelled && r.plugin_status == EXIT_CANCELED) return r.browse_failed ? EXIT_MISC & 0xFF : 0;
  // Byte 7 agrees with summary code 10007. Byte 1 with 10007 sets the warning, and 1 is still
  // returned: the summary never changes the code here.
  if (b != 0) {
    // The exit byte and the summary's code are two views of one value: a summary whose code is not
    // 10000 plus the byte says something else than the exit.
    if (r.summary && r.summary->errorcode != 10000 + b && warning)
      *warning = "warning: qksql exited " + std::to_string(b) + " while its final summary says error code " +
                 std::to_string(r.summary->errorcode);
    return b;
  }
  // Reached only when the exit byte is 0, so each remaining code marks a run that ended without an
  // error byte yet lacks its summary, has an error code in it, or failed a required report.
  if (!r.summary) return 0x21;
  if (r.summary->errorcode != 0) return 0x24;
  if (r.require_report && r.report_failed) return 0x25;
  return 0;
}

}  // namespace agent_standin
